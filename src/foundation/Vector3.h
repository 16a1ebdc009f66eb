#pragma once

#include <optional>
#include <string>

namespace DataTypes {

// A point or direction in cartesian space: positions in millimetres, orientation
// triples in degrees, axis vectors of frames. A plain value of three floats.
class Vector3 {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    constexpr Vector3() = default;
    constexpr Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    // Component-wise sum and difference, sign flip.
    Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vector3 operator-() const { return {-x, -y, -z}; }
    Vector3& operator+=(const Vector3& o);
    Vector3& operator-=(const Vector3& o);

    // Scaling. The double forms compute in double and round each component to float.
    // Division is not guarded against zero.
    Vector3 operator*(float f) const;
    Vector3 operator*(double f) const;
    Vector3 operator/(float f) const;
    Vector3 operator/(double f) const;

    // Component 0, 1 or 2; any other index throws std::out_of_range.
    float& operator[](unsigned int i);
    const float& operator[](unsigned int i) const;

    // Euclidean length, computed in float.
    float Length() const;

    static float Dot(const Vector3& a, const Vector3& b);
    // a × b
    static Vector3 Cross(const Vector3& a, const Vector3& b);
    // Absolute cosine of the angle between a and b; 0 when either is (nearly) zero.
    static float Cos(const Vector3& a, const Vector3& b);
    // Angle in radians between two unit vectors (not normalised here).
    static float Angle(const Vector3& a, const Vector3& b);

    // Right-handed rotations of this vector in place.
    void RotateXRad(float angle);
    void RotateYRad(float angle);
    void RotateZRad(float angle);
    void RotateXDeg(float angle);
    void RotateYDeg(float angle);
    void RotateZDeg(float angle);

    // This vector scaled to unit length, or nothing when its length is 1e-4 or
    // less. Components too large to square (up to the largest float) are scaled
    // first; a vector with a NaN or infinite component gives (NaN, NaN, NaN).
    std::optional<Vector3> Normalized() const;

    // Classical Gram-Schmidt in place; a vector that degenerates becomes (0, 0, 0).
    static void GramSchmidt(Vector3& a, Vector3& b, Vector3& c);
    // Builds x (unit), third and up (not normalised) of a right-handed frame from a
    // direction x and an up hint. Throws std::invalid_argument for a zero x or up.
    static void CreateCoordSystem(Vector3& x, Vector3& up, Vector3& third);

    // "(x, y, z)" with one decimal each.
    std::string ToString() const;
};

} // namespace DataTypes
