/*
 * Tests CommandJointToCart, which takes a Cartesian target, has the robot's kinematic turn it into
 * joint values and then moves in joint space. A fake kinematic source plays the robot; it has to
 * exist whenever a target is resolved, and its forward calculation checks the results. The tests
 * follow a command from its XML through the target pass and its own interpolation up to a run in
 * the logic interpreter. Frame, offsets and variable go into the target at the first Interpolate
 * call, so later changes to them do not bend a running motion.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KinematicSourceTestSupport.h"
#include "MotionCommandTestSupport.h"
#include "ProgramRunTestSupport.h"
#include "kinematics/KinematicError.h"
#include "programs/CommandJointToCart.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandJointToCart;
using Velkor::Programs::StoreContentType;

using Joints = std::array<float, 9>;

// Joints of a pose well inside the arm's reach.
constexpr Joints REACHABLE{30, 25, -20, 15, -35, 20, 0, 0, 0};

class CommandJointToCartTest : public MotionCommandTest {
protected:
    // The base fixture is set up first and torn down last, so the source lives entirely within it.
    // The state starts at the fake arm's START joints, not at 0.
    void SetUp() override
    {
        MotionCommandTest::SetUp();
        source = std::make_unique<FakeKinematicSource>();
        state.jointsSetPoint = FakeKinematicSource::START;
    }
    void TearDown() override
    {
        source.reset();
        MotionCommandTest::TearDown();
    }

    // A loader-built command with the interpreter's offsets; its successor is 7.
    std::unique_ptr<CommandJointToCart> Read(const std::string& xml, bool quiet = true)
    {
        // Every maximum is set to 90, from which the step sizes below follow: 50 % of it is 45
        // units/s, or 0.45 per 10 ms.
        auto c = std::make_unique<CommandJointToCart>(&offsets, "#base");
        for (float& v : c->m_JointMaxVelocities)
            v = 90.0f;
        return ReadInto(std::move(c), xml, quiet);
    }

    RobotState TargetOf(CommandJointToCart& c) { return TargetFrom(c, state); }

    // The arm's tool pose at these joints lies within 1e-3 mm of pose.
    void ExpectReaches(const FakeKinematicSource& arm, const Joints& joints, const Matrix44& pose)
    {
        // Poses are compared rather than joint values, because an arm can reach the same pose with
        // different joint values and the tests should not depend on which solution is picked.
        const Matrix44 reached = arm.PoseOf(joints);
        ExpectNear(reached.GetTranslation(), pose.GetTranslation(), 1e-3f);
        EXPECT_TRUE(reached.Equals(pose, 1e-3f)) << reached.ToString() << pose.ToString();
    }

    std::unique_ptr<FakeKinematicSource> source;
    ProgramOffsets offsets;
    RobotState state;
};

TEST_F(CommandJointToCartTest, ReadingBothForms)
{
    const std::string incomplete = "Could not read CommandJointToCart, incomplete arguments";
    // Unlike CommandJoint, a variable source without a name is reported as incomplete here.
    // Missing coordinates such as e2 count as 0, and missing velocity, acceleration and smoothing
    // stay at 0 too.
    const std::vector<ReadCase> cases = {
        {R"(<JointToCart Nr="2" x="1" y="2" z="3" a="90" e1="4" e3="6" vel="500" velPercent="40" AbortCondition="false"/>)",
         true,
         {"   Nr. 2: JointToCart 1.0 2.0 3.0 -- 90.0 0.0 0.0  Ext 4.0 0.0 6.0   with vel 40.0%, acc 0.0%, smooth 0.0%, "
          "abortcond false"},
         {}},
        {R"(<JointToCart Nr="3" Source="VARIABLE" VariableName="P1" velPercent="10" acc="20" smooth="30" AbortCondition="DIn1"/>)",
         true,
         {"   Nr. 3: JointToCart by Variable p1  with vel 10.0%, acc 20.0%, smooth 30.0%, abortcond DIn1"},
         {}},
        {R"(<JointToCart x="1"/>)", false, {}, {incomplete}},
        {R"(<JointToCart z="inf" AbortCondition="false"/>)", false, {},
         {"Could not read JointToCart command: Could not parse attribute 'z'"}},
        {R"(<JointToCart Source="variable" VariableName="p1"/>)", false, {}, {incomplete}},
        {R"(<JointToCart Source="variable" AbortCondition="false"/>)", false, {}, {incomplete}},
        {R"(<JointToCart Source="foo" AbortCondition="false"/>)",
         false,
         {},
         {"ERROR: could not read CommandJointToCart, wrong source type!"}},
    };
    // The reads are not quiet, as the info lines are part of what is compared.
    ExpectReadCases(cases, [&](const std::string& xml) { return Read(xml, false); });
    const auto c = Read(R"(<JointToCart x="1" y="2" z="3" a="90" e1="4" e3="6" vel="500" AbortCondition="false"/>)");
    EXPECT_EQ(c->m_Type, Command::JointSpace);
    EXPECT_EQ(c->m_CommandName, "CommandJointToCart");
    EXPECT_EQ((std::vector<float>{c->m_VelocityPercent, c->m_CartVelocity, c->m_AccelerationPercent,
                                  c->m_SmoothingPercent}),
              (std::vector<float>{0, 10, 0, 0})); // "vel" is not read
    EXPECT_EQ(c->ToString(),
              "Command JointToCart Pos 1.0 2.0 3.0 Ori 90.0 0.0 0.0 Ext 4.0 0.0 6.0 - Pre: -42 - Succ: 7 -2 -2");
}

TEST_F(CommandJointToCartTest, TargetsAreSolvedByTheRobotsKinematic)
{
    for (const bool raised : {false, true}) {
        SCOPED_TRACE(raised ? "zOffset 10" : "no zOffset");
        if (raised) {
            // The old source has to go first. Otherwise the new one would be constructed while the
            // old one still lives, and the old destructor would run after the new constructor.
            source.reset();
            source = std::make_unique<FakeKinematicSource>(
                std::map<std::string, std::string>{{"ManufacturerJointConfig", "zOffset=\"10\""}});
        }
        // The pose is computed by the current source, so the second pass uses a different pose for
        // the same joints. Solving it with an arm that ignores the zOffset would miss it by the
        // offset.
        const Matrix44 pose = source->PoseOf(REACHABLE);
        const auto c = Read("<JointToCart " + PoseAttributes(pose) +
                            R"( e1="4" e2="5" e3="6" velPercent="30" acc="40" smooth="50" AbortCondition="false"/>)");
        RobotState target;
        // Filling the slots with 99 makes any slot the command leaves unwritten stand out.
        target.jointsSetPoint.fill(99);
        float v = 0, j = 0, a = 0, s = 0;
        c->GetTargetPosition(&state, &target, v, j, a, s);
        // The first value, 10, is the Cartesian velocity the command has without any attribute;
        // the other three come from velPercent, acc and smooth.
        EXPECT_EQ((std::vector<float>{v, j, a, s}), (std::vector<float>{10, 30, 40, 50}));
        EXPECT_EQ(target.jointsSetPoint[6], 4.0f);
        EXPECT_EQ(target.jointsSetPoint[8], 6.0f);
        Joints robotJoints = target.jointsSetPoint;
        // The external slots hold 4, 5 and 6 here and are cleared so that only the arm's six
        // joints enter the comparison.
        robotJoints[6] = robotJoints[7] = robotJoints[8] = 0;
        ExpectReaches(*source, robotJoints, pose);
        EXPECT_TRUE(target.pose.Equals(pose, 1e-4f));
    }

    // In a frame shifted by (100, 0, 0): solved 100 mm further along x.
    DefineShiftedFrame("Shelf", 100, 0, 0);
    // The element's x is written 100 smaller than the pose and the frame adds the 100 back, so the
    // result must reach the unshifted pose. The source is still the raised arm from the second
    // pass.
    const Matrix44 shifted = source->PoseOf(REACHABLE);
    const auto inFrame = Read(R"(<JointToCart UserFrame="shelf" )" + PoseAttributes(shifted, -100.0f) +
                              R"( velPercent="30" AbortCondition="false"/>)");
    RobotState target = TargetOf(*inFrame);
    ExpectReaches(*source, target.jointsSetPoint, shifted);

    // Missing joints are zeroed.
    inFrame->m_NrRobotJoints = 4;
    inFrame->m_NrExternalJoints = 0;
    inFrame->m_Position.jointsSetPoint[6] = 3;
    target = TargetOf(*inFrame);
    EXPECT_EQ(target.jointsSetPoint[4], 0.0f);
    EXPECT_EQ(target.jointsSetPoint[5], 0.0f);
    EXPECT_EQ(target.jointsSetPoint[6], 0.0f);
}

TEST_F(CommandJointToCartTest, FailuresOfTheTargetPass)
{
    // A target 5000 mm out is beyond the arm. Both the target pass and the interpolation let the
    // kinematic's exception through, and the state must not have moved.
    const auto far = Read(R"(<JointToCart x="5000" z="300" a="0" b="90" velPercent="30" AbortCondition="false"/>)");
    EXPECT_THROW(TargetOf(*far), Velkor::Kinematic::KinematicException);
    EXPECT_THROW(far->Interpolate(10, 100, &state), Velkor::Kinematic::KinematicException);
    EXPECT_EQ(state.jointsSetPoint, FakeKinematicSource::START);

    const auto variable = Read(R"(<JointToCart Source="variable" VariableName="p1" AbortCondition="false"/>)");
    // The variable may be created after the command was read, since it is looked up only when the
    // target is needed. The infinite z is then written into the existing record.
    memory->SetVariablePos("p1", state, true, StoreContentType::BOTH);
    memory->SetVariablePosCart("p1", 1, 2, std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0, 0, false);
    const std::string notFinite = "CommandJointToCart: the target holds a value that is not a finite number";
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { TargetOf(*variable); }), notFinite);
    // The command has no velPercent, which alone would be refused too; getting this message shows
    // that the target is checked before the velocity.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { variable->Interpolate(10, 100, &state); }), notFinite);

    const Matrix44 pose = source->PoseOf(REACHABLE);
    const auto c = Read("<JointToCart " + PoseAttributes(pose) + R"( velPercent="30" AbortCondition="false"/>)");
    // Here the target itself is finite and only the offset for E1 is not, so the check has to
    // cover the sum as well.
    offsets.Set({0, 0, 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0}, {});
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c->Interpolate(10, 100, &state); }), notFinite);
    // The NaN must be gone before the next check, which is about the missing kinematic alone.
    offsets.Reset();

    source.reset(); // nothing linked
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { TargetOf(*c); }),
              "CommandJointToCart: no robot kinematic is linked");
}

TEST_F(CommandJointToCartTest, SelfInterpolationMovesInJointSpaceToTheOffsetPose)
{
    const Matrix44 pose = source->PoseOf(REACHABLE);
    const auto c = Read("<JointToCart " + PoseAttributes(pose) + R"( e1="4" velPercent="50" AbortCondition="false"/>)");
    // E1 gets 2 added to its 4, and the pose moves 10 mm in x before it is solved, so the arm's
    // joints are not simply shifted.
    offsets.Set({0, 0, 0, 0, 0, 0, 2, 0, 0}, {10, 0, 0, 0, 0, 0});
    const Joints start = state.jointsSetPoint;
    EXPECT_EQ(c->Interpolate(10, 100, &state), -1);
    offsets.Reset(); // the offsets of the first call hold for the whole motion

    // The goal is the solution of the pose moved 10 mm in x; E1 gets its offset.
    Matrix44 moved = pose;
    moved(0, 3) += 10.0f;
    // m_Target holds the solved goal once the first call has been made. The E1 slot is checked and
    // then cleared, leaving only the arm's joints for the pose comparison.
    Joints goal = c->m_Target.jointsSetPoint;
    EXPECT_EQ(goal[6], 6.0f);
    goal[6] = 0;
    ExpectReaches(*source, goal, moved);

    // The dominant joint moves 50 % of its 90 degrees/s, the others in proportion.
    float largest = 0.0f;
    for (int j = 0; j < 9; ++j)
        largest = std::max(largest, std::fabs(c->m_Target.jointsSetPoint[j] - start[j]));
    for (int j = 0; j < 9; ++j) {
        // After one call each slot must have covered the same fraction of its way. The joint with
        // the longest way has share 1 or -1 and moves 90 x 0.5 x 0.01 = 0.45; one with half the
        // way moves 0.225.
        const float share = (c->m_Target.jointsSetPoint[j] - start[j]) / largest;
        EXPECT_NEAR(state.jointsSetPoint[j] - start[j], share * 0.45f, 1e-4f) << "slot " << j;
    }
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100, &state); }, calls), 7);
    EXPECT_EQ(state.jointsSetPoint, c->m_Target.jointsSetPoint);
    EXPECT_NEAR(static_cast<float>(calls), largest / 0.45f, 1.0f); // all arrive together
    EXPECT_TRUE(c->m_FirstCall);
    EXPECT_EQ(source->robot, FakeKinematicSource::START); // the robot's kinematic was only copied
}

TEST_F(CommandJointToCartTest, VariableIsReadOnceAndABusySourceDelaysTheStart)
{
    RobotState p1;
    p1.pose = source->PoseOf(REACHABLE);
    // Brings the angle fields in line with the matrix, so the stored record describes one rotation
    // whichever of the two is read.
    p1.UpdateABC();
    memory->SetVariablePos("p1", p1, true, StoreContentType::BOTH);
    const auto c = Read(R"(<JointToCart Source="variable" VariableName="P1" velPercent="50" AbortCondition="false"/>)");

    // A busy source is not an error: the call returns -1, moves nothing and leaves m_FirstCall
    // true, so the next call tries the whole start again.
    source->busy = true;
    EXPECT_EQ(c->Interpolate(10, 100, &state), -1);
    EXPECT_TRUE(c->m_FirstCall);
    EXPECT_EQ(state.jointsSetPoint, FakeKinematicSource::START);
    source->busy = false;
    EXPECT_EQ(c->Interpolate(10, 100, &state), -1);
    EXPECT_FALSE(c->m_FirstCall);

    // The variable moves 50 mm up after the start. The arm must still end at the first pose, since
    // the target was fixed when the motion began.
    RobotState elsewhere = p1;
    elsewhere.pose.SetTranslation(p1.pose.GetTranslation() + Vector3(0, 0, 50));
    memory->SetVariablePos("p1", elsewhere, true, StoreContentType::BOTH);
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100, &state); }, calls), 7);
    ExpectReaches(*source, state.jointsSetPoint, p1.pose);
}

TEST_F(CommandJointToCartTest, WithoutVelocityOnlyAReachedTargetArrives)
{
    const Matrix44 here = source->PoseOf(FakeKinematicSource::START);
    // Without velPercent the velocity is 0, which is accepted only because the arm already stands
    // at the target. The joints are compared with a tolerance because solving the pose may round
    // them.
    const auto reached = Read("<JointToCart " + PoseAttributes(here) + R"( AbortCondition="false"/>)");
    EXPECT_EQ(reached->Interpolate(10, 100, &state), 7);
    for (int j = 0; j < 6; ++j)
        EXPECT_NEAR(state.jointsSetPoint[j], FakeKinematicSource::START[j], 1e-3f);

    const auto away = Read("<JointToCart " + PoseAttributes(source->PoseOf(REACHABLE)) + R"( AbortCondition="false"/>)");
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { away->Interpolate(10, 100, &state); }),
              "CommandJointToCart: the joint velocity must be greater than 0");
    EXPECT_TRUE(away->m_FirstCall);

    const auto stuck = Read("<JointToCart " + PoseAttributes(source->PoseOf(REACHABLE)) +
                            R"( velPercent="10" AbortCondition="false"/>)");
    // The velocity is fine this time, but joint A1 has a way to go and no maximum, so the message
    // names that joint.
    stuck->m_JointMaxVelocities[0] = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { stuck->Interpolate(10, 100, &state); }),
              "CommandJointToCart: joint A1 has no maximum velocity and cannot reach its goal");

    // Override 0 holds.
    const auto held = Read("<JointToCart " + PoseAttributes(source->PoseOf(REACHABLE)) +
                           R"( velPercent="10" AbortCondition="false"/>)");
    // The refused commands above leave the state alone, and a first call with override 0 must do
    // so too, down to the exact values.
    const Joints before = state.jointsSetPoint;
    EXPECT_EQ(held->Interpolate(10, 0, &state), -1);
    EXPECT_EQ(state.jointsSetPoint, before);
}

// An own class name gives these tests their own suite, on the fixture that runs whole programs
// instead of single commands.
class JointToCartProgramTest : public ProgramRunTest {};

TEST_F(JointToCartProgramTest, ALoadedJointToCartRunsInTheLogicInterpreter)
{
    // The arm is declared before the interpreter is started, so it outlives it: locals are
    // destroyed in reverse order, and the command needs the kinematic when its motion starts.
    FakeKinematicSource arm;
    state.jointsSetPoint = FakeKinematicSource::START;
    const Matrix44 pose = arm.PoseOf(REACHABLE);
    auto ipo = Started(IPO::LOGIC, "<JointToCart Nr=\"1\" " + PoseAttributes(pose) +
                                       R"( velPercent="100" AbortCondition="false"/>)");
    RunToEnd(*ipo, 100000);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    // Only the pose is checked, since which joint solution the interpreter's command settles on
    // does not matter.
    Joints reached = state.jointsSetPoint;
    EXPECT_TRUE(arm.PoseOf(reached).Equals(pose, 1e-3f));
}

} // namespace
