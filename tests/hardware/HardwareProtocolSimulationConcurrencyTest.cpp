/*
 * Checks that the cycle's calls on the simulated protocol do not wait while another thread holds
 * the lock on the module lists: they leave the caller's data as it was or repeat their last
 * answer. The first test holds that lock through ListHolder, the second shows that changes are
 * seen once it is free, and the third runs a configuring thread beside a cycle loop. Accessors
 * such as GetRobotAxis do wait for the lock, so a test that called one while its own holder is
 * alive would hang.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SimulationTestSupport.h"
#include "support/ThreadHold.h"

namespace {

using namespace Velkor::Hardware;

class HardwareProtocolSimulationConcurrencyTest : public VelkorTest::SimulationTest {};

// Holds the module lists on another thread until released.
class ListHolder : public VelkorTest::ThreadHold {
public:
    // The lock is a local of the callable, so the holding thread both takes and releases it: it
    // spans keep() and ends when the callable returns. The protocol is captured by reference and
    // must outlive the holder.
    explicit ListHolder(HardwareProtocol& protocol)
        : ThreadHold([&protocol](const Keep& keep) {
              const HardwareProtocol::ModuleLock lock = protocol.LockModules();
              keep();
          })
    {
    }
};

TEST_F(HardwareProtocolSimulationConcurrencyTest, CycleCallsSkipWhileAnotherThreadHoldsTheLists)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60), -1);
    protocol->Connect();
    protocol->EnableMotors(true);
    // Last answers before the lists become busy.
    ASSERT_TRUE(protocol->IsReferenced());
    ASSERT_FALSE(protocol->IsReferencing());
    ASSERT_EQ(protocol->GetErrorShort(), "NoError");

    // Taken first: the accessors wait for the lists, so the cycle does not call them.
    const std::shared_ptr<AxisModule> axis0 = protocol->GetRobotAxis(0);
    const std::shared_ptr<AxisModule> axis1 = protocol->GetRobotAxis(1);

    ListHolder holder(*protocol);
    // Changes the cycle's calls must not see while they skip.
    axis0->m_IsReferenced = false;
    axis0->m_IsReferencing = true;
    axis1->m_ErrorCode = MotorNotEnabled;
    axis1->m_Current = 5.0;

    // In position control a call that ran would copy 12.5 to the measured position, so 0.0 proves
    // the skip. The check reads through axis0, which needs no list access.
    DataTypes::RobotState target;
    target.jointsSetPoint[0] = 12.5f;
    protocol->SetJoints(target);
    EXPECT_EQ(axis0->m_MeasuredPosition.load(), 0.0);

    // The marker 77 differs from the axis's real position of 0.0, so it survives only if GetJoints
    // writes nothing.
    DataTypes::RobotState state;
    state.jointsCurrent[0] = 77.0f;
    protocol->GetJoints(&state);
    EXPECT_EQ(state.jointsCurrent[0], 77.0f);

    // EStop matches neither axis 0, which has no error, nor axis 1, which has MotorNotEnabled.
    // Index 5 lies past the two robot axes and shows that a skipped call does not clear the array
    // either.
    std::array<JointErrorCode, 16> codes;
    codes.fill(EStop);
    protocol->GetErrorCodes(codes);
    EXPECT_EQ(codes[1], EStop);
    EXPECT_EQ(codes[5], EStop);

    std::array<std::string, 16> texts;
    texts.fill("kept");
    protocol->GetErrors(texts);
    EXPECT_EQ(texts[0], "kept");

    std::array<int, 16> currents;
    currents.fill(-3);
    protocol->GetCurrents(currents);
    EXPECT_EQ(currents[1], -3);

    std::array<float, 16> board;
    std::array<float, 16> motor;
    board.fill(9.0f);
    motor.fill(9.0f);
    protocol->GetTemperatures(board, motor);
    EXPECT_EQ(board[0], 9.0f);

    // Both start values contradict axis 0, which is unreferenced by now; a call that ran would
    // turn them to false.
    std::array<bool, 16> referenced;
    referenced.fill(true);
    bool all = true;
    protocol->GetReferenceStatus(referenced, all);
    EXPECT_TRUE(all);
    EXPECT_TRUE(referenced[0]);

    // These calls return a value instead of filling a buffer, so a skip repeats the answer given
    // before the holder started. The assertions at the top are therefore needed: they give each
    // call an answer to repeat.
    EXPECT_TRUE(protocol->IsReferenced());
    EXPECT_FALSE(protocol->IsReferencing());
    EXPECT_EQ(protocol->GetErrorShort(), "NoError");

    // One external axis exists, so success would store 1 and a module. On failure both outputs
    // keep what the caller put in.
    unsigned count = 99;
    std::shared_ptr<AxisModule> external;
    EXPECT_FALSE(protocol->TryGetExternalAxisCount(count));
    EXPECT_EQ(count, 99u);
    EXPECT_FALSE(protocol->TryGetExternalAxis(0, external));
    EXPECT_EQ(external, nullptr);
}

TEST_F(HardwareProtocolSimulationConcurrencyTest, CycleSeesChangesOnceTheListsAreFree)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60), -1);
    protocol->Connect();
    { ListHolder holder(*protocol); }
    // The holder above is already destroyed, so these accessors get the lists without waiting.
    protocol->GetRobotAxis(0)->m_IsReferencing = true;
    protocol->GetRobotAxis(1)->m_ErrorCode = MotorNotEnabled;
    EXPECT_TRUE(protocol->IsReferencing());
    EXPECT_EQ(protocol->GetErrorShort(), "MNE");
    unsigned count = 0;
    std::shared_ptr<AxisModule> external;
    EXPECT_TRUE(protocol->TryGetExternalAxisCount(count));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(protocol->TryGetExternalAxis(0, external));
    EXPECT_EQ(external, protocol->GetExternalAxis(0));
}

// One thread changes the external axes and the digital I/O modules the way CRI
// clients do while another runs the cycle's calls. The sanitizers watch for
// races and stale memory; the cycle side checks that it always sees whole
// lists.
TEST_F(HardwareProtocolSimulationConcurrencyTest, ConfigurationChangesRunBesideTheCycle)
{
    Configure({16, 32, 48});
    protocol->Connect();
    protocol->EnableMotors(true);
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};

    std::thread configurator([&] {
        int round = 0;
        while (!stop) {
            // Both records carry number 0, so the second call replaces the module of the first.
            // The identifiers stay apart from the robot axes (0x10 to 0x30) and the I/O modules
            // (from 0x100), because a clash makes AddExternalJoint throw, and an exception leaving
            // this thread would end the program.
            protocol->AddExternalJoint(External(0x60 + round % 3), -1);
            protocol->AddExternalJoint(External(0x70, ExternalAxis::Velocity), round % 3);
            protocol->AddDIOModule(CanId(0x100 + round % 5), -1);
            protocol->AddDIOModule(CanId(0x200 + round % 7), round % 4);
            if (round % 2 == 0)
                protocol->SetDIOModules({0x100, 0x101});
            protocol->RemoveDIOModule(-1);
            protocol->RemoveExternalJoint(round % 2 == 0 ? -1 : 0);
            if (protocol->GetExternalAxisCount() >= 3)
                protocol->RemoveExternalJoint(-1);
            if (protocol->GetDigitalIOModuleCount() > 12)
                protocol->SetDIOModules({});
            ++round;
            ++changes;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    long ticks = 0;
    long skipped = 0;
    // Two seconds at least; on a loaded machine until both threads have done their share.
    const auto start = std::chrono::steady_clock::now();
    // At 3 seconds with 500 ticks but 8 changes the loop goes on; at 60 seconds it ends in any
    // case, and the expectations after the join report what was missing.
    const auto running = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now < start + std::chrono::seconds(2) ||
               ((ticks <= 100 || changes.load() <= 10) && now < start + std::chrono::seconds(60));
    };
    DataTypes::RobotState target;
    target.jointsSetPoint = {1, 2, 3, 0, 0, 0, 7, 8, 9};
    target.jointVelocitiesSetPoint.fill(20.0f);
    target.velocityOverride = 100.0f;
    while (running()) {
        // Created anew for each tick, so positions from an earlier tick cannot pass for those of a
        // skipped one.
        DataTypes::RobotState state;
        protocol->SetJoints(target);
        protocol->GetJoints(&state);
        std::array<JointErrorCode, 16> codes{};
        protocol->GetErrorCodes(codes);
        std::array<bool, 16> referenced{};
        bool all = false;
        protocol->GetReferenceStatus(referenced, all);
        std::array<int, 16> currents{};
        protocol->GetCurrents(currents);
        protocol->IsReferenced();
        protocol->GetErrorShort();
        unsigned count = 0;
        if (protocol->TryGetExternalAxisCount(count)) {
            // The configurator may change the list after the count was read, so the loop takes the
            // lock itself and asks for the count again. Without the lock an axis could vanish
            // between the count and GetExternalAxis, which throws past the end.
            const HardwareProtocol::ModuleLock lock = protocol->TryLockModules();
            if (lock.owns_lock()) {
                for (unsigned k = 0; k < protocol->GetExternalAxisCount(); ++k)
                    ASSERT_NE(protocol->GetExternalAxis(k), nullptr);
            }
        } else {
            ++skipped;
        }
        // Robot axes never change here: a tick that ran reports them whole.
        if (state.jointsCurrent[0] != 0.0f) {
            ASSERT_EQ(state.jointsCurrent[1], 2.0f);
            ASSERT_EQ(state.jointsCurrent[2], 3.0f);
        }
        ++ticks;
    }
    // Must come before the join, since the configurator loops until it sees the flag.
    stop = true;
    configurator.join();

    EXPECT_GT(ticks, 100);
    EXPECT_GT(changes.load(), 10);
    // At least one tick must have got through to the lists; otherwise the loop would have proved
    // nothing.
    EXPECT_LT(skipped, ticks);
    EXPECT_LE(protocol->GetExternalAxisCount(), 3u);
    for (unsigned j = 0; j < protocol->GetDigitalIOModuleCount(); ++j)
        EXPECT_EQ(protocol->GetDigitalIOModule(j)->m_FirstInput.load(), 20 + 10 * static_cast<int>(j));
}

} // namespace
