#pragma once

#include <limits>

namespace Velkor {

// double to float without leaving the float range: values beyond it become
// +-infinity (NaN stays NaN), so any configured, received or computed number
// converts without undefined behaviour. No allocation; any thread.
inline float SaturateToFloat(double value)
{
    constexpr double maxFloat = static_cast<double>(std::numeric_limits<float>::max());
    if (value > maxFloat)
        return std::numeric_limits<float>::infinity();
    if (value < -maxFloat)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

} // namespace Velkor
