/*
 * Tests how a CommandJoint is read from XML, which target it reports and how it drives the robot's
 * joints there by itself. A test builds a command, calls Interpolate once per cycle with the cycle
 * time in ms and the override in percent, and checks the state it leaves behind. A call returns -1
 * while the motion goes on; the arriving call returns the successor, which is 7 for commands set
 * up by the fixture and -2 for those built by hand. Offsets and variables are taken at the first
 * call, so a test must set them before it.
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
#include "programs/CommandJoint.h"

namespace {

using namespace ProgramsTest;
using Velkor::Programs::CommandJoint;
using Velkor::Programs::StoreContentType;
using JointArray = std::array<float, 9>;

// The fixture owns the offsets and hands commands a pointer to them, so a test may change them
// after building a command and the first Interpolate still sees the change. The state starts with
// its joints at 0, which the distances and step sizes worked out in the tests rely on.
class CommandJointTest : public MotionCommandTest {
protected:
    // A loader-built command with the interpreter's offsets, joint maxima 45 and the given target.
    std::unique_ptr<CommandJoint> MakeCommand(const JointArray& target, float velPercent)
    {
        auto c = std::make_unique<CommandJoint>(&offsets, target);
        c->m_VelocityPercent = velPercent;
        Attach(*c);
        return c;
    }

    ProgramOffsets offsets;
    RobotState state;
};

TEST_F(CommandJointTest, ReadingBothForms)
{
    {
        LogCapture log;
        CommandJoint c(&offsets);
        // a1 to a6 land in slots 0 to 5 and e1 to e3 in slots 6 to 8. The element gives no
        // acceleration or smoothing, so the 50 and 20 expected below are the values a command has
        // without them.
        XmlElement e(R"(<Joint Nr="4" velPercent="40" a1="1" a2="2" a3="3" a4="4" a5="5" a6="6" e1="7" e2="8" e3="9"
                        AbortCondition="DIn3"/>)");
        c.ReadXML(e.get(), false);
        EXPECT_TRUE(c.m_Valid);
        EXPECT_EQ(c.m_Type, Command::JointSpace);
        EXPECT_EQ(c.m_CommandName, "CommandJoint");
        EXPECT_EQ(c.m_Target.jointsSetPoint, (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ((std::vector<float>{c.m_VelocityPercent, c.m_AccelerationPercent, c.m_SmoothingPercent}),
                  (std::vector<float>{40, 50, 20}));
        EXPECT_EQ(c.m_AbortCondition, "DIn3");
        // The element's Nr of 4 shows up only in the log line; m_Number is not set from it.
        EXPECT_EQ(c.m_Number, -1);
        EXPECT_EQ(log.Texts(INFO),
                  std::vector<std::string>{"   Nr. 4: Joint 1.0 2.0 3.0 4.0 5.0 6.0  ExtJoints 7.0 8.0 "
                                           "9.0  with vel 40.0%, acc 50.0%, smooth 20.0%, abortcond DIn3"});
    }
    struct Case {
        const char* xml;
        bool valid;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    const std::string incomplete = "Could not read CommandJoint, incomplete arguments";
    const std::string unreadable = "Could not read Joint command: Could not parse attribute ";
    // A missing number is accepted, a present one must fit a float: 1e39 is a finite double but
    // beyond the float range, so it is refused like "abc". The other refusals differ in what they
    // log: a missing AbortCondition gives the incomplete message, an unknown source its own
    // message, and a variable source without a name nothing at all.
    const std::vector<Case> cases = {
        {R"(<Joint Source="VARIABLE" VariableName="Home" velPercent="25" AbortCondition="false"/>)",
         true,
         {},
         {"   Nr. 0: JointbyVar home with vel 25.0%, acc 50.0%, smooth 20.0%, abortcond false"}},
        // A number that is there but unreadable refuses the element: no joint is driven to 0.
        {R"(<Joint a1="inf" a2="2" AbortCondition="false"/>)", false, {unreadable + "'a1'"}, {}},
        {R"(<Joint a1="1" e3="abc" AbortCondition="false"/>)", false, {unreadable + "'e3'"}, {}},
        {R"(<Joint a4="1e39" AbortCondition="false"/>)", false, {unreadable + "'a4'"}, {}},
        {R"(<Joint Nr="x" AbortCondition="false"/>)", false, {unreadable + "'Nr'"}, {}},
        {R"(<Joint Source="VARIABLE" VariableName="Home" velPercent="nan" AbortCondition="false"/>)",
         false,
         {unreadable + "'velPercent'"},
         {}},
        {R"(<Joint Source="Variable" AbortCondition="false"/>)", false, {}, {}},
        {R"(<Joint a1="1"/>)", false, {incomplete}, {}},
        {R"(<Joint Source="variable" VariableName="home"/>)", false, {incomplete}, {}},
        {R"(<Joint Source="foo" AbortCondition="false"/>)",
         false,
         {"ERROR: could not read Joint cmd, wrong source type!"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        LogCapture log;
        CommandJoint command(&offsets);
        XmlElement e(c.xml);
        command.ReadXML(e.get(), false);
        // The entries are taken once and filtered twice, so both checks look at the same read.
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_EQ(command.m_Valid, c.valid);
        EXPECT_EQ(LogCapture::Texts(entries, ERROR), c.errors);
        EXPECT_EQ(LogCapture::Texts(entries, INFO), c.infos);
    }
    LogCapture log;
    // With true as the second argument the element is read just the same but leaves no info line.
    CommandJoint quiet(&offsets);
    XmlElement e(R"(<Joint AbortCondition="false"/>)");
    quiet.ReadXML(e.get(), true);
    EXPECT_TRUE(quiet.m_Valid);
    EXPECT_TRUE(log.Take().empty());
}

// The joint that needs the most time leads with velocity % x its maximum; the
// others follow in proportion and all arrive together.
TEST_F(CommandJointTest, SelfInterpolationMovesInProportionAndLandsOnTheGoal)
{
    // Joint 0 moves at 50 % of 40, that is 20 units/s, and needs 0.5 s for its 10 units, or 50
    // cycles of 10 ms at 0.2 each. Joint 1 could cover its 5 units in about 0.22 s at 22.5
    // units/s, so it is slowed to 0.1 per cycle.
    const auto c = MakeCommand({10, 5, 0, 0, 0, 0, 0, 0, 0}, 50);
    c->m_JointMaxVelocities[0] = 40;
    int calls = 0;
    std::vector<std::array<float, 2>> steps;
    const int result = RunToEnd(
        [&] {
            const JointArray before = state.jointsSetPoint;
            const int r = c->Interpolate(10, 100, &state);
            steps.push_back({state.jointsSetPoint[0] - before[0], state.jointsSetPoint[1] - before[1]});
            return r;
        },
        calls);
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(c->m_FirstCall);
    EXPECT_EQ(state.jointsSetPoint, (JointArray{10, 5, 0, 0, 0, 0, 0, 0, 0}));
    // Rounding may leave a tiny rest after 50 steps, so one more call is allowed.
    EXPECT_GE(calls, 50);
    EXPECT_LE(calls, 51);
    // The last step is left out because it only covers what remains and may be shorter.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        EXPECT_NEAR(steps[i][0], 0.2f, 1e-4f) << i;
        EXPECT_NEAR(steps[i][1], 0.1f, 1e-4f) << i;
    }
}

TEST_F(CommandJointTest, StepEqualToTheRemainingTimeLandsAndArrivesNextCall)
{
    // f = 1 x 0.25 s x 1 = 0.25 s, exactly the time joint 0 needs at 4 units/s.
    const auto c = MakeCommand({1, 0, 0, 0, 0, 0, 0, 0, 0}, 100);
    c->m_JointMaxVelocities[0] = 4;
    // The landing call still returns -1; the successor comes from the next call, which finds
    // nothing left to cover.
    EXPECT_EQ(c->Interpolate(250, 100, &state), -1);
    EXPECT_EQ(state.jointsSetPoint[0], 1.0f);
    EXPECT_EQ(c->Interpolate(250, 100, &state), 7);
}

TEST_F(CommandJointTest, OverrideZeroHoldsAndNothingLeftArrives)
{
    // With override 0 the motion is planned but no time passes for it, so the state stays at 0 and
    // the command neither arrives nor fails.
    const auto c = MakeCommand({10, 0, 0, 0, 0, 0, 0, 0, 0}, 50);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c->Interpolate(10, 0, &state), -1);
    EXPECT_EQ(state.jointsSetPoint[0], 0.0f);

    // At the goal with override 0 (M = 0, f = 0): arrived, no NaN.
    state.jointsSetPoint[0] = 10;
    EXPECT_EQ(c->Interpolate(10, 0, &state), 7);
    EXPECT_EQ(state.jointsSetPoint[0], 10.0f);
    // Arriving sets the command back to its first call, so it can be run again.
    EXPECT_TRUE(c->m_FirstCall);
    // velPercent 0 with nothing to cover arrives as well.
    const auto still = MakeCommand(state.jointsSetPoint, 0);
    EXPECT_EQ(still->Interpolate(10, 100, &state), 7);
}

TEST_F(CommandJointTest, OffsetsAndMissingJoints)
{
    offsets.Set({1, 2, 3, 4, 5, 6, 7, 8, 9}, {});
    // With four robot joints and one external joint, slots 0 to 3 and 6 exist. Slot 0 becomes 10 +
    // 1 = 11 and slot 6 becomes 10 + 7 = 17, while slot 4 is zeroed first and ends at 0 + 5 = 5.
    const auto c = MakeCommand({10, 10, 10, 10, 10, 10, 10, 10, 10}, 100);
    c->m_NrRobotJoints = 4;
    c->m_NrExternalJoints = 1;
    c->Interpolate(10, 100, &state);
    // Slots 4, 5, 7, 8 zeroed before the offsets are added.
    EXPECT_EQ(c->m_Goal.jointsSetPoint, (JointArray{11, 12, 13, 14, 5, 6, 17, 8, 9}));
    offsets.Set({100, 100, 100, 100, 100, 100, 100, 100, 100}, {}); // later changes do not reach the running motion
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return c->Interpolate(10, 100, &state); }, calls), 7);
    EXPECT_EQ(state.jointsSetPoint, (JointArray{11, 12, 13, 14, 5, 6, 17, 8, 9}));

    // Without offsets the goal is the target.
    CommandJoint plain(nullptr, JointArray{1, 0, 0, 0, 0, 0, 0, 0, 0});
    // This command did not go through MakeCommand, so it needs its velocity set here and ends with
    // -2 instead of 7.
    plain.m_VelocityPercent = 100;
    RobotState s;
    EXPECT_EQ(RunToEnd([&] { return plain.Interpolate(10, 100, &s); }, calls), -2);
    EXPECT_EQ(s.jointsSetPoint[0], 1.0f);
}

TEST_F(CommandJointTest, MotionsThatCouldNeverArriveAreRefusedAtTheFirstCall)
{
    // A refusal has to leave m_FirstCall true, so that the next call plans and checks again
    // instead of continuing a motion that was never set up.
    const auto refused = [&](CommandJoint& c) {
        const std::string text = ThrownText<std::invalid_argument>([&] { c.Interpolate(10, 100, &state); });
        EXPECT_TRUE(c.m_FirstCall);
        return text;
    };
    const auto noVelocity = MakeCommand({1, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(refused(*noVelocity), "CommandJoint: the joint velocity must be greater than 0");

    const auto noMaximum = MakeCommand({1, 0, 0, 0, 0, 0, 0, 0.5f, 0}, 50);
    // Slot 7 is the second external joint, hence E2 in the message. Joint 0 could move, but one
    // joint that cannot is enough to refuse the whole motion.
    noMaximum->m_JointMaxVelocities[7] = 0;
    EXPECT_EQ(refused(*noMaximum), "CommandJoint: joint E2 has no maximum velocity and cannot reach its goal");

    // A slot that does not exist keeps the jump at the arrival; so does a
    // difference below 0.01.
    const auto jump = MakeCommand({1, 0, 0, 0.005f, 3, 0, 0, 0, 0}, 50);
    jump->m_NrRobotJoints = 4;
    jump->m_JointMaxVelocities[3] = 0; // exists, 0.005 away
    jump->m_JointMaxVelocities[4] = 0; // does not exist: target zeroed, the offset moves it
    // This must come before the first Interpolate. Slot 4 then has a goal of 0 + 3 = 3, with no
    // maximum velocity to reach it, and is still not refused.
    offsets.Set({0, 0, 0, 0, 3, 0, 0, 0, 0}, {});
    int calls = 0;
    EXPECT_EQ(RunToEnd([&] { return jump->Interpolate(10, 100, &state); }, calls), 7);
    EXPECT_EQ(state.jointsSetPoint[3], 0.005f);
    EXPECT_EQ(state.jointsSetPoint[4], 3.0f);
}

TEST_F(CommandJointTest, VariableTargets)
{
    RobotState home;
    home.jointsSetPoint = {5, 6, 7, 8, 9, 10, 11, 12, 13};
    home.pose.SetTranslation(1, 2, 3);
    // The name is stored as "Home", asked for as "HOME" and reported as "home" in the last error,
    // so its case does not matter.
    memory->SetVariablePos("Home", home, true, StoreContentType::BOTH);
    CommandJoint c(&offsets);
    c.m_Memory = memory.get();
    XmlElement e(R"(<Joint Source="variable" VariableName="HOME" velPercent="100" AbortCondition="false"/>)");
    c.ReadXML(e.get(), true);
    // Two external joints leave slot 8 without a joint, which is why the variable's 13 comes out
    // as 0 in both targets below.
    c.m_NrExternalJoints = 2;

    RobotState target;
    float v = 0, j = 0, a = 0, s = 0;
    c.GetTargetPosition(&state, &target, v, j, a, s);
    EXPECT_EQ(target.jointsSetPoint, (JointArray{5, 6, 7, 8, 9, 10, 11, 12, 0}));
    EXPECT_EQ(target.pose(1, 3), 2.0f); // the variable's whole record
    EXPECT_EQ((std::vector<float>{v, j, a, s}), (std::vector<float>{10, 100, 50, 20}));

    // The self-interpolation takes the variable as it is at its first call.
    state.pose.SetTranslation(4, 4, 4);
    c.Interpolate(10, 100, &state);
    EXPECT_EQ(c.m_Target.jointsSetPoint, (JointArray{5, 6, 7, 8, 9, 10, 11, 12, 0}));
    EXPECT_EQ(c.m_Target.pose(1, 3), 4.0f); // the rest of the state's record

    memory->SetVariablePosJoint("home", 1, 2, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0, 0, false);
    const std::string notFinite = "CommandJoint: the target holds a joint value that is not a finite number";
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c.GetTargetPosition(&state, &target, v, j, a, s); }), notFinite);
    // The motion begun above already holds its target. Init starts the command over, so the next
    // Interpolate reads the variable again and meets the NaN.
    c.Init();
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c.Interpolate(10, 100, &state); }), notFinite);

    // No second Init is needed here: the refused call left the command at its first call, so the
    // lookup runs again and now fails for want of the variable.
    memory->Clear();
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { c.Interpolate(10, 100, &state); }),
              "Command: Could not find variable \"home\"!");
}

} // namespace
