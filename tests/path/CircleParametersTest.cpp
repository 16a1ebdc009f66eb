// The circle through three points: centre, frame, travel angle, points and
// directions along it, and the circles that cannot be built.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "path/CircleParameters.h"
#include "support/ThrownText.h"

namespace {

using DataTypes::Vector3;
using Velkor::Programs::CircleParameters;
using VelkorTest::ThrownText;

constexpr double PI = std::numbers::pi;

void ExpectVector(const Vector3& actual, const Vector3& expected, float tolerance = 1e-5f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << actual.ToString();
    EXPECT_NEAR(actual.y, expected.y, tolerance) << actual.ToString();
    EXPECT_NEAR(actual.z, expected.z, tolerance) << actual.ToString();
}

Vector3 Column(const DataTypes::Matrix44& m, int column)
{
    return {m(0, column), m(1, column), m(2, column)};
}

TEST(CircleParametersTest, HalfCircleThroughThreePoints)
{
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
    ExpectVector(circle.CalculatePosition(0.0), {1, 0, 0});
    ExpectVector(circle.CalculatePosition(PI / 2), {0, 1, 0});
    ExpectVector(circle.CalculatePosition(PI), {-1, 0, 0});
    ExpectVector(circle.CalculateDirection(0.0), {0, 1, 0});
    ExpectVector(circle.CalculateDirection(PI / 2), {-1, 0, 0});
}

TEST(CircleParametersTest, TravelAngleBeyondTheHalfTurn)
{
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
        ExpectVector(circle.CalculatePosition(circle.GetTotalAngle()), c.p3, 1e-3f);
        double nearestToP2 = 1e9;
        for (double a = 0.0; a <= circle.GetTotalAngle(); a += 1e-4)
            nearestToP2 = std::min(nearestToP2, static_cast<double>((circle.CalculatePosition(a) - c.p2).Length()));
        EXPECT_LT(nearestToP2, 1e-2 * circle.GetRadius());
    }
}

TEST(CircleParametersTest, GivenAngleSetsDirectionAndTurns)
{
    const CircleParameters backwards({1, 0, 0}, {0, 1, 0}, {0, -1, 0}, -90.0);
    EXPECT_NEAR(backwards.GetTotalAngle(), -PI / 2, 1e-9);
    ExpectVector(backwards.CalculateDirection(0.0), {0, -1, 0});
    ExpectVector(backwards.CalculatePosition(-PI / 2), {0, -1, 0});
    ExpectVector(backwards.CalculateDirection(-PI / 2), {-1, 0, 0});

    const CircleParameters twoTurns({1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, 720.0);
    EXPECT_NEAR(twoTurns.GetTotalAngle(), 4 * PI, 1e-9);
    ExpectVector(twoTurns.CalculatePosition(twoTurns.GetTotalAngle()), {1, 0, 0});
}

TEST(CircleParametersTest, CirclesThatCannotBeBuiltAreRefused)
{
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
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
        {"overflowing points", {1e30f, 0, 0}, {0, 1e30f, 0}, {-1e30f, 0, 0}, NaN,
         "Invalid definition of circle, value is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = ThrownText<std::runtime_error>([&] {
            if (std::isnan(c.angle))
                CircleParameters(c.p1, c.p2, c.p3);
            else
                CircleParameters(c.p1, c.p2, c.p3, c.angle);
        });
        EXPECT_EQ(text, std::string("CommandCircular: ") + c.text);
    }
    EXPECT_EQ(ThrownText<std::runtime_error>([] { CircleParameters({1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, NaN); }),
              "CommandCircular: Invalid definition of circle, value is not finite");
}

TEST(CircleParametersTest, DirectionAtAnAngleThatIsNotANumberIsRefused)
{
    const CircleParameters circle({1, 0, 0}, {0, 1, 0}, {-1, 0, 0});
    EXPECT_EQ(ThrownText<std::runtime_error>(
                  [&] { circle.CalculateDirection(std::numeric_limits<double>::quiet_NaN()); }),
              "CommandCircular: Could not calculate circle direction, invalid translation matrix");
}

} // namespace
