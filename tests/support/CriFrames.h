#pragma once

// The frames a CRI client reads, and which of them a test is about.
//
// The answers to a client's requests and the messages of a publication pass
// come in the order they were asked for. Beside them the controller sends
// messages of its own at any moment, from other threads: server messages
// ("MESSAGE", but for the configuration a client gets once on connect), log
// lines ("LOGMSG"), changed variables ("VARINFO"), interpreter events
// ("EXECACK", "EXECPAUSE", "EXECEND", "EXECERROR"), and the variable rounds
// ("VARIABLES", "PART VARIABLES ..."), which a thread of their own formats
// and which leave after what was queued later when they are not ready in
// time. A test that reads a client's frames in order tells the frames it is
// about from these, or reads on to the frame it waits for. Header-only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackTcp.h"

namespace VelkorTest {

struct CriFrame {
    int counter = -1; // -1: the line is no frame (payload: the line)
    std::string payload;

    // The payload's first word ("STATUS", "MESSAGE", ...).
    std::string Word() const { return payload.substr(0, payload.find(' ')); }
};

// "CRISTART <counter> <payload> CRIEND\n" as a frame.
inline CriFrame ParseCriFrame(const std::string& line)
{
    static const std::string START = "CRISTART ";
    static const std::string END = " CRIEND\n";
    CriFrame frame;
    frame.payload = line;
    const std::size_t blank = line.find(' ', START.size());
    if (!line.starts_with(START) || !line.ends_with(END) || blank == std::string::npos
        || blank + END.size() > line.size())
        return frame;
    const std::string counter = line.substr(START.size(), blank - START.size());
    if (counter.empty() || counter.find_first_not_of("0123456789") != std::string::npos || counter.size() > 9)
        return frame;
    frame.counter = std::stoi(counter);
    frame.payload = blank + END.size() == line.size() ? std::string()
                                                      : line.substr(blank + 1, line.size() - END.size() - blank - 1);
    return frame;
}

// Whether the controller sends this payload on its own, at any moment beside
// the answers and the publication passes (see above).
inline bool IsAsynchronousCriMessage(const std::string& payload)
{
    static const std::vector<std::string> CONFIGURATION { "MESSAGE Velkor Version ", "MESSAGE Configuration: ",
                                                          "MESSAGE VelocitySetting: " };
    const std::string word = payload.substr(0, payload.find(' '));
    if (word == "MESSAGE") {
        for (const std::string& configuration : CONFIGURATION)
            if (payload.starts_with(configuration))
                return false;
        return true;
    }
    return word == "LOGMSG" || word == "VARINFO" || word == "EXECACK" || word == "EXECPAUSE" || word == "EXECEND"
        || word == "EXECERROR" || word == "VARIABLES" || payload.starts_with("PART VARIABLES ");
}

// Reads the client's frames until one that `wanted` accepts and returns it;
// nothing when the server closes the connection or sends nothing for
// `silence` first. The frames read on the way are appended to `passed` when
// it is given.
inline std::optional<CriFrame> AwaitCriFrame(LoopbackClient& client, const std::function<bool(const CriFrame&)>& wanted,
                                             std::chrono::milliseconds silence = std::chrono::seconds(10),
                                             std::vector<CriFrame>* passed = nullptr)
{
    for (;;) {
        const std::optional<std::string> line = client.ReadLine(silence);
        if (!line)
            return std::nullopt;
        CriFrame frame = ParseCriFrame(*line);
        if (wanted(frame))
            return frame;
        if (passed != nullptr)
            passed->push_back(std::move(frame));
    }
}

} // namespace VelkorTest
