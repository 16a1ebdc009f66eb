#include "path/CircleParameters.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi; // 6.283185307179586
// Smallest travel angle of the angle form (rad).
constexpr double MIN_ANGLE = 0.001;

[[noreturn]] void Fail(const char* reason)
{
    throw std::runtime_error(std::string("CommandCircular: ") + reason);
}

bool IsFinite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Points far out can overflow in the products: no usable circle either.
void RequireFinite(bool finite)
{
    if (!finite)
        Fail("Invalid definition of circle, value is not finite");
}

float SquaredDistance(const Vector3& a, const Vector3& b)
{
    const Vector3 d = a - b;
    return Vector3::Dot(d, d);
}

} // namespace

CircleParameters::CircleParameters(const Vector3& p1_, const Vector3& p2_, const Vector3& p3_)
    : p1(p1_)
    , p2(p2_)
    , p3(p3_)
{
    RequireFinite(IsFinite(p1) && IsFinite(p2) && IsFinite(p3));
    CalculateCircle(p1, p2, p3);

    const std::optional<Vector3> a = (p1 - center).Normalized();
    if (!a)
        Fail("Could not calculate circle, P1 is at circle center");
    const std::optional<Vector3> b = (p3 - center).Normalized();
    if (!b)
        Fail("Could not calculate circle, P3 is at circle center");
    totalAngle = Vector3::Angle(*a, *b);

    // Quarter turn ahead of P1 and behind it: P3 nearer the one behind lies
    // beyond the half turn.
    const float r = static_cast<float>(radius);
    const Vector3 ahead = circleFrame * Vector3(r, 0.0f, 0.0f);
    const Vector3 behind = circleFrame * Vector3(-r, 0.0f, 0.0f);
    if (SquaredDistance(p3, behind) < SquaredDistance(p3, ahead))
        totalAngle = TWO_PI - totalAngle;
}

CircleParameters::CircleParameters(const Vector3& p1_, const Vector3& p2_, const Vector3& p3_, double angleDeg)
    : p1(p1_)
    , p2(p2_)
    , p3(p3_)
{
    RequireFinite(IsFinite(p1) && IsFinite(p2) && IsFinite(p3) && std::isfinite(angleDeg));
    CalculateCircle(p1, p2, p3);
    totalAngle = angleDeg * std::numbers::pi / 180.0;
    if (std::fabs(totalAngle) < MIN_ANGLE)
        Fail("Invalid definition of circle, target angle is 0");
}

void CircleParameters::CalculateCircle(const Vector3& a, const Vector3& b, const Vector3& c)
{
    const Vector3 m12 = (a + b) / 2.0f;
    const Vector3 m23 = (b + c) / 2.0f;
    const Vector3 n = Vector3::Cross(c - a, b - a);
    const std::optional<Vector3> unitNormal = n.Normalized();
    if (!unitNormal)
        Fail("Invalid definition of circle, points are in line");
    normal = *unitNormal;
    RequireFinite(IsFinite(normal));

    // Perpendicular bisectors in the plane; their crossing is the centre.
    const Vector3 d1 = Vector3::Cross(n, b - a);
    const Vector3 d2 = Vector3::Cross(n, b - c);
    Vector3 solution;
    if (!Matrix44(d1, d2, m23 - m12, Vector3()).SolveLinear2(solution))
        Fail("Could not calculate center of circle");
    center = m12 + d1 * solution.x;
    radius = (center - a).Length();
    RequireFinite(IsFinite(center) && std::isfinite(radius));

    const std::optional<Vector3> u = (a - center).Normalized();
    if (!u)
        Fail("Could not calculate circle, P1 is at circle center");
    circleFrame = Matrix44(Vector3::Cross(*u, normal), *u, normal, center);
}

Vector3 CircleParameters::CalculatePosition(double angle) const
{
    const float s = static_cast<float>(std::sin(angle));
    const float c = static_cast<float>(std::cos(angle));
    return circleFrame * (Vector3(s, c, 0.0f) * radius);
}

Vector3 CircleParameters::CalculateDirection(double angle) const
{
    if (!std::isfinite(angle))
        Fail("Could not calculate circle direction, invalid translation matrix");
    const Vector3 local(static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle)), 0.0f);
    Matrix44 rotation = circleFrame;
    rotation.SetTranslation(0.0f, 0.0f, 0.0f);
    const std::optional<Vector3> direction = (rotation * local).Normalized();
    if (!direction)
        Fail("Could not calculate circle direction, invalid translation matrix");
    return totalAngle < 0.0 ? -*direction : *direction;
}

} // namespace Velkor::Programs
