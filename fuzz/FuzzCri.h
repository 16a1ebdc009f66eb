#pragma once

// The CRI helpers shared by the targets that interpret client frames on a
// connection of a robot master in simulation.

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "cri/CRIServer.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "master/RobotMaster.h"
#include "master/ShutdownRequest.h"

namespace VelkorFuzz {

// Program commands load on threads of their own: the master's load-and-start
// threads hold a reference to it, the interpreters count their loader and
// start-at threads. Waits until all have ended, so that their log lines do
// not reach the next input's checks. No bound of its own: threads starved of
// processor time on a loaded machine are not a fault; threads that never end
// hold the input until libFuzzer's timeout reports it. The caller's own
// references to the master are given in references.
inline void WaitForLoaders(const std::shared_ptr<Velkor::RobotMaster>& master, long references = 1)
{
    const auto busy = [&master, references] {
        return master.use_count() > references || master->m_ipo.HasRunningHelpers() ||
               master->m_logicIpo.HasRunningHelpers() || master->m_moveToIpo.HasRunningHelpers();
    };
    while (busy())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Whether the frame's type word is "APP": an APP command whose words run
// short ends its connection, the one case where interpreting may throw.
inline bool IsAppFrame(const std::string& frame)
{
    std::istringstream words(frame);
    std::string word;
    for (int i = 0; i < 3 && words >> word; ++i) {
    }
    return word == "APP";
}

// True when a log line since the frame began (the log is drained before each
// frame) is the interpreter's report of a frame command that ends the
// connection by design: an unknown frame name for Select or Delete, or taught
// points that span no plane for Define. Any line counts, not only the last: a
// download thread of an earlier frame may log after the report.
inline bool EndedByFrameCommand()
{
    std::chrono::steady_clock::time_point time;
    Velkor::Logging::LogLevel level {};
    std::string text;
    bool ended = false;
    const auto cri = Velkor::Log::instance()->GetCriLogWriter();
    while (cri->FetchEntry(time, level, text))
        for (const char* command : { "SelectUserFrame", "DeleteUserFrame", "DefineUserFrame" })
            ended = ended ||
                    text.starts_with(std::string("CRI-Server: Exception while parsing message of type '") + command + "': ");
    return ended;
}

// Interprets one frame (its bytes, then zero bytes as the reader's buffer
// holds them) on the connection. Only APP commands with missing words and the
// frame commands above end a connection on a frame (and throw here); nothing
// else may throw.
inline void InterpretFrame(const char* target, Velkor::CRIServer& connection, const std::string& frame)
{
    std::vector<char> buffer(frame.begin(), frame.end());
    buffer.resize(frame.size() + 8, '\0');
    DrainCriLog();
    try {
        connection.ParseMessage(buffer.data(), static_cast<int>(frame.size()));
    } catch (const std::exception& e) {
        if (!IsAppFrame(frame) && !EndedByFrameCommand())
            Fail(target, std::string("interpreting a frame threw: ") + e.what());
    }
}

// What one input may leave behind goes: requested shutdowns, the CAN bridge
// mode, the move request and the defined frames.
inline void ResetShared(const std::shared_ptr<Velkor::RobotMaster>& master)
{
    Velkor::ShutdownRequest::ResetForTest();
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::Normal;
    master->m_moveToIpo.DeleteAll();
    Velkor::UserFramesSingleton& frames = Velkor::UserFramesSingleton::Instance();
    for (const auto& [name, frame] : frames.CloneFrames())
        frames.DeleteUserFrame(name);
}

} // namespace VelkorFuzz
