/*
 * Checks a command that sets the velocity of one external axis. ReadXML takes an axis number from
 * 0 to 2 with a velocity and an acceleration, and marks the command invalid when an attribute is
 * missing or unusable. Before it is stepped, the command receives the maximum velocities of the
 * nine joints; Interpolate then clamps the velocity, writes it into slot 6 plus the axis number
 * and returns the successor at once. InterpolateLogic returns the same successor but leaves the
 * state alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandSetVelocity.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandSetVelocity;
using VelkorTest::LogCapture;

TEST(CommandSetVelocityTest, ReadsAllFourAttributesOrIsInvalid)
{
    struct Case {
        std::string xml;
        bool valid;
        std::vector<std::string> info;
        std::vector<std::string> errors;
    };
    const std::string badJoint = "Error: Could not read SetVelocity command: invalid joint number";
    // An attribute that is missing or not accepted leaves its default in the logged line: joint 0,
    // velocity 90.0 or acceleration 30.0. The value 1e39 counts as unreadable because it lies
    // beyond the range of a float.
    const std::vector<Case> cases = {
        {R"(<SetVel Nr="5" Joint="1" Vel="12.5" Acc="3"/>)", true,
         {"   Nr. 5: SetVelocity joint 1 vel 12.5 acc 3.0"}, {}},
        // A missing or unreadable attribute: invalid, and the line still shows.
        {R"(<SetVel Joint="2" Vel="1" Acc="2"/>)", false, {"   Nr. 0: SetVelocity joint 2 vel 1.0 acc 2.0"}, {}},
        {R"(<SetVel Nr="1" Vel="1" Acc="2"/>)", false, {"   Nr. 1: SetVelocity joint 0 vel 1.0 acc 2.0"}, {}},
        {R"(<SetVel Nr="1" Joint="0" Acc="2"/>)", false, {"   Nr. 1: SetVelocity joint 0 vel 90.0 acc 2.0"}, {}},
        {R"(<SetVel Nr="1" Joint="0" Vel="1"/>)", false, {"   Nr. 1: SetVelocity joint 0 vel 1.0 acc 30.0"}, {}},
        {R"(<SetVel Nr="1" Joint="x" Vel="1" Acc="2"/>)", false,
         {"   Nr. 1: SetVelocity joint 0 vel 1.0 acc 2.0"}, {}},
        {R"(<SetVel Nr="1" Joint="0" Vel="nan" Acc="2"/>)", false,
         {"   Nr. 1: SetVelocity joint 0 vel 90.0 acc 2.0"}, {}},
        {R"(<SetVel Nr="1" Joint="0" Vel="-inf" Acc="2"/>)", false,
         {"   Nr. 1: SetVelocity joint 0 vel 90.0 acc 2.0"}, {}},
        {R"(<SetVel Nr="1" Joint="0" Vel="1" Acc="1e39"/>)", false,
         {"   Nr. 1: SetVelocity joint 0 vel 1.0 acc 30.0"}, {}},
        // An axis outside 0 to 2: the error, no line.
        {R"(<SetVel Nr="1" Joint="3" Vel="1" Acc="2"/>)", false, {}, {badJoint}},
        {R"(<SetVel Nr="1" Joint="-1" Vel="1" Acc="2"/>)", false, {}, {badJoint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        XmlElement element(c.xml);
        CommandSetVelocity command;
        LogCapture log;
        command.ReadXML(element.get(), false);
        EXPECT_EQ(command.m_Valid, c.valid);
        // Take must also empty the capture, since the check after the quiet read expects to find
        // no info line at all.
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_EQ(LogCapture::Texts(entries, INFO), c.info);
        EXPECT_EQ(LogCapture::Texts(entries, ERROR), c.errors);

        // Quiet drops the line only.
        CommandSetVelocity quiet;
        quiet.ReadXML(element.get(), true);
        EXPECT_EQ(quiet.m_Valid, c.valid);
        EXPECT_TRUE(log.Texts(INFO).empty());
    }
}

TEST(CommandSetVelocityTest, WritesTheVelocityClampedToTheAxisMaximum)
{
    struct Case {
        int axis;
        float velocity;
        float written;
    };
    // The clamp keeps the sign: 500 becomes 45 and -500 becomes -45. A value equal to the maximum
    // passes unchanged.
    for (const Case& c : std::vector<Case>{{0, 500.0f, 45.0f}, {0, -500.0f, -45.0f}, {1, 12.5f, 12.5f},
                                           {2, -20.0f, -20.0f}, {2, 45.0f, 45.0f}}) {
        SCOPED_TRACE(c.axis);
        SCOPED_TRACE(c.velocity);
        XmlElement element("<SetVel Nr=\"1\" Joint=\"" + std::to_string(c.axis) + "\" Vel=\"" +
                           std::to_string(c.velocity) + "\" Acc=\"5\"/>");
        CommandSetVelocity command;
        command.ReadXML(element.get(), true);
        ASSERT_TRUE(command.m_Valid);
        command.m_Successor[0] = 3;
        // The small maxima of the robot joints expose a wrong index: if axis 1 used slot 1 instead
        // of slot 7, its 12.5 would be cut to 2.
        const double maxima[9] = {1, 2, 3, 4, 5, 6, 45, 45, 45};
        command.InitJointMaxVelocities(maxima);

        RobotState state;
        // The filler value makes a write to some other slot visible in the comparison of the whole
        // array.
        state.jointVelocitiesSetPoint.fill(7.0f);
        EXPECT_EQ(command.InterpolateLogic(4, 100.0f, &state), 3);
        std::array<float, 9> expected;
        expected.fill(7.0f);
        EXPECT_EQ(state.jointVelocitiesSetPoint, expected); // the logic test writes nothing

        // The override of 30 does not scale the result: 12.5 is still written as 12.5.
        EXPECT_EQ(command.Interpolate(4, 30.0f, &state), 3);
        expected[static_cast<std::size_t>(6 + c.axis)] = c.written;
        EXPECT_EQ(state.jointVelocitiesSetPoint, expected);
    }
}

// Axis numbers count from 0 in the XML but from 1 in the text, so Joint="2" reads as E3.
TEST(CommandSetVelocityTest, TextNamesTheAxisFromE1)
{
    XmlElement element(R"(<SetVel Nr="1" Joint="2" Vel="-7.25" Acc="1.5"/>)");
    CommandSetVelocity command;
    command.ReadXML(element.get(), true);
    command.m_Successor[0] = 2;
    EXPECT_EQ(command.m_CommandName, "CommandSetVelocity");
    EXPECT_TRUE(command.IsCombinable());
    EXPECT_EQ(command.ToString(), "Command SetVelocity: E3 to -7.2 units/s, accel 1.500000 - Pre: -42 - Succ: 2 -2 -2");
}

} // namespace
