#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace Velkor::Programs {

// Whether every value is a finite number: positions and joints that the
// program memory and the motion commands hand on must be. No allocation.

// A velocity a motion can move with.
inline bool IsPositiveFinite(float v) { return v > 0.0f && std::isfinite(v); }

inline bool IsFinite(const DataTypes::Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

template <std::size_t N> bool IsFinite(const std::array<float, N>& values)
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

inline bool IsFinite(const DataTypes::Matrix44& m)
{
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            if (!std::isfinite(m(row, column)))
                return false;
    return true;
}

} // namespace Velkor::Programs
