/*
 * Drives the protocol cycle by cycle against a fake link and checks what it sends, what it makes
 * of the answers and when it gives up on a bus. A test puts targets into a RobotState and answers
 * into the responder, then runs SetJoints, which reads the answers and writes the set-points;
 * GetJoints and the module fields show the result. Status checks, temperatures and the silent bus
 * depend on counted cycles, the age of an answer on the clock. Calls that find the module lists
 * held by another thread return without effect, which HoldModulesElsewhere makes reproducible.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KelmCANV2TestSupport.h"
#include "support/KelmModuleResponder.h"

namespace {

using namespace Velkor::Hardware;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::KelmConfigXml;
using VelkorTest::KelmModuleResponder;
using VelkorTest::LogCapture;
using VelkorTest::Replace;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A configured protocol (GapMS 0) on a connected fake link with a module responder.
class KelmCANV2CycleTest : public VelkorTest::KelmCANV2Test {
protected:
    // The base has to run first because it provides the configured state's surroundings. A gap of
    // 0 keeps pauses out of the cycles, so Cycle returns frames only and loops over a hundred
    // cycles stay quick.
    void SetUp() override
    {
        KelmCANV2Test::SetUp();
        Configure(KelmConfigXml(robotAxes, "0"));
        link->Connect();
        log.Take();
    }

    // Runs one cycle and returns the frames it wrote.
    std::vector<std::string> Cycle()
    {
        protocol->SetJoints(state);
        return Events();
    }

    // Holds the module lists on another thread until the returned object goes.
    std::shared_ptr<void> HoldModulesElsewhere()
    {
        struct Holder {
            std::mutex mutex;
            std::condition_variable changed;
            bool held = false;
            bool release = false;
            std::thread thread;
        };
        auto holder = std::make_shared<Holder>();
        // The module lock is taken before held is reported and stays with the thread during the
        // wait, which gives up only the holder's own mutex. The thread gets a raw pointer, because
        // a shared one would keep the holder alive from inside its own thread.
        holder->thread = std::thread([this, h = holder.get()] {
            const auto lock = protocol->LockModules();
            std::unique_lock guard(h->mutex);
            h->held = true;
            h->changed.notify_all();
            h->changed.wait(guard, [h] { return h->release; });
        });
        std::unique_lock guard(holder->mutex);
        // Returning only after held is set guarantees that the lists are busy when the caller goes
        // on; otherwise the next call could win the lock.
        holder->changed.wait(guard, [&] { return holder->held; });
        // A shared_ptr built with a deleter calls it even for a null pointer, so this acts as a
        // scope guard. The deleter keeps the holder alive and joins the thread, so the lists are
        // free again when the scope ends.
        return std::shared_ptr<void>(nullptr, [holder](void*) {
            {
                std::lock_guard guard(holder->mutex);
                holder->release = true;
            }
            holder->changed.notify_all();
            holder->thread.join();
        });
    }

    // Every module answers without error; the status report then says "no error"
    // and the hardware counts as OK.
    void MakeHardwareOk()
    {
        // The order matters: the answers have to be there before the cycle reads them, and
        // GetError then evaluates the module states.
        responder.AllFine(RobotIds());
        protocol->SetJoints(state);
        std::string text, shortText;
        protocol->GetError(text, shortText);
        ASSERT_EQ(text, "Status: no error");
        Events();
        log.Take();
    }

    std::vector<int> RobotIds() const
    {
        std::vector<int> ids;
        for (int j = 0; j < robotAxes; ++j)
            ids.push_back(16 * (j + 1));
        return ids;
    }

    std::shared_ptr<AxisModuleCanV2> Robot(std::size_t i) { return protocol->GetModuleLists()->robot.at(i); }

    // SetUp uses this value for its file. A test that configures another number of axes later has
    // to change it as well, or RobotIds names the wrong modules.
    int robotAxes = 2;
    RobotState state;
    KelmModuleResponder responder{*link};
};

// ---- set-points ----

TEST_F(KelmCANV2CycleTest, OneSetPointPerModuleInOrderWithOneCounter)
{
    ExternalAxis external;
    external.ID = 0x90;
    external.GearScale = 10.0;
    protocol->AddExternalJoint(external, -1);
    protocol->AddTool(CanId(0xC8), 10.0f, 5.0f, -1);
    protocol->AddPlatform(1);
    protocol->AddDIOModule(CanId(0x100), -1);
    Events();

    // Targets become target * scale + zero, sent as a signed 32-bit number with the high byte
    // first: 1.5 * 100 = 150 = 0x96, -2.0 * 100 = -200 = FF FF FF 38, external 3.0 * 10 = 0x1E,
    // tool 2.0 * 10 + 5 = 25 = 0x19, platform 0.5 * 500 = 250 = 0xFA.
    state.jointsSetPoint[0] = 1.5f;
    state.jointsSetPoint[1] = -2.0f;
    state.jointsSetPoint[6] = 3.0f;
    state.toolSetPoint[0] = 2.0f;
    state.platformSetPoint[0] = 0.5f;
    // The order is robot, external, tool, platform and I/O modules, regardless of the identifiers:
    // 0xC8 goes before 0xA0. The frames of one cycle share the counter value 01.
    EXPECT_THAT(Cycle(), ElementsAre("0x10: 14 80 00 00 00 96 01 00", "0x20: 14 80 FF FF FF 38 01 00",
                                     "0x90: 14 80 00 00 00 1E 01 00", "0xC8: 14 80 00 00 00 19 01 00",
                                     "0xA0: 14 80 00 00 00 FA 01 00", "0x100: 14 00 00 00 00 00 01 00"));
    EXPECT_EQ(protocol->GetFrameCounter(), 1);

    // The counter runs 0 ... 254, 0 (the modules answer, so the bus stays connected).
    responder.AllFine({0x10, 0x20, 0x90, 0xC8, 0xA0, 0x100});
    // These 253 cycles on top of the first end at 254; the next one writes 00, not FF.
    for (int cycle = 2; cycle <= 254; ++cycle)
        Cycle();
    EXPECT_EQ(protocol->GetFrameCounter(), 254);
    EXPECT_THAT(Cycle(), testing::Contains("0x10: 14 80 00 00 00 96 00 00"));

    // Nothing is sent and no counter moves while disconnected or while the lists are busy.
    {
        const auto held = HoldModulesElsewhere();
        EXPECT_THAT(Cycle(), IsEmpty());
    }
    link->Disconnect();
    EXPECT_THAT(Cycle(), IsEmpty());
    // The counter was 0 after the wrap and still is, so neither skipped cycle advanced it.
    EXPECT_EQ(protocol->GetFrameCounter(), 0);
}

// External axes take the set-point of their number's slot, E2 without E1
// too, and their answers come back in that slot.
TEST_F(KelmCANV2CycleTest, ExternalAxesTakeTheSlotOfTheirNumber)
{
    for (const auto& [number, id] : {std::pair{2, 0xB0}, std::pair{1, 0x90}}) {
        ExternalAxis external;
        external.Number = number;
        external.ID = id;
        external.GearScale = 10.0;
        protocol->AddExternalJoint(external, -1);
    }
    Events();
    // The slot is 6 + number: number 1 takes 2.0 from slot 7 and sends 20 = 0x14, number 2 takes
    // 3.0 from slot 8 and sends 30 = 0x1E. The 1.0 in slot 6 has no axis and goes nowhere.
    state.jointsSetPoint[6] = 1.0f;
    state.jointsSetPoint[7] = 2.0f;
    state.jointsSetPoint[8] = 3.0f;
    const std::vector<std::string> frames = Cycle();
    EXPECT_THAT(frames, testing::Contains("0x90: 14 80 00 00 00 14 01 00"));
    EXPECT_THAT(frames, testing::Contains("0xB0: 14 80 00 00 00 1E 01 00"));
    // Raw positions are divided by the scale of 10 on the way back: 25 gives 2.5 and 35 gives 3.5.
    // The cycle before GetJoints is needed to read the answers into the modules.
    responder.Axis(0x90, 0, 25, 0, 0xD0);
    responder.Axis(0xB0, 0, 35, 0, 0xD0);
    Cycle();
    RobotState measured;
    protocol->GetJoints(&measured);
    EXPECT_EQ(measured.jointsCurrent[6], 0.0f);
    EXPECT_FLOAT_EQ(measured.jointsCurrent[7], 2.5f);
    EXPECT_FLOAT_EQ(measured.jointsCurrent[8], 3.5f);
}

TEST_F(KelmCANV2CycleTest, TorqueAndVelocitySetPoints)
{
    Robot(0)->m_ControlMode = AxisModule::ZERO_TORQUE_CONTROL;
    Robot(1)->m_ControlMode = AxisModule::TORQUE_CONTROL;
    ExternalAxis external;
    external.ID = 0x90;
    external.MotionMode = ExternalAxis::Velocity;
    external.GearScale = 100.0;
    external.VelMax = 100.0;
    protocol->AddExternalJoint(external, -1);
    Events();

    // The limit is applied before the override: 150 is cut to 100, 50 % of it is 50, and 50 * 100
    // = 5000 = 0x1388. The other order would give 75, sent as 0x1D4C.
    state.jointVelocitiesSetPoint[6] = 150.0f;
    state.velocityOverride = 50.0f;
    EXPECT_THAT(Cycle(), ElementsAre("0x10: 16 00 00 01", "0x20: 16 00 00 01", "0x90: 25 13 88 01"));
    EXPECT_EQ(protocol->GetModuleLists()->external[0]->m_CommandedVelocity.load(), 50.0);

    // A velocity or override that is not a number stops the axis, logged once.
    state.velocityOverride = NaN;
    // The frame keeps going out with a moving counter, only with velocity 0.
    EXPECT_EQ(Cycle().back(), "0x90: 25 00 00 02");
    EXPECT_EQ(Cycle().back(), "0x90: 25 00 00 03");
    EXPECT_EQ(protocol->GetModuleLists()->external[0]->m_CommandedVelocity.load(), 0.0);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("KelmCANv2: velocity or override of the axis with CAN ID 0x90 is not a number: it stops"));
}

TEST_F(KelmCANV2CycleTest, GearPlayRampsWhileTheHardwareIsOk)
{
    // The new configuration has one axis, so robotAxes has to be 1 before MakeHardwareOk asks
    // RobotIds which modules answer.
    Configure(Replace(Replace(KelmConfigXml(1, "0"), "GearPlay=\"0\"", "GearPlay=\"0.5\""), "GearPlayInc=\"0\"",
                      "GearPlayInc=\"0.1\""));
    robotAxes = 1;
    MakeHardwareOk();
    const auto axis = Robot(0);
    // The cycle in MakeHardwareOk may already have moved the gear play, so a known starting state
    // is set after it.
    axis->m_GearPlayExtreme = 0.0f;
    axis->m_GearPlayOffset = 0.0f;
    axis->m_GearPlayUp = true;

    auto sent = [&](float target) {
        state.jointsSetPoint[0] = target;
        protocol->SetJoints(state);
        return axis->m_CommandedPosition.load();
    };
    // The offset grows by 0.1 per cycle while the target rises: 10.0 + 0.1, 10.1 + 0.2, up to 10.4
    // + 0.5 = 10.9. From then on it is capped, giving 10.5 + 0.5 and 10.6 + 0.5.
    const std::vector<double> up{10.1, 10.3, 10.5, 10.7, 10.9, 11.0, 11.1};
    for (std::size_t k = 0; k < up.size(); ++k)
        EXPECT_NEAR(sent(10.0f + 0.1f * static_cast<float>(k)), up[k], 1e-4) << k;
    // Standing still keeps ramping in the last direction (capped at the play).
    EXPECT_NEAR(sent(10.6f), 11.1, 1e-4);
    // More than 0.01 below the extreme: down by 0.1 per cycle to -0.5.
    const std::vector<double> down{10.4 + 0.4, 10.4 + 0.3, 10.4 + 0.2, 10.4 + 0.1, 10.4, 10.4 - 0.1, 10.4 - 0.2,
                                   10.4 - 0.3, 10.4 - 0.4, 10.4 - 0.5, 10.4 - 0.5};
    // The target lies 0.2 below the extreme of 10.6, so the direction turns. The offset takes ten
    // steps from 0.5 to -0.5; the eleventh value equals the tenth and shows the lower cap.
    for (std::size_t k = 0; k < down.size(); ++k)
        EXPECT_NEAR(sent(10.4f), down[k], 1e-4) << k;

    // A target that is not a number keeps the last position and leaves the gear play alone.
    const float extreme = axis->m_GearPlayExtreme;
    const float offset = axis->m_GearPlayOffset;
    EXPECT_NEAR(sent(NaN), 9.9, 1e-4);
    EXPECT_NEAR(sent(NaN), 9.9, 1e-4);
    EXPECT_EQ(axis->m_GearPlayExtreme.load(), extreme);
    EXPECT_EQ(axis->m_GearPlayOffset.load(), offset);
    // A valid target in between arms the log line again, so the two NaN cycles give one line and
    // the infinity gives the second.
    EXPECT_NEAR(sent(10.4f), 9.9, 1e-4);
    sent(std::numeric_limits<float>::infinity());
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("KelmCANv2: set-point of the axis with CAN ID 0x10 is not a number: it keeps its last "
                            "position",
                            "KelmCANv2: set-point of the axis with CAN ID 0x10 is not a number: it keeps its last "
                            "position"));

    // Without hardware OK no offset is added (connecting clears it).
    protocol->Connect();
    EXPECT_NEAR(sent(10.4f), 10.4, 1e-4);
}

// ---- answers ----

TEST_F(KelmCANV2CycleTest, FreshResponsesSetTheModuleValues)
{
    const auto axis = Robot(0);
    axis->m_CurrentScale = 2.0;
    axis->m_CurrentZero = -1.0;
    // Position 150 / 100 = 1.5. The current is scale * raw + zero, with both bytes read at first:
    // 0x0102 = 258 gives 2 * 258 - 1 = 515.
    responder.Axis(0x10, 0x04, 150, 0x0102, 0xD0);
    Cycle();
    EXPECT_EQ(axis->m_ErrorCode.load(), MotorNotEnabled);
    EXPECT_EQ(axis->GetErrorText(), "_MNE");
    EXPECT_DOUBLE_EQ(axis->m_MeasuredPosition.load(), 1.5);
    EXPECT_DOUBLE_EQ(axis->m_Current.load(), 2.0 * 0x0102 - 1.0);
    EXPECT_TRUE(axis->m_IsAligned);
    EXPECT_TRUE(axis->m_IsReady);
    EXPECT_TRUE(axis->m_IsReferenced);
    EXPECT_EQ(axis->m_InputWord.load(), 0xD0u);

    // One-byte current from byte 5 bit 7 on, for good; no referenced bit: not referenced.
    axis->m_IsReferencing = true;
    // The top bit of 0x8005 marks a one-byte current, so only 5 counts and gives 9. The axis
    // remembers this: 0x0107 further down has no such bit, yet is read as 7 and gives 13, not 2 *
    // 263 - 1 = 525.
    responder.Axis(0x10, 0x00, 150, 0x8005, 0x00);
    Cycle();
    EXPECT_EQ(axis->GetErrorText(), "NoError");
    EXPECT_DOUBLE_EQ(axis->m_Current.load(), 2.0 * 5 - 1.0);
    EXPECT_FALSE(axis->m_IsReferenced);
    EXPECT_TRUE(axis->m_IsReferencing);
    responder.Axis(0x10, 0x00, 150, 0x0107, 0x80);
    Cycle();
    EXPECT_DOUBLE_EQ(axis->m_Current.load(), 2.0 * 7 - 1.0);
    EXPECT_TRUE(axis->m_IsReferenced);
    EXPECT_FALSE(axis->m_IsReferencing);

    // No error but not ready while CheckReady is set: NotReady.
    axis->m_CheckReady = true;
    // Error byte 0 is not enough once m_CheckReady is set: flags 0x80 say referenced but not
    // ready, so the code becomes NotReady while the referenced state is still taken over.
    responder.Axis(0x10, 0x00, 150, 0, 0x80);
    Cycle();
    EXPECT_EQ(axis->m_ErrorCode.load(), NotReady);
    EXPECT_TRUE(axis->m_IsReferenced);

    // Velocity control counts as referenced whatever the bit says.
    axis->m_ControlMode = AxisModule::VELOCITY_CONTROL;
    axis->m_IsReferencing = true;
    responder.Axis(0x10, 0x00, 150, 0, 0x10);
    Cycle();
    EXPECT_TRUE(axis->m_IsReferenced);
    EXPECT_FALSE(axis->m_IsReferencing);

    // A module that never answered: module dead, text kept; bus dead when disconnected.
    EXPECT_EQ(Robot(1)->m_ErrorCode.load(), ModuleDead);
    EXPECT_EQ(Robot(1)->GetErrorText(), "na");
    link->Disconnect();
    // When disconnected the call returns false and changes the code; the text still comes from the
    // last answer.
    EXPECT_FALSE(protocol->ReadAxisResponse(*axis));
    EXPECT_EQ(axis->m_ErrorCode.load(), BusDead);
    EXPECT_EQ(axis->GetErrorText(), "NoError");
}

TEST_F(KelmCANV2CycleTest, PositionsThatCanNotBeReadKeepTheLastOne)
{
    const auto axis = Robot(0);
    // 250 / 100 = 2.5 is the last good position. With the scale at 0 the raw 500 can not be
    // divided, so 2.5 stays, and the second cycle shows that the log line is not repeated.
    responder.Axis(0x10, 0, 250, 0, 0);
    Cycle();
    axis->m_GearScale = 0.0;
    responder.Axis(0x10, 0, 500, 0, 0);
    Cycle();
    Cycle();
    EXPECT_DOUBLE_EQ(axis->m_MeasuredPosition.load(), 2.5);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: the position of the axis with CAN ID 0x10 can not be read "
                                              "with gear scale 0.000: it keeps its last position"));

    // A module whose answers lie past the identifiers counts as dead, logged once.
    protocol->AddDIOModule(CanId(0x7FF), -1);
    log.Take();
    Cycle();
    Cycle();
    EXPECT_EQ(protocol->GetModuleLists()->dio[0]->m_ErrorCode.load(), ModuleDead);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: the answers of the module with CAN ID 0x7FF lie outside the "
                                              "CAN identifiers: it counts as dead"));
}

TEST_F(KelmCANV2CycleTest, AnswersOlderThanTwoSecondsCountAsMissing)
{
    // Stamped with the connect time, the first answers still belong to this connection but are
    // past the limit after 2050 ms. Module 0x20 answers after the sleep and is the fresh
    // counterexample.
    const auto connected = link->GetConnectTime();
    responder.Axis(0x10, 0, 150, 0, 0x80, connected);
    responder.MainBoard(0x0960, 0x0CE4, 0x00, 0x80, connected);
    std::this_thread::sleep_for(2050ms);
    responder.Axis(0x20, 0, 150, 0, 0x80);
    Cycle();
    EXPECT_EQ(Robot(0)->m_ErrorCode.load(), ModuleDead);
    EXPECT_EQ(Robot(1)->m_ErrorCode.load(), JointErrorCode{});
    EXPECT_EQ(protocol->m_SupplyVoltage.load(), 0);
    EXPECT_EQ(protocol->m_EStopBits.load(), 3);

    // Voltage is raw * 10: 0x0960 = 2400 gives 24000. Current is raw - 3300: 0x0CE4 = 3300 gives
    // 0, and 0x0D00 = 3328 in the next status gives 28.
    responder.MainBoard(0x0960, 0x0CE4, 0x80, 0x80);
    Cycle();
    EXPECT_EQ(protocol->m_SupplyVoltage.load(), 24000);
    EXPECT_EQ(protocol->m_TotalCurrent.load(), 0);
    EXPECT_EQ(protocol->m_EStopBits.load(), 3);
    responder.MainBoard(0x0900, 0x0D00, 0x80, 0x00);
    Cycle();
    EXPECT_EQ(protocol->m_SupplyVoltage.load(), 23040);
    EXPECT_EQ(protocol->m_TotalCurrent.load(), 28);
    EXPECT_EQ(protocol->m_EStopBits.load(), 1);
}

// A frame shorter than its kind is dropped on reception (logged there) and
// passed over by the cycle: the module keeps what its last well-formed answer
// said, for as long as that answer counts.
TEST_F(KelmCANV2CycleTest, FramesOfTheWrongLengthLeaveTheModulesAsTheyWere)
{
    protocol->AddDIOModule(CanId(0x100), -1);
    const auto axis = Robot(0);
    const auto io = protocol->GetModuleLists()->dio.at(0);
    responder.Axis(0x10, 0x00, 150, 0, 0xD0);
    responder.Axis(0x20, 0x00, 0, 0, 0xD0);
    responder.IO(0x100, 0x00, 0x5A);
    responder.MainBoard(0x0960, 0x0CE4, 0x80, 0x80);
    responder.Temperatures(0x10, 256, 80);
    Cycle();
    protocol->ReadTemp();
    log.Take();

    // One short frame per kind. The shutdown request needs at least 3 bytes, the others 8. The
    // good answers before them left values that a wrongly accepted frame would change.
    link->Receive(CanId(0x11), {0x00});
    link->Receive(CanId(0x101), {0x01, 0x02});
    link->Receive(CanId(6), {0x00, 0x00, 0x01});
    link->Receive(CanId(0x13), {0x12, 0, 0, 0, 0x7F});
    link->Receive(CanId(255), {0x01, 0x0C});
    for (int cycle = 0; cycle < 3; ++cycle)
        Cycle();
    protocol->ReadTemp();
    RobotState measured;
    protocol->GetJoints(&measured);
    EXPECT_EQ(measured.jointsCurrent[0], 1.5f);
    EXPECT_DOUBLE_EQ(axis->m_MeasuredPosition.load(), 1.5);
    EXPECT_TRUE(axis->m_IsReferenced);
    EXPECT_TRUE(axis->m_IsReady);
    EXPECT_TRUE(axis->m_IsAligned);
    EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode{});
    EXPECT_EQ(axis->GetErrorText(), "NoError");
    EXPECT_FLOAT_EQ(static_cast<float>(axis->m_MotorTemperature.load()), 54.4f);
    EXPECT_EQ(io->m_InputWord.load(), 0x5Au);
    EXPECT_EQ(io->m_ErrorCode.load(), JointErrorCode{});
    EXPECT_EQ(protocol->m_SupplyVoltage.load(), 24000);
    std::string text, shortText;
    protocol->GetError(text, shortText);
    EXPECT_EQ(shortText, "NoError");

    // One line per dropped frame, none from the cycles that passed over them.
    const auto entries = log.Take();
    EXPECT_THAT(LogCapture::Texts(entries, Velkor::Logging::WARN),
                ElementsAre("KelmCANv2: axis response on ID 0x11 dropped: length 1, expected 8",
                            "KelmCANv2: I/O module response on ID 0x101 dropped: length 2, expected 8",
                            "KelmCANv2: main-board status on ID 0x06 dropped: length 3, expected 8",
                            "KelmCANv2: temperature frame on ID 0x13 dropped: length 5, expected 8",
                            "KelmCANv2: shutdown request on ID 0xFF dropped: length 2, expected 3 to 8"));
    EXPECT_THAT(LogCapture::Texts(entries, INFO), ElementsAre("CAN status changed: no error, cntHWError: 0"));

    // Once the last well-formed answer is two seconds old the module counts as dead.
    axis->m_LastResponseTicks = (std::chrono::steady_clock::now() - 2100ms).time_since_epoch().count();
    // Moving the stamp back by 2100 ms replaces a real wait. The module turns dead, but its
    // measured position is kept.
    Cycle();
    EXPECT_EQ(axis->m_ErrorCode.load(), ModuleDead);
    EXPECT_DOUBLE_EQ(axis->m_MeasuredPosition.load(), 1.5);

    // A well-formed answer is read again at once.
    responder.Axis(0x10, 0x00, 250, 0, 0x00);
    Cycle();
    EXPECT_DOUBLE_EQ(axis->m_MeasuredPosition.load(), 2.5);
    EXPECT_FALSE(axis->m_IsReferenced);
}

TEST_F(KelmCANV2CycleTest, ASilentBusIsDisconnectedAfter101Cycles)
{
    for (int cycle = 0; cycle < 100; ++cycle)
        protocol->SetJoints(state);
    EXPECT_TRUE(link->IsConnected());
    responder.Axis(0x10, 0, 0, 0, 0);
    protocol->SetJoints(state); // one fresh answer starts the count again
    link->Connect();            // from here on that answer no longer counts
    // Without the new connect time the answer would stay fresh for two seconds, and these quick
    // cycles would find it again and again, so no silence could build up.
    for (int cycle = 0; cycle < 100; ++cycle)
        protocol->SetJoints(state);
    EXPECT_TRUE(link->IsConnected());
    protocol->SetJoints(state);
    EXPECT_FALSE(link->IsConnected());
}

TEST_F(KelmCANV2CycleTest, ReferencingStatusEveryTenthCycleTemperaturesEvery101st)
{
    responder.AllFine(RobotIds());
    // Nine cycles leave the log empty and the tenth reports the alignment. Ready and referenced
    // were already true, and unchanged states give no line.
    for (int cycle = 1; cycle <= 9; ++cycle)
        Cycle();
    EXPECT_THAT(log.Texts(INFO), IsEmpty());
    Cycle();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: robot is aligned now"));

    Robot(1)->m_CheckReady = true;
    // Flags 0x00 take away ready, aligned and referenced at one module, which is enough to change
    // the state of the whole robot.
    responder.Axis(0x20, 0, 0, 0, 0x00);
    for (int cycle = 11; cycle <= 20; ++cycle)
        Cycle();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: axes are NOT ready", "KelmCANv2: robot is NOT aligned",
                                             "KelmCANv2: robot is NOT referenced"));
    EXPECT_FALSE(protocol->m_Referenced);

    responder.Temperatures(0x10, 256, 80);
    responder.Temperatures(0x20, 256, 80, 0x13);
    for (int cycle = 21; cycle <= 100; ++cycle)
        Cycle();
    // Cycle 100 has not read the temperatures yet, cycle 101 does: 256 * 0.3125 - 25.6 = 54.4 for
    // the motor and 80 * 0.3125 - 25.6 = -0.6 for the board.
    EXPECT_EQ(Robot(0)->m_MotorTemperature.load(), 0.0);
    Cycle();
    EXPECT_FLOAT_EQ(static_cast<float>(Robot(0)->m_MotorTemperature.load()), 54.4f);
    EXPECT_NEAR(Robot(0)->m_BoardTemperature.load(), -0.6, 1e-5);
    EXPECT_EQ(Robot(1)->m_MotorTemperature.load(), -1.0);
    EXPECT_EQ(Robot(1)->m_BoardTemperature.load(), -1.0);
}

// ---- digital I/O and measured joints ----

TEST_F(KelmCANV2CycleTest, DigitalSignalsFollowTheModulesPlaces)
{
    for (int j = 0; j < 6; ++j)
        protocol->AddDIOModule(CanId(0x100 + 0x10 * j), -1);
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    outputs[8] = true;   // robot axis 0, never sent
    outputs[12] = true;  // robot axis 3: none with two axes
    outputs[20] = true;  // module 0 bit 0
    outputs[27] = true;  // module 0 bit 7
    outputs[31] = true;  // module 1 bit 1
    outputs[63] = true;  // module 4 bit 3
    protocol->SetDigitalOutputs(outputs);
    const auto lists = protocol->GetModuleLists();
    EXPECT_EQ(lists->robot[0]->m_OutputWord.load(), 0x100u);
    // Module m owns outputs 20 + 10 * m to 27 + 10 * m: 20 and 27 are bits 0 and 7, together 0x81;
    // 31 is bit 1 of module 1; 63 is bit 3 of module 4. Module 5 would start at 70, past the last
    // signal, and stays 0.
    EXPECT_EQ(lists->dio[0]->m_OutputWord.load(), 0x81u);
    EXPECT_EQ(lists->dio[1]->m_OutputWord.load(), 0x02u);
    EXPECT_EQ(lists->dio[4]->m_OutputWord.load(), 0x08u);
    EXPECT_EQ(lists->dio[5]->m_OutputWord.load(), 0u);
    Events();
    const auto frames = Cycle();
    // The last byte holds the low eight bits of the output word, so 0x100 goes out as 00. Two
    // robot frames precede the modules, which makes frames[2] the first of them.
    EXPECT_EQ(frames[0], "0x10: 14 80 00 00 00 00 01 00");
    EXPECT_EQ(frames[2], "0x100: 14 00 00 00 00 00 01 81");
    EXPECT_EQ(frames[7], "0x150: 14 00 00 00 00 00 01 00");

    // Transmit now: the frames with output words at once, the counter unchanged.
    outputs[0] = true;
    outputs[20] = false;
    protocol->SetDigitalOutputs(outputs);
    protocol->SendDigitalOutputsNow();
    // Robot axis 0x20 is missing because with two axes the second carries no outputs. The frames
    // repeat counter 01 of the last cycle.
    EXPECT_THAT(Events(), ElementsAre("0x10: 14 80 00 00 00 00 01 01", "0x100: 14 00 00 00 00 00 01 80",
                                      "0x110: 14 00 00 00 00 00 01 02", "0x120: 14 00 00 00 00 00 01 00",
                                      "0x130: 14 00 00 00 00 00 01 00", "0x140: 14 00 00 00 00 00 01 08",
                                      "0x150: 14 00 00 00 00 00 01 00"));
    EXPECT_EQ(protocol->GetFrameCounter(), 1);

    // Inputs 20 + 10 j ... 27 + 10 j from modules 0 to 4.
    for (int j = 0; j < 6; ++j)
        responder.IO(0x100 + 0x10 * j, 0, static_cast<std::uint8_t>(0x81 + j));
    Cycle();
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    // Filling with true shows that the call also clears signals, not only sets them.
    inputs.fill(true);
    protocol->GetDigitalInputs(inputs);
    std::vector<int> high;
    for (int n = 0; n < 64; ++n)
        if (inputs[static_cast<std::size_t>(n)])
            high.push_back(n);
    // The input bytes run from 0x81 to 0x86. Module 2 has 0x83, bits 0, 1 and 7, hence 40, 41 and
    // 47; module 4 has 0x85, whose bit 7 would be signal 67 and is left out.
    EXPECT_THAT(high, ElementsAre(20, 27, 31, 37, 40, 41, 47, 52, 57, 60, 62));

    // Busy lists: nothing changes.
    {
        const auto held = HoldModulesElsewhere();
        outputs.fill(false);
        protocol->SetDigitalOutputs(outputs);
        std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> untouched{};
        untouched.fill(true);
        protocol->GetDigitalInputs(untouched);
        EXPECT_TRUE(untouched[0]);
        protocol->SendDigitalOutputsNow();
    }
    EXPECT_EQ(lists->robot[0]->m_OutputWord.load(), 0x101u);
    EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(KelmCANV2CycleTest, OutputsTenToNineteenNeedAFourthAxis)
{
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    outputs[10] = outputs[19] = true;
    Configure(KelmConfigXml(4, "0"));
    protocol->SetDigitalOutputs(outputs);
    // The fourth axis owns outputs 10 to 19: 10 is bit 0 and 19 is bit 9, together 0x201.
    EXPECT_EQ(protocol->GetModuleLists()->robot[3]->m_OutputWord.load(), 0x201u);

    // Without any robot axis nothing is written and nothing breaks.
    Configure(KelmConfigXml(0, "0"));
    protocol->SetDigitalOutputs(outputs);
    protocol->SendDigitalOutputsNow();
    EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(KelmCANV2CycleTest, MeasuredJointsGoToTheirSlots)
{
    ExternalAxis external;
    external.ID = 0x90;
    external.GearScale = 100.0;
    protocol->AddExternalJoint(external, -1);
    protocol->AddTool(CanId(0xC8), 100.0f, 0.0f, -1);
    protocol->AddPlatform(2);
    const auto lists = protocol->GetModuleLists();
    lists->robot[0]->m_MeasuredPosition = 1.0;
    lists->robot[1]->m_MeasuredPosition = 2.0;
    lists->external[0]->m_MeasuredPosition = 6.0;
    lists->tool[0]->m_MeasuredPosition = 7.0;
    lists->platform[1]->m_MeasuredPosition = 8.0;
    RobotState measured;
    // The -1 marks slots without an axis. Two robot axes fill 0 and 1 and external number 0 fills
    // 6; slots 2 to 5, 7 and 8 must keep the mark.
    measured.jointsCurrent.fill(-1.0f);
    protocol->GetJoints(&measured);
    EXPECT_THAT(measured.jointsCurrent, ElementsAre(1, 2, -1, -1, -1, -1, 6, -1, -1));
    EXPECT_EQ(measured.toolCurrent[0], 7.0f);
    EXPECT_EQ(measured.platformCurrent[1], 8.0f);
    {
        const auto held = HoldModulesElsewhere();
        // A new RobotState starts with zeros, so a 1 in slot 0 would betray a copy made despite
        // the busy lists.
        RobotState untouched;
        protocol->GetJoints(&untouched);
        EXPECT_EQ(untouched.jointsCurrent[0], 0.0f);
    }
    protocol->GetJoints(nullptr);
}

} // namespace
