#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Waits a time or until a condition holds. Element "Wait"; logic kind, name
// "CommandWait", never combined with the next command in one cycle.
//
// A time wait counts the cycle times of its calls (the override does not
// change it) and goes on once more than the duration has passed; a
// conditional wait evaluates its condition on every call and has no time
// limit. Each new visit (after Init, or after the wait ended, for example in
// a loop) starts from 0. Cycle thread; a time wait neither allocates nor logs,
// a conditional one parses its condition on the first call and passes its
// errors on; a call that finds the program memory busy goes on waiting.
class CommandWait : public Command {
public:
    enum Mode : int {
        TIME = 0,
        CONDITIONAL = 1,
    };

    // Mode and condition come from ReadXML.
    CommandWait();
    // A time wait of durationMs built by the controller.
    explicit CommandWait(int durationMs);

    // Attributes "Nr", "Type" ("Time" or "Conditional", exact case),
    // "Seconds" (time wait; missing: 0) and "Condition" (conditional wait).
    // The milliseconds are the seconds read as double, times 1000, truncated
    // toward zero. Seconds that are not a finite number, or whose milliseconds
    // do not fit a long, make the command invalid.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // -1 while waiting, successor 0 when done.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Wait duration: %ld ms - Pre: %d - Succ: %d %d %d"
    std::string ToString() const override;

    // ---- members, in this order ----
    long m_DurationMs = 0;
    long m_ElapsedMs = 0; // accumulated during the current visit
    Mode m_Mode = TIME;
    std::string m_Condition;

private:
    // Ends the visit: the next call starts a new wait.
    int32_t Done();
};

} // namespace Velkor::Programs
