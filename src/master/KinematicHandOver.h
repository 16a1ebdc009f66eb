#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kinematics/RobotKinematic.h"

namespace Velkor {

// The one way a configuration change of the kinematic (joint limits, virtual
// box, tool, external axes) reaches the control cycle and the planning copies.
//
// A changing thread builds, off the cycle, one complete set of copies of the
// new configuration (the cycle's kinematic, one per path generator, the
// program memory's and the solve copy) and posts it with a new version
// number. The cycle takes it at a tick boundary: it only tries the short
// lock, swaps the prepared objects into place and leaves the replaced ones
// here; they are freed by the next post or by ReleaseRetired, never on the
// cycle. A set posted before the cycle took the previous one replaces it.
//
// Threads: Post and ReleaseRetired on any thread but the cycle's (they
// allocate or free and wait for the short lock); TryTake on
// the cycle only (never waits, never allocates or frees); AppliedVersion
// anywhere.
class KinematicHandOver {
public:
    static constexpr std::size_t GENERATORS = 3;

    struct Set {
        std::uint64_t version = 0;
        std::unique_ptr<Kinematic::RobotKinematic> cycle;
        std::array<std::unique_ptr<Kinematic::RobotKinematic>, GENERATORS> generators;
        std::unique_ptr<Kinematic::RobotKinematic> memory;
        std::unique_ptr<Kinematic::RobotKinematic> solve;
    };

    KinematicHandOver() = default;
    KinematicHandOver(const KinematicHandOver&) = delete;
    KinematicHandOver& operator=(const KinematicHandOver&) = delete;

    // Clones configuration into a fresh set and posts it; returns its version
    // (1, 2, ...). Frees a set the cycle gave back and a set it never took.
    std::uint64_t Post(const Kinematic::RobotKinematic& configuration);

    // Cycle: when a set waits and the lock is free, calls swap(set), which
    // exchanges the set's objects with those in use and answers true, or
    // answers false having exchanged nothing (the set then waits for the
    // next tick). True when a set was taken.
    template <typename Swap>
    bool TryTake(Swap&& swap)
    {
        if (!m_pendingFlag.load(std::memory_order_acquire))
            return false;
        const std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock() || !m_hasPending)
            return false;
        if (!swap(m_pending))
            return false;
        // Posts free the retired set before they post: the slot is empty here.
        m_retired = std::move(m_pending);
        m_hasPending = false;
        m_hasRetired = true;
        m_pendingFlag.store(false, std::memory_order_relaxed);
        m_applied.store(m_retired.version, std::memory_order_release);
        return true;
    }

    // Whether a posted set waits for the cycle.
    bool Pending() const { return m_pendingFlag.load(std::memory_order_acquire); }
    // The version of the last set the cycle took (0: none).
    std::uint64_t AppliedVersion() const { return m_applied.load(std::memory_order_acquire); }
    // Frees the objects the cycle replaced. Off the cycle.
    void ReleaseRetired();

private:
    // Guards the two sets and their flags; the cycle only tries it.
    std::mutex m_mutex;
    Set m_pending;
    Set m_retired;
    bool m_hasPending = false;
    bool m_hasRetired = false;
    std::uint64_t m_lastVersion = 0;
    // Lets the cycle see without the lock that nothing waits.
    std::atomic<bool> m_pendingFlag{false};
    std::atomic<std::uint64_t> m_applied{0};
};

} // namespace Velkor
