#pragma once

#include <chrono>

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
//
// A mutex given a site (a name with static storage) notes it on a thread
// that finds it taken, before that thread waits (WaitSite): a measurement
// of the cycle tells which lock a tick waited for.
class PriorityInheritanceMutex {
public:
    explicit PriorityInheritanceMutex(const char* site = nullptr);
    ~PriorityInheritanceMutex();
    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    void lock();
    bool try_lock();
    // lock, but waits at most timeout (the steady clock's): false when the
    // mutex was still held then. For a thread that must not wait on a holder
    // that keeps the mutex longer than its copy (a fault of that holder).
    bool try_lock_for(std::chrono::nanoseconds timeout);
    void unlock();

private:
    pthread_mutex_t m_Mutex;
    const char* const m_Site;
};

} // namespace Velkor
