#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/LogRateLimiter.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Velkor::LogRateLimiter;
using Key = LogRateLimiter::Key;

// A limiter whose reports are kept as "source/code xN" ("other xN" for the
// kinds without room), driven by a clock of its own that starts at an
// arbitrary point, far from the steady clock's epoch.
class LogRateLimiterTest : public ::testing::Test {
protected:
    LogRateLimiter MakeLimiter(std::size_t capacity, std::chrono::milliseconds interval = 1s, std::size_t burst = 1)
    {
        return LogRateLimiter(
            [this](const Key* kind, std::uint64_t repeats) {
                reports.push_back((kind ? std::to_string(kind->source) + "/" + std::to_string(kind->code) : "other") +
                                  " x" + std::to_string(repeats));
            },
            capacity, interval, burst);
    }

    std::vector<std::string> Take()
    {
        std::vector<std::string> taken;
        taken.swap(reports);
        return taken;
    }

    LogRateLimiter::TimePoint At(std::chrono::milliseconds offset) const { return start + offset; }

    const LogRateLimiter::TimePoint start = LogRateLimiter::TimePoint(std::chrono::hours(5));
    std::vector<std::string> reports;
};

TEST_F(LogRateLimiterTest, AFloodGivesItsFirstLineAndOneCountPerSecond)
{
    LogRateLimiter limiter = MakeLimiter(4);
    int admitted = 0;
    // 20,000 occurrences over 2.5 s.
    for (int i = 0; i < 20000; ++i)
        admitted += limiter.Admit({0x21, 0x70}, At(std::chrono::milliseconds(i / 8))) ? 1 : 0;
    EXPECT_EQ(admitted, 1);
    // The counts come at 1 s and 2 s, each with the occurrence that made it due.
    EXPECT_THAT(Take(), ElementsAre("33/112 x8000", "33/112 x8000"));

    // The rest is reported by Flush once a second has passed since the last line.
    limiter.Flush(At(2999ms));
    EXPECT_THAT(Take(), IsEmpty());
    limiter.Flush(At(3000ms));
    EXPECT_THAT(Take(), ElementsAre("33/112 x3999"));
    limiter.Flush(At(9000ms));
    EXPECT_THAT(Take(), IsEmpty());
}

TEST_F(LogRateLimiterTest, KindsAreSeparateAndAQuietKindStartsAgain)
{
    LogRateLimiter limiter = MakeLimiter(4);
    EXPECT_TRUE(limiter.Admit({0x21, 0x70}, At(0ms)));
    EXPECT_TRUE(limiter.Admit({0x21, 0x71}, At(1ms))); // same source, other code
    EXPECT_TRUE(limiter.Admit({0x31, 0x70}, At(2ms))); // same code, other source
    EXPECT_FALSE(limiter.Admit({0x21, 0x70}, At(500ms)));
    EXPECT_FALSE(limiter.Admit({0x21, 0x70}, At(900ms)));

    // Quiet for a second: logged in full again, after the count it left open.
    EXPECT_TRUE(limiter.Admit({0x21, 0x70}, At(1900ms)));
    EXPECT_THAT(Take(), ElementsAre("33/112 x2"));
    // Once a second exactly: every occurrence is a first one.
    for (int second = 3; second < 6; ++second)
        EXPECT_TRUE(limiter.Admit({0x31, 0x70}, At(std::chrono::seconds(second))));
    EXPECT_THAT(Take(), IsEmpty());

    // Times that go back count as no time passed.
    EXPECT_FALSE(limiter.Admit({0x31, 0x70}, At(100ms)));
    limiter.Flush(At(100ms));
    EXPECT_THAT(Take(), IsEmpty());
}

// A burst lets a group of events through one by one; a loop slower than the
// limiter's second but quicker than its interval is counted after it.
TEST_F(LogRateLimiterTest, ABurstIsLoggedInFullThenCountedUntilTheKindIsQuiet)
{
    LogRateLimiter limiter = MakeLimiter(4, 10s, 5);
    int admitted = 0;
    // One occurrence every 1.5 s for 30 s.
    for (int i = 0; i < 20; ++i)
        admitted += limiter.Admit({1, 4}, At(std::chrono::milliseconds(1500 * i))) ? 1 : 0;
    EXPECT_EQ(admitted, 5);
    // Counts at most once per interval after the burst's last line (at 6 s):
    // at 16.5 s and 27 s, the last one by Flush.
    EXPECT_THAT(Take(), ElementsAre("1/4 x7", "1/4 x7"));
    limiter.Flush(At(36s));
    EXPECT_THAT(Take(), IsEmpty());
    limiter.Flush(At(37s));
    EXPECT_THAT(Take(), ElementsAre("1/4 x1"));
    // Quiet for the interval: a new burst, after which it counts again.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(limiter.Admit({1, 4}, At(std::chrono::milliseconds(60000 + i))), i < 5) << i;
    EXPECT_THAT(Take(), IsEmpty());
}

TEST_F(LogRateLimiterTest, AFullTableAdmitsOneRoomlessKindPerSecondAndCountsTheRest)
{
    LogRateLimiter limiter = MakeLimiter(2);
    EXPECT_TRUE(limiter.Admit({1, 0}, At(0ms)));
    EXPECT_TRUE(limiter.Admit({2, 0}, At(0ms)));
    EXPECT_FALSE(limiter.Admit({1, 0}, At(10ms))); // counted, entry 1 stays busy

    // 300,000 further kinds while both entries are busy: one line, one count a second.
    int admitted = 0;
    for (int source = 3; source < 300003; ++source)
        admitted += limiter.Admit({source, 0}, At(std::chrono::milliseconds(20 + source / 1000))) ? 1 : 0;
    EXPECT_EQ(admitted, 1);
    limiter.Flush(At(2000ms));
    const auto flushed = Take();
    EXPECT_THAT(flushed, ElementsAre("1/0 x1", "other x299999"));

    // An entry quiet for a second is taken by a new kind, its count reported first.
    EXPECT_FALSE(limiter.Admit({2, 0}, At(500ms)));
    EXPECT_TRUE(limiter.Admit({7, 0}, At(2600ms)));
    EXPECT_THAT(Take(), IsEmpty()); // entry 1 (quiet since 10 ms, count reported) was taken
    EXPECT_TRUE(limiter.Admit({8, 0}, At(2700ms)));
    EXPECT_THAT(Take(), ElementsAre("2/0 x1"));
}

// A kind's report carries the label given when the kind took its entry,
// cut to the capacity; a kind that takes an entry anew takes the new label,
// and the kinds without room report none.
TEST_F(LogRateLimiterTest, ReportsCarryTheLabelTheKindTookItsEntryWith)
{
    std::vector<std::string> labelled;
    LogRateLimiter limiter(
        [&](const Key* kind, std::string_view label, std::uint64_t repeats) {
            labelled.push_back((kind ? std::to_string(kind->source) : "other") + " '" + std::string(label) + "' x" +
                               std::to_string(repeats));
        },
        1);
    const std::string longLabel(LogRateLimiter::LABEL_CAPACITY + 10, 'n');
    EXPECT_TRUE(limiter.Admit({1, 0}, At(0ms), "app a"));
    EXPECT_FALSE(limiter.Admit({1, 0}, At(10ms), "app b"));
    EXPECT_TRUE(limiter.Admit({2, 0}, At(20ms), "no room"));
    EXPECT_FALSE(limiter.Admit({3, 0}, At(30ms), "no room either"));
    limiter.Flush(At(1100ms));
    EXPECT_THAT(labelled, ElementsAre("1 'app a' x1", "other '' x1"));
    labelled.clear();
    // Quiet for the interval: kind 4 takes the entry with its own label.
    EXPECT_TRUE(limiter.Admit({4, 0}, At(3000ms), longLabel));
    EXPECT_FALSE(limiter.Admit({4, 0}, At(3010ms)));
    limiter.Flush(At(4100ms));
    EXPECT_THAT(labelled, ElementsAre("4 '" + longLabel.substr(0, LogRateLimiter::LABEL_CAPACITY) + "' x1"));
    // The unlabelled interface reports as it did.
    std::uint64_t reported = 0;
    LogRateLimiter plain([&](const Key*, std::uint64_t repeats) { reported += repeats; }, 1);
    EXPECT_TRUE(plain.Admit({1, 0}, At(0ms)));
    EXPECT_FALSE(plain.Admit({1, 0}, At(1ms), "ignored"));
    plain.Flush(At(2s));
    EXPECT_EQ(reported, 1u);
}

// A count quotes the last line it counted: never the admitted one, nor one
// of the count before it.
TEST_F(LogRateLimiterTest, ACountQuotesTheLastLineItCounted)
{
    std::vector<std::string> quoted;
    LogRateLimiter limiter(
        LogRateLimiter::DetailedReporter([&](const Key*, std::string_view, std::string_view detail,
                                             std::uint64_t repeats) {
            quoted.push_back("'" + std::string(detail) + "' x" + std::to_string(repeats));
        }),
        2);
    EXPECT_TRUE(limiter.Admit({1, 0}, At(0ms), {}, "bad 'a'"));
    EXPECT_FALSE(limiter.Admit({1, 0}, At(10ms), {}, "bad 'b'"));
    EXPECT_FALSE(limiter.Admit({1, 0}, At(20ms), {}, "bad 'c'"));
    // Due at an occurrence: the count includes it and quotes it.
    EXPECT_FALSE(limiter.Admit({1, 0}, At(1000ms), {}, "bad 'd'"));
    EXPECT_THAT(quoted, ElementsAre("'bad 'd'' x3"));
    EXPECT_FALSE(limiter.Admit({1, 0}, At(1500ms), {}, "bad 'e'"));
    // Quiet, then admitted again: the open count goes first, with its line.
    EXPECT_TRUE(limiter.Admit({1, 0}, At(3000ms), {}, "bad 'f'"));
    const std::string longLine(LogRateLimiter::DETAIL_CAPACITY + 40, 'x');
    EXPECT_FALSE(limiter.Admit({1, 0}, At(3010ms), {}, longLine));
    limiter.Flush(At(5000ms));
    EXPECT_THAT(quoted, ElementsAre("'bad 'd'' x3", "'bad 'e'' x1",
                                    "'" + longLine.substr(0, LogRateLimiter::DETAIL_CAPACITY - 3) + "...' x1"));
}

TEST_F(LogRateLimiterTest, ThreadsCountEveryOccurrence)
{
    std::uint64_t reported = 0;
    int admitted = 0;
    LogRateLimiter limiter([&](const Key*, std::uint64_t repeats) { reported += repeats; }, 4);
    std::vector<std::thread> threads;
    std::vector<int> admittedBy(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i)
                admittedBy[static_cast<std::size_t>(t)] += limiter.Admit({1, 1}, At(std::chrono::milliseconds(i))) ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    limiter.Flush(At(10s));
    for (const int n : admittedBy)
        admitted += n;
    EXPECT_EQ(reported + static_cast<std::uint64_t>(admitted), 20000u);
}

} // namespace
