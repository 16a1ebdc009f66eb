/*
 * Does the arithmetic, rotations and frame building for a vector of three floats. Dot, Cross and
 * Length carry the geometry: Normalized divides by Length, GramSchmidt alternates projections with
 * Normalized, and CreateCoordSystem derives its axes from cross products. Degenerate input ends
 * differently: Normalized returns nothing, GramSchmidt turns that into a zero vector, and
 * CreateCoordSystem throws before it has changed an argument.
 */
#include "foundation/Vector3.h"

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace DataTypes {

namespace {
constexpr double kDegToRad = 3.141592653589793 / 180.0;
constexpr double kRadToDeg = 180.0 / 3.141592653589793;
// A length equal to this still counts as zero, since the tests ask for strictly more.
constexpr float kZeroLength = 1e-4f;
} // namespace

Vector3& Vector3::operator+=(const Vector3& o)
{
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
}

Vector3& Vector3::operator-=(const Vector3& o)
{
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
}

Vector3 Vector3::operator*(float f) const
{
    return {x * f, y * f, z * f};
}

Vector3 Vector3::operator*(double f) const
{
    return {static_cast<float>(x * f), static_cast<float>(y * f), static_cast<float>(z * f)};
}

Vector3 Vector3::operator/(float f) const
{
    return {x / f, y / f, z / f};
}

Vector3 Vector3::operator/(double f) const
{
    return {static_cast<float>(x / f), static_cast<float>(y / f), static_cast<float>(z / f)};
}

float& Vector3::operator[](unsigned int i)
{
    switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    default: throw std::out_of_range("vector component out of range");
    }
}

const float& Vector3::operator[](unsigned int i) const
{
    switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    default: throw std::out_of_range("vector component out of range");
    }
}

float Vector3::Length() const
{
    return std::sqrt(x * x + y * y + z * z);
}

float Vector3::Dot(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector3 Vector3::Cross(const Vector3& a, const Vector3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Vector3::Cos(const Vector3& a, const Vector3& b)
{
    const float la = a.Length();
    const float lb = b.Length();
    const float product = la * lb;
    // Tests the product of the lengths, the value divided by below, so one tiny vector can still
    // pass beside a long one.
    if (std::fabs(static_cast<double>(product)) < 1e-8)
        return 0.0f;
    // Opposite directions count like equal ones: (1, 0, 0) and (-1, 0, 0) give 1, not -1.
    return std::fabs(Dot(a, b)) / product;
}

float Vector3::Angle(const Vector3& a, const Vector3& b)
{
    // Rounding can push the dot product of two unit vectors just past 1, where acos would return
    // NaN.
    const double d = std::clamp(static_cast<double>(Dot(a, b)), -1.0, 1.0);
    return static_cast<float>(std::acos(d));
}

void Vector3::RotateXRad(float angle)
{
    const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
    // Both new components come from the old y and z; storing y first would feed the rotated value
    // into z.
    const float ny = c * y - s * z;
    const float nz = s * y + c * z;
    y = ny;
    z = nz;
}

void Vector3::RotateYRad(float angle)
{
    const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
    // The sine signs are swapped against the X and Z rotations because a right-handed turn about y
    // carries z towards x: 90 degrees takes (0, 0, 1) to about (1, 0, 0).
    const float nx = c * x + s * z;
    const float nz = -s * x + c * z;
    x = nx;
    z = nz;
}

void Vector3::RotateZRad(float angle)
{
    const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
    const float nx = c * x - s * y;
    const float ny = s * x + c * y;
    x = nx;
    y = ny;
}

void Vector3::RotateXDeg(float angle)
{
    RotateXRad(static_cast<float>(angle * kDegToRad));
}

void Vector3::RotateYDeg(float angle)
{
    RotateYRad(static_cast<float>(angle * kDegToRad));
}

void Vector3::RotateZDeg(float angle)
{
    RotateZRad(static_cast<float>(angle * kDegToRad));
}

std::optional<Vector3> Vector3::Normalized() const
{
    const float length = Length();
    // The upper bound sends an infinite length on to the cases below; a NaN length fails both
    // comparisons and goes there too.
    if (length > kZeroLength && length <= std::numeric_limits<float>::max())
        return Vector3(x / length, y / length, z / length);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return Vector3(nan, nan, nan);
    }
    if (length > kZeroLength) {
        // The squares overflowed (components above about 1.8e19): scale by the
        // largest component first, then normalise what is left.
        const float largest = std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
        // Example: (3e20, 4e20, 0) becomes (0.75, 1, 0) with length 1.25, which gives (0.6, 0.8,
        // 0).
        const Vector3 scaled(x / largest, y / largest, z / largest);
        const float scaledLength = scaled.Length();
        return Vector3(scaled.x / scaledLength, scaled.y / scaledLength, scaled.z / scaledLength);
    }
    return std::nullopt;
}

void Vector3::GramSchmidt(Vector3& a, Vector3& b, Vector3& c)
{
    // The order matters: a keeps its direction, while b and c give up their share along the
    // vectors before them. A zero a makes its projections zero, so b and c are then not changed by
    // it.
    a = a.Normalized().value_or(Vector3());

    // With a = (1, 0, 0), b = (1, 1, 0) loses its x part and becomes (0, 1, 0).
    b = b - a * Dot(b, a);
    b = b.Normalized().value_or(Vector3());

    c = c - a * Dot(c, a) - b * Dot(c, b);
    c = c.Normalized().value_or(Vector3());
}

void Vector3::CreateCoordSystem(Vector3& x, Vector3& up, Vector3& third)
{
    const float lx = x.Length();
    // Written as a negated "greater than" so that a NaN length is refused as well.
    if (!(lx > kZeroLength))
        throw std::invalid_argument("could not create coordinate system, vector x is 0");
    const float lu = up.Length();
    if (!(lu > kZeroLength))
        throw std::invalid_argument("could not create coordinate system, vector up is 0");

    const Vector3 xn = x / lx;
    Vector3 un = up / lu;

    const double cosine = std::fabs(Dot(xn, un)) / (xn.Length() * un.Length());
    // The cosine is absolute, so the angle lies between 0 and 90 degrees and a hint pointing
    // against x also counts as nearly parallel. The cap at 1 keeps rounding from making acos
    // return NaN.
    const float angleDeg = static_cast<float>(std::acos(std::min(cosine, 1.0)) * kRadToDeg);
    if (angleDeg < 5.0f)
        un = Vector3(1.0f, 0.0f, 0.0f);

    // The order of the factors fixes the handedness: x = (1, 0, 0) and up = (0, 0, 1) give third =
    // (0, 1, 0), and x cross third is (0, 0, 1) again. The new up is perpendicular to x even when
    // the hint was not.
    third = Cross(un, xn);
    up = Cross(xn, third);
    x = xn;
}

std::string Vector3::ToString() const
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "(%.1lf, %.1lf, %.1lf)", static_cast<double>(x),
                  static_cast<double>(y), static_cast<double>(z));
    return buffer;
}

} // namespace DataTypes
