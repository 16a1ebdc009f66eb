#pragma once

#include <thread>

namespace Velkor {

// Lets `thread` run at the real-time priority of the control cycle's timer
// (SCHED_FIFO, priority 1): the threads whose timing the cycle relies on
// (the timer, the CAN link's receive thread, the CANopen master's heartbeat)
// keep pace however the rest of the machine is loaded. False, with nothing
// changed, where the system does not grant it. Any thread; never blocks.
bool SetRealTimePriority(std::thread& thread);

} // namespace Velkor
