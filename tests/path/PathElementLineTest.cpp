// The line element: which component leads, the cuts for the blends, sampling,
// and the lines that cannot or must not be planned as written.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "PathTestSupport.h"
#include "path/PathElementLine.h"
#include "path/PathElementSpline.h"
#include "support/ThrownText.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathTest::CartState;
using Velkor::Programs::PathElementLine;
using Velkor::Programs::PathElementSpline;
using VelkorTest::ThrownText;

// Plans straight moves and checks them both as planned numbers and as sampled states. Five
// components share one line: travel is 0, orientation 1 and the external axes E1 to E3 are 2 to 4,
// found in joint slots 6 to 8. The component with the longest duration leads, and the rest follow
// at the same fraction of their way. PrepareGeometry settles lengths, durations, the lead and the
// cuts, and it is where a bad velocity is refused; PrepareAcceleration must follow before
// sampling. The last test runs two lines and the spline between them as one path.
void ExpectPosition(const RobotState& state, const Vector3& expected, float tolerance = 1e-4f)
{
    const Vector3 p = state.pose.GetTranslation();
    EXPECT_NEAR(p.x, expected.x, tolerance) << p.ToString();
    EXPECT_NEAR(p.y, expected.y, tolerance) << p.ToString();
    EXPECT_NEAR(p.z, expected.z, tolerance) << p.ToString();
}

TEST(PathElementLineTest, PureReorientationTurnsInPlace)
{
    PathElementLine line(1, 2);
    PathTest::Apply(line);
    line.Init(CartState({0, 0, 100}, 90), 100, 0, 0, 1, 0, 0);
    RobotState start = CartState({0, 0, 100});
    RobotState end = CartState({0, 0, 100}, 90);
    line.PrepareGeometry(start, 0, 0, end);
    EXPECT_EQ(line.motion.lengths[0], 0.0f);
    // 90 degrees in 900 ms: the default orientation limit works out at 100 degrees per second.
    EXPECT_NEAR(line.motion.durations[1], 900.0f, 1e-3f);
    EXPECT_EQ(line.motion.leadingCurve, 1);
    EXPECT_NEAR(line.motion.rotationAngle, 90.0f, 1e-4f);

    line.PrepareAcceleration();
    float previous = 0.0f;
    // The loop stops short of the duration, so each sample must report an unfinished move. A may
    // stand still but must not turn back by more than rounding.
    for (float t = 0.0f; t < line.GetDuration(); t += 10.0f) {
        RobotState state;
        EXPECT_FALSE(line.GetPosition(t, state));
        ExpectPosition(state, {0, 0, 100});
        EXPECT_GE(state.angleA + 1e-4f, previous);
        previous = state.angleA;
    }
    RobotState last;
    EXPECT_TRUE(line.GetPosition(line.GetDuration(), last));
    EXPECT_NEAR(last.angleA, 90.0f, 1e-4f);
    // The travel has no profile: the line's effective velocity is 0.
    EXPECT_EQ(line.GetVel(), 0.0f);
}

TEST(PathElementLineTest, SlowExternalAxisLeadsAndTimesTheTravel)
{
    PathElementLine line(0, 1);
    const PathTest::CutStates cut =
        PathTest::Plan(line, CartState({0, 0, 100}), CartState({200, 0, 100}, 0, 0, 0, {50, 0, 0}), 100);
    // Set-point durations were 2000 ms (travel) and 5000 ms (E1 at 10 deg/s).
    EXPECT_EQ(line.motion.leadingCurve, 2);
    // The whole line takes its duration from the leading curve, here E1's; the ramps push it
    // beyond the 5000 ms at constant speed.
    EXPECT_FLOAT_EQ(line.GetDuration(), line.motion.curves[2].GetDurationInMs());
    EXPECT_GT(line.GetDuration(), 5000.0f);

    RobotState middle;
    line.GetPosition(line.GetDuration() / 2, middle);
    // The travel follows E1's fraction instead of its own faster profile, so half the time gives
    // 100 of 200 mm and 25 of 50 degrees.
    ExpectPosition(middle, {100, 0, 100}, 1e-2f);
    EXPECT_NEAR(middle.jointsSetPoint[6], 25.0f, 1e-3f);
    RobotState end;
    EXPECT_TRUE(line.GetPosition(line.GetDuration(), end));
    ExpectPosition(end, {200, 0, 100});
    EXPECT_NEAR(end.jointsSetPoint[6], 50.0f, 1e-4f);
    ExpectPosition(cut.end, {200, 0, 100});
}

TEST(PathElementLineTest, TiesGoToTheLowerComponent)
{
    // Each tie compares durations, not distances: E1 and E3 both need 50 / 10 = 5 s, so E1 with
    // index 2 leads.
    const struct {
        const char* name;
        RobotState target;
        int leading;
    } cases[] = {
        // 100 mm at 100 mm/s against E1 10 deg at 10 deg/s: 1000 ms each.
        {"travel and E1", CartState({100, 0, 0}, 0, 0, 0, {10, 0, 0}), 0},
        {"E1 and E3", CartState({0, 0, 0}, 0, 0, 0, {50, 0, 50}), 2},
        // E2 is ten times faster.
        {"E2 and E3", CartState({0, 0, 0}, 0, 0, 0, {0, 1000, 10}), 3},
        {"E3 alone", CartState({0, 0, 0}, 0, 0, 0, {0, 0, 10}), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathTest::Limits limits;
        // Slot 7 is E2. At this limit its 1000 take 1000 ms, as long as E3's 10 at 10 per second,
        // which makes the tie.
        limits.jointVel[7] = 1000;
        PathElementLine line(0, 1);
        PathTest::Apply(line, limits);
        line.Init(c.target, 100, 0, 0, 1, 0, 0);
        RobotState start = CartState({0, 0, 0});
        RobotState end = c.target;
        line.PrepareGeometry(start, 0, 0, end);
        // The lead is already known after PrepareGeometry, so these cases need no acceleration
        // step.
        EXPECT_EQ(line.motion.leadingCurve, c.leading);
    }
}

TEST(PathElementLineTest, CutsShortenTheLineForTheBlends)
{
    PathElementLine line(0, 1);
    PathTest::Apply(line);
    // 90 mm of travel makes the fractions easy to follow: what a component has at the cut start is
    // a third of its target, and at the cut end eight ninths.
    const RobotState target = CartState({90, 0, 0}, 90, 0, 0, {9, 0, -18});
    line.Init(target, 100, 0, 0, 1, 0, 0);
    RobotState start = CartState({0, 0, 0});
    // These three values are markers in fields that the cuts must not touch; they are checked
    // again further down.
    start.jointsSetPoint[0] = 12.5f;
    start.velocityOverride = 77.0f;
    RobotState end = target;
    end.jointsSetPoint[2] = -3.0f;
    line.PrepareGeometry(start, 50, 10, end);

    // The start cut is limited to a third (30 mm): fS = 1/3, fE = 1/9.
    EXPECT_NEAR(line.motion.lengths[0], 50.0f, 1e-4f);
    EXPECT_NEAR(line.motion.rotationAngle, 50.0f, 1e-4f); // 5/9 of 90
    EXPECT_NEAR(line.motion.lengths[2], 5.0f, 1e-5f);
    // E3 runs to -18, but its length is unsigned: 18 * 5 / 9 = 10.
    EXPECT_NEAR(line.motion.lengths[4], 10.0f, 1e-5f);
    ExpectPosition(start, {30, 0, 0});
    ExpectPosition(end, {80, 0, 0});
    EXPECT_NEAR(start.angleA, 30.0f, 1e-4f);
    EXPECT_NEAR(end.angleA, 80.0f, 1e-4f);
    EXPECT_NEAR(start.jointsSetPoint[6], 3.0f, 1e-5f);
    EXPECT_NEAR(end.jointsSetPoint[6], 8.0f, 1e-5f);
    // Signs are kept in the states: -18 / 3 = -6 here, and -18 * 8 / 9 = -16 at the cut end.
    EXPECT_NEAR(start.jointsSetPoint[8], -6.0f, 1e-5f);
    EXPECT_NEAR(end.jointsSetPoint[8], -16.0f, 1e-5f);
    // Only the pose with A, B, C and the external axes are written.
    EXPECT_EQ(start.jointsSetPoint[0], 12.5f);
    EXPECT_EQ(start.velocityOverride, 77.0f);
    EXPECT_EQ(end.jointsSetPoint[2], -3.0f);
    ExpectPosition(line.motion.startState, {30, 0, 0});
    // The line's own end state carries the marker too, so it comes from the state passed in and
    // not from the target given to Init.
    EXPECT_EQ(line.motion.endState.jointsSetPoint[2], -3.0f);
    EXPECT_NEAR(line.startDirection.x, 1.0f, 1e-6f);
    EXPECT_NEAR(line.endDirection.x, 1.0f, 1e-6f);
    // The text shows the cut ends, not the programmed ones, with one decimal.
    EXPECT_EQ(line.ToString(), "PathElementLine from (30.0, 0.0, 0.0) to (80.0, 0.0, 0.0)");
    EXPECT_EQ(line.GetType(), "Line");
}

TEST(PathElementLineTest, StartAtTheTargetTakesNoTime)
{
    PathElementLine line(0, 1);
    const RobotState target = CartState({5, 6, 7}, 10, 20, 30, {1, 2, 3});
    // The cuts of 10 meet a travel of 0 and must leave both ends where they are.
    PathTest::Plan(line, target, target, 100, 10, 10);
    for (const float d : line.motion.durations)
        EXPECT_EQ(d, 0.0f);
    // All five durations are 0, a tie that goes to the travel.
    EXPECT_EQ(line.motion.leadingCurve, 0);
    EXPECT_EQ(line.GetDuration(), 0.0f);
    EXPECT_EQ(line.GetVel(), 0.0f);
    RobotState state;
    EXPECT_TRUE(line.GetPosition(0.0f, state));
    ExpectPosition(state, {5, 6, 7});
    EXPECT_NEAR(state.angleB, 20.0f, 1e-4f);
    EXPECT_EQ(state.jointsSetPoint[8], 3.0f);
    EXPECT_EQ(line.ToString(), "PathElementLine from (5.0, 6.0, 7.0) to (5.0, 6.0, 7.0)");
}

TEST(PathElementLineTest, ComponentWithoutVelocityIsRefusedUnlessItBarelyMoves)
{
    PathTest::Limits noE2;
    // Slot 7 belongs to E2, so only a line that moves E2 can be affected.
    noE2.jointVel[7] = 0;
    PathTest::Limits nanOri;
    // NaN fails every comparison, so a test for greater than 0 and one for finite values can
    // answer differently; the expected text names the second.
    nanOri.oriVel = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        // E2 moving 0.5 needs a velocity, while 0.005 counts as standing still and is planned
        // without one.
        RobotState target;
        PathTest::Limits limits;
        const char* text; // nullptr: planned
    } cases[] = {
        {"E2 moves", CartState({100, 0, 0}, 0, 0, 0, {0, 0.5f, 0}), noE2, "PathElementLine: E2 velocity must be greater than 0!"},
        {"E2 barely moves", CartState({100, 0, 0}, 0, 0, 0, {0, 0.005f, 0}), noE2, nullptr},
        {"orientation", CartState({100, 0, 0}, 0, 5), nanOri, "PathElementLine: orientation velocity must be finite!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathElementLine line(0, 1);
        PathTest::Apply(line, c.limits);
        line.Init(c.target, 100, 0, 0, 1, 0, 0);
        RobotState start = CartState({0, 0, 0});
        RobotState end = c.target;
        // The refusal comes from PrepareGeometry; Apply and Init accept the same limits, as they
        // run outside the check.
        const std::string text =
            ThrownText<std::invalid_argument>([&] { line.PrepareGeometry(start, 0, 0, end); });
        EXPECT_EQ(text, c.text ? c.text : "<nothing thrown>");
        if (!c.text) {
            line.PrepareAcceleration();
            // E2 takes no time, so its velocity of 0 never has to divide a distance.
            EXPECT_EQ(line.motion.durations[3], 0.0f);
            EXPECT_EQ(line.motion.leadingCurve, 0);
        }
    }
}

TEST(PathElementLineTest, NegativeOrNonFiniteCutsCountAsZero)
{
    // Taken literally, -20 at both ends would stretch the line from 90 to 130 mm.
    for (const float cut : {-20.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(cut);
        PathElementLine line(0, 1);
        const PathTest::CutStates states = PathTest::Plan(line, CartState({0, 0, 0}), CartState({90, 0, 0}), 100, cut, cut);
        ExpectPosition(states.start, {0, 0, 0});
        ExpectPosition(states.end, {90, 0, 0});
        EXPECT_FLOAT_EQ(line.motion.lengths[0], 90.0f);
    }
}

TEST(PathElementLineTest, NearlyPureReorientationIsNotCut)
{
    // 0.02 mm turning 90 deg with cuts of 10: a third of the travel each would
    // leave 0.0067 mm, too short to plan, so the blends would take no time.
    PathElementLine line(0, 1);
    const PathTest::CutStates states =
        PathTest::Plan(line, CartState({0, 0, 0}), CartState({0.02f, 0, 0}, 90), 100, 10, 10);
    ExpectPosition(states.start, {0, 0, 0}, 1e-6f);
    ExpectPosition(states.end, {0.02f, 0, 0}, 1e-6f);
    // Cut by a third at each end, the line would keep only 30 degrees and leave 60 to the blends.
    // Uncut, it turns the full 90 under its own orientation limit.
    EXPECT_NEAR(line.motion.rotationAngle, 90.0f, 1e-4f);
    EXPECT_NEAR(states.end.angleA, 90.0f, 1e-4f);
    EXPECT_FLOAT_EQ(line.motion.lengths[0], 0.02f);

    // 0.05 mm keeps 0.0167 mm after its cuts: cut as usual.
    PathElementLine longer(0, 1);
    // Here each cut takes a third, 0.0167 mm, and the turn shrinks with it to 30 degrees.
    PathTest::Plan(longer, CartState({0, 0, 0}), CartState({0.05f, 0, 0}, 90), 100, 10, 10);
    EXPECT_NEAR(longer.motion.rotationAngle, 30.0f, 1e-3f);
}

TEST(PathElementLineTest, TwoReorientationsAndTheirBlendNeverTurnFasterThanTheLimit)
{
    // Three poses 0.02 mm apart, each turned 90 deg about z from the last; both
    // lines cut by 10 at each end as inside a longer path.
    const RobotState p0 = CartState({0, 0, 0});
    // The turn is large against the travel, so the orientation must set the pace, in the blend as
    // well as in the lines.
    const RobotState p1 = CartState({0.02f, 0, 0}, 90);
    const RobotState p2 = CartState({0.04f, 0, 0}, 180);
    PathElementLine first(0, 1);
    PathElementLine second(1, 2);
    PathElementSpline blend(1, 2);
    PathTest::PlanBlended(first, blend, second, p0, p1, p2, 100, false, 10, 10);

    // Sampled 4 ms apart across the three, as the cycle would.
    const float step = 4.0f;
    // Starting from p0 makes the first sample count as a step too.
    RobotState previous = p0;
    float worst = 0.0f;
    PathTest::SamplePath({&first, &blend, &second}, step, [&](const RobotState& state, bool) {
        // The previous pose is carried from element to element, so a jump where a line meets the
        // blend counts like any other step.
        worst = std::max(worst, PathTest::TurnBetween(previous.pose, state.pose));
        previous = state;
    });
    // The last sample must have reached p2; otherwise the worst step would cover only part of the
    // path.
    EXPECT_LT(PathTest::TurnBetween(previous.pose, p2.pose), 1e-3f);
    // 100 degrees per second over 4 ms allow 0.4 degrees a step, plus 0.1 % for rounding.
    EXPECT_LE(worst, 100.0f * step / 1000.0f * 1.001f);
}

} // namespace
