#pragma once

#include <thread>

namespace Velkor {

// Lets `thread` run at the real-time priority of the control cycle's timer
// (SCHED_FIFO, priority 1): the threads whose timing the cycle relies on
// (the timer, the CAN link's receive thread, the CANopen master's heartbeat)
// keep pace however the rest of the machine is loaded. False, with nothing
// changed, where the system does not grant it. Any thread; never blocks.
bool SetRealTimePriority(std::thread& thread);

// The same for a thread that runs the operations the bus waits for (the SDO
// requests of a reset, an enable, a set-up or a referencing): a loaded
// machine must not park them while SYNC goes on. SCHED_FIFO priority 1 is
// the lowest real-time level there is, so they share the cycle's; they wait
// for answers far more than they compute, and hold the processor only for
// the few microseconds of a request. Where the system refuses (no
// CAP_SYS_NICE, RLIMIT_RTPRIO 0) the thread runs on at ordinary priority and
// the first refusal in the process says so once: ERROR "Operations run at
// ordinary priority: could not set real time priority". Any thread; never
// blocks.
bool SetOperationPriority(std::thread& thread);

} // namespace Velkor
