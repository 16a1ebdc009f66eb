#pragma once

#include <string>

#include "foundation/Matrix44.h"

namespace Velkor {

// The gripper or tool mounted on the robot. The kinematic holds one by value
// and applies its tool frame (pose of the tool centre point relative to the
// flange) and the inverse of it; a default tool has both frames identity.
class Tool {
public:
    std::string name;                     // tool name = file name in "Tools"
    DataTypes::Matrix44 toolFrame;        // flange -> tool centre point
    DataTypes::Matrix44 inverseToolFrame; // inverse of toolFrame
    float joint = 0.0f;                   // the tool axis value (gripper opening)

    float GetJoint() const { return joint; }
};

} // namespace Velkor
