#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "MasterTestSupport.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "master/ProtocolBuilders.h"
#include "support/FakeCanSocketBackend.h"
#include "support/KelmModulePeer.h"
#include "support/KelmRobotConfig.h"
#include "support/WaitUntil.h"

namespace {

using Velkor::ProtocolBuilders;
using VelkorTest::WaitUntil;

// The arm's six KelmCANv2 axis modules (identifiers 16, 32 ... 96, gear
// scale 100 counts per degree) on the link's socket seam, answered by the
// module peer; the master runs its own timer.
class KelmBusErrorStopTest : public VelkorTest::MasterTest {
protected:
    static constexpr std::array<float, 6> START{0, -30, 120, 0, 30, 0};
    static constexpr int A1 = 16;

    void SetUp() override
    {
        MasterTest::SetUp();
        ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN,
                                   ProtocolBuilders::KelmCanBuilder([bus = bus] {
                                       return std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(2048, bus);
                                   }));
        for (int j = 0; j < 6; ++j)
            peer.AddAxis(Module(j), static_cast<std::int32_t>(std::lround(START[j] * 100.0f)));
    }
    void TearDown() override
    {
        // The bus side leaves before the link closes.
        peer.Stop();
        master.reset();
        MasterTest::TearDown();
    }

    static int Module(int joint) { return 16 * (joint + 1); }

    // Builds, connects, resets and enables the robot.
    void MakeRobot()
    {
        // The kinematic's sections, then the modules' bus configuration
        // (cycle 10 ms, no gap between frames), referencing not mandatory.
        std::string text =
            VelkorTest::RobotIniText(RobotAttributes("ArticulatedArm6Axis", "KelmCANV2", 10), {"BusConfiguration"});
        std::string modules = VelkorTest::KelmConfigXml(6, "0");
        modules = modules.substr(modules.find("  <BusConfiguration"));
        modules = modules.substr(0, modules.rfind("</Robot>"));
        modules.replace(modules.find("Mandatory=\"true\""), 16, "Mandatory=\"false\"");
        text.insert(text.rfind("</Robot>"), modules);
        master = std::make_shared<Velkor::RobotMaster>(0, false);
        master->Init("Robot", "Robot", WriteRobotFile("Robot", text));
        ASSERT_EQ(Velkor::StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal)
            << Velkor::StateSingleton::m_Instance.GetSeriousFailReason();
        master->FinishInit();
        master->m_protocol->Connect();
        ASSERT_TRUE(master->m_protocol->GetConnectionStatus());
        ASSERT_TRUE(WaitUntil([&] { return peer.setPointFrames.load() >= 6 * 5; }));
        ASSERT_TRUE(master->Reset());
        ASSERT_TRUE(master->EnableMotors(true));
        ASSERT_TRUE(WaitUntil([&] { return Published().errorText == "NoError"; })) << Published().errorText;
    }

    DataTypes::RobotState Published() const
    {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state;
    }

    // The key held: the jog value sent again as a client holding it does.
    void HoldJog(float a1) const
    {
        std::array<float, 9> values{};
        values[0] = a1;
        master->SetJogValues(values);
    }

    std::shared_ptr<VelkorTest::FakeCanSocketBackend> bus = std::make_shared<VelkorTest::FakeCanSocketBackend>();
    VelkorTest::KelmModulePeer peer{bus};
    std::shared_ptr<Velkor::RobotMaster> master;
};

// The modules of this bus are judged only by their cyclic answers, and a
// module cut off counts as lost only after its answers have aged. A module
// cut off mid-jog stands where it last took a set-point while the master's
// set-point goes on until the loss stops it; back on the bus before any
// Reset (its error gone by itself), it is sent where it last reported it
// stood, not where the jog had gone meanwhile, and nothing moves while the
// key stays held.
TEST_F(KelmBusErrorStopTest, AModuleCutOffMidJogIsSentWhereItStoodWhenItComesBack)
{
    MakeRobot();
    if (HasFatalFailure())
        return;
    for (int j = 0; j < 6; ++j)
        peer.TakeLargestStep(Module(j));

    // Jogging at a steady pace: the largest step of A1's module is one cycle's motion.
    const std::int32_t from = peer.Counts(A1);
    ASSERT_TRUE(WaitUntil([&] {
        HoldJog(20.0f);
        return peer.Counts(A1) - from > 500;
    }));
    const std::int64_t cycleMotion = peer.TakeLargestStep(A1);
    ASSERT_GT(cycleMotion, 0);
    for (int j = 1; j < 6; ++j)
        EXPECT_LE(peer.TakeLargestStep(Module(j)), 1) << "module " << Module(j);

    // Cut off: the jog goes on until A1's module counts as lost.
    peer.CutOff(A1, true);
    float farthest = START[0];
    ASSERT_TRUE(WaitUntil([&] {
        HoldJog(20.0f);
        const DataTypes::RobotState state = Published();
        farthest = std::max(farthest, state.jointsSetPoint[0]);
        return state.kinematicState == 99;
    })) << Published().errorText;
    const std::int32_t stood = peer.Counts(A1);
    EXPECT_GT(farthest * 100.0f - static_cast<float>(stood), 20.0f * static_cast<float>(cycleMotion))
        << "the jog went on while the module was cut off";

    // Back: its error clears by itself, the key still held; the error stop
    // stands until a Reset.
    const long taken = peer.SetPointsTaken(A1);
    peer.CutOff(A1, false);
    ASSERT_TRUE(WaitUntil([&] {
        HoldJog(20.0f);
        return peer.SetPointsTaken(A1) > taken + 50;
    }));
    EXPECT_NE(Published().errorText, "NoError");
    EXPECT_FALSE(master->ErrorStopRefusal().empty());

    EXPECT_LE(peer.TakeLargestStep(A1), cycleMotion) << "A1's module stood at " << stood << ", is at "
                                                     << peer.Counts(A1);
    EXPECT_LE(std::abs(peer.Counts(A1) - stood), cycleMotion);
    for (int j = 1; j < 6; ++j)
        EXPECT_LE(peer.TakeLargestStep(Module(j)), cycleMotion) << "module " << Module(j);
    // Powered only by the Enable.
    EXPECT_EQ(peer.enableFrames.load(), 6);
}

// "Enable, then Move" at once, as a PC tool or a PLC sends it: the modules
// report their enable with their cyclic answers, the Enable returns once
// they have (not while the state text still tolerates their "motor not
// enabled" reports, which would leave the Move the rest of that tolerance
// only), and the Move started the moment it returns runs to its end, round
// after round.
TEST_F(KelmBusErrorStopTest, AMoveStartedAsTheEnableReturnsRuns)
{
    MakeRobot();
    if (HasFatalFailure())
        return;
    using Velkor::Programs::IPO;
    Velkor::Programs::IPO& moveTo = master->m_moveToIpo;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(master->EnableMotors(false));
        ASSERT_TRUE(master->Reset());
        ASSERT_TRUE(master->EnableMotors(true));
        EXPECT_TRUE(master->m_protocol->IsMotorsEnabled());
        std::array<float, 9> joints{};
        std::copy(START.begin(), START.end(), joints.begin());
        joints[0] = round % 2 == 0 ? 5.0f : 0.0f;
        moveTo.MoveJoint(joints, 100.0f);
        moveTo.Start();
        ASSERT_TRUE(WaitUntil([&] { return moveTo.GetRunState() == IPO::STOPPED; }));
        EXPECT_EQ(moveTo.m_LastStopReason.load(), IPO::PLAN) << Published().errorText;
    }
}

} // namespace
