/*
 * Solves a pose into joint values on a separate copy of the kinematic, guarded by its own mutex.
 * The control cycle does not wait for it: a busy or not yet built copy gives false. Other threads
 * block and build the copy on first use.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "master/RobotMaster.h"
#include "programs/CycleThread.h"

namespace Velkor {

bool RobotMaster::SolveJoints(const DataTypes::Matrix44& pose, JointArray& joints, Seed seed)
{
    const bool cycle = Programs::CycleThread::IsCurrent();
    std::unique_lock copyLock(m_solveKinematicMutex, std::defer_lock);
    if (cycle) {
        if (!copyLock.try_lock())
            return false;
    } else {
        copyLock.lock();
    }
    if (!m_solveKinematic) {
        if (cycle)
            return false;
        const std::lock_guard lock(m_kinematicMutex);
        m_solveKinematic.reset(ConfigurationKinematic()->clone());
    }
    JointArray robot{};
    if (cycle) {
        robot = m_state.jointsSetPoint;
    } else {
        const std::lock_guard lock(m_stateLock);
        robot = m_publishedState.jointsSetPoint;
    }
    Kinematic::RobotKinematic& kinematic = *m_solveKinematic;
    kinematic.SetJoints(robot, false);
    JointArray start = seed == Seed::GivenJoints ? joints : robot;
    kinematic.SetPosition(pose, start);
    JointArray solution{};
    kinematic.GetJoints(solution);
    // Only the six robot joints are replaced, and last, so an exception above leaves the caller's
    // joints unchanged.
    std::copy(solution.begin(), solution.begin() + 6, joints.begin());
    return true;
}

} // namespace Velkor
