#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace Velkor {

class CycleObserver;

// A cyclic timer: calls a function once per period on its own thread and publishes,
// every 50 cycles, the mean, longest and shortest cycle time and the cycle frequency.
//
// Owner's order: Create, set m_Period and m_Precision, Start; later Stop (or destroy).
// The public settings and statistics are relaxed atomics: other threads may read the
// statistics at any time for display.
class Timer {
public:
    using Callback = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    enum TimerPrecision : int {
        Simulation = 0,       // sleep until the next start
        Normal = 1,           // spin with yield until one period after the previous start
        BusyWait = 2,         // same as Normal
        BusyWaitTimeSlot = 3, // spin with yield until the next boundary of the period grid
    };

    // Number of intervals in one statistics window.
    static constexpr int STATISTICS_WINDOW = 50;

    // A TimerLinux with that callback, not started.
    static std::shared_ptr<Timer> Create(Callback callback);
    // "Simulation", "Normal", "BusyWait", "BusyWaitTimeSlot", else "unknown".
    static std::string TimerPrecisionToString(TimerPrecision precision);

    virtual ~Timer() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;

    // Called by the timer thread once per cycle, after the callback.
    void CalculateCycleStatistics();
    // The same with a given time instead of the clock (used by tests).
    void CalculateCycleStatistics(Clock::time_point now);

    // Cycle time in nanoseconds. Below 1 us (or not positive) it counts as 1 us.
    std::atomic<std::int64_t> m_Period{200000000};
    std::atomic<TimerPrecision> m_Precision{Normal};

    // Statistics of the last completed window; 0 until the first one completes.
    std::atomic<float> m_CyclesPerSecond{0.0f};
    std::atomic<std::int64_t> m_CycleTimeMean{0}; // ns
    std::atomic<std::int64_t> m_CycleTimeMax{0};  // ns
    std::atomic<std::int64_t> m_CycleTimeMin{0};  // ns

    // Told of each wake-up before the callback runs; null (the default) for
    // none. Set from any thread; see CycleObserver for its lifetime.
    std::atomic<CycleObserver*> m_Observer{nullptr};

protected:
    explicit Timer(Callback callback) : m_Callback(std::move(callback)) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Callback m_Callback;

private:
    // Running window; touched only by the thread that runs the cycle.
    bool m_StatisticsStarted = false;
    Clock::time_point m_PreviousCall{};
    Clock::time_point m_WindowStart{};
    std::int64_t m_RunningMax = 0;
    std::int64_t m_RunningMin = std::numeric_limits<std::int64_t>::max();
    int m_IntervalCount = 0;
};

} // namespace Velkor
