#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Pauses the running motion program at its place: element "Pause". Logic
// kind, name "CommandPause", never combined with the next command in one
// cycle, so nothing else is stepped in the cycle of a Pause.
//
// It acts on the interpreter in m_Ipo: for a program of the logic interpreter
// that is the motion interpreter, so a Pause there pauses the motion program
// while the logic program goes on. Cycle thread; takes no lock of its own.
class CommandPause : public Command {
public:
    CommandPause();

    // Attribute "Nr"; never refuses the element.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // While m_Ipo runs: pauses it with the reason PROGRAM and marks its path
    // unavailable, so a resume plans anew from where the robot stands. Answers
    // successor [0] in any case, so a resume continues after the Pause. A
    // null m_Ipo or path generator is skipped.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Pause - Pre: %d - Succ: %d %d %d"
    std::string ToString() const override;
};

} // namespace Velkor::Programs
