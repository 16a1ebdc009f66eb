#pragma once

#include <memory>
#include <string>

#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// The kinematic for a kinematic type text of the robot configuration, built
// with its default constructor and not initialised (the caller runs Init and
// handles what Init throws). The texts are compared exactly and
// case-sensitively:
//   "Cartesian1Axis"                             RobotKinematicCartesian1Axis
//   "Cartesian2AxisLine"                         RobotKinematicCartesian2AxisLine
//   "Cartesian2AxisPlane"                        RobotKinematicCartesian2AxisPlane
//   "Cartesian3Axis", "Cartesian"                RobotKinematicCartesian3Axis
//   "Cartesian3AxisPlane", "Kelm3AxisPlane"      RobotKinematic3AxisPlane
//   "ArticulatedArm6Axis", "StandardSixAxisPlus" RobotKinematicArticulatedArm6Axis
//   "ArticulatedArm4Axis", "KelmRuvak4"          RobotKinematicArticulatedArm4Axis
//   "ArticulatedArm5Axis", "KelmRuvak5"          RobotKinematicArticulatedArm5Axis
//   "DaxonKid"                                   RobotKinematicDaxonKid
//   "Delta"                                      RobotKinematicDelta
//   "DeltaLinear"                                RobotKinematicDeltaLinear
//   "Delta2Linear"                               RobotKinematicDelta2Linear
//   "SCARA-LRRR"                                 RobotKinematicSCARALRRR
//   "SCARA-RRLR"                                 RobotKinematicSCARARRLR
//   "SCARA-RRR"                                  RobotKinematicSCARARRR
//   "SeparateJointsLinear", "SeparateJoints"     RobotKinematicSeparateJointsLinear
//   "SeparateJointsRotational"                   RobotKinematicSeparateJointsRotational
// Any other text (also "Parallel2Axis", which the robot master handles
// itself) gives an empty pointer.
//
// Ownership as with RobotKinematic::clone(): the caller owns the new object;
// here it is handed over in a unique_ptr.
std::unique_ptr<RobotKinematic> CreateKinematic(const std::string& type);

} // namespace Velkor::Kinematic
