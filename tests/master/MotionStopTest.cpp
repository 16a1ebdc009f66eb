// Reset and Enable while the robot moves: every motion source stops, the
// set-point brakes to a standstill within the joints' acceleration limits
// before the modules are reset or enabled, and the interrupted motion does
// not go on. After Disable the master refuses motion whatever the modules
// report, until the next Enable.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "programs/CycleThread.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace {

using namespace VelkorTest;
using Velkor::Programs::IPO;

constexpr std::array<float, 9> TARGET{60, -30, 120, 0, 30, 0, 0, 0, 0};
// A one-tick acceleration above this share of a joint's limit is a jump.
constexpr double ACCELERATION_BOUND = 1.5;

class MotionStopTest : public OperationsTest {
protected:
    void ClearSetPoints()
    {
        const std::lock_guard lock(record->mutex);
        record->sentSetPoints.clear();
    }
    std::size_t SentCount()
    {
        const std::lock_guard lock(record->mutex);
        return record->sentSetPoints.size();
    }

    // The first set-point whose one-tick acceleration of a robot joint passes
    // ACCELERATION_BOUND times its limit, described; empty when none does.
    std::string FirstJump(const std::vector<std::array<float, 9>>& sent) const
    {
        const double dt = master->m_cycleTimeMS / 1000.0;
        for (std::size_t n = 2; n < sent.size(); ++n)
            for (std::size_t j = 0; j < 6; ++j) {
                const double a = (static_cast<double>(sent[n][j]) - 2.0 * sent[n - 1][j] + sent[n - 2][j]) / (dt * dt);
                const double limit = master->m_maxJointAcceleration[j];
                if (std::fabs(a) > ACCELERATION_BOUND * limit) {
                    char text[160];
                    std::snprintf(text, sizeof text, "set-point %zu: A%zu %.3f -> %.3f -> %.3f, %.0f per s2 against %.0f",
                                  n, j + 1, sent[n - 2][j], sent[n - 1][j], sent[n][j], a, limit);
                    return text;
                }
            }
        return {};
    }

    // The last `count` set-points sent are one and the same.
    static bool StandsAtTheEnd(const std::vector<std::array<float, 9>>& sent, std::size_t count)
    {
        return sent.size() >= count && std::all_of(sent.end() - static_cast<std::ptrdiff_t>(count), sent.end(),
                                                   [&](const auto& joints) { return joints == sent.back(); });
    }

    void StartMove()
    {
        master->m_moveToIpo.MoveJoint(TARGET, 100.0f);
        master->m_moveToIpo.Start();
    }

    float PublishedJoint(std::size_t slot) const { return master->PublishedTargetJoints()[slot]; }

    // Moves A1 towards 60 on the timer, runs the operation from this thread
    // when it passes 20 (close to full speed) and records what the cycle sent.
    void OperateDuringTheMove(const std::function<void()>& operation, const std::string& protocolCall)
    {
        MakeRobot();
        StartTimer();
        ClearSetPoints();
        StartMove();
        ASSERT_TRUE(WaitUntil([&] { return PublishedJoint(0) > 20.0f; }));
        operation();
        EXPECT_EQ(IPO::STOPPED, master->m_moveToIpo.GetRunState());
        EXPECT_EQ(1, calls->Count(protocolCall));
        // The modules were reset or enabled only once the set-point stood.
        const std::size_t atCall = SentCount();
        ASSERT_TRUE(WaitUntil([&] { return SentCount() >= atCall + 30; }));
        const auto sent = record->SentSetPoints();
        EXPECT_EQ("", FirstJump(sent));
        EXPECT_TRUE(StandsAtTheEnd(sent, 30)) << "the move went on";
        EXPECT_LT(sent.back()[0], 59.0f);
        EXPECT_GT(sent.back()[0], 20.0f);
    }
};

TEST_F(MotionStopTest, ResetDuringAMoveBrakesWithinTheLimitsAndEndsTheMove)
{
    OperateDuringTheMove([&] { master->Reset(); }, "ResetError");
}

TEST_F(MotionStopTest, EnableDuringAMoveBrakesWithinTheLimitsAndEndsTheMove)
{
    OperateDuringTheMove([&] { master->EnableMotors(true); }, "EnableMotors(true)");
}

// The cycle itself (the PLC interface's enable input) asks for Reset and
// Enable during a move: both wait for the standstill and then run in order.
TEST_F(MotionStopTest, AResetAndEnableOfTheCycleDuringAMoveRunInOrderOnceTheRobotStands)
{
    MakeRobot();
    ClearSetPoints();
    StartMove();
    ASSERT_TRUE(WaitUntil([&] {
        Tick();
        return master->m_state.jointsSetPoint[0] > 20.0f;
    }));
    master->Reset();
    master->EnableMotors(true);
    EXPECT_EQ(0, calls->Count("ResetError"));
    ASSERT_TRUE(TickUntilCycleOperationsRun());
    Tick(30);

    const auto order = calls->Calls();
    const auto at = [&](const std::string& name) {
        return std::find_if(order.begin(), order.end(), [&](const auto& call) { return call.name == name; }) -
               order.begin();
    };
    ASSERT_EQ(1, calls->Count("ResetError"));
    ASSERT_EQ(1, calls->Count("EnableMotors(true)"));
    EXPECT_LT(at("ResetError"), at("EnableMotors(true)"));
    EXPECT_EQ(IPO::STOPPED, master->m_moveToIpo.GetRunState());
    const auto sent = record->SentSetPoints();
    EXPECT_EQ("", FirstJump(sent));
    EXPECT_TRUE(StandsAtTheEnd(sent, 30)) << "the move went on";
    EXPECT_LT(sent.back()[0], 59.0f);
}

// Jogging into a Reset and Enable: the jog brakes like any motion, and a jog
// key still held afterwards starts again from rest on its ramp.
TEST_F(MotionStopTest, AJogBrakesIntoAResetAndStartsAgainFromRest)
{
    MakeRobot(Options().Section("AccelerationJog", "Active=\"true\" AccelJogJointDegPerSec2=\"90\""));
    ClearSetPoints();
    const std::array<float, 9> jog{100, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 60; ++i) {
        master->SetJogValues(jog);
        Tick();
    }
    master->Reset();
    master->EnableMotors(true);
    ASSERT_TRUE(WaitUntil([&] {
        master->SetJogValues(jog);
        Tick();
        return master->CycleOperationsPending() == 0;
    }));
    for (int i = 0; i < 100; ++i) {
        master->SetJogValues(jog);
        Tick();
    }
    EXPECT_EQ(1, calls->Count("ResetError"));
    const auto sent = record->SentSetPoints();
    EXPECT_EQ("", FirstJump(sent));
    EXPECT_GT(sent.back()[0], sent[sent.size() - 2][0]); // jogging again
}

// A hardware error the cycle first meets while a Reset's walk runs (the
// Reset asked for as the error arose): that Reset answers it. A jog held
// through it waits only for its release; after the Enable it moves, and no
// second Reset is asked for.
TEST_F(MotionStopTest, AnErrorFirstMetDuringAResetsWalkAsksForNoSecondReset)
{
    MakeRobot();
    ShownMessages shown;
    const std::array<float, 9> jog{100, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 30; ++i) {
        master->SetJogValues(jog);
        Tick();
    }
    LogCapture log;
    master->Reset();
    // The walk has begun before the cycle reads the error back.
    ASSERT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), Velkor::Logging::INFO, "RobotMaster: Resetting Joints");
    }));
    record->InjectError("DEAD");
    Tick(2);
    record->InjectError("");
    ASSERT_TRUE(WaitUntil([&] {
        master->SetJogValues(jog);
        Tick();
        return master->CycleOperationsPending() == 0;
    }));
    EXPECT_EQ(master->ErrorStopRefusal(), "");

    master->SetJogValues({});
    Tick();
    master->EnableMotors(true);
    ASSERT_TRUE(WaitUntil([&] {
        Tick();
        return master->CycleOperationsPending() == 0;
    }));
    const float from = master->m_state.jointsSetPoint[0];
    for (int i = 0; i < 30; ++i) {
        master->SetJogValues(jog);
        Tick();
    }
    EXPECT_GT(master->m_state.jointsSetPoint[0], from + 0.1f) << "the jog stood after the Reset and the Enable";
    for (const std::string& text : shown.Take())
        EXPECT_EQ(text.find("reset first"), std::string::npos) << text;
}

// Zeroing while a jog runs on a robot with a brake: the cycles after it keep
// the zeros though the brake blocks motion (they read the set-point back from
// the kinematic), and the jog, still held, starts from rest on its ramp once
// the robot is enabled and the brake released.
TEST_F(MotionStopTest, ZeroingDuringAJogLeavesNoStepBehind)
{
    ManualClock::Install();
    MakeRobot(Options().Brake().Section("AccelerationJog", "Active=\"true\" AccelJogJointDegPerSec2=\"90\""));
    master->SetBrake(true, true);
    Tick();
    const std::array<float, 9> jog{0, 0, 100, 0, 0, 0, 0, 0, 0};
    const auto jogTicks = [&](int count) {
        for (int i = 0; i < count; ++i) {
            master->SetJogValues(jog);
            Tick();
        }
    };
    jogTicks(30);
    ASSERT_GT(master->m_state.jointsSetPoint[2], START[2] + 1.0f);
    master->ResetAllJointsToZero();
    ClearSetPoints();
    jogTicks(5);
    master->EnableMotors(true);
    ManualClock::Advance(std::chrono::milliseconds(501));
    jogTicks(30);

    const auto sent = record->SentSetPoints();
    ASSERT_GE(sent.size(), 35u);
    for (std::size_t n = 0; n < 6; ++n)
        EXPECT_EQ(0.0f, sent[n][2]) << "set-point " << n << " after zeroing";
    EXPECT_EQ("", FirstJump(sent));
    EXPECT_GT(sent.back()[2], 0.0f); // jogging again
}

// Modules that stay enabled after a disable (standard CiA 402 drives do):
// the master refuses jog, moves and program starts itself until Enable.
TEST_F(MotionStopTest, AfterDisableTheMasterRefusesMotionUntilTheNextEnable)
{
    MakeRobot();
    calls->motorsEnabled = 1;
    record->InjectError("operation_enabled");
    Tick(2);
    master->EnableMotors(false);
    ShownMessages shown;
    const std::array<float, 9> jog{100, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::array<float, 9> before = master->m_state.jointsSetPoint;
    for (int i = 0; i < 50; ++i) {
        master->SetJogValues(jog);
        Tick();
    }
    EXPECT_EQ(before, master->m_state.jointsSetPoint) << "jogged after Disable";
    EXPECT_EQ("switched_on", master->m_state.errorText);
    EXPECT_FALSE(master->MotorsEnabled());

    StartMove();
    Tick(20);
    EXPECT_EQ(before, master->m_state.jointsSetPoint) << "moved after Disable";
    EXPECT_EQ(IPO::STOPPED, master->m_moveToIpo.GetRunState());

    WriteProgram("wait.xml", WAIT);
    ASSERT_EQ(0, master->LoadProgramAndStart("wait.xml"));
    EXPECT_NE(IPO::RUNNING, master->m_ipo.GetRunState());
    const auto texts = shown.Take();
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "Cannot start, not enabled!"));

    master->EnableMotors(true);
    Tick();
    EXPECT_EQ("operation_enabled", master->m_state.errorText);
    for (int i = 0; i < 20; ++i) {
        master->SetJogValues(jog);
        Tick();
    }
    EXPECT_GT(master->m_state.jointsSetPoint[0], before[0]);
}

// The operations the cycle asks for itself (the PLC interface's enable input,
// a change of the operation mode while referencing) run on the master's
// worker thread, never on the cycle's; while one is held inside the protocol
// the cycle goes on publishing. During a move they run only once the robot
// stands, and the set-points stay within the acceleration limits.
struct CycleAsks {
    const char* name;
    bool plc;    // the enable input with the motors off (Reset, Enable); else the operation mode (Reset)
    bool moving; // during a move of A1 towards 60
};

class CycleOperationsTest : public MotionStopTest, public ::testing::WithParamInterface<CycleAsks> {
protected:
    static constexpr int ENABLE_INPUT = 10;
    static constexpr int AUTO_INPUT = 4;
    static constexpr int MANUAL_INPUT = 5;

    // The publication count once `count` more publications have come.
    void WaitPublications(int count)
    {
        DataTypes::RobotState state;
        const std::uint64_t from = master->UpdateRobotState(state);
        ASSERT_TRUE(WaitUntil([&] { return master->UpdateRobotState(state) >= from + count; }));
    }

    // Holds `gate`'s call and checks that the cycle publishes meanwhile.
    void PublishesWhileHeld(Gate& gate)
    {
        ASSERT_TRUE(gate.WaitArrived());
        WaitPublications(5);
        gate.Open();
    }

    std::thread::id ThreadOf(const std::string& call)
    {
        const std::lock_guard lock(m_threadsMutex);
        return m_threads[call];
    }

    // Members: the protocol calls them from the timer and the worker until TearDown.
    Gate resetGate;
    Gate enableGate;
    std::mutex m_threadsMutex;
    std::map<std::string, std::thread::id> m_threads;
};

TEST_P(CycleOperationsTest, RunOffTheCycleWhichGoesOnPublishing)
{
    const CycleAsks asks = GetParam();
    MakeRobot();
    calls->reportInputs = true;
    Velkor::StateSingleton& shared = Velkor::StateSingleton::m_Instance;
    if (asks.plc) {
        shared.m_PLCInEnableNumber = ENABLE_INPUT;
        shared.m_PLCInterfaceActive = true;
    } else {
        // Not limited, then a referencing in progress.
        master->m_opModesActive = true;
        master->m_opModeDInAuto = AUTO_INPUT;
        master->m_opModeDInEnableManualMotion = MANUAL_INPUT;
        calls->SetInput(AUTO_INPUT, true);
        calls->SetInput(MANUAL_INPUT, true);
        Tick(2);
        ASSERT_EQ(0, master->m_opMode.load());
        SetAxes(0, true, true);
    }
    calls->onCall = [this](const std::string& call) {
        if (call != "SetJoints" && call != "ResetError" && call != "EnableMotors(true)")
            return;
        {
            const std::lock_guard lock(m_threadsMutex);
            m_threads[call] = std::this_thread::get_id();
        }
        if (call == "ResetError")
            resetGate.Pass();
        else if (call == "EnableMotors(true)")
            enableGate.Pass();
    };
    StartTimer();
    WaitPublications(3); // the inputs were low for a connected cycle
    calls->Clear();
    ClearSetPoints();
    if (asks.moving) {
        StartMove();
        ASSERT_TRUE(WaitUntil([&] { return PublishedJoint(0) > 20.0f; }));
    }
    if (asks.plc) {
        calls->motorsEnabled = 0;
        calls->SetInput(ENABLE_INPUT, true);
    } else {
        calls->SetInput(AUTO_INPUT, false); // velocity limited
    }

    ASSERT_TRUE(resetGate.WaitArrived());
    if (asks.moving) {
        const auto sent = record->SentSetPoints();
        EXPECT_TRUE(StandsAtTheEnd(sent, Velkor::RobotMaster::STANDING_TICKS)) << "reset while moving";
        EXPECT_EQ(IPO::STOPPED, master->m_moveToIpo.GetRunState());
    }
    PublishesWhileHeld(resetGate);
    if (asks.plc)
        PublishesWhileHeld(enableGate);
    ASSERT_TRUE(WaitUntil([&] { return master->CycleOperationsPending() == 0; }));

    const std::thread::id cycle = ThreadOf("SetJoints");
    EXPECT_NE(cycle, ThreadOf("ResetError"));
    EXPECT_EQ(1, calls->Count("ResetError"));
    if (asks.plc) {
        EXPECT_NE(cycle, ThreadOf("EnableMotors(true)"));
        ASSERT_EQ(1, calls->Count("EnableMotors(true)"));
        EXPECT_LT(calls->Calls("ResetError").front().at, calls->Calls("EnableMotors(true)").front().at);
    } else {
        EXPECT_EQ(0, calls->Count("EnableMotors(true)"));
    }
    if (asks.moving) {
        const std::size_t atEnd = SentCount();
        ASSERT_TRUE(WaitUntil([&] { return SentCount() >= atEnd + 30; }));
        const auto sent = record->SentSetPoints();
        EXPECT_EQ("", FirstJump(sent));
        EXPECT_TRUE(StandsAtTheEnd(sent, 30)) << "the move went on";
        EXPECT_LT(sent.back()[0], 59.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Asks, CycleOperationsTest,
                         ::testing::Values(CycleAsks{"PLCStanding", true, false}, CycleAsks{"PLCMoving", true, true},
                                           CycleAsks{"ModeStanding", false, false},
                                           CycleAsks{"ModeMoving", false, true}),
                         [](const ::testing::TestParamInfo<CycleAsks>& info) { return info.param.name; });

} // namespace
