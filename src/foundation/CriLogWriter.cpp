#include "foundation/CriLogWriter.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace Velkor::Logging {

void CriLogWriter::LogEntry::Assign(std::chrono::steady_clock::time_point timeStamp, LogLevel level,
                                    std::string_view text, std::string& dropped)
{
    if (LogMessage.capacity() > KEEP_ROOM)
        dropped.swap(LogMessage);
    LogMessage.assign(text);
    Level = level;
    TimeStamp = timeStamp;
}

void CriLogWriter::LogEntry::TakeLogMessage(std::string& message)
{
    if (LogMessage.capacity() > KEEP_ROOM) {
        message = std::move(LogMessage);
        LogMessage = std::string();
    } else {
        message.assign(LogMessage);
    }
}

void CriLogWriter::Write(const std::string& text, LogLevel level)
{
    Write(std::string_view(text), level, std::chrono::steady_clock::now());
}

void CriLogWriter::Write(std::string_view text, LogLevel level, std::chrono::steady_clock::time_point time)
{
    std::string dropped; // a long text of the entry replaced, freed after the lock
    const std::unique_lock lock(m_Mutex);
    if (m_Entries.empty())
        m_Entries.resize(MaxEntries);
    std::size_t place = (m_First + m_Count) % MaxEntries;
    if (m_Count == MaxEntries)
        m_First = (m_First + 1) % MaxEntries; // full: the oldest goes
    else
        ++m_Count;
    m_Entries[place].Assign(time, level, text, dropped);
    // An entry made earlier than the newest ones goes before them (a few
    // places back at most): the clients get the entries in the order they
    // were made.
    for (std::size_t before = std::min(m_Count - 1, MAX_PLACES_BACK); before > 0; --before) {
        const std::size_t earlier = (place + MaxEntries - 1) % MaxEntries;
        if (m_Entries[earlier].get_TimeStamp() <= time)
            break;
        std::swap(m_Entries[earlier], m_Entries[place]);
        place = earlier;
    }
}

bool CriLogWriter::FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level,
                              std::string& message)
{
    const std::unique_lock lock(m_Mutex);
    if (m_Count == 0)
        return false;
    LogEntry& entry = m_Entries[m_First];
    timeStamp = entry.get_TimeStamp();
    level = entry.get_LogLevel();
    entry.TakeLogMessage(message);
    m_First = (m_First + 1) % MaxEntries;
    --m_Count;
    return true;
}

} // namespace Velkor::Logging
