// Move coils through a libmodbus client against the running server: the
// targets standing in the holding registers become one-command programs of
// the move-to interpreter, which is then started.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <modbus.h>

#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "ModbusTestSupport.h"

using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Modbus::ModbusServer;
using Velkor::Programs::Command;
using Velkor::Programs::CommandJoint;
using Velkor::Programs::CommandLinear;
using Velkor::Programs::CommandRelative;

namespace {

// Each test writes targets and a velocity into the holding registers, raises a move coil and then
// inspects the command that the move-to interpreter holds. Only a change from 0 to 1 starts a
// move, so helpers write a 0 first, and the registers must be complete before the coil rises.
// Every coil helper ends with a further request, because the effect of a write is certain only
// after that one is answered. The commands are read under the interpreter's program mutex, which
// the running server shares.
constexpr int MOVE_COILS = 100, MOVE_COIL_COUNT = 5;

class ModbusMoveCoilTest : public VelkorTest::ModbusTest {
protected:
    void SetUp() override
    {
        ModbusTest::SetUp();
        ASSERT_EQ(Read(ROBOT), 0);
        StartServer();
        client = std::make_unique<VelkorTest::ModbusClient>(port);
        ASSERT_TRUE(client->Connected());
    }
    // A coil left at 1 would hide the rising edge of the next test. The connection is closed
    // before the base class takes down what it depends on.
    void TearDown() override
    {
        // The coil snapshot outlives the server: leave the move coils clear.
        if (client && client->Connected()) {
            const std::array<std::uint8_t, MOVE_COIL_COUNT> clear{};
            EXPECT_EQ(modbus_write_bits(client->Context(), MOVE_COILS, MOVE_COIL_COUNT, clear.data()),
                      MOVE_COIL_COUNT);
            Barrier();
        }
        client.reset();
        ModbusTest::TearDown();
    }

    // The server acts on a write after its reply; the reply to the next
    // request comes once that is done.
    void Barrier() { ASSERT_EQ(client->ReadHolding(180, 1).size(), 1u); }

    void WriteCoils(int first, const std::vector<std::uint8_t>& values)
    {
        ASSERT_EQ(modbus_write_bits(client->Context(), first, static_cast<int>(values.size()), values.data()),
                  static_cast<int>(values.size()));
        // Waiting here lets callers look at the interpreter straight after the call.
        Barrier();
    }
    // A rising edge of the single coil c.
    void Rise(int c)
    {
        // The 0 has to go out as a request of its own: a coil already standing at 1 gives no edge.
        ASSERT_EQ(modbus_write_bit(client->Context(), c, 0), 1);
        ASSERT_EQ(modbus_write_bit(client->Context(), c, 1), 1);
        Barrier();
    }
    // Targets x100 into 130..159 (two registers each), the velocity x10 into 180.
    void WriteTargets(const std::array<std::int32_t, 15>& targets, std::uint16_t velocity)
    {
        std::array<std::uint16_t, 30> registers{};
        // Target k starts at register 130 + 2k, so X is at 130 and joint 1, the seventh target, at
        // 142.
        for (std::size_t k = 0; k < targets.size(); ++k)
            ModbusServer::Int32ToRegisters(targets[k], registers.data() + 2 * k);
        ASSERT_EQ(modbus_write_registers(client->Context(), 130, 30, registers.data()), 30);
        ASSERT_TRUE(client->WriteRegister(180, velocity));
    }

    // The move-to interpreter's only command (null: none), kept alive after the lock.
    std::shared_ptr<Command> MoveToCommand()
    {
        // Null is returned when the lock cannot be had in time as well as when there is not
        // exactly one program with one command. The shared pointer is copied under the lock, so a
        // later program change cannot destroy the command while a test looks at it.
        Velkor::Programs::IPO& moveTo = master->m_moveToIpo;
        std::shared_lock list(moveTo.m_ProgramMutex, std::defer_lock);
        if (!VelkorTest::WaitUntil([&] { return list.try_lock(); }))
            return nullptr;
        if (moveTo.m_Programs.size() != 1 || moveTo.m_Programs[0].commands.size() != 1)
            return nullptr;
        return moveTo.m_Programs[0].commands[0];
    }
    std::string MoveToCommandName()
    {
        const std::shared_ptr<Command> command = MoveToCommand();
        return command ? command->GetCommandName() : "";
    }

    std::unique_ptr<VelkorTest::ModbusClient> client;
};

TEST_F(ModbusMoveCoilTest, OneWriteOfAllMoveCoilsRunsTheLowestOfEachGroup)
{
    // X, Y, Z, A, B, C, joints 1..9 (E1..E3 are joints 7..9).
    WriteTargets({12345, -2000, 30000, 1000, -2000, 3000, 150, -225, 300, 0, 0, 0, 100, 200, -300}, 500);
    // All five coils rise in a single request. Coils 100..102 form the Cartesian group and
    // 103..104 the joint group, so 100 runs first and 103 after it; the log line is the remaining
    // trace of the linear move.
    WriteCoils(MOVE_COILS, {1, 1, 1, 1, 1});

    EXPECT_EQ(log.Count(INFO, "MoveToIPO: Starting program with 1 points and 0 subprograms, first: CommandLinear"),
              1);
    const std::shared_ptr<Command> joint = MoveToCommand();
    ASSERT_NE(joint, nullptr);
    // The name is asserted before the static_cast, which does not check the type itself.
    ASSERT_EQ(joint->GetCommandName(), "CommandJoint") << "the joint move replaces the linear one";
    const auto& target = static_cast<const CommandJoint&>(*joint).m_Target.jointsSetPoint;
    const std::array<float, 9> expected{1.5f, -2.25f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, -3.0f};
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_FLOAT_EQ(target[k], expected[k]) << "joint " << k + 1;
    // The register holds tenths, so 500 means 50.0.
    EXPECT_FLOAT_EQ(joint->m_VelocityPercent, 50.0f);
    EXPECT_TRUE(master->m_moveToIpo.m_Running.load());

    // 101 went into the snapshot with the request: writing 1 again is no edge.
    ASSERT_EQ(modbus_write_bit(client->Context(), 101, 1), 1);
    Barrier();
    // Comparing pointers is conclusive because the test still owns the old command: a new one
    // could not get the same address.
    EXPECT_EQ(MoveToCommand(), joint);

    // Each coil alone names its move.
    const struct {
        int coil;
        const char* name;
        CommandRelative::RelMoType type;
    } moves[] = {
        {100, "CommandLinear", CommandRelative::CartBase},   {101, "CommandRelative", CommandRelative::CartBase},
        {102, "CommandRelative", CommandRelative::CartTool}, {103, "CommandJoint", CommandRelative::Joint},
        {104, "CommandRelative", CommandRelative::Joint},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.coil);
        // All five coils still stand at 1 from the first write, so without the falling part none
        // of them would start anything.
        Rise(move.coil);
        const std::shared_ptr<Command> command = MoveToCommand();
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->GetCommandName(), move.name);
        if (command->GetCommandName() == "CommandRelative") {
            EXPECT_EQ(static_cast<const CommandRelative&>(*command).m_RelMoType, move.type);
        }
        if (move.coil == 100) {
            const auto& linear = static_cast<const CommandLinear&>(*command);
            EXPECT_EQ(linear.m_UserFrame, "#base");
            EXPECT_FLOAT_EQ(linear.m_CartVelocity, 50.0f);
            const DataTypes::Vector3 position = linear.m_Position.pose.GetTranslation();
            EXPECT_FLOAT_EQ(position.x, 123.45f);
            EXPECT_FLOAT_EQ(position.y, -20.0f);
            EXPECT_FLOAT_EQ(position.z, 300.0f);
            EXPECT_FLOAT_EQ(linear.m_Position.angleA, 10.0f);
            EXPECT_FLOAT_EQ(linear.m_Position.angleB, -20.0f);
            EXPECT_FLOAT_EQ(linear.m_Position.angleC, 30.0f);
            // The linear move takes the external axes along: joint 7 was written as 100 and
            // arrives as 1.0.
            EXPECT_FLOAT_EQ(linear.m_Position.jointsSetPoint[6], 1.0f);
            EXPECT_FLOAT_EQ(linear.m_Position.jointsSetPoint[8], -3.0f);
        }
        if (move.coil == 101) {
            // A relative move reads the same registers as the absolute one, but as an offset:
            // 12345 becomes 123.45 along X.
            EXPECT_FLOAT_EQ(static_cast<const CommandRelative&>(*command).m_Offset.pose.GetTranslation().x, 123.45f);
        }
    }
}

TEST_F(ModbusMoveCoilTest, AVelocityOfZeroOnlyClearsTheMoveToInterpreter)
{
    WriteTargets({}, 500);
    Rise(103);
    // First a program has to be there, or the check below would not show that it was removed.
    ASSERT_EQ(MoveToCommandName(), "CommandJoint");
    WriteTargets({}, 0);
    Rise(103);
    EXPECT_EQ(MoveToCommand(), nullptr);
    EXPECT_FALSE(master->m_moveToIpo.IsProgramLoaded());
    // The start is still attempted after the clearing and is refused with this message, once.
    EXPECT_EQ(log.Count(ERROR, "MoveToIPO:    Cannot start, no Program loaded"), 1);
}

} // namespace
