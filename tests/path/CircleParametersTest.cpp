// The circle through three points: centre, frame, travel angle, points and
// directions along it, and the circles that cannot be built.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include "PathTestSupport.h"
#include "path/CircleParameters.h"
#include "path/PathElementCircular.h"
#include "support/TestSeed.h"
#include "support/ThrownText.h"

namespace {

using DataTypes::Vector3;
using Velkor::Programs::CircleParameters;
using VelkorTest::ThrownText;

constexpr double PI = std::numbers::pi;

// Compares the components one by one, so a failure names the axis, and prints the whole vector
// with it. The default tolerance fits circles of radius 1; tests with coordinates in the hundreds
// pass a wider one.
void ExpectVector(const Vector3& actual, const Vector3& expected, float tolerance = 1e-5f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << actual.ToString();
    EXPECT_NEAR(actual.y, expected.y, tolerance) << actual.ToString();
    EXPECT_NEAR(actual.z, expected.z, tolerance) << actual.ToString();
}

// Reads rows 0 to 2 and leaves out the fourth. Columns 0 to 2 hold the axes of the circle frame;
// its origin is read with GetTranslation instead.
Vector3 Column(const DataTypes::Matrix44& m, int column)
{
    return {m(0, column), m(1, column), m(2, column)};
}

TEST(CircleParametersTest, HalfCircleThroughThreePoints)
{
    // The travel is counter-clockwise seen from +z, yet the expected normal points to -z. The
    // frame's x axis is the direction of travel at P1 and its y axis points from the centre to P1,
    // so x cross y = (0,1,0) x (1,0,0) = (0,0,-1).
    const CircleParameters circle({1, 0, 0}, {0, 1, 0}, {-1, 0, 0});
    ExpectVector(circle.GetCenter(), {0, 0, 0});
    EXPECT_NEAR(circle.GetRadius(), 1.0, 1e-6);
    ExpectVector(circle.GetNormal(), {0, 0, -1});
    ExpectVector(Column(circle.GetCircleFrame(), 0), {0, 1, 0});
    ExpectVector(Column(circle.GetCircleFrame(), 1), {1, 0, 0});
    ExpectVector(Column(circle.GetCircleFrame(), 2), {0, 0, -1});
    ExpectVector(circle.GetCircleFrame().GetTranslation(), circle.GetCenter());
    // P3 is as near the quarter turn ahead as the one behind: the tie keeps π.
    EXPECT_NEAR(circle.GetTotalAngle(), PI, 1e-6);
    // Angles count from P1 in radians. With the frame above, a position is centre + radius *
    // (cos(a) * y + sin(a) * x): angle 0 gives P1 and a quarter turn gives (0,1,0), which is P2.
    ExpectVector(circle.CalculatePosition(0.0), {1, 0, 0});
    ExpectVector(circle.CalculatePosition(PI / 2), {0, 1, 0});
    ExpectVector(circle.CalculatePosition(PI), {-1, 0, 0});
    ExpectVector(circle.CalculateDirection(0.0), {0, 1, 0});
    ExpectVector(circle.CalculateDirection(PI / 2), {-1, 0, 0});
}

TEST(CircleParametersTest, TravelAngleBeyondTheHalfTurn)
{
    // The order of the points picks the way round, and the angle stays positive. In the second
    // case P1, P2 and P3 lie at 0, 180 and 90 degrees: counter-clockwise P3 would come before P2,
    // so the travel is clockwise, 180 + 90 = 270 degrees. In the fourth they lie at 0, 90 and 45
    // degrees, which gives 270 + 45 = 315.
    const struct {
        Vector3 p1, p2, p3;
        double angle;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, PI},
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, 3 * PI / 2},
        {{1, 0, 0}, {0, 1, 0}, {0, -1, 0}, 3 * PI / 2},
        // P3 before P2 on the short way: the long way round, through P2.
        {{1, 0, 0}, {0, 1, 0}, {std::sqrt(0.5f), std::sqrt(0.5f), 0}, 7 * PI / 4},
        // Off the origin, tilted: a quarter of a circle of radius 100 about (500, 200, 300).
        {{600, 200, 300}, {500 + 100 * std::sqrt(0.5f), 200, 300 + 100 * std::sqrt(0.5f)}, {500, 200, 400}, PI / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p3.ToString());
        const CircleParameters circle(c.p1, c.p2, c.p3);
        EXPECT_NEAR(circle.GetTotalAngle(), c.angle, 1e-5);
        // The circle passes P2 on its way from P1 to P3 and ends at P3.
        ExpectVector(circle.CalculatePosition(0.0), c.p1, 1e-3f);
        // The looser 1e-3 is for the case with coordinates of several hundred, where float
        // rounding alone exceeds the default 1e-5.
        ExpectVector(circle.CalculatePosition(circle.GetTotalAngle()), c.p3, 1e-3f);
        // Starts above any distance these cases can give, so the first sample replaces it.
        double nearestToP2 = 1e9;
        // Walks the arc in steps of 1e-4 rad and stops at the travel angle, so a P2 that lies
        // beyond P3 is not reached.
        for (double a = 0.0; a <= circle.GetTotalAngle(); a += 1e-4)
            nearestToP2 = std::min(nearestToP2, static_cast<double>((circle.CalculatePosition(a) - c.p2).Length()));
        // The limit scales with the radius: 0.01 for the unit circles, 1 for the circle of radius
        // 100. Had the fourth case taken the short way, it would have ended 45 degrees from P2,
        // about 0.77 away.
        EXPECT_LT(nearestToP2, 1e-2 * circle.GetRadius());
    }
}

TEST(CircleParametersTest, GivenAngleSetsDirectionAndTurns)
{
    // The given angle is in degrees and its sign picks the way round: -90 runs clockwise from P1.
    // The three-point form would take these same points through P2, 270 degrees the other way.
    const CircleParameters backwards({1, 0, 0}, {0, 1, 0}, {0, -1, 0}, -90.0);
    EXPECT_NEAR(backwards.GetTotalAngle(), -PI / 2, 1e-9);
    // The direction follows the travel, not the rising angle, so it is the reverse of the (0,1,0)
    // that a positive travel has at P1.
    ExpectVector(backwards.CalculateDirection(0.0), {0, -1, 0});
    ExpectVector(backwards.CalculatePosition(-PI / 2), {0, -1, 0});
    ExpectVector(backwards.CalculateDirection(-PI / 2), {-1, 0, 0});

    // With a given angle P3 helps to define the circle but is not the end: 720 degrees are two
    // whole turns, 4π, and end on P1 again instead of on P3 at (-1,0,0).
    const CircleParameters twoTurns({1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, 720.0);
    EXPECT_NEAR(twoTurns.GetTotalAngle(), 4 * PI, 1e-9);
    ExpectVector(twoTurns.CalculatePosition(twoTurns.GetTotalAngle()), {1, 0, 0});
}

TEST(CircleParametersTest, CirclesThatCannotBeBuiltAreRefused)
{
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    // The angle rows reach down to 0.05 degrees and to negative zero, both treated as no travel.
    // In the row with the centre beyond the float range the three points are finite, but half the
    // chord is 3e38 and the helper 1e33 off it, so the radius would be about 9e76 / 2e33 = 4.5e43,
    // above the float maximum of about 3.4e38.
    const struct {
        const char* name;
        Vector3 p1, p2, p3;
        double angle; // NaN: the three-point form
        const char* text;
    } cases[] = {
        {"collinear", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, NaN, "Invalid definition of circle, points are in line"},
        {"P3 on P1", {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, NaN, "Invalid definition of circle, points are in line"},
        {"all equal", {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, 90.0, "Invalid definition of circle, points are in line"},
        {"tiny angle", {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, 0.05, "Invalid definition of circle, target angle is 0"},
        {"zero angle", {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, -0.0, "Invalid definition of circle, target angle is 0"},
        {"infinite angle", {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, INF, "Invalid definition of circle, value is not finite"},
        {"infinite point", {1, 0, 0}, {0, INF, 0}, {-1, 0, 0}, NaN, "Invalid definition of circle, value is not finite"},
        {"NaN point", {1, 0, 0}, {0, 1, 0}, {NaN, 0, 0}, 90.0, "Invalid definition of circle, value is not finite"},
        {"centre beyond the float range", {-3e38f, 0, 0}, {0, 1e33f, 0}, {3e38f, 0, 0}, NaN,
         "Invalid definition of circle, value is not finite"},
        // The helper closer than 0.001 mm to the chord's line, or the ends
        // closer than that to each other.
        {"helper 0.0009 off the chord", {0, 0, 0}, {50, 0.0009f, 0}, {100, 0, 0}, NaN,
         "Invalid definition of circle, points are in line"},
        {"helper on the chord's line beyond P3", {0, 0, 0}, {150, 0.0005f, 0}, {100, 0, 0}, 90.0,
         "Invalid definition of circle, points are in line"},
        {"helper on P1", {10, 20, 30}, {10, 20, 30}, {100, 0, 0}, NaN,
         "Invalid definition of circle, points are in line"},
        {"ends 0.0009 apart", {100, 0, 0}, {0, 100, 0}, {100, 0.0009f, 0}, 90.0,
         "Invalid definition of circle, points are in line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = ThrownText<std::runtime_error>([&] {
            // A plain comparison would not find the marker, as NaN is unequal even to itself.
            if (std::isnan(c.angle))
                CircleParameters(c.p1, c.p2, c.p3);
            else
                CircleParameters(c.p1, c.p2, c.p3, c.angle);
        });
        EXPECT_EQ(text, std::string("CommandCircular: ") + c.text);
    }
    // Passing NaN as a given angle needs its own check, because the table above uses NaN to choose
    // the constructor without an angle.
    EXPECT_EQ(ThrownText<std::runtime_error>([] { CircleParameters({1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, NaN); }),
              "CommandCircular: Invalid definition of circle, value is not finite");
}

// A shallow arc just outside the tolerance: a radius of about 1,100 m, still
// ending exactly at P3 and passing P2.
TEST(CircleParametersTest, ShallowArcBeyondTheToleranceEndsAtItsEndPoint)
{
    // The smallest offset lies just above the 0.001 mm at which the points count as in line, so
    // this is the flattest kind of arc that is still built.
    for (const float offset : {0.0011f, 0.01f, 0.1f}) {
        SCOPED_TRACE(offset);
        const Vector3 p1(0, 0, 0);
        const Vector3 p2(50, offset, 0);
        const Vector3 p3(100, 0, 0);
        const CircleParameters circle(p1, p2, p3);
        // Half the chord is 50 and the helper stands over its middle, so the radius is (50² + h²)
        // / (2h): about 1,136,364 for h = 0.0011 and 12,500 for h = 0.1. The tolerance is
        // relative, 0.1 % of the radius.
        EXPECT_NEAR(circle.GetRadius(), (50.0 * 50.0 + offset * offset) / (2.0 * offset), 1e-3 * circle.GetRadius());
        // Neighbouring floats near 1.1 million lie 0.125 apart, so a position added up from a
        // centre and radius in float could not keep to 1e-4. A change to the precision of the
        // calculation shows up here first.
        ExpectVector(circle.CalculatePosition(circle.GetTotalAngle()), p3, 1e-4f);
        // The helper stands over the middle of the chord, so half the travel angle must reach it.
        ExpectVector(circle.CalculatePosition(circle.GetTotalAngle() / 2), p2, 1e-4f);
    }
}

// Random arcs of 1 to 359 degrees and radii of 1 to 2,000 mm in random
// planes, the helper near either end or in the middle: each is refused as in
// line when its helper lies within the tolerance of the chord's line, and
// otherwise its circle and its circular element end within 0.01 mm and
// 0.01 deg of the end point.
TEST(CircleParametersTest, EveryAcceptedArcEndsAtItsEndPoint)
{
    // The seed is both printed and attached to failures, so that a failing run tells which draws
    // it made.
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::printf("CircleParametersTest seed %u\n", seed);
    std::mt19937 random(seed);
    const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    // Draws points in a cube and keeps those inside the unit ball, which favours no direction.
    // Very short vectors are drawn again, since dividing by a length near 0 would magnify their
    // rounding.
    const auto unit = [&] {
        for (;;) {
            const std::array<double, 3> v{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (length > 0.1 && length <= 1.0)
                return std::array<double, 3>{v[0] / length, v[1] / length, v[2] / length};
        }
    };
    int accepted = 0;
    int refused = 0;
    for (int draw = 0; draw < 3000; ++draw) {
        SCOPED_TRACE("draw " + std::to_string(draw));
        const std::array<double, 3> centre{uniform(-1000, 1000), uniform(-1000, 1000), uniform(-500, 1500)};
        const std::array<double, 3> normal = unit();
        // Two axes of the plane.
        std::array<double, 3> a = unit();
        // Takes the part along the normal out of the second random vector; what is left lies in
        // the plane of the circle.
        const double along = a[0] * normal[0] + a[1] * normal[1] + a[2] * normal[2];
        for (std::size_t i = 0; i < 3; ++i)
            a[i] -= along * normal[i];
        const double aLength = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        // The second vector was almost parallel to the normal and leaves too little to scale up.
        // The draw is dropped and counts neither as accepted nor as refused.
        if (aLength < 0.1)
            continue;
        for (double& value : a)
            value /= aLength;
        // The normal crossed with a: the third axis, already of length 1 because both factors are
        // unit vectors at right angles.
        const std::array<double, 3> b{normal[1] * a[2] - normal[2] * a[1], normal[2] * a[0] - normal[0] * a[2],
                                      normal[0] * a[1] - normal[1] * a[0]};
        // Uniform in the logarithm, so radii from 1 to 10 come up as often as those from 10 to
        // 100. Small radii give the flat arcs that must be refused: at radius 1 and 1 degree the
        // middle of the arc is only 0.00004 off the chord.
        const double radius = std::exp(uniform(0.0, std::log(2000.0)));
        const double angle = uniform(1.0, 359.0) * PI / 180.0;
        const double start = uniform(0.0, 2 * PI);
        const int where = draw % 3; // helper near the start, in the middle, near the end
        const double fraction = where == 0 ? uniform(0.005, 0.05) : where == 1 ? uniform(0.4, 0.6) : uniform(0.95, 0.995);
        // Works in double and rounds to float at the end. Near 1000 that moves a coordinate by up
        // to 0.00003, enough to matter beside a tolerance of 0.001.
        const auto at = [&](double t) {
            return Vector3(static_cast<float>(centre[0] + radius * (std::cos(t) * a[0] + std::sin(t) * b[0])),
                           static_cast<float>(centre[1] + radius * (std::cos(t) * a[1] + std::sin(t) * b[1])),
                           static_cast<float>(centre[2] + radius * (std::cos(t) * a[2] + std::sin(t) * b[2])));
        };
        const Vector3 p1 = at(start);
        const Vector3 p2 = at(start + fraction * angle);
        const Vector3 p3 = at(start + angle);

        // The helper's distance from the chord's line, from the float points.
        const std::array<double, 3> chord{double(p3.x) - p1.x, double(p3.y) - p1.y, double(p3.z) - p1.z};
        const std::array<double, 3> helper{double(p2.x) - p1.x, double(p2.y) - p1.y, double(p2.z) - p1.z};
        const std::array<double, 3> cross{chord[1] * helper[2] - chord[2] * helper[1],
                                          chord[2] * helper[0] - chord[0] * helper[2],
                                          chord[0] * helper[1] - chord[1] * helper[0]};
        const double chordLength = std::sqrt(chord[0] * chord[0] + chord[1] * chord[1] + chord[2] * chord[2]);
        // The length of the cross product is the area of the parallelogram over the chord; divided
        // by the chord's length it gives the helper's distance from the line.
        const double offChord =
            std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]) / chordLength;
        const double tolerance = CircleParameters::IN_LINE_TOLERANCE;
        // The 1 % margins leave room for rounding differences between this calculation and the one
        // under test. Only draws clearly below the tolerance must be refused, and only those
        // clearly above it must be built.
        if (offChord < 0.99 * tolerance || chordLength < 0.99 * tolerance) {
            EXPECT_EQ(ThrownText<std::runtime_error>([&] { CircleParameters(p1, p2, p3); }),
                      "CommandCircular: Invalid definition of circle, points are in line");
            ++refused;
            continue;
        }
        if (offChord < 1.01 * tolerance || chordLength < 1.01 * tolerance)
            continue; // at the tolerance itself: either way

        const auto circle = std::make_shared<const CircleParameters>(p1, p2, p3);
        ++accepted;
        ASSERT_LT((circle->CalculatePosition(circle->GetTotalAngle()) - p3).Length(), 0.01f);
        ASSERT_LT((circle->CalculatePosition(0.0) - p1).Length(), 0.01f);
        // The three-point form travels forwards and less than one whole turn, whichever way round
        // the points lie.
        ASSERT_GT(circle->GetTotalAngle(), 0.0);
        ASSERT_LT(circle->GetTotalAngle(), 2 * PI);

        // The element from P1 to P3, turning the tool on the way.
        Velkor::Programs::PathElementCircular element(0, 1, circle);
        PathTest::Apply(element);
        const DataTypes::RobotState target =
            PathTest::CartState(p3, static_cast<float>(uniform(-180, 180)), static_cast<float>(uniform(-80, 80)),
                                static_cast<float>(uniform(-180, 180)));
        // The start orientation is fixed and the target's is random, so the element has to turn
        // the tool while it moves.
        DataTypes::RobotState startState = PathTest::CartState(p1, 10, 20, 30);
        DataTypes::RobotState endState = target;
        // The order matters: the target first, then the geometry from the start state, then the
        // velocity profile. GetDuration is read after all three, and sampling at that time gives
        // the end of the movement.
        element.Init(target, 250, 0, 0, 1, 0, 0);
        element.PrepareGeometry(startState, 0, 0, endState);
        element.PrepareAcceleration();
        DataTypes::RobotState end;
        element.GetPosition(element.GetDuration(), end);
        ASSERT_LT((end.pose.GetTranslation() - p3).Length(), 0.01f);
        DataTypes::Vector3 axis;
        // The rotation left between the reached and the target orientation; equal orientations
        // give 0. One angle avoids comparing Euler angles, which can differ for the same
        // orientation.
        float turn = 0.0f;
        (end.pose * target.pose.Inverse()).GetAxisAngle(&axis, &turn);
        ASSERT_LT(std::fabs(turn), 0.01f);
    }
    std::printf("%d arcs accepted, %d refused as in line\n", accepted, refused);
    // Guards the test itself: with most draws skipped or refused the checks above would prove
    // little. The next line makes sure that the refusing branch ran too.
    EXPECT_GT(accepted, 2000);
    EXPECT_GT(refused, 0);
}

TEST(CircleParametersTest, DirectionAtAnAngleThatIsNotANumberIsRefused)
{
    // The circle itself is valid, so the exception can only come from the angle passed to
    // CalculateDirection.
    const CircleParameters circle({1, 0, 0}, {0, 1, 0}, {-1, 0, 0});
    EXPECT_EQ(ThrownText<std::runtime_error>(
                  [&] { circle.CalculateDirection(std::numeric_limits<double>::quiet_NaN()); }),
              "CommandCircular: Could not calculate circle direction, invalid translation matrix");
}

} // namespace
