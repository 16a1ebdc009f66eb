/*
 * Creates the Linux timer and turns the times of successive calls into cycle statistics. The calls
 * feed plain running fields, and each full window of intervals is published through relaxed
 * atomics, stored one by one, so a display thread may briefly see values of two windows mixed.
 */
#include "foundation/Timer.h"

#include "foundation/TimerLinux.h"

namespace Velkor {

std::shared_ptr<Timer> Timer::Create(Callback callback)
{
    return std::make_shared<TimerLinux>(std::move(callback));
}

std::string Timer::TimerPrecisionToString(TimerPrecision precision)
{
    switch (precision) {
    case Simulation:
        return "Simulation";
    case Normal:
        return "Normal";
    case BusyWait:
        return "BusyWait";
    case BusyWaitTimeSlot:
        return "BusyWaitTimeSlot";
    }
    return "unknown";
}

void Timer::CalculateCycleStatistics() { CalculateCycleStatistics(Clock::now()); }

void Timer::CalculateCycleStatistics(Clock::time_point now)
{
    // The first call only sets the starting point, as an interval needs two calls; the first
    // window therefore completes at call 51.
    if (!m_StatisticsStarted) {
        m_StatisticsStarted = true;
        m_PreviousCall = now;
        m_WindowStart = now;
        m_RunningMax = 0;
        m_RunningMin = std::numeric_limits<std::int64_t>::max();
        m_IntervalCount = 0;
        return;
    }
    const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_PreviousCall).count();
    m_PreviousCall = now;
    if (interval > m_RunningMax)
        m_RunningMax = interval;
    if (interval < m_RunningMin)
        m_RunningMin = interval;
    if (++m_IntervalCount < STATISTICS_WINDOW)
        return;

    const std::int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_WindowStart).count();
    constexpr auto relaxed = std::memory_order_relaxed;
    m_CycleTimeMean.store(window / STATISTICS_WINDOW, relaxed);
    m_CycleTimeMax.store(m_RunningMax, relaxed);
    m_CycleTimeMin.store(m_RunningMin, relaxed);
    // The mean period in whole microseconds; a window of cycles shorter than 1 us
    // each counts as 1 us.
    std::int64_t meanMicros = window / (STATISTICS_WINDOW * 1000);
    if (meanMicros < 1)
        meanMicros = 1;
    // 50 cycles in 1 s give 1000000000 / 50000 = 20000 us and so 50 cycles per second.
    m_CyclesPerSecond.store(static_cast<float>(1000000.0 / static_cast<double>(meanMicros)), relaxed);

    // The next window begins at this very call, so no interval is lost between windows.
    m_WindowStart = now;
    m_RunningMax = 0;
    m_RunningMin = std::numeric_limits<std::int64_t>::max();
    m_IntervalCount = 0;
}

} // namespace Velkor
