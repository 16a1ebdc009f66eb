// The robot operations of the master: reset, enabling and disabling,
// aligning, zeroing, home position, brake, zero torque, the emergency stop
// and the outputs' target states. The test thread is the cycle thread.
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "OperationsTestSupport.h"
#include "kinematics/KinematicError.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "programs/CycleThread.h"
#include "support/BoundedThread.h"
#include "support/ThrownText.h"
#include "support/ThreadHold.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::DOutTargetState;
using Velkor::Hardware::AxisModule;
using Velkor::Hardware::ExternalAxis;
using Velkor::Logging::DEBUG;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

// A six-axis arm whose forward kinematics refuses every joint set.
class RefusingArm : public Velkor::Kinematic::RobotKinematicArticulatedArm6Axis {
public:
    // The copy is a RefusingArm again, so a kinematic duplicated through its base class goes on
    // refusing. The caller owns the returned object.
    RefusingArm* clone() const override { return new RefusingArm(*this); }
    void SetJoints(const Velkor::Kinematic::JointArray&, bool) override
    {
        // Thrown for finite joints too, not just for NaN ones. The tests build the expected log
        // text from what() of this same exception type, so the two cannot drift apart.
        throw Velkor::Kinematic::JointNANException();
    }
};

// Number 0 among the external axes lands at index 6 of the state's joint arrays, straight after
// the arm's joints 0 to 5.
ExternalAxis VelocityAxis()
{
    ExternalAxis axis;
    axis.Number = 0;
    axis.MotionMode = ExternalAxis::Velocity;
    axis.ID = 0x70;
    axis.VelMax = 50.0;
    return axis;
}

TEST_F(OperationsTest, ResetHoldsTheMeasuredJointsAndAppliesTheOnResetOutputs)
{
    MakeRobot(Options().Brake());
    master->SetExternalAxis(VelocityAxis());
    master->m_dOutOnReset[7] = DOutTargetState::True;
    master->m_dOutOnReset[8] = DOutTargetState::False;
    // The brake is released and output 8 raised beforehand; otherwise finding both low after the
    // reset would prove nothing.
    master->SetBrake(true, true);
    master->m_state.digitalOutputs[8] = true;
    Tick(); // the measured joints are the targets now
    master->m_state.jointVelocitiesSetPoint.fill(4.0f);
    // The modules stand elsewhere than the last cycle measured: the targets
    // are what they report after the reset, not the cycle-old joints.
    master->m_state.jointsCurrent[1] = -29.0f;
    // Joint 1 now stands at -29 in the state and at -31.5 in its module. The set-point expected
    // below is -31.5, so it must come from the module.
    master->m_protocol->GetRobotAxis(1)->m_MeasuredPosition = -31.5;
    master->m_protocol->GetExternalAxis(0)->m_MeasuredPosition = 25.0;
    // Entries from the Tick above must not be mixed with those of the reset, which are checked for
    // exact numbers.
    calls->Clear();

    LogCapture log;
    HoldWatcher hold(*master);
    const auto start = std::chrono::steady_clock::now();
    master->Reset();
    const auto end = std::chrono::steady_clock::now();
    hold.Stop();

    const auto entries = log.Take();
    EXPECT_EQ(LogCapture::Texts(entries, INFO).front(), "RobotMaster: Resetting Joints");
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Enabling brake"));
    EXPECT_EQ(LogCapture::Texts(entries, INFO).back(), "RobotMaster: Resetting DOuts on reset");
    for (const float velocity : master->m_state.jointVelocitiesSetPoint)
        EXPECT_EQ(velocity, 0.0f);
    EXPECT_FLOAT_EQ(master->m_state.jointsSetPoint[1], -31.5f);
    // Joint 2 was not moved, so its module still reports the start position and the set-point
    // stays there.
    EXPECT_FLOAT_EQ(master->m_state.jointsSetPoint[2], START[2]);
    EXPECT_EQ(master->m_state.jointsSetPoint[6], 0.0f) << "a velocity-mode axis stops, whatever it measures";
    EXPECT_FLOAT_EQ(master->m_state.jointsCurrent[6], 25.0f);
    EXPECT_TRUE(Output(7));
    EXPECT_FALSE(Output(8));
    EXPECT_FALSE(Output(BRAKE));

    // One hold: 20 ms before the error reset and the joints, 1 ms after.
    EXPECT_EQ(hold.holds, 1);
    const auto reset = calls->Calls("ResetError");
    ASSERT_EQ(reset.size(), 1u);
    // The recorded time of ResetError splits the operation: start to call covers the wait before,
    // call to end the wait after. Both checks are lower bounds, so a slow machine cannot fail
    // them.
    EXPECT_GE(reset[0].at - start, 20ms);
    EXPECT_GE(end - reset[0].at, 1ms);
    EXPECT_EQ(calls->Count("GetJoints"), 1);
    EXPECT_FALSE(master->IsCycleHeld());
}

TEST_F(OperationsTest, ResetGoesOnWhenTheKinematicRefusesAndReleasesTheHoldWhenTheModulesThrow)
{
    MakeRobot();
    {
        // The kinematic is swapped under the mutex that guards it, and the block ends the lock
        // before Reset wants the same mutex.
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic = std::make_unique<RefusingArm>();
    }
    LogCapture log;
    master->Reset();
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                     "Error: Could not set joints during Reset: " +
                                         std::string(Velkor::Kinematic::JointNANException().what())));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: Resetting DOuts on reset"));

    // The refusing arm is still in place. Its exception is caught and logged, while one from the
    // modules leaves Reset, so the hold must be released on that way out too or the cycle would
    // stay held.
    calls->throwInResetError = true;
    EXPECT_EQ(ThrownText([&] { master->Reset(); }), "modules do not answer");
    EXPECT_FALSE(master->IsCycleHeld());
}

TEST_F(OperationsTest, OnTheCycleThreadResetNeverWaitsForTheKinematicConfiguration)
{
    MakeRobot();
    // The lambda runs on the holder's thread and keep() stays inside it until Release, so another
    // thread owns the mutex during the whole reset.
    VelkorTest::ThreadHold holder([this](const VelkorTest::ThreadHold::Keep& keep) {
        const std::lock_guard lock(master->m_kinematicMutex);
        keep();
    });
    LogCapture log;
    // Release comes after Reset on this same thread, so a Reset that waited for the mutex would
    // hang here for good.
    master->Reset();
    holder.Release();
    const auto entries = log.Take();
    // The cycle's own kinematic is reset all the same.
    EXPECT_TRUE(LogCapture::Texts(entries, ERROR).empty());
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: Resetting DOuts on reset"));
}

TEST_F(OperationsTest, OnTheCycleThreadResetAndZeroingOnlyTryTheOperationLock)
{
    MakeRobot();
    master->SetExternalAxis(VelocityAxis());
    Tick();
    master->m_protocol->GetExternalAxis(0)->m_MeasuredPosition = 25.0;
    calls->Clear();
    VelkorTest::ThreadHold holder([this](const VelkorTest::ThreadHold::Keep& keep) {
        // The returned lock lives as long as keep() blocks, which makes the holder's thread the
        // other operation under way.
        const auto operations = master->m_protocol->LockOperations();
        keep();
    });
    LogCapture log;
    // Both calls run on a thread of their own, so that waiting for the lock shows up as a timeout
    // and not as a hung test.
    auto cycle = std::async(std::launch::async, [this] {
        // The new thread has to be marked as the cycle thread itself, because only there must the
        // operations give up instead of waiting.
        Velkor::Programs::CycleThread::SetCurrent(true);
        master->Reset();
        master->ResetAllJointsToZero();
    });
    const bool finished = cycle.wait_for(10s) == std::future_status::ready;
    // The lock goes before the assertion. A failed ASSERT leaves the function, and the destructor
    // of a future from std::async waits for its task; since that future is destroyed before the
    // holder, a task stuck on the lock would never end.
    holder.Release();
    ASSERT_TRUE(finished) << "the cycle waited for another operation";
    VelkorTest::GetWithin(cycle);

    // Another operation under way: the velocity-mode axis holds its measured position like the
    // others, the modules are left alone ...
    EXPECT_FLOAT_EQ(master->m_state.jointsSetPoint[6], 25.0f);
    EXPECT_EQ(calls->Count("ResetError"), 0);
    // ... and nothing is zeroed or disabled.
    EXPECT_EQ(calls->Count("SetToZeroPos"), 0);
    EXPECT_EQ(calls->Count("EnableMotors(false)"), 0);
    EXPECT_FLOAT_EQ(master->m_state.jointsSetPoint[2], START[2]);
    EXPECT_EQ(log.Texts(ERROR),
              (std::vector<std::string>{"RobotMaster: Module errors not reset, the modules are busy with another operation",
                                        "RobotMaster: Joints not set to zero, the modules are busy with another operation"}));

    // A free operation lock on the cycle: held for the whole operation, so
    // the protocol's own operations take it again without waiting.
    master->m_state.jointsCurrent[6] = 25.0f;
    master->Reset();
    // Above, with the lock taken elsewhere, the same axis kept 25. With the lock free the reset
    // reaches the modules and the set-point goes to 0.
    EXPECT_EQ(master->m_state.jointsSetPoint[6], 0.0f) << "a velocity-mode axis stops";
    master->ResetAllJointsToZero();
    // The record was not cleared and the blocked attempts added nothing, so one call comes from
    // this Reset and one from ResetAllJointsToZero. The 7 zeroed axes are the six of the arm and
    // the external one.
    EXPECT_EQ(calls->Count("ResetError"), 2);
    EXPECT_EQ(calls->Count("SetToZeroPos"), 7);
    EXPECT_FALSE(master->IsCycleHeld());
}

TEST_F(OperationsTest, EnablingIsRefusedWhileTheEmergencyStopIsDetectedOutsideSimulation)
{
    MakeRobot(Options().Brake().EStop());
    // The e-stop input has not been set high, which counts as detected; leaving simulation is what
    // makes it matter.
    master->m_simulation = false;

    LogCapture log;
    HoldWatcher hold(*master);
    const auto start = std::chrono::steady_clock::now();
    master->EnableMotors(true);
    const auto end = std::chrono::steady_clock::now();
    hold.Stop();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"WARN RobotMaster: Can not enable motors, e-stop is detected!"});
    EXPECT_EQ(calls->Count("EnableMotors(true)"), 0);
    EXPECT_FALSE(Output(BRAKE));
    EXPECT_FALSE(master->m_brakeReleasePending.load());
    EXPECT_EQ(hold.holds, 1);
    // The refusal is decided inside the hold and does not shorten it: 20 ms plus 1 ms, the same
    // waits as in a reset.
    EXPECT_GE(end - start, 21ms);

    // The same call in simulation enables.
    master->m_simulation = true;
    master->EnableMotors(true);
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: Enabling Motors"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Releasing brake (delayed)"));
    EXPECT_EQ(calls->Count("EnableMotors(true)"), 1);
    // Enabling only notes the release. No Tick follows here, so the output is still low in the
    // next check.
    EXPECT_TRUE(master->m_brakeReleasePending.load());
    EXPECT_FALSE(Output(BRAKE)) << "released by the cycle after the delay";
}

TEST_F(OperationsTest, DisablingClosesTheBrakeAndClearsTheVelocitiesBeforeTheModulesLosePower)
{
    MakeRobot(Options().Brake());
    // A released brake and velocities of 3 give the disabling something to undo.
    master->SetBrake(true, true);
    master->m_state.jointVelocitiesSetPoint.fill(3.0f);

    LogCapture log;
    master->EnableMotors(false);
    const auto entries = log.Take();
    // The first entry fixes the order in the log: the disabling is announced before the brake
    // message.
    EXPECT_EQ(LogCapture::Texts(entries, INFO).front(), "RobotMaster: Disabling Motors");
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Enabling brake"));
    EXPECT_FALSE(Output(BRAKE));
    for (const float velocity : master->m_state.jointVelocitiesSetPoint)
        EXPECT_EQ(velocity, 0.0f);
    EXPECT_EQ(calls->Count("EnableMotors(false)"), 1);
    EXPECT_FALSE(master->m_protocol->IsMotorsEnabled());
}

TEST_F(OperationsTest, AligningAndZeroingTellTheClientsAndLeaveTheMotorsDisabledAtZero)
{
    MakeRobot();
    ShownMessages shown;
    master->AlignMotors();
    EXPECT_EQ(shown.Take(), std::vector<std::string>{"Aligning Motors"});
    EXPECT_EQ(calls->Count("AlignMotors"), 1);

    master->SetExternalAxis(VelocityAxis());
    master->m_state.pose(0, 3) = 100.0f;
    master->m_state.pose(1, 3) = 200.0f;
    master->m_state.pose(2, 3) = 300.0f;
    master->m_state.angleA = 45.0f;
    master->ResetAllJointsToZero();
    EXPECT_EQ(shown.Take(), std::vector<std::string>{"Set Joints to Zero.."});
    EXPECT_FALSE(master->m_protocol->IsMotorsEnabled());
    for (const float joint : master->m_state.jointsSetPoint)
        EXPECT_EQ(joint, 0.0f);
    EXPECT_EQ(master->m_state.pose(0, 3), 0.0f);
    EXPECT_EQ(master->m_state.pose(1, 3), 0.0f);
    // Zeroing clears the first two entries of the pose's translation column and keeps the third:
    // 100, 200, 300 becomes 0, 0, 300.
    EXPECT_EQ(master->m_state.pose(2, 3), 300.0f);
    EXPECT_EQ(master->m_state.angleA, 0.0f);
    const auto zeroed = calls->Calls("SetToZeroPos");
    ASSERT_EQ(zeroed.size(), 7u);
    // The external axis is zeroed after the six axes of the arm, so it is the last of the 7
    // recorded calls.
    EXPECT_EQ(zeroed.back().axis, master->m_protocol->GetExternalAxis(0).get());
    EXPECT_EQ(master->m_protocol->GetRobotAxis(2)->m_MeasuredPosition.load(), 0.0);
}

// The cycle reads its set-point back from the kinematic: zeroing moves that
// too, so the next cycles keep the zeros instead of sending the old
// set-point again (which would be a step at the next Enable).
TEST_F(OperationsTest, ZeroingMovesTheStoredSetPointsToo)
{
    MakeRobot();
    Tick(2);
    // The old set-point must really be in place after the two cycles, or the zeros found later
    // would say nothing about the zeroing.
    ASSERT_FLOAT_EQ(master->m_state.jointsSetPoint[2], START[2]);
    master->ResetAllJointsToZero();
    Tick(3);
    // The state holds nine joints: six of the arm and three places for external axes. The places
    // without an axis must read 0 as well.
    for (std::size_t j = 0; j < 9; ++j) {
        EXPECT_EQ(master->m_state.jointsSetPoint[j], 0.0f) << j;
        EXPECT_EQ(master->m_state.jointsCurrent[j], 0.0f) << j;
    }
    master->EnableMotors(true);
    Tick(3);
    EXPECT_EQ(master->m_state.jointsSetPoint[2], 0.0f);
    // The enabled module is commanded to 0, the position it was zeroed at, so it has no distance
    // to jump.
    EXPECT_EQ(master->m_protocol->GetRobotAxis(2)->m_CommandedPosition.load(), 0.0);
}

TEST_F(OperationsTest, HomePositionBecomesTheTargetAndThePoseThatReproducesIt)
{
    MakeRobot(Options().Section("ManufacturerJointConfig", "zOffset=\"10\" A2Dir=\"-1\""));
    const double home[9] = {10, -25, 110, 5, 35, -15, 0, 0, 0};
    // Home is given in the same joint values as the targets: home[1] is -25 and is expected back
    // as -25, although this robot is configured with A2Dir -1.
    master->SetHomePos(home);

    for (int j = 0; j < 9; ++j)
        EXPECT_FLOAT_EQ(master->m_state.jointsSetPoint[j], static_cast<float>(home[j])) << j;
    // From here on the test uses the kinematic directly, so it has to hold the mutex until the
    // end.
    const std::lock_guard lock(master->m_kinematicMutex);
    Velkor::Kinematic::RobotKinematic& kinematic = *master->m_kinematic;
    Velkor::Kinematic::JointArray seed{};
    kinematic.GetJoints(seed);
    for (int j = 0; j < 9; ++j)
        EXPECT_NEAR(seed[j], home[j], 1e-4) << j;

    // The state's pose, given back as a target, solves to home again.
    kinematic.SetJoints(START, false);
    // The kinematic was just moved away to START, so home can only come back through the pose. The
    // set-points go in with it, since a six-axis arm can reach a pose in more than one way.
    Velkor::Kinematic::JointArray joints = master->m_state.jointsSetPoint;
    kinematic.SetPosition(master->m_state.pose, joints);
    kinematic.GetJoints(joints);
    // The pose only determines the arm's six joints. Solving it is less exact than reading stored
    // joints back, hence 0.02 here against 0.0001 above.
    for (int j = 0; j < 6; ++j)
        EXPECT_NEAR(joints[j], home[j], 2e-2) << j;
}

TEST_F(OperationsTest, HomePositionGoesOnWhenTheKinematicRefuses)
{
    MakeRobot();
    {
        const std::lock_guard lock(master->m_kinematicMutex);
        master->m_kinematic = std::make_unique<RefusingArm>();
    }
    LogCapture log;
    const double home[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    master->SetHomePos(home);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "Error: Could not set joints during SetHomePos: " +
                                         std::string(Velkor::Kinematic::JointNANException().what())));
    // The refusal is logged and the targets are taken anyway, up to the last joint, whose value 9
    // differs from all the others.
    EXPECT_FLOAT_EQ(master->m_state.jointsSetPoint[8], 9.0f);
}

TEST_F(OperationsTest, BrakeOutputFollowsTheThreeRequestsAndNothingWithoutABrake)
{
    MakeRobot(Options().Brake());
    LogCapture log;
    // The first argument asks for release, the second for doing it at once. The brake starts
    // applied, so the calls give in turn: already enabled, released, already released, already
    // released on a delayed request, applied again.
    master->SetBrake(false, false);
    master->SetBrake(true, true);
    master->SetBrake(true, true);
    master->SetBrake(true, false);
    master->SetBrake(false, false);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"DEBUG Brake is already enabled", "INFO Releasing brake",
                                                     "DEBUG Brake is already released",
                                                     "DEBUG Brake is already released (delayed)",
                                                     "INFO Enabling brake"}));
    EXPECT_FALSE(Output(BRAKE));
    // The pending release stems from the delayed request, which is noted although the brake was
    // already released at that moment.
    EXPECT_TRUE(master->m_brakeReleasePending.load()) << "applying the brake keeps a pending release";

    // An output number of -1 means there is no brake. The pending flag is cleared by hand, so that
    // it would show if the delayed request still set it.
    master->m_brakeDOut = -1;
    master->m_brakeReleasePending = false;
    master->SetBrake(true, true);
    master->SetBrake(true, false);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(master->m_brakeReleasePending.load());
}

TEST_F(OperationsTest, ZeroTorqueModeSwitchesTheAllowedAxesOnly)
{
    MakeRobot();
    LogCapture log;
    // With no axis allowed the request ends in a log line, and the mode stays off.
    master->SetZeroTorqueMode(true);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "INFO RobotMaster: Tried to switch zero torque mode but is not allowed for any joint"});
    EXPECT_FALSE(master->m_zeroTorqueActive.load());
    EXPECT_FALSE(master->IsZeroTorqueAllowed());

    master->m_zeroTorqueAllowed[1] = true;
    master->m_zeroTorqueAllowed[3] = true;
    master->m_zeroTorqueAllowed[15] = true; // no such axis
    ASSERT_TRUE(master->IsZeroTorqueAllowed());
    master->SetZeroTorqueMode(true);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO RobotMaster: Enabling zero torque mode"});
    EXPECT_TRUE(master->m_zeroTorqueActive.load());
    // Axes 1 and 3 change their control mode and the other four stay in position control; the flag
    // at index 15 has no effect on them.
    for (unsigned j = 0; j < 6; ++j)
        EXPECT_EQ(master->m_protocol->GetAxis(j)->m_ControlMode.load(),
                  j == 1 || j == 3 ? AxisModule::ZERO_TORQUE_CONTROL : AxisModule::POSITION_CONTROL)
            << j;

    master->SetZeroTorqueMode(true);
    EXPECT_TRUE(log.Lines().empty()) << "a second switch on does nothing at all";

    master->SetZeroTorqueMode(false);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO RobotMaster: Disabling zero torque mode"});
    EXPECT_EQ(master->m_protocol->GetAxis(3)->m_ControlMode.load(), AxisModule::POSITION_CONTROL);
    EXPECT_FALSE(master->m_zeroTorqueActive.load());
}

TEST_F(OperationsTest, EmergencyStopWordsEnterTheErrorTextOnlyWhenDetectedOutsideSimulation)
{
    MakeRobot(Options().EStop());
    // Each pair holds a text and what a detected e-stop makes of it. "NoError" is replaced, "MNE"
    // gets "_ESTOP" appended, a text that already contains ESTOP stays as it is, and an empty one
    // becomes "_ESTOP".
    const struct {
        std::string text;
        std::string detected;
    } cases[] = {
        {"NoError", "ESTOP"}, {"MNE", "MNE_ESTOP"}, {"_ESTOP", "_ESTOP"}, {"ESTOP_X", "ESTOP_X"}, {"", "_ESTOP"},
    };
    for (const auto& c : cases) {
        // AddRMErrorCodes edits its argument in place, so every case works on a copy. The
        // simulation call must leave the copy unchanged, because the next call starts from it.
        std::string text = c.text;
        master->m_simulation = true;
        master->AddRMErrorCodes(text);
        EXPECT_EQ(text, c.text) << "simulation";
        master->m_simulation = false;
        master->AddRMErrorCodes(text);
        EXPECT_EQ(text, c.detected) << c.text;
        master->m_eStopActive = true; // the input is high: no emergency stop
        text = c.text;
        master->AddRMErrorCodes(text);
        EXPECT_EQ(text, c.text);
        // Back to the detected state, which the next case expects when it leaves simulation.
        master->m_eStopActive = false;
    }
}

TEST_F(OperationsTest, InterpreterErrorsResetTheOutputsToTheirOnErrorStatesWithoutTheBrake)
{
    MakeRobot(Options().Brake());
    master->SetBrake(true, true);
    master->m_dOutOnError[10] = DOutTargetState::True;
    // Three outputs cover the three target states: 10 is to be raised, 11 starts high and is to be
    // lowered, and 12 starts high without a target and must stay high.
    master->m_dOutOnError[11] = DOutTargetState::False;
    master->m_state.digitalOutputs[11] = true;
    master->m_state.digitalOutputs[12] = true;

    LogCapture log;
    // With false as the last argument the callback leaves the outputs alone and logs nothing; only
    // true stands for an error.
    Velkor::IPOErrorFunc(master.get(), &master->m_ipo, false);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(Output(10));

    Velkor::IPOErrorFunc(master.get(), &master->m_ipo, true);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO RobotMaster: Resetting DOuts on error (IPOError)"});
    EXPECT_TRUE(Output(10));
    EXPECT_FALSE(Output(11));
    EXPECT_TRUE(Output(12)) << "NoChange";
    EXPECT_TRUE(Output(BRAKE)) << "the brake stays released";
}

} // namespace
