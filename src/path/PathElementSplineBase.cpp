#include "path/PathElementSplineBase.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/BezierArcLength.h"
#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

namespace {
// Time of one table step (ms) and the parameter grid of the walk.
constexpr double TABLE_STEP_MS = 5.0;
constexpr double PARAMETER_STEP = 0.0001;
// Chords that measure the rest of a curve for its last, short step.
constexpr int REST_CHORDS = 16;
// A table step shorter than this (mm, degrees or joint units) is interpolated
// in the curve parameter: it has no length to run evenly along.
constexpr double MIN_STEP_LENGTH = 1e-6;
// Table entries room is made for at once (a blend has about 20).
constexpr std::size_t TABLE_RESERVED = 32;

// Curve parameter at tMs when its rate runs linearly from a to b (per ms).
float RateParameterAt(double a, double b, double tMs)
{
    const double total = 2.0 / (a + b);
    const double t = std::clamp(tMs, 0.0, total);
    return static_cast<float>(std::clamp(a * t + (b - a) * t * t / (2.0 * total), 0.0, 1.0));
}

// The walk along the curve by distance on the parameter grid u + k * step,
// probe by probe: it stops at the first probe at which the arc length from u
// reaches distance, less half a step, or at the first probe past the curve's
// end, which ends it at 1 (a probe on the end itself, up to rounding, is not
// past it). The arc length tells which probe that is without making them. A
// distance of 0 or less moves u back by half a step.
// near: a place on the curve close to u, to start the searches from.
double WalkOnGrid(const DataTypes::BezierArcLength& arcLength, double u, double distance, double step,
                  const DataTypes::BezierArcLength::Place& near)
{
    if (!(distance > 0.0))
        return std::min(u - step / 2.0, 1.0);
    // As arcLength.Advance(u, distance), for u in 0..1.
    const DataTypes::BezierArcLength::Place from = arcLength.PlaceAt(u, near);
    const double reached = arcLength.ParameterAfter(from, from.length + distance);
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
    tablePlaces.clear();
    lookUpTable.reserve(TABLE_RESERVED);
    tablePlaces.reserve(TABLE_RESERVED);
    if (!tableArcLength || !arcLengthCurve || arcLengthDimension != curve.GetDimension() ||
        *arcLengthCurve != curve.GetControlValues()) {
        tableArcLength = std::make_shared<const DataTypes::BezierArcLength>(curve);
        arcLengthCurve = std::make_shared<const std::vector<float>>(curve.GetControlValues());
        arcLengthDimension = curve.GetDimension();
    }
    const DataTypes::BezierArcLength& arcLength = *tableArcLength;
    double u = 0.0;
    double walked = 0.0;
    double time = 0.0;
    while (u < 1.0) {
        lookUpTable.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
        tablePlaces.push_back(tablePlaces.empty() ? arcLength.PlaceAt(lookUpTable.back().u)
                                                  : arcLength.PlaceAt(lookUpTable.back().u, tablePlaces.back()));
        const float speed = speedAt(static_cast<float>(u));
        const double step = static_cast<double>(speed) * TABLE_STEP_MS / 1000.0;
        const double from = u;
        u = WalkOnGrid(arcLength, u, step, PARAMETER_STEP, tablePlaces.back());
        if (step > 0.0 && u >= 1.0 - PARAMETER_STEP) {
            // The step that reaches the end covers only the rest of the curve:
            // it lasts its share of the 5 ms, so the speed does not dip there.
            // A curve without length (a corner not cut) keeps one whole step.
            const double rest = std::min(curve.ChordLengthToEnd(from, REST_CHORDS), step);
            walked += rest;
            time += from == 0.0 && rest == 0.0 ? TABLE_STEP_MS : TABLE_STEP_MS * rest / step;
            // Stored as float: the blend ends exactly at its reported duration.
            time = static_cast<float>(time);
            u = 1.0;
            break;
        }
        walked += step;
        if (step > 0.0)
            time += TABLE_STEP_MS;
        else if (step == 0.0)
            u += PARAMETER_STEP; // the walk stepped back by half of this
    }
    lookUpTable.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
    tablePlaces.push_back(arcLength.PlaceAt(lookUpTable.back().u, tablePlaces.back()));
    *duration = time;
    *length = walked;
}

void PathElementSplineBase::ShareArcLengthOf(const PathElementSplineBase& other)
{
    tableArcLength = other.tableArcLength;
    arcLengthCurve = other.arcLengthCurve;
    arcLengthDimension = other.arcLengthDimension;
}

float PathElementSplineBase::ParameterAt(float tMs) const
{
    if (rateTiming)
        return RateParameterAt(rateStart, rateEnd, tMs);
    // The first entry later than tMs (the times never fall): where the
    // entries lie every 5 ms, as all but the last of a moving blend do, the
    // one after tMs / 5 ms; searched by halving otherwise.
    const std::size_t entries = lookUpTable.size();
    const float steps = tMs / static_cast<float>(TABLE_STEP_MS);
    std::size_t i = 0;
    if (steps >= 0.0f && steps < static_cast<float>(entries))
        i = static_cast<std::size_t>(steps) + 1;
    if (!(i > 0 && i < entries && lookUpTable[i - 1].time <= tMs && tMs < lookUpTable[i].time)) {
        const auto later = std::upper_bound(lookUpTable.begin(), lookUpTable.end(), tMs,
                                            [](float value, const TableElem& entry) { return value < entry.time; });
        if (later == lookUpTable.end())
            return 1.0f;
        i = static_cast<std::size_t>(later - lookUpTable.begin());
        if (i == 0)
            return 0.0f;
    }
    const TableElem& entry = lookUpTable[i];
    const TableElem& before = lookUpTable[i - 1];
    if (entry.time == before.time)
        return entry.u;
    const float share = (tMs - before.time) / (entry.time - before.time);
    if (tableArcLength && i < tablePlaces.size()) {
        const double from = tablePlaces[i - 1].length;
        const double to = tablePlaces[i].length;
        if (to - from > MIN_STEP_LENGTH) {
            const double u = tableArcLength->ParameterAfter(tablePlaces[i - 1], from + share * (to - from));
            return static_cast<float>(std::clamp(u, static_cast<double>(before.u), static_cast<double>(entry.u)));
        }
    }
    return before.u + share * (entry.u - before.u);
}

void PathElementSplineBase::RequireSpeed(const char* owner, const char* name, double speed)
{
    PathProfileChecks::RequireNotNegative(owner, name, static_cast<float>(speed));
}

bool PathElementSplineBase::TimedByRate(double entryTangent, double exitTangent, double turnCosine)
{
    constexpr double MIN_TANGENT = 1e-4;
    constexpr double MOST_UNEQUAL = 4.0;
    constexpr double SHARP_TURN_COSINE = -0.5;
    return entryTangent > MIN_TANGENT && exitTangent > MIN_TANGENT && turnCosine < SHARP_TURN_COSINE &&
           std::max(entryTangent, exitTangent) <= MOST_UNEQUAL * std::min(entryTangent, exitTangent);
}

void PathElementSplineBase::BuildRateTable(const DataTypes::BezierCasteljau& curve, double startRate,
                                           double endRate, double* duration, double* length)
{
    rateTiming = true;
    rateStart = startRate;
    rateEnd = endRate;
    // Stored as float: the blend ends exactly at its reported duration.
    const double total = static_cast<float>(2.0 / (startRate + endRate));
    const auto dimension = static_cast<std::size_t>(curve.GetDimension());
    std::vector<float> previous(dimension);
    std::vector<float> point(dimension);
    curve.Interpolate(0.0f, previous.data());
    lookUpTable.clear();
    lookUpTable.reserve(TABLE_RESERVED);
    double walked = 0.0;
    for (double time = 0.0;; time = std::min(time + TABLE_STEP_MS, total)) {
        const float u = RateParameterAt(startRate, endRate, time);
        curve.Interpolate(u, point.data());
        double squared = 0.0;
        for (std::size_t d = 0; d < dimension; ++d)
            squared += (static_cast<double>(point[d]) - previous[d]) * (static_cast<double>(point[d]) - previous[d]);
        walked += std::sqrt(squared);
        previous.swap(point);
        lookUpTable.push_back({u, static_cast<float>(walked), static_cast<float>(time)});
        if (time >= total)
            break;
    }
    *duration = total;
    *length = walked;
}

} // namespace Velkor::Programs
