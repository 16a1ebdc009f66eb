#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CriLogWriter.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "support/TempDir.h"

namespace VelkorTest {

// Collects what the process logger writes from its construction on (through the CRI
// buffer, which keeps the newest 1024 entries).
class LogCapture {
public:
    using Entry = std::pair<Velkor::Logging::LogLevel, std::string>;

    LogCapture() { Take(); }

    // Entries logged since the capture was made or last taken.
    std::vector<Entry> Take()
    {
        std::vector<Entry> entries;
        std::chrono::steady_clock::time_point stamp;
        Velkor::Logging::LogLevel level{};
        std::string text;
        auto writer = Velkor::Log::instance()->GetCriLogWriter();
        while (writer->FetchEntry(stamp, level, text))
            entries.emplace_back(level, text);
        return entries;
    }

    static bool Contains(const std::vector<Entry>& entries, Velkor::Logging::LogLevel level, const std::string& text)
    {
        for (const Entry& entry : entries)
            if (entry.first == level && entry.second == text)
                return true;
        return false;
    }
};

// Every test starts and ends with the start values of the state singleton and a fake
// steady clock at 1000 s that the test moves forward.
class StateSingletonTest : public TempDirTest {
protected:
    using Clock = Velkor::StateSingleton::Clock;

    static inline Clock::time_point s_Now;
    static Clock::time_point FakeNow() { return s_Now; }

    Velkor::StateSingleton& state = Velkor::StateSingleton::m_Instance;

    void SetUp() override
    {
        state.ResetForTest();
        s_Now = Clock::time_point{} + std::chrono::seconds(1000);
        state.SetClock(&FakeNow);
        state.m_RootPath = tmp.Path();
    }
    void TearDown() override { state.ResetForTest(); }

    static void Advance(std::chrono::milliseconds step) { s_Now += step; }
};

} // namespace VelkorTest
