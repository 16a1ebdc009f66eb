// The control cycle: operation modes and hold, the set-point's latency, its
// sources and gates, the logic step, "#position", failures, the kinematic
// lock, and the published state under a running timer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CycleTestSupport.h"
#include "foundation/CycleNotices.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "programs/Command.h"
#include "support/BoundedThread.h"
#include "support/FakeCommand.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace {

using namespace VelkorTest;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::operationMode;
using Velkor::Logging::ERROR;
using Velkor::Programs::IPO;

// The messages shown to clients and the display.
struct Messages {
    std::mutex mutex;
    std::vector<std::string> texts;

    void Install()
    {
        StateSingleton::m_Instance.SetServerMessageCallback([this](const std::string& text) {
            const std::lock_guard lock(mutex);
            texts.push_back(text);
        });
    }
    // Of the messages delivered so far, those handed over by the cycle included.
    int Count(const std::string& text)
    {
        Velkor::CycleNotices::Deliver();
        const std::lock_guard lock(mutex);
        return VelkorTest::Count(texts, text);
    }
};

// The interpreters' reports of one test.
std::vector<std::pair<Velkor::CRIEventType, std::string>> g_events;
void RecordEvent(Velkor::CRIEventType event, int, int, const std::string&, const std::string& text)
{
    g_events.emplace_back(event, text);
}

// A logic command that writes into the state it is given.
class StateWriter : public FakeCommand {
public:
    StateWriter() : FakeCommand("CommandStateWriter", Logic) {}
    int32_t Interpolate(int, float, DataTypes::RobotState* state) override
    {
        state->digitalOutputs[5] = true;
        state->globalSignals[7] = true;
        state->jointsSetPoint[0] = 99.0f;
        state->jointVelocitiesSetPoint[6] = 12.0f;
        return m_Successor[0];
    }
};

// The six-axis kinematic, refusing SetJoints with a plain exception on request.
class ThrowingKinematic : public Velkor::Kinematic::RobotKinematicArticulatedArm6Axis {
public:
    explicit ThrowingKinematic(const RobotKinematicArticulatedArm6Axis& other) : RobotKinematicArticulatedArm6Axis(other)
    {
    }
    RobotKinematic* clone() const override { return new ThrowingKinematic(*this); }
    void SetJoints(const Velkor::Kinematic::JointArray& joints, bool check) override
    {
        if (fail)
            throw std::runtime_error("solver lost");
        RobotKinematicArticulatedArm6Axis::SetJoints(joints, check);
    }
    bool fail = false;
};

class ControlCycleTest : public CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        g_events.clear();
    }
    // Loads a program of joint motions into the interpreter and starts it.
    void StartProgram(IPO& ipo, const std::vector<float>& angles = {20.0f})
    {
        WriteJointProgram("move.xml", angles);
        ASSERT_EQ(ipo.LoadProgramSynchronous("move.xml", true), 0);
        ASSERT_TRUE(ipo.IsProgramLoaded());
        ipo.m_ReplayMode = IPO::SINGLE;
        ipo.Start();
        ASSERT_EQ(ipo.GetRunState(), IPO::RUNNING);
    }
    // Whether a tick publishes: the publication count rises, and a thread
    // waiting for the next publication wakes. A tick that comes before the
    // waiter waits wakes nobody, so published ticks go on until it returns;
    // without a publication the waiter must still wait after the time given.
    bool PublishesOnTick(std::chrono::milliseconds wait = std::chrono::milliseconds(100))
    {
        DataTypes::RobotState state;
        const std::uint64_t before = master->UpdateRobotState(state);
        auto waiter = std::async(std::launch::async, [&] { master->WaitForNewRobotState(); });
        const auto woken = [&] { return waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        // Releases the waiter (the test's thread stands for the cycle): it
        // may not wait yet, so publications go on until it has woken.
        const auto release = [&] {
            VelkorTest::WaitUntil([&] {
                master->PublishState();
                return woken();
            }, VelkorTest::HANG_BOUND);
            VelkorTest::GetWithin(waiter);
        };
        Tick();
        if (master->UpdateRobotState(state) == before) {
            EXPECT_NE(waiter.wait_for(wait), std::future_status::ready) << "woken without a publication";
            release();
            return false;
        }
        const bool published = VelkorTest::WaitUntil([&] {
            if (woken())
                return true;
            Tick();
            return false;
        }, std::chrono::seconds(30));
        if (!published)
            release();
        return published;
    }
    void Jog(float a1)
    {
        std::array<float, 9> values{};
        values[0] = a1;
        master->SetJogValues(values);
    }
    std::array<float, 9> LastSent()
    {
        const auto sent = record->SentSetPoints();
        return sent.empty() ? std::array<float, 9>{} : sent.back();
    }
};

TEST_F(ControlCycleTest, OperationModesOtherThanNormalStopTheCycle)
{
    MakeRobot();
    const int exchanges = record->setJoints.load();
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
    EXPECT_FALSE(PublishesOnTick());
    Tick(3);
    // Disconnecting joins the protocol's receive thread: the cycle only asks the main loop.
    EXPECT_EQ(record->disconnects.load(), 0);
    master->ServeDisconnectRequest();
    master->ServeDisconnectRequest();
    EXPECT_EQ(record->disconnects.load(), 1);
    EXPECT_FALSE(master->m_protocol->GetConnectionStatus());
    EXPECT_EQ(record->setJoints.load(), exchanges);

    master->m_protocol->Connect();
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    EXPECT_FALSE(PublishesOnTick());
    master->ServeDisconnectRequest();
    EXPECT_EQ(record->disconnects.load(), 1);
    EXPECT_TRUE(master->m_protocol->GetConnectionStatus());
    EXPECT_EQ(record->setJoints.load(), exchanges);
}

TEST_F(ControlCycleTest, AHeldCycleOnlyPublishesAndCounts)
{
    MakeRobot();
    master->HoldCycle();
    const int sets = record->setJoints.load();
    const int gets = record->getJoints.load();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PublishesOnTick());
    EXPECT_EQ(record->setJoints.load(), sets);
    EXPECT_EQ(record->getJoints.load(), gets);
    master->m_statisticsCounter = 48;
    Tick();
    EXPECT_EQ(master->m_statisticsCounter, 49);
    Tick();
    EXPECT_EQ(master->m_statisticsCounter, 0);
    master->ReleaseCycle();
    Tick();
    EXPECT_EQ(record->setJoints.load(), sets + 1);
}

TEST_F(ControlCycleTest, AnUnmatchedReleaseLeavesLaterHoldsEffective)
{
    MakeRobot();
    LogCapture log;
    master->ReleaseCycle();
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"RobotMaster: Release of the cycle without a hold, ignored"});
    EXPECT_FALSE(master->IsCycleHeld());
    master->HoldCycle();
    EXPECT_TRUE(master->IsCycleHeld());
    const int sets = record->setJoints.load();
    Tick();
    EXPECT_EQ(record->setJoints.load(), sets);
    master->ReleaseCycle();
    Tick();
    EXPECT_EQ(record->setJoints.load(), sets + 1);
}

TEST_F(ControlCycleTest, ASetPointReachesTheHardwareOneCycleLaterAndIsPublishedWhole)
{
    MakeRobot();
    StartProgram(master->m_ipo);
    TickUntilPlanned(master->m_ipo);
    std::array<float, 9> computed = master->m_state.jointsSetPoint;
    int moving = 0;
    for (int i = 0; i < 40; ++i) {
        master->m_state.cpuTemperature = static_cast<float>(i); // a mark the cycle does not touch
        Tick();
        EXPECT_EQ(LastSent(), computed) << "cycle " << i;
        if (master->m_state.jointsSetPoint != computed) {
            ++moving;
            EXPECT_NE(LastSent(), master->m_state.jointsSetPoint);
        }
        computed = master->m_state.jointsSetPoint;
        DataTypes::RobotState published;
        master->UpdateRobotState(published);
        EXPECT_EQ(published.jointsSetPoint, computed);
        EXPECT_EQ(published.cpuTemperature, static_cast<float>(i));
        EXPECT_EQ(published.programState, 1);
        EXPECT_EQ(published.programName, "move.xml");
        EXPECT_EQ(published.programCommandCount, 1);
        EXPECT_EQ(published.programCommand, 0);
    }
    EXPECT_GT(moving, 30);
    EXPECT_GT(computed[0], 0.0f);
}

TEST_F(ControlCycleTest, SetPointSourcesAndTheirJogRefusals)
{
    Messages messages;
    messages.Install();
    MakeRobot();

    // A paused program: no set-point, one refusal, a move request is deleted.
    StartProgram(master->m_ipo);
    master->m_ipo.Pause(IPO::USER);
    WriteJointProgram("moveto.xml", {5.0f});
    ASSERT_EQ(master->m_moveToIpo.LoadProgramSynchronous("moveto.xml", true), 0);
    Jog(50.0f);
    const auto before = master->m_state.jointsSetPoint;
    Tick(3);
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    EXPECT_EQ(master->m_state.jointsSetPoint, before);
    EXPECT_EQ(LastSent(), before);
    EXPECT_EQ(master->m_state.programState, 2);
    EXPECT_EQ(messages.Count("Cannot jog while program is paused"), 1);

    // Running again: the episode goes on, no further message; a move request is deleted.
    master->m_ipo.Start();
    ASSERT_EQ(master->m_moveToIpo.LoadProgramSynchronous("moveto.xml", true), 0);
    Tick(3);
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    EXPECT_EQ(messages.Count("Cannot jog while program is running"), 0);

    // Stopped: the cycle jogs, which ends the episode.
    master->m_ipo.Stop(IPO::USER, "");
    Tick();
    EXPECT_NE(master->m_state.jointsSetPoint[0], before[0]);

    // A move request runs: its message once.
    master->m_ipo.DeleteAll();
    StartProgram(master->m_moveToIpo, {5.0f});
    Tick(3);
    EXPECT_EQ(messages.Count("Cannot jog while moving to position"), 1);
    master->m_moveToIpo.Stop(IPO::USER, "");
    Tick();

    // And the running program's message once.
    StartProgram(master->m_ipo);
    Tick(3);
    EXPECT_EQ(messages.Count("Cannot jog while program is running"), 1);
}

// A drive lost while the motors are on and the robot stands stops motion
// until a Reset as one lost under way does: the error and its codes stand in
// the published state (through a Disable and an Enable, and once the drive
// reports again) and a motion request is refused naming the drive; only the
// Reset clears it. Motors switched off refuse motion too, with their reason.
TEST_F(ControlCycleTest, AHardwareErrorOnAStandingRobotStandsUntilItsReset)
{
    using Velkor::MotionGate;
    MakeRobot();
    Tick(RobotMaster::STANDING_TICKS);
    ASSERT_EQ(master->MotionRefusal().reason, MotionGate::Reason::None) << master->MotionRefusal().text;
    const auto published = [&] {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state;
    };
    const auto expectStop = [&](const char* when) {
        SCOPED_TRACE(when);
        const DataTypes::RobotState state = published();
        EXPECT_EQ(state.errorText, "DEAD");
        EXPECT_EQ(state.jointErrorCodes[2], Velkor::Hardware::ModuleDead);
        const MotionGate::Refusal refusal = master->MotionRefusal();
        EXPECT_EQ(refusal.reason, MotionGate::Reason::ErrorStop);
        EXPECT_EQ(refusal.text, "Hardware error DEAD (joint A3) stopped the motion, reset first");
    };
    const auto held = master->m_state.jointsSetPoint;
    record->InjectErrorCode(2, Velkor::Hardware::ModuleDead);
    record->InjectError("DEAD");
    Tick(2);
    record->InjectErrorCode(2, Velkor::Hardware::JointErrorCode{});
    record->InjectError("");
    Tick(RobotMaster::STANDING_TICKS);
    expectStop("the drive reports again");
    Jog(50.0f);
    Tick(2);
    EXPECT_EQ(master->m_state.jointsSetPoint, held);
    Jog(0.0f);
    ASSERT_TRUE(master->EnableMotors(false));
    Tick(2);
    expectStop("disabled");
    master->EnableMotors(true);
    Tick(2);
    expectStop("enabled");

    ASSERT_TRUE(master->Reset());
    Tick(2);
    EXPECT_NE(published().errorText, "DEAD");
    ASSERT_TRUE(master->EnableMotors(true));
    Tick(2);
    EXPECT_EQ(master->MotionRefusal().reason, MotionGate::Reason::None) << master->MotionRefusal().text;
    EXPECT_EQ(published().jointErrorCodes[2], Velkor::Hardware::JointErrorCode{});

    // Disabled: refused for the motors, and so after the Reset that leaves them off.
    master->EnableMotors(false);
    EXPECT_EQ(master->MotionRefusal().text, "motors not enabled");
    Tick(2);
    ASSERT_TRUE(master->Reset());
    Tick(2);
    EXPECT_EQ(master->MotionRefusal().text, "motors not enabled");
    EXPECT_EQ(master->ErrorStopRefusal(), "");
}

TEST_F(ControlCycleTest, HardwareErrorsBrakeAndNoMotionModeGateTheSetPoint)
{
    Messages messages;
    messages.Install();
    MakeRobot();
    master->m_ipo.m_ResultCallback = &RecordEvent;
    StartProgram(master->m_ipo);
    record->InjectError("Overcurrent");
    Tick(2); // the text is read back, then acted on
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::ERROR);
    EXPECT_EQ(master->m_state.kinematicState, 99);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().second, "Hardware error Overcurrent");

    // A lost drive is named after the error's words (a disabled joint is not).
    for (const auto& [codes, text] :
         std::vector<std::pair<std::vector<std::pair<unsigned, Velkor::Hardware::JointErrorCode>>, std::string>>{
             {{{3, Velkor::Hardware::ModuleDead}, {0, Velkor::Hardware::MotorNotEnabled}}, "Hardware error DEAD (joint A4)"},
             {{{1, Velkor::Hardware::Overcurrent}, {4, Velkor::Hardware::ModuleDead}}, "Hardware error DEAD (joints A2, A5)"}}) {
        // Each error stop waits for a Reset and an Enable (the set-point stands
        // first, so both run here).
        record->InjectError("");
        Tick(Velkor::RobotMaster::STANDING_TICKS);
        EXPECT_NE(master->ErrorStopRefusal(), "");
        ASSERT_TRUE(master->Reset());
        ASSERT_TRUE(master->EnableMotors(true));
        Tick();
        EXPECT_EQ(master->ErrorStopRefusal(), "");
        StartProgram(master->m_ipo);
        for (const auto& [module, code] : codes)
            record->InjectErrorCode(module, code);
        record->InjectError("DEAD");
        Tick(2);
        EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::ERROR);
        ASSERT_FALSE(g_events.empty());
        EXPECT_EQ(g_events.back().second, text);
        for (const auto& [module, code] : codes)
            record->InjectErrorCode(module, Velkor::Hardware::JointErrorCode{});
    }

    // A move request is stopped and deleted.
    master->m_ipo.DeleteAll();
    record->InjectError("");
    Tick(Velkor::RobotMaster::STANDING_TICKS);
    ASSERT_TRUE(master->Reset());
    ASSERT_TRUE(master->EnableMotors(true));
    Tick();
    StartProgram(master->m_moveToIpo);
    master->m_moveToIpo.m_ResultCallback = &RecordEvent;
    record->InjectError("Overcurrent");
    Tick(2);
    EXPECT_EQ(master->m_moveToIpo.GetRunState(), IPO::STOPPED);
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    EXPECT_EQ(g_events.back().second, "Hardware error Overcurrent");

    // Jogging is refused too, naming the error stop once, unless in debug mode.
    Jog(50.0f);
    const auto held = master->m_state.jointsSetPoint;
    Tick(2);
    EXPECT_EQ(master->m_state.jointsSetPoint, held);
    EXPECT_EQ(messages.Count("Cannot jog, Hardware error Overcurrent stopped the motion, reset first"), 1);
    master->EnableDebugMode(true);
    Tick();
    EXPECT_GT(master->m_state.jointsSetPoint[0], held[0]);
    EXPECT_EQ(master->m_state.kinematicState, 0);
    master->EnableDebugMode(false);
    record->InjectError("");
    Tick();

    // The jog held through the error stop stays stopped once the error is
    // gone, until a Reset and its release (the bus tests show them); the
    // debug mode jogs on.
    const auto stopped = master->m_state.jointsSetPoint;
    Tick(2);
    EXPECT_EQ(master->m_state.jointsSetPoint, stopped);
    master->EnableDebugMode(true);

    // The brake's output low: state 98, no motion; high: motion.
    master->m_brakeDOut = 3;
    const auto braked = master->m_state.jointsSetPoint;
    Tick(2);
    EXPECT_EQ(master->m_state.kinematicState, 98);
    EXPECT_EQ(master->m_state.jointsSetPoint, braked);
    master->m_state.digitalOutputs[3] = true;
    Tick();
    EXPECT_GT(master->m_state.jointsSetPoint[0], braked[0]);

    // Operation modes active and mode 2 (the automatic input low, no manual input): no motion.
    master->m_opModesActive = true;
    master->m_opModeDInAuto = 10;
    master->m_opMode = 2;
    const auto noMotion = master->m_state.jointsSetPoint;
    Tick(2);
    EXPECT_EQ(master->m_state.jointsSetPoint, noMotion);
}

// A jog stopped by a hardware error while the joints report behind their
// set-point (a drive following late): the set-point is held where they
// reported, so none of the motion it had gone on to goes out once the error
// is gone (the jog released meanwhile).
TEST_F(ControlCycleTest, AnErrorStopHoldsTheSetPointWhereTheJointsLastReported)
{
    MakeRobot();
    Jog(50.0f);
    Tick(20);
    record->measuredLag = 0.5f;
    Tick();
    const float farthest = LastSent()[0];
    record->InjectError("Overcurrent");
    Tick(3);
    Jog(0.0f);
    record->InjectError("");
    Tick(3);
    const auto sent = record->SentSetPoints();
    ASSERT_FALSE(sent.empty());
    float highest = farthest;
    for (const auto& point : sent)
        highest = std::max(highest, point[0]);
    EXPECT_LT(sent.back()[0], highest - 0.4f);
    EXPECT_GT(sent.back()[0], highest - 0.6f);
}

TEST_F(ControlCycleTest, PositionVariableLagsOneCycleAndTheLogicStepWorksOnACopy)
{
    MakeRobot();
    Jog(100.0f);
    Tick();
    DataTypes::RobotState previous;
    master->UpdateRobotState(previous);
    for (int i = 0; i < 5; ++i) {
        Tick();
        DataTypes::RobotState published;
        master->UpdateRobotState(published);
        const auto position = master->m_programMemory.GetVariable("#position").position;
        EXPECT_EQ(position.jointsSetPoint, previous.jointsSetPoint);
        EXPECT_TRUE(position.pose.Equals(published.pose, 1e-4f));
        EXPECT_NE(published.jointsSetPoint, previous.jointsSetPoint);
        previous = published;
    }

    // A logic program writes outputs, signals, joints and velocities into its
    // copy: only its outputs and signals come back.
    auto writer = std::make_shared<StateWriter>();
    writer->m_Ipo = &master->m_logicIpo;
    Velkor::Programs::RobotProgram program;
    program.fileName = "logic.xml";
    program.commands.push_back(writer);
    {
        const std::unique_lock list(master->m_logicIpo.m_ProgramMutex);
        master->m_logicIpo.m_Programs.push_back(program);
    }
    master->m_logicIpo.Start();
    Jog(0.0f);
    Tick();
    EXPECT_TRUE(master->m_state.digitalOutputs[5]);
    EXPECT_TRUE(master->m_state.globalSignals[7]);
    EXPECT_NE(master->m_state.jointsSetPoint[0], 99.0f);
    EXPECT_EQ(master->m_state.jointVelocitiesSetPoint[6], 0.0f);
    EXPECT_TRUE(master->m_logicState.digitalOutputs[5]);
}

TEST_F(ControlCycleTest, AKinematicFailureStopsTheProgramAndKeepsTheSetPoint)
{
    MakeRobot();
    master->m_ipo.m_ResultCallback = &RecordEvent;
    {
        // The cycle's kinematic refuses A1 beyond 5 degrees; the path generator's copy does not.
        Velkor::Kinematic::LimitArray limits{};
        master->m_kinematic->GetMinMaxValues(limits);
        limits[0] = {-5.0f, 5.0f};
        master->m_kinematic->SetMinMaxValues(limits);
    }
    StartProgram(master->m_ipo);
    master->m_state.jointVelocitiesSetPoint[6] = 3.0f;
    TickUntilPlanned(master->m_ipo);
    for (int i = 0; i < 500 && master->m_ipo.GetRunState() == IPO::RUNNING; ++i)
        Tick();
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::ERROR);
    EXPECT_NE(master->m_state.kinematicState, 0);
    EXPECT_NE(master->m_state.kinematicState, -1);
    EXPECT_EQ(master->m_state.jointVelocitiesSetPoint[6], 0.0f);
    EXPECT_LE(master->m_state.jointsSetPoint[0], 5.0f);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().second.rfind("Kinematic error: ", 0), 0u) << g_events.back().second;
    Tick();
    EXPECT_LE(LastSent()[0], 5.0f);
}

TEST_F(ControlCycleTest, ATargetThePlanningRefusesSetsTheKinematicStateAndKeepsTheSetPoint)
{
    MakeRobot();
    master->m_ipo.m_ResultCallback = &RecordEvent;
    Velkor::Kinematic::LimitArray limits{};
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic->GetMinMaxValues(limits);
    }
    ASSERT_LT(limits[0][0], limits[0][1]) << "A1 must be limited";
    StartProgram(master->m_ipo, {limits[0][1] + 20.0f});
    const std::array<float, 9> before = master->m_state.jointsSetPoint;
    TickUntilPlanned(master->m_ipo);
    for (int i = 0; i < 50 && master->m_ipo.GetRunState() == IPO::RUNNING; ++i) {
        Tick();
        ASSERT_EQ(master->m_state.jointsSetPoint, before) << "moved in tick " << i;
    }
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    EXPECT_EQ(master->m_ipo.m_LastStopReason.load(), IPO::PATHGEN_ERROR);
    EXPECT_EQ(master->m_state.kinematicState, Velkor::Kinematic::JointMax);
    DataTypes::RobotState published;
    master->UpdateRobotState(published);
    EXPECT_EQ(published.kinematicState, Velkor::Kinematic::JointMax);
    // Clients hear the planning's refusal with the kinematic exception's text.
    const auto heard = std::find_if(g_events.begin(), g_events.end(), [](const auto& event) {
        return event.first == Velkor::EXECERROR && event.second.rfind("PathGen ERROR: Joint limit max", 0) == 0;
    });
    EXPECT_NE(heard, g_events.end());
    // One failure, one EXECERROR: the stop that follows sends none of its own.
    EXPECT_EQ(std::count_if(g_events.begin(), g_events.end(),
                            [](const auto& event) { return event.first == Velkor::EXECERROR; }),
              1);
    // The code is reported once: the next tick's state is clear again.
    Tick();
    EXPECT_EQ(master->m_state.kinematicState, 0);
    EXPECT_EQ(LastSent(), before);
}

TEST_F(ControlCycleTest, OtherFailuresOfTheMotionAndMoveToSteps)
{
    MakeRobot();
    ThrowingKinematic* kinematic = nullptr;
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        auto* arm = dynamic_cast<Velkor::Kinematic::RobotKinematicArticulatedArm6Axis*>(master->m_kinematic.get());
        ASSERT_NE(arm, nullptr);
        kinematic = new ThrowingKinematic(*arm);
        master->m_kinematic.reset(kinematic);
    }
    LogCapture log;
    StartProgram(master->m_ipo);
    kinematic->fail = true;
    Tick();
    EXPECT_TRUE(Contains(log.Texts(ERROR), "Error during IPO motion: solver lost"));
    EXPECT_EQ(master->m_state.kinematicState, -1);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);

    // A failed move request stops and deletes the move-to interpreter, not the motion one.
    kinematic->fail = false;
    master->m_ipo.DeleteAll();
    StartProgram(master->m_moveToIpo);
    master->m_moveToIpo.m_ResultCallback = &RecordEvent;
    g_events.clear();
    kinematic->fail = true;
    Tick();
    EXPECT_EQ(master->m_moveToIpo.GetRunState(), IPO::STOPPED);
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    EXPECT_EQ(master->m_state.kinematicState, -1);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back(), std::make_pair(Velkor::EXECERROR, std::string("Kinematic error: solver lost")));
}

TEST_F(ControlCycleTest, AnExceptionInTheStepsIsReportedAndTheStateStillPublished)
{
    MakeRobot();
    LogCapture log;
    for (const int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        const std::string text = kind == 1 ? "measured joints lost" : "unknown exception";
        record->throwInGetJoints = kind;
        master->m_state.cpuTemperature = 40.0f + static_cast<float>(kind);
        VelkorTest::CaptureStdout();
        Tick();
        // The cycle hands its standard output over; the main loop prints it.
        Velkor::CycleNotices::Deliver();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error in Main Loop: " + text), std::string::npos) << out;
        EXPECT_TRUE(Contains(log.Texts(ERROR), "ROBOTMASTER LOOP EXCEPTION: " + text));
        DataTypes::RobotState published;
        master->UpdateRobotState(published);
        EXPECT_EQ(published.cpuTemperature, 40.0f + static_cast<float>(kind));
    }
    record->throwInGetJoints = 0;
}

TEST_F(ControlCycleTest, AThreadHoldingTheKinematicConfigurationNeverFreezesTheSetPoint)
{
    MakeRobot();
    Jog(100.0f);
    Tick(2);
    // KINEMATIC requests, the configuration messages and the project writer
    // hold this mutex; the cycle computes a set-point on every tick all the same.
    std::promise<void> release;
    std::promise<void> locked;
    VelkorTest::BoundedThread holder([&] {
        const std::lock_guard lock(master->m_kinematicMutex);
        locked.set_value();
        release.get_future().wait();
    });
    std::future<void> held = locked.get_future();
    VelkorTest::GetWithin(held);
    for (int i = 0; i < 5; ++i) {
        const auto before = master->m_state.jointsSetPoint;
        Tick();
        EXPECT_GT(master->m_state.jointsSetPoint[0], before[0]) << "frozen in tick " << i;
        EXPECT_EQ(LastSent(), before);
    }
    release.set_value();
    holder.join();
}

TEST_F(ControlCycleTest, ExternalVelocitiesHandedOverClampedAndOnlyWhenAllowed)
{
    MakeRobot();
    // Limits of E1 to E3 from the configuration's joint velocities: 96, 97, 98.
    master->SetVelocities(500.0f, -500.0f, 10.0f);
    Tick();
    EXPECT_EQ(record->SentVelocities().back()[6], 96.0f);
    EXPECT_EQ(record->SentVelocities().back()[7], -97.0f);
    EXPECT_EQ(record->SentVelocities().back()[8], 10.0f);

    master->m_protocol->EnableMotors(false);
    master->SetVelocities(1.0f, 1.0f, 1.0f);
    Tick();
    EXPECT_EQ(record->SentVelocities().back()[6], 0.0f); // the jog step zeroed the last ones
    master->m_protocol->EnableMotors(true);
    Tick();

    StartProgram(master->m_ipo);
    master->SetVelocities(1.0f, 1.0f, 1.0f);
    Tick();
    EXPECT_EQ(record->SentVelocities().back()[6], 0.0f);
}

TEST_F(ControlCycleTest, EveryPublishedCopyIsWholeWhileTheTimerRuns)
{
    Velkor::Programs::CycleThread::SetCurrent(false);
    master = std::make_unique<RobotMaster>(0, true);
    master->Init("Robot", "Robot", WriteRobotFile("Robot", RobotAttributes("ArticulatedArm6Axis", "KelmCANV2", 2)));
    ASSERT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal);
    auto protocol = std::make_unique<RecordingProtocol>(record);
    protocol->Init("Robot", "Robot", master->m_robotConfigFile);
    record->recordSetPoints = false;
    record->stamp = true;
    master->m_protocol = std::move(protocol);
    master->m_protocol->Connect();
    master->m_protocol->EnableMotors(true);
    master->FinishInit();

    std::atomic<bool> stop{false};
    std::atomic<int> copies{0};
    std::atomic<int> torn{0};
    VelkorTest::BoundedThread reader([&] {
        DataTypes::RobotState state;
        while (!stop.load()) {
            master->WaitForNewRobotState();
            master->UpdateRobotState(state);
            const float mark = state.jointsCurrent[0];
            for (const float value : state.jointsCurrent)
                torn += value != mark ? 1 : 0;
            for (const float value : state.temperaturesBoard)
                torn += value != mark ? 1 : 0;
            ++copies;
        }
    });
    // Some hundreds of copies (a second of the timer unloaded).
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return copies.load() > 500; }, std::chrono::seconds(60)));
    stop = true;
    reader.join(); // the running timer wakes it once more
    EXPECT_EQ(torn.load(), 0);
    master.reset();
}

} // namespace

// A cycle observer hears every publication with its number and the record
// published, on the timer as well; removed, it hears nothing more.
TEST_F(ControlCycleTest, ACycleObserverHearsEveryPublicationWithItsRecord)
{
    struct Publications final : Velkor::CycleObserver {
        std::vector<std::pair<std::uint64_t, float>> seen;
        void OnTimerWake(Clock::time_point, Clock::time_point) noexcept override {}
        void OnPublished(std::uint64_t publication, const DataTypes::RobotState& state) noexcept override
        {
            seen.emplace_back(publication, state.jointsSetPoint[0]);
        }
    };
    MakeRobot();
    Publications observer;
    master->SetCycleObserver(&observer);
    EXPECT_EQ(master->m_timer->m_Observer.load(), &observer);
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i) {
        Jog(100.0f);
        Tick();
        const std::uint64_t publication = master->UpdateRobotState(state);
        ASSERT_EQ(observer.seen.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(observer.seen.back().first, publication);
        EXPECT_EQ(observer.seen.back().second, state.jointsSetPoint[0]);
    }
    EXPECT_NE(observer.seen.front().second, observer.seen.back().second); // the records of their ticks
    master->SetCycleObserver(nullptr);
    EXPECT_EQ(master->m_timer->m_Observer.load(), nullptr);
    Tick();
    EXPECT_EQ(observer.seen.size(), 3u);
}

TEST_F(ControlCycleTest, PublicationsAreCountedForTheBoundedWait)
{
    MakeRobot();
    DataTypes::RobotState state;
    const std::uint64_t before = master->UpdateRobotState(state);
    // Nothing newer is published: the wait ends at its bound with the same count.
    EXPECT_EQ(master->WaitForNewRobotState(before), before);
    master->PublishState();
    EXPECT_EQ(master->UpdateRobotState(state), before + 1);
    // A newer state is there already: the wait returns its count at once.
    EXPECT_EQ(master->WaitForNewRobotState(before), before + 1);
}

// A client's message callback that waits (a server behind a client that
// does not read, say) never holds the cycle: its refusal of a jog is handed
// over and reaches the clients, once, when delivered off the cycle.
TEST_F(ControlCycleTest, AMessageCallbackThatWaitsNeverHoldsTheCycleRefusingAJog)
{
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Messages messages;
    StateSingleton::m_Instance.SetServerMessageCallback([&](const std::string& text) {
        if (text.starts_with("Cannot jog"))
            released.wait();
        const std::lock_guard lock(messages.mutex);
        messages.texts.push_back(text);
    });
    MakeRobot();
    StartProgram(master->m_ipo);
    Jog(50.0f);
    std::future<void> cycle = std::async(std::launch::async, [&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        Tick(3);
        Velkor::Programs::CycleThread::SetCurrent(false);
    });
    // Ends only because no tick calls the waiting callback.
    VelkorTest::GetWithin(cycle);
    release.set_value();
    EXPECT_EQ(messages.Count("Cannot jog while program is running"), 1);
}

// A thread that holds the published state's lock beyond its copy (as a
// reader the machine's load keeps off the processor would, were it not
// raised to the cycle's priority) never holds the cycle: the ticks go on,
// their publication waits for the next tick that finds the lock free, and a
// thread waiting for a publication then wakes.
TEST_F(ControlCycleTest, AThreadHoldingTheStateLockNeverHoldsTheCycle)
{
    MakeRobot();
    DataTypes::RobotState state;
    const std::uint64_t before = master->UpdateRobotState(state);
    const std::size_t sent = record->SentSetPoints().size();
    std::uint64_t publishedWhileHeld = 0;
    {
        const std::lock_guard held(master->m_stateLock);
        std::future<void> cycle = std::async(std::launch::async, [&] {
            Velkor::Programs::CycleThread::SetCurrent(true);
            Tick(3);
            Velkor::Programs::CycleThread::SetCurrent(false);
        });
        // Ends only because no tick waits for the holder.
        VelkorTest::GetWithin(cycle);
        publishedWhileHeld = master->m_publicationCount;
    }
    EXPECT_EQ(record->SentSetPoints().size(), sent + 3); // each tick ran its steps
    EXPECT_EQ(publishedWhileHeld, before);

    std::future<std::uint64_t> waiter =
        std::async(std::launch::async, [&] { return master->WaitForNewRobotState(before); });
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        Tick();
        return waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, VelkorTest::HANG_BOUND));
    EXPECT_GT(waiter.get(), before);
    EXPECT_GT(master->UpdateRobotState(state), before);
}
