#pragma once

#include <chrono>
#include <vector>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/ILogWriter.h"

namespace Velkor::Logging {

// Keeps the newest 1024 entries for the CRI server, which fetches them one by
// one and sends them to its clients. The threads that log write here at once
// (the console and file lines go through the logger's queue).
class CriLogWriter : public ILogWriter {
public:
    static constexpr std::size_t MaxEntries = 1024;

    class LogEntry {
    public:
        LogEntry() = default;
        LogEntry(std::chrono::steady_clock::time_point timeStamp, LogLevel level, std::string message)
            : LogMessage(std::move(message)), Level(level), TimeStamp(timeStamp) {}

        const std::string& get_LogMessage() const { return LogMessage; }
        LogLevel get_LogLevel() const { return Level; }
        const std::chrono::steady_clock::time_point& get_TimeStamp() const { return TimeStamp; }
        // Makes this the entry of text, in the room its text had (no
        // allocation while the text fits). A text that had more than
        // KEEP_ROOM is handed to dropped instead, to be freed by the caller.
        void Assign(std::chrono::steady_clock::time_point timeStamp, LogLevel level, std::string_view text,
                    std::string& dropped);
        // Copies the text into message (in message's room), handing a text
        // that had more than KEEP_ROOM to message whole instead.
        void TakeLogMessage(std::string& message);

    private:
        std::string LogMessage;
        LogLevel Level = INFO;
        std::chrono::steady_clock::time_point TimeStamp;
    };

    // The room an entry keeps for the next text in its place; a text that
    // needed more is let go of with it.
    static constexpr std::size_t KEEP_ROOM = 1024;
    // How far back an entry made earlier goes at most: the lanes' entries
    // are handed on every few milliseconds, and the cost stays bounded.
    static constexpr std::size_t MAX_PLACES_BACK = 256;

    CriLogWriter() = default;
    virtual ~CriLogWriter() = default;

    // Stores the bare text (no time, no level) with its level and a time
    // stamp. Any thread. The entries are a ring whose places keep their
    // texts' room: once warmed up, a Write allocates nothing and holds the
    // lock only to copy the text; a long text dropped is freed after the
    // lock is released.
    void Write(const std::string& text, LogLevel level) override;
    // The same for an entry made earlier, at time: the logger's queue hands
    // on what threads with a lane of their own logged (LogQueue::Lane). The
    // entry goes before the entries made after it that wait to be fetched,
    // up to MAX_PLACES_BACK places back.
    void Write(std::string_view text, LogLevel level, std::chrono::steady_clock::time_point time);

    // Removes the oldest entry and hands it out; false with the outputs
    // untouched when the buffer is empty. The text is copied into message's
    // room (no allocation while it fits).
    bool FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level, std::string& message);

private:
    // The newest MaxEntries entries, oldest at m_First (made at the first Write).
    std::vector<LogEntry> m_Entries;
    std::size_t m_First = 0;
    std::size_t m_Count = 0;
    std::shared_mutex m_Mutex;
};

} // namespace Velkor::Logging
