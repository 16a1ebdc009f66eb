#include "foundation/PriorityInheritanceMutex.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include "foundation/WaitSite.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Velkor {

namespace {

// pthread_mutex_clocklock on the steady clock. The thread sanitizer's
// runtime sees pthread_mutex_timedlock but not this call: in its build the
// call is told to it, or it would take what the lock guards as unguarded
// and its unlock as one of a mutex nobody held.
int ClockLock(pthread_mutex_t* mutex, const timespec& deadline)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int error = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    __tsan_mutex_post_lock(mutex, error == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
    return error;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

void ThrowOnError(int error, const char* what)
{
    if (error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

// The absolute time timeout from now on clock.
timespec Deadline(clockid_t clock, std::chrono::nanoseconds timeout)
{
    timespec now {};
    clock_gettime(clock, &now);
    const std::chrono::nanoseconds at =
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + timeout;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
    timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(seconds.count());
    deadline.tv_nsec = static_cast<long>((at - seconds).count());
    return deadline;
}

} // namespace

PriorityInheritanceMutex::PriorityInheritanceMutex(const char* site) : m_Site(site)
{
    pthread_mutexattr_t attributes;
    ThrowOnError(pthread_mutexattr_init(&attributes), "mutex attributes");
    int error = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    // A holder locking again is a fault of the caller: it is told, not deadlocked.
    if (error == 0)
        error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    if (error == 0)
        error = pthread_mutex_init(&m_Mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    ThrowOnError(error, "priority inheritance mutex");
}

PriorityInheritanceMutex::~PriorityInheritanceMutex() { pthread_mutex_destroy(&m_Mutex); }

void PriorityInheritanceMutex::lock()
{
    if (m_Site != nullptr) {
        if (try_lock())
            return;
        WaitSite::Note(m_Site);
    }
    ThrowOnError(pthread_mutex_lock(&m_Mutex), "priority inheritance mutex lock");
}

bool PriorityInheritanceMutex::try_lock()
{
    const int error = pthread_mutex_trylock(&m_Mutex);
    if (error == EBUSY)
        return false;
    ThrowOnError(error, "priority inheritance mutex try_lock");
    return true;
}

bool PriorityInheritanceMutex::try_lock_for(std::chrono::nanoseconds timeout)
{
    if (try_lock())
        return true;
    if (m_Site != nullptr)
        WaitSite::Note(m_Site);
    if (timeout <= std::chrono::nanoseconds::zero())
        return false;
    timespec deadline = Deadline(CLOCK_MONOTONIC, timeout);
    int error = ClockLock(&m_Mutex, deadline);
    if (error == EINVAL) {
        // A system without the steady clock for this lock: the wall clock's.
        deadline = Deadline(CLOCK_REALTIME, timeout);
        error = pthread_mutex_timedlock(&m_Mutex, &deadline);
    }
    if (error == ETIMEDOUT)
        return false;
    ThrowOnError(error, "priority inheritance mutex try_lock_for");
    return true;
}

void PriorityInheritanceMutex::unlock() { pthread_mutex_unlock(&m_Mutex); }

} // namespace Velkor
