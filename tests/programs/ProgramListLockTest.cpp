/*
 * Exercises a lock in which one changer shuts out others, readers share, and a thread already
 * inside passes its own further requests. A third kind of hold, the append, lets path followers go
 * on beside it, while a follower and a full change exclude each other. Ownership belongs to the
 * thread, so the tests ask from a second thread whether the lock is open. Promises and polling put
 * the threads in order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "programs/ProgramListLock.h"
#include "support/BlockedCall.h"
#include "support/WaitUntil.h"

namespace {

using Velkor::Programs::ProgramListLock;
using TryResult = ProgramListLock::TryResult;

// Runs f on another thread and returns its answer.
template <typename F>
auto OnOtherThread(F&& f)
{
    // std::launch::async forces a real second thread, and get() waits for it, so the lambdas may
    // capture locals by reference. A hold taken inside must be released inside, because the thread
    // is gone afterwards.
    return std::async(std::launch::async, std::forward<F>(f)).get();
}

TEST(ProgramListLockTest, TheChangerPassesItsOwnTriesAndShutsOutOthers)
{
    ProgramListLock lock;
    lock.lock();
    EXPECT_TRUE(lock.IsHeldByThisThread());
    EXPECT_TRUE(lock.try_lock());
    EXPECT_EQ(lock.TryLockWithoutWaiting(), TryResult::Acquired);
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_TRUE(lock.try_lock_shared());

    EXPECT_FALSE(OnOtherThread([&] { return lock.try_lock_shared(); }));
    EXPECT_FALSE(OnOtherThread([&] { return lock.try_lock(); }));
    EXPECT_EQ(OnOtherThread([&] { return lock.TryLockWithoutWaiting(); }), TryResult::ChangerInside);
    EXPECT_FALSE(OnOtherThread([&] { return lock.IsHeldByThisThread(); }));

    // Three exclusive and two shared holds are open here. After two calls of unlock one exclusive
    // hold remains, so the other thread's try still fails until the third.
    lock.unlock_shared();
    lock.unlock_shared();
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(OnOtherThread([&] { return lock.try_lock_shared(); }));
    lock.unlock();
    EXPECT_FALSE(lock.IsHeldByThisThread());
    EXPECT_TRUE(OnOtherThread([&] {
        const std::shared_lock reader(lock, std::try_to_lock);
        return reader.owns_lock();
    }));
}

TEST(ProgramListLockTest, ReadersShareAndAWaitingChangerOnlyShutsOutNewReaders)
{
    ProgramListLock lock;
    std::promise<void> readerInside, readerMayLeave;
    std::atomic<bool> nestedTry{false};
    std::atomic<bool> changerInside{false};

    std::thread reader([&] {
        const std::shared_lock first(lock, std::try_to_lock);
        ASSERT_TRUE(first.owns_lock());
        readerInside.set_value();
        readerMayLeave.get_future().wait();
        // A changer waits now; this thread is inside already and passes.
        const std::shared_lock nested(lock, std::try_to_lock);
        nestedTry = nested.owns_lock();
    });
    readerInside.get_future().wait();

    // Another reader gets in beside it; the reader inside blocks no one's try.
    EXPECT_TRUE(OnOtherThread([&] { return std::shared_lock(lock, std::try_to_lock).owns_lock(); }));
    EXPECT_EQ(lock.TryLockWithoutWaiting(), TryResult::ReadersInside);
    // The refused try must leave no waiting changer behind, or this new reader would be shut out.
    EXPECT_TRUE(OnOtherThread([&] { return std::shared_lock(lock, std::try_to_lock).owns_lock(); }));

    VelkorTest::BlockedCall changer([&] {
        const std::unique_lock exclusive(lock);
        changerInside = true;
    });
    // The changer waits for the reader: new readers are shut out meanwhile.
    while (OnOtherThread([&] { return std::shared_lock(lock, std::try_to_lock).owns_lock(); }))
        std::this_thread::yield();
    EXPECT_TRUE(changer.Waits());
    EXPECT_FALSE(changerInside);

    // Released only now that the changer is known to wait, so that the nested try really meets a
    // waiting changer.
    readerMayLeave.set_value();
    reader.join();
    changer.Get();
    EXPECT_TRUE(nestedTry);
    EXPECT_TRUE(changerInside);
    EXPECT_TRUE(OnOtherThread([&] { return std::shared_lock(lock, std::try_to_lock).owns_lock(); }));
}

TEST(ProgramListLockTest, AReaderThatBecomesAChangerDoesNotWaitForItself)
{
    ProgramListLock lock;
    ASSERT_TRUE(lock.try_lock_shared());
    // The thread's own shared hold does not count as ReadersInside. If lock() below waited for
    // that hold, the thread would wait for itself without end.
    EXPECT_EQ(lock.TryLockWithoutWaiting(), TryResult::Acquired);
    lock.unlock();
    lock.lock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    lock.unlock();
    lock.unlock_shared();
    EXPECT_TRUE(OnOtherThread([&] {
        const bool got = lock.try_lock();
        if (got)
            lock.unlock();
        return got;
    }));
}

// Holds the lock on a thread of its own until released.
class HeldElsewhere {
public:
    HeldElsewhere(ProgramListLock& lock, bool appendOnly)
        : m_Thread([this, &lock, appendOnly] {
              if (appendOnly)
                  lock.LockForAppend();
              else
                  lock.lock();
              m_Held.set_value();
              m_Release.get_future().wait();
              lock.unlock();
          })
    {
        // Waiting here makes the hold certain before the constructor returns, so a test may query
        // the lock at once.
        m_Held.get_future().wait();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    ~HeldElsewhere()
    {
        // The signal must precede the join, since the thread waits for it before unlocking. The
        // end of the object's scope thus ends the hold.
        m_Release.set_value();
        m_Thread.join();
    }

private:
    // Declared before m_Thread because members are built in this order and the thread uses both
    // promises.
    std::promise<void> m_Held, m_Release;
    std::thread m_Thread;
};

TEST(ProgramListLockTest, PathFollowersPassBesideAnAppendOnlyAndHoldOtherChangersBack)
{
    ProgramListLock lock;
    const std::uint32_t changes = lock.FullChanges();
    {
        const HeldElsewhere append(lock, true);
        EXPECT_FALSE(lock.try_lock_shared()); // the list itself stays shut
        ASSERT_TRUE(lock.TryFollowBesideAppend());
        lock.EndFollowBesideAppend();
    }
    // An append leaves the count of full changes as it was; the plain lock in the next block
    // raises it by one.
    EXPECT_EQ(lock.FullChanges(), changes);
    {
        const HeldElsewhere change(lock, false);
        EXPECT_FALSE(lock.TryFollowBesideAppend());
    }
    EXPECT_EQ(lock.FullChanges(), changes + 1);

    // A follower counted: a full changer does not get in, an append does.
    ASSERT_TRUE(lock.TryFollowBesideAppend());
    // A follower is reported as ReadersInside. The append after this must get in beside it: the
    // follower leaves later, so an append that waited for it would hang the test.
    EXPECT_EQ(OnOtherThread([&] { return lock.TryLockWithoutWaiting(); }), TryResult::ReadersInside);
    OnOtherThread([&] {
        lock.LockForAppend();
        lock.unlock();
    });
    std::atomic<bool> changerInside{false};
    std::thread changer([&] {
        lock.lock();
        changerInside = true;
        lock.unlock();
    });
    // The changer has announced itself (new readers are shut out) and waits.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        return OnOtherThread([&] {
            const std::shared_lock reader(lock, std::try_to_lock);
            return !reader.owns_lock();
        });
    }));
    EXPECT_FALSE(changerInside.load());
    lock.EndFollowBesideAppend();
    changer.join();
    EXPECT_TRUE(changerInside.load());

    // An append that goes on to change more becomes a full changer.
    std::promise<void> upgraded, release;
    std::thread upgrading([&] {
        lock.LockForAppend();
        // The second request does not replace the first, so two unlocks are needed; the join below
        // makes sure both have run before a follower tries again.
        lock.lock();
        upgraded.set_value();
        release.get_future().wait();
        lock.unlock();
        lock.unlock();
    });
    upgraded.get_future().wait();
    EXPECT_FALSE(lock.TryFollowBesideAppend());
    release.set_value();
    upgrading.join();
    EXPECT_TRUE(lock.TryFollowBesideAppend());
    lock.EndFollowBesideAppend();
}

} // namespace
