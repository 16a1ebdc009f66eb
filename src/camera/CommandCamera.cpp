/*
 * Carries a camera's target into program variables over as many steps as the locks demand. Reading
 * the XML fixes the names; the first successful step gathers both variables and the camera's
 * answer into members, and the stores then work from those members alone. m_FirstCall and m_Stored
 * hold the progress between steps, so a step that gets no lock can return at once and lose
 * nothing.
 */
#include "camera/CommandCamera.h"

#include <memory>
#include <stdexcept>

#include <tinyxml2.h>

#include "camera/CameraManager.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/Vector3.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

CommandCamera::CommandCamera() : Command(Logic)
{
    m_CommandName = "CommandCamera";
}

void CommandCamera::ReadXML(tinyxml2::XMLElement* element, bool)
{
    const char* camera = element != nullptr ? element->Attribute("CameraName") : nullptr;
    const char* position = element != nullptr ? element->Attribute("VarTargetPos") : nullptr;
    const char* model = element != nullptr ? element->Attribute("VarModelClass") : nullptr;
    if (camera == nullptr || position == nullptr || model == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandCamera, incomplete arguments");
        return;
    }
    if (!AllowsCreatedVariables("CommandCamera", {position, model})) {
        m_Valid = false;
        return;
    }
    // Members are set only after the checks above, so a refused element leaves the earlier names
    // in place and just clears m_Valid.
    m_CameraName = camera;
    m_CameraKey = Camera::toLower(m_CameraName);
    m_PositionVariable = StringUtils::ToLower(position);
    m_ClassVariable = StringUtils::ToLower(model);
    m_Valid = true;
    Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Camera: %s PosVariable: %s ClassVariable: %s",
                                 QueryInt(*element, "Nr", 0), m_CameraName, m_PositionVariable, m_ClassVariable);
}

bool CommandCamera::ReadTarget()
{
    // When either read is busy, m_FirstCall stays set in Interpolate and the next step reads both
    // variables again.
    if (!TryReadTarget(m_PositionVariable, m_Position) || !TryReadTarget(m_ClassVariable, m_Class))
        return false;
    std::shared_ptr<Camera::CameraInterface> camera;
    if (!Camera::CameraManager::Instance()->TryGet(m_CameraKey, camera))
        return false;
    if (!camera) {
        const std::string text =
            StringUtils::FormatBounded(128, "CommandCamera: Camera %s does not exist", m_CameraName.c_str());
        Log::addError(text);
        throw std::invalid_argument(text);
    }
    // Starting from the variable's own position means that whatever the camera does not change is
    // stored back as it was.
    m_Target = m_Position.position;
    DataTypes::Vector3 position(m_Target.pose(0, 3), m_Target.pose(1, 3), m_Target.pose(2, 3));
    DataTypes::Vector3 orientation(m_Target.angleA, m_Target.angleB, m_Target.angleC);
    // Reset for each run, so that a model number from an earlier run cannot be stored when the
    // camera leaves this argument alone.
    m_Model = -1;
    camera->GetTargetPos(position, orientation, m_Model);
    m_Target.pose.SetTranslation(position);
    // The angles exist twice, as fields and inside the pose matrix; both are set here so that they
    // describe the same orientation.
    m_Target.angleA = orientation.x;
    m_Target.angleB = orientation.y;
    m_Target.angleC = orientation.z;
    m_Target.pose.SetRotationABCDeg(orientation.x, orientation.y, orientation.z);
    return true;
}

int32_t CommandCamera::Interpolate(int, float, DataTypes::RobotState*)
{
    constexpr int32_t NOT_DONE = -1;
    if (m_FirstCall) {
        if (!ReadTarget())
            return NOT_DONE;
        m_FirstCall = false;
        m_Stored = 0;
    }
    // m_Stored goes from 0 to 1 to 2. If the position is stored but the number is busy, it stays 1
    // and the step answers -1; the next step skips the position and tries only the number.
    if (m_Stored == 0 && TryStorePosition(m_PositionVariable, m_Target, StoreContentType::CARTESIAN))
        m_Stored = 1;
    if (m_Stored == 1 && TryStoreNumber(m_ClassVariable, static_cast<double>(m_Model)))
        m_Stored = 2;
    if (m_Stored < 2)
        return NOT_DONE;
    // Raised again so that the next run of the command, in a loop for example, reads the variables
    // and the camera afresh.
    m_FirstCall = true;
    return m_Successor[0];
}

std::string CommandCamera::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Camera %s PosVariable: %s ClassVariable: %s - Pre: %d - Succ: %d %d %d",
                                      m_CameraName.c_str(), m_PositionVariable.c_str(), m_ClassVariable.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
