#pragma once

#include <string>

#include "kinematics/CartesianGantryCore.h"

namespace Velkor::Kinematic {

// Two-axis cartesian robot: A1 and A2 along configured directions, no motion
// along y (the target's y is ignored), the tool pointing down. The default
// directions are singular together with the fixed y column: a usable
// configuration gives dirA2 (typically "0 0 1"). Kinematic type
// "Cartesian2AxisLine".
class RobotKinematicCartesian2AxisLine : public CartesianGantryCore {
public:
    static const std::string KIN_TYPE_CONSTANT; // "RobotKinematicCartesian2AxisLine"

    RobotKinematicCartesian2AxisLine();
    ~RobotKinematicCartesian2AxisLine() override;

    RobotKinematicCartesian2AxisLine* clone() const override;

protected:
    RobotKinematicCartesian2AxisLine(const RobotKinematicCartesian2AxisLine&) = default;
};

} // namespace Velkor::Kinematic
