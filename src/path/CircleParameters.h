#pragma once

#include <array>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace Velkor::Programs {

// The circle of a circular motion through three points of the base frame (mm):
// the start point P1, a helper point P2 and the end point P3, with the travel
// angle from P1 (radians; positive towards P2). The Circular command builds
// one per motion and shares it with the circular path element.
//
// Angles along the circle are measured from P1 in the travel sense: the point
// at angle a is center + radius·sin(a)·x + radius·cos(a)·y with x, y the first
// two columns of the circle frame.
//
// Computed in double from the float points: a point along the circle is
// exact to the float of its result, and so is the end of an arc at P3.
//
// Immutable after construction, safe to read from any thread. The queries
// neither allocate nor block.
class CircleParameters {
public:
    // Three points whose helper P2 lies closer than this to the line through
    // P1 and P3 (mm), or whose ends P1 and P3 lie closer than this to each
    // other, define no circle: "CommandCircular: Invalid definition of circle,
    // points are in line".
    static constexpr double IN_LINE_TOLERANCE = 1e-3;

    // Circle through the points; the travel angle leads from P1 through P2 to P3.
    CircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3);
    // Circle through the points, travel angle given in degrees (the sign gives
    // the direction, positive towards P2); the motion may end anywhere on the
    // circle and may exceed one turn.
    CircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3,
                     double angleDeg);
    // Both throw std::runtime_error "CommandCircular: ..." for a circle that
    // cannot be built (points in line, a value that is not finite, an angle of
    // 0, ...).

    // Point of the circle at angle (radians).
    DataTypes::Vector3 CalculatePosition(double angle) const;
    // Unit tangent at angle in the direction of travel. Throws std::runtime_error
    // "CommandCircular: Could not calculate circle direction, invalid translation
    // matrix" when it has no direction (an angle that is not finite).
    DataTypes::Vector3 CalculateDirection(double angle) const;

    const DataTypes::Vector3& GetP1() const { return p1; }
    const DataTypes::Vector3& GetP2() const { return p2; }
    const DataTypes::Vector3& GetP3() const { return p3; }
    const DataTypes::Vector3& GetCenter() const { return center; }
    // mm
    double GetRadius() const { return radius; }
    // Unit normal of the circle's plane, (P3 − P1) × (P2 − P1) normalised.
    const DataTypes::Vector3& GetNormal() const { return normal; }
    // Columns: x = direction of travel at P1, y = unit vector from the centre
    // to P1, z = normal; translation = centre.
    const DataTypes::Matrix44& GetCircleFrame() const { return circleFrame; }
    // Travel angle from P1 (radians).
    double GetTotalAngle() const { return totalAngle; }

private:
    // Centre, radius, normal and frame of the circle through the three points.
    void CalculateCircle(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3);

    DataTypes::Vector3 p1;
    DataTypes::Vector3 p2;
    DataTypes::Vector3 p3;
    DataTypes::Vector3 center;
    double radius = 0.0;
    DataTypes::Vector3 normal;
    DataTypes::Matrix44 circleFrame;
    double totalAngle = 0.0;
    // The centre and the frame's x and y axes as computed, in double.
    std::array<double, 3> exactCenter{};
    std::array<double, 3> exactX{};
    std::array<double, 3> exactY{};
};

} // namespace Velkor::Programs
