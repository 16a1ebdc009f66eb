/*
 * Checks that a pause command can be read, described and stepped on its own, with no interpreter
 * attached.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandPause.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::CommandPause;
using VelkorTest::LogCapture;

TEST(CommandPauseTest, ReadsAndStepsWithoutAnInterpreter)
{
    // Quiet changes only the log: the command is valid both times, and the line for Nr. 6 appears
    // only when quiet is false.
    for (const bool quiet : {false, true}) {
        LogCapture log;
        XmlElement element(R"(<Pause Nr="6"/>)");
        CommandPause pause;
        pause.ReadXML(element.get(), quiet);
        EXPECT_TRUE(pause.m_Valid);
        EXPECT_EQ(log.Lines(), quiet ? std::vector<std::string>{} : std::vector<std::string>{"INFO    Nr. 6: Pause"});
    }
    CommandPause pause;
    EXPECT_EQ(pause.m_CommandName, "CommandPause");
    EXPECT_FALSE(pause.IsCombinable());
    // Only the first slot is set, so Interpolate must return exactly this 3 and the text keeps -2
    // in the other two.
    pause.m_Successor[0] = 3;
    EXPECT_EQ(pause.Interpolate(10, 100.0f, nullptr), 3); // a null interpreter pauses nothing
    EXPECT_EQ(pause.ToString(), "Command Pause - Pre: -42 - Succ: 3 -2 -2");
}

} // namespace
