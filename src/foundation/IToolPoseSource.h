#pragma once

#include "foundation/Matrix44.h"

namespace Velkor {

// What the user frame registry needs of the robot master: the current tool
// centre point pose in base coordinates, for the built-in frame "#tool". The
// robot master implements it and links itself to the registry at construction.
// The answer must be consistent on any thread: the working pose on the control
// cycle, the published pose (under the master's state lock) elsewhere. The
// registry never holds its own lock while it calls this.
class IToolPoseSource {
public:
    virtual ~IToolPoseSource() = default;

    virtual DataTypes::Matrix44 GetCurrentToolPose() = 0;
};

} // namespace Velkor
