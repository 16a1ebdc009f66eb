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
//
// Appends: LockForAppend takes the exclusive side for a changer that only adds
// commands at the end of a program and changes nothing a running path uses.
// Beside such a changer (and only beside it) the cycle may still follow the
// path it has planned: TryFollowBesideAppend counts it as a path follower, whom
// every other changer waits for like a reader, and fails at once while another
// changer is inside. A path follower reads nothing of the list itself.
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
    // Like lock, for a changer that only appends (see above); unlock ends it.
    // Taken again on its own thread with lock, the hold becomes a full one.
    void LockForAppend();
    TryResult TryLockWithoutWaiting();
    void unlock();

    bool try_lock_shared();
    void unlock_shared();

    // The cycle thread, after its shared try failed: true when no changer or
    // only an appending one is inside; then EndFollowBesideAppend must follow.
    // Never waits.
    bool TryFollowBesideAppend();
    void EndFollowBesideAppend();

    // How many holds other than appends began so far (wraps); any thread.
    std::uint32_t FullChanges() const { return m_FullChanges.load(); }

    // Whether the calling thread holds the exclusive side.
    bool IsHeldByThisThread() const;

private:
    // Marks the changer inside and waits until the readers of other threads
    // (and, unless it only appends, the path followers) have left.
    void EnterAndWaitForReaders(bool appendOnly);
    void WaitForFollowers();
    // How often the calling thread shares this lock (outside an exclusive hold).
    int OwnSharedDepth() const;

    std::mutex m_Gate;
    std::atomic<std::thread::id> m_Owner{};
    int m_Depth = 0;            // exclusive recursion; the owner's thread only
    int m_OwnerSharedDepth = 0; // shared tries passed by the owner; the owner's thread only
    std::atomic<bool> m_ChangerInside{false};
    std::atomic<std::int32_t> m_Readers{0};
    std::atomic<bool> m_AppendOnly{false};           // the changer inside only appends
    std::atomic<std::int32_t> m_PathFollowers{0};   // cycle steps beside an append
    std::atomic<std::uint32_t> m_FullChanges{0};    // holds begun other than appends
};

} // namespace Velkor::Programs
