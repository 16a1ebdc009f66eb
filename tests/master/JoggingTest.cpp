// Jogging: jog values and their watchdog, the two ramps, joint and cartesian
// jog through the cycle, motion modes, the manual-mode limit and the
// external axes in velocity mode.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "CycleTestSupport.h"
#include "foundation/UserFramesSingleton.h"
#include "master/JogAccelControlCart.h"
#include "master/JogAccelControlJoint.h"
#include "support/LogCapture.h"

namespace {

using namespace VelkorTest;
using Velkor::IsJogRequested;
using Velkor::JogAccelControlCart;
using Velkor::JogAccelControlJoint;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::UserFramesSingleton;
using Velkor::Logging::INFO;

// Jog values for the first two axes; the other seven stay zero through the value-initialisation.
std::array<float, 9> Values(float first, float second = 0.0f)
{
    std::array<float, 9> values{};
    values[0] = first;
    values[1] = second;
    return values;
}

// Copies the nine atomics one by one into a plain array, so that a test can compare them all at
// once. The copy as a whole is not atomic, which is enough while the test thread alone changes the
// values.
std::array<float, 9> JogValues(const RobotMaster& master)
{
    std::array<float, 9> values{};
    for (int j = 0; j < 9; ++j)
        values[j] = master.m_jogValues[j].load();
    return values;
}

TEST(JogValuesTest, ClampedKeptDecayedAndRequested)
{
    RobotMaster master(0, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Finite values are clamped to -100..100. NaN and infinity both become 0, so an infinite
    // request stops the axis instead of running it at full speed.
    master.SetJogValues({250.0f, -250.0f, nan, std::numeric_limits<float>::infinity(), 1.0f, 0, 0, 0, 0});
    EXPECT_EQ(JogValues(master), (std::array<float, 9>{100.0f, -100.0f, 0.0f, 0.0f, 1.0f, 0, 0, 0, 0}));

    // Thirty cycles unchanged, then 0.05 less per cycle; 1.0 is 0 after the 19th step.
    for (int i = 0; i < 30; ++i)
        master.CheckJogValues();
    // Compared exactly: the first thirty checks must leave the value untouched, not merely close
    // to it.
    EXPECT_EQ(master.m_jogValues[4].load(), 1.0f);
    std::vector<float> decay;
    for (int i = 0; i < 19; ++i) {
        master.CheckJogValues();
        decay.push_back(master.m_jogValues[4].load());
    }
    EXPECT_NEAR(decay[0], 0.95f, 1e-6);
    EXPECT_NEAR(decay[1], 0.90f, 1e-6);
    // After 18 steps about 0.10 is left. The 19th would leave about 0.05, yet exactly 0 is
    // expected, so a remainder of about one step is dropped and the axis really comes to rest.
    EXPECT_GT(decay[17], 0.0f);
    EXPECT_EQ(decay[18], 0.0f);
    // Both signs move towards zero by the same amount: 19 steps of 0.05 turn 100 into 99.05 and
    // -100 into -99.05. The wider tolerance allows for the rounding that float adds up at this
    // size.
    EXPECT_NEAR(master.m_jogValues[0].load(), 100.0f - 19 * 0.05f, 1e-3);
    EXPECT_NEAR(master.m_jogValues[1].load(), -100.0f + 19 * 0.05f, 1e-3);

    // The threshold applies to the magnitude and lies between 0.0009 and 0.002. One axis above it
    // is enough, whichever it is.
    EXPECT_FALSE(IsJogRequested(Values(0.0005f)));
    EXPECT_FALSE(IsJogRequested(Values(-0.0009f)));
    EXPECT_TRUE(IsJogRequested(Values(0.0f, 0.002f)));
    EXPECT_TRUE(IsJogRequested(Values(-0.002f)));
}

TEST(JogRampTest, JointRampAcceleratesBrakesFastAndSlowsSingleAxesAtTheirRate)
{
    JogAccelControlJoint ramp;
    const std::array<float, 9> accelerations{45, 45, 45, 45, 45, 45, 45, 45, 45};
    const std::array<float, 9> decelerations{180, 180, 180, 180, 180, 180, 180, 180, 180};
    // With a 10 ms cycle, 45 deg/s² changes a velocity by 0.45 per call and 180 deg/s² by 1.8. The
    // expected values below are multiples of these two steps.
    ramp.Init(true, 10, accelerations.data(), decelerations.data());
    double target[9] = {30.0, 30.0};
    double out[9] = {};
    for (int i = 0; i < 50; ++i)
        ramp.SetTargetVel(target, out);
    // 50 calls of 0.45 give 22.5, still short of the target of 30.
    EXPECT_NEAR(out[0], 22.5, 1e-9);
    for (int i = 0; i < 100; ++i)
        ramp.SetTargetVel(target, out);
    // 30 / 0.45 is about 66.7, so the 67th call would pass the target. The last step is shortened
    // to land on it, hence the exact comparison.
    EXPECT_EQ(out[0], 30.0); // no overshoot

    // One of two values lowered: that axis slows at the acceleration rate.
    target[1] = 0.0;
    ramp.SetTargetVel(target, out);
    EXPECT_NEAR(out[1], 30.0 - 0.45, 1e-9);
    EXPECT_EQ(out[0], 30.0);
    // Every value released: the fast rate.
    target[0] = 0.0;
    // Axis 1 already has a target of zero from the call before, but changes to the fast step now
    // that axis 0 is released as well: 29.55 - 1.8 = 27.75.
    ramp.SetTargetVel(target, out);
    EXPECT_NEAR(out[0], 30.0 - 1.8, 1e-9);
    EXPECT_NEAR(out[1], 30.0 - 0.45 - 1.8, 1e-9);

    ramp.Reset();
    EXPECT_EQ(ramp.currentVelocity, (std::array<double, 9>{}));
    // Without Init the ramp passes its input through: the jump from 0 to 5 and -7 arrives within
    // one call.
    JogAccelControlJoint inactive;
    inactive.SetTargetVel(target, out);
    double step[9] = {5.0, -7.0};
    inactive.SetTargetVel(step, out);
    EXPECT_EQ(out[0], 5.0);
    EXPECT_EQ(out[1], -7.0);
}

TEST(JogRampTest, CartesianRampUsesTheFastRatesOnlyWhenBothTargetsAreZero)
{
    JogAccelControlCart ramp;
    // Per 10 ms call the speed changes by 5 when accelerating and 15 when braking fast, the
    // orientation speed by 0.45 and 1.8. Twenty calls therefore reach 100 and 9 together.
    ramp.Init(true, 10, 500.0, 1500.0, 45.0, 180.0);
    double speed = 0.0;
    double oriSpeed = 0.0;
    for (int i = 0; i < 20; ++i)
        ramp.SetTargetVel(100.0, 9.0, &speed, &oriSpeed);
    EXPECT_NEAR(speed, 100.0, 1e-9);
    EXPECT_NEAR(oriSpeed, 9.0, 1e-9);
    // The orientation is still requested, so the speed falls by the slow step of 5 although its
    // own target is zero.
    ramp.SetTargetVel(0.0, 9.0, &speed, &oriSpeed);
    EXPECT_NEAR(speed, 95.0, 1e-9);
    // Now both targets are zero and both use their fast step: 95 - 15 = 80 and 9 - 1.8 = 7.2.
    ramp.SetTargetVel(0.0, 0.0, &speed, &oriSpeed);
    EXPECT_NEAR(speed, 80.0, 1e-9);
    EXPECT_NEAR(oriSpeed, 7.2, 1e-9);
}

class JoggingTest : public CycleTest {
protected:
    void Jog(const std::array<float, 9>& values) { master->SetJogValues(values); }
    // Taken from the cycle's own kinematic, so it shows a jog only after a Tick has carried it
    // out.
    DataTypes::Vector3 Position() const { return master->m_kinematic->pose.GetTranslation(); }
};

TEST_F(JoggingTest, JointJogMovesByVelocityTimesCycle)
{
    MakeRobot();
    // 100 % of A1's 90 deg/s at 10 ms; the override scales it.
    const float start = master->m_state.jointsSetPoint[0];
    Jog(Values(100.0f));
    Tick();
    EXPECT_NEAR(master->m_state.jointsSetPoint[0] - start, 0.9f, 1e-4);
    // The jog value is not sent again; it holds for thirty cycles. This tick adds half of 0.9, so
    // the sum is 0.9 + 0.45 = 1.35.
    master->m_override = 50.0f;
    Tick();
    EXPECT_NEAR(master->m_state.jointsSetPoint[0] - start, 1.35f, 1e-4);
    EXPECT_EQ(master->m_state.kinematicState, 0);
}

TEST_F(JoggingTest, TheConfiguredRampShapesTheJointJog)
{
    MakeRobot({{"AccelerationJog", "Active=\"true\" AccelJogJointDegPerSec2=\"45\" FastDecelJogJointDegPerSec2=\"180\""}});
    Jog(Values(100.0f));
    float previous = master->m_state.jointsSetPoint[0];
    float velocity = 0.0f;
    for (int i = 0; i < 50; ++i) {
        // Sent before every tick, as a held key does, because the loop runs longer than the thirty
        // cycles after which an unrefreshed value starts to decay.
        Jog(Values(100.0f));
        Tick();
        // The set-point's difference over one 10 ms cycle gives the velocity, which makes the ramp
        // visible from outside: 50 cycles of 0.45 are 22.5 deg/s of the 90 requested.
        velocity = (master->m_state.jointsSetPoint[0] - previous) / 0.01f;
        previous = master->m_state.jointsSetPoint[0];
    }
    EXPECT_NEAR(velocity, 22.5f, 0.05f);

    // A change of motion mode resets the ramp before the next jog step.
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    Tick();
    // One step from standstill. Had the ramp kept its velocity, this tick would show about 22.95
    // deg/s.
    EXPECT_NEAR((master->m_state.jointsSetPoint[0] - previous) / 0.01f, 0.45f, 0.05f);
}

TEST_F(JoggingTest, MotionModesAndTheirLines)
{
    MakeRobot();
    LogCapture log;
    master->ToggleMotionMode();
    master->ToggleMotionMode();
    master->ToggleMotionMode();
    EXPECT_EQ(master->m_motionMode.load(), Velkor::PLATFORM);
    master->ToggleMotionMode();
    master->SetMotionMode(Velkor::PLATFORM);
    master->SetMotionMode(Velkor::ROBOT_CART_TOOL);
    // A value outside the known modes is stored but writes no line, so the eight calls leave six
    // lines.
    master->SetMotionMode(static_cast<Velkor::MotionType>(7));
    EXPECT_EQ(master->m_motionMode.load(), 7);
    master->ToggleMotionMode(); // any other value stays
    EXPECT_EQ(master->m_motionMode.load(), 7);
    // The wording depends on the call: toggling to the platform mode logs PLATFORM-CART, setting
    // it directly logs PLATFORM.
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"RobotMaster:  Changing motion mode to ROBOT-CART-BASE",
                                                         "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL",
                                                         "RobotMaster:  Changing motion mode to PLATFORM-CART",
                                                         "RobotMaster:  Changing motion mode to ROBOT-JOINT",
                                                         "RobotMaster:  Changing motion mode to PLATFORM",
                                                         "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL"}));

    // The platform mode and unknown modes move nothing.
    for (const int mode : {3, 7}) {
        // Written directly to the member, so what is tested is how the cycle treats the mode, not
        // what SetMotionMode does on a change.
        master->m_motionMode = static_cast<Velkor::MotionType>(mode);
        Jog(Values(100.0f, 100.0f));
        const auto held = master->m_state.jointsSetPoint;
        Tick(2);
        EXPECT_EQ(master->m_state.jointsSetPoint, held);
    }
}

TEST_F(JoggingTest, CartesianJogInTheUserFrameAndAlongTheTool)
{
    MakeRobot();
    // The user frames live in a singleton shared by the whole process, so it is pointed at this
    // test's directory and restored at the end.
    UserFramesSingleton::SetRootPath(tmp.Path() / "Data");
    UserFramesSingleton& frames = UserFramesSingleton::Instance();
    // x along the base's y axis.
    frames.DefineUserFrame("turned", DataTypes::UserFrame({0, 0, 0}, {0, 1, 0}, {-1, 0, 0}));
    frames.SetActiveFrame("turned");

    master->SetMotionMode(Velkor::ROBOT_CART_BASE);
    const DataTypes::Vector3 start = Position();
    std::array<float, 9> plusX{};
    plusX[0] = 50.0f; // 50 % of 200 mm/s: 1 mm per 10 ms
    Jog(plusX);
    // Five cycles of 1 mm along the frame's x axis must appear as 5 mm along the base's y axis.
    Tick(5);
    const DataTypes::Vector3 moved = Position() - start;
    EXPECT_NEAR(moved.x, 0.0f, 1e-2);
    EXPECT_NEAR(moved.y, 5.0f, 1e-2);
    EXPECT_NEAR(moved.z, 0.0f, 1e-2);
    EXPECT_EQ(master->m_state.kinematicState, 0);

    // Along the tool's x axis, whatever the user frame.
    master->SetMotionMode(Velkor::ROBOT_CART_TOOL);
    const DataTypes::Matrix44 pose = master->m_kinematic->pose;
    // The first column of the pose's rotation is the tool's x axis in base coordinates. It is
    // taken before the motion, so the expected direction does not depend on the result.
    const DataTypes::Vector3 toolX(pose(0, 0), pose(1, 0), pose(2, 0));
    const DataTypes::Vector3 before = Position();
    // The earlier jog value still applies at full size: 5 + 3 cycles stay below the thirty of the
    // watchdog. Three cycles give 3 mm along the tool axis.
    Tick(3);
    const DataTypes::Vector3 step = Position() - before;
    EXPECT_NEAR(step.x, toolX.x * 3.0f, 1e-2);
    EXPECT_NEAR(step.y, toolX.y * 3.0f, 1e-2);
    EXPECT_NEAR(step.z, toolX.z * 3.0f, 1e-2);
    for (int row = 0; row < 3; ++row) // the orientation stays
        for (int column = 0; column < 3; ++column)
            EXPECT_NEAR(master->m_kinematic->pose(row, column), pose(row, column), 1e-4);
    // The active frame goes back to the base before the deletion, so that later tests do not start
    // in this frame.
    frames.SetActiveFrame("#base");
    frames.DeleteUserFrame("turned");
}

TEST_F(JoggingTest, CartesianJogWaitsForReferencingWithoutAWord)
{
    MakeRobot();
    std::vector<std::string> messages;
    StateSingleton::m_Instance.SetServerMessageCallback([&](const std::string& text) { messages.push_back(text); });
    // One unreferenced axis is enough to hold back the whole cartesian jog.
    master->m_protocol->GetRobotAxis(0)->m_IsReferenced = false;
    master->SetMotionMode(Velkor::ROBOT_CART_BASE);
    Jog(Values(50.0f));
    LogCapture log;
    const auto held = master->m_state.jointsSetPoint;
    Tick(3);
    EXPECT_EQ(master->m_state.jointsSetPoint, held);
    // The jog is held silently: a client keeps sending its value, and a message per cycle would
    // flood it.
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(LogCapture::Texts(log.Take(), Velkor::Logging::ERROR).empty());

    // Not mandatory: it moves.
    master->SetReferencingMandatory(false);
    // The same jog value is still pending, so dropping the requirement is all it takes for the
    // motion to start.
    Tick(2);
    EXPECT_NE(master->m_state.jointsSetPoint, held);
    // The callback refers to a local vector and must be removed before that goes out of scope.
    StateSingleton::m_Instance.SetServerMessageCallback(nullptr);
}

TEST_F(JoggingTest, ManualModeLimitsTheToolSpeedAndSaysSoOncePerOnset)
{
    MakeRobot();
    master->m_opModesActive = true;
    master->m_opMode = 1;
    master->m_manualModeMaxVel = 20.0f;
    LogCapture log;
    const std::string line = "Safety speed reduction getting active: 20.00 mm/s maximum!";
    for (int round = 0; round < 2; ++round) {
        Jog(Values(100.0f));
        for (int i = 0; i < 5; ++i) {
            const DataTypes::Vector3 before = Position();
            Jog(Values(100.0f));
            Tick();
            const DataTypes::Vector3 step = Position() - before;
            // Millimetres per 10 ms cycle times 100 are mm/s. The limit of 20 mm/s allows 0.2 mm
            // per tick, here with 2 % tolerance.
            EXPECT_LE(step.Length() * 100.0f, 20.0f * 1.02f);
        }
        // Releasing the key ends the limitation, so the next round is a new onset. Ten limited
        // ticks in two rounds must give two lines, not ten.
        Jog(Values(0.0f));
        Tick(2);
    }
    EXPECT_EQ(Count(log.Texts(INFO), line), 2);
}

// A velocity source that answers 500 for every axis and counts its resets.
class FixedVelocities : public Velkor::ExternalJointVelocitySource {
public:
    // Zero counts as "no velocity given" and returns false; the axis number is ignored.
    bool GetExternalJointVelocity(int, float& velocity) override
    {
        velocity = answer;
        return answer != 0.0f;
    }
    // Clears the answer as well, so the source has nothing to give until a test sets a new one.
    void ResetExternalJointVelocities() override
    {
        ++resets;
        answer = 0.0f;
    }
    float answer = 500.0f;
    int resets = 0;
};

TEST_F(JoggingTest, ExternalAxesInVelocityModeTakeTheirVelocityClamped)
{
    MakeRobot();
    FixedVelocities source;
    // The master keeps a pointer to this local object, so it is detached again at the end of the
    // test.
    master->SetExternalJointVelocitySource(&source);
    Velkor::Hardware::ExternalAxis axis;
    axis.Number = 0;
    axis.MotionMode = Velkor::Hardware::ExternalAxis::Velocity;
    axis.VelMax = 50.0;
    master->SetExternalAxis(axis);
    master->SyncJointVelData();
    Tick();
    // External axis 0 follows the six robot axes at index 6. The source's 500 is clamped to the
    // axis's VelMax of 50.
    EXPECT_EQ(master->m_state.jointVelocitiesSetPoint[6], 50.0f);
    EXPECT_EQ(source.resets, 0);
    const float e1 = master->m_state.jointsSetPoint[6];

    // A jog value of E1 replaces the source's value (which is cleared), without the override.
    master->m_override = 10.0f;
    std::array<float, 9> values{};
    values[6] = -40.0f;
    Jog(values);
    Tick();
    EXPECT_EQ(source.resets, 1);
    // -40 % of 50 is -20; with the override of 10 % applied it would be -2.
    EXPECT_FLOAT_EQ(master->m_state.jointVelocitiesSetPoint[6], -20.0f);
    EXPECT_EQ(master->m_state.jointsSetPoint[6], e1); // no position target for it

    // The cartesian jog takes the source's value too.
    source.answer = -300.0f;
    master->SetMotionMode(Velkor::ROBOT_CART_TOOL);
    Tick();
    EXPECT_EQ(master->m_state.jointVelocitiesSetPoint[6], -50.0f);
    master->SetExternalJointVelocitySource(nullptr);
}

} // namespace
