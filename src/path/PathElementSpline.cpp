/*
 * Blends between two motions with Bezier curves for the position, the tool x and z axes and the
 * external axes, all read at one shared parameter u. InitSpline fills the curves and notes which
 * of them are constant, and PrepareAcceleration builds the table that links time to u. GetPosition
 * then looks up u for a time, and StateAtParameter evaluates the curves there and rebuilds an
 * orthonormal pose. InitSpline has to come first, because the planning reads the control points
 * and speeds it stores.
 */
#include "path/PathElementSpline.h"

#include <algorithm>
#include <optional>

namespace Velkor::Programs {

using DataTypes::BezierCasteljau;
using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

constexpr const char* OWNER = "PathElementSpline";
// Control point groups.
constexpr std::size_t POSITIONS = 0;
// Each group has four slots, so the group's start plus the slot gives the index: the end point of
// the x axes is 4 + 3 = 7.
constexpr std::size_t X_AXES = 4;
constexpr std::size_t Z_AXES = 8;
constexpr std::size_t EXTERNALS = 12;

Vector3 Column(const Matrix44& m, int column)
{
    return {m(0, column), m(1, column), m(2, column)};
}

Vector3 Externals(const RobotState& state)
{
    return {state.jointsSetPoint[6], state.jointsSetPoint[7], state.jointsSetPoint[8]};
}

// Unit vector, or v itself when it has no direction.
Vector3 UnitOrSelf(const Vector3& v)
{
    return v.Normalized().value_or(v);
}

Vector3 Evaluate(const BezierCasteljau& curve, float u)
{
    float point[3];
    curve.Interpolate(u, point);
    return {point[0], point[1], point[2]};
}

// All control points alike: the curve's every point is the same, whatever
// the parameter in 0 ... 1 (each step of its evaluation, a fused
// multiply-add of a zero difference, gives its value back).
bool Fixed(const BezierCasteljau& curve)
{
    const std::vector<float>& values = curve.GetControlValues();
    const auto dimension = static_cast<std::size_t>(curve.GetDimension());
    // Each value is compared with the same coordinate of the first point: in dimension 3, value 7
    // with value 1. Written as a negated equality, so a NaN makes the curve count as not fixed.
    for (std::size_t i = dimension; i < values.size(); ++i)
        if (!(values[i] == values[i % dimension]))
            return false;
    return true;
}

// Rotation axes of the blended x and z axes: neither unit nor perpendicular
// as blended, rebuilt orthonormal.
void Orthonormal(const Vector3& zBlended, const Vector3& xBlended, Vector3& x, Vector3& y, Vector3& z)
{
    // z keeps its blended direction and x takes the whole correction. With z = (0, 0, 1) and x
    // leaning towards it as (1, 0, 1), y becomes (0, 1, 0) and x becomes (1, 0, 0).
    z = UnitOrSelf(zBlended);
    x = UnitOrSelf(xBlended);
    y = UnitOrSelf(Vector3::Cross(z, x));
    x = UnitOrSelf(Vector3::Cross(y, z));
}

} // namespace

PathElementSpline::PathElementSpline(int commandIndex_, int successorIndex_)
    : PathElementSplineBase(commandIndex_, successorIndex_)
{
}

void PathElementSpline::InitSpline(const RobotState& p0, const RobotState& p1, const RobotState& p2, float velocity,
                                   float velStart_, float velEnd_, float, float, float)
{
    StartCurves(velocity, velStart_, velEnd_);
    AddControlPoint(0, p0, true);
    AddControlPoint(1, p1, true);
    // The end point takes slot 3 and slot 2 stays unfilled, so both forms keep their end in the
    // same slot for PrepareAcceleration and ToString.
    AddControlPoint(3, p2, true);
    NoteFixedCurves();
}

// The position curve gets four points and becomes cubic, while the axis and external curves get
// three and stay quadratic.
void PathElementSpline::InitSpline(const RobotState& p0, const RobotState& p1, const RobotState& p2,
                                   const RobotState& p3, float velocity, float velStart_, float velEnd_, float,
                                   float, float)
{
    StartCurves(velocity, velStart_, velEnd_);
    AddControlPoint(0, p0, true);
    AddControlPoint(1, p1, true);
    // p2 differs from p1 only in its position.
    AddControlPoint(2, p2, false);
    AddControlPoint(3, p3, true);
    NoteFixedCurves();
}

void PathElementSpline::StartCurves(float velocity, float velStart_, float velEnd_)
{
    // Room for the four-point form at once: the curves grow by no steps.
    for (BezierCasteljau* curve : {&positionCurve, &xAxisCurve, &zAxisCurve, &externalCurve}) {
        *curve = BezierCasteljau(3);
        curve->ReservePoints(4);
    }
    vel = velocity;
    velStart = velStart_;
    velEnd = velEnd_;
    // Cleared because the curves have just been replaced; NoteFixedCurves decides again once the
    // new points are in.
    fixedAxes = false;
    fixedExternals = false;
}

void PathElementSpline::NoteFixedCurves()
{
    // Has to run after the last control point is added. The pose axes are rebuilt from both curves
    // together, so they can be computed once here only if both are constant.
    fixedAxes = Fixed(xAxisCurve) && Fixed(zAxisCurve);
    if (fixedAxes)
        Orthonormal(Evaluate(zAxisCurve, 0.0f), Evaluate(xAxisCurve, 0.0f), fixedX, fixedY, fixedZ);
    fixedExternals = Fixed(externalCurve);
    if (fixedExternals)
        fixedExternal = Evaluate(externalCurve, 0.0f);
}

void PathElementSpline::AddControlPoint(std::size_t slot, const RobotState& state, bool withAxes)
{
    controlPoints[POSITIONS + slot] = state.pose.GetTranslation();
    controlPoints[X_AXES + slot] = Column(state.pose, 0);
    controlPoints[Z_AXES + slot] = Column(state.pose, 2);
    controlPoints[EXTERNALS + slot] = Externals(state);
    positionCurve.AddStartPoint(controlPoints[POSITIONS + slot]);
    // The control point arrays are filled either way; without axes only the position curve grows.
    if (withAxes) {
        xAxisCurve.AddStartPoint(controlPoints[X_AXES + slot]);
        zAxisCurve.AddStartPoint(controlPoints[Z_AXES + slot]);
        externalCurve.AddStartPoint(controlPoints[EXTERNALS + slot]);
    }
}

float PathElementSpline::GetVelOnSpline(float u) const
{
    // Keeps a parameter slightly above 1 from extrapolating beyond velEnd. From 100 to 50, u =
    // 0.25 gives 87.5.
    u = std::min(u, 1.0f);
    return velStart * (1.0f - u) + velEnd * u;
}

void PathElementSpline::CreateLookUpTable(int, double* duration, double* length)
{
    BuildLookUpTable(positionCurve, [this](float u) { return GetVelOnSpline(u); }, duration, length);
}

void PathElementSpline::PrepareAcceleration()
{
    RequireSpeed(OWNER, "velStart", velStart);
    RequireSpeed(OWNER, "velEnd", velEnd);
    // Reset first, since a blend is planned twice and the second pass must not inherit the timing
    // choice of the first.
    rateTiming = false;
    if (timedByParameter && velStart + velEnd > 0.0f) {
        // Derivatives of the position curve at its ends (quadratic or cubic).
        const bool cubic = positionCurve.GetNumberOfPoints() == 4;
        const float degree = cubic ? 3.0f : 2.0f;
        const Vector3& p0 = controlPoints[POSITIONS];
        const Vector3& p1 = controlPoints[POSITIONS + 1];
        // The neighbour of the end point is slot 2 in the cubic form but slot 1 in the quadratic
        // one, where slot 2 is not filled.
        const Vector3& beforeEnd = controlPoints[POSITIONS + (cubic ? 2 : 1)];
        const Vector3& p3 = controlPoints[POSITIONS + 3];
        const Vector3 entry = p1 - p0;
        const Vector3 exit = p3 - beforeEnd;
        // A Bezier curve's derivative at an end is its degree times the step to the neighbouring
        // control point: a first step of 10 mm on a cubic gives 30 mm per unit of u.
        const double entryTangent = degree * entry.Length();
        const double exitTangent = degree * exit.Length();
        const double turnCosine = static_cast<double>(entry.x * exit.x + entry.y * exit.y + entry.z * exit.z) /
                                  (entry.Length() * exit.Length());
        if (TimedByRate(entryTangent, exitTangent, turnCosine)) {
            // Speed divided by tangent length is the rate of u per second, and the factor 1000
            // makes it per millisecond: 60 mm/s over a tangent of 30 gives 0.002 per ms.
            BuildRateTable(positionCurve, velStart / entryTangent / 1000.0, velEnd / exitTangent / 1000.0,
                           &splineDuration, &splineLength);
            return;
        }
    }
    // Reached when timing by parameter is off, when both end speeds are 0 or when TimedByRate
    // declines; the table then follows the speed from GetVelOnSpline.
    CreateLookUpTable(100, &splineDuration, &splineLength);
}

bool PathElementSpline::GetPosition(float tMs, RobotState& out) const
{
    // This class's own range (no dispatch: the calls run on every set-point).
    StateAtParameter(CurveParameterAt(tMs), out);
    return !PathElementSpline::IsTimeInRange(tMs);
}

float PathElementSpline::CurveParameterAt(float tMs) const
{
    // A time before the start also maps to 1, so samples outside the range give the end of the
    // blend.
    return PathElementSpline::IsTimeInRange(tMs) ? ParameterAt(tMs) : 1.0f;
}

void PathElementSpline::StateAtParameter(float u, RobotState& out) const
{
    // The stored axes stand unless the axis curves vary, which saves two curve evaluations and the
    // rebuild on each sample.
    Vector3 x = fixedX;
    Vector3 y = fixedY;
    Vector3 z = fixedZ;
    if (!fixedAxes)
        Orthonormal(Evaluate(zAxisCurve, u), Evaluate(xAxisCurve, u), x, y, z);
    out.pose = Matrix44(x, y, z, Evaluate(positionCurve, u));
    // Comes after the pose is written, since the angles are taken from it.
    if (sampleAngles)
        out.UpdateABC();
    const Vector3 externals = fixedExternals ? fixedExternal : Evaluate(externalCurve, u);
    // Only the three external slots are written; slots 0 to 5 keep what the caller had in them.
    out.jointsSetPoint[6] = externals.x;
    out.jointsSetPoint[7] = externals.y;
    out.jointsSetPoint[8] = externals.z;
}

float PathElementSpline::GetVel() const
{
    return std::max(velStart, velEnd);
}

bool PathElementSpline::IsTimeInRange(float tMs) const
{
    return tMs >= 0.0f && tMs < splineDuration;
}

std::string PathElementSpline::ToString() const
{
    return "PathElementSpline from " + controlPoints[POSITIONS].ToString() + " to " +
           controlPoints[POSITIONS + 3].ToString();
}

} // namespace Velkor::Programs
