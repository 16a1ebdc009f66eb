#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "foundation/Vector3.h"
#include "foundation/VectorN.h"

namespace DataTypes {

// The pose type: a 4x4 single-precision homogeneous transform, row-major.
// Points are column vectors, a point p maps to R*p + t. Orientation angles
// A, B, C (degrees) describe R = Rz(A) * Ry(B) * Rx(C).
//
// Composition order: a * b means "apply a, then b", that is the conventional
// product b*a.
class Matrix44 {
public:
    enum Axis : int { X = 0, Y = 1, Z = 2 };

    // Identity.
    Matrix44() : m_Values{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
    // Columns x, y, z, t as given (not normalised), bottom row (0, 0, 0, 1).
    Matrix44(const Vector3& x, const Vector3& y, const Vector3& z, const Vector3& t);

    // Element (row, column); indices outside 0..3 throw std::out_of_range.
    // Inline: the kinematic chains fill their matrices element by element.
    float operator()(int row, int column) const
    {
        if (static_cast<unsigned int>(row) > 3u || static_cast<unsigned int>(column) > 3u)
            ThrowIndexOutOfRange();
        return m_Values[static_cast<std::size_t>(row * 4 + column)];
    }
    float& operator()(int row, int column)
    {
        if (static_cast<unsigned int>(row) > 3u || static_cast<unsigned int>(column) > 3u)
            ThrowIndexOutOfRange();
        return m_Values[static_cast<std::size_t>(row * 4 + column)];
    }

    void SetTranslation(float x, float y, float z)
    {
        m_Values[3] = x;
        m_Values[7] = y;
        m_Values[11] = z;
    }
    void SetTranslation(const Vector3& t) { SetTranslation(t.x, t.y, t.z); }
    Vector3 GetTranslation() const { return {m_Values[3], m_Values[7], m_Values[11]}; }
    float Trace3x3() const;
    // Transposes all sixteen elements in place.
    void Transpose();
    // All elements within tolerance and finite on both sides.
    bool Equals(const Matrix44& other, float tolerance) const;
    // Four lines "( v v v v )" with three decimals.
    std::string ToString() const;

    // a * b: apply a, then b (the conventional b*a).
    Matrix44 operator*(const Matrix44& b) const
    {
        Matrix44 result;
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                float sum = 0.0f;
                for (std::size_t k = 0; k < 4; ++k)
                    sum += b.m_Values[i * 4 + k] * m_Values[k * 4 + j];
                result.m_Values[i * 4 + j] = sum;
            }
        }
        return result;
    }
    // R*p + t.
    Vector3 operator*(const Vector3& p) const;
    // Full 4x4 product with a vector of exactly four values (else std::length_error).
    VectorN operator*(const VectorN& v) const;

    // Rotation block about one axis; the translation stays. An unknown axis changes nothing.
    void SetRotationDeg(Axis axis, double angle);
    void SetRotationRad(Axis axis, double angle);
    // Rotation block Rz(a) * Ry(b) * Rx(c), angles in degrees.
    void SetRotationABCDeg(double a, double b, double c);
    void GetABCDeg(float* a, float* b, float* c) const;
    // Rotates the orientation about an axis of the outer frame by angle degrees.
    void RotateAxisAngle(const Vector3& axis, float angle);
    // Unit rotation axis and angle in degrees of the rotation block.
    void GetAxisAngle(Vector3* axis, float* angle) const;
    // Angle in degrees (0 to 180) of the rotation between the rotation blocks
    // of a and b, in double and precise for small angles as well.
    static double AngleBetweenDeg(const Matrix44& a, const Matrix44& b);
    // Scales the three rotation columns to unit length.
    void Normalize();
    Matrix44 Inverse() const;
    // Solves x*column0 + y*column1 = column2; result (x, y, 0), or (0, 0, 0) and false.
    bool SolveLinear2(Vector3& result) const;

private:
    std::array<float, 16> m_Values;

    [[noreturn]] static void ThrowIndexOutOfRange();
};

} // namespace DataTypes
