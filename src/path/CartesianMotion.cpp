/*
 * Plans and samples a Cartesian move made of several components: the travel, the change of
 * orientation and three axes. The component that needs the longest leads, and its profile alone
 * gives the progress s from 0 to 1 by which the others are scaled, so that they start and end
 * together. The calls build on each other: Init and Begin set limits and end states, the duration
 * methods measure, LimitCuts and Finish shorten both ends, and PrepareAcceleration computes the
 * profiles that Progress and WriteSample read.
 */
#include "path/CartesianMotion.h"

#include <cmath>
#include <string>

#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

// Profiles shorter than this are not planned.
constexpr float MIN_LENGTH = 0.01f;

// Set-point duration (ms) of a component: length · 1000 / velocity. A
// component shorter than 0.01 is not planned and takes 0; a longer one
// without a usable velocity would take forever and lead the element.
float SetPointDuration(float length, float velocity, const char* owner, const std::string& component)
{
    // The negated comparison sends a NaN length here too. The velocity is checked only after this,
    // so a component that does not move may have velocity 0. A length of 200 at velocity 100 gives
    // 2000 ms.
    if (!(length >= MIN_LENGTH))
        return 0.0f;
    PathProfileChecks::RequirePositive(owner, (component + " velocity").c_str(), velocity);
    return length * 1000.0f / velocity;
}

void ReadAxes(const RobotState& state, std::array<float, 3>& axes)
{
    for (std::size_t i = 0; i < axes.size(); ++i)
        axes[i] = state.jointsSetPoint[CartesianMotion::FIRST_AXIS_SLOT + i];
}

void WriteCutState(RobotState& state, const Matrix44& orientation, const Vector3& position,
                   const std::array<float, 3>& axes)
{
    // The assignment overwrites the translation as well, so the position has to follow it, and
    // UpdateABC comes once the pose is complete.
    state.pose = orientation;
    state.pose.SetTranslation(position);
    state.UpdateABC();
    for (std::size_t i = 0; i < axes.size(); ++i)
        state.jointsSetPoint[CartesianMotion::FIRST_AXIS_SLOT + i] = axes[i];
}

} // namespace

void CartesianMotion::Init(const PathElement& limits, const RobotState& target, float velocity, float velStart,
                           float velEnd, float accFactor)
{
    endState = target;
    ReadAxes(target, extEnd);
    const auto set = [accFactor](PathBasicCurve& curve, float vel, float start, float end, float acc, float accInc) {
        curve.vel = vel;
        curve.velStart = start;
        curve.velEnd = end;
        // accFactor scales acc and accInc but no velocity: acc 1000 with factor 0.5 is planned as
        // 500.
        curve.acc = acc * accFactor;
        curve.accInc = accInc * accFactor;
    };
    set(curves[TRAVEL], velocity, velStart, velEnd, limits.cartAcc, limits.cartAccInc);
    // The other components take only the sign of the travel's start and end velocity; the size
    // comes from their own limit.
    const float startSign = PathElement::signumLocal(velStart);
    const float endSign = PathElement::signumLocal(velEnd);
    const float oriVel = limits.oriVel;
    set(curves[ORIENTATION], oriVel, oriVel * startSign, oriVel * endSign, limits.oriAcc, limits.oriAccInc);
    for (std::size_t i = 0; i < AXES; ++i) {
        const std::size_t slot = FIRST_AXIS_SLOT + i;
        const float vel = limits.jointVel[slot];
        set(curves[FIRST_AXIS + i], vel, vel * startSign, vel * endSign, limits.jointAcc[slot],
            limits.jointAccInc[slot]);
    }
}

void CartesianMotion::Begin(const RobotState& start)
{
    startState = start;
    ReadAxes(start, extStart);
}

float CartesianMotion::TravelDuration(float length, const char* owner, const char* name)
{
    // The duration is returned, not stored. MeasureAndChooseLeading reads durations[TRAVEL], so
    // that entry has to be filled before it runs.
    lengths[TRAVEL] = length;
    return SetPointDuration(length, curves[TRAVEL].vel, owner, name);
}

float CartesianMotion::OrientationDuration(const char* owner)
{
    rotationAngle = 0.0f;
    // a * b applies a first: S⁻¹, then E, the conventional E·S⁻¹.
    (startState.pose.Inverse() * endState.pose).GetAxisAngle(&rotationAxis, &rotationAngle);
    lengths[ORIENTATION] = rotationAngle;
    return SetPointDuration(rotationAngle, curves[ORIENTATION].vel, owner, "orientation");
}

float CartesianMotion::AxisDuration(int i, const char* owner)
{
    const auto axis = static_cast<std::size_t>(i);
    const std::size_t component = FIRST_AXIS + axis;
    // From 50 to 20, d is -30: the length becomes 30 and extSign keeps the direction, because
    // durations are computed from positive lengths.
    const float d = extEnd[axis] - extStart[axis];
    extSign[axis] = PathElement::signumLocal(d);
    lengths[component] = std::fabs(d);
    return SetPointDuration(lengths[component], curves[component].vel, owner, "E" + std::to_string(i + 1));
}

void CartesianMotion::MeasureAndChooseLeading(const char* owner)
{
    durations[ORIENTATION] = OrientationDuration(owner);
    for (int i = 0; i < AXES; ++i)
        durations[static_cast<std::size_t>(FIRST_AXIS + i)] = AxisDuration(i, owner);

    float longest = 0.0f;
    if (durations[TRAVEL] > 0.0f) {
        leadingCurve = TRAVEL;
        longest = durations[TRAVEL];
    }
    for (std::size_t i = 1; i < durations.size(); ++i) {
        // Strictly greater, so on a tie the earlier component leads: travel and orientation of
        // 1000 ms each leave the travel leading. When every duration is 0, leadingCurve keeps its
        // earlier value.
        if (durations[i] > longest) {
            leadingCurve = static_cast<int>(i);
            longest = durations[i];
        }
    }
}

CartesianMotion::Fractions CartesianMotion::LimitCuts(float& cutAtStart, float& cutAtEnd)
{
    // A negative cut would stretch the element past its end points.
    if (!(std::isfinite(cutAtStart) && cutAtStart > 0.0f))
        cutAtStart = 0.0f;
    if (!(std::isfinite(cutAtEnd) && cutAtEnd > 0.0f))
        cutAtEnd = 0.0f;
    const float travel = lengths[TRAVEL];
    // Each cut may take at most a third, which leaves a third between them. With travel 300, cuts
    // of 150 and 50 become 100 and 50, and the fractions 1/3 and 1/6. The caller sees the limited
    // cuts through the references.
    const float third = travel / 3.0f;
    if (third < cutAtStart)
        cutAtStart = third;
    if (third < cutAtEnd)
        cutAtEnd = third;
    // A travel of 0.02 cut by a third at both ends would keep about 0.0067, too short to be
    // planned, so both cuts are dropped.
    if (!(travel - cutAtStart - cutAtEnd >= MIN_LENGTH)) {
        cutAtStart = 0.0f;
        cutAtEnd = 0.0f;
    }

    Fractions fractions;
    if (static_cast<double>(travel) > 0.001) {
        fractions.start = cutAtStart / static_cast<double>(travel);
        fractions.end = cutAtEnd / static_cast<double>(travel);
    }
    return fractions;
}

void CartesianMotion::Finish(RobotState& start, RobotState& end, Fractions fractions, const Vector3& p0,
                             const Vector3& p1, float travelLeft)
{
    lengths[TRAVEL] = travelLeft;

    Matrix44 o0 = startState.pose;
    // Needs the full angle, so it must run before the next line shortens it. With an angle of 80
    // and fractions of 0.25 each, the start turns by 20, 40 remain, and o1 stands at 60 of the
    // original turn.
    o0.RotateAxisAngle(rotationAxis, static_cast<float>(fractions.start * rotationAngle));
    rotationAngle = static_cast<float>((1.0 - fractions.start - fractions.end) * rotationAngle);
    lengths[ORIENTATION] = rotationAngle;
    Matrix44 o1 = o0;
    o1.RotateAxisAngle(rotationAxis, rotationAngle);

    for (std::size_t i = 0; i < AXES; ++i) {
        float& length = lengths[FIRST_AXIS + i];
        // Both ends move by a share of the full length, so length is shortened last: from 0 to 100
        // with fractions 0.1 and 0.2, the axis runs from 10 to 80 and keeps 70.
        extStart[i] += static_cast<float>(extSign[i] * length * fractions.start);
        extEnd[i] -= static_cast<float>(extSign[i] * length * fractions.end);
        length = static_cast<float>(length * (1.0 - fractions.start - fractions.end));
    }

    WriteCutState(start, o0, p0, extStart);
    WriteCutState(end, o1, p1, extEnd);
    startState = start;
    endState = end;
    // The curves receive their lengths only here, so PrepareAcceleration has to run after Finish.
    for (std::size_t i = 0; i < curves.size(); ++i)
        curves[i].length = lengths[i];
}

void CartesianMotion::PrepareAcceleration()
{
    for (std::size_t i = 0; i < curves.size(); ++i) {
        curves[i].PrepareAcceleration();
        // Replaces the set-point durations with those of the finished profiles, which
        // IsTimeInRange compares against. The leading component is not chosen again.
        durations[i] = curves[i].GetDurationInMs();
    }
}

bool CartesianMotion::Progress(float tMs, float& s) const
{
    if (IsTimeInRange(tMs)) {
        const auto lead = static_cast<std::size_t>(leadingCurve);
        // A value of 50 on a leading length of 200 gives s = 0.25.
        s = curves[lead].GetValue(tMs) / lengths[lead];
        return true;
    }
    // A time outside the range, a negative one included, gives the end of the element.
    s = 1.0f;
    return false;
}

void CartesianMotion::WriteSample(float s, const Vector3& position, RobotState& state, bool angles) const
{
    state.pose = startState.pose;
    state.pose.RotateAxisAngle(rotationAxis, s * rotationAngle);
    state.pose.SetTranslation(position);
    // Without angles the state keeps the A, B and C it came with, although its pose has changed.
    if (angles)
        state.UpdateABC();
    // The axis follows s and not its own profile: from 10 with sign -1, length 40 and s = 0.5 it
    // stands at -10.
    for (std::size_t i = 0; i < AXES; ++i)
        state.jointsSetPoint[FIRST_AXIS_SLOT + i] = extStart[i] + extSign[i] * curves[FIRST_AXIS + i].length * s;
}

float CartesianMotion::GetVel() const
{
    const float d = GetDuration();
    if (d <= 1e-4f)
        return 0.0f;
    // Averages the travel's speed over the leading duration: 100 reached in a 1000 ms profile
    // gives 50 when the leading component takes 2000 ms. The test before it keeps a near-zero
    // duration out of the division.
    return curves[TRAVEL].velReached * curves[TRAVEL].GetDurationInMs() / d;
}

float CartesianMotion::GetDuration() const
{
    return curves[static_cast<std::size_t>(leadingCurve)].GetDurationInMs();
}

bool CartesianMotion::IsTimeInRange(float tMs) const
{
    return tMs >= 0.0f && tMs < durations[static_cast<std::size_t>(leadingCurve)];
}

} // namespace Velkor::Programs
