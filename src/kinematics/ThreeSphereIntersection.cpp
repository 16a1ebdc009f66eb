/*
 * Finds the points common to three spheres by subtracting the sphere equations in pairs, which
 * leaves planes, and meeting the planes' common line with sphere A. Solve compares the centre
 * heights and passes the centres on in the order the chosen solver needs; both solvers end in
 * Finish, which rejects non-finite results and sorts by z. The Vector3 overloads widen their input
 * to double, call the Point versions and round back. No state is kept between calls.
 */
#include "kinematics/ThreeSphereIntersection.h"

#include <cmath>

#include "kinematics/KinematicError.h"

namespace Velkor::Kinematic {

using DataTypes::Vector3;
using Point = ThreeSphereIntersection::Point;

namespace {

// A third of a turn about z, twice: 240 degrees.
constexpr double kCos240 = -0.5;
constexpr double kSin240 = -0.86602540378443864676;

// Sign 1.0 turns by 240 degrees and -1.0 turns back, so the two cancel: (1, 0) becomes about
// (-0.5, -0.866) and returns to (1, 0). z stays, so the order of lower and upper survives the
// turn.
Point Turn240(const Point& p, double sign)
{
    return {kCos240 * p.x - sign * kSin240 * p.y, sign * kSin240 * p.x + kCos240 * p.y, p.z};
}

bool IsFinite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Orders the two solutions by height.
void Finish(const Point& first, const Point& second, Point& lower, Point& upper)
{
    if (!IsFinite(first) || !IsFinite(second))
        throw TrilaterationException();
    if (first.z > second.z) {
        lower = second;
        upper = first;
    } else {
        lower = first;
        upper = second;
    }
}

Point ToPoint(const Vector3& v) { return {v.x, v.y, v.z}; }

Vector3 ToVector(const Point& p)
{
    // A finite double beyond the float range does not stay finite in the cast, hence a second test
    // after the one in Finish.
    const Vector3 v(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
        throw TrilaterationException();
    return v;
}

} // namespace

void ThreeSphereIntersection::Solve(const Point& p1, const Point& p2, const Point& p3, double r1, double r2,
                                    double r3, Point& lower, Point& upper)
{
    const bool same12 = std::fabs(p1.z - p2.z) < HeightTolerance;
    const bool same13 = std::fabs(p1.z - p3.z) < HeightTolerance;
    const bool same23 = std::fabs(p2.z - p3.z) < HeightTolerance;

    if (same12 && same13) {
        SameHeight(p1, p2, p3, r1, r2, r3, lower, upper);
    } else if (same13) {
        // The cyclic order keeps each radius with its centre and puts p2, the one at the odd
        // height, in third place.
        DifferentHeight(p3, p1, p2, r3, r1, r2, lower, upper);
    } else if (same23) {
        // With the centres 120 degrees apart, the two at one height would share
        // their x in the elimination; a turn of 240 degrees moves them apart.
        DifferentHeight(Turn240(p2, 1.0), Turn240(p3, 1.0), Turn240(p1, 1.0), r2, r3, r1, lower, upper);
        lower = Turn240(lower, -1.0);
        upper = Turn240(upper, -1.0);
    } else {
        // Here p3 shares its height with neither p1 nor p2, so it can stay third.
        DifferentHeight(p1, p2, p3, r1, r2, r3, lower, upper);
    }
}

void ThreeSphereIntersection::SameHeight(const Point& a, const Point& b, const Point& c, double rA, double rB,
                                         double rC, Point& lower, Point& upper)
{
    const double xA = a.x, yA = a.y, zA = a.z;
    const double xB = b.x, yB = b.y;
    const double xC = c.x, yC = c.y;

    // The radical planes of (A, C) and (B, C) are vertical here: two lines in x, y.
    const double kA = rA * rA - rC * rC - xA * xA - yA * yA + xC * xC + yC * yC;
    const double kB = rB * rB - rC * rC - xB * xB - yB * yB + xC * xC + yC * yC;
    // Cramer's rule on the two lines; det is zero when the centres are collinear in x, y. The
    // negated >= also rejects NaN, as do the tests on D.
    const double det = 2.0 * (xC - xA) * 2.0 * (yC - yB) - 2.0 * (xC - xB) * 2.0 * (yC - yA);
    if (!(std::fabs(det) >= DegenerateTolerance))
        throw TrilaterationException();
    const double x = (kA * 2.0 * (yC - yB) - kB * 2.0 * (yC - yA)) / det;
    const double y = (2.0 * (xC - xA) * kB - 2.0 * (xC - xB) * kA) / det;

    const double dx = x - xA;
    const double dy = y - yA;
    // Discriminant of sphere A's equation in z, equal to 4 (rA^2 - dx^2 - dy^2). With rA 5 and a
    // horizontal distance of 3 it is 64, so half is 4 and the points lie 4 below and above zA. A
    // negative value means the vertical line misses the sphere.
    const double D = 4.0 * zA * zA - 4.0 * (zA * zA - rA * rA + dx * dx + dy * dy);
    if (!(D >= 0.0))
        throw TrilaterationException();
    const double half = std::sqrt(D) / 2.0;
    Finish({x, y, zA - half}, {x, y, zA + half}, lower, upper);
}

void ThreeSphereIntersection::DifferentHeight(const Point& a, const Point& b, const Point& c, double rA, double rB,
                                              double rC, Point& lower, Point& upper)
{
    const double xA = a.x, yA = a.y, zA = a.z;
    const double xB = b.x, yB = b.y, zB = b.z;
    const double xC = c.x, yC = c.y, zC = c.z;
    const double dzA = zC - zA;
    const double dzB = zC - zB;
    // Both differences are divisors below. Solve keeps finite heights at least HeightTolerance
    // apart, but a direct caller may pass equal ones.
    if (dzA == 0.0 || dzB == 0.0)
        throw TrilaterationException();

    // Radical planes 2 P.(C - A) = kA and 2 P.(C - B) = kB; their line of
    // intersection is x = x0 + N y, z = z0 + M y.
    const double kA = rA * rA - rC * rC - (xA * xA + yA * yA + zA * zA) + (xC * xC + yC * yC + zC * zC);
    const double kB = rB * rB - rC * rC - (xB * xB + yB * yB + zB * zB) + (xC * xC + yC * yC + zC * zC);
    const double I = (xC - xA) / dzA - (xC - xB) / dzB;
    if (!(std::fabs(I) >= DegenerateTolerance))
        throw TrilaterationException();
    const double x0 = (kA / (2.0 * dzA) - kB / (2.0 * dzB)) / I;
    const double N = -((yC - yA) / dzA - (yC - yB) / dzB) / I;
    const double z0 = (kB - 2.0 * (xC - xB) * x0) / (2.0 * dzB);
    const double M = (-2.0 * (yC - yB) - 2.0 * (xC - xB) * N) / (2.0 * dzB);

    // That line meets sphere A where O y^2 + U y + c = 0.
    const double O = 1.0 + N * N + M * M;
    if (!(std::fabs(O) >= DegenerateTolerance))
        throw TrilaterationException();
    const double U = 2.0 * N * (x0 - xA) - 2.0 * yA + 2.0 * M * (z0 - zA);
    const double cc = (x0 - xA) * (x0 - xA) + yA * yA + (z0 - zA) * (z0 - zA) - rA * rA;
    const double D = U * U - 4.0 * O * cc;
    if (!(D >= 0.0))
        throw TrilaterationException();
    const double root = std::sqrt(D);
    const double y1 = (-U + root) / (2.0 * O);
    const double y2 = (-U - root) / (2.0 * O);
    Finish({x0 + N * y1, y1, z0 + M * y1}, {x0 + N * y2, y2, z0 + M * y2}, lower, upper);
}

void ThreeSphereIntersection::Solve(const Vector3& p1, const Vector3& p2, const Vector3& p3, float r1, float r2,
                                    float r3, Vector3& lower, Vector3& upper)
{
    Point low;
    Point high;
    Solve(ToPoint(p1), ToPoint(p2), ToPoint(p3), r1, r2, r3, low, high);
    // low is converted first, so lower has already been written if high then fails to fit.
    lower = ToVector(low);
    upper = ToVector(high);
}

void ThreeSphereIntersection::SameHeight(const Vector3& a, const Vector3& b, const Vector3& c, float ra, float rb,
                                         float rc, Vector3& lower, Vector3& upper)
{
    Point low;
    Point high;
    SameHeight(ToPoint(a), ToPoint(b), ToPoint(c), ra, rb, rc, low, high);
    lower = ToVector(low);
    upper = ToVector(high);
}

void ThreeSphereIntersection::DifferentHeight(const Vector3& a, const Vector3& b, const Vector3& c, float ra,
                                              float rb, float rc, Vector3& lower, Vector3& upper)
{
    Point low;
    Point high;
    DifferentHeight(ToPoint(a), ToPoint(b), ToPoint(c), ra, rb, rc, low, high);
    lower = ToVector(low);
    upper = ToVector(high);
}

} // namespace Velkor::Kinematic
