/*
 * Configures the three-axis gantry that linear external axes carry. Its trait table has the same
 * layout and limit pairs as that of RobotKinematicCartesian1Axis; apart from the names,
 * carriedByLinearAxes is the one difference.
 */
#include "kinematics/RobotKinematicCartesian3Axis.h"

namespace Velkor::Kinematic {

namespace {

// What sets this gantry apart from the others.
constexpr CartesianGantryCore::Traits kTraits{
    .className = "RobotKinematicCartesian3Axis",
    .missingFilePrefix = "RobotKinematicCartesian3Axis",
    .header = "RKCartesian %s / %s  - Kinematic Data: ",
    .layout = CartesianGantryCore::Layout::ThreeAxes,
    .carriedByLinearAxes = true,
    .softwareMinMaxPairs = 3,
};

} // namespace

const std::string RobotKinematicCartesian3Axis::KIN_TYPE_CONSTANT = kTraits.className;

RobotKinematicCartesian3Axis::RobotKinematicCartesian3Axis() : CartesianGantryCore(kTraits) {}

RobotKinematicCartesian3Axis::~RobotKinematicCartesian3Axis() = default;

RobotKinematicCartesian3Axis* RobotKinematicCartesian3Axis::clone() const
{
    // The caller owns the result, which has this exact type.
    return new RobotKinematicCartesian3Axis(*this);
}

} // namespace Velkor::Kinematic
