// The circular element: arc length and lead, cuts as circle angles, the
// direction of travel, full turns, and the orientation along the arc.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "PathTestSupport.h"
#include "path/CircleParameters.h"
#include "path/PathElementCircular.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathTest::CartState;
using Velkor::Programs::CircleParameters;
using Velkor::Programs::PathElementCircular;

// Each test plans an arc and then samples it by time. The limits go in first, Init takes the
// target, PrepareGeometry applies the cuts and writes the shortened ends back into the states it
// is given, and PrepareAcceleration completes the profiles that GetPosition and GetDuration rely
// on. Where only the result matters, PathTest::Plan stands in for these calls. Expected values
// come from plain circle geometry: arc length is angle times radius, and a point is checked
// against the circle itself.
constexpr double PI = std::numbers::pi;

// Half circle of radius 100 about the origin in the xy plane, from (100, 0, 0)
// through (0, 100, 0) to (-100, 0, 0).
std::shared_ptr<const CircleParameters> HalfCircle()
{
    return std::make_shared<const CircleParameters>(Vector3(100, 0, 0), Vector3(0, 100, 0), Vector3(-100, 0, 0));
}

float Distance(const Vector3& a, const Vector3& b)
{
    return (a - b).Length();
}

TEST(PathElementCircularTest, HalfCircleIsTimedByItsArc)
{
    PathElementCircular arc(0, 1, HalfCircle());
    PathTest::Apply(arc);
    const RobotState target = CartState({-100, 0, 0});
    arc.Init(target, 100, 0, 0, 1, 0, 0);
    RobotState start = CartState({100, 0, 0});
    RobotState end = target;
    arc.PrepareGeometry(start, 0, 0, end);
    EXPECT_NEAR(arc.motion.lengths[0], 314.159f, 1e-3f);
    // 314.159 mm at 100 mm/s take 3141.59 ms. This is the time at constant speed, before
    // PrepareAcceleration.
    EXPECT_NEAR(arc.motion.durations[0], 3141.59f, 1e-2f);
    EXPECT_EQ(arc.motion.leadingCurve, 0);
    EXPECT_EQ(arc.motion.rotationAngle, 0.0f);
    EXPECT_EQ(arc.GetType(), "Circular");

    arc.PrepareAcceleration();
    RobotState middle;
    // The profile is symmetric, so half the time is half the arc: a quarter turn from (100, 0, 0),
    // which is the via point. GetPosition returns false until the duration is reached.
    EXPECT_FALSE(arc.GetPosition(arc.GetDuration() / 2, middle));
    EXPECT_LT(Distance(middle.pose.GetTranslation(), {0, 100, 0}), 1e-2f);
    RobotState last;
    EXPECT_TRUE(arc.GetPosition(arc.GetDuration(), last));
    EXPECT_LT(Distance(last.pose.GetTranslation(), {-100, 0, 0}), 1e-3f);
    EXPECT_NEAR(arc.GetVel(), 100.0f, 1e-3f);
}

TEST(PathElementCircularTest, CutsBecomeCircleAngles)
{
    PathElementCircular arc(0, 1, HalfCircle());
    PathTest::Apply(arc);
    // E3 turns 31.416 over 314.159 mm, so about 0.1 per mm: the start cut of 10 mm must leave slot
    // 8 at 1.0.
    const RobotState target = CartState({-100, 0, 0}, 30, 0, 0, {0, 0, 31.416f});
    arc.Init(target, 100, 0, 0, 1, 0, 0);
    RobotState start = CartState({100, 0, 0});
    RobotState end = target;
    arc.PrepareGeometry(start, 10, 20, end);
    // A cut is a length along the arc, so its angle is cut / radius: 10 / 100 = 0.1 at the start
    // and 20 / 100 = 0.2 at the end.
    EXPECT_NEAR(arc.startAngle, 0.1, 1e-6);
    EXPECT_NEAR(arc.endAngle, PI - 0.2, 1e-6);
    EXPECT_NEAR(arc.motion.lengths[0], 284.159f, 1e-3f);
    // Orientation and external axes lose the same share as the travel: 30 of 314.159 mm are cut,
    // so about 27.1 of the 30 degrees remain.
    EXPECT_NEAR(arc.motion.rotationAngle, 30.0f * (1.0f - 30.0f / 314.159f), 1e-4f);
    EXPECT_NEAR(arc.motion.lengths[4], 31.416f * (1.0f - 30.0f / 314.159f), 1e-4f);
    const CircleParameters& circle = *arc.circle;
    EXPECT_LT(Distance(start.pose.GetTranslation(), circle.CalculatePosition(0.1)), 1e-4f);
    EXPECT_LT(Distance(end.pose.GetTranslation(), circle.CalculatePosition(PI - 0.2)), 1e-4f);
    EXPECT_LT(Distance(arc.startDirection, circle.CalculateDirection(0.1)), 1e-6f);
    EXPECT_LT(Distance(arc.endDirection, circle.CalculateDirection(PI - 0.2)), 1e-6f);
    EXPECT_NEAR(start.angleA, 30.0f * 10.0f / 314.159f, 1e-4f);
    EXPECT_NEAR(start.jointsSetPoint[8], 1.0f, 1e-4f);
    EXPECT_EQ(arc.ToString(), "PathElementCircular from (99.5, 10.0, 0.0) to (-98.0, 19.9, 0.0)");

    // A start cut of 200 is limited to a third of the arc.
    PathElementCircular limited(0, 1, HalfCircle());
    // A third of 314.159 is 104.72 mm, or PI / 3 at radius 100. With the same limit at both ends,
    // at least a third of the arc would always remain.
    PathTest::Plan(limited, CartState({100, 0, 0}), CartState({-100, 0, 0}), 100, 200, 0);
    EXPECT_NEAR(limited.startAngle, PI / 3, 1e-6);
    EXPECT_NEAR(limited.motion.lengths[0], 314.159f * 2 / 3, 1e-3f);
}

TEST(PathElementCircularTest, NegativeAngleRunsBackwardsAndStopsAtItsEnd)
{
    // The angle of -90 decides the way round: the arc leaves (100, 0, 0) away from the via point
    // (0, 100, 0), which here only helps to fix the circle.
    auto circle = std::make_shared<const CircleParameters>(Vector3(100, 0, 0), Vector3(0, 100, 0),
                                                           Vector3(0, -100, 0), -90.0);
    PathElementCircular arc(0, 1, circle);
    PathTest::Plan(arc, CartState({100, 0, 0}), CartState({0, -100, 0}), 100, 10, 10);
    EXPECT_LT(arc.startAngle, 0.0);
    EXPECT_GT(arc.startAngle, arc.endAngle);
    // Angles fall along this arc, so the end cut of 10 mm is added: -PI / 2 + 0.1.
    EXPECT_NEAR(arc.endAngle, -PI / 2 + 0.1, 1e-6);
    // Travel direction at the cut start points down and round towards -y.
    EXPECT_LT(arc.startDirection.y, -0.99f);
    double previousY = 1e9;
    for (float t = 0.0f; t <= arc.GetDuration(); t += 20.0f) {
        RobotState state;
        arc.GetPosition(t, state);
        const Vector3 p = state.pose.GetTranslation();
        EXPECT_NEAR(p.Length(), 100.0f, 1e-3f);
        EXPECT_LE(p.y, previousY + 1e-4);
        previousY = p.y;
    }
    RobotState last;
    // A time past the end holds the last point, which is the cut end and not the programmed
    // target.
    EXPECT_TRUE(arc.GetPosition(arc.GetDuration() + 100.0f, last));
    EXPECT_LT(Distance(last.pose.GetTranslation(), circle->CalculatePosition(arc.endAngle)), 1e-4f);
}

TEST(PathElementCircularTest, FullTurnMovesRoundAlthoughItEndsWhereItStarts)
{
    // The third point lies only half way round; the angle of 360 sets the length, 2 * PI * 50 =
    // 314.159 mm.
    auto circle = std::make_shared<const CircleParameters>(Vector3(50, 0, 0), Vector3(0, 50, 0), Vector3(-50, 0, 0),
                                                           360.0);
    PathElementCircular arc(0, 1, circle);
    const RobotState startAndEnd = CartState({50, 0, 0}, 10, 20, 30);
    // Start and target coincide, so a length taken from the distance between them would be 0 and
    // the turn would be lost.
    PathTest::Plan(arc, startAndEnd, startAndEnd, 100);
    EXPECT_NEAR(arc.motion.lengths[0], 314.159f, 1e-3f);
    EXPECT_EQ(arc.motion.leadingCurve, 0);
    EXPECT_GT(arc.GetDuration(), 3141.0f);
    RobotState half;
    arc.GetPosition(arc.GetDuration() / 2, half);
    EXPECT_LT(Distance(half.pose.GetTranslation(), {-50, 0, 0}), 1e-2f);
    // Equal orientations stay fixed along the arc; they do not follow the tangent.
    EXPECT_NEAR(arc.motion.rotationAngle, 0.0f, 1e-4f);
    EXPECT_LT(PathTest::TurnBetween(half.pose, startAndEnd.pose), 1e-4f);
    RobotState last;
    arc.GetPosition(arc.GetDuration(), last);
    EXPECT_LT(Distance(last.pose.GetTranslation(), {50, 0, 0}), 1e-3f);
}

TEST(PathElementCircularTest, NeedsItsCircle)
{
    // The constructor itself refuses a missing circle, before any planning call could use it.
    EXPECT_THROW(PathElementCircular(0, 1, nullptr), std::invalid_argument);
}

} // namespace
