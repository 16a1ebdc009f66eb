#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Ends the program and stops the interpreter of the command's interpreter
// link (for a command of the logic program: the motion interpreter). Element
// "Stop"; logic kind, name "CommandStop", never combined with the next
// command in one cycle.
class CommandStop : public Command {
public:
    CommandStop();

    // Attribute "Nr" (log line only); always valid.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Stops the linked interpreter with reason PROGRAM unless it is stopped
    // (on the cycle thread the stop does not sleep), then returns -2: its own
    // program ends.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Stop - Pre: %d - Succ: %d %d %d"
    std::string ToString() const override;
};

} // namespace Velkor::Programs
