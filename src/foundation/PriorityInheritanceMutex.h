#pragma once

#include <pthread.h>

namespace Velkor {

// A mutex whose holder runs at the priority of the highest waiter
// (PTHREAD_PRIO_INHERIT). For state that the control cycle's real-time
// threads (the timer, the CAN link's receive thread) share with ordinary
// threads: while a real-time thread waits for it, the ordinary holder is
// not kept off the processor by the rest of the machine's load, so the wait
// lasts only the holder's own short work. Lockable as std::mutex is (with
// std::lock_guard, std::unique_lock; not with std::condition_variable).
// lock may block for the holder's critical section; try_lock and unlock
// never block, and none of them allocates. lock by the thread that holds it
// throws std::system_error (EDEADLK) instead of deadlocking; so does a
// system that refuses to create the mutex.
class PriorityInheritanceMutex {
public:
    PriorityInheritanceMutex();
    ~PriorityInheritanceMutex();
    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t m_Mutex;
};

} // namespace Velkor
