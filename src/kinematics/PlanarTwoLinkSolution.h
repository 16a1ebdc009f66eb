#pragma once

#include "foundation/Matrix44.h"

namespace Velkor::Kinematic {

// The planar two-link solution of the SCARA arms: two links turning about
// vertical axes, the shoulder at (shoulderX, 0) in the base frame. Given the
// point the end of the second link must reach (the wrist point), it finds the
// two link angles in degrees (internal joint form) on the elbow side of the
// caller:
//   elbow flag set:   first = alpha + beta, second = gamma - 180 (zero or negative)
//   elbow flag clear: first = beta - alpha, second = 180 - gamma (zero or positive)
// where beta is the direction of the wrist point seen from the shoulder, alpha
// the angle between that line and the first link and gamma the angle between
// the links.
//
// A point farther than link1 + link2 - ReachMargin from the shoulder, a point
// on the shoulder axis, one closer than the links can fold, and a point that
// is not a number are out of reach. The kinds report that once per run of
// failures through ThrowOutOfReach with their own report flag, which they
// clear after their next successful inverse kinematics.
//
// Allocation-free, no logging except the one out-of-reach line.
class PlanarTwoLinkSolution {
public:
    // Distance kept short of the stretched arm, mm.
    static constexpr float ReachMargin = 5.0f;
    // Degrees per radian.
    static constexpr double RadToDeg = 57.29577951308232;

    // Writes the two link angles; false (outputs untouched) when out of reach.
    static bool Solve(float wx, float wy, float shoulderX, float link1, float link2, bool elbow, float& first,
                      float& second);

    // Solve, and ThrowOutOfReach when the point is out of reach.
    static void SolveOrThrow(float wx, float wy, float shoulderX, float link1, float link2, bool elbow,
                             bool& reachReported, float& first, float& second);

    // Logs "InvKin: OutofReach" at INFO unless reachReported is set, sets it
    // and throws the short OutOfReachException ("Out of reach").
    [[noreturn]] static void ThrowOutOfReach(bool& reachReported);

    // One link of a kinematic chain, Trans(x, y, z) * Rot(axis, angleDeg): the
    // rotation about the axis (set with SetRotationDeg) and the translation in
    // one matrix.
    static DataTypes::Matrix44 Link(float x, float y, float z, DataTypes::Matrix44::Axis axis, double angleDeg);
};

} // namespace Velkor::Kinematic
