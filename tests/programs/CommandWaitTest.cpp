/*
 * Tests the wait command in its two forms, a fixed time and a condition on program variables.
 * ReadWait builds a command from XML, and RunWait calls Interpolate cycle after cycle, collecting
 * the results: -1 while the wait goes on, then the successor. Elapsed time is counted in the
 * command itself, so the tests also check that it is reset at the end of a wait and by Init. A
 * conditional wait must be linked to a memory before its first Interpolate.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandWait.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandWait;
using VelkorTest::LogCapture;

// A wait read from xml, successor 7.
std::unique_ptr<CommandWait> ReadWait(const std::string& xml, bool quiet = false)
{
    XmlElement element(xml);
    auto wait = std::make_unique<CommandWait>();
    wait->ReadXML(element.get(), quiet);
    // Set after reading, as the number that marks the end of the wait in the collected results.
    wait->m_Successor[0] = 7;
    return wait;
}

// The results of calls until the wait ends (at most limit calls).
std::vector<int> RunWait(CommandWait& wait, int cycleMs, float overridePercent, int limit = 1000)
{
    // Calls at least once, then goes on while the result is -1. The limit keeps a wait that never
    // ends from hanging the test; in that case the last entry is still -1.
    RobotState state;
    std::vector<int> results;
    do
        results.push_back(wait.Interpolate(cycleMs, overridePercent, &state));
    while (results.back() == -1 && static_cast<int>(results.size()) < limit);
    return results;
}

TEST(CommandWaitTest, TimeWaitEndsOnceMoreThanItsDurationHasPassedOnEveryVisit)
{
    LogCapture log;
    const auto wait = ReadWait(R"(<Wait Nr="3" Type="Time" Seconds="0.1"/>)");
    ASSERT_TRUE(wait->m_Valid);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"   Nr. 3: Wait 100 ms"});
    EXPECT_FALSE(wait->IsCombinable());
    EXPECT_EQ(wait->m_CommandName, "CommandWait");

    // A wait ends when the elapsed time exceeds its duration, not when it reaches it. The tenth
    // call of 10 ms brings it to 100, which is not more than 100, so the eleventh, at 110, returns
    // the successor.
    std::vector<int> expected(10, -1);
    expected.push_back(7);
    // The override does not change the waiting time; a second visit (a loop
    // pass) waits the full time again.
    for (const float overridePercent : {100.0f, 50.0f, 300.0f})
        EXPECT_EQ(RunWait(*wait, 10, overridePercent), expected) << overridePercent;

    // Init in the middle of a wait starts it anew.
    RobotState state;
    // Half the time, 50 ms, has passed here. Without a reset by Init the run below would end at
    // its sixth call and not at its eleventh.
    for (int i = 0; i < 5; ++i)
        wait->Interpolate(10, 100.0f, &state);
    wait->Init();
    EXPECT_EQ(RunWait(*wait, 10, 100.0f), expected);
}

TEST(CommandWaitTest, ReadsTheDurationOrRefusesTheElement)
{
    struct Case {
        std::string xml;
        bool valid;
        long durationMs;
        std::string error;
    };
    const std::string incomplete = "Could not read CommandWait, incomplete arguments";
    const std::string unreadable = "ERROR - IPO: Could not read wait command";
    // Seconds are turned into whole milliseconds and cut, so 0.0015 gives 1, and the default is 0.
    // 1e12 seconds still fit, but 1e17 would be 1e20 ms, beyond a 64-bit long with its limit near
    // 9.2e18, and are refused like text, nan and inf. Type is case-sensitive, and a conditional
    // wait without a condition is incomplete.
    const std::vector<Case> cases = {
        {R"(<Wait Type="Time"/>)", true, 0, ""},
        {R"(<Wait Type="Time" Seconds="0.0015"/>)", true, 1, ""},
        {R"(<Wait Type="Time" Seconds="0.7"/>)", true, 700, ""},
        {R"(<Wait Type="Time" Seconds="-2"/>)", true, -2000, ""},
        {R"(<Wait Type="Time" Seconds="1e12"/>)", true, 1000000000000000L, ""},
        {R"(<Wait Type="time" Seconds="1"/>)", false, 0, incomplete},
        {R"(<Wait Seconds="1"/>)", false, 0, incomplete},
        {R"(<Wait Type="Conditional"/>)", false, 0, incomplete},
        {R"(<Wait Type="Time" Seconds="abc"/>)", false, 0, unreadable},
        {R"(<Wait Type="Time" Seconds="nan"/>)", false, 0, unreadable},
        {R"(<Wait Type="Time" Seconds="inf"/>)", false, 0, unreadable},
        {R"(<Wait Type="Time" Seconds="1e17"/>)", false, 0, unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        LogCapture log;
        const auto wait = ReadWait(c.xml, true);
        EXPECT_EQ(wait->m_Valid, c.valid);
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_TRUE(LogCapture::Texts(entries, INFO).empty()); // quiet
        if (c.valid) {
            // Mode and duration are compared for accepted elements alone; the 0 in the refused
            // rows is a filler.
            EXPECT_EQ(wait->m_Mode, CommandWait::TIME);
            EXPECT_EQ(wait->m_DurationMs, c.durationMs);
        } else {
            EXPECT_EQ(LogCapture::Texts(entries, ERROR), std::vector<std::string>{c.error});
        }
    }

    // Without "Seconds", or with a negative time, the first call goes on.
    for (const char* xml : {R"(<Wait Type="Time"/>)", R"(<Wait Type="Time" Seconds="-2"/>)"}) {
        // The first call already counts its 10 ms, which is more than 0 and more than -2000.
        EXPECT_EQ(RunWait(*ReadWait(xml), 10, 100.0f), std::vector<int>{7}) << xml;
    }
}

TEST_F(ProgramMemoryTest, WaitConditionalWaitsUntilItsConditionHoldsWithoutTimeLimit)
{
    // The variable has to exist before the condition is evaluated, because an unknown name throws.
    memory->SetVariable(MemoryPosition("go", 0.0, false), Velkor::Programs::StoreContentType::NUMBER);
    LogCapture log;
    const auto wait = ReadWait(R"(<Wait Nr="2" Type="Conditional" Condition="go = 1"/>)");
    wait->m_Memory = memory.get();
    ASSERT_TRUE(wait->m_Valid);
    EXPECT_EQ(wait->m_Mode, CommandWait::CONDITIONAL);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"   Nr. 2: Wait conditional: go = 1"});

    RobotState state;
    // Each of the 500 calls adds 10 ms, which gives the 5000 below. ASSERT stops at the first
    // wrong result and so avoids hundreds of equal failures.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(wait->Interpolate(10, 100.0f, &state), -1);
    EXPECT_EQ(wait->m_ElapsedMs, 5000);
    memory->SetVariable(MemoryPosition("go", 1.0, false), Velkor::Programs::StoreContentType::NUMBER);
    EXPECT_EQ(wait->Interpolate(10, 100.0f, &state), 7);
    // Ending the wait clears the time and arms the first call again, so the command is ready for
    // another visit.
    EXPECT_EQ(wait->m_ElapsedMs, 0);
    EXPECT_TRUE(wait->m_FirstCall);

    // The condition's errors reach the interpreter.
    const auto broken = ReadWait(R"(<Wait Type="Conditional" Condition="go = = 1"/>)");
    broken->m_Memory = memory.get();
    // Reading accepts the malformed condition; it is parsed at Interpolate, so that is where the
    // exception appears.
    ASSERT_TRUE(broken->m_Valid);
    EXPECT_NE(VelkorTest::ThrownText([&] { broken->Interpolate(10, 100.0f, &state); }), "<nothing thrown>");
}

TEST(CommandWaitTest, ControllerBuiltWaitAndItsText)
{
    CommandWait wait(30);
    wait.m_Successor[0] = 4;
    EXPECT_EQ(wait.m_Mode, CommandWait::TIME);
    EXPECT_EQ(wait.m_DurationMs, 30);
    EXPECT_EQ(wait.m_ElapsedMs, 0);
    EXPECT_FALSE(wait.m_Combinable);
    // The duration is no multiple of the 4 ms cycle: seven calls reach 28 ms and the eighth, at
    // 32, is the first beyond 30.
    EXPECT_EQ(RunWait(wait, 4, 100.0f), (std::vector<int>{-1, -1, -1, -1, -1, -1, -1, 4}));
    EXPECT_EQ(wait.ToString(), "Command Wait duration: 30 ms - Pre: -42 - Succ: 4 -2 -2");
}

} // namespace
