/*
 * Configures the two-axis gantry that works in a horizontal plane and is carried by linear
 * external axes. CartesianGantryCore does the work from the trait table below, which asks for
 * three limit pairs although two axes move.
 */
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"

namespace Velkor::Kinematic {

namespace {

// What sets this gantry apart from the others.
constexpr CartesianGantryCore::Traits kTraits{
    .className = "RobotKinematicCartesian2AxisPlane",
    .missingFilePrefix = "RobotKinematicCartesian2AxisPlane",
    .header = "RKCartesianFlat %s / %s  - Kinematic Data: ",
    .layout = CartesianGantryCore::Layout::Plane,
    .carriedByLinearAxes = true,
    .softwareMinMaxPairs = 3,
};

} // namespace

const std::string RobotKinematicCartesian2AxisPlane::KIN_TYPE_CONSTANT = kTraits.className;

RobotKinematicCartesian2AxisPlane::RobotKinematicCartesian2AxisPlane() : CartesianGantryCore(kTraits) {}

RobotKinematicCartesian2AxisPlane::~RobotKinematicCartesian2AxisPlane() = default;

RobotKinematicCartesian2AxisPlane* RobotKinematicCartesian2AxisPlane::clone() const
{
    // Copies the whole configured state, so the new object needs no Init; the caller owns it.
    return new RobotKinematicCartesian2AxisPlane(*this);
}

} // namespace Velkor::Kinematic
