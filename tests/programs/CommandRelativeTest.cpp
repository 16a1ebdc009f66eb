/*
 * Exercises CommandRelative in two ways: planning a target from a given robot state, and moving a
 * state there itself, cycle by cycle. Commands come from XML through Read or straight from a
 * constructor. The joint kind adds offsets to joint values, while the two Cartesian kinds shift
 * the translation along the axes of a frame or of the tool and leave the rotation alone.
 * Interpolate returns -1 while there is way to go and the successor on arrival, so an attached
 * command ends with 7. The last test runs two loaded motions through an interpreter.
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
#include "ProgramRunTestSupport.h"
#include "foundation/IToolPoseSource.h"
#include "foundation/UserFrameNotFoundException.h"
#include "programs/CommandRelative.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandRelative;

using Joints = std::array<float, 9>;

class CommandRelativeTest : public MotionCommandTest {
protected:
    // A loader-built command; its successor is 7.
    std::unique_ptr<CommandRelative> Read(const std::string& xml, bool quiet = true)
    {
        return ReadInto(std::make_unique<CommandRelative>(&offsets, "#base"), xml, quiet);
    }

    // Plans one target without moving anything. Planning works on a copy, so a test can ask again
    // from the same current state, or pass an earlier target back in to chain two motions.
    RobotState TargetOf(CommandRelative& c, const RobotState& current)
    {
        RobotState from = current;
        return TargetFrom(c, from);
    }

    // Builds a command without XML, with no program offsets and with zero offsets for the external
    // axes. The type must be one of the Cartesian kinds, because this constructor throws
    // std::logic_error for Joint.
    static std::unique_ptr<CommandRelative> Cartesian(const Vector3& offset, CommandRelative::RelMoType type,
                                                      const std::string& frame = "#base", const Vector3& abc = {})
    {
        return std::make_unique<CommandRelative>(nullptr, offset, abc, std::array<float, 3>{}, type, frame);
    }

    // Read hands the address of this member to the commands it builds, whereas the directly
    // constructed ones get nullptr.
    ProgramOffsets offsets;
    // The start of the planned motions and the state that Interpolate moves. GoogleTest creates a
    // new fixture object for each test, so no progress leaks from one test into the next.
    RobotState state;
};

TEST_F(CommandRelativeTest, ReadingChoosesTheKindFromMoType)
{
    struct Case {
        std::string moType;
        CommandRelative::RelMoType type;
        Command::CommandType kind;
    };
    // MoType is matched without regard to case. An unknown word such as "sideways" is not an
    // error: the command stays valid and becomes a CartTool motion.
    const std::vector<Case> cases = {
        {"Joint", CommandRelative::Joint, Command::JointSpace},
        {"JOINT", CommandRelative::Joint, Command::JointSpace},
        {"CartBase", CommandRelative::CartBase, Command::Cartesian},
        {"CARTBASE", CommandRelative::CartBase, Command::Cartesian},
        {"CartTool", CommandRelative::CartTool, Command::Cartesian},
        {"sideways", CommandRelative::CartTool, Command::Cartesian},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moType);
        for (const bool quiet : {false, true}) {
            const auto command = Read(R"(<Relative MoType=")" + c.moType + R"(" AbortCondition="false"/>)", quiet);
            EXPECT_TRUE(command->m_Valid);
            EXPECT_EQ(command->m_RelMoType, c.type);
            EXPECT_EQ(command->m_Type, c.kind);
            EXPECT_EQ(command->m_CommandName, "CommandRelative");
            // The velocity the kind reads: 0 when absent.
            const float velocity = c.type == CommandRelative::Joint ? command->m_VelocityPercent
                                                                     : command->m_CartVelocity;
            // Acceleration 50 and smoothing 20 are what remains when the XML gives neither
            // attribute, whichever kind was chosen.
            EXPECT_EQ((std::vector<float>{command->m_AccelerationPercent, command->m_SmoothingPercent, velocity}),
                      (std::vector<float>{50, 20, 0}));
        }
    }
}

TEST_F(CommandRelativeTest, ReadingLogsOneLinePerKindAndRefusesIncompleteElements)
{
    // Each case holds the XML, the expected validity, the info lines and the error lines. Joint
    // offsets left out of the XML count as 0. The first refused element fails for its missing
    // AbortCondition, since elements without Nr are accepted elsewhere in these tests; a missing
    // MoType has an error text of its own.
    const std::vector<ReadCase> cases = {
        {R"(<Relative Nr="3" MoType="Joint" a1="1" a6="6" e3="9" x="5" velPercent="40" acc="10" smooth="5" AbortCondition="DIn1"/>)",
         true,
         {"   Nr. 3: Relative Joint 1.0 0.0 0.0 0.0 0.0 6.0  ExtJoints 0.0 0.0 9.0  with vel 40.0%, acc 10.0%, smooth "
          "5.0%, abortcond DIn1"},
         {}},
        {R"(<Relative Nr="4" MoType="cartbase" x="1" y="2" z="3" a1="8" vel="100" UserFrame="Shelf" AbortCondition="false"/>)",
         true,
         {"   Nr. 4: Relative CartBase 1.0 2.0 3.0 with 100.0 mm/s, acc 50.0%, smooth 20.0%, abortcond false"},
         {}},
        {R"(<Relative Nr="5" MoType="CartTool" z="10" vel="20" AbortCondition="false"/>)",
         true,
         {"   Nr. 5: Relative CartTool 0.0 0.0 10.0 with 20.0 mm/s, acc 50.0%, smooth 20.0%, abortcond false"},
         {}},
        {R"(<Relative MoType="Joint"/>)", false, {}, {"Could not read CommandRelative, incomplete arguments"}},
        {R"(<Relative AbortCondition="false"/>)",
         false,
         {},
         {"Command Relative: Attribute \"MoType\" not found! Cannot read command!"}},
    };
    ExpectReadCases(cases, [&](const std::string& xml) { return Read(xml, false); });
    // Attributes that do not belong to the kind are ignored: x="5" leaves the translation of a
    // joint motion at 0. Slots 0 to 5 hold a1 to a6 and slots 6 to 8 hold e1 to e3, so e3="9"
    // lands in the last one.
    const auto joint = Read(R"(<Relative MoType="Joint" a1="1" a6="6" e3="9" x="5" AbortCondition="false"/>)");
    EXPECT_EQ(joint->m_Offset.jointsSetPoint, (Joints{1, 0, 0, 0, 0, 6, 0, 0, 9}));
    EXPECT_EQ(joint->m_Offset.pose.GetTranslation().x, 0.0f);
    // A Cartesian motion still takes external axis offsets, so e2="4" arrives in slot 7, but it
    // drops a1="8".
    const auto base = Read(R"(<Relative MoType="CartBase" x="1" a1="8" e2="4" UserFrame="Shelf" AbortCondition="false"/>)");
    EXPECT_EQ(base->m_Offset.jointsSetPoint, (Joints{0, 0, 0, 0, 0, 0, 0, 4, 0}));
    EXPECT_EQ(base->m_UserFrame, "Shelf");
    EXPECT_EQ(Read(R"(<Relative MoType="CartBase" UserFrame="" AbortCondition="false"/>)")->m_UserFrame, "#base");
}

TEST_F(CommandRelativeTest, JointTargetsAddTheOffsetsAndDropMissingJointsForGood)
{
    const auto c = Read(R"(<Relative MoType="Joint" a1="1" a2="2" a3="3" a4="4" a5="5" a6="6" e1="7" e2="8" e3="9" velPercent="30" AbortCondition="false"/>)");
    state.jointsSetPoint = {10, 10, 10, 10, 10, 10, 10, 10, 10};
    EXPECT_EQ(TargetOf(*c, state).jointsSetPoint, (Joints{11, 12, 13, 14, 15, 16, 17, 18, 19}));

    // With 4 robot joints and 1 external joint, the offsets for a5, a6, e2 and e3 are dropped
    // while the target is planned. Those joints stay at 10, whereas E1 still goes to 10 + 7 = 17.
    c->m_NrRobotJoints = 4;
    c->m_NrExternalJoints = 1;
    EXPECT_EQ(TargetOf(*c, state).jointsSetPoint, (Joints{11, 12, 13, 14, 10, 10, 17, 10, 10}));
    c->m_NrRobotJoints = 6; // dropped offsets do not come back
    c->m_NrExternalJoints = 3;
    EXPECT_EQ(c->m_Offset.jointsSetPoint, (Joints{1, 2, 3, 4, 0, 0, 7, 0, 0}));

    // Two in a row add up: each starts from the target of the one before.
    const RobotState first = TargetOf(*c, state);
    // The first target has joint 1 at 11 and E1 at 17, so the second adds 1 and 7 again to reach
    // 12 and 24. The joints whose offsets were dropped remain at 10.
    EXPECT_EQ(TargetOf(*c, first).jointsSetPoint, (Joints{12, 14, 16, 18, 10, 10, 24, 10, 10}));

    float v = 0, j = 0, a = 0, s = 0;
    RobotState target;
    // The outputs have a fixed order: Cartesian velocity, joint velocity, acceleration, smoothing.
    // The 30 from velPercent must therefore come out second.
    c->GetTargetPosition(&state, &target, v, j, a, s);
    EXPECT_EQ((std::vector<float>{v, j, a, s}), (std::vector<float>{10, 30, 50, 20}));
}

TEST_F(CommandRelativeTest, CartesianTargetsMoveInTheirFrameAndKeepTheOrientation)
{
    state.pose.SetRotationABCDeg(30, 40, 50);
    state.UpdateABC();
    state.pose.SetTranslation(100, 200, 300);
    state.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    // A frame turned 90 degrees about z: its x axis is the base y axis.
    Velkor::UserFramesSingleton::Instance().DefineUserFrame(
        "turned", DataTypes::UserFrame(Vector3(5, 5, 0), Vector3(5, 6, 0), Vector3(4, 5, 0)));
    // The offset of 10 along the frame's x axis becomes +10 in base y, so 200 turns into 210. The
    // frame's origin at (5, 5, 0) adds nothing, because only its directions matter for a relative
    // move. The upper-case name also shows that the lookup ignores case.
    auto base = Cartesian({10, 0, 0}, CommandRelative::CartBase, "TURNED", {45, 45, 45});
    RobotState target = TargetOf(*base, state);
    ExpectNear(target.pose.GetTranslation(), {100, 210, 300});
    // Putting the start translation back leaves the rotation as the only thing that could still
    // differ from the start pose.
    Matrix44 rotationOnly = target.pose;
    rotationOnly.SetTranslation(100, 200, 300);
    EXPECT_TRUE(rotationOnly.Equals(state.pose, 1e-5f)); // the orientation offset is never applied
    EXPECT_NEAR(target.angleA, 30.0f, 1e-3f);
    EXPECT_EQ(target.jointsSetPoint, state.jointsSetPoint);
    ExpectNear(TargetOf(*base, target).pose.GetTranslation(), {100, 220, 300}); // in a row they add up

    // The tool kind moves along the tool's z axis.
    auto tool = Cartesian({0, 0, 10}, CommandRelative::CartTool, "#base", {10, 0, 0});
    target = TargetOf(*tool, state);
    // The third column of the pose's rotation is the tool's z axis in base coordinates, so the
    // expected shift is ten times that column.
    const Vector3 toolZ(state.pose(0, 2), state.pose(1, 2), state.pose(2, 2));
    ExpectNear(target.pose.GetTranslation(), Vector3(100, 200, 300) + toolZ * 10.0);
    rotationOnly = target.pose;
    rotationOnly.SetTranslation(100, 200, 300);
    EXPECT_TRUE(rotationOnly.Equals(state.pose, 1e-5f));

    // "#tool" is the tool frame at planning time.
    struct ToolAt : Velkor::IToolPoseSource {
        Matrix44 pose;
        Matrix44 GetCurrentToolPose() override { return pose; }
    } source;
    // Turned 90 degrees about z, the tool's x axis points along base y, which again takes y from
    // 200 to 210. The height of 500 must not show up in the target, as only the rotation counts.
    source.pose.SetRotationABCDeg(90, 0, 0);
    source.pose.SetTranslation(0, 0, 500);
    Velkor::UserFramesSingleton::Instance().SetRobotMaster(source);
    auto inTool = Cartesian({10, 0, 0}, CommandRelative::CartBase, "#tool");
    ExpectNear(TargetOf(*inTool, state).pose.GetTranslation(), {100, 210, 300});
    // The source is a local object, so it has to be unlinked from the singleton before the test
    // ends and destroys it.
    Velkor::UserFramesSingleton::Instance().UnlinkRobotMaster(source);

    // Construction accepts a frame name that does not exist. The lookup, and with it the
    // exception, comes only when a target is planned.
    auto unknown = Cartesian({10, 0, 0}, CommandRelative::CartBase, "nowhere");
    EXPECT_EQ(ThrownText<Velkor::UserFrameNotFoundException>([&] { TargetOf(*unknown, state); }),
              "User-defined reference frame \"nowhere\" was not found.");
    EXPECT_EQ(ThrownText<std::logic_error>([] { Cartesian({1, 0, 0}, CommandRelative::Joint); }),
              "called constructor for relative cart motion command but given RelMoType joint");
}

TEST_F(CommandRelativeTest, OffsetsThatAreNotFiniteAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string text = "CommandRelative: the offset or the target holds a value that is not a finite number";
    CommandRelative joint(nullptr, Joints{nan, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { TargetOf(joint, state); }), text);
    // Self-interpolation must refuse the same values as planning does, with the same text, before
    // a NaN or an infinity can get into the state.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { joint.Interpolate(10, 100, &state); }), text);
    auto tool = Cartesian({0, std::numeric_limits<float>::infinity(), 0}, CommandRelative::CartTool);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { TargetOf(*tool, state); }), text);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { tool->Interpolate(10, 100, &state); }), text);
}

TEST_F(CommandRelativeTest, JointSelfInterpolationMovesTheDominantJointAtItsShare)
{
    // Joint 1 has the longer way and sets the pace: 40 * 50 % * 0.01 s = 0.2 in the first cycle.
    // Joint 2 covers the same fraction of its way, 0.2 / 8 * 2 = 0.05, so both arrive together.
    CommandRelative c(nullptr, Joints{8, 2, 0, 0, 0, 0, 0, 0, 0});
    Attach(c);
    c.m_VelocityPercent = 50;
    c.m_JointMaxVelocities[0] = 40;
    c.m_JointMaxVelocities[1] = 40;
    EXPECT_EQ(c.Interpolate(10, 100, &state), -1);
    EXPECT_NEAR(state.jointsSetPoint[0], 0.2f, 1e-6f);
    EXPECT_NEAR(state.jointsSetPoint[1], 0.05f, 1e-6f);
    EXPECT_EQ(c.Interpolate(10, 50, &state), -1); // half the override, half the step
    EXPECT_NEAR(state.jointsSetPoint[0], 0.3f, 1e-5f);
    EXPECT_EQ(c.ToString(), "Command Joint 8.0 2.0 0.0 0.0 0.0 0.0 Ext 0.0 0.0 0.0 - Pre: -42 - Succ: 7 -2 -2");
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c.Interpolate(10, 100, &state); }, calls), 7);
    EXPECT_EQ(state.jointsSetPoint, (Joints{8, 2, 0, 0, 0, 0, 0, 0, 0}));
    // Arrival resets the command, so it can run again in a loop. The next call plans anew from 8
    // and 2 instead of reporting arrival once more.
    EXPECT_TRUE(c.m_FirstCall);
    EXPECT_EQ(c.Interpolate(10, 100, &state), -1); // the next execution starts from where it stands
}

TEST_F(CommandRelativeTest, CartesianSelfInterpolationPlansPerOverride)
{
    state.pose.SetRotationABCDeg(0, 90, 0);
    state.pose.SetTranslation(0, 0, 100);
    auto c = Cartesian({0, 0, 10}, CommandRelative::CartTool); // tool z is base +x here
    Attach(*c);
    // 100 mm/s over 10 ms gives a step of 1 mm. At override 50 the step is 0.5 mm, which takes x
    // from 1 to 1.5.
    c->m_CartVelocity = 100;
    EXPECT_EQ(c->Interpolate(10, 100, &state), -1);
    ExpectNear(state.pose.GetTranslation(), {1, 0, 100});
    EXPECT_EQ(c->Interpolate(10, 50, &state), -1); // re-planned: half the step
    ExpectNear(state.pose.GetTranslation(), {1.5, 0, 100});
    state.pose(0, 0) += 0.25f; // disturbed on the way: arrival still sets the target's whole pose
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100, &state); }, calls), 7);
    Matrix44 expected;
    expected.SetRotationABCDeg(0, 90, 0);
    expected.SetTranslation(10, 0, 100);
    EXPECT_TRUE(state.pose.Equals(expected, 1e-5f));
    // The text shows the planned target, (10, 0, 100), and not the offset of (0, 0, 10) given to
    // the constructor.
    EXPECT_EQ(c->ToString(),
              "Command Relative Pos 10.0 0.0 100.0 Ori 0.0 0.0 0.0 Ext 0.0 0.0 0.0- Pre: -42 - Succ: 7 -2 -2");
}

TEST_F(CommandRelativeTest, ZeroOffsetArrivesAtOnceAndZeroVelocityOnlyFailsWithWayToGo)
{
    state.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    state.pose.SetTranslation(1, 2, 3);
    CommandRelative joint(nullptr, Joints{});
    Attach(joint);
    // With nothing to travel, a velocity of 0 is never needed as a divisor or a limit, so the very
    // first call returns the successor and leaves the state as it was.
    joint.m_VelocityPercent = 0;
    EXPECT_EQ(joint.Interpolate(10, 100, &state), 7);
    EXPECT_EQ(state.jointsSetPoint, (Joints{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    auto base = Cartesian({}, CommandRelative::CartBase);
    Attach(*base);
    base->m_CartVelocity = 0;
    EXPECT_EQ(base->Interpolate(10, 100, &state), 7);
    ExpectNear(state.pose.GetTranslation(), {1, 2, 3});

    CommandRelative moving(nullptr, Joints{5, 0, 0, 0, 0, 0, 0, 0, 0});
    moving.m_VelocityPercent = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { moving.Interpolate(10, 100, &state); }),
              "CommandRelative: the joint velocity must be greater than 0");
    // Slot 7 is E2. The joint kind names the axis that cannot move, unlike the Cartesian kind
    // below, which reports the external axes as a group.
    CommandRelative stuck(nullptr, Joints{0, 0, 0, 0, 0, 0, 0, 5, 0});
    stuck.m_JointMaxVelocities[7] = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { stuck.Interpolate(10, 100, &state); }),
              "CommandRelative: joint E2 has no maximum velocity and cannot reach its goal");
    auto line = Cartesian({5, 0, 0}, CommandRelative::CartBase);
    line->m_CartVelocity = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { line->Interpolate(10, 100, &state); }),
              "CommandRelative: the cartesian velocity must be greater than 0");
    // Only E3 has a way to go here, and the translation is zero, so the error has to come from the
    // external axes.
    auto externals = std::make_unique<CommandRelative>(nullptr, Vector3(), Vector3(), std::array<float, 3>{0, 0, 5},
                                                       CommandRelative::CartBase, "#base");
    externals->m_JointMaxVelocities[6] = externals->m_JointMaxVelocities[7] = externals->m_JointMaxVelocities[8] = 0;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { externals->Interpolate(10, 100, &state); }),
              "CommandRelative: external axes must move but none of them has a maximum velocity");

    // Override 0 holds.
    auto held = Cartesian({5, 0, 0}, CommandRelative::CartBase);
    // Override 0 is a normal condition and not an error, in contrast to a velocity of 0: the call
    // returns -1 and the position does not change.
    held->m_CartVelocity = 10;
    EXPECT_EQ(held->Interpolate(10, 0, &state), -1);
    ExpectNear(state.pose.GetTranslation(), {1, 2, 3});
}

TEST_F(CommandRelativeTest, ExternalAxesLeadWhenSlowerThanTheTranslation)
{
    // The slower part sets the duration for both. E1 moves 40 * 0.01 s = 0.4 of its 20 units,
    // which is 2 %, so the translation also covers 2 % of its 10 mm, or 0.2.
    auto c = std::make_unique<CommandRelative>(nullptr, Vector3(10, 0, 0), Vector3(), std::array<float, 3>{20, 0, 0},
                                               CommandRelative::CartBase, "#base");
    c->m_CartVelocity = 100;           // 0.1 s for the translation
    c->m_JointMaxVelocities[6] = 40;   // 0.5 s for E1: it leads
    EXPECT_EQ(c->Interpolate(10, 100, &state), -1);
    EXPECT_NEAR(state.jointsSetPoint[6], 0.4f, 1e-5f);
    ExpectNear(state.pose.GetTranslation(), {0.2, 0, 0});
}

class RelativeProgramTest : public ProgramRunTest {};

TEST_F(RelativeProgramTest, LoadedRelativeMotionsRunInTheLogicInterpreter)
{
    // Both motions add 2 in x, so ending at 4 shows that the second one starts where the first
    // arrived.
    auto ipo = Started(IPO::LOGIC, R"(<Relative Nr="1" MoType="CartBase" x="2" vel="100" AbortCondition="false"/>)"
                                   R"(<Relative Nr="2" MoType="CartBase" x="2" vel="100" AbortCondition="false"/>)");
    RunToEnd(*ipo);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_NEAR(state.pose.GetTranslation().x, 4.0f, 1e-4f);
}

} // namespace
