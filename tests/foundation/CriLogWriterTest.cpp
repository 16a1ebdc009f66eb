#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CriLogWriter.h"

namespace {

using namespace Velkor::Logging;
using Clock = std::chrono::steady_clock;

TEST(CriLogWriterTest, KeepsTheNewest1024EntriesWithTheirBareText)
{
    CriLogWriter writer;
    const auto before = Clock::now();
    for (int i = 1; i <= 1025; ++i)
        writer.Write("entry " + std::to_string(i), i % 2 ? INFO : ERROR);
    const auto after = Clock::now();

    Clock::time_point previous = before;
    for (int i = 2; i <= 1025; ++i) {
        Clock::time_point stamp;
        LogLevel level{};
        std::string text;
        ASSERT_TRUE(writer.FetchEntry(stamp, level, text)) << i;
        EXPECT_EQ(text, "entry " + std::to_string(i));
        EXPECT_EQ(level, i % 2 ? INFO : ERROR);
        EXPECT_GE(stamp, previous);
        EXPECT_LE(stamp, after);
        previous = stamp;
    }

    const Clock::time_point untouchedStamp = Clock::time_point(std::chrono::seconds(42));
    Clock::time_point stamp = untouchedStamp;
    LogLevel level = FATAL;
    std::string text = "untouched";
    EXPECT_FALSE(writer.FetchEntry(stamp, level, text));
    EXPECT_EQ(stamp, untouchedStamp);
    EXPECT_EQ(level, FATAL);
    EXPECT_EQ(text, "untouched");
}

TEST(CriLogWriterTest, WritersAndAFetcherOnOtherThreadsLoseNothingBelowTheBound)
{
    CriLogWriter writer;
    constexpr int Threads = 4, PerThread = 200; // 800 < 1024: nothing is dropped
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < PerThread; ++i)
                writer.Write(std::to_string(t) + ":" + std::to_string(i), INFO);
        });
    int fetched = 0;
    std::vector<int> next(Threads, 0);
    auto drain = [&] {
        Clock::time_point stamp;
        LogLevel level{};
        std::string text;
        while (writer.FetchEntry(stamp, level, text)) {
            const int t = std::stoi(text.substr(0, text.find(':')));
            EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << "entries of one thread keep their order";
            ++fetched;
        }
    };
    while (fetched < Threads * PerThread / 2)
        drain();
    for (auto& thread : threads)
        thread.join();
    drain();
    EXPECT_EQ(fetched, Threads * PerThread);
}

} // namespace
