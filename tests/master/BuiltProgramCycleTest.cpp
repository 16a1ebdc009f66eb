// Programs built command by command and move requests, run by the control
// cycle of a simulated six-axis robot.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CycleTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace {

using namespace VelkorTest;
using Velkor::EXECEND;
using Velkor::Logging::INFO;
using Velkor::Programs::IPO;

// Runs programs that are built in memory, and single move requests, through the real control
// cycle, and compares the set-points that were sent, the robot's pose and the reported events with
// what was asked for. RecordEvent is a free function and so collects into this global, which SetUp
// empties before each test. A test queues commands or a move on one of the master's two
// interpreters, and TickUntilStopped then starts that interpreter and drives the cycle until it
// stops.
std::vector<std::pair<Velkor::CRIEventType, std::string>> g_events;
void RecordEvent(Velkor::CRIEventType event, int, int, const std::string&, const std::string& text)
{
    g_events.emplace_back(event, text);
}

class BuiltProgramCycleTest : public CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        g_events.clear();
        MakeRobot();
    }

    // Ticks until the interpreter stops (bounded), waiting for each plan,
    // then once more so that the last set-point is sent.
    void TickUntilStopped(IPO& ipo)
    {
        // Callback and replay mode are set before Start. SINGLE lets the program run out after one
        // pass, where a repeating one would use up all the ticks.
        ipo.m_ResultCallback = &RecordEvent;
        ipo.m_ReplayMode = IPO::SINGLE;
        ipo.Start();
        for (int i = 0; i < 20000 && ipo.GetRunState() == IPO::RUNNING; ++i)
            TickUntilPlanned(ipo);
        ASSERT_EQ(ipo.GetRunState(), IPO::STOPPED);
        Tick();
    }

    void ExpectSent(const std::array<float, 9>& joints)
    {
        // The last set-point sent is compared, which is why the helper above ticks once more after
        // the stop.
        const auto sent = record->SentSetPoints();
        ASSERT_FALSE(sent.empty());
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(sent.back()[i], joints[i], 1e-3) << i;
    }

    // As a member it captures from before SetUp, so lines logged at any point of the test are
    // found.
    LogCapture log;
};

TEST_F(BuiltProgramCycleTest, ABuiltProgramRunsToItsEnd)
{
    IPO& ipo = master->m_ipo;
    ipo.AddCommandJoint(1, 9, {15, -30, 120, 0, 30, 0, 0, 0, 0}, 50.0f);
    ipo.AddCommandDIO(2, 3, true);
    ipo.AddCommandWait(3, 50);
    ipo.AddCommandRelativeJoint(4, 9, {-5, 0, -10, 0, 0, 0, 0, 0, 0}, 50.0f);
    ASSERT_EQ(ipo.getMainProgramFile(), "new.xml");

    TickUntilStopped(ipo);
    // The absolute joint move followed by the relative one: 15 - 5 = 10 and 120 - 10 = 110, the
    // other axes unchanged.
    ExpectSent({10, -30, 110, 0, 30, 0, 0, 0, 0});
    EXPECT_TRUE(master->m_state.digitalOutputs[3]);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back(), std::make_pair(EXECEND, std::string("PLAN")));
}

TEST_F(BuiltProgramCycleTest, MoveRequestsMoveTheRobotAndReportTheirEnd)
{
    IPO& moveTo = master->m_moveToIpo;
    const std::array<float, 9> target{-10, -25, 115, 5, 35, 10, 0, 0, 0};
    moveTo.MoveJoint(target, 250.0f);
    TickUntilStopped(moveTo);
    ExpectSent(target);
    EXPECT_EQ(g_events.back(), std::make_pair(EXECEND, std::string("PLAN")));
    EXPECT_TRUE(Contains(log.Texts(INFO), "IPO: MoveTo done"));

    // 20 mm along x of the base (away from the centre axis) and back, by a
    // straight move and a relative one.
    const DataTypes::Vector3 start = master->m_state.pose.GetTranslation();
    // The arm must point to negative x, because only then does subtracting 20 lead away from the
    // centre axis.
    ASSERT_LT(start.x, 0.0f);
    const DataTypes::Vector3 abc(master->m_state.angleA, master->m_state.angleB, master->m_state.angleC);
    moveTo.MoveLinear(DataTypes::Vector3(start.x - 20.0f, start.y, start.z), abc, {0, 0, 0}, 500.0f, "#base");
    TickUntilStopped(moveTo);
    EXPECT_NEAR(master->m_state.pose.GetTranslation().x, start.x - 20.0f, 0.05f);
    moveTo.MoveRelativeBase(DataTypes::Vector3(20.0f, 0, 0), DataTypes::Vector3(), {0, 0, 0}, 500.0f, "#base");
    TickUntilStopped(moveTo);
    EXPECT_NEAR(master->m_state.pose.GetTranslation().x, start.x, 0.05f);
    EXPECT_NEAR(master->m_state.pose.GetTranslation().y, start.y, 0.05f);
}

} // namespace
