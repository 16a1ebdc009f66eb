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
        return;
    }
    m_Gate.lock();
    EnterAndWaitForReaders();
}

bool ProgramListLock::try_lock()
{
    if (IsHeldByThisThread()) {
        ++m_Depth;
        return true;
    }
    if (!m_Gate.try_lock())
        return false;
    EnterAndWaitForReaders();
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
    if (m_Readers.load() > OwnSharedDepth()) {
        m_ChangerInside.store(false);
        m_Gate.unlock();
        return TryResult::ReadersInside;
    }
    m_Owner.store(std::this_thread::get_id());
    m_Depth = 1;
    return TryResult::Acquired;
}

void ProgramListLock::EnterAndWaitForReaders()
{
    // Announce first, then look at the readers: a reader counts itself first,
    // then looks at the flag, so one of the two always sees the other.
    m_ChangerInside.store(true);
    const int own = OwnSharedDepth();
    for (int round = 0; m_Readers.load() > own; ++round) {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    m_Owner.store(std::this_thread::get_id());
    m_Depth = 1;
}

void ProgramListLock::unlock()
{
    if (--m_Depth > 0)
        return;
    m_Owner.store(std::thread::id{});
    m_ChangerInside.store(false);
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

bool ProgramListLock::IsHeldByThisThread() const { return m_Owner.load() == std::this_thread::get_id(); }

int ProgramListLock::OwnSharedDepth() const
{
    const SharedHold* hold = FindHold(this);
    return hold != nullptr ? hold->depth : 0;
}

} // namespace Velkor::Programs
