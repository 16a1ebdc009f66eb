/*
 * Polls one named camera and turns its newest image into encoded bytes, telling the caller whether
 * anything changed since the last poll. SetCameraName leaves a name and a flag under the lock;
 * CollectData takes both in one step, then works on its own copy, so no camera call or encoding
 * runs while the lock is held.
 */
#include "plant/CameraData.h"

#include <exception>
#include <memory>

#include "camera/CameraManager.h"
#include "foundation/Log.h"

namespace Velkor::Cloud {

void CameraData::SetCameraName(const std::string& name)
{
    const std::lock_guard lock(m_NameLock);
    if (name == m_CameraName)
        return;
    // An equal name returned above, so setting the same name repeatedly does not drop the current
    // picture.
    m_CameraName = name;
    m_NameChanged = true;
}

std::string CameraData::GetCameraName() const
{
    const std::lock_guard lock(m_NameLock);
    return m_CameraName;
}

bool CameraData::CollectData()
{
    bool changed = false;
    std::string name;
    {
        const std::lock_guard lock(m_NameLock);
        changed = m_NameChanged;
        // Cleared in the same locked step that reads it, so a name set afterwards raises it again
        // for the next call.
        m_NameChanged = false;
        name = m_CameraName;
    }
    if (changed)
        m_HasPicture = false;
    if (name.empty())
        return changed;
    try {
        const std::shared_ptr<Camera::CameraInterface> camera = Camera::CameraManager::Instance()->Get(name);
        if (!camera)
            return changed;
        const std::shared_ptr<const Imaging::Image> image = camera->GetImage();
        if (!image) {
            // Only the step from picture to no picture is reported; further calls without an image
            // return false.
            if (m_HasPicture) {
                m_HasPicture = false;
                changed = true;
            }
            return changed;
        }
        if (image->timestamp > m_LastPictureTime) {
            // Encoded aside: a failed encoding leaves the last picture as it was.
            std::vector<unsigned char> bytes;
            image->EncodeCloud(bytes);
            m_Picture.swap(bytes);
            m_HasPicture = true;
            m_LastPictureTime = image->timestamp;
            changed = true;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Cloud: Exception while converting camera image: %s", e.what());
    }
    return changed;
}

} // namespace Velkor::Cloud
