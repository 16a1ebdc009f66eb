#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CriLogWriter.h"
#include "foundation/Log.h"

namespace VelkorTest {

// Reads back the log entries made since construction (or the last Take)
// through the logger's client buffer.
class LogCapture {
public:
    struct Entry {
        Velkor::Logging::LogLevel level;
        std::string text;
    };

    LogCapture() { Take(); }

    std::vector<Entry> Take()
    {
        std::vector<Entry> entries;
        std::shared_ptr<Velkor::Logging::CriLogWriter> writer = Velkor::Log::instance()->GetCriLogWriter();
        std::chrono::steady_clock::time_point time;
        Velkor::Logging::LogLevel level{};
        std::string text;
        while (writer && writer->FetchEntry(time, level, text))
            entries.push_back({level, text});
        return entries;
    }

    // Entries of one level, texts only.
    static std::vector<std::string> Texts(const std::vector<Entry>& entries, Velkor::Logging::LogLevel level)
    {
        std::vector<std::string> texts;
        for (const Entry& entry : entries)
            if (entry.level == level)
                texts.push_back(entry.text);
        return texts;
    }
};

} // namespace VelkorTest
