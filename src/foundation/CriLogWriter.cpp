#include "foundation/CriLogWriter.h"

#include <mutex>

namespace Velkor::Logging {

void CriLogWriter::Write(const std::string& text, LogLevel level)
{
    const auto now = std::chrono::steady_clock::now();
    std::string copy = text;
    std::unique_lock lock(m_Mutex);
    m_Entries.emplace_back(now, level, std::move(copy));
    while (m_Entries.size() > MaxEntries)
        m_Entries.pop_front();
}

bool CriLogWriter::FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level,
                              std::string& message)
{
    std::unique_lock lock(m_Mutex);
    if (m_Entries.empty())
        return false;
    LogEntry& oldest = m_Entries.front();
    timeStamp = oldest.get_TimeStamp();
    level = oldest.get_LogLevel();
    message = oldest.get_LogMessage();
    m_Entries.pop_front();
    return true;
}

} // namespace Velkor::Logging
