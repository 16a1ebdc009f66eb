#pragma once

#include <array>

#include "foundation/Matrix44.h"

namespace Velkor::Kinematic {

// Position part of the inverse kinematics of the articulated arms (six, five
// and four axes): finds A1 to A3 that bring the wrist point of a flange pose
// to its place, in the front/back and elbow configuration the caller gives.
//
// The arm is a base joint A1 about the vertical axis, the shoulder A2 at
// shoulderHeight (and shoulderOffset in front of the A1 axis), the upper arm
// of length upperArm to the elbow A3 and an effective forearm of length
// forearm from the A3 axis to the wrist point; forearmAngle is the angle of the
// effective forearm against the forearm's own axis (an offset of the forearm
// axis, 0 when there is none). Angles come out in the internal joint form,
// degrees: A2 = 0 is the upper arm standing vertical, A3 = 0 the forearm
// continuing the upper arm.
//
// Allocation-free; logs only on failure, once per run of failures (the
// caller's error-report flag, cleared by the caller's next success).
class ArticulatedArmSolution {
public:
    float flangeToWrist = 0.0f;  // wrist point to flange, along the flange's tool axis
    float shoulderHeight = 0.0f; // height of the A2 axis above the robot base
    float shoulderOffset = 0.0f; // horizontal distance of the A2 axis from the A1 axis
    float upperArm = 0.0f;       // A2 axis to A3 axis
    float forearm = 0.0f;        // effective forearm: A3 axis to the wrist point
    float reach = 0.0f;          // arm length of the reach test, before the margin
    float centerMargin = 0.0f;   // half width of the square around the A1 axis kept free
    float elbowMargin = 0.0f;    // subtracted from reach
    float forearmAngle = 0.0f;   // radians
    // The wrist point lies between the A1 axis and the shoulder (possible only
    // with a shoulder offset): the shoulder angle comes from the backward line.
    bool shoulderBehindRule = false;

    // Writes slots 0 to 2 of q. front: the wrist point lies in front of the A1
    // axis; elbow: the elbow flag of the arm. Throws CenterSingularityException
    // when the wrist point lies in the centre square (equality passes) and the
    // short OutOfReachException when it lies farther than reach - elbowMargin
    // from the A2 axis (equality passes). A fold the arm cannot make yields NaN
    // angles, which the caller's joint check refuses.
    void Solve(const DataTypes::Matrix44& flange, bool front, bool elbow, bool& errorReported,
               std::array<float, 9>& q) const;

    // Slots 0 to 2 of q are numbers. After a fold the arm cannot make they are
    // not, and the wrist step is skipped: its angles are not numbers either,
    // which the joint check refuses.
    static bool Solved(const std::array<float, 9>& q);

    // Logs "InvKin: OutofReach" at INFO unless errorReported is set, sets it and
    // throws the short OutOfReachException.
    [[noreturn]] static void ThrowOutOfReach(bool& errorReported);
    // Logs "Kinematic Error: too close to center axis! ..." at INFO unless
    // errorReported is set, sets it and throws CenterSingularityException.
    [[noreturn]] static void ThrowCenterSingularity(bool& errorReported, float wx, float wy, float center);

    // Forward chain of A1 to A3 of an arm whose links stand in one line:
    // arm = Trans(0, 0, lz0) Rz(q0) . Trans(0, 0, lz1) Ry(q1) . Trans(0, 0, lz2) Ry(q2) . Trans(0, 0, lz3),
    // so the translation of arm is the wrist point (four- and five-axis arms).
    static void ForwardInLine(const std::array<float, 9>& q, float lz0, float lz1, float lz2, float lz3,
                              DataTypes::Matrix44& arm);

    // Degrees per radian.
    static constexpr double RadToDeg = 57.29577951308232;
};

} // namespace Velkor::Kinematic
