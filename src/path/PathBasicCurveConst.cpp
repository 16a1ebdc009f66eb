/*
 * Models one phase at constant velocity: PrepareAcceleration derives the duration from length and
 * velocity, and GetValue then turns a time into a distance.
 */
#include "path/PathBasicCurveConst.h"

#include <iomanip>
#include <sstream>

#include "foundation/Log.h"
#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

namespace {
constexpr const char* OWNER = "PathBasicCurveConst";
} // namespace

float PathBasicCurveConst::PrepareAcceleration()
{
    PathProfileChecks::RequirePositive(OWNER, "velocity", vel);
    const float duration = length / vel * 1000.0f;
    PathProfileChecks::RequireFiniteDuration(OWNER, duration);
    // Stored only after both checks have passed, so a throw keeps the old duration.
    durationInMs = duration;
    if (debug)
        Log::addInfo("PathBasicCurveConst: planned " + ToString());
    return durationInMs;
}

float PathBasicCurveConst::GetValue(float tMs) const
{
    // Tested before the zero case, so a phase of zero duration gives its full length at time 0.
    if (tMs >= durationInMs)
        return length;
    if (tMs <= 0.0f)
        return 0.0f;
    return vel * tMs / 1000.0f;
}

std::string PathBasicCurveConst::ToString() const
{
    std::ostringstream text;
    text << std::setprecision(2) << "From 0 to " << length << " with " << vel << " units/s in " << durationInMs
         << " ms";
    return text.str();
}

} // namespace Velkor::Programs
