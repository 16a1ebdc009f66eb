#include "camera/CreateCamera.h"

#include <array>

#include "camera/CameraBinPicking.h"
#include "camera/CameraIFMO2D.h"
#include "camera/CameraSimulated.h"
#include "camera/CameraUSB.h"

namespace Velkor::Camera {

namespace {

template <class Kind>
std::shared_ptr<CameraInterface> Make(const std::string& name)
{
    return std::make_shared<Kind>(name);
}

// A USB camera starts on "/dev/video0"; its settings choose the device.
std::shared_ptr<CameraInterface> MakeUSB(const std::string& name)
{
    return std::make_shared<CameraUSB>(name, 0);
}

// The simulated camera comes only from the project file. A bin-picking
// system is set up by a client, and read back from the project file the
// controller saved it in.
const std::array KINDS{
    CameraKind{"Sim", true, false, &Make<CameraSimulated>},
    CameraKind{"IFMO2D", true, true, &Make<CameraIFMO2D>},
    CameraKind{"SolutionBinPicking", true, true, &Make<CameraBinPicking>},
    CameraKind{"USB", true, true, &MakeUSB},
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
