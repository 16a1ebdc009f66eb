// The joint-set element: cuts in joint space, the leading joint, signs, and
// the start and end velocities of its profiles.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "PathTestSupport.h"
#include "path/PathElementJointSet.h"

namespace {

using DataTypes::RobotState;
using PathTest::JointState;
using Velkor::Programs::PathElement;
using Velkor::Programs::PathElementJointSet;

using Joints = std::array<float, 9>;

// Plans moves of nine joint slots and compares the planned curves and the sampled set points with
// values worked out by hand. Each slot has its own curve with an unsigned length and a separate
// sign; the curve that takes longest leads and gives the move its duration, and the other slots
// follow at the same fraction of their way. PathTest::Plan returns the states after the cuts,
// which are the ends that the sampled move must meet. One test calls the planning steps singly, to
// look at what Init scales and what GetPosition leaves alone.
void ExpectJoints(const RobotState& state, const Joints& expected, float tolerance = 1e-4f)
{
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(state.jointsSetPoint[i], expected[i], tolerance) << "slot " << i;
}

TEST(PathElementJointSetTest, StartAtTheTargetTakesNoTime)
{
    PathElementJointSet move(0, 1);
    const Joints joints{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The cuts of 5 have no way to shorten here, and the joints must come out unchanged, hence the
    // tolerance of 0 below.
    PathTest::Plan(move, JointState(joints), JointState(joints), 1.0f, 5, 5);
    EXPECT_EQ(move.GetDuration(), 0.0f);
    EXPECT_EQ(move.leadingJoint, 0);
    // Before, at and after the start, a move without duration reports that it has finished and
    // gives the target.
    for (const float t : {-1.0f, 0.0f, 3.0f}) {
        RobotState out;
        EXPECT_TRUE(move.GetPosition(t, out));
        ExpectJoints(out, joints, 0.0f);
    }
    EXPECT_EQ(move.GetType(), "Joint");
    EXPECT_EQ(move.ToString(), "PathElementJointSet");
}

TEST(PathElementJointSetTest, CutsAreLimitedToAThirdAndNeverNegative)
{
    // Joint 2 alone moves, by 30, so a third is 10: the cut of 20 becomes 10, while 5 and 5 stay
    // as they are. Negative and NaN cuts count as 0.
    const struct {
        float cutAtStart, cutAtEnd;
        float start, end; // joint 2 at the cut ends
    } cases[] = {
        {20, 0, 10, 30},
        {5, 5, 5, 25},
        {-5, std::numeric_limits<float>::quiet_NaN(), 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cutAtStart);
        PathElementJointSet move(0, 1);
        const PathTest::CutStates cut = PathTest::Plan(move, JointState({}), JointState({0, 0, 30}), 1.0f,
                                                       c.cutAtStart, c.cutAtEnd);
        EXPECT_NEAR(cut.start.jointsSetPoint[2], c.start, 1e-5f);
        EXPECT_NEAR(cut.end.jointsSetPoint[2], c.end, 1e-5f);
        // With one joint moving, the path length is that joint's remaining way, for example 25 - 5
        // = 20.
        EXPECT_NEAR(move.pathLength, c.end - c.start, 1e-5);
        RobotState first;
        // The first sample is the cut start, where a blend before this move would hand over.
        move.GetPosition(0.0f, first);
        ExpectJoints(first, cut.start.jointsSetPoint);
    }
}

TEST(PathElementJointSetTest, LongestProfileLeadsAndSignsFollowTheMotion)
{
    PathElementJointSet move(0, 1);
    // Joints 3 and 5 move 40 and -40 at the same limits; joint 1 only 10.
    PathTest::Plan(move, JointState({0, 5, 0, 0, 0, 0}), JointState({0, 15, 0, 40, 0, -40}), 1.0f);
    // Joints 3 and 5 take equally long, so the lower slot leads.
    EXPECT_EQ(move.leadingJoint, 3);
    EXPECT_EQ(move.jointSigns[5], -1.0f);
    EXPECT_EQ(move.jointSigns[1], 1.0f);
    EXPECT_EQ(move.jointSigns[0], 1.0f); // not moving counts as positive
    // The length stays positive although the joint runs to -40; the direction is only in
    // jointSigns.
    EXPECT_FLOAT_EQ(move.jointCurves[5].length, 40.0f);
    EXPECT_FLOAT_EQ(move.GetDuration(), move.jointCurves[3].GetDurationInMs());

    // Every joint at the same fraction of its way.
    RobotState out;
    move.GetPosition(move.GetDuration() / 4, out);
    // The fraction is read from joint 3, which starts at 0, and then predicts the others: at s =
    // 0.2, joint 5 would stand at -8 and joint 1 at 5 + 2 = 7.
    const float s = out.jointsSetPoint[3] / 40.0f;
    EXPECT_GT(s, 0.0f);
    EXPECT_LT(s, 0.5f);
    EXPECT_NEAR(out.jointsSetPoint[5], -40.0f * s, 1e-4f);
    EXPECT_NEAR(out.jointsSetPoint[1], 5.0f + 10.0f * s, 1e-4f);
}

TEST(PathElementJointSetTest, PassingThroughItsStartDeceleratesEveryJointToRest)
{
    PathElementJointSet move(0, 1);
    PathTest::Limits limits;
    // A different limit for each slot shows that each curve uses its own. At half speed, slot 0
    // needs 4000 ms for its 20 even without a ramp, slot 8 only about 444 ms.
    limits.jointVel = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // The last two arguments are the start and end velocities, as fractions of the limits like the
    // move's own 0.5.
    PathTest::Plan(move, JointState({}), JointState({20, 20, 20, 20, 20, 20, 20, 20, 20}), 0.5f, 0, 0, limits, 0.5f,
                   0.0f);
    EXPECT_EQ(move.GetVel(), 0.5f);
    for (std::size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const auto& curve = move.jointCurves[i];
        EXPECT_EQ(curve.velStart, limits.jointVel[i] * 0.5f);
        EXPECT_EQ(curve.velEnd, 0.0f);
        // The start velocity already equals the move's velocity, so there is nothing to accelerate
        // and only the deceleration remains.
        EXPECT_EQ(curve.accCurve.durationInMs, 0.0f);
        EXPECT_TRUE(curve.decCurve.mirrored);
        EXPECT_GT(curve.decCurve.durationInMs, 0.0f);
        // Leaves at its full velocity: the first millisecond covers vel / 1000.
        EXPECT_NEAR(curve.GetValue(1.0f), curve.vel / 1000.0f, 1e-4f);
    }
    // The slowest joint leads.
    EXPECT_EQ(move.leadingJoint, 0);
}

TEST(PathElementJointSetTest, EqualLongestDurationsGoToTheLowerSlot)
{
    PathElementJointSet move(0, 1);
    // The ways of 30 and -30 take the same time, so the sign plays no part in choosing between
    // slots 4 and 6.
    PathTest::Plan(move, JointState({}), JointState({0, 0, 0, 0, 30, 0, -30}), 1.0f);
    EXPECT_EQ(move.leadingJoint, 4);
}

TEST(PathElementJointSetTest, WritesOnlyTheTargetJointsAndItsOwnDebugSwitch)
{
    PathElementJointSet move(0, 1);
    PathTest::Limits limits;
    // Scaled by 0.5, the increment would read 150 instead of 300, so a wrongly applied factor
    // shows.
    limits.jointAccInc.fill(300);
    PathTest::Apply(move, limits);
    move.Init(JointState({10}), 1.0f, 0, 0, 0.5f, 0, 0);
    // The acceleration is scaled, its increment is not.
    EXPECT_EQ(move.jointCurves[0].acc, 50.0f);
    EXPECT_EQ(move.jointCurves[0].accInc, 300.0f);
    RobotState start = JointState({});
    RobotState end = JointState({10});
    move.PrepareGeometry(start, 0, 0, end);
    move.PrepareAcceleration();
    move.SetDebugFlag(true);
    EXPECT_TRUE(move.debug);
    // The class has a debug member of its own that hides the base class's one; the cast reaches
    // the hidden one, which SetDebugFlag leaves unset.
    EXPECT_FALSE(static_cast<PathElement&>(move).debug);

    // The output state starts with values that the move has no business with, so any stray write
    // by GetPosition shows up.
    RobotState out = PathTest::CartState({1, 2, 3}, 4, 5, 6);
    out.jointsCurrent[0] = 99.0f;
    const RobotState before = out;
    move.GetPosition(move.GetDuration() / 2, out);
    EXPECT_NEAR(out.jointsSetPoint[0], 5.0f, 1e-4f);
    EXPECT_EQ(out.pose.GetTranslation().x, before.pose.GetTranslation().x);
    EXPECT_EQ(out.angleC, before.angleC);
    EXPECT_EQ(out.jointsCurrent[0], 99.0f);
}

} // namespace
