/*
 * Configures the three-axis gantry that leaves the travel of carrying linear axes out of account.
 * The class adds no motion code of its own: the constant table kTraits, handed to the
 * CartesianGantryCore constructor, is what tells it from its siblings.
 */
#include "kinematics/RobotKinematicCartesian1Axis.h"

namespace Velkor::Kinematic {

namespace {

// What sets this gantry apart from the others.
constexpr CartesianGantryCore::Traits kTraits{
    .className = "RobotKinematicCartesian1Axis",
    .missingFilePrefix = "RobotKinematicCartesian1Axis",
    .header = "RKCartesian %s / %s  - Kinematic Data: ",
    .layout = CartesianGantryCore::Layout::ThreeAxes,
    .carriedByLinearAxes = false,
    .softwareMinMaxPairs = 3,
};

} // namespace

const std::string RobotKinematicCartesian1Axis::KIN_TYPE_CONSTANT = kTraits.className;

RobotKinematicCartesian1Axis::RobotKinematicCartesian1Axis() : CartesianGantryCore(kTraits) {}

RobotKinematicCartesian1Axis::~RobotKinematicCartesian1Axis() = default;

RobotKinematicCartesian1Axis* RobotKinematicCartesian1Axis::clone() const
{
    // Ownership of the copy passes to the caller.
    return new RobotKinematicCartesian1Axis(*this);
}

} // namespace Velkor::Kinematic
