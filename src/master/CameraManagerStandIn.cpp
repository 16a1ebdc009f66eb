/*
 * Keeps a private copy of one XML element and a list of camera settings, both under one mutex, and
 * hands out copies so that callers share no data with it.
 */
#include "master/CameraManagerStandIn.h"

#include <algorithm>

#include "foundation/StringUtils.h"

namespace Velkor::Camera {

void CameraManagerStandIn::Read(tinyxml2::XMLElement* camerasElement)
{
    const std::lock_guard lock(m_mutex);
    m_kept.Clear();
    // A node belongs to its document, so the clone is made inside m_kept and outlives the caller's
    // document.
    if (camerasElement != nullptr)
        m_kept.InsertEndChild(camerasElement->DeepClone(&m_kept));
}

tinyxml2::XMLElement* CameraManagerStandIn::Write(tinyxml2::XMLDocument& document)
{
    const std::lock_guard lock(m_mutex);
    if (const tinyxml2::XMLElement* kept = m_kept.FirstChildElement())
        return kept->DeepClone(&document)->ToElement();
    return document.NewElement("Cameras");
}

void CameraManagerStandIn::Add(const CameraSettings& settings)
{
    // Called before locking, because Remove takes the same non-recursive mutex. Adding "CAM1"
    // replaces "cam1" and puts it last.
    Remove(settings.name);
    const std::lock_guard lock(m_mutex);
    m_settings.push_back(settings);
}

void CameraManagerStandIn::Remove(const std::string& name)
{
    const std::string lower = StringUtils::ToLower(name);
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_settings, [&](const CameraSettings& kept) { return StringUtils::ToLower(kept.name) == lower; });
}

void CameraManagerStandIn::Clear()
{
    const std::lock_guard lock(m_mutex);
    m_settings.clear();
}

std::vector<CameraSettings> CameraManagerStandIn::GetSettings() const
{
    const std::lock_guard lock(m_mutex);
    return m_settings;
}

} // namespace Velkor::Camera
