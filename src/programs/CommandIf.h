#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// The conditional block of a program: element "If", with the loader's markers
// "Else" and "EndIf". Logic kind, name "CommandIf", combinable.
//
// Successors (set by the loader): [0] the command after "EndIf" (-2 when none
// follows), [1] the first command of the block before "Else" (the If itself
// when that block is empty), [2] the first command after "Else" (the If
// itself when there is none). The last command of either block returns to
// the If, which then goes on after "EndIf".
//
// Cycle thread; the condition is parsed on the first entry (allocates), its
// errors pass on. While the program memory is busy the If answers -1 and is
// entered again.
class CommandIf : public Command {
public:
    CommandIf();

    // Attributes "Nr" and "Condition" (mandatory). The condition is only kept
    // here: a malformed one fails when the If is stepped.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Entered (first-call flag set): clears the flag and branches on the
    // condition, [1] when true, [2] when false. Returned to: arms the flag
    // again and answers [0]. After a condition error the flag stays clear
    // until the next program start.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command IF - Pre: %d - Succ: %d %d %d"
    std::string ToString() const override;

    // ---- members ----
    std::string m_Condition; // as written in the program
};

} // namespace Velkor::Programs
