#pragma once

#include "kinematics/RobotKinematicSeparateJoints.h"

namespace Velkor::Kinematic {

// A row of independent linear axes without cartesian meaning. Kinematic types
// "SeparateJointsLinear" and "SeparateJoints".
class RobotKinematicSeparateJointsLinear : public RobotKinematicSeparateJoints {
public:
    RobotKinematicSeparateJointsLinear();
    ~RobotKinematicSeparateJointsLinear() override;

    RobotKinematic* clone() const override;

protected:
    RobotKinematicSeparateJointsLinear(const RobotKinematicSeparateJointsLinear&) = default;
};

} // namespace Velkor::Kinematic
