#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// A line of text that documents the program: element "Comment". Logic kind,
// name "CommandComment", combinable; stepping it only passes on. Cycle
// thread; a step neither allocates nor logs.
class CommandComment : public Command {
public:
    CommandComment();

    // Attributes "Nr" and "Descr" (optional). Never refuses the element: a
    // comment without "Descr" logs an ERROR and "  Nr. %d: Comment" whatever
    // quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Answers successor [0].
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Comment \"%s\" - Pre: %d - Succ: %d %d %d", cut at 255 characters.
    std::string ToString() const override;

    // ---- members ----
    std::string m_Description;
};

} // namespace Velkor::Programs
