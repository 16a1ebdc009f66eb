#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Asks a camera to start an image recognition: element "CameraTrigger".
// Logic kind; does not wait for the result.
//
// Cycle thread: the camera is looked up only by trying the registry's lock;
// while it is busy the step answers -1 and tries again on a later step.
class CommandCameraTrigger : public Command {
public:
    CommandCameraTrigger();

    // Attributes "CameraName" (mandatory) and "Nr" (0 when missing). Logs its
    // line whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Triggers the camera and answers successor [0]; a missing camera logs
    // and throws std::invalid_argument "CommandCameraTrigger: Camera <name>
    // does not exist".
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command CameraTrigger %s - Pre: %d - Succ: %d %d %d", cut at 255 characters.
    std::string ToString() const override;

    std::string m_CameraName;

private:
    std::string m_CameraKey; // the registry key of m_CameraName
};

} // namespace Velkor::Programs
