#pragma once

#include <array>
#include <string>

#include "foundation/BezierCasteljau.h"
#include "foundation/RobotState.h"
#include "foundation/VectorN.h"
#include "path/PathElementSplineBase.h"

namespace Velkor::Programs {

// Euclidean norm of the nine floats at v.
float Magnitude(const float* v);

// The blend of a joint-space path: one Bézier curve through three joint
// vectors (blend start, corner, blend end) in the nine joint slots. vel,
// velStart and velEnd are fractions of the joint maximum velocities; the
// speed along the curve changes linearly in the curve parameter from
// entrySpeed to exitSpeed (joint units per s). Contract as PathElement.
class PathElementSpline6 : public PathElementSplineBase {
public:
    PathElementSpline6(int commandIndex, int successorIndex);

    std::string GetType() const override { return "Spline"; }
    // Entry and exit velocities, then the look-up table. A speed below 0 or
    // not finite throws std::invalid_argument.
    void PrepareAcceleration() override;
    // The nine target joints of out at tMs; the blend's end and true outside
    // 0 <= tMs < splineDuration.
    bool GetPosition(float tMs, DataTypes::RobotState& out) const override;
    float GetVel() const override { return vel; }
    float GetDuration() const override { return static_cast<float>(splineDuration); }
    bool IsTimeInRange(float tMs) const override;
    // "PathElementSpline6 from (j0, ..., j8) to (j0, ..., j8)", two decimals.
    std::string ToString() const override;
    // The nine target joints of each state become the control points.
    void InitSpline(const DataTypes::RobotState& p0, const DataTypes::RobotState& p1,
                    const DataTypes::RobotState& p2, float velocity, float velStart, float velEnd, float, float,
                    float) override;

    // Speed at curve parameter u (at most 1).
    float GetVelOnSpline(float u) const;
    // Fills lookUpTable and returns its totals; the first argument is not used.
    void CreateLookUpTable(int, double* duration, double* length);
    // The speeds (joint units per s) the neighbouring moves have where they
    // meet the blend; PrepareAcceleration then starts and ends the blend at
    // them instead of the speeds it derives from velStart and velEnd, so the
    // joints' velocities carry on without a step at the joins.
    void SetJoinSpeeds(double entry, double exit);

    DataTypes::BezierCasteljau jointCurve{9};
    double splineLength = 50.0;
    // ms
    double splineDuration = 1.0;
    // Velocity of each joint at the blend's start and end: along that side of
    // the corner, the side's leading joint at its full share.
    std::array<float, 9> entryVelocity{};
    std::array<float, 9> exitVelocity{};
    double entrySpeed = 0.0;
    double exitSpeed = 0.0;
    bool joinSpeedsGiven = false;
    double joinEntrySpeed = 0.0;
    double joinExitSpeed = 0.0;
    // Blend start, corner, blend end.
    std::array<DataTypes::VectorN, 3> controlPoints{DataTypes::VectorN(9), DataTypes::VectorN(9),
                                                    DataTypes::VectorN(9)};
};

} // namespace Velkor::Programs
