/*
 * Both functions request SCHED_FIFO through SetFifo, and only SetOperationPriority reports a
 * refusal.
 */
#include "foundation/RealTimePriority.h"

#include <pthread.h>
#include <sched.h>

#include "foundation/RealTimeSection.h"

namespace Velkor {

namespace {

bool SetFifo(pthread_t thread)
{
    sched_param parameter{};
    parameter.sched_priority = 1;
    return pthread_setschedparam(thread, SCHED_FIFO, &parameter) == 0;
}

} // namespace

// The thread must be started and not yet joined or detached, or its handle names no thread.
bool SetRealTimePriority(std::thread& thread) { return SetFifo(thread.native_handle()); }

bool SetOperationPriority(std::thread& thread)
{
    if (SetFifo(thread.native_handle()))
        return true;
    RealTimeSection::SayRefused();
    return false;
}

} // namespace Velkor
