#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/RobotState.h"

namespace Velkor {

// Watches the control cycle from the cycle's own thread, for measurement: the
// timer's wake-up for each cycle and each publication of the robot master.
// Off by default (no observer installed); installed on the timer
// (Timer::m_Observer) and the master (RobotMaster::SetCycleObserver).
//
// Both calls run on the cycle's thread, the publication just after the
// master's state lock is let go: they must not block, allocate, throw or do
// I/O. An
// observer outlives the cycle it watches, or is removed and then one more
// publication awaited before it goes.
class CycleObserver {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~CycleObserver() = default;
    // The timer woke at `woke` for the cycle due at `due`, before calling it.
    virtual void OnTimerWake(Clock::time_point due, Clock::time_point woke) noexcept = 0;
    // The cycle published its state number `publication`; `state` is the
    // published record, valid for the call only.
    virtual void OnPublished(std::uint64_t publication, const DataTypes::RobotState& state) noexcept = 0;

protected:
    CycleObserver() = default;
    CycleObserver(const CycleObserver&) = default;
    CycleObserver& operator=(const CycleObserver&) = default;
};

} // namespace Velkor
