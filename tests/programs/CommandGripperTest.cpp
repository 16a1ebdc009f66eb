/*
 * Checks that a gripper command reads its position, writes three values to the tool set point and
 * continues within the same cycle. A position from XML is limited to 0 to 100, while values given
 * to the constructor are written as they are.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "ProgramRunTestSupport.h"
#include "programs/CommandGripper.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using Velkor::Logging::INFO;
using Velkor::Programs::Command;
using Velkor::Programs::CommandGripper;
using VelkorTest::LogCapture;

TEST(CommandGripperTest, ReadingClampsThePositionAndLogsEvenWhenQuiet)
{
    struct Case {
        std::string element;
        float position;
        std::string line;
    };
    // A missing or unreadable position is taken as 0 and the command stays valid, so a typing
    // error closes in on the lower limit instead of refusing the program.
    const std::vector<Case> cases = {
        {R"(<Gripper Nr="3" Position="150"/>)", 100.0f, "   Nr. 3: Gripper Position 100.0"},
        {R"(<Gripper Nr="4" Position="-5"/>)", 0.0f, "   Nr. 4: Gripper Position 0.0"},
        {R"(<Gripper Nr="5" Position="42.5"/>)", 42.5f, "   Nr. 5: Gripper Position 42.5"},
        {R"(<Gripper/>)", 0.0f, "   Nr. 0: Gripper Position 0.0"},
        {R"(<Gripper Position="wide"/>)", 0.0f, "   Nr. 0: Gripper Position 0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        for (const bool quiet : {false, true}) {
            LogCapture log;
            CommandGripper command;
            XmlElement e(c.element);
            command.ReadXML(e.get(), quiet);
            EXPECT_TRUE(command.m_Valid);
            EXPECT_EQ(command.m_Type, Command::Logic);
            EXPECT_TRUE(command.IsCombinable());
            EXPECT_EQ(command.m_CommandName, "CommandGripper");
            EXPECT_EQ(command.m_Values, (std::array<float, 3>{c.position, 0.0f, 0.0f}));
            EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{c.line});
        }
    }
}

TEST(CommandGripperTest, StepWritesTheValuesAndContinuesAtOnce)
{
    CommandGripper command(150.0f, 2.0f, -3.0f); // the interpreter's own: not clamped
    command.m_Successor[0] = 9;
    command.m_Predecessor = 4;
    DataTypes::RobotState state;
    // The starting values differ from the ones written in each place, so all three writes are
    // seen.
    state.toolSetPoint = {-1.0f, 0.0f, 0.0f};
    // An override of 0 does not hold the step back.
    EXPECT_EQ(command.Interpolate(10, 0.0f, &state), 9);
    EXPECT_EQ(state.toolSetPoint, (std::array<float, 3>{150.0f, 2.0f, -3.0f}));
    EXPECT_EQ(command.ToString(), "Command Gripper position: 150.000000 2.000000 -3.000000 - Pre: 4 - Succ: 9 -2 -2");
}

// Derived without additions so that this test gets its own suite name on the shared program-run
// fixture.
class GripperProgramTest : public ProgramRunTest {};

TEST_F(GripperProgramTest, ALoadedGripperStepLetsTheNextLogicCommandRunInTheSameCycle)
{
    auto ipo = Started(IPO::LOGIC, R"(<Gripper Nr="1" Position="70"/><Output Nr="2" Channel="DOut5" State="true"/>)");
    // One cycle must run both commands and reach the end of the program, as the stopped state
    // below shows.
    Step(*ipo);
    EXPECT_EQ(state.toolSetPoint[0], 70.0f);
    EXPECT_EQ(TakeOutputs(), std::vector<int>{5});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
}

} // namespace
