#include "foundation/UserFrame.h"

#include <cmath>
#include <stdexcept>

namespace DataTypes {

namespace {

bool IsFinite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Splits a pose into its translation and its A, B, C angles in degrees.
void Decompose(const Matrix44& m, Vector3& position, Vector3& abc)
{
    position = m.GetTranslation();
    m.GetABCDeg(&abc.x, &abc.y, &abc.z);
}

} // namespace

UserFrame::UserFrame(const Vector3& a, const Vector3& b, const Vector3& c)
    : m_PointA(a), m_PointB(b), m_PointC(c)
{
    // A non-finite point would give NaN axes that slip through the inversion's
    // determinant test, so refuse it the same way as a degenerate frame.
    if (!IsFinite(a) || !IsFinite(b) || !IsFinite(c))
        throw std::runtime_error("Matrix inversion: determinant is zero");

    const Vector3 zero;
    Vector3 x = (b - a).Normalized().value_or(zero);
    Vector3 y = (c - a).Normalized().value_or(zero);
    Vector3 z = Vector3::Cross(x, y);
    // x stays, z becomes the unit normal, y the unit axis towards C.
    Vector3::GramSchmidt(x, z, y);

    m_UserToBase = Matrix44(x, y, z, a);
    m_BaseToUser = m_UserToBase.Inverse();
}

void UserFrame::GetPose(const Matrix44& pose, Vector3& position, Vector3& abc) const
{
    Decompose(pose * m_BaseToUser, position, abc);
}

void UserFrame::GetInversePose(const Matrix44& pose, Vector3& position, Vector3& abc) const
{
    Decompose(pose * m_UserToBase, position, abc);
}

Vector3 UserFrame::TransformPointBaseToUser(const Vector3& p) const
{
    return m_BaseToUser * p;
}

Vector3 UserFrame::TransformPointUserToBase(const Vector3& p) const
{
    return m_UserToBase * p;
}

} // namespace DataTypes
