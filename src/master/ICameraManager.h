#pragma once

#include <list>
#include <string>

#include "master/CameraSettings.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Velkor::Camera {

// What the project manager needs of the camera manager: the project file's
// "Cameras" element, whose content the camera manager alone defines. The
// camera manager implements it; until it is installed the project manager
// keeps the element itself (CameraManagerStandIn). Any thread; each call
// takes the implementation's own lock.
class ICameraManager {
public:
    virtual ~ICameraManager() = default;

    // Creates and configures the cameras the element describes; an entry it
    // cannot use is logged and skipped.
    virtual void Read(tinyxml2::XMLElement* camerasElement) = 0;
    // A new "Cameras" element, created in document and not yet inserted,
    // describing the cameras as they are now.
    virtual tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) = 0;
    // The cameras' new results and pictures as CRI lines ("CAMINFO
    // CameraResult ...", "CAMINFO CameraImage ..."); each line is handed out
    // once. Main loop.
    virtual std::list<std::string> GetCRIResultStrings() = 0;
    virtual std::list<std::string> GetCRIImageStrings() = 0;
    // The cameras' text for the main loop's status line (per camera its
    // status, position, orientation and model number); empty without
    // cameras. Main loop.
    virtual std::string GetCLIStateString() = 0;
    // Triggers the image recognition of the camera of that name (a camera
    // kind without one ignores it); false when there is no such camera. Any
    // thread; does not wait for the picture.
    virtual bool TriggerCamera(const std::string& name) = 0;

    // ---- clients' configuration (CRI reader threads) ----
    // Queues a camera built from the settings (replacing one of that name);
    // the manager's updater starts it.
    virtual void Add(const CameraSettings& settings) = 0;
    // Queues the removal of the named camera (letter case ignored).
    virtual void Remove(const std::string& name) = 0;
    // Queues the removal of every camera.
    virtual void Clear() = 0;
    // One "CONFIG Camera ..." line per camera, in the manager's order; empty
    // without cameras.
    virtual std::list<std::string> GetCRIConfigStrings() = 0;
};

} // namespace Velkor::Camera
