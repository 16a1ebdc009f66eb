#pragma once

// The process clock of the state singleton running ahead of the steady clock
// by an offset that the test moves forward: time passes for the code under
// test without the test waiting. A frozen clock stands still between the
// test's steps (for code that runs only when the test calls it); a running
// one goes on with the steady clock (for threads of their own, such as the
// control cycle). Header-only, without GoogleTest.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "foundation/StateSingleton.h"

namespace VelkorTest {

// Installs itself for its lifetime; one at a time.
class OffsetClock {
public:
    using Clock = Velkor::StateSingleton::Clock;

    enum Kind { Running, Frozen };

    explicit OffsetClock(Kind kind = Running)
    {
        s_Offset = 0;
        s_FrozenAt = kind == Frozen ? Clock::now().time_since_epoch().count() : 0;
        Velkor::StateSingleton::m_Instance.SetClock(&Now);
    }
    ~OffsetClock() { Velkor::StateSingleton::m_Instance.SetClock(nullptr); }
    OffsetClock(const OffsetClock&) = delete;
    OffsetClock& operator=(const OffsetClock&) = delete;

    static void Advance(std::chrono::nanoseconds step) { s_Offset += step.count(); }
    static Clock::time_point Now()
    {
        const std::int64_t frozenAt = s_FrozenAt.load();
        const Clock::time_point base = frozenAt != 0 ? Clock::time_point(Clock::duration(frozenAt)) : Clock::now();
        return base + std::chrono::nanoseconds(s_Offset.load());
    }

private:
    static inline std::atomic<std::int64_t> s_Offset{0};
    static inline std::atomic<std::int64_t> s_FrozenAt{0}; // steady-clock ticks; 0 while running
};

} // namespace VelkorTest
