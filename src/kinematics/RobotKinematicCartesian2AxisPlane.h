#pragma once

#include <string>

#include "kinematics/CartesianGantryCore.h"

namespace Velkor::Kinematic {

// Two-axis cartesian robot moving its tool point in a horizontal plane: A1
// and A2 along configured directions (default x and y), no motion along z
// (the target's z is ignored), tool orientation the identity. A3Min/A3Max of
// SoftwareMinMax are kept in slot 2 and written back, but A3 is not a joint.
// Kinematic type "Cartesian2AxisPlane".
class RobotKinematicCartesian2AxisPlane : public CartesianGantryCore {
public:
    static const std::string KIN_TYPE_CONSTANT; // "RobotKinematicCartesian2AxisPlane"

    RobotKinematicCartesian2AxisPlane();
    ~RobotKinematicCartesian2AxisPlane() override;

    RobotKinematicCartesian2AxisPlane* clone() const override;

protected:
    RobotKinematicCartesian2AxisPlane(const RobotKinematicCartesian2AxisPlane&) = default;
};

} // namespace Velkor::Kinematic
