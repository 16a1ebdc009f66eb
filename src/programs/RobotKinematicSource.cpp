/*
 * Keeps one process-wide pointer to the linked source behind a reader-writer lock and forwards
 * solve calls to it. A call holds the shared lock until SolveJoints returns, so Unlink, which
 * needs the lock exclusively, cannot return while a call still uses the source.
 */
#include "programs/RobotKinematicSource.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "programs/CycleThread.h"

namespace Velkor::Programs {

namespace {

struct Link {
    std::shared_mutex mutex; // shared by the calls, exclusive to link and unlink
    RobotKinematicSource* source = nullptr;
};

Link& TheLink()
{
    static Link link;
    return link;
}

} // namespace

void RobotKinematicSource::Link(RobotKinematicSource& source)
{
    auto& link = TheLink();
    const std::unique_lock lock(link.mutex);
    link.source = &source;
}

void RobotKinematicSource::Unlink(RobotKinematicSource& source)
{
    auto& link = TheLink();
    const std::unique_lock lock(link.mutex);
    // Another source may have replaced this one since; its link must then stay.
    if (link.source == &source)
        link.source = nullptr;
}

bool RobotKinematicSource::Solve(const DataTypes::Matrix44& pose, JointArray& joints, Seed seed)
{
    auto& link = TheLink();
    std::shared_lock lock(link.mutex, std::defer_lock);
    // Only a failed try gives false here; a missing source throws on either thread.
    if (CycleThread::IsCurrent()) {
        if (!lock.try_lock())
            return false;
    } else {
        lock.lock();
    }
    if (link.source == nullptr)
        throw std::runtime_error("CommandJointToCart: no robot kinematic is linked");
    return link.source->SolveJoints(pose, joints, seed);
}

} // namespace Velkor::Programs
