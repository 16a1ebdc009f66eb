#include "foundation/PriorityInheritanceMutex.h"

#include <cerrno>
#include <system_error>

namespace Velkor {

namespace {

void ThrowOnError(int error, const char* what)
{
    if (error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

} // namespace

PriorityInheritanceMutex::PriorityInheritanceMutex()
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

void PriorityInheritanceMutex::lock() { ThrowOnError(pthread_mutex_lock(&m_Mutex), "priority inheritance mutex lock"); }

bool PriorityInheritanceMutex::try_lock()
{
    const int error = pthread_mutex_trylock(&m_Mutex);
    if (error == EBUSY)
        return false;
    ThrowOnError(error, "priority inheritance mutex try_lock");
    return true;
}

void PriorityInheritanceMutex::unlock() { pthread_mutex_unlock(&m_Mutex); }

} // namespace Velkor
