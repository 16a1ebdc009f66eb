#pragma once

#include <string>

#include "kinematics/CartesianGantryCore.h"

namespace Velkor::Kinematic {

// The three-axis cartesian gantry that takes no account of linear external
// axes carrying it: neither its pose nor its inverse includes their travel.
// Kinematic type "Cartesian1Axis". The robot master also holds one, never
// initialised, as its placeholder kinematic: it then works with the identity
// axis matrices and the constructor's limits.
class RobotKinematicCartesian1Axis : public CartesianGantryCore {
public:
    static const std::string KIN_TYPE_CONSTANT; // "RobotKinematicCartesian1Axis"

    RobotKinematicCartesian1Axis();
    ~RobotKinematicCartesian1Axis() override;

    RobotKinematicCartesian1Axis* clone() const override;

protected:
    RobotKinematicCartesian1Axis(const RobotKinematicCartesian1Axis&) = default;
};

} // namespace Velkor::Kinematic
