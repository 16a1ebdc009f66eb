#include "foundation/TimerLinux.h"

#include "foundation/CycleObserver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TestSeed.h"

using namespace std::chrono_literals;
using Velkor::Timer;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

// The timer runs on real threads with real scheduling; CI may grant SCHED_FIFO or not.
// Timings use wide tolerances; timing goals belong to bench/timer_jitter.

namespace {

using Clock = Timer::Clock;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::int64_t Ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

class TimerLinuxModes : public ::testing::TestWithParam<int> {};

// No mode runs fast: the statistics (taken after each callback, whose length a
// preemption may change) show no mean below the period. How late cycles start
// depends on the machine's load and is measured by bench/timer_jitter.
TEST_P(TimerLinuxModes, EveryModeKeepsThePeriod)
{
    std::atomic<int> calls{0};
    auto timer = Timer::Create([&] {
        ++calls;
        Velkor::waitMicrosBusy(200);
    });
    timer->m_Period = 2000000;
    timer->m_Precision = static_cast<Timer::TimerPrecision>(GetParam());
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return timer->m_CyclesPerSecond.load() != 0.0f; }));
    timer->Stop();
    const double mean = static_cast<double>(timer->m_CycleTimeMean.load());
    EXPECT_GE(mean, 0.95 * 2e6);
    EXPECT_NEAR(timer->m_CyclesPerSecond.load(), 1e9 / mean, 0.01 * 1e9 / mean);
    EXPECT_GE(calls.load(), 51);
}

INSTANTIATE_TEST_SUITE_P(AllModes, TimerLinuxModes,
                         ::testing::Values(Timer::Simulation, Timer::Normal, Timer::BusyWait, Timer::BusyWaitTimeSlot,
                                           7));

TEST(TimerLinux, OneMillisecondNormalPublishesAfterTheFirstFiftyIntervals)
{
    std::atomic<int> calls{0};
    std::atomic<int> firstCallSeeingStatistics{0};
    std::atomic<double> firstMean{0.0};
    std::vector<Clock::time_point> starts; // of calls 1 to 52, written by the timer thread only
    starts.reserve(52);
    std::shared_ptr<Timer> timer;
    timer = Timer::Create([&] {
        const int call = ++calls;
        if (call <= 52)
            starts.push_back(Clock::now());
        if (firstCallSeeingStatistics.load() == 0 && timer->m_CyclesPerSecond.load() != 0.0f) {
            firstCallSeeingStatistics = call;
            firstMean = static_cast<double>(timer->m_CycleTimeMean.load());
        }
        Velkor::waitMicrosBusy(200);
    });
    timer->m_Period = 1000000;
    timer->m_Precision = Timer::Normal;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 160; }));
    timer->Stop();
    // Statistics of call 51 complete the first window; call 52 is the first to see it.
    EXPECT_EQ(firstCallSeeingStatistics.load(), 52);
    // The mean of that window is the spacing of calls 1 to 51 (each measured
    // after its callback of the same length), however late they came.
    ASSERT_EQ(starts.size(), 52u);
    // (The two clocks are read at different points of each call: on a loaded
    // machine the calls come late and unevenly, so the bound grows with them.)
    const double spacing = static_cast<double>(Ns(starts[50] - starts[0])) / 50.0;
    EXPECT_NEAR(firstMean.load(), spacing, std::max(20000.0, 0.02 * spacing));
    EXPECT_GE(timer->m_CycleTimeMean.load(), 950000);
    EXPECT_NEAR(timer->m_CyclesPerSecond.load(), 1e9 / static_cast<double>(timer->m_CycleTimeMean.load()), 10.0);
    EXPECT_GE(timer->m_CycleTimeMax.load(), timer->m_CycleTimeMean.load());
    EXPECT_LE(timer->m_CycleTimeMin.load(), timer->m_CycleTimeMean.load());
}

TEST(TimerLinux, StartLogsAndRaisesOnlyTheTimerThread)
{
    int callerPolicy = 0;
    sched_param callerParameter{};
    pthread_getschedparam(pthread_self(), &callerPolicy, &callerParameter);

    std::atomic<int> calls{0};
    std::atomic<int> timerPolicy{-1};
    std::atomic<int> timerPriority{-1};
    auto timer = Timer::Create([&] {
        int policy = 0;
        sched_param parameter{};
        pthread_getschedparam(pthread_self(), &policy, &parameter);
        timerPolicy = policy;
        timerPriority = parameter.sched_priority;
        ++calls;
    });
    timer->m_Period = 1000000;
    LogCapture capture;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 5; }));
    timer->Stop();
    const auto entries = capture.Take();

    ASSERT_FALSE(entries.empty());
    std::vector<LogCapture::Entry> timerEntries;
    for (const auto& entry : entries)
        if (entry.text.rfind("Starting timer", 0) == 0 || entry.text.find("real time priority") != std::string::npos ||
            entry.text == "Stopping the timing loop...")
            timerEntries.push_back(entry);
    ASSERT_EQ(timerEntries.size(), 3u);
    EXPECT_EQ(timerEntries[0], (LogCapture::Entry{LogLevel::INFO, "Starting timer with precision mode \"Normal\""}));
    const bool raised = timerEntries[1] == LogCapture::Entry{LogLevel::INFO, "Set real time priority"};
    if (!raised) {
        EXPECT_EQ(timerEntries[1], (LogCapture::Entry{LogLevel::ERROR, "Could not set real time priority"}));
    }
    EXPECT_EQ(timerEntries[2], (LogCapture::Entry{LogLevel::DEBUG, "Stopping the timing loop..."}));
    if (raised) {
        EXPECT_EQ(timerPolicy.load(), SCHED_FIFO);
        EXPECT_EQ(timerPriority.load(), 1);
    }
    int policy = 0;
    sched_param parameter{};
    pthread_getschedparam(pthread_self(), &policy, &parameter);
    EXPECT_EQ(policy, callerPolicy);
    EXPECT_EQ(parameter.sched_priority, callerParameter.sched_priority);
}

TEST(TimerLinux, StopWaitsForTheRunningCallbackAndItsStatistics)
{
    std::atomic<int> calls{0};
    std::atomic<bool> inSlowCall{false};
    std::atomic<bool> slowCallDone{false};
    std::atomic<Velkor::TimerLinux*> self{nullptr};
    auto timer = std::make_shared<Velkor::TimerLinux>([&] {
        if (++calls == 51) { // its statistics complete the first window
            inSlowCall = true;
            // Still running when Stop is asked for, however late the test's thread gets there.
            const auto bound = std::chrono::steady_clock::now() + 60s;
            while (!self.load()->StopRequested() && std::chrono::steady_clock::now() < bound)
                std::this_thread::yield();
            slowCallDone = true;
        }
    });
    self = timer.get();
    timer->m_Period = 1000000;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return inSlowCall.load(); }));
    timer->Stop();
    EXPECT_TRUE(slowCallDone.load());
    EXPECT_NE(timer->m_CyclesPerSecond.load(), 0.0f);
    EXPECT_EQ(calls.load(), 51);
}

// Stop wakes a timer that waits out a long period: with an hour's period in
// every mode, Stop returns long before the period (the bound is generous) and
// the woken pass runs no callback.
TEST_P(TimerLinuxModes, StopWakesALongWaitAtOnce)
{
    std::atomic<int> calls{0};
    auto timer = Timer::Create([&] { ++calls; });
    timer->m_Period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count();
    timer->m_Precision = static_cast<Timer::TimerPrecision>(GetParam());
    timer->Start();
    std::this_thread::sleep_for(20ms); // most likely inside its wait by now; either way Stop must return
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    std::thread stopper([timer, done] {
        timer->Stop();
        done->set_value();
    });
    if (stopped.wait_for(30s) != std::future_status::ready) {
        stopper.detach(); // still waiting for the period: leave it to the end of the process
        FAIL() << "Stop waited for the period";
    }
    stopper.join();
    // Only a time-slot start that happened to fall on the grid could have run.
    EXPECT_LE(calls.load(), GetParam() == Timer::BusyWaitTimeSlot ? 1 : 0);
}

TEST(TimerLinux, StartStopLifecycleKeepsTheStatistics)
{
    std::atomic<int> calls{0};
    std::atomic<int> stopAt{INT_MAX};
    std::atomic<float> seenAfterRestart{-1.0f};
    std::atomic<std::int64_t> longestSeen{0};
    std::shared_ptr<Timer> timer;
    timer = Timer::Create([&] {
        const int call = ++calls;
        if (call == stopAt.load())
            timer->Stop();
        if (call - 1 == stopAt.load())
            seenAfterRestart = timer->m_CyclesPerSecond.load();
        longestSeen = std::max(longestSeen.load(), timer->m_CycleTimeMax.load());
    });
    timer->m_Period = 1000000;
    timer->Stop(); // never started: returns at once
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return timer->m_CyclesPerSecond.load() != 0.0f; }));
    LogCapture capture;
    timer->Start(); // already running
    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::ERROR, "Timer: Start called on the running timer - ignored"));

    stopAt = calls.load() + 3;
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= stopAt.load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), stopAt.load());
    const float published = timer->m_CyclesPerSecond.load();

    // Runs again; the statistics stay, and the running window counts the pause.
    timer->Start();
    EXPECT_TRUE(WaitUntil([&] { return longestSeen.load() >= 100000000; }));
    timer->Stop();
    timer->Stop();
    EXPECT_EQ(seenAfterRestart.load(), published);
}

TEST(TimerLinux, StopAndStartFromInsideTheCallback)
{
    std::atomic<int> calls{0};
    std::shared_ptr<Timer> timer;
    timer = Timer::Create([&] {
        if (++calls == 3) {
            timer->Stop();
            timer->Start(); // still on the running timer's thread: refused
        }
    });
    timer->m_Period = 1000000;
    LogCapture capture;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::ERROR, "Timer: Start called on the running timer - ignored"));

    timer->Start(); // from outside: starts again
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 6; }));
    timer->Stop();
}

TEST(TimerLinux, DestroyedByItsOwnCallback)
{
    auto holder = std::make_shared<std::shared_ptr<Timer>>();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    *holder = Timer::Create([holder = holder.get(), destroyed] {
        // The captures die with the timer: copy what is needed first.
        auto* timerOwner = holder;
        auto flag = destroyed;
        timerOwner->reset();
        *flag = true;
    });
    (*holder)->m_Period = 1000000;
    (*holder)->Start();
    ASSERT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    EXPECT_FALSE(*holder);
    std::this_thread::sleep_for(20ms); // let the detached thread end
}

TEST(TimerLinux, ExceptionsInTheCallbackAreLoggedAndTheTimerGoesOn)
{
    std::atomic<int> calls{0};
    auto timer = Timer::Create([&] {
        if (++calls % 2 == 0)
            throw std::runtime_error("boom");
        throw 42;
    });
    timer->m_Period = 1000000;
    LogCapture capture;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 6; }));
    timer->Stop();
    const auto entries = capture.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::ERROR, "Timer: exception in the cycle: boom"));
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::ERROR, "Timer: unknown exception in the cycle"));
}

TEST(TimerLinux, TinyAndInvalidPeriodsCountAsOneMicrosecond)
{
    struct Case {
        Timer::TimerPrecision precision;
        std::int64_t period;
    };
    for (const Case& c : {Case{Timer::BusyWaitTimeSlot, 0}, Case{Timer::BusyWaitTimeSlot, 999},
                          Case{Timer::BusyWaitTimeSlot, -5}, Case{Timer::Normal, 0}, Case{Timer::Simulation, -1}}) {
        SCOPED_TRACE(Timer::TimerPrecisionToString(c.precision) + " " + std::to_string(c.period));
        std::atomic<int> calls{0};
        auto timer = Timer::Create([&] { ++calls; });
        timer->m_Period = c.period;
        timer->m_Precision = c.precision;
        timer->Start();
        EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 200; }));
        timer->Stop();
    }
}

TEST(TimerLinux, EmptyCallbackOnlyCounts)
{
    auto timer = Timer::Create(nullptr);
    timer->m_Period = 1000000;
    timer->Start();
    EXPECT_TRUE(WaitUntil([&] { return timer->m_CyclesPerSecond.load() != 0.0f; }));
    timer->Stop();
}

TEST(TimerBusyWait, SpinsAtLeastTheGivenTime)
{
    struct Case {
        std::function<void()> wait;
        std::int64_t atLeastNs;
    };
    const Case cases[] = {
        {[] { Velkor::waitMicrosBusy(0); }, 0},
        {[] { Velkor::waitMicrosBusy(500); }, 500000},
        {[] { Velkor::waitMillisBusy(0); }, 0},
        {[] { Velkor::waitMillisBusy(2); }, 2000000},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        c.wait();
        const std::int64_t elapsed = Ns(Clock::now() - start);
        EXPECT_GE(elapsed, c.atLeastNs);
        EXPECT_LT(elapsed, c.atLeastNs + 60000000000); // returned: bounded only so that a hang fails
    }
}

// A fake clock for the wait of the spinning modes: every read advances it by
// 7 us, a sleep takes it to the time asked for; the calls are counted.
struct FakeWait {
    static inline Clock::time_point now;
    static inline std::vector<Clock::time_point> sleeps;
    static inline int yields = 0;
    static void Reset(Clock::time_point start)
    {
        now = start;
        sleeps.clear();
        yields = 0;
    }
    static Clock::time_point Now() { return now += 7us; }
    static void SleepUntil(Clock::time_point until)
    {
        sleeps.push_back(until);
        now = std::max(now, until);
    }
    static void Yield() { ++yields; }
    static constexpr Velkor::WaitPrimitives primitives{&Now, &SleepUntil, &Yield};
};

// A cycle that runs past the next target is followed at once by the next one,
// without any wait, and the period counts from that late start. On the fake
// clock only the callback (1.5 ms with a 1 ms period) and the loop's two
// clock reads per pass (7 us each) take time, so every interval after the
// first is exactly 1.514 ms whatever the machine's load.
TEST(TimerLinux, OverrunStartsTheNextCycleAtOnce)
{
    constexpr int CALLS = 120;
    FakeWait::Reset(Clock::time_point{} + 1000s);
    std::atomic<int> calls{0};
    std::vector<Clock::time_point> starts;   // written by the timer thread only
    std::vector<std::size_t> waitsBefore;    // sleeps and yields before each call
    starts.reserve(CALLS);
    waitsBefore.reserve(CALLS);
    auto timer = std::make_shared<Velkor::TimerLinux>([&] {
        if (calls.load() < CALLS) {
            starts.push_back(FakeWait::now);
            waitsBefore.push_back(FakeWait::sleeps.size() + static_cast<std::size_t>(FakeWait::yields));
        }
        FakeWait::now += 1500us;
        ++calls;
    });
    timer->SetWaitPrimitives(FakeWait::primitives);
    timer->m_Period = 1000000;
    timer->m_Precision = Timer::Normal;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= CALLS; }));
    timer->Stop();

    ASSERT_EQ(starts.size(), static_cast<std::size_t>(CALLS));
    EXPECT_GT(waitsBefore[0], 0u); // the first cycle waited for its target
    for (int i = 1; i < CALLS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Ns(starts[i] - starts[i - 1]), 1514000);
        ASSERT_EQ(waitsBefore[i], waitsBefore[0]);
    }
    EXPECT_EQ(timer->m_CycleTimeMean.load(), 1514000);
    EXPECT_EQ(timer->m_CycleTimeMax.load(), 1514000);
    EXPECT_EQ(timer->m_CycleTimeMin.load(), 1514000);
}

// An observer hears each wake-up before its callback: the time the cycle was
// due (the previous start plus a period, here passed by the overrun) and the
// time it starts; removed, it hears nothing more.
TEST(TimerLinux, AnObserverHearsEachWakeBeforeItsCallback)
{
    struct Wakes final : Velkor::CycleObserver {
        std::vector<std::pair<Clock::time_point, Clock::time_point>> seen; // the timer thread's
        void OnTimerWake(Clock::time_point due, Clock::time_point woke) noexcept override
        {
            seen.emplace_back(due, woke);
        }
        void OnPublished(std::uint64_t, const DataTypes::RobotState&) noexcept override {}
    };
    constexpr int CALLS = 20;
    FakeWait::Reset(Clock::time_point{} + 1000s);
    Wakes wakes;
    wakes.seen.reserve(2 * CALLS);
    std::atomic<int> calls{0};
    std::vector<std::size_t> heardBefore; // wakes heard at each call's start
    std::vector<Clock::time_point> starts;
    heardBefore.reserve(2 * CALLS);
    starts.reserve(2 * CALLS);
    Velkor::TimerLinux* self = nullptr;
    auto timer = std::make_shared<Velkor::TimerLinux>([&] {
        heardBefore.push_back(wakes.seen.size());
        starts.push_back(FakeWait::now);
        FakeWait::now += 1500us;
        if (++calls == CALLS)
            self->m_Observer.store(nullptr);
    });
    self = timer.get();
    timer->SetWaitPrimitives(FakeWait::primitives);
    timer->m_Period = 1000000;
    timer->m_Precision = Timer::Normal;
    timer->m_Observer.store(&wakes);
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= CALLS + 5; }));
    timer->Stop();

    ASSERT_EQ(wakes.seen.size(), static_cast<std::size_t>(CALLS));
    for (std::size_t i = 0; i < wakes.seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heardBefore[i], i + 1);
        EXPECT_EQ(wakes.seen[i].second, starts[i]);
        if (i > 0) {
            // Late by the overrun: half a period and the loop's two clock reads.
            EXPECT_EQ(wakes.seen[i].first, starts[i - 1] + 1ms);
            EXPECT_EQ(Ns(wakes.seen[i].second - wakes.seen[i].first), 514000);
        }
    }
}

// The time-slot mode starts each cycle on the grid of the clock's period
// (multiples of it since the clock's epoch), wherever the timer started: on
// the fake clock a start is late only by the spin's last clock read (7 us)
// and the part of a microsecond the slot's arithmetic drops.
TEST(TimerLinux, TimeSlotModeStartsOnTheGridOfTheSteadyClock)
{
    constexpr int CALLS = 25;
    constexpr std::int64_t PERIOD = 4000000;
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    const int startOffset = std::uniform_int_distribution<int>(0, PERIOD - 1)(random);
    FakeWait::Reset(Clock::time_point{} + 1000s + std::chrono::nanoseconds(startOffset));
    std::atomic<int> calls{0};
    std::vector<Clock::time_point> starts; // written by the timer thread only
    starts.reserve(CALLS);
    auto timer = std::make_shared<Velkor::TimerLinux>([&] {
        if (calls.load() < CALLS)
            starts.push_back(FakeWait::now);
        FakeWait::now += 500us;
        ++calls;
    });
    timer->SetWaitPrimitives(FakeWait::primitives);
    timer->m_Period = PERIOD;
    timer->m_Precision = Timer::BusyWaitTimeSlot;
    timer->Start();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= CALLS; }));
    timer->Stop();

    ASSERT_EQ(starts.size(), static_cast<std::size_t>(CALLS));
    for (int i = 0; i < CALLS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(Ns(starts[i].time_since_epoch()) % PERIOD, 8000) << "offset from the 4 ms grid (ns)";
        if (i > 0) {
            EXPECT_EQ((Ns(starts[i].time_since_epoch()) - Ns(starts[i - 1].time_since_epoch()) + PERIOD / 2) / PERIOD, 1)
                << "one slot after the last";
        }
    }
}

// The spinning modes sleep until the margin before the target, then spin; a
// target closer than the margin is only spun for, a passed one not waited for.
TEST(TimerLinuxWait, SleepsToTheMarginThenSpins)
{
    const Clock::time_point start = Clock::time_point{} + 1000s;
    struct Case {
        Clock::duration ahead;
        int sleeps;
    };
    for (const Case c : {Case{1ms, 1}, Case{4ms, 1}, Case{Velkor::SPIN_MARGIN + 1ns, 1}, Case{Velkor::SPIN_MARGIN, 0},
                         Case{30us, 0}, Case{0ns, 0}, Case{-5us, 0}}) {
        SCOPED_TRACE(Ns(c.ahead));
        FakeWait::Reset(start);
        const Clock::time_point target = start + c.ahead;
        const Clock::time_point ended = Velkor::SleepThenSpin(start, target, FakeWait::primitives);

        ASSERT_EQ(static_cast<int>(FakeWait::sleeps.size()), c.sleeps);
        if (c.sleeps == 1) {
            EXPECT_EQ(FakeWait::sleeps[0], target - Velkor::SPIN_MARGIN);
        }
        // After the sleep one clock read (7 us), then one read per yield until the target.
        const Clock::duration spun =
            c.sleeps == 1 ? Clock::duration(Velkor::SPIN_MARGIN) - 7us : std::max<Clock::duration>(c.ahead, 0ns);
        EXPECT_EQ(FakeWait::yields, static_cast<int>((spun + 6us) / 7us));
        EXPECT_GE(ended, target);
        EXPECT_LT(ended, std::max(target, start) + 7us);
        EXPECT_EQ(ended, c.ahead > 0ns ? FakeWait::now : start);
    }
}

} // namespace
