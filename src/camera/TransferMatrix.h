#pragma once

#include <mutex>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace Velkor::Camera {

// The transform from a network camera's frame to robot coordinates: column 0
// the unit up vector (the picture's x axis), column 1 the unit third axis
// (look x up), column 2 the unit look vector made perpendicular to up,
// column 3 the origin. up and look are replaced in place by the unit vectors
// of columns 0 and 2 (a look within 5 degrees of up is replaced by (1, 0, 0)
// first). Throws std::invalid_argument ("could not create coordinate system,
// vector ... is 0") when up or look is 0.0001 long or shorter, or when no
// frame results. Pure computation; any thread.
DataTypes::Matrix44 CreateTransferMatrix(DataTypes::Vector3& up, DataTypes::Vector3& look,
                                         const DataTypes::Vector3& origin);

// The same for a camera whose up and look other threads read under
// frameLock: worked out on copies, up and look take the changed vectors under
// the lock, so a reader never sees a vector half rewritten. Blocks only for
// that lock.
DataTypes::Matrix44 CreateTransferMatrix(DataTypes::Vector3& up, DataTypes::Vector3& look,
                                         const DataTypes::Vector3& origin, std::mutex& frameLock);

} // namespace Velkor::Camera
