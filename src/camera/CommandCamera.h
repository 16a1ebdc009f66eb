#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"

namespace Velkor::Programs {

// Copies a camera's latest target into two program variables: element
// "Camera". The pose goes into the position variable (the memory solves its
// joints), the model number into the number variable; a camera that knows no
// target leaves the pose as it was and gives the model -1. Logic kind; does
// not wait for a new result.
//
// Cycle thread: the variables are read and written and the camera is looked
// up only by trying the locks. While the program memory or the camera
// registry is busy the step answers -1 and goes on where it stopped on a
// later step, so each variable is written once.
class CommandCamera : public Command {
public:
    CommandCamera();

    // Attributes "CameraName", "VarTargetPos", "VarModelClass" (mandatory,
    // the variable names lower-cased) and "Nr" (0 when missing). Logs its
    // line whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes the variables and answers successor [0]. A missing variable
    // throws the base's std::invalid_argument before the camera is looked up;
    // a missing camera logs and throws std::invalid_argument "CommandCamera:
    // Camera <name> does not exist".
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Camera %s PosVariable: %s ClassVariable: %s - Pre: %d - Succ: %d %d %d", cut at 255 characters.
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_PositionVariable;
    std::string m_ClassVariable;
    std::string m_CameraName;

private:
    // Reads the variables and the camera's target into m_Target and m_Model;
    // false while a lock is busy.
    bool ReadTarget();

    std::string m_CameraKey; // the registry key of m_CameraName
    VariableCopy m_Position;
    VariableCopy m_Class;
    DataTypes::RobotState m_Target;
    int m_Model = -1;
    int m_Stored = 0; // of the two variables, while m_FirstCall is false
};

} // namespace Velkor::Programs
