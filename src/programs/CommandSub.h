#pragma once

#include <cstdint>
#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Calls a sub-program. Element "Sub" with "File" (the sub-program's file,
// relative to the calling program's folder; '\' is taken as '/') and "Nr"
// (for the log line only). The loader finds or loads the file into the
// interpreter's program list and sets m_TargetProgram; a step then enters that
// program (result -(target) - 10). Logic kind, name "CommandSub", combinable.
class CommandSub : public Command {
public:
    CommandSub();

    // Missing "File": invalid, ERROR "Could not read CommandSub, incomplete
    // arguments". Unless quiet INFO "   Nr. %d: Sub file %s".
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Shows "Subprog nr %d: %s" and returns -(m_TargetProgram) - 10.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Sub %s - Pre: %d - Succ: %d %d %d", at most 1023 characters.
    std::string ToString() const override;

    std::string m_FileName;    // "File" with '/' as separator
    int m_TargetProgram = -1;  // index in the interpreter's program list, set by the loader
};

} // namespace Velkor::Programs
