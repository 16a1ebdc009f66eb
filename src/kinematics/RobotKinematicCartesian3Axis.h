#pragma once

#include <string>

#include "kinematics/CartesianGantryCore.h"

namespace Velkor::Kinematic {

// Cartesian gantry: three linear joints A1 to A3 along configured directions
// (default x, y and downward z, base offset (-195, -250, 130)), optionally a
// rotary A4 (attribute FourthAxis) that turns the tool about the vertical,
// the tool always pointing down. Dependent linear external axes carry it.
// Kinematic types "Cartesian3Axis" and "Cartesian".
class RobotKinematicCartesian3Axis : public CartesianGantryCore {
public:
    static const std::string KIN_TYPE_CONSTANT; // "RobotKinematicCartesian3Axis"

    RobotKinematicCartesian3Axis();
    ~RobotKinematicCartesian3Axis() override;

    RobotKinematicCartesian3Axis* clone() const override;

protected:
    RobotKinematicCartesian3Axis(const RobotKinematicCartesian3Axis&) = default;
};

} // namespace Velkor::Kinematic
