#include "programs/ProgramListLock.h"

#include <array>
#include <chrono>

namespace Velkor::Programs {

namespace {

// The shared holds of the calling thread, so that a thread that already reads
// a list passes its nested tries.
struct SharedHold {
    const ProgramListLock* lock = nullptr;
    int depth = 0;
};

thread_local std::array<SharedHold, ProgramListLock::SHARED_HOLDS_PER_THREAD> t_SharedHolds{};

SharedHold* FindHold(const ProgramListLock* lock)
{
    for (SharedHold& hold : t_SharedHolds)
        if (hold.lock == lock)
            return &hold;
    return nullptr;
}

} // namespace

void ProgramListLock::lock()
{
    if (IsHeldByThisThread()) {
        ++m_Depth;
        if (m_AppendOnly.load()) {
            // More than an append from here on: wait for the path followers too.
            m_AppendOnly.store(false);
            m_FullChanges.fetch_add(1);
            WaitForFollowers();
        }
        return;
    }
    m_Gate.lock();
    EnterAndWaitForReaders(false);
}

void ProgramListLock::LockForAppend()
{
    if (IsHeldByThisThread()) {
        ++m_Depth;
        return;
    }
    m_Gate.lock();
    EnterAndWaitForReaders(true);
}

bool ProgramListLock::try_lock()
{
    if (IsHeldByThisThread()) {
        ++m_Depth;
        return true;
    }
    if (!m_Gate.try_lock())
        return false;
    EnterAndWaitForReaders(false);
    return true;
}

ProgramListLock::TryResult ProgramListLock::TryLockWithoutWaiting()
{
    if (IsHeldByThisThread()) {
        ++m_Depth;
        return TryResult::Acquired;
    }
    if (!m_Gate.try_lock())
        return TryResult::ChangerInside;
    m_ChangerInside.store(true);
    if (m_Readers.load() > OwnSharedDepth() || m_PathFollowers.load() > 0) {
        m_ChangerInside.store(false);
        m_Gate.unlock();
        return TryResult::ReadersInside;
    }
    m_FullChanges.fetch_add(1);
    m_Owner.store(std::this_thread::get_id());
    m_Depth = 1;
    return TryResult::Acquired;
}

namespace {

// Waits while more than `allowed` are counted; bounded work on the other side.
void WaitWhileAbove(const std::atomic<std::int32_t>& count, int allowed)
{
    for (int round = 0; count.load() > allowed; ++round) {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

} // namespace

void ProgramListLock::EnterAndWaitForReaders(bool appendOnly)
{
    // Announce first, then look at the readers: a reader counts itself first,
    // then looks at the flags, so one of the two always sees the other. The
    // kind of changer is announced before the changer itself.
    m_AppendOnly.store(appendOnly);
    m_ChangerInside.store(true);
    WaitWhileAbove(m_Readers, OwnSharedDepth());
    if (!appendOnly) {
        m_FullChanges.fetch_add(1);
        WaitForFollowers();
    }
    m_Owner.store(std::this_thread::get_id());
    m_Depth = 1;
}

void ProgramListLock::WaitForFollowers() { WaitWhileAbove(m_PathFollowers, 0); }

void ProgramListLock::unlock()
{
    if (--m_Depth > 0)
        return;
    m_Owner.store(std::thread::id{});
    // The changer leaves before its kind is cleared (see TryFollowBesideAppend).
    m_ChangerInside.store(false);
    m_AppendOnly.store(false);
    m_Gate.unlock();
}

bool ProgramListLock::try_lock_shared()
{
    if (IsHeldByThisThread()) {
        ++m_OwnerSharedDepth;
        return true;
    }
    if (SharedHold* hold = FindHold(this)) {
        // Already inside: a waiting changer waits for this thread anyway.
        ++hold->depth;
        m_Readers.fetch_add(1);
        return true;
    }
    SharedHold* hold = FindHold(nullptr);
    if (hold == nullptr || m_ChangerInside.load())
        return false;
    m_Readers.fetch_add(1);
    if (m_ChangerInside.load()) {
        m_Readers.fetch_sub(1);
        return false;
    }
    hold->lock = this;
    hold->depth = 1;
    return true;
}

void ProgramListLock::unlock_shared()
{
    if (IsHeldByThisThread() && m_OwnerSharedDepth > 0) {
        --m_OwnerSharedDepth;
        return;
    }
    SharedHold* hold = FindHold(this);
    if (hold == nullptr)
        return;
    if (--hold->depth == 0)
        hold->lock = nullptr;
    m_Readers.fetch_sub(1);
}

bool ProgramListLock::TryFollowBesideAppend()
{
    // Counted first, then the flags are read in the order opposite to how a
    // changer sets them: a full changer that enters after this either is seen
    // here or sees the count and waits for EndFollowBesideAppend.
    m_PathFollowers.fetch_add(1);
    if (m_ChangerInside.load() && !m_AppendOnly.load()) {
        m_PathFollowers.fetch_sub(1);
        return false;
    }
    return true;
}

void ProgramListLock::EndFollowBesideAppend() { m_PathFollowers.fetch_sub(1); }

bool ProgramListLock::IsHeldByThisThread() const { return m_Owner.load() == std::this_thread::get_id(); }

int ProgramListLock::OwnSharedDepth() const
{
    const SharedHold* hold = FindHold(this);
    return hold != nullptr ? hold->depth : 0;
}

} // namespace Velkor::Programs
