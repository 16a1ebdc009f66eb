#pragma once

#include "foundation/Vector3.h"

namespace Velkor::Kinematic {

// The common points of three spheres, as the delta robots need them: the
// rotary delta's exact fallback and the linear delta's trilateration.
//
// Solve picks a solver by the heights of the centres (tolerance
// HeightTolerance): all three at one height go to SameHeight; otherwise the
// centres are ordered so that the third one lies at another height than the
// first two, which DifferentHeight needs. The solvers work in double
// precision; lower is the point with the smaller z (the first one on a tie),
// upper the other.
//
// Every function throws TrilaterationException when the spheres have no
// common point, when the system is degenerate (collinear centres, a
// vanishing determinant or elimination factor) or when a result is not finite;
// it allocates nothing otherwise.
class ThreeSphereIntersection {
public:
    struct Point {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
    };

    static constexpr double HeightTolerance = 0.001;
    // |determinant| or |elimination factor| below this counts as degenerate.
    static constexpr double DegenerateTolerance = 1e-9;

    static void Solve(const Point& p1, const Point& p2, const Point& p3, double r1, double r2, double r3,
                      Point& lower, Point& upper);
    // Centres a, b, c at the height of a.
    static void SameHeight(const Point& a, const Point& b, const Point& c, double ra, double rb, double rc,
                           Point& lower, Point& upper);
    // c at another height than a and b.
    static void DifferentHeight(const Point& a, const Point& b, const Point& c, double ra, double rb, double rc,
                                Point& lower, Point& upper);

    // Single-precision forms: the points are rounded to float at the end.
    static void Solve(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3,
                      float r1, float r2, float r3, DataTypes::Vector3& lower, DataTypes::Vector3& upper);
    static void SameHeight(const DataTypes::Vector3& a, const DataTypes::Vector3& b, const DataTypes::Vector3& c,
                           float ra, float rb, float rc, DataTypes::Vector3& lower, DataTypes::Vector3& upper);
    static void DifferentHeight(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                const DataTypes::Vector3& c, float ra, float rb, float rc,
                                DataTypes::Vector3& lower, DataTypes::Vector3& upper);
};

} // namespace Velkor::Kinematic
