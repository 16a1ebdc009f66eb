#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "foundation/LogRateLimiter.h"

namespace Velkor {

// Tells the log when the control cycle itself ran late: a cycle that started
// more than LATE_PERIODS periods after it was due (its start more than
// LATE_PERIODS + 1 periods after the start of the cycle before) took the
// SYNC, the set-points and the drives' supervision with it. The first late
// cycle gives the WARN
//   "RobotMaster: control cycle late by 48.0 ms (50.0 ms since the cycle before, period 2.0 ms)"
// and later ones are counted, LogRateLimiter's way, with INTERVAL: at most
// one line per INTERVAL says how many came since the last line and the
// longest of them:
//   "RobotMaster: control cycle late 7 more times since the last line (the longest 50.0 ms since the
//    cycle before, late by 48.0 ms)"
//
// Judged from the starts of the cycles themselves (the steady clock, as the
// cycle's timer wakes it), never from when another thread got to look.
//
// Thread: the cycle's only. Never blocks (the limiter's mutex is taken by
// this thread alone), allocates nothing; the lines go out through
// CycleNotices, written by the main loop.
class CycleLateness {
public:
    using Clock = std::chrono::steady_clock;

    // Late beyond this many periods is said.
    static constexpr int LATE_PERIODS = 2;
    static constexpr Clock::duration INTERVAL = std::chrono::seconds(10);

    CycleLateness();
    CycleLateness(const CycleLateness&) = delete;
    CycleLateness& operator=(const CycleLateness&) = delete;

    // A cycle started at `start`, its period `period`; the first call only
    // takes the start.
    void Judge(Clock::time_point start, Clock::duration period);

private:
    void Report(std::string_view detail, std::uint64_t repeats);

    bool m_started = false;
    Clock::time_point m_previousStart{};
    // The longest time between two cycles among the late cycles counted
    // since the last line, and how late it was (ns).
    std::int64_t m_longestGap = 0;
    std::int64_t m_longestLate = 0;
    bool m_reported = false; // the limiter reported a count in this Judge
    LogRateLimiter m_limiter;
};

} // namespace Velkor
