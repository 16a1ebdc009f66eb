#pragma once

#include "kinematics/RobotKinematicSeparateJoints.h"

namespace Velkor::Kinematic {

// A row of independent rotational axes without cartesian meaning. Kinematic type
// "SeparateJointsRotational".
class RobotKinematicSeparateJointsRotational : public RobotKinematicSeparateJoints {
public:
    RobotKinematicSeparateJointsRotational();
    ~RobotKinematicSeparateJointsRotational() override;

    RobotKinematic* clone() const override;

protected:
    RobotKinematicSeparateJointsRotational(const RobotKinematicSeparateJointsRotational&) = default;
};

} // namespace Velkor::Kinematic
