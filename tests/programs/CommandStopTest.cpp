/*
 * Checks that stepping a stop command ends its own program and also stops the motion interpreter
 * it is linked to. The result is -2 whether that interpreter is running, already stopped or not
 * linked. The stop is issued from a thread marked as the control cycle, where it must not sleep.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "IpoTestSupport.h"
#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandStop.h"
#include "programs/CycleThread.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Logging::INFO;
using Velkor::Programs::CommandStop;
using Velkor::Programs::CycleThread;
using VelkorTest::LogCapture;

// Runs call on a thread marked as the control cycle's.
template <typename F>
void OnCycleThread(F call)
{
    // The thread is joined before the helper returns, so the result that the call writes by
    // reference is ready for the caller to read.
    std::thread([&] {
        CycleThread::SetCurrent(true);
        call();
    }).join();
}

TEST_F(IpoTest, StopOfTheLogicProgramStopsTheRunningMotionProgramWithoutSleepingOnTheCycle)
{
    std::unique_ptr<IPO> motion = MakeIpo(IPO::MOTION);
    AddFakeProgram(*motion, "main.xml", 3);
    motion->Start();
    ASSERT_EQ(motion->GetRunState(), IPO::RUNNING);
    // Starting the program leaves events and messages behind. They are taken out here so that the
    // later checks see only what the stop causes.
    TakeEvents();
    TakeMessages();

    CommandStop stop;
    stop.m_Ipo = motion.get(); // the loader links logic commands to the motion interpreter
    RobotState state;
    int result = 0;
    OnCycleThread([&] { result = stop.Interpolate(4, 100.0f, &state); });
    EXPECT_EQ(result, -2);
    EXPECT_EQ(motion->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(motion->m_LastStopReason.load(), IPO::PROGRAM);
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{Velkor::EXECEND, 0, 0, "main.xml", "PROGRAM"}}));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Stopping Program"});
    // Stopping must finish without a wait, as a sleep would hold up the control cycle.
    EXPECT_EQ(motion->GetStopSleepCount(), 0);

    // A stopped interpreter is not stopped again; the program still ends.
    OnCycleThread([&] { result = stop.Interpolate(4, 100.0f, &state); });
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(TakeEvents().empty());

    // Without an interpreter link only the program ends.
    CommandStop unlinked;
    EXPECT_EQ(unlinked.Interpolate(4, 100.0f, &state), -2);
}

TEST(CommandStopTest, ReadsItsNumberAndIsNeverCombined)
{
    XmlElement element(R"(<Stop Nr="12"/>)");
    CommandStop stop;
    LogCapture log;
    stop.ReadXML(element.get(), false);
    EXPECT_TRUE(stop.m_Valid);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"   Nr. 12: Stop"});
    // The second read reuses the same command, and Texts finds nothing, so the line from the first
    // read was already consumed.
    stop.ReadXML(element.get(), true);
    EXPECT_TRUE(log.Texts(INFO).empty());

    EXPECT_EQ(stop.m_CommandName, "CommandStop");
    EXPECT_EQ(stop.m_Type, CommandStop::Logic);
    EXPECT_FALSE(stop.IsCombinable());
    stop.m_Successor[0] = 3;
    EXPECT_EQ(stop.ToString(), "Command Stop - Pre: -42 - Succ: 3 -2 -2");
}

} // namespace
