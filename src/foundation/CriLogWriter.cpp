#include "foundation/CriLogWriter.h"

#include <mutex>

namespace Velkor::Logging {

void CriLogWriter::Write(const std::string& text, LogLevel level)
{
    const auto now = std::chrono::steady_clock::now();
    std::list<LogEntry> entry;
    entry.emplace_back(now, level, text);
    std::list<LogEntry> dropped;
    {
        std::unique_lock lock(m_Mutex);
        m_Entries.splice(m_Entries.end(), entry);
        while (m_Entries.size() > MaxEntries)
            dropped.splice(dropped.end(), m_Entries, m_Entries.begin());
    }
}

bool CriLogWriter::FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level,
                              std::string& message)
{
    std::list<LogEntry> oldest;
    {
        std::unique_lock lock(m_Mutex);
        if (m_Entries.empty())
            return false;
        oldest.splice(oldest.end(), m_Entries, m_Entries.begin());
    }
    LogEntry& entry = oldest.front();
    timeStamp = entry.get_TimeStamp();
    level = entry.get_LogLevel();
    message = entry.TakeLogMessage();
    return true;
}

} // namespace Velkor::Logging
