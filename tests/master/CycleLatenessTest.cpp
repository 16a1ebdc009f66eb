// The master's own late cycle: judged from the cycles' starts, said once and
// then counted.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "foundation/CycleObserver.h"
#include "master/CycleLateness.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::CycleLateness;
using Velkor::Logging::WARN;

// Cycles of 10 ms, each started some time after the one before (the first
// only taken).
class CycleLatenessTest : public testing::Test {
protected:
    void Cycle(int gapMs)
    {
        last += gapMs;
        judge.Judge(CycleLateness::Clock::time_point{} + std::chrono::milliseconds(last), 10ms);
    }
    // Cycles on time until the given time (ms).
    void OnTimeUntil(int milliseconds)
    {
        while (last + 10 <= milliseconds)
            Cycle(10);
    }
    std::vector<std::string> Warnings() { return log.Texts(WARN); }

    LogCapture log;
    CycleLateness judge;
    int last = 1000;
};

TEST_F(CycleLatenessTest, ACycleLateByMoreThanTwoPeriodsIsSaidOnceThenCountedWithTheLongest)
{
    Cycle(0);
    OnTimeUntil(2000);
    Cycle(30); // late by two periods: not yet
    Cycle(1);
    EXPECT_EQ(Warnings(), std::vector<std::string>{});

    Cycle(50);
    EXPECT_EQ(Warnings(), std::vector<std::string>{"RobotMaster: control cycle late by 40.0 ms (50.0 ms since the "
                                                   "cycle before, period 10.0 ms)"});

    // Two more within the limiter's interval: counted, said with the longest
    // once the interval since the line has passed.
    OnTimeUntil(3000);
    Cycle(80);
    OnTimeUntil(5000);
    Cycle(35);
    OnTimeUntil(12000);
    EXPECT_EQ(Warnings(), std::vector<std::string>{});
    OnTimeUntil(12100);
    EXPECT_EQ(Warnings(), std::vector<std::string>{"RobotMaster: control cycle late 2 more times since the last line "
                                                   "(the longest 80.0 ms since the cycle before, late by 70.0 ms)"});
    OnTimeUntil(30000);
    EXPECT_EQ(Warnings(), std::vector<std::string>{});

    // Quiet for the interval: the next one is said in full again.
    Cycle(100);
    EXPECT_EQ(Warnings(), std::vector<std::string>{"RobotMaster: control cycle late by 90.0 ms (100.0 ms since the "
                                                   "cycle before, period 10.0 ms)"});
}

// Holds the cycle's thread at the wake-up the test arms, until the test opens
// the gate (the thread blocks here, which only a test may do).
class HoldingObserver : public Velkor::CycleObserver {
public:
    void OnTimerWake(Clock::time_point, Clock::time_point) noexcept override
    {
        if (armed.exchange(false))
            gate.Pass();
    }
    void OnPublished(std::uint64_t, const DataTypes::RobotState&) noexcept override { ++publications; }

    std::atomic<bool> armed{false};
    std::atomic<int> publications{0};
    Gate gate;
};

class LateCycleTest : public OperationsTest {};

TEST_F(LateCycleTest, ACycleHeldFiftyMillisecondsIsSaidAsLateByThatMuch)
{
    MakeRobot(Options().CycleTime(10));
    HoldingObserver observer;
    // The cycle ends before the observer goes, however the test ends.
    struct Stop {
        std::shared_ptr<Velkor::RobotMaster>& master;
        HoldingObserver& observer;
        ~Stop()
        {
            observer.gate.Open();
            master.reset();
        }
    } stop{master, observer};
    master->SetCycleObserver(&observer);
    LogCapture log;
    StartTimer();
    ASSERT_TRUE(WaitUntil([&] { return observer.publications.load() >= 3; }, HANG_BOUND));

    observer.armed = true;
    ASSERT_TRUE(observer.gate.WaitArrived(1, HANG_BOUND));
    std::this_thread::sleep_for(50ms); // the least the cycle is held
    observer.gate.Open();

    // Said at once, or (after a late cycle of the machine's own just before)
    // in the count of the next line.
    const std::regex named("^RobotMaster: control cycle late .*[ (]([0-9.]+) ms since the cycle before");
    double longest = 0;
    std::vector<std::string> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const std::string& text : log.Texts(WARN)) {
                seen.push_back(text);
                std::smatch match;
                if (std::regex_search(text, match, named))
                    longest = std::max(longest, std::stod(match[1]));
            }
            return longest >= 50.0;
        },
        HANG_BOUND))
        << testing::PrintToString(seen);
}

} // namespace
