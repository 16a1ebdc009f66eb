#pragma once

#include <cstdint>
#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// The repeated block of a program: element "Loop" with the loader's marker
// "EndLoop". Logic kind, name "CommandLoop", combinable. A counting loop
// ("Count") runs its body m_Times times; a conditional loop ("DIn", any
// condition) tests its condition before every pass, the first included, and
// runs the body until the condition holds.
//
// Successors (set by the loader): [0] the command after "EndLoop" (-2 when
// none follows), [1] the first command of the body (the Loop itself when the
// body is empty). The body's last command returns to the Loop.
//
// Cycle thread; a counting step neither allocates nor logs, a conditional one
// parses its condition on the first step and passes its errors on; while the
// program memory is busy it answers -1 and decides on its next step.
class CommandLoop : public Command {
public:
    enum Mode : int32_t {
        COUNT = 0,       // "Count"
        CONDITIONAL = 1, // "DIn"
    };

    CommandLoop();

    // Attributes "Nr", "Mode" ("Count" or "DIn", exact case, mandatory),
    // "Times" (counting: 0 or more; -1 when absent) and "Condition" (mandatory
    // for "DIn"). Logs its lines whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Answers [1] for another pass, or re-arms the loop (first-call flag set,
    // count 0) and answers [0] when it is done.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Loop counting to %d - Pre: ..." or
    // "Command Loop condition %s - Pre: ...", cut at 1023 characters.
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_Condition;
    int32_t m_Times = 0;
    int32_t m_Count = 0; // passes begun in this execution; saturates at the int32 maximum
    int32_t m_Mode = COUNT;

private:
    int32_t Leave();
};

} // namespace Velkor::Programs
