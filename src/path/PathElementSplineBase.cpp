#include "path/PathElementSplineBase.h"

#include <algorithm>
#include <cmath>

#include "foundation/BezierArcLength.h"
#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

namespace {
// Time of one table step (ms) and the parameter grid of the walk.
constexpr double TABLE_STEP_MS = 5.0;
constexpr double PARAMETER_STEP = 0.0001;

// The walk along the curve by distance on the parameter grid u + k * step,
// probe by probe: it stops at the first probe at which the arc length from u
// reaches distance, less half a step, or at the first probe past the curve's
// end, which ends it at 1 (a probe on the end itself, up to rounding, is not
// past it). The arc length tells which probe that is without making them. A
// distance of 0 or less moves u back by half a step.
double WalkOnGrid(const DataTypes::BezierArcLength& arcLength, double u, double distance, double step)
{
    if (!(distance > 0.0))
        return std::min(u - step / 2.0, 1.0);
    const double reached = arcLength.Advance(u, distance);
    if (reached >= 1.0)
        return 1.0;
    const double pastEnd = std::floor((1.0 - u) / step + 1e-6) + 1.0;
    const double probes = std::max(std::ceil((reached - u) / step), 1.0);
    if (probes >= pastEnd)
        return 1.0;
    return u + probes * step - step / 2.0;
}
} // namespace

void PathElementSplineBase::BuildLookUpTable(const DataTypes::BezierCasteljau& curve,
                                             const std::function<float(float)>& speedAt, double* duration,
                                             double* length)
{
    lookUpTable.clear();
    const DataTypes::BezierArcLength arcLength(curve);
    double u = 0.0;
    double walked = 0.0;
    double time = 0.0;
    while (u < 1.0) {
        lookUpTable.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
        const float speed = speedAt(static_cast<float>(u));
        const double step = static_cast<double>(speed) * TABLE_STEP_MS / 1000.0;
        u = WalkOnGrid(arcLength, u, step, PARAMETER_STEP);
        walked += step;
        if (step > 0.0)
            time += TABLE_STEP_MS;
        else if (step == 0.0)
            u += PARAMETER_STEP; // the walk stepped back by half of this
    }
    lookUpTable.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
    *duration = time;
    *length = walked;
}

float PathElementSplineBase::ParameterAt(float tMs) const
{
    for (std::size_t i = 0; i < lookUpTable.size(); ++i) {
        const TableElem& entry = lookUpTable[i];
        if (entry.time > tMs) {
            if (i == 0)
                return 0.0f;
            const TableElem& before = lookUpTable[i - 1];
            if (entry.time == before.time)
                return entry.u;
            return before.u + (tMs - before.time) / (entry.time - before.time) * (entry.u - before.u);
        }
    }
    return 1.0f;
}

void PathElementSplineBase::RequireSpeed(const char* owner, const char* name, double speed)
{
    PathProfileChecks::RequireNotNegative(owner, name, static_cast<float>(speed));
}

} // namespace Velkor::Programs
