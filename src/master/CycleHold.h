#pragma once

#include <chrono>
#include <thread>

#include "master/RobotMaster.h"

namespace Velkor {

// One hold of the robot master's control cycle for the lifetime of the
// object: while any hold is taken the cycle does not talk to the hardware and
// only publishes. Released on every exit of the holder's scope, exceptions
// included, so overlapping holders keep the cycle held until the last ends.
// Any thread; lock-free.
class CycleHold {
public:
    explicit CycleHold(RobotMaster& master) : m_master(master) { m_master.HoldCycle(); }
    ~CycleHold() { m_master.ReleaseCycle(); }
    CycleHold(const CycleHold&) = delete;
    CycleHold& operator=(const CycleHold&) = delete;

    // The settle sleeps around the held hardware calls: a cycle in progress
    // finishes, the modules settle. Resumes after signals until the whole
    // time has passed.
    static void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

private:
    RobotMaster& m_master;
};

} // namespace Velkor
