#pragma once

#include <array>
#include <string>

#include "foundation/BezierCasteljau.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "path/PathElementSplineBase.h"

namespace Velkor::Programs {

// The blend of a cartesian path: Bézier curves of the tool position, of the
// tool's x and z axes and of the external axes E1 to E3 through three control
// points (blend start, corner, blend end) or, next to an arc, four (the
// position curve only; the others take p0, p1 and p3). The speed along the
// position curve changes linearly in the curve parameter from velStart to
// velEnd (mm/s). Contract, units and threads as PathElement.
class PathElementSpline : public PathElementSplineBase {
public:
    PathElementSpline(int commandIndex, int successorIndex);

    std::string GetType() const override { return "Spline"; }
    // Builds the look-up table. A velStart or velEnd below 0 or not finite
    // throws std::invalid_argument.
    void PrepareAcceleration() override;
    // Pose (orthonormal rotation, A, B, C) and external axes at tMs; the blend's
    // end and true outside 0 <= tMs < splineDuration.
    bool GetPosition(float tMs, DataTypes::RobotState& out) const override;
    // The larger of velStart and velEnd.
    float GetVel() const override;
    float GetDuration() const override { return static_cast<float>(splineDuration); }
    bool IsTimeInRange(float tMs) const override;
    // "PathElementSpline from (x, y, z) to (x, y, z)", first and last position.
    std::string ToString() const override;
    // Three-point form: each state's translation, x and z axis (rotation
    // columns 0 and 2) and E1 to E3; stores the velocities.
    void InitSpline(const DataTypes::RobotState& p0, const DataTypes::RobotState& p1,
                    const DataTypes::RobotState& p2, float velocity, float velStart, float velEnd, float, float,
                    float) override;
    // Four-point form: a cubic position curve through the four translations;
    // the axis and external curves through p0, p1 and p3.
    void InitSpline(const DataTypes::RobotState& p0, const DataTypes::RobotState& p1,
                    const DataTypes::RobotState& p2, const DataTypes::RobotState& p3, float velocity,
                    float velStart, float velEnd, float, float, float);

    // The curve parameter GetPosition takes at tMs (1 outside the blend),
    // and the pose and external axes it writes for a curve parameter u:
    // GetPosition(t) is StateAtParameter(CurveParameterAt(t)). Neither
    // allocates.
    float CurveParameterAt(float tMs) const;
    void StateAtParameter(float u, DataTypes::RobotState& out) const;

    // Speed (mm/s) at curve parameter u (at most 1).
    float GetVelOnSpline(float u) const;
    // Fills lookUpTable and returns its totals; the first argument is not used.
    void CreateLookUpTable(int, double* duration, double* length);

    DataTypes::BezierCasteljau positionCurve{3};
    DataTypes::BezierCasteljau xAxisCurve{3};
    DataTypes::BezierCasteljau zAxisCurve{3};
    DataTypes::BezierCasteljau externalCurve{3};
    double splineLength = 50.0;
    // ms
    double splineDuration = 1.0;
    // Four positions, four x axes, four z axes, four external-axis triples; the
    // three-point form leaves the third of each group empty.
    std::array<DataTypes::Vector3, 16> controlPoints{};
    // Set by the path generator: the blend is timed by its curve parameter
    // (see BuildRateTable), from velStart to velEnd along the curve's
    // tangents, so the tool's velocity carries on without a step, also where
    // the path turns back on itself. Falls back to the look-up table when a
    // side of the blend has no length.
    bool timedByParameter = false;

private:
    // Empty curves and the blend's velocities.
    void StartCurves(float velocity, float velStart, float velEnd);
    // The state's position, axes and external axes as control points of the
    // given slot; all curves take them, or the position curve alone.
    void AddControlPoint(std::size_t slot, const DataTypes::RobotState& state, bool withAxes);
    // After the control points: notes the axes and external axes of a blend
    // whose control points all share them (a blend that keeps the tool's
    // orientation), which GetPosition then takes as they are.
    void NoteFixedCurves();
    // The orthonormal axes GetPosition builds, the same at every point of
    // the blend; valid when fixedAxes is set.
    bool fixedAxes = false;
    DataTypes::Vector3 fixedX;
    DataTypes::Vector3 fixedY;
    DataTypes::Vector3 fixedZ;
    bool fixedExternals = false;
    DataTypes::Vector3 fixedExternal;
};

} // namespace Velkor::Programs
