#pragma once

#include <memory>
#include <string>

#include "camera/CameraInterface.h"

namespace Velkor::Camera {

// The one table of camera kinds: which type identifier ("Type" of a project
// "HwCamera" element, the type word of the CRI "SetCamera" message) makes
// which camera, and who may make it. A new kind adds its row in
// CreateCamera.cpp and nowhere else.

// Who asks for a camera.
enum class CameraSource {
    ProjectFile, // the project reader
    SetCamera,   // the CRI camera configuration message
};

struct CameraKind {
    using Creator = std::shared_ptr<CameraInterface> (*)(const std::string& name);

    const char* type;     // the type identifier, compared exactly
    bool fromProjectFile; // the project reader accepts the type
    bool fromSetCamera;   // the CRI camera configuration accepts the type
    // Builds a camera of the kind with its defaults. Null while the kind is
    // not built into this controller: the project reader then keeps the
    // element as read and writes it back, so a save does not drop it.
    Creator create;
};

// The row of type, or null when the type has none.
const CameraKind* FindCameraKind(const std::string& type);

// A new camera of type named name, not yet started, when source may make
// that kind and the kind is built; otherwise null (an unknown type for the
// caller). Any thread; allocates.
std::shared_ptr<CameraInterface> CreateCamera(const std::string& type, const std::string& name, CameraSource source);

} // namespace Velkor::Camera
