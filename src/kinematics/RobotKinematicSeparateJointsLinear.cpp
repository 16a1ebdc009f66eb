/*
 * Gives the shared base its log name and a header format with two %s, and clones through the copy
 * constructor into an object the caller owns.
 */
#include "kinematics/RobotKinematicSeparateJointsLinear.h"

namespace Velkor::Kinematic {

RobotKinematicSeparateJointsLinear::RobotKinematicSeparateJointsLinear()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsLinear", "RKSeperateJointsLinear %s / %s  - Kinematic Data: ")
{
}

RobotKinematicSeparateJointsLinear::~RobotKinematicSeparateJointsLinear() = default;

RobotKinematic* RobotKinematicSeparateJointsLinear::clone() const { return new RobotKinematicSeparateJointsLinear(*this); }

} // namespace Velkor::Kinematic
