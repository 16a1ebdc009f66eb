/*
 * Starts a camera's image recognition from a program step. Reading the XML keeps the name for
 * messages and a lower-cased key for the lookup, and each step finds the camera anew by that key.
 * No progress is kept between steps, so a step that met a busy registry can simply be run again.
 */
#include "camera/CommandCameraTrigger.h"

#include <memory>
#include <stdexcept>

#include <tinyxml2.h>

#include "camera/CameraManager.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"

namespace Velkor::Programs {

CommandCameraTrigger::CommandCameraTrigger() : Command(Logic)
{
    m_CommandName = "CommandCameraTrigger";
}

void CommandCameraTrigger::ReadXML(tinyxml2::XMLElement* element, bool)
{
    const char* camera = element != nullptr ? element->Attribute("CameraName") : nullptr;
    if (camera == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandCamera, incomplete arguments");
        return;
    }
    m_CameraName = camera;
    m_CameraKey = Camera::toLower(m_CameraName);
    m_Valid = true;
    Log::instance()->addInternal(Logging::INFO, "   Nr. %d: CameraTrigger: %s", QueryInt(*element, "Nr", 0),
                                 m_CameraName);
}

int32_t CommandCameraTrigger::Interpolate(int, float, DataTypes::RobotState*)
{
    std::shared_ptr<Camera::CameraInterface> camera;
    // False means that the registry was busy, while true with a null pointer means that it holds
    // no such camera; only the first is worth another try.
    if (!Camera::CameraManager::Instance()->TryGet(m_CameraKey, camera))
        return -1;
    if (!camera) {
        const std::string text =
            StringUtils::FormatBounded(128, "CommandCameraTrigger: Camera %s does not exist", m_CameraName.c_str());
        Log::addError(text);
        throw std::invalid_argument(text);
    }
    // The local shared pointer keeps the camera alive during this call, even if the registry drops
    // it meanwhile.
    camera->TriggerImageRecognition();
    return m_Successor[0];
}

std::string CommandCameraTrigger::ToString() const
{
    return StringUtils::FormatBounded(256, "Command CameraTrigger %s - Pre: %d - Succ: %d %d %d", m_CameraName.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
