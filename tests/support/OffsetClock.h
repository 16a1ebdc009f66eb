#pragma once

// The process clock of the state singleton running ahead of the steady clock
// by an offset that the test moves forward: time passes for the code under
// test without the test waiting. Header-only, without GoogleTest.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "foundation/StateSingleton.h"

namespace VelkorTest {

// Installs itself for its lifetime; one at a time.
class OffsetClock {
public:
    using Clock = Velkor::StateSingleton::Clock;

    OffsetClock()
    {
        s_Offset = 0;
        Velkor::StateSingleton::m_Instance.SetClock(&Now);
    }
    ~OffsetClock() { Velkor::StateSingleton::m_Instance.SetClock(nullptr); }
    OffsetClock(const OffsetClock&) = delete;
    OffsetClock& operator=(const OffsetClock&) = delete;

    static void Advance(std::chrono::nanoseconds step) { s_Offset += step.count(); }
    static Clock::time_point Now() { return Clock::now() + std::chrono::nanoseconds(s_Offset.load()); }

private:
    static inline std::atomic<std::int64_t> s_Offset{0};
};

} // namespace VelkorTest
