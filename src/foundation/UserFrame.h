#pragma once

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace DataTypes {

// A coordinate frame taught with three points in base coordinates: the origin A,
// a point B on the frame's +x axis and a point C in its xy plane on the +y side.
// Both transforms are derived once, in the constructor; a frame never changes
// afterwards, so copies may be read from any thread.
class UserFrame {
public:
    // Throws std::runtime_error "Matrix inversion: determinant is zero" when the
    // points do not span a plane or a coordinate is not finite.
    UserFrame(const Vector3& a, const Vector3& b, const Vector3& c);

    const Vector3& PointA() const { return m_PointA; }
    const Vector3& PointB() const { return m_PointB; }
    const Vector3& PointC() const { return m_PointC; }

    // Maps base coordinates into user coordinates.
    const Matrix44& GetMatrixBaseToUser() const { return m_BaseToUser; }
    // Maps user coordinates into base coordinates: columns x, y, z axes, translation A.
    const Matrix44& GetMatrixUserToBase() const { return m_UserToBase; }

    // A pose given in base coordinates, expressed in this frame (position in mm,
    // A, B, C in degrees).
    void GetPose(const Matrix44& pose, Vector3& position, Vector3& abc) const;
    // A pose given in this frame, expressed in base coordinates.
    void GetInversePose(const Matrix44& pose, Vector3& position, Vector3& abc) const;

    Vector3 TransformPointBaseToUser(const Vector3& p) const;
    Vector3 TransformPointUserToBase(const Vector3& p) const;

private:
    Vector3 m_PointA;
    Vector3 m_PointB;
    Vector3 m_PointC;
    Matrix44 m_BaseToUser;
    Matrix44 m_UserToBase;
};

} // namespace DataTypes
