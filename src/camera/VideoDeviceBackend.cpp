/*
 * Defines the interface's virtual destructor, which every derived backend's destructor calls.
 */
#include "camera/VideoDeviceBackend.h"

namespace Velkor::Camera {

VideoDeviceBackend::~VideoDeviceBackend() = default;

} // namespace Velkor::Camera
