// The SDO client: object table, requests and downloads, and the decoding of
// SDO answers, status words and emergencies.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "canopen/AddStringWithSeparator.h"
#include "canopen/HardwareProtocolCANopenSDO.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "support/BoundedThread.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/FakeCanInterface.h"
#include "support/FakeCanSocketBackend.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "CanOpenTestSupport.h"

namespace {

using namespace VelkorTest;
using Velkor::Hardware::AxisModuleCanOpen;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::DigitalIOModuleCanOpen;
using Velkor::Hardware::HardwareProtocolCANopenSDO;
using Velkor::Hardware::JointErrorCode;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

// An SDO server frame: command, object, sub-index and a 32-bit value.
CanMessage Answer(int node, std::uint8_t command, int index, int subIndex, std::uint32_t value)
{
    return FakeCanInterface::Frame(0x580 + node, {command, static_cast<std::uint8_t>(index),
                                                  static_cast<std::uint8_t>(index >> 8),
                                                  static_cast<std::uint8_t>(subIndex), static_cast<std::uint8_t>(value),
                                                  static_cast<std::uint8_t>(value >> 8),
                                                  static_cast<std::uint8_t>(value >> 16),
                                                  static_cast<std::uint8_t>(value >> 24)});
}

CanMessage Upload(int node, int index, int subIndex, std::uint32_t value)
{
    return Answer(node, 0x43, index, subIndex, value);
}

class SdoTest : public ::testing::Test {
protected:
    void SetUp() override { link->Connect(); }
    // The frames written once the queues are served as the cycle serves
    // them (requests to one node go out spaced).
    std::vector<CanMessage> Sent()
    {
        EXPECT_TRUE(WaitUntil(
            [&] {
                sdo.ServeQueues();
                return sdo.Idle();
            },
            HANG_BOUND));
        return link->TakeWritten();
    }

    std::shared_ptr<FakeCanInterface> link = std::make_shared<FakeCanInterface>();
    HardwareProtocolCANopenSDO sdo{link, false};
    std::shared_ptr<AxisModuleCanOpen> drive = std::make_shared<AxisModuleCanOpen>(CanId(3));
    std::shared_ptr<DigitalIOModuleCanOpen> io = std::make_shared<DigitalIOModuleCanOpen>(CanId(4));
};

TEST(SdoTableTest, TheTableHoldsEveryObjectOnceInItsWidth)
{
    // index, first and last sub-index, bytes: the object list, written out on its own.
    struct Range {
        int index, first, last, bytes;
    };
    std::vector<Range> ranges = {
        {0x1001, 0, 0, 1},    {0x1003, 0, 0, 1},    {0x1003, 1, 8, 4},    {0x1008, 0, 0x20, 1},
        {0x100A, 0, 0x20, 1}, {0x2039, 1, 4, 4},    {0x2052, 0, 0, 4},    {0x3240, 1, 2, 4},
        {0x3240, 6, 6, 4},    {0x3243, 1, 1, 4},    {0x3701, 0, 0, 2},    {0x4014, 1, 3, 4},
        {0x6000, 0, 8, 1},    {0x6200, 0, 8, 1},    {0x6040, 0, 0, 2},    {0x6041, 0, 0, 2},
        {0x6060, 0, 0, 1},    {0x6061, 0, 0, 1},    {0x6062, 0, 0, 4},    {0x6063, 0, 0, 4},
        {0x6064, 0, 0, 4},    {0x6065, 0, 0, 4},    {0x6066, 0, 0, 2},    {0x607A, 0, 0, 4},
        {0x607B, 1, 2, 4},    {0x607D, 1, 2, 4},    {0x6081, 0, 0, 4},    {0x6083, 0, 0, 4},
        {0x6084, 0, 0, 4},    {0x607C, 0, 0, 4},    {0x6098, 0, 0, 1},    {0x6099, 1, 2, 4},
        {0x60A9, 0, 0, 4},    {0x60C1, 1, 1, 4},    {0x60C2, 1, 2, 1},    {0x60C4, 6, 6, 1},
        {0x60F2, 0, 0, 2},    {0x60FF, 0, 0, 4},
    };
    for (int index : {0x1600, 0x1601, 0x1A00, 0x1A01, 0x1A02, 0x1A03}) {
        ranges.push_back({index, 0, 0, 1});
        ranges.push_back({index, 1, 4, 4});
    }
    for (int index : {0x1400, 0x1401, 0x1800, 0x1801, 0x1802, 0x1803}) {
        ranges.push_back({index, 1, 1, 4});
        ranges.push_back({index, 2, 2, 1});
        if (index >= 0x1800)
            ranges.push_back({index, 3, 3, 2});
    }
    ranges.insert(ranges.end(), {{0x1017, 0, 0, 2}, {0x3202, 0, 0, 4}, {0x320A, 3, 4, 4}, {0x3212, 1, 1, 1}});

    HardwareProtocolCANopenSDO sdo(std::make_shared<FakeCanInterface>(), false);
    const auto& table = sdo.parameters;
    ASSERT_EQ(table.size(), 186u);
    std::size_t n = 0;
    for (const Range& range : ranges)
        for (int sub = range.first; sub <= range.last; ++sub, ++n) {
            ASSERT_LT(n, table.size());
            EXPECT_EQ(table[n].index, range.index) << n;
            EXPECT_EQ(table[n].subIndex, sub) << n;
            EXPECT_EQ(table[n].sizeCode + 1, range.bytes) << std::hex << range.index << ":" << sub;
        }
    EXPECT_EQ(n, 186u);
    std::set<std::pair<int, int>> pairs;
    for (const auto& entry : table)
        EXPECT_TRUE(pairs.insert({entry.index, entry.subIndex}).second);

    auto name = [&](int index, int sub) {
        for (const auto& entry : table)
            if (entry.index == index && entry.subIndex == sub)
                return entry.name;
        return std::string();
    };
    EXPECT_EQ(name(0x1A02, 2), "Transmit PDO 3 Mapping - 2nd Object");
    EXPECT_EQ(name(0x1800, 1), "Transmit PDO 1 Communication Parameter - COD-ID");
    EXPECT_EQ(name(0x1800, 3), "Transmit PDO 1 Communication Parameter - Inhibit Time");
    EXPECT_EQ(name(0x1601, 0), "Receive PDO 2 Mapping - Nr of objects");
    EXPECT_EQ(name(0x6041, 0), "Statusword");
    EXPECT_EQ(name(0x100A, 0x20), "Manufacturer Software Version");
    EXPECT_EQ(name(0x3212, 1), "Motor Drive Flags - Legacy Power Mode");
}

TEST_F(SdoTest, RequestsAndDownloadsAreSingleEightByteFrames)
{
    LogCapture log;
    sdo.RequestSDO(5, 0x6041, 0);
    sdo.RequestSDO(130, 0x6041, 0);
    for (int index : {0x6044, 0x6078, 0x6082})
        sdo.RequestSDO(5, index, 0);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"RequestSDO Error: index 0x6044 with subindex 0 not defined!",
                                                         "RequestSDO Error: index 0x6078 with subindex 0 not defined!",
                                                         "RequestSDO Error: index 0x6082 with subindex 0 not defined!"}));
    struct Download {
        std::function<void()> send;
        int id;
        Bytes data;
    };
    const std::vector<Download> downloads = {
        {[&] { sdo.SendSDO(5, 0x6040, 0, 0x000F); }, 0x605, {0x2B, 0x40, 0x60, 0x00, 0x0F, 0x00, 0x00, 0x00}},
        {[&] { sdo.SendSDO(5, 0x3701, 0, static_cast<std::uint32_t>(-1)); }, 0x605,
         {0x2B, 0x01, 0x37, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
        {[&] { sdo.SendSDO(5, 0x60C2, 2, static_cast<std::uint32_t>(-3)); }, 0x605,
         {0x2F, 0xC2, 0x60, 0x02, 0xFD, 0x00, 0x00, 0x00}},
        {[&] { sdo.SendSDO(7, 0x2000, 1, 3, 0x12345678); }, 0x607, {0x27, 0x00, 0x20, 0x01, 0x78, 0x56, 0x34, 0x00}},
        {[&] { sdo.SendSDO(7, 0x2000, 1, 4, 0x12345678); }, 0x607, {0x23, 0x00, 0x20, 0x01, 0x78, 0x56, 0x34, 0x12}},
        {[&] { sdo.SendSDO(7, 0x2000, 1, 1, 0x12345678); }, 0x607, {0x2F, 0x00, 0x20, 0x01, 0x78, 0x00, 0x00, 0x00}},
    };
    auto written = Sent();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].GetId().GetId(), 0x605);
    EXPECT_EQ(Data(written[0]), (Bytes{0x40, 0x41, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(written[1].GetId().GetId(), 0x682);
    for (const Download& download : downloads) {
        download.send();
        written = Sent();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].GetId().GetId(), download.id);
        EXPECT_EQ(Data(written[0]), download.data);
    }

    sdo.SendSDO(5, 0x6082, 0, 1);
    sdo.SendSDO(5, 0x6040, 0, 0, 1);
    sdo.SendSDO(5, 0x6040, 0, 5, 1);
    EXPECT_TRUE(link->TakeWritten().empty());
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"ERROR - could not find SDO 0x6082, subindex 0 in list!"});
    EXPECT_TRUE(log.Take().empty());
    sdo.verbose = true;
    sdo.SendSDO(5, 0x6040, 0, 5, 0x0F);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"Send SDO ID: 0x05 Index: 0x6040:00 value: 0x0000000F"});
}

TEST(SdoSocketTest, ANodeIdBeyondTheStandardIdentifiersIsRefusedByTheLink)
{
    auto backend = std::make_shared<FakeCanSocketBackend>();
    auto link = std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(2048, backend);
    ASSERT_TRUE(link->Connect());
    can_frame frame{};
    ASSERT_EQ(backend->PeerReceive(frame), sizeof(can_frame)); // the link's own frame at connect
    HardwareProtocolCANopenSDO sdo(link, false);
    LogCapture log;
    sdo.RequestSDO(1024, 0x6041, 0); // COB-ID 0xA00
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "SocketCAN: frame not sent, ID 2560 or length 8 outside 0..2047 and 0..8"));
    sdo.RequestSDO(5, 0x6041, 0);
    ASSERT_EQ(backend->PeerReceive(frame), sizeof(can_frame));
    EXPECT_EQ(frame.can_id, 0x605u);
    EXPECT_EQ(frame.can_dlc, 8);
    link->Disconnect();
}

TEST_F(SdoTest, AbortsAreLoggedAndDecodeNothing)
{
    drive->profile = AxisModuleCanOpen::IPO;
    drive->deviceName[4] = 'X';
    LogCapture log;
    sdo.ParseSDOAnswer(drive, FakeCanInterface::Frame(0x583, {0x80, 0x44, 0x60, 0x00, 0x00, 0x00, 0x02, 0x06}));
    sdo.ParseSDOAnswer(drive, Answer(3, 0x80, 0x6060, 0, 0x06090030));
    sdo.ParseSDOAnswer(drive, Answer(3, 0x80, 0x6041, 0, 0x06090011));
    sdo.ParseSDOAnswer(drive, Answer(3, 0x80, 0x1008, 5, 0x06090011));
    EXPECT_EQ(log.Texts(ERROR),
              (std::vector<std::string>{
                  "CANopen SDO ERROR: object not existing (object: 0x6044, subindex: 0, device ID: 3)",
                  "CANopen SDO ERROR: unknown error: 6090030 (object: 0x6060, subindex: 0, device ID: 3)",
                  "CANopen SDO ERROR: subindex not existing (object: 0x6041, subindex: 0, device ID: 3)"}));
    EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::IPO);
    EXPECT_EQ(drive->statusWord.load(), 0);
    EXPECT_EQ(drive->GetErrorText(), "na");
    EXPECT_EQ(drive->deviceName[4].load(), 0);
    EXPECT_TRUE(link->TakeWritten().empty());

    // A download confirmation changes nothing.
    sdo.ParseSDOAnswer(drive, Answer(3, 0x60, 0x6060, 0, 0x08));
    EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::IPO);
    EXPECT_TRUE(log.Take().empty());

    const std::vector<std::pair<std::uint32_t, std::string>> texts = {
        {0x05030000, "toggle bit not changed (missing message)"},
        {0x08000022, "data cannot be read ot stored in this state"},
        {0x06010002, "read only entry"},
    };
    for (const auto& [code, text] : texts)
        EXPECT_EQ(sdo.ParseSDOError(drive, Answer(3, 0x80, 0x1017, 0, code)),
                  text + " (object: 0x1017, subindex: 0, device ID: 3)");
    // Only a PDO's own object is said to be one.
    EXPECT_EQ(sdo.ParseSDOError(drive, Answer(3, 0x80, 0x1800, 1, 0x08000022)),
              "data cannot be read ot stored in this state (could not configure PDO) (object: 0x1800, subindex: 1, "
              "device ID: 3)");
    EXPECT_EQ(sdo.ParseSDOError(drive, Answer(3, 0x80, 0x100A, 1, 0x06020000)), "");
}

TEST_F(SdoTest, StatusWordsNameTheDriveStateAndShowItAlive)
{
    const std::vector<std::pair<std::uint16_t, std::string>> states = {
        {0x0637, "operation_enabled"},      {0x0250, "switch_on_disabled"}, {0x0218, "fault"},
        {0x0000, "not_ready_to_switch_on"}, {0x0021, "ready_to_switch_on"}, {0x0001, "start_up"},
        {0x0233, "switched_on"},            {0x0217, "quick_stop_active"},  {0x021F, "fault_reaction_active"},
    };
    sdo.verbose = true;
    for (const auto& [word, name] : states) {
        drive->m_ErrorCode = Velkor::Hardware::ModuleDead;
        LogCapture log;
        sdo.ParseSDOAnswer(drive, Upload(3, 0x6041, 0, word));
        EXPECT_EQ(drive->statusWord.load(), word);
        EXPECT_EQ(drive->GetErrorText(), name);
        EXPECT_EQ(AxisModuleCanOpen::DriveStateName(drive->driveState.load()), name);
        EXPECT_EQ(drive->m_ErrorCode.load(), JointErrorCode{});
        char line[80];
        std::snprintf(line, sizeof line, "Status ID: 0x03 Code: 0x%04X value: %s", word, name.c_str());
        EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{line});
    }
    EXPECT_STREQ(sdo.ParseStatusWord(drive, 0x0637), "operation_enabled");
    EXPECT_TRUE(drive->is_enabled());
}

TEST_F(SdoTest, HomingIsSupervisedInTheHomingProfilesOnly)
{
    drive->profile = AxisModuleCanOpen::Homing;
    drive->actualProfile = AxisModuleCanOpen::Homing; // the drive reports homing mode
    drive->homingStatusBits = 0xFFFF;
    drive->limitSwitchErrorOptionCode = -1;
    LogCapture log;
    sdo.ParseStatusWord(drive, 0x0237);
    EXPECT_EQ(drive->homingState.load(), 4);
    sdo.ParseStatusWord(drive, 0x0237);
    sdo.ParseStatusWord(drive, 0x1637);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"Joint 0x03: Homing active", "Joint 0x03: Homing done",
                                                         "CANopen: Homing finished joint 0x03"}));
    EXPECT_EQ(drive->homingState.load(), 5);
    EXPECT_TRUE(drive->m_IsReferenced.load());
    auto written = Sent();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(Data(written[0]), (Bytes{0x40, 0x64, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(Data(written[1]), (Bytes{0x2B, 0x01, 0x37, 0x00, 0xFF, 0xFF, 0, 0}));
    sdo.ParseStatusWord(drive, 0x1637);
    EXPECT_TRUE(link->TakeWritten().empty());
    EXPECT_TRUE(log.Take().empty());
    // The drive leaving operation enabled after its run done says nothing more of it.
    sdo.ParseStatusWord(drive, 0x0633);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(drive->homingState.load(), 5);

    struct Case {
        std::uint16_t word;
        int state;
        Velkor::Logging::LogLevel level;
        std::string line;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {0x1237, 6, INFO, "Joint 0x03: Homing confirmed but target not reached", 2},
        {0x0637, 4, INFO, "Joint 0x03: Homing interrupted or not started", 0},
        {0x2237, 7, ERROR, "Joint 0x03: Homing error, motor still moving", 0},
        {0x2637, 7, ERROR, "Joint 0x03: Homing error, motor stopped", 0},
    };
    for (const Case& c : cases) {
        // Each a run of its own, as its set-up leaves it.
        drive->profile = AxisModuleCanOpen::HomingSetToZero;
        drive->homingState = AxisModuleCanOpen::HOMING_REQUESTED;
        drive->homingStatusBits = 0xFFFF;
        drive->homingArmed = true;
        sdo.ParseStatusWord(drive, c.word);
        EXPECT_EQ(drive->homingState.load(), c.state);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), c.level, c.line));
        EXPECT_EQ(Sent().size(), c.frames);
    }

    drive->profile = AxisModuleCanOpen::CSP;
    drive->homingStatusBits = 0xFFFF;
    drive->homingState = 1;
    sdo.ParseStatusWord(drive, 0x1637);
    EXPECT_EQ(drive->homingStatusBits.load(), 0xFFFF);
    EXPECT_EQ(drive->homingState.load(), 1);
    EXPECT_TRUE(log.Take().empty());

    // Right after a homing set-up: bit 12 of a late frame of the
    // interpolation mode, or a homing attained still on its way from an
    // earlier run, or outside operation enabled, references nothing. The
    // run's own confirmation follows a status word without it.
    drive->profile = AxisModuleCanOpen::Homing;
    drive->homingStatusBits = 0xFFFF;
    drive->homingArmed = false;
    drive->m_IsReferenced = false;
    link->TakeWritten();
    drive->actualProfile = AxisModuleCanOpen::IPO;
    sdo.ParseStatusWord(drive, 0x1637);
    drive->actualProfile = AxisModuleCanOpen::Homing;
    sdo.ParseStatusWord(drive, 0x1637);
    EXPECT_FALSE(drive->m_IsReferenced.load());
    sdo.ParseStatusWord(drive, 0x1250); // switch on disabled
    EXPECT_FALSE(drive->m_IsReferenced.load());
    EXPECT_EQ(drive->homingState.load(), 4);
    EXPECT_TRUE(link->TakeWritten().empty());
    sdo.ParseStatusWord(drive, 0x1637);
    EXPECT_TRUE(drive->m_IsReferenced.load());
    EXPECT_EQ(drive->homingState.load(), 5);
}

TEST_F(SdoTest, CommunicationAndManufacturerObjects)
{
    LogCapture log;
    sdo.ParseSDOAnswer(drive, FakeCanInterface::Frame(0x583, {0x4F, 0x01, 0x10, 0x00, 0x09, 0, 0, 0}));
    EXPECT_EQ(drive->errorRegister.load(), 0x09);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"CANopen: Error #0 at joint 0x03: class='GEN_TEMP' "
                                                        "number='unknown 0xff' code='unknown 0xffff'"});
    auto written = link->TakeWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(Data(written[0]), (Bytes{0x40, 0x03, 0x10, 0x01, 0, 0, 0, 0}));

    sdo.ParseSDOAnswer(drive, Upload(3, 0x1003, 0, 2));
    EXPECT_EQ(drive->errorCount.load(), 2);
    for (int sub : {0, 0x21})
        sdo.ParseSDOAnswer(drive, Upload(3, 0x1008, sub, 'A'));
    for (int n = 0; n < 33; ++n)
        EXPECT_EQ(drive->deviceName[static_cast<std::size_t>(n)].load(), 0);
    const std::string version = "FIR-v1650";
    for (std::size_t n = 0; n < version.size(); ++n)
        sdo.ParseSDOAnswer(drive, Upload(3, 0x100A, static_cast<int>(n + 1), static_cast<std::uint8_t>(version[n])));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x1008, 1, 0x07));
    EXPECT_EQ(Velkor::Hardware::CanOpenModule::Text(drive->softwareVersion), version);
    EXPECT_EQ(drive->deviceName[0].load(), 0);

    log.Take();
    sdo.ParseSDOAnswer(drive, Upload(3, 0x3202, 0, 0x41));
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"CANopen: Joint 0x03 in closed loop mode",
                                                         "CANopen: Joint 0x03 is in BLDC mode"}));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x3202, 0, 0));
    const auto entries = log.Take();
    EXPECT_EQ(LogCapture::Texts(entries, INFO), std::vector<std::string>{"CANopen: Joint 0x03 in open loop mode"});
    EXPECT_EQ(LogCapture::Texts(entries, WARN),
              std::vector<std::string>{
                  "CANopen: WARNING! Open loop current reduction not enabled for joint 0x03. Is this intended?"});
    sdo.ParseSDOAnswer(drive, Upload(3, 0x3243, 1, 2));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x3701, 0, 0xFFFE));
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{"CANopen: Got homing capture mode for joint with ID 0x03: falling edge",
                                        "CANopen: Got limit switch error option code of joint with ID 0x03: -2"}));
    EXPECT_EQ(drive->limitSwitchErrorOptionCode.load(), -2);
    sdo.ParseSDOAnswer(drive, Upload(3, 0x4014, 1, 24000));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x4014, 3, 355));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x4014, 2, 99999));
    EXPECT_NEAR(drive->m_SupplyVoltage.load(), 24.0, 1e-5);
    EXPECT_NEAR(drive->m_BoardTemperature.load(), 35.5, 1e-5);

    // The I/O node ignores the drive objects.
    sdo.ParseSDOAnswer(io, Upload(4, 0x4014, 1, 24000));
    EXPECT_EQ(io->m_ErrorCode.load(), Velkor::Hardware::ModuleDead);
}

TEST_F(SdoTest, DriveProfileObjects)
{
    drive->profile = AxisModuleCanOpen::IPO;
    LogCapture log;
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6061, 0, 7));
    EXPECT_TRUE(log.Take().empty());
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6061, 0, 8));
    EXPECT_EQ(log.Texts(INFO),
              std::vector<std::string>{"CANopen: Actual profile 3 of joint 0x03 does not match target profile 2."});
    EXPECT_EQ(drive->actualProfile.load(), AxisModuleCanOpen::CSP);
    const std::vector<std::pair<std::uint8_t, int>> modes = {{1, 1}, {3, 4}, {6, 6}, {7, 2}, {8, 3},
                                                             {9, 5}, {0, 0}, {2, 0}, {0xFF, 0}};
    for (const auto& [mode, profile] : modes) {
        sdo.ParseSDOAnswer(drive, Upload(3, 0x6060, 0, mode));
        EXPECT_EQ(drive->profile.load(), profile);
    }
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6098, 0, 0xFF));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: Got homing method of joint with ID 0x03: -1"));
    EXPECT_EQ(drive->homingMethod.load(), -1);
    sdo.ParseSDOAnswer(drive, Upload(3, 0x607C, 0, static_cast<std::uint32_t>(-500)));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: Got homing offset of joint with id 0x03: -500"));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x607D, 1, 1234));
    EXPECT_EQ(drive->minPositionLimit.load(), 0);
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6040, 0, 0x000F));
    EXPECT_EQ(drive->controlWord.load(), 0x000F);
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6044, 0, 0xFFF6));
    EXPECT_EQ(drive->m_ActualVelocity.load(), -10.0);
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6078, 0, 0xFFF6));
    EXPECT_EQ(drive->m_Current.load(), 65526.0);

    drive->m_GearScale = 1000.0;
    drive->m_GearZero = 500.0;
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6064, 0, 90500));
    EXPECT_DOUBLE_EQ(drive->m_MeasuredPosition.load(), 90.0);
    // A gear scale of 0 leaves the position as it was.
    drive->m_GearScale = 0.0;
    sdo.ParseSDOAnswer(drive, Upload(3, 0x6064, 0, 1000));
    EXPECT_DOUBLE_EQ(drive->m_MeasuredPosition.load(), 90.0);
}

TEST_F(SdoTest, IONodeObjects)
{
    io->inputs = 0x0011223344556677ull;
    sdo.ParseSDOAnswer(io, Upload(4, 0x6000, 8, 0x5A));
    EXPECT_EQ(io->inputs.load(), 0x5A11223344556677ull);
    EXPECT_EQ(io->m_ErrorCode.load(), JointErrorCode{});
    sdo.ParseSDOAnswer(io, Upload(4, 0x6000, 1, 0x01));
    sdo.ParseSDOAnswer(io, Upload(4, 0x6000, 9, 0xFF));
    EXPECT_EQ(io->inputs.load(), 0x5A11223344556601ull);

    LogCapture log;
    sdo.ParseSDOAnswer(io, Upload(4, 0x6000, 0, 0));
    sdo.ParseSDOAnswer(io, Upload(4, 0x6200, 0, 2));
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{"CANopen: Got number of DIn subindices for module with ID 0x04: 0 (up to 0 inputs)",
                                        "CANopen: No DIn on IO module with ID 0x04",
                                        "CANopen: Got number of DOut subindices for module with ID 0x04: 2 (up to 16 "
                                        "outputs)"}));
    EXPECT_EQ(io->outputByteCount.load(), 2);

    // Any frame in the profile range shows the node alive, an abort too; a confirmation or a lower object not.
    const std::vector<std::pair<CanMessage, bool>> frames = {
        {Answer(4, 0x80, 0x6200, 1, 0x06020000), true},
        {Upload(4, 0x9FFF, 0, 0), true},
        {Answer(4, 0x60, 0x6200, 1, 0), false},
        {Upload(4, 0x1001, 0, 0), false},
    };
    for (const auto& [frame, alive] : frames) {
        io->m_ErrorCode = Velkor::Hardware::ModuleDead;
        sdo.ParseSDOAnswer(io, frame);
        EXPECT_EQ(io->m_ErrorCode.load() == JointErrorCode{}, alive);
    }
}

TEST_F(SdoTest, MotorCurrentsFromTheirComponents)
{
    drive->motorDriveSubmode = 0x01;
    sdo.ParseSDOAnswer(drive, Upload(3, 0x2039, 1, 1000));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x2039, 2, 0));
    EXPECT_DOUBLE_EQ(drive->m_Current.load(), 707.1067811865476);
    sdo.ParseSDOAnswer(drive, Upload(3, 0x2039, 1, 2000));
    EXPECT_NEAR(drive->m_Current.load(), 1414.2135, 1e-3);
    drive->motorDriveSubmode = 0;
    sdo.ParseSDOAnswer(drive, Upload(3, 0x2039, 3, 300));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x2039, 4, 400));
    EXPECT_NEAR(drive->m_Current.load(), 500.0, 1e-3);
    EXPECT_FLOAT_EQ(drive->currentA.load(), 0.3f);
}

TEST_F(SdoTest, EmergenciesAndErrorTexts)
{
    LogCapture log;
    auto emergency = [](int node, std::uint16_t code, std::uint8_t reg, std::uint8_t m = 0) {
        return FakeCanInterface::Frame(0x80 + node, {static_cast<std::uint8_t>(code),
                                                     static_cast<std::uint8_t>(code >> 8), reg, 0, 0, 0, 0, m});
    };
    sdo.ParseEmergency(drive, emergency(3, 0x8611, 0x01));
    sdo.ParseEmergency(drive, emergency(3, 0x1234, 0x00));
    sdo.ParseEmergency(drive, emergency(3, 0x0000, 0x00));
    sdo.ParseEmergency(io, emergency(4, 0x81AB, 0x11, 0x05));
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{
                  "Received EMERGENCY message from joint 0x03: err reg 'GEN', err code 'error in position monitoring: "
                  "position lag too large', manufacturer err '0x00'",
                  "Received EMERGENCY message from joint 0x03: err reg 'none', err code 'unknown 0x1234', manufacturer "
                  "err '0x00'",
                  "Received EMERGENCY message from device 0x04 (not a motor): err reg '0x11', err code '0x81AB', "
                  "manufacturer err '0x05'"}));

    // A flood of one emergency: its line once, then counts at most once a second of frame time.
    const auto start = CanMessage::Clock::now() + std::chrono::seconds(10);
    auto frame = emergency(3, 0x7121, 0x01);
    for (int n = 0; n < 10000; ++n) {
        frame.SetTime(start + std::chrono::microseconds(300 * n));
        sdo.ParseEmergency(drive, frame);
    }
    const auto texts = log.Texts(INFO);
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Received EMERGENCY message from joint 0x03: err reg 'GEN', err code 'motor blocked', "
                         "manufacturer err '0x00'"),
              1);
    EXPECT_GE(texts.size(), 3u);
    EXPECT_LE(texts.size(), 5u);
    EXPECT_EQ(texts[1].rfind("CANopen: EMERGENCY message from node 0x03 repeated ", 0), 0u) << texts[1];

    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x80), "UNKNOWN");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x00), "");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x22), "CUR_PROF");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(0x7F), "GEN_CUR_VOL_TEMP_COM_PROF_MAN");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(0), "n/a");
    EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(0xFFFF), "unknown 0xffff");
    EXPECT_EQ(Velkor::Hardware::addStringWithSeparator("", "TEMP", "_"), "TEMP");
    EXPECT_EQ(Velkor::Hardware::addStringWithSeparator("GEN", "TEMP", "_"), "GEN_TEMP");

    // Error field entries: a repeated class stays silent; number 21 repeats 14's text.
    sdo.ParseSDOAnswer(drive, Upload(3, 0x1003, 1, 0x15018611));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x1003, 2, 0x0E014200));
    sdo.ParseSDOAnswer(drive, Upload(3, 0x1003, 3, 0x0E084200));
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{
                  "CANopen: Error #1 at joint 0x03: class='GEN' number='Nonvolatile memory full, restart required' "
                  "code='error in position monitoring: position lag too large'",
                  "CANopen: Error #3 at joint 0x03: class='TEMP' number='Nonvolatile memory full, restart required' "
                  "code='temperature error'"}));
}

TEST_F(SdoTest, AStateReadWhileStatusWordsArriveIsNeverTorn)
{
    // The decoder runs until the reader has read many times meanwhile (a
    // decoder that finished before the reader began would show nothing),
    // ending on the fault word.
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread decoder([&] {
        for (int n = 0; n < 20000 || reads.load() < 1000; ++n)
            sdo.ParseStatusWord(drive, n % 2 == 0 ? 0x0637 : 0x0218);
        sdo.ParseStatusWord(drive, 0x0218);
        stop = true;
    });
    const std::set<std::string> names = {"na", "operation_enabled", "fault"};
    while (!stop.load()) {
        const std::string text = drive->GetErrorText();
        EXPECT_TRUE(names.count(text)) << text;
        const std::uint16_t word = drive->statusWord.load();
        EXPECT_TRUE(word == 0 || word == 0x0637 || word == 0x0218) << word;
        const auto state = drive->driveState.load();
        EXPECT_TRUE(state == AxisModuleCanOpen::Unknown || state == AxisModuleCanOpen::OperationEnabled ||
                    state == AxisModuleCanOpen::Fault);
        drive->is_enabled();
        ++reads;
    }
    decoder.join();
    EXPECT_GE(reads.load(), 1000);
    EXPECT_EQ(drive->GetErrorText(), "fault");
}

// ---- request spacing ----

// The SDO layer on a link whose nodes are emulated: answers reach it as the
// protocol's receive thread hands them on; the test's waits tick its queues
// as the control cycle does.
class SdoSpacingTest : public ::testing::Test {
protected:
    static constexpr int DROPPING = 3; // drops a request under 2 ms after the one before
    static constexpr int PROMPT = 4;
    static constexpr int MUTE = 5; // never answers
    void SetUp() override
    {
        link->Connect();
        link->SetReceiveCallback(
            [this](const CanMessage& frame) {
                const int id = frame.GetId().GetId();
                if (id > 0x580 && id <= 0x5FF && frame.GetLength() == 8)
                    sdo.TakeAnswer(id - 0x580, frame.GetByte(1) | (frame.GetByte(2) << 8), frame.GetByte(3));
                return true;
            },
            this);
        emulator.SetDefaultDriveKind(CanOpenNodeEmulator::DriveKind::Standard);
        emulator.SetHeartbeats(false);
        for (const int node : {DROPPING, PROMPT, MUTE})
            emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        emulator.SetSdoRequestGap(DROPPING, std::chrono::milliseconds(2));
        emulator.SetUnanswered(MUTE, -1, -1);
    }
    void TearDown() override
    {
        emulator.Stop();
        link->SetReceiveCallback({}, this);
    }
    // Ticks the queues until every request went out and was answered or given up.
    bool Settle()
    {
        return WaitUntil(
            [&] {
                sdo.ServeQueues();
                return sdo.Idle() && emulator.Flush() && sdo.Idle();
            },
            HANG_BOUND);
    }
    // The requests written to the node, in order.
    std::vector<CanMessage> RequestsTo(const std::vector<CanMessage>& written, int node)
    {
        return FramesTo(written, 0x600 + node);
    }
    // The master times an answer from just before the link stamps the
    // frame: the stamps may lie a little closer than its bounds.
    static constexpr auto stampJitter = std::chrono::milliseconds(5);
    // The shortest time between two of these frames.
    static std::chrono::steady_clock::duration ShortestGap(const std::vector<CanMessage>& frames)
    {
        auto shortest = std::chrono::steady_clock::duration::max();
        for (std::size_t i = 1; i < frames.size(); ++i)
            shortest = std::min(shortest, frames[i].GetTime() - frames[i - 1].GetTime());
        return shortest;
    }

    std::shared_ptr<FakeCanInterface> link = std::make_shared<FakeCanInterface>();
    HardwareProtocolCANopenSDO sdo{link, false};
    CanOpenNodeEmulator emulator{link};
};

// Requests made at once, awaited ones from another thread among them: a
// prompt node gets each as soon as it answered the one before, never
// spaced. A drive that drops a request under 2 ms after the one before
// drops the first that comes that close (unless a slow machine kept them
// apart); that one goes again once the node's retry time passed without
// its answer, and as it came close, from then on the node's requests go the
// spacing apart: every request is answered. A node that never answered is
// not waited for.
TEST_F(SdoSpacingTest, ANodeIsSpacedOnlyOnceItDroppedARequestAndTheDroppedOneGoesAgain)
{
    // The first answer of each node (requests to a node that has answered wait for its answers).
    sdo.RequestSDO(DROPPING, 0x1001, 0);
    sdo.RequestSDO(PROMPT, 0x1001, 0);
    ASSERT_TRUE(Settle());
    link->TakeWritten();

    BoundedThread awaited([&] {
        const HardwareProtocolCANopenSDO::AwaitedRequests scope;
        for (int sub = 1; sub <= 8; ++sub)
            sdo.RequestSDO(DROPPING, 0x100A, sub);
    });
    for (int sub = 1; sub <= 8; ++sub)
        for (const int node : {DROPPING, PROMPT, MUTE})
            sdo.RequestSDO(node, 0x1008, sub);
    awaited.join();
    ASSERT_TRUE(Settle());

    const std::vector<CanMessage> written = link->TakeWritten();
    const int dropped = emulator.CloseSdoRequestsDropped(DROPPING);
    EXPECT_LE(dropped, 1);
    const std::vector<CanMessage> dropping = RequestsTo(written, DROPPING);
    EXPECT_EQ(dropping.size(), 16u + static_cast<std::size_t>(dropped));
    EXPECT_EQ(RequestsTo(written, PROMPT).size(), 8u);
    EXPECT_EQ(RequestsTo(written, MUTE).size(), 8u);
    EXPECT_FALSE(sdo.Spaced(PROMPT));
    EXPECT_EQ(sdo.Spaced(DROPPING), dropped == 1);
    // Each object asked once, the dropped one twice: every one answered.
    int twice = 0;
    for (int sub = 1; sub <= 8; ++sub)
        for (const int index : {0x1008, 0x100A}) {
            const int requests = emulator.SdoRequests(DROPPING, index, sub);
            EXPECT_TRUE(requests == 1 || requests == 2) << index << ":" << sub;
            twice += requests == 2 ? 1 : 0;
        }
    EXPECT_EQ(twice, dropped);
    if (dropped == 1) {
        // The dropped request went again the node's retry time after it, and
        // from then on the node's requests go the spacing apart.
        std::size_t again = 1;
        while (again < dropping.size() && !std::equal(dropping[again].GetData().begin(), dropping[again].GetData().end(),
                                                      dropping[again - 1].GetData().begin()))
            ++again;
        ASSERT_LT(again, dropping.size());
        EXPECT_GE(dropping[again].GetTime() - dropping[again - 1].GetTime(),
                  HardwareProtocolCANopenSDO::MIN_RETRY_TIME - stampJitter);
        EXPECT_GE(ShortestGap({dropping.begin() + static_cast<std::ptrdiff_t>(again), dropping.end()}),
                  HardwareProtocolCANopenSDO::REQUEST_SPACING);
    }
}

// A request the link refused is owed no answer and holds nothing back (the
// next goes at the next tick, far within an answer's bound); one left
// unanswered goes again after the node's retry time, RETRIES times, each
// wait twice the one before, and is given up after the last one's wait, at
// the latest at ANSWER_TIME: the next goes then.
TEST_F(SdoSpacingTest, ARefusedFrameHoldsNothingAndAnUnansweredRequestIsAskedAgainAndThenGivenUp)
{
    sdo.RequestSDO(PROMPT, 0x1001, 0);
    ASSERT_TRUE(Settle());
    link->Disconnect(); // the link refuses every frame
    {
        // Awaited: written (and refused) once the spacing has passed.
        const HardwareProtocolCANopenSDO::AwaitedRequests scope;
        sdo.RequestSDO(PROMPT, 0x1008, 1);
    }
    EXPECT_TRUE(sdo.Idle());
    link->Connect();
    emulator.SetUnanswered(PROMPT, 0x1008, 2);
    sdo.RequestSDO(PROMPT, 0x1008, 2);
    sdo.RequestSDO(PROMPT, 0x1008, 3);
    // The queues ticked as Settle ticks them, each tick's start kept: the
    // repeats and the giving up are judged by the ticks that made them.
    std::vector<std::chrono::steady_clock::time_point> ticks;
    ASSERT_TRUE(WaitUntil(
        [&] {
            ticks.push_back(std::chrono::steady_clock::now());
            sdo.ServeQueues();
            return sdo.Idle() && emulator.Flush() && sdo.Idle();
        },
        HANG_BOUND));
    ticks.push_back(std::chrono::steady_clock::now());
    const std::vector<CanMessage> requests = RequestsTo(link->TakeWritten(), PROMPT);
    // 0x1001, 0x1008:2 (1 + RETRIES times), 0x1008:3
    ASSERT_GE(requests.size(), 3u);
    const std::size_t sends = requests.size() - 2;
    EXPECT_LE(sends, 1 + static_cast<std::size_t>(HardwareProtocolCANopenSDO::RETRIES));
    EXPECT_EQ(emulator.SdoRequests(PROMPT, 0x1008, 1), 0);
    EXPECT_EQ(emulator.SdoRequests(PROMPT, 0x1008, 2), static_cast<int>(sends));
    // Written at once on request: the refused frame held the node for nothing.
    EXPECT_LT(requests[1].GetTime(), ticks.front());
    for (std::size_t n = 2; n < requests.size(); ++n)
        EXPECT_GE(requests[n].GetTime() - requests[n - 1].GetTime(),
                  HardwareProtocolCANopenSDO::MIN_RETRY_TIME - stampJitter)
            << n;
    // Given up after its repeats, at the latest at its answer's bound (a node
    // whose answer was not timed yet waits longer between them): the next
    // object went out at the first tick from then on. Fewer repeats only
    // where the ticks came too late for them (a slowed run): then at the bound.
    const auto bound = requests[1].GetTime() + HardwareProtocolCANopenSDO::ANSWER_TIME;
    const auto tick = std::find_if(ticks.begin(), ticks.end(), [&](const auto& at) { return at >= bound; });
    if (tick != ticks.end() && tick + 1 != ticks.end()) {
        EXPECT_LT(requests.back().GetTime(), *(tick + 1));
    }
    if (sends < 1 + static_cast<std::size_t>(HardwareProtocolCANopenSDO::RETRIES)) {
        EXPECT_GE(requests.back().GetTime() - requests[1].GetTime(), HardwareProtocolCANopenSDO::ANSWER_TIME - stampJitter)
            << sends << " sends";
    }
    EXPECT_EQ(emulator.SdoRequests(PROMPT, 0x1008, 3), 1);
}

// A node that loses every second request, as on a noisy bus: each lost
// one goes again after the node's retry time (its usual answer a few times
// over, at least MIN_RETRY_TIME), long before an operation's step would
// give up on it, and every request is answered once. Awaited requests (an
// operation's) and waiting ones (the cycle's) alike.
TEST_F(SdoSpacingTest, ARequestTheNodeLostGoesAgainAfterItsRetryTime)
{
    emulator.SetSdoDropEvery(PROMPT, 2);
    sdo.RequestSDO(PROMPT, 0x1001, 0); // answered: the node is tracked from here
    ASSERT_TRUE(Settle());
    link->TakeWritten();
    // A slowed machine may have repeated (and the node lost) that one as well.
    const int droppedBefore = emulator.EveryNthSdoRequestsDropped(PROMPT);

    BoundedThread awaited([&] {
        const HardwareProtocolCANopenSDO::AwaitedRequests scope;
        for (int sub = 1; sub <= 8; ++sub)
            sdo.RequestSDO(PROMPT, 0x100A, sub);
    });
    for (int sub = 1; sub <= 8; ++sub)
        sdo.RequestSDO(PROMPT, 0x1008, sub);
    awaited.join();
    ASSERT_TRUE(Settle());

    const std::vector<CanMessage> requests = RequestsTo(link->TakeWritten(), PROMPT);
    const int dropped = emulator.EveryNthSdoRequestsDropped(PROMPT) - droppedBefore;
    EXPECT_GE(dropped, 8);
    // Every request written reached the node; each object went again only
    // while its answer was missing (lost, or late on a slowed machine), and
    // far fewer times than an operation's step allows.
    std::size_t taken = 0;
    for (int sub = 1; sub <= 8; ++sub)
        for (const int index : {0x1008, 0x100A}) {
            const int sent = emulator.SdoRequests(PROMPT, index, sub);
            taken += static_cast<std::size_t>(sent);
            EXPECT_GE(sent, 1) << std::hex << index << ":" << sub;
            EXPECT_LE(sent, 1 + HardwareProtocolCANopenSDO::RETRIES) << std::hex << index << ":" << sub;
        }
    EXPECT_EQ(requests.size(), taken);
    EXPECT_GE(requests.size(), 16u + static_cast<std::size_t>(dropped));
    // Each repeat came its retry time after the lost one, far within an answer's bound.
    for (std::size_t n = 1; n < requests.size(); ++n)
        if (std::equal(requests[n].GetData().begin(), requests[n].GetData().end(), requests[n - 1].GetData().begin())) {
            EXPECT_GE(requests[n].GetTime() - requests[n - 1].GetTime(),
                      HardwareProtocolCANopenSDO::MIN_RETRY_TIME - stampJitter);
            EXPECT_LT(requests[n].GetTime() - requests[n - 1].GetTime(), HardwareProtocolCANopenSDO::ANSWER_TIME);
        }
    // A prompt node's retry time is the least.
    EXPECT_GE(sdo.RetryTime(PROMPT), HardwareProtocolCANopenSDO::MIN_RETRY_TIME);
}

// A slow node's retry time follows its answers (a few times its usual
// answer): it is not asked twice for what it answers in its own time.
TEST_F(SdoSpacingTest, ASlowNodeIsGivenTimeByItsOwnAnswersAndNotAskedTwice)
{
    using namespace std::chrono_literals;
    emulator.SetSdoAnswerTime(PROMPT, 60ms);
    sdo.RequestSDO(PROMPT, 0x1001, 0);
    ASSERT_TRUE(Settle());
    for (int sub = 1; sub <= 4; ++sub)
        sdo.RequestSDO(PROMPT, 0x1008, sub);
    ASSERT_TRUE(Settle());
    for (int sub = 1; sub <= 4; ++sub)
        EXPECT_EQ(emulator.SdoRequests(PROMPT, 0x1008, sub), 1) << sub;
    EXPECT_GE(sdo.RetryTime(PROMPT), HardwareProtocolCANopenSDO::RETRY_FACTOR * 60ms);
    EXPECT_LE(sdo.RetryTime(PROMPT), HardwareProtocolCANopenSDO::MAX_RETRY_TIME);
}

} // namespace
