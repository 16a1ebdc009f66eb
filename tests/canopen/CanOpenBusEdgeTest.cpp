// The CANopen protocol at the edges of its drives' behaviour, on drives
// emulated on the bus side of the SocketCAN link: positions at the ends of
// the 32-bit range. The test thread runs the cycle (SetJoints, SYNC,
// GetJoints) and waits for the bus to fall quiet instead of sleeping.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CanOpenTestSupport.h"
#include "foundation/RobotState.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/FakeCanSocketBackend.h"

namespace VelkorTest {
namespace {

using Velkor::StateSingleton;

// A protocol of profile IPO with `joints` drives (nodes 1.., GearScale 1000,
// GearZero 500) on the SocketCAN link, the drives on its bus side. The waits
// of start-up, set-up and reset last until the bus is quiet.
class CanOpenBus {
public:
    CanOpenBus(TempDir& tmp, int joints, bool pdos)
    {
        for (int node = 1; node <= joints; ++node)
            emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        protocol->SetSleepFunction([this](std::chrono::microseconds) { emulator.Flush(); });
        protocol->ReadConfigFile(
            tmp.Write("robot.xml", CanOpenConfigXml(joints, std::string("CycleTimeMS=\"4\" GapMS=\"0\" SyncGapMS=\"0\" "
                                                                        "UsePDOs=\"") +
                                                                (pdos ? "true" : "false") + "\""))
                .string());
        // Off the cycles the test runs, the SDO queues are served as a running cycle serves them.
        ticks.emplace(protocol->sdo);
    }
    ~CanOpenBus()
    {
        ticks.reset();
        // The bus side first: closing the link closes the seam's peer end.
        emulator.Stop();
        protocol.reset();
    }
    CanOpenBus(const CanOpenBus&) = delete;
    CanOpenBus& operator=(const CanOpenBus&) = delete;

    // One control cycle as the robot master runs it, then the drives' answers.
    void Cycle()
    {
        protocol->SetJoints(state);
        protocol->SendSync();
        ASSERT_TRUE(emulator.Flush());
        protocol->GetJoints(&state);
    }
    // The master's reset and enable: the drives' measured joints become the targets.
    void ResetAndEnable()
    {
        protocol->ResetError();
        protocol->EnableMotors(true);
        ASSERT_TRUE(emulator.Flush());
        protocol->GetJoints(&state);
        state.jointsSetPoint = state.jointsCurrent;
    }

    std::shared_ptr<FakeCanSocketBackend> backend = std::make_shared<FakeCanSocketBackend>();
    CanOpenNodeEmulator emulator{backend};
    std::unique_ptr<HardwareProtocolCANopen> protocol = std::make_unique<HardwareProtocolCANopen>(
        std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(2048, backend), AxisModuleCanOpen::IPO);
    DataTypes::RobotState state;
    std::optional<SdoQueueTicks> ticks;
};

class CanOpenBusEdgeTest : public TempDirTest {
protected:
    void SetUp() override { StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { StateSingleton::m_Instance.ResetForTest(); }
};

// A float holds 24 bits: positions past 2^24 increments, and near the ends
// of the 32-bit range, come in and go out to the increment, by PDO and by SDO.
TEST_F(CanOpenBusEdgeTest, PositionsPast24BitsAndNearTheLimitsKeepEveryIncrement)
{
    constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    const std::vector<std::int32_t> positions = {(1 << 24) + 1, (1 << 24) + 3, MAX - 3, MIN + 7, MAX, MIN};
    const int joints = static_cast<int>(positions.size());
    for (const bool pdos : {true, false}) {
        SCOPED_TRACE(pdos ? "PDOs" : "SDOs");
        CanOpenBus bus(tmp, joints, pdos);
        for (int node = 1; node <= joints; ++node)
            bus.emulator.SetValue(node, 0x6064, 0, static_cast<std::uint32_t>(positions[node - 1]));
        bus.protocol->Connect();
        ASSERT_TRUE(bus.protocol->GetConnectionStatus());
        for (int cycle = 0; cycle < 3; ++cycle)
            bus.Cycle();
        bus.ResetAndEnable();
        // Enabled once every drive's set-up is confirmed by a position.
        for (int cycle = 0; cycle < 100 && !bus.protocol->IsMotorsEnabled(); ++cycle)
            bus.Cycle();
        ASSERT_TRUE(bus.protocol->IsMotorsEnabled());
        for (int cycle = 0; cycle < 5; ++cycle)
            bus.Cycle();
        for (int node = 1; node <= joints; ++node) {
            const std::int32_t at = positions[node - 1];
            const auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(bus.protocol->GetRobotAxis(node - 1));
            EXPECT_EQ(drive->measuredIncrements.load(), at) << node;
            // The reset's interpolation set-point, then every cycle's.
            EXPECT_EQ(static_cast<std::int32_t>(bus.emulator.Value(node, 0x60C1, 1)), at) << node;
            const std::vector<std::int32_t> setPoints = bus.emulator.SetPoints(node);
            EXPECT_EQ(setPoints.empty(), !pdos) << node;
            for (const std::int32_t setPoint : setPoints)
                EXPECT_EQ(setPoint, at) << node;
            EXPECT_EQ(static_cast<std::int32_t>(bus.emulator.Value(node, 0x6064, 0)), at) << node;
        }
    }
}

} // namespace
} // namespace VelkorTest
