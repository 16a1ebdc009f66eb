/*
 * Builds and frees kinematic sets on the calling thread, so that the lock shared with the cycle
 * covers little more than moving pointers and flags.
 */
#include "master/KinematicHandOver.h"

#include <utility>

namespace Velkor {

std::uint64_t KinematicHandOver::Post(const Kinematic::RobotKinematic& configuration)
{
    Set fresh;
    fresh.cycle.reset(configuration.clone());
    for (auto& generator : fresh.generators)
        generator.reset(configuration.clone());
    fresh.memory.reset(configuration.clone());
    fresh.solve.reset(configuration.clone());

    // What leaves the hand-over is freed after the lock, on this thread.
    Set replaced;
    Set retired;
    std::uint64_t version = 0;
    {
        const std::lock_guard lock(m_mutex);
        // Numbered under the lock, so version order is the order in which sets become pending,
        // even when several threads post at once.
        version = ++m_lastVersion;
        fresh.version = version;
        if (m_hasRetired)
            retired = std::move(m_retired);
        m_hasRetired = false;
        if (m_hasPending)
            replaced = std::move(m_pending);
        m_pending = std::move(fresh);
        m_hasPending = true;
        m_pendingFlag.store(true, std::memory_order_release);
    }
    return version;
}

void KinematicHandOver::ReleaseRetired()
{
    // Declared before the lock guard and so destroyed after it: the kinematics are freed with the
    // mutex already released.
    Set retired;
    const std::lock_guard lock(m_mutex);
    if (m_hasRetired)
        retired = std::move(m_retired);
    m_hasRetired = false;
}

} // namespace Velkor
