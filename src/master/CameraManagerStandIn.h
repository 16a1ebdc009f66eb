#pragma once

#include <mutex>
#include <vector>

#include <tinyxml2.h>

#include "master/ICameraManager.h"

namespace Velkor::Camera {

// Stands in for the camera manager while none is installed: keeps the
// "Cameras" element it is given, verbatim, and writes it back, so that a
// project save keeps the section as it was read. Without a Read it writes an
// empty "Cameras" element. The cameras clients configure are only kept as
// settings (in order, one per name): it makes no camera and sends no camera
// lines. Any thread.
class CameraManagerStandIn : public ICameraManager {
public:
    CameraManagerStandIn() = default;

    void Read(tinyxml2::XMLElement* camerasElement) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) override;
    // No cameras: no lines.
    std::list<std::string> GetCRIResultStrings() override { return {}; }
    std::list<std::string> GetCRIImageStrings() override { return {}; }
    std::string GetCLIStateString() override { return {}; }
    bool TriggerCamera(const std::string& /*name*/) override { return false; }
    void Add(const CameraSettings& settings) override;
    void Remove(const std::string& name) override;
    void Clear() override;
    std::list<std::string> GetCRIConfigStrings() override { return {}; }
    // The settings kept, in the order they were added.
    std::vector<CameraSettings> GetSettings() const;

private:
    mutable std::mutex m_mutex;
    std::vector<CameraSettings> m_settings;
    tinyxml2::XMLDocument m_kept; // a copy of the element read last, or empty
};

} // namespace Velkor::Camera
