/*
 * Rounds the corner between two joint-space moves and answers which joint targets hold at a given
 * time. InitSpline stores the control points and velocities, PrepareAcceleration turns them into a
 * timing, and GetPosition maps a time to a curve parameter and evaluates the curve there.
 * InitSpline must therefore come first, and SetJoinSpeeds has an effect only if called before
 * PrepareAcceleration.
 */
#include "path/PathElementSpline6.h"

#include <algorithm>
#include <cmath>

namespace Velkor::Programs {

using DataTypes::RobotState;

namespace {

constexpr const char* OWNER = "PathElementSpline6";
constexpr std::size_t JOINTS = 9;

// The first slot with the strictly largest |d|; slot 0 when all are 0.
std::size_t LeadingSlot(const std::array<float, JOINTS>& d)
{
    std::size_t lead = 0;
    for (std::size_t j = 1; j < JOINTS; ++j)
        if (std::fabs(d[j]) > std::fabs(d[lead]))
            lead = j;
    return lead;
}

// Scales velocity so that the side's leading joint keeps its share and the
// others follow in proportion to their part of the motion d.
void AlongSide(std::array<float, JOINTS>& velocity, const std::array<float, JOINTS>& d)
{
    // With d = (10, -5, 0, ...) and velocities (100, -100, 0, ...), lead is 10 and the result is
    // (100, -50, 0, ...): the ratio is taken without sign, so each velocity keeps its own.
    const float lead = d[LeadingSlot(d)];
    // A side without motion would divide 0 by 0 and turn the velocities into NaN.
    if (!(std::fabs(lead) > 0.0f))
        return;
    for (std::size_t j = 0; j < JOINTS; ++j)
        velocity[j] *= std::fabs(d[j] / lead);
}

} // namespace

float Magnitude(const float* v)
{
    double sum = 0.0;
    for (std::size_t j = 0; j < JOINTS; ++j)
        sum += static_cast<double>(v[j]) * v[j];
    return static_cast<float>(std::sqrt(sum));
}

PathElementSpline6::PathElementSpline6(int commandIndex_, int successorIndex_)
    : PathElementSplineBase(commandIndex_, successorIndex_)
{
}

void PathElementSpline6::InitSpline(const RobotState& p0, const RobotState& p1, const RobotState& p2,
                                    float velocity, float velStart_, float velEnd_, float, float, float)
{
    jointCurve = DataTypes::BezierCasteljau(JOINTS);
    jointCurve.ReservePoints(3);
    const std::array<const RobotState*, 3> states{&p0, &p1, &p2};
    for (std::size_t k = 0; k < states.size(); ++k) {
        for (std::size_t j = 0; j < JOINTS; ++j)
            controlPoints[k][j] = states[k]->jointsSetPoint[j];
        jointCurve.AddStartPoint(controlPoints[k]);
    }
    vel = velocity;
    velStart = velStart_;
    velEnd = velEnd_;
}

float PathElementSpline6::GetVelOnSpline(float u) const
{
    // Past 1 a falling speed would go negative: from 100 to 0, u = 1.5 would give -50.
    u = std::min(u, 1.0f);
    return static_cast<float>(entrySpeed * (1.0f - u) + exitSpeed * u);
}

void PathElementSpline6::CreateLookUpTable(int, double* duration, double* length)
{
    // The table walk asks for the speed at each step, so entrySpeed and exitSpeed must be set
    // before this runs.
    BuildLookUpTable(jointCurve, [this](float u) { return GetVelOnSpline(u); }, duration, length);
}

void PathElementSpline6::PrepareAcceleration()
{
    std::array<float, JOINTS> before{};
    std::array<float, JOINTS> after{};
    for (std::size_t j = 0; j < JOINTS; ++j) {
        before[j] = controlPoints[1][j] - controlPoints[0][j];
        after[j] = controlPoints[2][j] - controlPoints[1][j];
        entryVelocity[j] = velStart * jointVel[j] * signumLocal(before[j]);
        exitVelocity[j] = velEnd * jointVel[j] * signumLocal(after[j]);
    }
    AlongSide(entryVelocity, before);
    AlongSide(exitVelocity, after);
    entrySpeed = joinSpeedsGiven ? joinEntrySpeed : Magnitude(entryVelocity.data());
    exitSpeed = joinSpeedsGiven ? joinExitSpeed : Magnitude(exitVelocity.data());

    RequireSpeed(OWNER, "entrySpeed", entrySpeed);
    RequireSpeed(OWNER, "exitSpeed", exitSpeed);
    // BuildRateTable sets this flag and ParameterAt reads it first, so a repeated preparation that
    // ends at the look-up table must clear it.
    rateTiming = false;
    // Between two moves the blend is timed by its curve parameter, which
    // carries each joint's velocity on through the corner without a step,
    // also where a joint reverses; the arc-length table would flip its sign.
    const double entryTangent = 2.0 * Magnitude(before.data());
    // The derivative of a three-point Bézier curve at an end is twice the adjoining side.
    const double exitTangent = 2.0 * Magnitude(after.data());
    double dot = 0.0;
    for (std::size_t j = 0; j < JOINTS; ++j)
        dot += static_cast<double>(before[j]) * after[j];
    // Sides (10, 0, ...) and (-10, 0, ...) give tangents of 20, a dot product of -100 and a cosine
    // of -1. A side without length yields 1, which TimedByRate rejects, so the divisions below
    // never meet a zero tangent.
    const double turnCosine = entryTangent > 0.0 && exitTangent > 0.0 ? 4.0 * dot / (entryTangent * exitTangent) : 1.0;
    if (joinSpeedsGiven && TimedByRate(entryTangent, exitTangent, turnCosine) && entrySpeed + exitSpeed > 0.0) {
        // Speed over tangent length is the parameter's rate per second, and 1000 makes it per ms:
        // 100 / 20 / 1000 = 0.005. With 0.005 at both ends the blend lasts 2 / 0.01 = 200 ms. Two
        // zero speeds would make that infinite, hence the sum test above.
        BuildRateTable(jointCurve, entrySpeed / entryTangent / 1000.0, exitSpeed / exitTangent / 1000.0,
                       &splineDuration, &splineLength);
        return;
    }
    CreateLookUpTable(100, &splineDuration, &splineLength);
}

void PathElementSpline6::SetJoinSpeeds(double entry, double exit)
{
    joinSpeedsGiven = true;
    joinEntrySpeed = entry;
    joinExitSpeed = exit;
}

bool PathElementSpline6::GetPosition(float tMs, RobotState& out) const
{
    const bool inRange = IsTimeInRange(tMs);
    // A negative time also yields the blend's end, not its start.
    jointCurve.Interpolate(inRange ? ParameterAt(tMs) : 1.0f, out.jointsSetPoint.data());
    return !inRange;
}

bool PathElementSpline6::IsTimeInRange(float tMs) const
{
    return tMs >= 0.0f && tMs < splineDuration;
}

std::string PathElementSpline6::ToString() const
{
    return "PathElementSpline6 from " + controlPoints[0].ToString(2) + " to " + controlPoints[2].ToString(2);
}

} // namespace Velkor::Programs
