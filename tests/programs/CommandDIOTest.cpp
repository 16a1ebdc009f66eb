/*
 * Checks the command that switches one digital output or one global signal. XML names channels
 * from 1, while the command stores and logs an index from 0. Reading refuses channels outside the
 * range, but a command built directly with an index is checked only when it is stepped, where it
 * logs an error, writes nothing and still moves on. The cases inspect both arrays of the robot
 * state to prove that no other entry changes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandDIO.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::CommandDIO;
using VelkorTest::LogCapture;

// The element has no Nr attribute, which is why the expected log lines say "Nr. 0".
std::unique_ptr<CommandDIO> ReadOutput(const std::string& channel, const std::string& state, bool quiet = false)
{
    XmlElement element(R"(<Output Channel=")" + channel + R"(" State=")" + state + R"("/>)");
    auto command = std::make_unique<CommandDIO>();
    command->ReadXML(element.get(), quiet);
    return command;
}

// The indices of the entries of an array that hold value.
template <typename Array>
std::vector<int> Entries(const Array& entries, bool value = true)
{
    std::vector<int> found;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == value)
            found.push_back(static_cast<int>(i));
    return found;
}

TEST(CommandDIOTest, ChannelTextsNameOneOutputOrSignal)
{
    struct Case {
        std::string channel;
        std::string state;
        bool globalSignal;
        int index;
        bool value;
        std::string line;
    };
    // The number starts after the fourth character, whatever the first four are: "Out12" skips
    // "Out1" and reads 2, which is index 1. "GSig" and "gsig" select a signal, but "GSIG" falls
    // through to an output. The states "true" and "True" switch on; "TRUE", "1" and "on" switch
    // off without an error.
    const std::vector<Case> cases = {
        {"DOut1", "true", false, 0, true, "INFO    Nr. 0: DOut channel 0 state 1"},
        {"DOut64", "True", false, 63, true, "INFO    Nr. 0: DOut channel 63 state 1"},
        {"GSig100", "true", true, 99, true, "INFO    Nr. 0: GSig channel 99 state 1"},
        {"GSig1", "true", true, 0, true, "INFO    Nr. 0: GSig channel 0 state 1"},
        {"gsig5", "true", true, 4, true, "INFO    Nr. 0: GSig channel 4 state 1"},
        {"GSig5", "true", true, 4, true, "INFO    Nr. 0: GSig channel 4 state 1"},
        {"GSIG5", "true", false, 4, true, "INFO    Nr. 0: DOut channel 4 state 1"},
        {"Out12", "true", false, 1, true, "INFO    Nr. 0: DOut channel 1 state 1"},
        {"DOut +3", "true", false, 2, true, "INFO    Nr. 0: DOut channel 2 state 1"},
        {"DOut3", "TRUE", false, 2, false, "INFO    Nr. 0: DOut channel 2 state 0"},
        {"DOut3", "1", false, 2, false, "INFO    Nr. 0: DOut channel 2 state 0"},
        {"DOut3", "on", false, 2, false, "INFO    Nr. 0: DOut channel 2 state 0"},
        {"DOut3", "false", false, 2, false, "INFO    Nr. 0: DOut channel 2 state 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel + " " + c.state);
        LogCapture log;
        const auto command = ReadOutput(c.channel, c.state);
        // Later checks read the channel and step the command, so an invalid one ends the test
        // here.
        ASSERT_TRUE(command->m_Valid);
        EXPECT_EQ(command->m_GlobalSignal, c.globalSignal);
        EXPECT_EQ(command->m_Channel, c.index);
        EXPECT_EQ(command->m_Value, c.value);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});

        // Stepping writes that one entry, to on or off, and nothing else.
        command->m_Successor[0] = 5;
        RobotState state;
        // Both arrays are filled with the opposite of the value to be written, so an entry that
        // equals the value afterwards must have been written by the step. This works for switching
        // off as well as on.
        state.digitalOutputs.fill(!c.value);
        state.globalSignals.fill(!c.value);
        EXPECT_EQ(command->Interpolate(10, 100.0f, &state), 5);
        const std::vector<int> written = Entries(state.digitalOutputs, c.value);
        const std::vector<int> signalsWritten = Entries(state.globalSignals, c.value);
        // One array must hold exactly the addressed index; the next check requires the other array
        // to be untouched.
        EXPECT_EQ(c.globalSignal ? signalsWritten : written, std::vector<int>{c.index});
        EXPECT_TRUE((c.globalSignal ? written : signalsWritten).empty());
    }

    // Quiet reading logs nothing.
    LogCapture log;
    EXPECT_TRUE(ReadOutput("DOut1", "true", true)->m_Valid);
    EXPECT_TRUE(log.Take().empty());
}

TEST(CommandDIOTest, UnusableChannelsAreRefused)
{
    const std::string prefix = "ERROR Error: could not read Digital-Out command: ";
    struct Case {
        std::string xml;
        std::string line;
    };
    // Three kinds of refusal are told apart: no number at all, a text that is not a whole int, and
    // a number out of range. std::stoi alone would read 3 from "3.7" or 7 from "7x", so the rest
    // of the text has to be checked too. For -2147483648 the range must be tested before 1 is
    // subtracted, as the subtraction would overflow an int.
    const std::vector<Case> cases = {
        {R"(<Output Channel="DOut" State="true"/>)", prefix + "invalid channel name in DIO command"},
        {R"(<Output Channel="DOutx" State="true"/>)", prefix + "stoi"},
        {R"(<Output Channel="DOut99999999999" State="true"/>)", prefix + "stoi"},
        {R"(<Output Channel="DOut3.7" State="true"/>)", prefix + "stoi"},
        {R"(<Output Channel="DOut7x" State="true"/>)", prefix + "stoi"},
        {R"(<Output Channel="DOut1e3" State="true"/>)", prefix + "stoi"},
        {R"(<Output Channel="DOut-2147483648" State="true"/>)",
         prefix + "digital output channel -2147483648 is outside 1 to 64"},
        {R"(<Output Channel="DOut0" State="true"/>)", prefix + "digital output channel 0 is outside 1 to 64"},
        {R"(<Output Channel="DOut65" State="true"/>)", prefix + "digital output channel 65 is outside 1 to 64"},
        {R"(<Output Channel="DOut-3" State="true"/>)", prefix + "digital output channel -3 is outside 1 to 64"},
        {R"(<Output Channel="GSig101" State="true"/>)", prefix + "global signal channel 101 is outside 1 to 100"},
        {R"(<Output Channel="GSig0" State="true"/>)", prefix + "global signal channel 0 is outside 1 to 100"},
        {R"(<Output Channel="DOut1"/>)", "ERROR Could not read CommandDIO, incomplete arguments"},
        {R"(<Output State="true"/>)", "ERROR Could not read CommandDIO, incomplete arguments"},
    };
    // Each element is read with and without quiet, because a refusal is logged either way.
    for (const Case& c : cases)
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(c.xml);
            LogCapture log;
            XmlElement element(c.xml);
            CommandDIO command;
            command.ReadXML(element.get(), quiet);
            EXPECT_FALSE(command.m_Valid);
            EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
        }
}

TEST(CommandDIOTest, BuiltIndexOutsideTheArraysWritesNothing)
{
    // These indices lie one step outside either end: outputs have 0 to 63 and signals 0 to 99. An
    // unchecked write would land beyond the array.
    for (const auto& [channel, globalSignal, line] : std::vector<std::tuple<int, bool, std::string>>{
             {64, false, "ERROR CommandDIO: digital output index 64 is outside 0 to 63, nothing set"},
             {-1, false, "ERROR CommandDIO: digital output index -1 is outside 0 to 63, nothing set"},
             {-1, true, "ERROR CommandDIO: global signal index -1 is outside 0 to 99, nothing set"},
             {100, true, "ERROR CommandDIO: global signal index 100 is outside 0 to 99, nothing set"}}) {
        CommandDIO command(channel, true, globalSignal);
        command.m_Successor[0] = 3;
        RobotState state;
        LogCapture log;
        // The program goes on to the successor even though nothing was set.
        EXPECT_EQ(command.Interpolate(10, 100.0f, &state), 3);
        EXPECT_TRUE(Entries(state.digitalOutputs).empty());
        EXPECT_TRUE(Entries(state.globalSignals).empty());
        EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
    }

    CommandDIO output(0, true, false);
    EXPECT_EQ(output.m_CommandName, "CommandDIO");
    // The text shows the stored index, so the first output appears as 0 and not as 1.
    EXPECT_EQ(output.ToString(), "Command DIO 0 to 1 - Pre: -42 - Succ: -2 -2 -2");
    CommandDIO signal(99, true, true);
    EXPECT_EQ(signal.ToString(), "Command GSig 99 to 1 - Pre: -42 - Succ: -2 -2 -2");
    RobotState state;
    // No successor was linked, so the step gives -2; the last valid signal, index 99, is still
    // written.
    EXPECT_EQ(signal.Interpolate(10, 100.0f, &state), -2);
    EXPECT_EQ(Entries(state.globalSignals), std::vector<int>{99});
}

} // namespace
