/*
 * Hands the base the texts of the rotational kind, a log name and a header format with two %s;
 * clone returns a heap copy that the caller has to delete.
 */
#include "kinematics/RobotKinematicSeparateJointsRotational.h"

namespace Velkor::Kinematic {

RobotKinematicSeparateJointsRotational::RobotKinematicSeparateJointsRotational()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsRotational", "RKSeperateJointsRotational %s / %s  - Kinematic Data: ")
{
}

RobotKinematicSeparateJointsRotational::~RobotKinematicSeparateJointsRotational() = default;

RobotKinematic* RobotKinematicSeparateJointsRotational::clone() const { return new RobotKinematicSeparateJointsRotational(*this); }

} // namespace Velkor::Kinematic
