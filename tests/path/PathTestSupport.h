#pragma once

// Builders of states, limits and planned elements for the path tests and the
// path helper programs. Header-only, without GoogleTest.

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "path/PathElement.h"
#include "path/PathElementMainBase.h"
#include "path/PathElementSplineBase.h"

namespace PathTest {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

// A cartesian state: position (mm), A, B, C (deg), external axes E1 to E3.
inline RobotState CartState(const Vector3& position, float a = 0.0f, float b = 0.0f, float c = 0.0f,
                            const std::array<float, 3>& externals = {})
{
    RobotState state;
    state.pose.SetRotationABCDeg(a, b, c);
    state.pose.SetTranslation(position);
    state.UpdateABC();
    for (std::size_t i = 0; i < 3; ++i)
        state.jointsSetPoint[6 + i] = externals[i];
    return state;
}

inline RobotState JointState(const std::array<float, 9>& joints)
{
    RobotState state;
    state.jointsSetPoint = joints;
    return state;
}

struct Limits {
    std::array<float, 9> jointVel{10, 10, 10, 10, 10, 10, 10, 10, 10};
    std::array<float, 9> jointAcc{100, 100, 100, 100, 100, 100, 100, 100, 100};
    std::array<float, 9> jointAccInc{300, 300, 300, 300, 300, 300, 300, 300, 300};
    float cartVel = 100.0f;
    float cartAcc = 1000.0f;
    float cartAccInc = 3000.0f;
    float oriVel = 100.0f;
    float oriAcc = 1000.0f;
    float oriAccInc = 3000.0f;
};

inline void Apply(Velkor::Programs::PathElement& element, const Limits& limits = {})
{
    element.SetMotionParameter(limits.jointVel.data(), limits.jointAcc.data(), limits.jointAccInc.data(),
                               limits.cartVel, limits.cartAcc, limits.cartAccInc, limits.oriVel, limits.oriAcc,
                               limits.oriAccInc);
}

// The cut start and end states a main element wrote back.
struct CutStates {
    RobotState start;
    RobotState end;
};

// Plans a main element alone, in the generator's order: limits, Init,
// PrepareGeometry (with the given cuts), PrepareAcceleration.
inline CutStates Plan(Velkor::Programs::PathElementMainBase& element, const RobotState& start,
                      const RobotState& target, float velocity, float cutAtStart = 0.0f, float cutAtEnd = 0.0f,
                      const Limits& limits = {}, float velStart = 0.0f, float velEnd = 0.0f)
{
    Apply(element, limits);
    element.Init(target, velocity, velStart, velEnd, 1.0f, 0.0f, 0.0f);
    CutStates cut{start, target};
    element.PrepareGeometry(cut.start, cutAtStart, cutAtEnd, cut.end);
    element.PrepareAcceleration();
    return cut;
}

// Cut states of two main elements with a blend between them.
struct BlendedStates {
    CutStates first;
    CutStates second;
};

// Plans first (start to corner), second (corner to target) and the blend
// round the corner in the generator's order: both cut by cut next to the
// corner and by outerCut at their other ends, the blend through the first's
// cut end, the corner and the second's cut start, planned once more with the
// elements' velocities. With passThrough the elements keep full speed at the
// corner, else they stop there.
inline BlendedStates PlanBlended(Velkor::Programs::PathElementMainBase& first,
                                 Velkor::Programs::PathElementSplineBase& blend,
                                 Velkor::Programs::PathElementMainBase& second, const RobotState& start,
                                 const RobotState& corner, const RobotState& target, float velocity,
                                 bool passThrough, float cut, float outerCut = 0.0f, const Limits& limits = {})
{
    for (Velkor::Programs::PathElement* element : {static_cast<Velkor::Programs::PathElement*>(&first),
                                                    static_cast<Velkor::Programs::PathElement*>(&blend),
                                                    static_cast<Velkor::Programs::PathElement*>(&second)})
        Apply(*element, limits);
    const float atCorner = passThrough ? velocity : 0.0f;
    first.Init(corner, velocity, 0.0f, atCorner, 1.0f, 0.0f, 0.0f);
    second.Init(target, velocity, atCorner, 0.0f, 1.0f, 0.0f, 0.0f);
    BlendedStates states{{start, corner}, {corner, target}};
    first.PrepareGeometry(states.first.start, outerCut, cut, states.first.end);
    second.PrepareGeometry(states.second.start, cut, outerCut, states.second.end);
    blend.InitSpline(states.first.end, corner, states.second.start, velocity, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    first.PrepareAcceleration();
    second.PrepareAcceleration();
    blend.PrepareAcceleration();
    blend.velStart = first.GetVel();
    blend.velEnd = second.GetVel();
    blend.PrepareAcceleration();
    return states;
}

// Samples the elements one after the other every stepMs of path time, as the
// cycle would, handing each state to visit with the element's answer
// (false inside its range); the last call gets the last element's end.
inline void SamplePath(const std::vector<const Velkor::Programs::PathElement*>& elements, float stepMs,
                       const std::function<void(const RobotState&, bool)>& visit)
{
    double pathTime = 0.0;
    double offset = 0.0;
    for (const Velkor::Programs::PathElement* element : elements) {
        const double end = offset + element->GetDuration();
        for (; pathTime < end; pathTime += stepMs) {
            RobotState state;
            const bool outside = element->GetPosition(static_cast<float>(pathTime - offset), state);
            visit(state, outside);
        }
        offset = end;
    }
    RobotState last;
    const bool outside = elements.back()->GetPosition(elements.back()->GetDuration(), last);
    visit(last, outside);
}

// Angle (deg) of the rotation between two orientations.
inline float TurnBetween(const Matrix44& a, const Matrix44& b)
{
    Matrix44 ra = a;
    Matrix44 rb = b;
    ra.SetTranslation(0.0f, 0.0f, 0.0f);
    rb.SetTranslation(0.0f, 0.0f, 0.0f);
    Vector3 axis;
    float angle = 0.0f;
    (ra.Inverse() * rb).GetAxisAngle(&axis, &angle);
    return angle;
}

} // namespace PathTest
