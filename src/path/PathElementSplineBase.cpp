#include "path/PathElementSplineBase.h"

#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

namespace {
// Time of one table step (ms) and the parameter step of the walk.
constexpr double TABLE_STEP_MS = 5.0;
constexpr double PARAMETER_STEP = 0.0001;
} // namespace

void PathElementSplineBase::BuildLookUpTable(const DataTypes::BezierCasteljau& curve,
                                             const std::function<float(float)>& speedAt, double* duration,
                                             double* length)
{
    lookUpTable.clear();
    double u = 0.0;
    double walked = 0.0;
    double time = 0.0;
    while (u < 1.0) {
        lookUpTable.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
        const float speed = speedAt(static_cast<float>(u));
        const double step = static_cast<double>(speed) * TABLE_STEP_MS / 1000.0;
        curve.ProceedCart(&u, step, PARAMETER_STEP);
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
