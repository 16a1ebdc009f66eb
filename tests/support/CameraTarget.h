#pragma once

// What a camera's GetTargetPos reports, in one value. Header-only.

#include "camera/CameraInterface.h"
#include "foundation/Vector3.h"

namespace VelkorTest {

struct CameraTarget {
    bool found;
    DataTypes::Vector3 position;
    DataTypes::Vector3 orientation;
    int model;
};

// GetTargetPos with the outputs pre-filled with 9s.
inline CameraTarget TargetOf(const Velkor::Camera::CameraInterface& camera)
{
    CameraTarget target{false, {9, 9, 9}, {9, 9, 9}, 9};
    target.found = camera.GetTargetPos(target.position, target.orientation, target.model);
    return target;
}

} // namespace VelkorTest
