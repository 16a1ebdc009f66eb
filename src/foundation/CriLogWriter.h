#pragma once

#include <chrono>
#include <list>
#include <shared_mutex>
#include <string>

#include "foundation/ILogWriter.h"

namespace Velkor::Logging {

// Keeps the newest 1024 entries for the CRI server, which fetches them one by
// one and sends them to its clients.
class CriLogWriter : public ILogWriter {
public:
    static constexpr std::size_t MaxEntries = 1024;

    class LogEntry {
    public:
        LogEntry(std::chrono::steady_clock::time_point timeStamp, LogLevel level, std::string message)
            : LogMessage(std::move(message)), Level(level), TimeStamp(timeStamp) {}

        const std::string& get_LogMessage() const { return LogMessage; }
        LogLevel get_LogLevel() const { return Level; }
        const std::chrono::steady_clock::time_point& get_TimeStamp() const { return TimeStamp; }
        // Hands the text out, leaving it empty (for an entry being removed).
        std::string TakeLogMessage() { return std::move(LogMessage); }

    private:
        std::string LogMessage;
        LogLevel Level;
        std::chrono::steady_clock::time_point TimeStamp;
    };

    CriLogWriter() = default;
    virtual ~CriLogWriter() = default;

    // Stores the bare text (no time, no level) with its level and a time
    // stamp. Any thread. The entry is made before the lock is taken, and a
    // dropped one freed after it is released: under the lock there are only
    // list links to set.
    void Write(const std::string& text, LogLevel level) override;

    // Removes the oldest entry and hands it out; false with the outputs
    // untouched when the buffer is empty. The text is moved out, not copied.
    bool FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level, std::string& message);

private:
    std::list<LogEntry> m_Entries;
    std::shared_mutex m_Mutex;
};

} // namespace Velkor::Logging
