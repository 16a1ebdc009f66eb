#include "foundation/RealTimePriority.h"

#include <pthread.h>
#include <sched.h>

namespace Velkor {

bool SetRealTimePriority(std::thread& thread)
{
    sched_param parameter{};
    parameter.sched_priority = 1;
    return pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &parameter) == 0;
}

} // namespace Velkor
