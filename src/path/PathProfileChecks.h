#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

// Checks of the limits handed to the velocity profiles. A limit of zero or below,
// or one that is not a finite number, gives no usable profile (divisions by zero,
// durations that are not numbers), so planning refuses it with a text naming the
// owner and the value, for example "PathBasicCurve: velocity must be greater than 0!".
namespace Velkor::Programs::PathProfileChecks {

inline void RequireFinite(const char* owner, const char* name, float value)
{
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string(owner) + ": " + name + " must be finite!");
}

inline void RequirePositive(const char* owner, const char* name, float value)
{
    RequireFinite(owner, name, value);
    if (!(value > 0.0f))
        throw std::invalid_argument(std::string(owner) + ": " + name + " must be greater than 0!");
}

inline void RequireNotNegative(const char* owner, const char* name, float value)
{
    RequireFinite(owner, name, value);
    if (value < 0.0f)
        throw std::invalid_argument(std::string(owner) + ": " + name + " must not be negative!");
}

// A planned duration (ms) that is not finite: limits too small for the distance.
inline void RequireFiniteDuration(const char* owner, float durationMs)
{
    if (!std::isfinite(durationMs))
        throw std::invalid_argument(std::string(owner) + ": planned duration is not finite!");
}

} // namespace Velkor::Programs::PathProfileChecks
