/*
 * Checks the two block commands, the branch and the loop, as a program steps them. Both are
 * visited again after their block has run and use m_FirstCall to tell entry from return, so they
 * must set it back when they are left. The successors are linked by hand to distinct numbers, and
 * the returned number shows which way control went. Conditions are stored as text on reading and
 * evaluated when stepped, which needs the program memory to be attached if they are to be tested
 * here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandIf.h"
#include "programs/CommandLoop.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandIf;
using Velkor::Programs::CommandLoop;
using Velkor::Programs::StoreContentType;
using VelkorTest::LogCapture;

// Serves both command types; the XML element lives only during the call, while the command is
// returned to the caller.
template <typename C>
std::unique_ptr<C> Read(const std::string& xml, bool quiet)
{
    XmlElement element(xml);
    auto command = std::make_unique<C>();
    command->ReadXML(element.get(), quiet);
    return command;
}

// Successors as the loader links a block at index 3: [0] after the block,
// [1] the first branch, [2] the second.
template <typename C>
void Link(C& command)
{
    command.m_Successor[0] = 9;
    command.m_Successor[1] = 4;
    command.m_Successor[2] = 6;
}

TEST(CommandIfTest, ReadsItsConditionOrIsRefused)
{
    LogCapture log;
    auto command = Read<CommandIf>(R"(<If Nr="5" Condition="DIn1 and x &gt; 2"/>)", false);
    EXPECT_TRUE(command->m_Valid);
    EXPECT_EQ(command->m_Condition, "DIn1 and x > 2");
    EXPECT_EQ(command->m_CommandName, "CommandIf");
    EXPECT_TRUE(command->IsCombinable());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO    Nr. 5: If Condition DIn1 and x > 2"});

    command = Read<CommandIf>(R"(<If Nr="5" Condition="(("/>)", true); // checked when stepped
    EXPECT_TRUE(command->m_Valid);
    EXPECT_TRUE(log.Take().empty());

    for (const bool quiet : {false, true}) {
        command = Read<CommandIf>(R"(<If Nr="5"/>)", quiet);
        EXPECT_FALSE(command->m_Valid);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Could not read CommandIf, incomplete arguments"});
    }
}

TEST_F(ProgramMemoryTest, IfBranchesOnEntryAndLeavesWhenReturnedTo)
{
    memory->SetVariable(MemoryPosition("x", 7.0, false), StoreContentType::NUMBER);
    CommandIf command;
    // The condition names the variable x, which is looked up in this memory.
    command.m_Memory = memory.get();
    command.m_Condition = "x > 5";
    Link(command);
    RobotState state;

    EXPECT_EQ(command.Interpolate(10, 100.0f, &state), 4); // true: first block
    EXPECT_FALSE(command.m_FirstCall);
    // On the second call the condition still holds, yet the result is 9: a return from the block
    // leaves the branch without another evaluation.
    EXPECT_EQ(command.Interpolate(10, 100.0f, &state), 9); // the block returned: after EndIf
    EXPECT_TRUE(command.m_FirstCall);
    memory->SetVariable(MemoryPosition("x", 1.0, false), StoreContentType::NUMBER);
    EXPECT_EQ(command.Interpolate(10, 100.0f, &state), 6); // condition evaluated afresh: second block
    EXPECT_EQ(command.Interpolate(10, 100.0f, &state), 9);

    // A malformed condition fails when stepped; the flag stays clear until Init.
    command.m_Condition = "x = = 1";
    // The flag is cleared before the condition is evaluated, so an exception leaves it cleared.
    // Stepped again without Init, the command would take this for a return from its block and
    // answer 9.
    EXPECT_EQ(VelkorTest::ThrownText([&] { command.Interpolate(10, 100.0f, &state); }),
              "BooleanParser: Syntax Error!");
    EXPECT_FALSE(command.m_FirstCall);
    command.Init();
    EXPECT_TRUE(command.m_FirstCall);
}

TEST(CommandLoopTest, ReadingLogsWhateverQuietSays)
{
    struct Case {
        std::string xml;
        bool valid;
        std::string line;
        int mode;
        int times;
        std::string condition;
    };
    const std::string incomplete = "ERROR Could not read CommandLoop, incomplete arguments";
    // A count of 0 is valid, a negative one is not, and a missing or unreadable count is reported
    // as -1. Mode names are case-sensitive, so "count" is unknown. Each mode requires its own
    // attribute: Times for "Count", Condition for "DIn".
    const std::vector<Case> cases = {
        {R"(<Loop Nr="1" Mode="Count" Times="3"/>)", true, "INFO    Nr. 1: Loop counting: 3 iterations", 0, 3, ""},
        {R"(<Loop Nr="1" Mode="Count" Times="0"/>)", true, "INFO    Nr. 1: Loop counting: 0 iterations", 0, 0, ""},
        {R"(<Loop Nr="2" Mode="Count"/>)", false, "ERROR    Nr. 2: ERROR Loop counting: -1 iterations", 0, 0, ""},
        {R"(<Loop Nr="2" Mode="Count" Times="-4"/>)", false, "ERROR    Nr. 2: ERROR Loop counting: -4 iterations",
         0, 0, ""},
        {R"(<Loop Nr="2" Mode="Count" Times="three"/>)", false,
         "ERROR    Nr. 2: ERROR Loop counting: -1 iterations", 0, 0, ""},
        {R"(<Loop Nr="3" Mode="count" Times="3"/>)", false, "ERROR    Nr. 3: ERROR unknown loop mode: count", 0, 0,
         ""},
        {R"(<Loop Nr="3" Mode="%s%n" Times="3"/>)", false, "ERROR    Nr. 3: ERROR unknown loop mode: %s%n", 0, 0, ""},
        {R"(<Loop Nr="4" Times="3"/>)", false, incomplete, 0, 0, ""},
        {R"(<Loop Nr="4" Mode="DIn"/>)", false, incomplete, 0, 0, ""},
        {R"(<Loop Nr="4" Mode="DIn" Condition="DIn1"/>)", true, "INFO    Nr. 4: Loop conditional: DIn1", 1, 0,
         "DIn1"},
        {R"(<Loop Nr="4" Mode="DIn" Condition="x &gt;= 3"/>)", true, "INFO    Nr. 4: Loop conditional: x >= 3", 1, 0,
         "x >= 3"},
    };
    for (const Case& c : cases)
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(c.xml + (quiet ? " quiet" : ""));
            LogCapture log;
            const auto loop = Read<CommandLoop>(c.xml, quiet);
            EXPECT_EQ(loop->m_Valid, c.valid);
            EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
            // The fields are compared for valid loops only; the values listed for refused ones are
            // placeholders.
            if (c.valid) {
                EXPECT_EQ(loop->m_Mode, c.mode);
                EXPECT_EQ(loop->m_Times, c.times);
                EXPECT_EQ(loop->m_Condition, c.condition);
            }
        }
}

// The count of a loop is a whole decimal number: "1e3" is no single pass and
// "3.7" no three.
TEST(CommandLoopTest, TimesIsAWholeNumber)
{
    // Blanks on either side and a plus sign are allowed. 4294967298 is 2^32 + 2 and would become 2
    // if it were cut to 32 bits, so it has to be refused rather than converted.
    const struct {
        const char* times;
        int read; // -1: refused like a missing count
    } cases[] = {
        {" 7", 7},     {"7 ", 7},  {"+7", 7},   {"4294967298", -1}, {"-99999999999", -1},
        {"3.7", -1},   {"1e3", -1}, {"0x10", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.times);
        LogCapture log;
        const auto loop =
            Read<CommandLoop>(std::string(R"(<Loop Nr="1" Mode="Count" Times=")") + c.times + R"("/>)", false);
        EXPECT_EQ(loop->m_Valid, c.read >= 0);
        if (c.read >= 0) {
            EXPECT_EQ(loop->m_Times, c.read);
        } else {
            EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR    Nr. 1: ERROR Loop counting: -1 iterations"});
        }
    }
}

TEST(CommandLoopTest, CountingLoopRunsItsBodyExactlyTimesOnEveryVisit)
{
    // For 3 the answers are 4, 4, 4, 9, and for 0 just 9, since the count is tested before a pass.
    for (const int times : {0, 1, 3}) {
        CommandLoop loop;
        loop.m_Times = times;
        Link(loop);
        RobotState state;
        // The second visit would come out shorter if the count or the first-call flag were left
        // over from the first.
        for (int visit = 0; visit < 2; ++visit) {
            std::vector<int> results;
            // The limit of 10 answers ends the test with a failure instead of an endless run if 9
            // never comes.
            do
                results.push_back(loop.Interpolate(10, 100.0f, &state));
            while (results.back() != 9 && results.size() < 10);
            std::vector<int> expected(static_cast<std::size_t>(times), 4);
            expected.push_back(9);
            EXPECT_EQ(results, expected) << times;
            EXPECT_TRUE(loop.m_FirstCall);
            EXPECT_EQ(loop.m_Count, 0);
        }
    }
}

TEST_F(ProgramMemoryTest, ConditionalLoopTestsBeforeEveryPassAndItsCountSaturates)
{
    CommandLoop loop;
    loop.m_Memory = memory.get();
    loop.m_Mode = CommandLoop::CONDITIONAL;
    loop.m_Condition = "DIn1";
    Link(loop);
    RobotState state;
    // Input 0 is "DIn1". The condition ends the loop when it becomes true; it does not keep it
    // running.
    state.digitalInputs[0] = true;
    EXPECT_EQ(loop.Interpolate(10, 100.0f, &state), 9); // already set: no pass
    state.digitalInputs[0] = false;
    EXPECT_EQ(loop.Interpolate(10, 100.0f, &state), 4);
    EXPECT_EQ(loop.Interpolate(10, 100.0f, &state), 4);
    EXPECT_EQ(loop.m_Count, 2);

    // Days of passes: the count stops at its maximum instead of overflowing.
    loop.m_Count = std::numeric_limits<int32_t>::max() - 1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loop.Interpolate(10, 100.0f, &state), 4);
    EXPECT_EQ(loop.m_Count, std::numeric_limits<int32_t>::max());
    state.digitalInputs[0] = true;
    EXPECT_EQ(loop.Interpolate(10, 100.0f, &state), 9);
    // Leaving resets the count even from its maximum, so a new visit starts from zero.
    EXPECT_EQ(loop.m_Count, 0);
    EXPECT_TRUE(loop.m_FirstCall);
}

TEST(CommandLoopTest, TextsAreCutNotOverflowed)
{
    CommandIf ifCommand;
    Link(ifCommand);
    EXPECT_EQ(ifCommand.ToString(), "Command IF - Pre: -42 - Succ: 9 4 6");

    CommandLoop loop;
    loop.m_Times = 3;
    Link(loop);
    EXPECT_EQ(loop.ToString(), "Command Loop counting to 3 - Pre: -42 - Succ: 9 4 6");
    loop.m_Mode = CommandLoop::CONDITIONAL;
    loop.m_Condition = "DIn1";
    EXPECT_EQ(loop.ToString(), "Command Loop condition DIn1 - Pre: -42 - Succ: 9 4 6");
    loop.m_Condition = std::string(2000, 'c');
    const std::string text = loop.ToString();
    // The opening takes 23 characters, so 1000 of the condition fit into 1023 and the links are
    // cut off.
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text, "Command Loop condition " + std::string(1000, 'c'));
}

} // namespace
