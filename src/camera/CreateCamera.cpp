#include "camera/CreateCamera.h"

#include <array>

#include "camera/CameraSimulated.h"

namespace Velkor::Camera {

namespace {

template <class Kind>
std::shared_ptr<CameraInterface> Make(const std::string& name)
{
    return std::make_shared<Kind>(name);
}

// The simulated camera comes only from the project file. The vision sensor
// and the USB camera are read from it too; until their rows get a creator
// their elements are kept as read.
const std::array KINDS{
    CameraKind{"Sim", true, false, &Make<CameraSimulated>},
    CameraKind{"IFMO2D", true, true, nullptr},
    CameraKind{"USB", true, true, nullptr},
};

} // namespace

const CameraKind* FindCameraKind(const std::string& type)
{
    for (const CameraKind& kind : KINDS)
        if (type == kind.type)
            return &kind;
    return nullptr;
}

std::shared_ptr<CameraInterface> CreateCamera(const std::string& type, const std::string& name, CameraSource source)
{
    const CameraKind* kind = FindCameraKind(type);
    if (kind == nullptr || kind->create == nullptr)
        return nullptr;
    const bool allowed = source == CameraSource::ProjectFile ? kind->fromProjectFile : kind->fromSetCamera;
    return allowed ? kind->create(name) : nullptr;
}

} // namespace Velkor::Camera
