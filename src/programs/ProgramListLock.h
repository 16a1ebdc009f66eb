#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Velkor::Programs {

// Guards an interpreter's program list. Changers (the loader, DeleteAll, the
// start-at position, the command builders and move requests) hold it
// exclusively; readers (Start, the queries, the reports, the cycle's step)
// share it. Readers never refuse each other: a shared try fails only while a
// changer is inside or waiting to get in.
//
// Exclusive side: a gate mutex lets one changer in at a time; once through the
// gate the changer waits until the readers have left (they hold the list only
// for bounded work and never sleep). The holder may lock again on its own
// thread (recursion) and passes every shared try of its own thread.
// Shared side: only tried, never waited for; a thread that already shares the
// list passes its further tries even while a changer waits.
//
// The names follow the standard Lockable requirements, so std::unique_lock and
// std::shared_lock (with std::try_to_lock) work:
//  - lock: waits for the gate and then for the readers (never on the cycle);
//  - try_lock: false at once while another changer holds the gate, otherwise
//    waits for the readers to leave;
//  - TryLockWithoutWaiting: waits for nothing at all (the cycle thread);
//  - try_lock_shared: never waits.
// A thread shares at most SHARED_HOLDS_PER_THREAD such locks at one time.
// Allocation-free.
class ProgramListLock {
public:
    static constexpr int SHARED_HOLDS_PER_THREAD = 8;

    // Outcome of TryLockWithoutWaiting.
    enum class TryResult {
        Acquired,      // held exclusively now
        ChangerInside, // another changer holds the gate
        ReadersInside, // readers of other threads are inside; nothing is held
    };

    ProgramListLock() = default;
    ProgramListLock(const ProgramListLock&) = delete;
    ProgramListLock& operator=(const ProgramListLock&) = delete;

    void lock();
    bool try_lock();
    TryResult TryLockWithoutWaiting();
    void unlock();

    bool try_lock_shared();
    void unlock_shared();

    // Whether the calling thread holds the exclusive side.
    bool IsHeldByThisThread() const;

private:
    // Marks the changer inside and waits until the readers of other threads have left.
    void EnterAndWaitForReaders();
    // How often the calling thread shares this lock (outside an exclusive hold).
    int OwnSharedDepth() const;

    std::mutex m_Gate;
    std::atomic<std::thread::id> m_Owner{};
    int m_Depth = 0;            // exclusive recursion; the owner's thread only
    int m_OwnerSharedDepth = 0; // shared tries passed by the owner; the owner's thread only
    std::atomic<bool> m_ChangerInside{false};
    std::atomic<std::int32_t> m_Readers{0};
};

} // namespace Velkor::Programs
