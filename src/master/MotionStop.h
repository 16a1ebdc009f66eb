#pragma once

#include <cstdint>

#include "master/RobotMaster.h"

namespace Velkor {

// One motion stop of the robot master for the lifetime of the object (see
// RobotMaster::BeginMotionStop): the cycle brakes the set-point to a
// standstill within the joints' acceleration limits and keeps it still, still
// exchanging with the hardware, until the last stop ends. Released on every
// exit of the holder's scope, exceptions included. Any thread; the waits
// block their caller off the cycle's thread only.
class MotionStop {
public:
    explicit MotionStop(RobotMaster& master) : m_master(master), m_begun(master.BeginMotionStop()) {}
    ~MotionStop() { m_master.EndMotionStop(); }
    MotionStop(const MotionStop&) = delete;
    MotionStop& operator=(const MotionStop&) = delete;

    // Until the cycle has run a tick under the stop: no motion source steps any more.
    void WaitTaken() const { m_master.WaitForMotionStop(m_begun, false); }
    // Until the set-point has stood still for RobotMaster::STANDING_TICKS ticks.
    void WaitStanding() const { m_master.WaitForMotionStop(m_begun, true); }

private:
    RobotMaster& m_master;
    const std::uint64_t m_begun;
};

} // namespace Velkor
