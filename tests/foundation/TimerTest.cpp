/*
 * Drives the timer's cycle statistics with made-up time points instead of a running timer, so the
 * expected figures do not depend on the load of the machine. The tests pass a growing time to
 * CalculateCycleStatistics and read the published atomic fields back directly. The remaining tests
 * pin the texts of the precision values and the state of a timer that has not been started.
 */
#include "foundation/Timer.h"

#include <chrono>

#include <gtest/gtest.h>

using Velkor::Timer;
using namespace std::chrono_literals;

namespace {

TEST(TimerStatistics, WindowsCompleteEveryFiftyIntervals)
{
    auto timer = Timer::Create([] {});
    const Timer::Clock::time_point start = Timer::Clock::time_point{} + 1h;
    // Window 1: 1 ms, with one 1.5 ms and one 0.5 ms interval that cancel out.
    Timer::Clock::time_point now = start;
    timer->CalculateCycleStatistics(now); // call 1 measures nothing
    for (int call = 2; call <= 51; ++call) {
        // Read before the call, so even at call 51 the rate is still 0: fifty intervals need
        // fifty-one time points.
        EXPECT_EQ(timer->m_CyclesPerSecond.load(), 0.0f) << call;
        now += call == 10 ? 1500us : call == 11 ? 500us : 1000us;
        timer->CalculateCycleStatistics(now);
    }
    // 48 x 1000 us + 1500 us + 500 us = 50000 us, and divided by 50 intervals that is 1000 us.
    EXPECT_EQ(timer->m_CycleTimeMean.load(), 1000000);
    EXPECT_EQ(timer->m_CycleTimeMax.load(), 1500000);
    EXPECT_EQ(timer->m_CycleTimeMin.load(), 500000);
    EXPECT_EQ(timer->m_CyclesPerSecond.load(), 1000.0f);

    // Window 2: 1234.9 us; only published on call 101.
    for (int call = 52; call <= 101; ++call) {
        EXPECT_EQ(timer->m_CycleTimeMean.load(), 1000000) << call;
        now += 1234900ns;
        timer->CalculateCycleStatistics(now);
    }
    EXPECT_EQ(timer->m_CycleTimeMean.load(), 1234900);
    EXPECT_EQ(timer->m_CycleTimeMax.load(), 1234900);
    EXPECT_EQ(timer->m_CycleTimeMin.load(), 1234900);
    // The rate comes from whole microseconds: 1234900 ns counts as 1234 us, and 1000000 / 1234 =
    // 810.37. The unrounded mean would give 809.78 and miss the tolerance.
    EXPECT_NEAR(timer->m_CyclesPerSecond.load(), 810.37f, 0.01f);

    // Window 3 completes on call 151; a pause (as across Stop/Start) counts in.
    for (int call = 102; call <= 151; ++call) {
        now += call == 102 ? 1s : 1ms;
        timer->CalculateCycleStatistics(now);
    }
    EXPECT_EQ(timer->m_CycleTimeMax.load(), 1000000000);
    EXPECT_EQ(timer->m_CycleTimeMin.load(), 1000000);
    EXPECT_EQ(timer->m_CycleTimeMean.load(), (1000000000 + 49 * 1000000) / 50);
}

TEST(TimerStatistics, CyclesShorterThanAMicrosecondDoNotDivideByZero)
{
    auto timer = Timer::Create([] {});
    Timer::Clock::time_point now{};
    for (int call = 1; call <= 51; ++call) {
        timer->CalculateCycleStatistics(now);
        now += 100ns;
    }
    EXPECT_EQ(timer->m_CycleTimeMean.load(), 100);
    // A mean of 100 ns is 0 whole microseconds; the expected rate is that of a 1 us cycle.
    EXPECT_EQ(timer->m_CyclesPerSecond.load(), 1000000.0f);
}

TEST(TimerPrecision, Texts)
{
    EXPECT_EQ(Timer::TimerPrecisionToString(Timer::Simulation), "Simulation");
    EXPECT_EQ(Timer::TimerPrecisionToString(Timer::Normal), "Normal");
    EXPECT_EQ(Timer::TimerPrecisionToString(Timer::BusyWait), "BusyWait");
    EXPECT_EQ(Timer::TimerPrecisionToString(Timer::BusyWaitTimeSlot), "BusyWaitTimeSlot");
    EXPECT_EQ(Timer::TimerPrecisionToString(static_cast<Timer::TimerPrecision>(7)), "unknown");
    EXPECT_EQ(Timer::TimerPrecisionToString(static_cast<Timer::TimerPrecision>(-1)), "unknown");
}

TEST(TimerDefaults, CreateGivesAnUnstartedTimerWithTheDefaults)
{
    auto timer = Timer::Create([] {});
    EXPECT_EQ(timer->m_Period.load(), 200000000);
    EXPECT_EQ(timer->m_Precision.load(), Timer::Normal);
    EXPECT_EQ(timer->m_CycleTimeMean.load(), 0);
    EXPECT_EQ(timer->m_CyclesPerSecond.load(), 0.0f);
    timer->Stop(); // not started: returns at once
}

} // namespace
