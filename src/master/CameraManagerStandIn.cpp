#include "master/CameraManagerStandIn.h"

namespace Velkor::Camera {

void CameraManagerStandIn::Read(tinyxml2::XMLElement* camerasElement)
{
    const std::lock_guard lock(m_mutex);
    m_kept.Clear();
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

} // namespace Velkor::Camera
