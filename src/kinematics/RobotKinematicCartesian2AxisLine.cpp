/*
 * Configures the two-axis gantry that works along a line and is carried by linear external axes.
 * Its behaviour comes from CartesianGantryCore, steered by the trait table below, which asks for
 * two limit pairs.
 */
#include "kinematics/RobotKinematicCartesian2AxisLine.h"

namespace Velkor::Kinematic {

namespace {

// What sets this gantry apart from the others.
constexpr CartesianGantryCore::Traits kTraits{
    .className = "RobotKinematicCartesian2AxisLine",
    .missingFilePrefix = "RobotKinematicCartesian",
    .header = "RKCartesian %s / %s  - Kinematic Data: ",
    .layout = CartesianGantryCore::Layout::Line,
    .carriedByLinearAxes = true,
    .softwareMinMaxPairs = 2,
};

} // namespace

// Filled during static initialisation, so statics of other source files must not read it while
// they are initialised themselves.
const std::string RobotKinematicCartesian2AxisLine::KIN_TYPE_CONSTANT = kTraits.className;

RobotKinematicCartesian2AxisLine::RobotKinematicCartesian2AxisLine() : CartesianGantryCore(kTraits) {}

RobotKinematicCartesian2AxisLine::~RobotKinematicCartesian2AxisLine() = default;

RobotKinematicCartesian2AxisLine* RobotKinematicCartesian2AxisLine::clone() const
{
    return new RobotKinematicCartesian2AxisLine(*this);
}

} // namespace Velkor::Kinematic
