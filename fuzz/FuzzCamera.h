#pragma once

// The camera helper shared by the camera fuzz targets.

#include <sstream>

#include "camera/CameraInterface.h"

namespace VelkorFuzz {

// Encodes a picture the camera took since the last call for the clients, as
// the camera's encoder thread would, and fetches the text they are sent.
inline void EncodeNewPicture(Velkor::Camera::CameraInterface& camera)
{
    if (!camera.IsImageToEncode())
        return;
    camera.CheckEncodeCRIImage();
    std::stringstream text;
    (void)camera.GetEncodedImage(text);
}

} // namespace VelkorFuzz
