/*
 * Tests CommandLinear, which moves the tool pose along a straight line and carries rotation and
 * external axes along so that all of them end together. Commands are read from XML, may have their
 * limits adjusted, and are then asked for their target or stepped with Interpolate until it
 * returns the successor. Target and offsets are fixed at the first call, while a change of
 * override makes the command plan again from where it stands. Frames and variables are looked up
 * when the target is needed, not when the element is read, so they can be defined or changed in
 * between.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/IToolPoseSource.h"
#include "foundation/UserFrameNotFoundException.h"
#include "programs/CommandLinear.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandLinear;
using Velkor::Programs::StoreContentType;

// The fixture owns the offsets, to which commands built by Read keep a pointer, and a state that
// starts at the origin without rotation, so the coordinates in the elements are also the distances
// to cover.
class CommandLinearTest : public MotionCommandTest {
protected:
    // A loader-built command with the interpreter's offsets; its successor is 7.
    std::unique_ptr<CommandLinear> Read(const std::string& xml)
    {
        return ReadInto(std::make_unique<CommandLinear>(&offsets, "#base"), xml);
    }

    Vector3 TargetOf(CommandLinear& c) { return TargetFrom(c, state).pose.GetTranslation(); }

    ProgramOffsets offsets;
    RobotState state;
};

TEST_F(CommandLinearTest, ReadingBothForms)
{
    {
        LogCapture log;
        // Built directly rather than through Read, so no successor is assigned and the text
        // further down ends in -2 -2 -2.
        CommandLinear c(&offsets, "#base");
        XmlElement e(R"(<Linear Nr="2" x="10" y="20" z="30" a="90" e2="5" AbortCondition="false"/>)");
        c.ReadXML(e.get(), false);
        EXPECT_TRUE(c.m_Valid);
        EXPECT_EQ(c.m_Type, Command::Cartesian);
        EXPECT_EQ(c.m_CommandName, "CommandLinear");
        EXPECT_EQ(c.m_UserFrame, "#base");
        // Without "vel" the Cartesian velocity is 0 after reading. The element is still valid;
        // whether such a motion can run is decided at the first Interpolate call.
        EXPECT_EQ((std::vector<float>{c.m_CartVelocity, c.m_AccelerationPercent, c.m_SmoothingPercent}),
                  (std::vector<float>{0, 0, 0}));
        Matrix44 expected;
        expected.SetRotationABCDeg(90, 0, 0);
        expected.SetTranslation(10, 20, 30);
        // The angle goes to two places, the rotation in the matrix and the angleA field, and both
        // are checked; e2 is the second external axis and lands in slot 7.
        EXPECT_TRUE(c.m_Position.pose.Equals(expected, 1e-6f));
        EXPECT_EQ(c.m_Position.angleA, 90.0f);
        EXPECT_EQ(c.m_Position.jointsSetPoint[7], 5.0f);
        EXPECT_EQ(log.Texts(INFO),
                  std::vector<std::string>{"   Nr. 2: Linear 10.0 20.0 30.0 -- 90.0 0.0 0.0  Ext 0.0 5.0 0.0   with "
                                           "0.0 mm/s acc 0.0%, smooth 0.0%, abortcond false"});
        EXPECT_EQ(c.ToString(),
                  "Command Linear Pos 10.0 20.0 30.0 Ori 90.0 0.0 0.0 Ext 0.0 5.0 0.0 - Pre: -42 - Succ: -2 -2 -2");
    }
    struct Case {
        const char* xml;
        bool valid;
        std::string frame;
        std::vector<std::string> errors;
    };
    const std::string incomplete = "Could not read CommandLinear, incomplete arguments";
    const std::string unreadable = "Could not read Linear command: Could not parse attribute ";
    // An empty UserFrame keeps the frame given to the constructor, while a named one replaces it
    // and keeps its spelling. The abort condition only has to be there; its text, such as "x", is
    // not judged while reading.
    const std::vector<Case> cases = {
        {R"(<Linear UserFrame="" AbortCondition="false"/>)", true, "#base", {}},
        {R"(<Linear UserFrame="Shelf" Source="Variable" VariableName="P1" AbortCondition="x"/>)", true, "Shelf", {}},
        {R"(<Linear Source="foo" AbortCondition="false"/>)",
         false,
         "#base",
         {"ERROR: could not read CommandLinear, wrong source type!"}},
        {R"(<Linear x="1"/>)", false, "#base", {incomplete}},
        {R"(<Linear Source="variable" VariableName="p1"/>)", false, "#base", {incomplete}},
        {R"(<Linear Source="variable" AbortCondition="false"/>)", false, "#base", {incomplete}},
        // A number that is there but unreadable refuses the element: no target falls back to 0.
        {R"(<Linear x="nan" AbortCondition="x"/>)", false, "#base", {unreadable + "'x'"}},
        {R"(<Linear x="1" c="12abc" AbortCondition="x"/>)", false, "#base", {unreadable + "'c'"}},
        {R"(<Linear e2="inf" AbortCondition="x"/>)", false, "#base", {unreadable + "'e2'"}},
        {R"(<Linear vel="-inf" AbortCondition="x"/>)", false, "#base", {unreadable + "'vel'"}},
        {R"(<Linear Source="variable" VariableName="p1" acc="x" AbortCondition="x"/>)", false, "#base",
         {unreadable + "'acc'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // The capture has to exist before Read, which is where the errors are logged.
        LogCapture log;
        const auto command = Read(c.xml);
        EXPECT_EQ(command->m_Valid, c.valid);
        EXPECT_EQ(command->m_UserFrame, c.frame);
        EXPECT_EQ(log.Texts(ERROR), c.errors);
    }
    // Variable names are stored in lower case, unlike frame names, which stay as written.
    EXPECT_EQ(Read(R"(<Linear Source="Variable" VariableName="P1" AbortCondition="x"/>)")->m_VariableName, "p1");
}

TEST_F(CommandLinearTest, TargetsAreResolvedInTheirFrameWhenAsked)
{
    DefineShiftedFrame("Shelf", 100, 0, 0);
    // The frame is defined as "Shelf" and asked for as "SHELF", so its case does not matter. Its
    // origin at x = 100 plus the command's 10 gives 110.
    const auto c = Read(R"(<Linear UserFrame="SHELF" x="10" vel="100" acc="40" smooth="30" AbortCondition="false"/>)");
    ExpectNear(TargetOf(*c), {110, 0, 0});
    DefineShiftedFrame("shelf", 0, 50, 0); // the frame counts as it is when asked
    ExpectNear(TargetOf(*c), {10, 50, 0});

    // Outputs in order, the offsets added as the command's own interpolation
    // adds them, missing slots zeroed.
    offsets.Set({}, {5, 5, 5, 0, 0, 0});
    c->m_NrExternalJoints = 1;
    // The robot slots hold 1 here and 3 in the caller's target. The result must keep the 3s,
    // because a typed linear target says nothing about the robot's joints; of the external slots
    // only the first exists, so 7 and 8 become 0.
    c->m_Position.jointsSetPoint = {1, 1, 1, 1, 1, 1, 6, 7, 8};
    RobotState target;
    target.jointsSetPoint.fill(3);
    float v = 0, j = 0, a = 0, s = 0;
    c->GetTargetPosition(&state, &target, v, j, a, s);
    EXPECT_EQ((std::vector<float>{v, j, a, s}), (std::vector<float>{100, 30, 40, 30}));
    EXPECT_EQ(target.jointsSetPoint, (std::array<float, 9>{3, 3, 3, 3, 3, 3, 6, 0, 0}));
    // Frame, target and offset add up: 0 + 10 + 5 = 15 in x, 50 + 0 + 5 = 55 in y and 5 in z.
    ExpectNear(target.pose.GetTranslation(), {15, 55, 5});
    offsets.Reset();

    // "#tool" from the robot's tool pose; an unknown frame fails.
    struct ToolAt : Velkor::IToolPoseSource {
        Matrix44 GetCurrentToolPose() override
        {
            Matrix44 pose;
            pose.SetTranslation(0, 0, 500);
            return pose;
        }
    } tool;
    Velkor::UserFramesSingleton::Instance().SetRobotMaster(tool);
    c->m_UserFrame = "#tool";
    ExpectNear(TargetOf(*c), {10, 0, 500});
    // The tool source is a local object, so it has to be unlinked from the singleton before the
    // test ends.
    Velkor::UserFramesSingleton::Instance().UnlinkRobotMaster(tool);
    c->m_UserFrame = "nowhere";
    EXPECT_EQ(ThrownText<Velkor::UserFrameNotFoundException>([&] { TargetOf(*c); }),
              "User-defined reference frame \"nowhere\" was not found.");
}

TEST_F(CommandLinearTest, VariableTargetsRebuildTheirRotationFromTheAngles)
{
    RobotState p1;
    p1.pose.SetTranslation(1, 2, 3);
    p1.angleA = 90; // the stored matrix still holds no rotation
    // A variable target delivers all nine slots, so the robot's 9s must arrive too, unlike with a
    // typed target.
    p1.jointsSetPoint = {9, 9, 9, 9, 9, 9, 4, 5, 6};
    memory->SetVariablePos("p1", p1, true, StoreContentType::BOTH);
    const auto c = Read(R"(<Linear Source="variable" VariableName="P1" AbortCondition="false"/>)");
    RobotState target;
    float v = 0, j = 0, a = 0, s = 0;
    c->GetTargetPosition(&state, &target, v, j, a, s);
    Matrix44 expected;
    expected.SetRotationABCDeg(90, 0, 0);
    expected.SetTranslation(1, 2, 3);
    EXPECT_TRUE(target.pose.Equals(expected, 1e-5f));
    EXPECT_EQ(target.jointsSetPoint, (std::array<float, 9>{9, 9, 9, 9, 9, 9, 4, 5, 6}));

    // Only z becomes infinite. The command has no "vel" either, so the message from Interpolate
    // shows that the target is checked before the velocity.
    memory->SetVariablePosCart("p1", 1, 2, std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0, 0, false);
    const std::string notFinite = "CommandLinear: the target holds a value that is not a finite number";
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c->GetTargetPosition(&state, &target, v, j, a, s); }), notFinite);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c->Interpolate(10, 100, &state); }), notFinite);
}

TEST_F(CommandLinearTest, TargetReachedAtOnceLandsExactly)
{
    state.pose.SetRotationABCDeg(10, 20, 30);
    state.pose.SetTranslation(50, 60, 70);
    // The target is 0.05 mm away, far less than the 1 mm covered in one cycle at 100 mm/s. The
    // first call therefore lands and returns the successor at once, and the pose must equal the
    // target bit by bit rather than stop just short of it.
    const auto c = Read(R"(<Linear x="50.05" y="60" z="70" a="10" b="20" c="30" vel="100" AbortCondition="false"/>)");
    RobotState target;
    float v = 0, j = 0, a = 0, s = 0;
    c->GetTargetPosition(&state, &target, v, j, a, s);
    EXPECT_EQ(c->Interpolate(10, 100, &state), 7);
    EXPECT_TRUE(state.pose.Equals(target.pose, 0.0f));
    EXPECT_TRUE(c->m_FirstCall);
}

TEST_F(CommandLinearTest, TheSlowestComponentLeadsAndTheOthersStretch)
{
    struct Case {
        const char* label;
        const char* xml;
        float trans, rot, ext; // steps per 10 ms cycle at 100 %
        int cycles;
    };
    // The component that needs the longest sets the number of cycles and the others divide their
    // way by it. In the first case 100 mm at 1 mm per cycle takes 100 cycles, so 45 degrees become
    // 0.45 each; alone, the rotation would need only 50. In the last case E2 needs 100 / 0.1 =
    // 1000 cycles, which leaves 0.1 mm and 0.09 degrees per cycle.
    const std::vector<Case> cases = {
        // 100 mm at 100 mm/s, 45 degrees at 90 degrees/s: the translation leads.
        {"translation", R"(<Linear x="100" a="45" vel="100" AbortCondition="false"/>)", 1.0f, 0.45f, 0, 100},
        // Only a rotation of 90 degrees at 90 degrees/s.
        {"rotation", R"(<Linear a="90" vel="100" AbortCondition="false"/>)", 0, 0.9f, 0, 100},
        // A rotation without "vel" still arrives: the rotation leads.
        {"rotation without vel", R"(<Linear a="-45" AbortCondition="false"/>)", 0, 0.9f, 0, 50},
        // E2 (10 units/s) needs 10 s for 100 units: translation and rotation stretch.
        {"external axis", R"(<Linear x="100" a="90" e2="100" vel="100" AbortCondition="false"/>)", 0.1f, 0.09f, 0.1f,
         1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Each case starts from a fresh state, since a finished motion leaves it at the previous
        // target.
        RobotState s;
        const auto c = Read(k.xml);
        c->m_JointMaxVelocities[7] = 10;
        EXPECT_EQ(c->Interpolate(10, 100, &s), -1);
        EXPECT_NEAR(c->m_TransStep, k.trans, 1e-4f);
        EXPECT_NEAR(c->m_RotStep, k.rot, 1e-4f);
        EXPECT_NEAR(c->m_ExtStep, k.ext, 1e-4f);
        int calls = 0;
        EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100, &s); }, calls), 7);
        // The call that planned the motion was made outside RunToEnd, hence the + 1. The margin
        // allows for rounding at the end.
        EXPECT_NEAR(calls + 1, k.cycles, 2);
        RobotState target;
        float v = 0, j = 0, a = 0, sm = 0;
        c->GetTargetPosition(&s, &target, v, j, a, sm);
        EXPECT_TRUE(s.pose.Equals(target.pose, 0.0f));
        EXPECT_EQ(s.jointsSetPoint[7], target.jointsSetPoint[7]);
        EXPECT_EQ(s.angleA, 0.0f); // A, B, C fields are not written
    }
}

TEST_F(CommandLinearTest, OverrideScalesTheStepsAndAChangeReplans)
{
    const auto c = Read(R"(<Linear x="100" vel="100" AbortCondition="false"/>)");
    // Half of 100 mm/s gives 0.5 mm per 10 ms cycle, so ten calls in all reach x = 5.
    EXPECT_EQ(c->Interpolate(10, 50, &state), -1);
    EXPECT_NEAR(state.pose(0, 3), 0.5f, 1e-5f);
    for (int i = 0; i < 9; ++i)
        c->Interpolate(10, 50, &state);
    EXPECT_NEAR(state.pose(0, 3), 5.0f, 1e-4f);
    EXPECT_EQ(c->Interpolate(10, 100, &state), -1); // re-planned from x = 5
    // The step doubles with the override and starts from the current pose, so the next position is
    // 5 + 1 = 6, without a jump.
    EXPECT_NEAR(c->m_TransStep, 1.0f, 1e-5f);
    EXPECT_NEAR(state.pose(0, 3), 6.0f, 1e-4f);
    const Matrix44 before = state.pose;
    // Override 0 must not count as an arrival, and the pose may not drift even by rounding.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c->Interpolate(10, 0, &state), -1);
    EXPECT_TRUE(state.pose.Equals(before, 0.0f));
}

TEST_F(CommandLinearTest, OffsetsApplyToLoaderBuiltCommandsAtTheFirstCall)
{
    offsets.Set({0, 0, 0, 0, 0, 0, 2, 0, 0}, {5, 0, 0, 0, 0, 0});
    const auto c = Read(R"(<Linear x="10" e1="1" vel="100" AbortCondition="false"/>)");
    c->m_JointMaxVelocities[6] = 100;
    c->Interpolate(10, 100, &state);
    // These offsets come after the first call and must not show. The end stays at 10 + 5 = 15 in x
    // and 1 + 2 = 3 for E1, compared without tolerance because the last step lands on the target
    // itself.
    offsets.Set({}, {50, 50, 50, 0, 0, 0});
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100, &state); }, calls), 7);
    ExpectNear(state.pose.GetTranslation(), {15, 0, 0}, 0.0f);
    EXPECT_EQ(state.jointsSetPoint[6], 3.0f);

    // The interpreter's own command keeps no offsets.
    CommandLinear own(&offsets, Vector3(10, 0, 0), Vector3(0, 0, 0), {0, 0, 0}, "#base");
    // The offsets passed in still hold 50 for x, y and z. This constructor drops the pointer, so
    // the motion ends at exactly 10; with the offsets it would end at 60.
    own.m_CartVelocity = 100;
    EXPECT_EQ(own.m_Offsets, nullptr);
    RobotState s;
    EXPECT_EQ(RunToEnd([&] { return own.Interpolate(10, 100, &s); }, calls), -2);
    ExpectNear(s.pose.GetTranslation(), {10, 0, 0}, 0.0f);
}

TEST_F(CommandLinearTest, MotionsThatCouldNeverArriveAreRefused)
{
    // A translation needs "vel", whereas a rotation alone runs without it, as an earlier test
    // shows.
    const auto noVelocity = Read(R"(<Linear x="10" AbortCondition="false"/>)");
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { noVelocity->Interpolate(10, 100, &state); }),
              "CommandLinear: the cartesian velocity must be greater than 0");
    // The refusal leaves the command at its first call, so a later call plans and checks again.
    EXPECT_TRUE(noVelocity->m_FirstCall);

    const auto noAxisVelocity = Read(R"(<Linear e3="5" vel="100" AbortCondition="false"/>)");
    // E3 is the only axis with a way to go, and without a maximum velocity there is no time in
    // which it could cover its 5 units.
    noAxisVelocity->m_JointMaxVelocities[8] = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { noAxisVelocity->Interpolate(10, 100, &state); }),
              "CommandLinear: external axes must move but none of them has a maximum velocity");

    // Without "vel" but nothing to move: arrived.
    const auto nothing = Read(R"(<Linear AbortCondition="false"/>)");
    EXPECT_EQ(nothing->Interpolate(10, 100, &state), 7);
}

} // namespace
