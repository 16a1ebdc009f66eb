#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Copies a user frame of the registry under another name: element
// "CopyUserFrame". Logic kind, name "CommandCopyUserFrame", combinable. The
// registry copies (names case-blind; the source a stored frame, "#base" or
// "#tool"; the destination a stored or new name, never a built-in frame),
// writes its file and informs the client on its own writer thread.
//
// Cycle thread; never waits: while the registry is busy the step changes
// nothing and answers -1, so the copy happens at a later step.
class CommandCopyUserFrame : public Command {
public:
    CommandCopyUserFrame();

    // Attributes "Nr", "Source" and "Destination" (both mandatory, kept as
    // written). Logs its line whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Successor [0] after the copy, -1 while the registry is busy; the
    // registry's UserFrameNotFoundException and
    // CannotOverwriteBuiltInUserFrameException pass, nothing changed.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command CopyUserFrame Source: %s Destination: %s - Pre: %d - Succ: %d
    // %d %d", cut at 1023 characters.
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_SourceFrame;
    std::string m_DestinationFrame;
};

} // namespace Velkor::Programs
