#include "path/CircleParameters.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi; // 6.283185307179586
// Smallest travel angle of the angle form (rad).
constexpr double MIN_ANGLE = 0.001;

using Exact = std::array<double, 3>;

[[noreturn]] void Fail(const char* reason)
{
    throw std::runtime_error(std::string("CommandCircular: ") + reason);
}

bool IsFinite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool IsFinite(const Exact& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Points far out can overflow in the products: no usable circle either.
void RequireFinite(bool finite)
{
    if (!finite)
        Fail("Invalid definition of circle, value is not finite");
}

Exact ToExact(const Vector3& v)
{
    return {v.x, v.y, v.z};
}

Vector3 ToVector(const Exact& v)
{
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

Exact operator-(const Exact& a, const Exact& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Exact operator+(const Exact& a, const Exact& b)
{
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

Exact operator*(const Exact& a, double k)
{
    return {a[0] * k, a[1] * k, a[2] * k};
}

double Dot(const Exact& a, const Exact& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Exact Cross(const Exact& a, const Exact& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double Length(const Exact& a)
{
    return std::sqrt(Dot(a, a));
}

} // namespace

CircleParameters::CircleParameters(const Vector3& p1_, const Vector3& p2_, const Vector3& p3_)
    : p1(p1_)
    , p2(p2_)
    , p3(p3_)
{
    RequireFinite(IsFinite(p1) && IsFinite(p2) && IsFinite(p3));
    CalculateCircle(p1, p2, p3);

    // The angle of P3 from P1 in the travel sense, 0 to 2π: P1 lies on the
    // frame's y axis, the travel at P1 along its x axis.
    const Exact toP3 = ToExact(p3) - exactCenter;
    const double ahead = Dot(toP3, exactX);
    const double along = Dot(toP3, exactY);
    if (!(std::hypot(ahead, along) > 0.0))
        Fail("Could not calculate circle, P3 is at circle center");
    totalAngle = std::atan2(ahead, along);
    if (totalAngle < 0.0)
        totalAngle += TWO_PI;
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
    const Exact first = ToExact(a);
    const Exact toHelper = ToExact(b) - first;
    const Exact toEnd = ToExact(c) - first;
    // n = (P3 − P1) × (P2 − P1); its length is the chord's length times the
    // helper's distance from the chord's line.
    const Exact n = Cross(toEnd, toHelper);
    const double chord = Length(toEnd);
    const double doubleArea = Length(n);
    RequireFinite(std::isfinite(doubleArea) && std::isfinite(chord));
    if (!(chord > IN_LINE_TOLERANCE) || !(doubleArea > IN_LINE_TOLERANCE * chord))
        Fail("Invalid definition of circle, points are in line");
    const Exact unitNormal = n * (1.0 / doubleArea);

    // The circumcentre: P1 + ((|b|² c − |c|² b) × (b × c)) / (2 |b × c|²) with
    // b, c the helper and the end seen from P1.
    const Exact bc = Cross(toHelper, toEnd);
    const double denominator = 2.0 * Dot(bc, bc);
    const Exact offset =
        Cross(toEnd * Dot(toHelper, toHelper) - toHelper * Dot(toEnd, toEnd), bc) * (1.0 / denominator);
    if (!(denominator > 0.0) || !IsFinite(offset))
        Fail("Could not calculate center of circle");
    exactCenter = first + offset;
    radius = Length(offset);
    RequireFinite(IsFinite(exactCenter) && std::isfinite(radius));
    if (!(radius > 0.0))
        Fail("Could not calculate circle, P1 is at circle center");

    exactY = (first - exactCenter) * (1.0 / radius);
    exactX = Cross(exactY, unitNormal);
    center = ToVector(exactCenter);
    normal = ToVector(unitNormal);
    RequireFinite(IsFinite(center)); // a centre beyond the range of float
    circleFrame = Matrix44(ToVector(exactX), ToVector(exactY), normal, center);
}

Vector3 CircleParameters::CalculatePosition(double angle) const
{
    return ToVector(exactCenter + exactX * (radius * std::sin(angle)) + exactY * (radius * std::cos(angle)));
}

Vector3 CircleParameters::CalculateDirection(double angle) const
{
    if (!std::isfinite(angle))
        Fail("Could not calculate circle direction, invalid translation matrix");
    // x and y are orthonormal: the tangent is a unit vector already.
    const Exact direction = exactX * std::cos(angle) - exactY * std::sin(angle);
    return ToVector(totalAngle < 0.0 ? direction * -1.0 : direction);
}

} // namespace Velkor::Programs
