/*
 * Checks the commands KelmCANV2 sends, by comparing the exact order of frames and pauses and the
 * log lines with what each call should give. The fixture connects a link for six robot axes, and a
 * test then calls the protocol and takes the recorded events and log texts. Taking them also
 * empties them, so tests drop what their preparation produced before the call they check. The last
 * test instead runs list changes, received frames and readers on three threads at once.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KelmCANV2TestSupport.h"
#include "hardware/AxisModuleSimulation.h"

namespace {

using namespace Velkor::Hardware;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::KelmConfigXml;
using VelkorTest::LogCapture;

class KelmCANV2CommandTest : public VelkorTest::KelmCANV2Test {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the steps after it use its link and log. Dropping the
        // log lines here lets each test start connected and with an empty log.
        KelmCANV2Test::SetUp();
        Configure(KelmConfigXml());
        link->Connect();
        log.Take();
    }

    // The frames expected for every module id, each followed by a pause.
    static std::vector<std::string> EachWithPause(const std::vector<int>& ids, const std::string& bytes, int pause)
    {
        std::vector<std::string> expected;
        for (const int id : ids) {
            expected.push_back(CanId(id).to_string() + ": " + bytes);
            expected.push_back("pause " + std::to_string(pause));
        }
        return expected;
    }

    // The ids of the six axes from KelmConfigXml(), in the order the protocol sends to them.
    const std::vector<int> robotIds{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
};

TEST_F(KelmCANV2CommandTest, ConnectPingsEveryModule)
{
    // The fixture has already connected the link, so it is taken down first to let Connect() do
    // the work.
    link->Disconnect();
    protocol->AddDIOModule(CanId(0x100), -1);
    protocol->AddDIOModule(CanId(0x110), -1);
    log.Take();
    protocol->Connect();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: Connecting...", "KelmCANv2: Connection succeeded",
                                             "KelmCANv2: Sending Ping to 8 modules..."));
    // Pings have their pause before the frame, so EachWithPause, which puts it after, does not
    // fit. Six axes and two I/O modules make the eight in the log line.
    std::vector<std::string> expected;
    for (const int id : {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x100, 0x110}) {
        expected.push_back("pause 5000");
        expected.push_back(CanId(id).to_string() + ": 01 CC");
    }
    EXPECT_EQ(Events(), expected);
    EXPECT_TRUE(protocol->GetConnectionStatus());

    protocol->Disconnect();
    EXPECT_FALSE(protocol->GetConnectionStatus());
    // With a link that refuses, Connect() must stop after the failure line and send no ping.
    link->SetConnectResult(false);
    protocol->Connect();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: Connecting...", "KelmCANv2: No connection!"));
    EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(KelmCANV2CommandTest, EnablingSendsToEveryModuleEveryTime)
{
    protocol->AddDIOModule(CanId(0x100), -1);
    Events();
    std::vector<int> all = robotIds;
    all.push_back(0x100);
    protocol->EnableMotors(true);
    EXPECT_EQ(Events(), EachWithPause(all, "01 09", 2000));
    // Motors that are already on must not shorten the second call: the enable frame goes to all
    // seven modules again.
    SwitchMotorsOn();
    protocol->EnableMotors(true);
    EXPECT_EQ(Events(), EachWithPause(all, "01 09", 2000));
    protocol->EnableMotors(false);
    EXPECT_EQ(Events(), EachWithPause(all, "01 0A", 2000));
}

TEST_F(KelmCANV2CommandTest, MotorsCountAsOnOnlyWhenEveryModuleReportsNoError)
{
    // A protocol without modules must not count as enabled, although no module reports an error;
    // an I/O module without error does not change that.
    auto bare = MakeProtocol(2);
    EXPECT_FALSE(bare->IsMotorsEnabled());
    bare->AddDIOModule(CanId(0x20), -1);
    bare->GetModuleLists()->dio[0]->m_ErrorCode = JointErrorCode{};
    EXPECT_FALSE(bare->IsMotorsEnabled()) << "I/O modules alone";

    EXPECT_FALSE(protocol->IsMotorsEnabled());
    SwitchMotorsOn();
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    // An axis in zero torque mode counts as not enabled even without an error. The mode is put
    // back afterwards so that the next check depends on the error code alone.
    protocol->GetModuleLists()->robot[3]->m_ControlMode = AxisModule::ZERO_TORQUE_CONTROL;
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    protocol->GetModuleLists()->robot[3]->m_ControlMode = AxisModule::POSITION_CONTROL;
    protocol->GetModuleLists()->robot[5]->m_ErrorCode = NotReady;
    EXPECT_FALSE(protocol->IsMotorsEnabled());
}

TEST_F(KelmCANV2CommandTest, ResetClearsReferencingAndResetsEveryModule)
{
    // The flags are set by hand, so the test sees ResetError() clear them without a referencing
    // run.
    for (const auto& axis : protocol->GetModuleLists()->robot)
        axis->m_IsReferencing = true;
    protocol->ResetError();
    EXPECT_EQ(Events(), EachWithPause(robotIds, "01 06", 2000));
    EXPECT_FALSE(protocol->IsReferencing());
}

TEST_F(KelmCANV2CommandTest, AlignmentHoldsTheModuleListsThroughout)
{
    // Four robot axes and one external axis replace the usual six, so robotIds does not apply
    // here.
    Configure(KelmConfigXml(4));
    ExternalAxis external;
    external.ID = 0x90;
    external.GearScale = 1.0;
    protocol->AddExternalJoint(external, -1);
    log.Take();
    Events();
    std::vector<bool> busyDuringPauses;
    // The sleep function runs in the middle of the alignment, which makes it the place to probe
    // the lock. Collect() comes first so that frames sent before this pause are listed ahead of
    // it. The attempt is made on another thread, because the aligning thread may hold the lock
    // itself; failing to get it is recorded as true.
    protocol->SetSleepFunction([&](std::chrono::microseconds pause) {
        Collect();
        events.push_back("pause " + std::to_string(pause.count()));
        busyDuringPauses.push_back(
            !std::async(std::launch::async, [&] { return protocol->TryLockModules().owns_lock(); }).get());
    });
    protocol->AlignMotors();
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("KelmCANv2: Starting to align motors", "KelmCANv2: Aligning robot axis motor 0",
                            "KelmCANv2: Aligning robot axis motor 1", "KelmCANv2: Aligning robot axis motor 2",
                            "KelmCANv2: Aligning robot axis motor 3", "KelmCANv2: Aligning external axis motor 0"));
    std::vector<std::string> expected;
    for (const int id : {0x10, 0x20, 0x30, 0x40, 0x90}) {
        // Each motor gets the same frame twice, with 10 ms after the first and 2 s after the
        // second.
        const std::string frame = CanId(id).to_string() + ": 01 0C 3C 96 64 32";
        for (const std::string& event : {frame, std::string("pause 10000"), frame, std::string("pause 2000000")})
            expected.push_back(event);
    }
    EXPECT_EQ(Events(), expected);
    // Five motors with two pauses each give ten probes, and the lists must have been locked in
    // every one.
    EXPECT_EQ(busyDuringPauses, std::vector<bool>(10, true));
}

TEST_F(KelmCANV2CommandTest, ReferencingStartsOnlyOnAnAxisWithoutError)
{
    // The simulation axis has the id of a configured axis, yet its type decides: it is refused
    // with the same line as a null pointer.
    protocol->ReferenceSingleJoint(std::make_shared<AxisModuleSimulation>(CanId(0x10)));
    protocol->ReferenceSingleJoint(nullptr);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: Could not reference axis: wrong module type",
                                              "KelmCANv2: Could not reference axis: wrong module type"));

    const auto axis = protocol->GetModuleLists()->robot[0];
    // An axis with an error must be refused before any frame goes out and before its referencing
    // flag is set.
    axis->m_ErrorCode = MotorNotEnabled;
    protocol->ReferenceSingleJoint(axis);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: Can not reference joint with ID 0x10, error code 4"));
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_FALSE(axis->m_IsReferencing);

    axis->m_ErrorCode = JointErrorCode{};
    protocol->ReferenceSingleJoint(axis);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: Starting to reference joint with ID 0x10"));
    // The start frame is sent twice, with a pause after each.
    EXPECT_THAT(Events(), ElementsAre("0x10: 01 0B", "pause 2000", "0x10: 01 0B", "pause 2000"));
    EXPECT_TRUE(axis->m_IsReferencing);
}

TEST_F(KelmCANV2CommandTest, ZeroAndRestartNeedAConnection)
{
    // Without a link each of the three commands must log one error and do nothing else.
    link->Disconnect();
    const auto axis = protocol->GetModuleLists()->robot[1];
    protocol->SetToZeroPos(axis);
    protocol->SetPlatformJointsToZeroPos();
    protocol->RestartMotorController(0u);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: Could not set joint with ID 0x20 to zero: not connected",
                                              "KelmCANv2: Could not set platform to zero: not connected",
                                              "KelmCANv2: Can not restart motor controller before connecting."));

    link->Connect();
    protocol->AddPlatform(1);
    Events();
    log.Take();
    protocol->SetToZeroPos(axis);
    // An axis of the wrong type adds neither a frame nor an INFO line, so 0x30 is absent from both
    // lists below.
    protocol->SetToZeroPos(std::make_shared<AxisModuleSimulation>(CanId(0x30)));
    protocol->SetPlatformJointsToZeroPos();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: Setting joint with ID 0x20 to zero...",
                                             "KelmCANv2: Setting platform joints to zero pos..."));
    EXPECT_THAT(Events(), ElementsAre("0x20: 01 08 7D 00", "pause 500", "0x20: 01 08 7D 00", "pause 1000",
                                      "0xA0: 01 08 7D 00", "pause 500", "0xA0: 01 08 7D 00", "pause 1000"));

    // Six robot axes and one platform axis have the indexes 0 to 6; index 9 must be ignored, not
    // read past the end.
    protocol->RestartMotorController(9u); // past the seven axes
    EXPECT_THAT(Events(), IsEmpty());
    // The platform is taken out again so that the restart below covers just the six robot axes.
    protocol->AddPlatform(0);
    Events();
    log.Take();

    protocol->RestartModules();
    // The reset frames go to all axes first; after that each axis gets its restart frame twice,
    // with one pause between the two and none after the second.
    std::vector<std::string> expected = EachWithPause(robotIds, "01 06", 2000);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < robotIds.size(); ++i) {
        const std::string frame = CanId(robotIds[i]).to_string() + ": 01 CF";
        expected.insert(expected.end(), {frame, "pause 10000", frame});
        lines.push_back("KelmCANv2: Sent restart request to motor controller " + std::to_string(i));
    }
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(log.Texts(INFO), lines);
}

TEST_F(KelmCANV2CommandTest, ListChangesMeetReadersAndReceivedFrames)
{
    // Sleeps return at once, so the changer gets through many rounds in the half second the test
    // runs.
    protocol->SetSleepFunction([](std::chrono::microseconds) {});
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int round = 0; !stop.load(); ++round) {
            ExternalAxis external;
            // The ids rotate at different rates, three for external axes and four for I/O modules,
            // so successive rounds meet different lists. 0x92, for example, comes in rounds 2, 5
            // and 8.
            external.ID = 0x90 + round % 3;
            external.GearScale = 1.0;
            protocol->AddExternalJoint(external, -1);
            protocol->AddTool(CanId(0xC8), 1.0f, 0.0f, -1);
            protocol->AddDIOModule(CanId(0x100 + round % 4), round % 2 == 0 ? -1 : 0);
            protocol->SetDIOModules({0x100, 0x110});
            protocol->RemoveExternalJoint(-1);
            protocol->RemoveTool(0);
            protocol->RemoveDIOModule(-1);
            protocol->EnableMotors(round % 2 == 0);
            protocol->ResetError();
        }
    });
    // Apart from 0x11, these ids are ones the changer also gives to modules, so frames arrive
    // while such modules come and go.
    std::thread injector([&] {
        while (!stop.load())
            for (const int id : {0x11, 0x91, 0x100, 0x92, 0x101})
                link->Receive(CanId(id), {0x14, 0, 0, 0, 0, 0, 0, 0});
    });
    std::array<JointErrorCode, HardwareProtocol::REPORT_SIZE> codes{};
    std::array<bool, HardwareProtocol::REPORT_SIZE> referenced{};
    bool all = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    long reads = 0;
    while (std::chrono::steady_clock::now() < end) {
        // The lists are fetched once per pass and the checks below use that one pointer, so the
        // numbers must agree even if the changer replaces the lists meanwhile.
        const auto lists = protocol->GetModuleLists();
        // The changer uses just three external ids and leaves the robot axes alone, hence at most
        // three here and exactly six there.
        EXPECT_LE(lists->external.size(), 3u);
        EXPECT_EQ(lists->robot.size(), 6u);
        unsigned modules = 0;
        // The modules visited with a valid id must add up to the count the same lists report.
        lists->ForEachModule([&](const auto& module) { modules += module->m_CanId.GetId() >= 0 ? 1 : 0; });
        EXPECT_EQ(modules, lists->ModuleCount());
        // The results of these calls are not compared, since they change with timing; they are
        // made to run against the two other threads.
        protocol->GetErrorCodes(codes);
        protocol->GetReferenceStatus(referenced, all);
        protocol->IsMotorsEnabled();
        ++reads;
    }
    // Both threads loop until this is set, so it must come before the joins, which would otherwise
    // wait forever.
    stop = true;
    changer.join();
    injector.join();
    EXPECT_GT(reads, 0);
}

} // namespace
