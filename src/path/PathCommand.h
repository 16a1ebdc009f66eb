#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace DataTypes {
class RobotState;
} // namespace DataTypes

namespace Velkor::Programs {

class CircleParameters;

// What the path generator asks of a motion command. The program commands
// derive from it through Command (the programs library lies above this one),
// so the generator's window holds std::shared_ptr<PathCommand>.
//
// Threads: the generator calls GetTargetPosition and GetCircle on its planning
// thread while the control cycle steps the same command; GetCommandType and
// GetCommandName answer constants set at construction.
class PathCommand {
public:
    // The command kinds (32-bit).
    enum CommandType : std::int32_t {
        JointSpace = 0, // joint-space motions: Joint, JointToCart, Relative in joint mode
        Cartesian = 1,  // Linear, Circular, Relative in the cartesian modes
        Logic = 2,      // every other command
    };

    virtual ~PathCommand() = default;

    virtual CommandType GetCommandType() const = 0;
    // The kind's class name ("CommandJoint", "CommandCircular", ...).
    virtual const std::string& GetCommandName() const = 0;
    // The end position of the motion that starts at current (pose, A, B, C,
    // joints into target) and its cartesian velocity (mm/s), joint velocity
    // (percent of the joint maxima), acceleration and smoothing (percent).
    // May throw: the generator turns it into a planning error.
    virtual void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                                   float& jointVelocityPercent, float& accelerationPercent,
                                   float& smoothingPercent) = 0;
    // The circle of a circular motion; empty for every other kind.
    virtual std::shared_ptr<CircleParameters> GetCircle() const;
};

} // namespace Velkor::Programs
