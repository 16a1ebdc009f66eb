#pragma once

#include <array>
#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Sets the gripper (tool axis) target: element "Gripper", and the gripper
// steps the interpreter appends itself. Logic kind, name "CommandGripper",
// combinable: the program goes on in the same cycle, it does not wait for the
// tool. The step only writes the three values into the robot state it is
// handed; the robot master passes the first one (0..100 % of the tool's
// travel) on to the tool. Cycle thread; a step neither allocates nor logs.
class CommandGripper : public Command {
public:
    // The loader's constructor: all three values 0.
    CommandGripper();
    // Values taken as given, not clamped (the tool clamps the first one).
    CommandGripper(float position, float second, float third);

    // Attributes "Nr" (log only) and "Position" (percent, clamped to 0..100;
    // absent or unreadable: the first value stays). Logs "   Nr. %d: Gripper
    // Position %.1lf" at INFO even when quiet. A read error is logged and the
    // command stays valid.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // The state's three gripper values := m_Values; answers successor [0].
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    // ---- members ----
    std::array<float, 3> m_Values{}; // gripper position in percent, two further values
};

} // namespace Velkor::Programs
