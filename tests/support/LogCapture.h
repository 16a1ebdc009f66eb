#pragma once

// Reads back what the process logger wrote, through its client (CRI) buffer,
// which keeps the newest 1024 entries and takes every entry at once, or, for
// a thread with a lane of its own, once the lanes are collected (Take does).
// Header-only: the foundation library that every test executable links
// provides the logger.
//
// The console and the log file get their lines from the logger's writer
// thread, a little after the entry was made: a test that reads them waits
// with WaitForLogWritten first, and a test that captures standard output or
// error begins the capture with CaptureStdout or CaptureStderr below, so
// that lines logged before do not land in it.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CriLogWriter.h"
#include "foundation/CycleNotices.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"

namespace VelkorTest {

class LogCapture {
public:
    struct Entry {
        Velkor::Logging::LogLevel level;
        std::string text;
        // When it was logged (not compared).
        std::chrono::steady_clock::time_point at{};

        bool operator==(const Entry& other) const { return level == other.level && text == other.text; }
        friend std::ostream& operator<<(std::ostream& out, const Entry& entry)
        {
            return out << Velkor::Logging::LogLevelToString(entry.level) << " " << entry.text;
        }
    };

    // Drops what was logged before.
    LogCapture() { Take(); }

    // Entries logged since the capture was made or last taken, with the lines
    // the control cycle handed over written first.
    std::vector<Entry> Take()
    {
        Velkor::CycleNotices::Deliver();
        // Lines of threads with a lane of their own (CRI readers) first.
        Velkor::Log::instance()->CollectLanes();
        std::vector<Entry> entries;
        const std::shared_ptr<Velkor::Logging::CriLogWriter> writer = Velkor::Log::instance()->GetCriLogWriter();
        std::chrono::steady_clock::time_point stamp;
        Velkor::Logging::LogLevel level{};
        std::string text;
        while (writer && writer->FetchEntry(stamp, level, text))
            entries.push_back({level, text, stamp});
        return entries;
    }

    // Texts of the entries of one level since the last Take.
    std::vector<std::string> Texts(Velkor::Logging::LogLevel level) { return Texts(Take(), level); }

    // Entries since the last Take as "LEVEL text" lines.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const Entry& entry : Take())
            lines.push_back(Velkor::Logging::LogLevelToString(entry.level) + " " + entry.text);
        return lines;
    }

    // Texts of the entries of one level.
    static std::vector<std::string> Texts(const std::vector<Entry>& entries, Velkor::Logging::LogLevel level)
    {
        std::vector<std::string> texts;
        for (const Entry& entry : entries)
            if (entry.level == level)
                texts.push_back(entry.text);
        return texts;
    }

    // How many entries have this level and exactly this text.
    static int Count(const std::vector<Entry>& entries, Velkor::Logging::LogLevel level, const std::string& text)
    {
        int n = 0;
        for (const Entry& entry : entries)
            n += entry.level == level && entry.text == text ? 1 : 0;
        return n;
    }

    static bool Contains(const std::vector<Entry>& entries, Velkor::Logging::LogLevel level, const std::string& text)
    {
        return Count(entries, level, text) > 0;
    }
};

// Waits until every entry logged so far is on the console and in the log
// file (or held for it); bounded only against a hang.
inline bool WaitForLogWritten()
{
    return Velkor::Log::instance()->Flush(std::chrono::seconds(60));
}

// GoogleTest's capture of standard output or error, begun once the lines
// logged before are written.
inline void CaptureStdout()
{
    WaitForLogWritten();
    testing::internal::CaptureStdout();
}

inline void CaptureStderr()
{
    WaitForLogWritten();
    testing::internal::CaptureStderr();
}

// How often a text stands in a list of log texts.
inline int Count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const std::string& t : texts)
        n += t == text ? 1 : 0;
    return n;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) { return Count(texts, text) > 0; }

} // namespace VelkorTest
