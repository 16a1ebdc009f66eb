// Frame reception, the drive state machine with enabling, status polling and
// the error reports of the CANopen protocol.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "canopen/CanOpenDriveWalk.h"
#include "canopen/CanOpenDriveWorkers.h"
#include "canopen/CanOpenWorker.h"
#include "foundation/RealTimePriority.h"
#include "programs/CycleThread.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "CanOpenTestSupport.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::StateSingleton;
using Velkor::operationMode;
using Velkor::Hardware::AxisModuleCanOpen;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::CanOpenDriveWalk;
using Velkor::Hardware::CanOpenModule;
using Velkor::Hardware::DigitalIOModuleCanOpen;
using Velkor::Hardware::JointErrorCode;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using CW = HardwareProtocolCANopen;

// The control words written to 0x6040, in order.
std::vector<unsigned> ControlWords(const std::vector<CanMessage>& frames)
{
    std::vector<unsigned> words;
    for (const CanMessage& frame : frames)
        if (frame.GetByte(0) == 0x2B && frame.GetByte(1) == 0x40 && frame.GetByte(2) == 0x60)
            words.push_back(frame.GetByte(4) | (frame.GetByte(5) << 8));
    return words;
}

// (node, index, sub-index) of the upload requests, in order.
std::vector<std::tuple<int, int, int>> Requests(const std::vector<CanMessage>& frames)
{
    std::vector<std::tuple<int, int, int>> requests;
    for (const CanMessage& frame : frames)
        if (frame.GetByte(0) == 0x40)
            requests.emplace_back(frame.GetId().GetId() - 0x600, frame.GetByte(1) | (frame.GetByte(2) << 8),
                                  frame.GetByte(3));
    return requests;
}

// ---- reception ----

TEST_F(DriveTest, FramesOfKnownNodesReachTheirHandlers)
{
    ReadJoints(1);
    protocol->AddDIOModule(127, -1);
    const auto frameTime = CanMessage::Clock::now() - 5s;
    struct Case {
        int id;
        bool handled;
    };
    for (const Case& c : std::vector<Case>{{0x281, true}, {0x581, true}, {0x701, true}, {0x77F, true}, {0x780, false},
                                           {0x594, false}, {0x702, false}, {0x7FF, false}}) {
        protocol->lastReceiveTime = 0;
        EXPECT_EQ(link->Receive(c.id, {0x05, 0, 0, 0, 0, 0, 0, 0}, frameTime), c.handled) << std::hex << c.id;
        // The time of reception on the process clock, whatever the frame's stamp.
        EXPECT_EQ(protocol->lastReceiveTime.load() != 0, c.handled);
    }
    // A transmit PDO without PDOs only counts as a sign of life.
    protocol->UsePDOs = false;
    protocol->receiveTimeoutCount = 7;
    EXPECT_TRUE(link->Receive(0x181, {0x37, 0x06}, frameTime));
    EXPECT_EQ(protocol->receiveTimeoutCount.load(), 0);
    EXPECT_EQ(CanOpenProtocolTestSeam::GetDroppedFrameCount(*protocol), 0u); // nothing mapped, nothing to check
    EXPECT_FALSE(StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail);
}

TEST_F(DriveTest, AlienFramesPutTheSystemIntoSeriousFailure)
{
    ReadJoints(1);
    const std::vector<std::pair<int, std::string>> aliens = {
        {0x000, "CANopen: Received alien NMT message (ID 0) - ABORT!"},
        {0x080, "CANopen: Received alien Sync message (ID 128) - ABORT!"},
        {0x100, "CANopen: Received alien TimeStamp message (ID 256) - ABORT!"},
        {0x200, "CANopen: Received alien PDO or SDO (ID 512) - ABORT!"},
        {0x201, "CANopen: Received alien PDO or SDO (ID 513) - ABORT!"},
        {0x280, "CANopen: Received alien PDO or SDO (ID 640) - ABORT!"},
        {0x480, "CANopen: Received alien PDO or SDO (ID 1152) - ABORT!"},
        {0x580, "CANopen: Received alien PDO or SDO (ID 1408) - ABORT!"},
        {0x600, "CANopen: Received alien PDO or SDO (ID 1536) - ABORT!"},
        {0x700, "CANopen: Received alien PDO or SDO (ID 1792) - ABORT!"},
    };
    for (const auto& [id, text] : aliens) {
        StateSingleton::m_Instance.ResetForTest();
        LogCapture log;
        EXPECT_FALSE(link->Receive(id, {0x01}));
        EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{text});
        EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::SeriousFail);
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "79 alien CAN msg");
        // The nodes' frames are still read until the link closes (the stops
        // before the close go by their reports); another master's frame
        // says nothing more.
        EXPECT_TRUE(link->Receive(0x701, {0x7F}));
        (void)log.Take();
        EXPECT_FALSE(link->Receive(0x080, {}));
        EXPECT_TRUE(log.Take().empty());
    }

    StateSingleton::m_Instance.ResetForTest();
    protocol->AllowAlienMessages = true;
    LogCapture log;
    EXPECT_FALSE(link->Receive(0x080, {}));
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal);
    protocol->AllowAlienMessages = false;
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    for (int id : {0x080, 0x701, 0x581})
        EXPECT_FALSE(link->Receive(id, {0x7F}));
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(DriveTest, HeartbeatsAndEmergencies)
{
    ReadJoints(3);
    LogCapture log;
    EXPECT_TRUE(link->Receive(0x703, {0x7F}));
    EXPECT_TRUE(link->Receive(0x703, {0x05}));
    EXPECT_TRUE(link->Receive(0x703, {0x85}));
    EXPECT_TRUE(link->Receive(0x703, {0x00}));
    EXPECT_TRUE(link->Receive(0x703, {0x04}));
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"CANopen: Device 3 changed state to PRE-OPERATIONAL",
                                                         "CANopen: Device 3 changed state to OPERATIONAL",
                                                         "CANopen: Device 3 changed state to UNKNOWN",
                                                         "CANopen: Device 3 changed state to STOPPED"}));
    EXPECT_EQ(Drive(2)->nmtState.load(), 4);

    EXPECT_TRUE(link->Receive(0x083, {0x11, 0x86, 0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"Received EMERGENCY message from joint 0x03: err reg 'GEN', err "
                                                        "code 'error in position monitoring: position lag too large', "
                                                        "manufacturer err '0x00'"});
    const auto written = link->TakeWritten();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].GetId().GetId(), 0x603);
    EXPECT_EQ(Data(written[0]), (Bytes{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}));
}

// ---- the state machine ----

// The walks act on what each drive reports: drives of the emulator answer.
TEST_F(DriveTest, AFaultedDriveWalksToOperationEnabled)
{
    ReadJoints(3);
    CanOpenNodeEmulator emulator(link);
    for (int node = 1; node <= 3; ++node)
        emulator.AddNode(node, CanOpenNodeEmulator::FAULT);
    emulator.SetValue(1, 0x6041, 0, 0x0001); // "start_up" counts as fault
    TickSdoQueues();
    LogCapture log;
    EXPECT_TRUE(CanOpenProtocolTestSeam::SetControlWord(*protocol, Drive(2), CW::operation_enabled));
    emulator.Flush();
    const auto written = SentFrames();
    EXPECT_EQ(ControlWords(written), (std::vector<unsigned>{0x0000, 0x0080, 0x0006, 0x0007, 0x000F}));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(Data(written.back()), (Bytes{0x40, 0x41, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(written.back().GetId().GetId(), 0x603);
    EXPECT_EQ(Drive(2)->controlWord.load(), 0x000F);
    EXPECT_EQ(emulator.StatusWord(3), CanOpenNodeEmulator::OPERATION_ENABLED);
    // Each step on the drive's answer: no pause anywhere.
    EXPECT_TRUE(TakePauses().empty());
    const auto texts = log.Texts(INFO);
    for (const char* line : {"CANopen: Joint 0x03: Requested state change from fault to operation_enabled",
                             "CANopen: Joint 3: Changing state from fault to switch_on_disabled",
                             "CANopen: Joint 0x03: Fault reset from status word 0x218",
                             "CANopen: Joint 3: Changing state from switched_on to operation_enabled"})
        EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;

    EXPECT_TRUE(CanOpenProtocolTestSeam::SetControlWord(*protocol, Drive(0), CW::operation_enabled));
    emulator.Flush();
    EXPECT_EQ(ControlWords(SentFrames()), (std::vector<unsigned>{0, 0x80, 6, 7, 0xF}));
    StopTicks(); // before the emulator leaves the link
}

// A drive that does not follow a step stops the walk there, named with the
// state it reports; a drive that follows late is waited for within the bound.
TEST_F(DriveTest, EachStepWaitsForTheDriveToReportIt)
{
    ReadJoints(2);
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    emulator.AddNode(2, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    protocol->SetSleepFunction([](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); });
    // Bounds far above an answer's time on a slowed run: drive 1's is waited out.
    CanOpenProtocolTestSeam::SetStateStepTime(*protocol, 1s);
    emulator.SetIgnoreEnable(1, true);
    emulator.SetStateChangeDelay(2, 100ms);
    LogCapture log;
    EXPECT_FALSE(CanOpenProtocolTestSeam::SetControlWord(*protocol, Drive(0), CW::operation_enabled));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x01 did not follow control word 0x000F to operation_enabled "
                                     "within 1000 ms, it reports switched_on"));
    CanOpenProtocolTestSeam::SetStateStepTime(*protocol, HANG_BOUND);
    EXPECT_TRUE(CanOpenProtocolTestSeam::SetControlWord(*protocol, Drive(1), CW::operation_enabled));
    EXPECT_EQ(emulator.StatusWord(2), CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.Flush();
    const auto words = ControlWords(link->TakeWritten());
    EXPECT_EQ(words, (std::vector<unsigned>{6, 7, 0xF, 6, 7, 0xF}));
}

// Drive 1 of the emulator in operation enabled, as the master has read it
// (the SDO queues ticked).
class EnabledDriveTest : public DriveTest {
protected:
    void ReportEnabled(CanOpenNodeEmulator& emulator)
    {
        ReadJoints(1);
        emulator.AddNode(1, CanOpenNodeEmulator::OPERATION_ENABLED);
        TickSdoQueues();
        CanOpenProtocolTestSeam::RequestStatusWord(*protocol, Drive(0));
        ASSERT_TRUE(WaitUntil([&] { return Drive(0)->driveState.load() == AxisModuleCanOpen::OperationEnabled; },
                              HANG_BOUND));
    }
};

// A drive that stopped answering (its set-up went unanswered) is said to
// have, at once and with what it last reported: no "did not follow …
// within" line comes before that bound has passed.
TEST_F(EnabledDriveTest, AWalkOfADriveThatStoppedAnsweringSaysSoWithWhatItLastReported)
{
    CanOpenNodeEmulator emulator(link);
    ASSERT_NO_FATAL_FAILURE(ReportEnabled(emulator));
    Drive(0)->setupCheck.Begin();
    Drive(0)->setupCheck.Expect(0x1600, 1);
    Drive(0)->setupCheck.GiveUp(0x1600, 1);
    emulator.SetSilent(1, true);
    LogCapture log;
    EXPECT_FALSE(CanOpenDriveWalk::RunDown(*protocol, Drive(0)));
    const std::vector<LogCapture::Entry> lines = log.Take();
    for (const std::string& text : LogCapture::Texts(lines, ERROR))
        EXPECT_EQ(text.find("did not follow control word"), std::string::npos) << text;
    EXPECT_TRUE(LogCapture::Contains(lines, ERROR,
                                     "CANopen: Joint 0x01 stopped answering before it followed control word 0x0007 "
                                     "to switched_on, it last reported operation_enabled"));
    StopTicks();
}

// A drive that booted is no longer taken as in the state it reported
// before: its stop never calls it still enabled after its restart.
// A boot-up after an NMT reset communication leaves the drive's power stage
// as it was: the master goes on taking it as it last reported, so that a
// stop before the link closes still walks it down.
TEST_F(EnabledDriveTest, ADriveThatBootedIsTakenAsItLastReportedUntilItReportsAgain)
{
    CanOpenNodeEmulator emulator(link);
    ASSERT_NO_FATAL_FAILURE(ReportEnabled(emulator));
    StopTicks();
    emulator.Stop();
    EXPECT_TRUE(link->Receive(0x701, {0x00}));
    EXPECT_EQ(Drive(0)->driveState.load(), AxisModuleCanOpen::OperationEnabled);
}

// A step goes out once, when the drive reported the one before: a drive
// that takes 60 ms per transition sets the pace, no pause of the master's.
TEST_F(DriveTest, EachStepGoesOutOnceTheDriveReportedTheOneBefore)
{
    ReadJoints(1);
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    emulator.SetStateChangeDelay(1, 60ms);
    EXPECT_TRUE(CanOpenProtocolTestSeam::SetControlWord(*protocol, Drive(0), CW::operation_enabled));
    emulator.Flush();
    std::vector<CanMessage> written;
    for (const CanMessage& frame : link->TakeWritten())
        if (frame.GetByte(0) == 0x2B)
            written.push_back(frame);
    EXPECT_EQ(ControlWords(written), (std::vector<unsigned>{6, 7, 0xF}));
    ASSERT_EQ(written.size(), 3u);
    for (std::size_t n = 1; n < written.size(); ++n)
        EXPECT_GE(written[n].GetTime() - written[n - 1].GetTime(), 60ms) << n;
    EXPECT_TRUE(TakePauses().empty());
}

// A walk's steps are confirmed by whichever report comes first. A slow
// drive (it answers later than a cycle) whose transmit PDO 1 brings its
// status word gets its next control word as soon as its PDO shows the step
// followed: no status word is read between the steps (its slow read would
// hold each step back). A prompt drive, and one without PDO reports, is
// asked for its status word right after each step's control word, and steps
// on its answer.
TEST_F(DriveTest, AWalkStepsOnWhicheverReportComesFirstItsTransmitPdoOrItsAnswer)
{
    // A long cycle: the PDO fed counts as the drive's report however slowly the test runs.
    ReadJoints(1, "CycleTimeMS=\"1000\" GapMS=\"0\" SyncGapMS=\"0\"");
    const auto drive = Drive(0);
    bool slow = false;
    // A slow drive takes longer than a cycle for each answer.
    const auto wait = [&] {
        if (slow)
            std::this_thread::sleep_for(1010ms);
    };
    const auto answer = [&](std::uint16_t status) {
        wait();
        link->Receive(0x581, {0x4B, 0x41, 0x60, 0x00, static_cast<std::uint8_t>(status),
                              static_cast<std::uint8_t>(status >> 8), 0, 0});
    };
    const auto taken = [&] {
        wait();
        link->Receive(0x581, {0x60, 0x40, 0x60, 0x00, 0, 0, 0, 0});
    };
    // Status word, position, error register, mode display 7.
    const auto pdo = [&](std::uint16_t status) {
        link->Receive(0x181, {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), 0, 0, 0, 0,
                              0, 7});
    };
    // What the walk wrote since the last look: control words, and 0 for a status-word read.
    const auto written = [&] {
        std::vector<unsigned> out;
        for (const CanMessage& frame : link->TakeWritten())
            if (frame.GetId().GetId() == 0x601)
                out.push_back(frame.GetByte(0) == 0x40 ? 0u : frame.GetByte(4) | (frame.GetByte(5) << 8));
        return out;
    };
    struct Case {
        const char* label;
        bool pdos;
        bool slow;
    };
    // The drive answered before, as after its set-up (the first answer makes
    // it known, the next is timed). Whether it is prompt is judged by its
    // last answer: the prompt case first, whose walk begins with a read all the same.
    for (int n = 0; n < 2; ++n) {
        CanOpenProtocolTestSeam::RequestStatusWord(*protocol, drive);
        answer(0x0250);
    }
    for (const Case c : {Case{"prompt, reporting by PDO", true, false}, Case{"slow, reporting by PDO", true, true},
                         Case{"reporting by SDO only", false, false}}) {
        SCOPED_TRACE(c.label);
        slow = c.slow;
        if (c.pdos)
            pdo(0x0250);
        link->TakeWritten();
        CanOpenDriveWalk walk(*protocol, drive);
        walk.Begin(CW::operation_enabled);
        EXPECT_EQ(written(), std::vector<unsigned>{0}); // the walk begins from the state it answers for
        answer(0x0250);
        // Each step: its control word, taken; then the report.
        for (const auto& [word, status] : {std::pair{6u, 0x0231}, std::pair{7u, 0x0233}, std::pair{0xFu, 0x0637}}) {
            EXPECT_EQ(walk.Advance(), CanOpenDriveWalk::Result::Running);
            if (c.pdos && c.slow) {
                EXPECT_EQ(written(), std::vector<unsigned>{word});
                taken();
                pdo(static_cast<std::uint16_t>(status));
            } else {
                taken();
                EXPECT_EQ(written(), (std::vector<unsigned>{word, 0}));
                if (c.pdos)
                    pdo(static_cast<std::uint16_t>(status));
                answer(static_cast<std::uint16_t>(status));
            }
        }
        EXPECT_EQ(walk.Advance(), CanOpenDriveWalk::Result::Reached);
        EXPECT_EQ(written(), std::vector<unsigned>{});
        // Back where the next case begins.
        SetState(0, 0x0250);
        drive->pdoStatusAt = 0;
    }
}

// A walk that fails says why with the state the drive reports and the
// state asked of it, never the state asked as the one it reports: a drive
// that answers for no state (its server far behind) though it last
// reported the state asked, one that does not follow, and a lost one.
TEST_F(DriveTest, AFailedWalkNamesTheStateTheDriveReportsAndTheStateAsked)
{
    ReadJoints(1);
    CanOpenProtocolTestSeam::SetStateStepTime(*protocol, 50ms);
    const auto drive = Drive(0);
    const auto answer = [&](std::uint16_t status) {
        link->Receive(0x581, {0x4B, 0x41, 0x60, 0x00, static_cast<std::uint8_t>(status),
                              static_cast<std::uint8_t>(status >> 8), 0, 0});
    };
    struct Case {
        const char* label;
        std::uint16_t reports;
        CW::ControlWordStatus target;
        bool answered; // the walk's first read answered with what it reports
        bool lost;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"no answer, the state asked last reported", 0x0637, CW::operation_enabled, false, false,
         "joint 0x01 did not answer for its state, asked for operation_enabled"},
        {"not followed up", 0x0233, CW::operation_enabled, true, false,
         "joint 0x01 reports switched_on, asked for operation_enabled"},
        {"not followed down", 0x0637, CW::switched_on, true, false,
         "joint 0x01 reports operation_enabled, asked for switched_on"},
        {"lost", 0x0233, CW::operation_enabled, true, true, "joint 0x01 is lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetState(0, c.reports);
        drive->lost = c.lost;
        CanOpenDriveWalk walk(*protocol, drive);
        walk.Begin(c.target);
        if (c.answered)
            answer(c.reports);
        ASSERT_TRUE(WaitUntil([&] { return walk.Advance() != CanOpenDriveWalk::Result::Running; }, HANG_BOUND));
        EXPECT_EQ(walk.GetResult(), CanOpenDriveWalk::Result::Failed);
        EXPECT_EQ(walk.Failure(), c.failure);
    }
}

TEST_F(DriveTest, SingleTransitionsByStateAndFirmware)
{
    ReadJoints(1);
    CanOpenNodeEmulator emulator(link);
    struct Case {
        std::string label;
        std::uint16_t state;
        CW::ControlWordStatus target;
        bool older;
        AxisModuleCanOpen::CANopenProfile profile;
        std::vector<unsigned> words;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"enabled to enabled", 0x0637, CW::operation_enabled, false, AxisModuleCanOpen::IPO, {},
         "CANopen: Joint 0x01: Ignoring requested state change from operation_enabled to operation_enabled"},
        {"quick stop from switched on", 0x0233, CW::quick_stop_active, false, AxisModuleCanOpen::IPO, {},
         "CANopen: Requested invalid state change from switched_on to quick_stop_active"},
        {"quick stop from enabled", 0x0637, CW::quick_stop_active, false, AxisModuleCanOpen::IPO, {0x0002}, ""},
        {"quick stop reset", 0x0217, CW::operation_enabled, false, AxisModuleCanOpen::IPO, {0x000B, 0x000F},
         "CANopen: Joint 0x01: Quick stop reset via operation_enabled from status word 0x217"},
        {"switched on, newer IPO", 0x0637, CW::switched_on, false, AxisModuleCanOpen::IPO, {0x0000}, ""},
        {"switched on, older IPO", 0x0637, CW::switched_on, true, AxisModuleCanOpen::IPO, {0x0007}, ""},
        {"switched on, newer CSP", 0x0637, CW::switched_on, false, AxisModuleCanOpen::CSP, {0x0007}, ""},
        {"disabled from enabled", 0x0637, CW::switch_on_disabled, false, AxisModuleCanOpen::IPO, {0x0000}, ""},
        // Quick stop is left downward by disable voltage, never through operation enabled.
        {"switched on from quick stop", 0x0217, CW::switched_on, false, AxisModuleCanOpen::IPO, {0x0000, 0x0006, 0x0007}, ""},
        {"ready from disabled", 0x0250, CW::ready_to_switch_on, false, AxisModuleCanOpen::IPO, {0x0006}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StopTicks();
        protocol.reset();
        protocol = std::make_unique<HardwareProtocolCANopen>(link, AxisModuleCanOpen::IPO);
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            std::lock_guard lock(pauseMutex);
            pauses.push_back(pause);
        });
        ReadJoints(1);
        TickSdoQueues();
        emulator.AddNode(1, c.state);
        TakePauses();
        Drive(0)->profile = c.profile;
        if (c.older)
            SetOlderFirmware(0);
        LogCapture log;
        CanOpenProtocolTestSeam::SetControlWord(*protocol, Drive(0), c.target);
        emulator.Flush();
        const auto written = SentFrames();
        EXPECT_EQ(ControlWords(written), c.words);
        // Every walk asks the drive where it stands.
        EXPECT_FALSE(Requests(written).empty());
        if (!c.line.empty()) {
            EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, c.line));
        }
        // The two writes of a reset go out in order without a pause.
        EXPECT_TRUE(TakePauses().empty());
    }

    LogCapture log;
    EXPECT_FALSE(
        CanOpenProtocolTestSeam::SetControlWordApplyState(*protocol, Drive(0), CW::fault, CW::operation_enabled));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: tried invalid state change from fault to operation_enabled"));
    EXPECT_TRUE(SentFrames().empty());
    StopTicks(); // before the emulator leaves the link
    EXPECT_STREQ(CanOpenProtocolTestSeam::ControlWordStatusToString(static_cast<CW::ControlWordStatus>(9)), "unknown");
    for (const auto& [name, status] : std::vector<std::pair<std::string, CW::ControlWordStatus>>{
             {"fault_reaction_active", CW::fault}, {"start_up", CW::fault}, {"na", CW::fault},
             {"quick_stop_active", CW::quick_stop_active}, {"switched_on", CW::switched_on}, {"", CW::fault}})
        EXPECT_EQ(CanOpenProtocolTestSeam::ControlWordStringToStatus(name), status) << name;
}

// Disable raises no drive; it switches off every drive that can move except
// the maker's newer-firmware drives (none of the maker's objects refused).
TEST_F(DriveTest, ADisableNeverRaisesADriveAndLeavesOnlyTheMakersNewerDrivesEnabled)
{
    ReadJoints(1);
    CanOpenNodeEmulator emulator(link);
    TickSdoQueues();
    enum class Kind { Older, Newer, Standard, Makers };
    const std::vector<std::tuple<std::uint16_t, Kind, std::vector<unsigned>>> cases = {
        {0x0637, Kind::Older, {0x0007}}, {0x0637, Kind::Newer, {}},       {0x0637, Kind::Standard, {0x0007}},
        {0x0637, Kind::Makers, {}},      {0x0218, Kind::Older, {}},        {0x0250, Kind::Newer, {}},
        {0x0231, Kind::Older, {}},       {0x0233, Kind::Older, {}},        {0x0217, Kind::Older, {0x0000}},
    };
    for (const auto& [state, kind, words] : cases) {
        emulator.AddNode(1, state);
        for (auto& c : Drive(0)->softwareVersion)
            c = 0;
        if (kind == Kind::Older)
            SetOlderFirmware(0);
        Drive(0)->controlWord = 0;
        // Set up, with or without the maker's objects answered.
        const bool setUp = kind == Kind::Standard || kind == Kind::Makers;
        Drive(0)->setupState = setUp ? CanOpenModule::SetupState::Ready : CanOpenModule::SetupState::None;
        Drive(0)->missingWarned = kind == Kind::Standard ? 1u << Velkor::Hardware::HardwareProtocolCANopenSDO::MakerObjectBit(0x3202) : 0u;
        protocol->EnableMotors(false);
        emulator.Flush();
        EXPECT_EQ(ControlWords(SentFrames()), words) << std::hex << state << " " << static_cast<int>(kind);
    }
    StopTicks(); // before the emulator leaves the link
}

TEST_F(DriveTest, MotorsAreEnabledWhenEveryDriveOperatesAlive)
{
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    ReadJoints(2);
    SetState(0, 0x0637);
    SetState(1, 0x0637);
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    SetState(1, 0x0233);
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    SetState(1, 0x0218);
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    SetState(1, 0x0637);
    Drive(1)->m_ErrorCode = Velkor::Hardware::BusDead;
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    Drive(1)->m_ErrorCode = JointErrorCode{};
    link->Disconnect();
    EXPECT_FALSE(protocol->IsMotorsEnabled());
}

TEST_F(DriveTest, TheCycleHandsItsEnableToTheWorker)
{
    ReadJoints(2);
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::FAULT);
    emulator.AddNode(2, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    emulator.SendStatusWord(1);
    emulator.SendStatusWord(2);
    emulator.Flush();
    TickSdoQueues();
    // The first pause of the worker waits for the test.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    protocol->SetSleepFunction([released](std::chrono::microseconds) { released.wait_for(HANG_BOUND); });

    {
        // The cycle's call returns at once: the worker walks the drives, and
        // waits meanwhile for the operations the test holds (a loaded machine
        // could otherwise let it walk them all before the test looks).
        const auto operations = protocol->LockOperations();
        Velkor::Programs::CycleThread::SetCurrent(true);
        protocol->EnableMotors(true);
        Velkor::Programs::CycleThread::SetCurrent(false);
        EXPECT_FALSE(protocol->IsMotorsEnabled());
    }
    release.set_value();
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    emulator.Flush();
    // Each drive takes its control words one after the other (the two
    // drives' may interleave: each waits for its own answers).
    const std::vector<CanMessage> written = SentFrames();
    EXPECT_EQ(ControlWords(FramesTo(written, 0x601)), (std::vector<unsigned>{0, 0x80, 6, 7, 0xF}));
    EXPECT_EQ(ControlWords(FramesTo(written, 0x602)), (std::vector<unsigned>{6, 7, 0xF}));
    EXPECT_TRUE(WaitUntil([&] { return protocol->IsMotorsEnabled(); }));
}

// The drives of an Enable walk side by side: while the first still waits
// for its slow drive to take a step, the others have been given theirs.
TEST_F(DriveTest, TheDrivesOfAnEnableWalkSideBySide)
{
    ReadJoints(3);
    CanOpenNodeEmulator emulator(link);
    for (int node = 1; node <= 3; ++node) {
        emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        emulator.SetStateChangeDelay(node, 60ms);
    }
    protocol->EnableMotors(true);
    EXPECT_FALSE(protocol->EnableRefused());
    emulator.Flush();
    std::vector<int> order; // the node of each control word, in the order written
    for (const CanMessage& frame : link->TakeWritten())
        if (!ControlWords({frame}).empty())
            order.push_back(frame.GetId().GetId() - 0x600);
    ASSERT_EQ(order.size(), 9u);
    const auto firstOf3 = std::find(order.begin(), order.end(), 3);
    const auto lastOf1 = std::find(order.rbegin(), order.rend(), 1).base() - 1;
    EXPECT_LT(firstOf3, lastOf1) << "drive 3 waited for drive 1's walk";
    for (int node = 1; node <= 3; ++node)
        EXPECT_EQ(emulator.StatusWord(node), CanOpenNodeEmulator::OPERATION_ENABLED) << node;
}

// Each drive's share of an operation runs on a worker of its own, kept for
// the protocol's life: the same workers every time, none of them the
// caller's thread, at real-time priority where the system grants it; an
// error thrown for one drive is logged with it and the others go on.
TEST_F(DriveTest, TheDrivesOfAnOperationRunOnWorkersKeptForTheProtocolsLife)
{
    ReadJoints(4);
    // Whether the system grants real-time priority to a thread of ours.
    std::thread probe([] {});
    const bool realTimeGranted = Velkor::SetRealTimePriority(probe);
    probe.join();
    struct Seen {
        pid_t thread;
        int policy;
    };
    const auto operation = [&](bool throwFor2) {
        std::mutex mutex;
        std::map<int, Seen> seen;
        CanOpenProtocolTestSeam::SideBySide(*protocol, [&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            int policy = 0;
            sched_param parameter{};
            pthread_getschedparam(pthread_self(), &policy, &parameter);
            {
                const std::lock_guard lock(mutex);
                seen[drive->m_CanId.GetId()] = {::gettid(), policy};
            }
            if (throwFor2 && drive->m_CanId.GetId() == 2)
                throw std::runtime_error("no answer");
        });
        return seen;
    };
    LogCapture log;
    const std::map<int, Seen> first = operation(true);
    const std::map<int, Seen> second = operation(false);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"CANopen: Joint 0x02: no answer"});
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    std::set<pid_t> threads;
    for (const auto& [node, at] : first) {
        threads.insert(at.thread);
        EXPECT_NE(at.thread, ::gettid()) << node;
        EXPECT_EQ(second.at(node).thread, at.thread) << node;
        if (realTimeGranted) {
            EXPECT_EQ(at.policy, SCHED_FIFO) << node;
        }
    }
    EXPECT_EQ(threads.size(), 4u);
}

// An Enable counts the errors each drive reports from its walk's start: an
// emergency in the middle of it refuses the Enable, named, even though the
// drive reports operation enabled at the end, and every drive is walked down.
TEST_F(DriveTest, AnEnableDuringWhichADriveReportsAnErrorIsRefusedNamingIt)
{
    for (const auto kind : {CanOpenNodeEmulator::DriveKind::Standard, CanOpenNodeEmulator::DriveKind::Maker}) {
        SCOPED_TRACE(kind == CanOpenNodeEmulator::DriveKind::Standard ? "standard drives" : "the maker's drives");
        protocol = std::make_unique<HardwareProtocolCANopen>(link, AxisModuleCanOpen::IPO);
        ReadJoints(3);
        CanOpenNodeEmulator emulator(link);
        for (int node = 1; node <= 3; ++node)
            emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED, kind);
        // Drive 2's answer to its first control word is followed by an over-current emergency.
        emulator.InjectAfter(2, 0x6040, 0, CanOpenNodeEmulator::EmergencyFrame(2, 0x2310, 0x03));
        LogCapture log;
        protocol->EnableMotors(true);
        EXPECT_TRUE(protocol->EnableRefused());
        EXPECT_EQ(protocol->OperationFailure(), "joint 0x02 reported emergency 0x2310 (error register 0x03)");
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                         "CANopen: Joint 0x02 reported emergency 0x2310 (error register 0x03) while "
                                         "it was enabled: motors stay disabled"));
        emulator.Flush();
        for (int node = 1; node <= 3; ++node)
            EXPECT_NE(emulator.StatusWord(node) & 0x6F, 0x27) << node;
        EXPECT_FALSE(protocol->IsMotorsEnabled());

        // The next Enable, without an error on its way, enables.
        protocol->EnableMotors(true);
        EXPECT_FALSE(protocol->EnableRefused());
        EXPECT_EQ(protocol->OperationFailure(), "");
        EXPECT_TRUE(WaitUntil([&] { return protocol->IsMotorsEnabled(); }));
        emulator.Stop();
    }
    // An entry into fault is a report too; fault reaction active leading into it counts once.
    const std::uint32_t before = Drive(0)->errorReports.load();
    SetState(0, 0x021F);
    SetState(0, 0x0218);
    EXPECT_EQ(Drive(0)->errorReports.load(), before + 1);
    EXPECT_EQ(AxisModuleCanOpen::ErrorReportText(Drive(0)->lastErrorReport.load()),
              "reported fault_reaction_active (status word 0x021F)");
}

TEST_F(DriveTest, ADisableCancelsTheEnablesQueuedBeforeIt)
{
    ReadJoints(1);
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.SendStatusWord(1);
    emulator.Flush();
    SetOlderFirmware(0);

    {
        // The worker takes the first disable and waits for the operations the
        // test holds: on a loaded machine it could otherwise run it, and the
        // enable after it, while the test thread stands between its calls.
        const auto operations = protocol->LockOperations();
        Velkor::Programs::CycleThread::SetCurrent(true);
        protocol->EnableMotors(false); // runs first: enabled to switched on
        protocol->EnableMotors(true);  // queued
        protocol->EnableMotors(false); // cancels the queued enable, then queues itself
        Velkor::Programs::CycleThread::SetCurrent(false);
    }
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    emulator.Flush();
    const auto words = ControlWords(link->TakeWritten());
    EXPECT_EQ(std::count(words.begin(), words.end(), 0x000Fu), 0);
    EXPECT_GE(std::count(words.begin(), words.end(), 0x0007u), 1);
    EXPECT_EQ(emulator.StatusWord(1), CanOpenNodeEmulator::SWITCHED_ON);
}

TEST_F(DriveTest, TheCycleGapIsABusyWait)
{
    ReadJoints(1);
    auto start = std::chrono::steady_clock::now();
    CanOpenProtocolTestSeam::WaitCycleGap(*protocol);
    protocol->GapMS = 0.5f;
    start = std::chrono::steady_clock::now();
    CanOpenProtocolTestSeam::WaitCycleGap(*protocol);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500us);
    EXPECT_TRUE(TakePauses().empty());
}

// ---- polling ----

TEST_F(DriveTest, ThePollScheduleRepeatsEvery121Exchanges)
{
    ReadJoints(2, "CycleTimeMS=\"4\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"false\"");
    Drive(0)->motorDriveSubmode = 1;
    std::map<int, std::vector<std::tuple<int, int, int>>> byExchange;
    for (int exchange = 1; exchange <= 141; ++exchange) {
        CanOpenProtocolTestSeam::PollStatus(*protocol);
        for (const auto& request : Requests(link->TakeWritten()))
            if (std::get<1>(request) != 0x6041)
                byExchange[exchange].push_back(request);
    }
    using R = std::vector<std::tuple<int, int, int>>;
    const std::map<int, R> expected = {
        {20, {{1, 0x6064, 0}, {2, 0x6064, 0}}},
        {40, {{1, 0x4014, 3}, {2, 0x4014, 3}}},
        {60, {{1, 0x2039, 1}, {1, 0x2039, 2}, {2, 0x2039, 3}, {2, 0x2039, 4}}},
        {80, {{1, 0x1003, 0}, {2, 0x1003, 0}}},
        {100, {{1, 0x1001, 0}, {2, 0x1001, 0}}},
        {121, {{1, 0x4014, 1}, {2, 0x4014, 1}}},
        {141, {{1, 0x6064, 0}, {2, 0x6064, 0}}},
    };
    EXPECT_EQ(byExchange, expected);

    // One status word per exchange, the drives in turn.
    CanOpenProtocolTestSeam::PollStatus(*protocol);
    CanOpenProtocolTestSeam::PollStatus(*protocol);
    const auto requests = Requests(link->TakeWritten());
    EXPECT_EQ(requests, (R{{2, 0x6041, 0}, {1, 0x6041, 0}}));
}

TEST_F(DriveTest, WithPdosOnlyTheErrorCountIsPolled)
{
    ReadJoints(3);
    Drive(0)->m_SupplyVoltage = 24.0;
    Drive(1)->m_SupplyVoltage = 23.0;
    Drive(2)->m_SupplyVoltage = 0.0;
    std::map<int, std::vector<std::tuple<int, int, int>>> byExchange;
    for (int exchange = 1; exchange <= 121; ++exchange)
        for (const auto& request : Requests(link->TakeWritten()))
            byExchange[exchange].push_back(request);
    for (int exchange = 1; exchange <= 121; ++exchange) {
        CanOpenProtocolTestSeam::PollStatus(*protocol);
        const auto requests = Requests(link->TakeWritten());
        if (!requests.empty())
            byExchange[exchange] = requests;
    }
    using R = std::vector<std::tuple<int, int, int>>;
    EXPECT_EQ(byExchange, (std::map<int, R>{{80, {{1, 0x1003, 0}, {2, 0x1003, 0}, {3, 0x1003, 0}}}}));
    EXPECT_EQ(protocol->m_SupplyVoltage.load(), 23500);
    EXPECT_EQ(protocol->GetSupplyVoltage(), 23500.0f);
}

// ---- reports ----

TEST_F(DriveTest, ErrorCodesOfTheDrives)
{
    ReadJoints(1);
    const auto drive = Drive(0);
    struct Case {
        AxisModuleCanOpen::CANopenProfile profile;
        std::uint16_t status;
        std::uint8_t reg;
        unsigned code;
    };
    const std::vector<Case> cases = {
        {AxisModuleCanOpen::None, 0x0637, 0x08, 0x0004},     {AxisModuleCanOpen::Homing, 0x0637, 0xFF, 0x0004},
        {AxisModuleCanOpen::IPO, 0x0000, 0x02, 0x0240},      {AxisModuleCanOpen::IPO, 0x0637, 0x08, 0x0001},
        {AxisModuleCanOpen::IPO, 0x0617, 0x00, 0x0006},      {AxisModuleCanOpen::CSP, 0x2637, 0x00, 0x0010},
        {AxisModuleCanOpen::IPO, 0x2637, 0x00, 0x0000},      {AxisModuleCanOpen::HomingSetToZero, 0x0637, 0x10, 0x0008},
        {AxisModuleCanOpen::IPO, 0x0250, 0x40, 0x0004},      {AxisModuleCanOpen::IPO, 0x0218, 0x80, 0x0084},
        {AxisModuleCanOpen::IPO, 0x0233, 0x04, 0x0084},      {AxisModuleCanOpen::IPO, 0x0210, 0x00, 0x0084},
    };
    // A status word shows the drive alive.
    drive->m_ErrorCode = JointErrorCode{};
    for (const Case& c : cases) {
        drive->profile = c.profile;
        drive->statusWord = c.status;
        drive->errorRegister = c.reg;
        EXPECT_EQ(static_cast<unsigned>(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, drive)), c.code)
            << c.profile << " " << std::hex << c.status << " " << int(c.reg);
    }
    drive->profile = AxisModuleCanOpen::IPO;
    link->Disconnect();
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, drive), Velkor::Hardware::BusDead);
    link->Connect();
    // Dead by the watchdog: module dead, whatever it said last, a fault too.
    // Lost since the last reset: module dead, unless it reports a fault,
    // which it is shown in.
    const auto reported = [&](std::uint16_t status) {
        drive->statusWord = status;
        drive->driveState = AxisModuleCanOpen::DecodeStatusWord(status);
        drive->errorRegister = 0;
    };
    for (const JointErrorCode dead : {Velkor::Hardware::ModuleDead, Velkor::Hardware::BusDead}) {
        drive->m_ErrorCode = dead;
        for (const std::uint16_t status : {std::uint16_t{0x0637}, std::uint16_t{0x0218}}) {
            reported(status);
            EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, drive), Velkor::Hardware::ModuleDead)
                << std::hex << status;
        }
    }
    drive->m_ErrorCode = JointErrorCode{};
    drive->lost = true;
    for (const std::uint16_t status : {std::uint16_t{0x0637}, std::uint16_t{0x0250}}) {
        reported(status);
        EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, drive), Velkor::Hardware::ModuleDead)
            << std::hex << status;
    }
    for (const std::uint16_t status : {std::uint16_t{0x0218}, std::uint16_t{0x021F}}) {
        reported(status);
        EXPECT_EQ(static_cast<unsigned>(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, drive)), 0x0084u)
            << std::hex << status;
    }
    // ... as long as it is heard: restarted since, it is dead again.
    drive->restartedSinceReport = true;
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, drive), Velkor::Hardware::ModuleDead);
    drive->restartedSinceReport = false;
    drive->lost = false;

    // Sixteen entries at most; I/O nodes give their stored code; no module writes nothing.
    std::array<JointErrorCode, 16> codes;
    codes.fill(Velkor::Hardware::NotReady);
    HardwareProtocolCANopen empty(link, AxisModuleCanOpen::IPO);
    empty.GetErrorCodes(codes);
    EXPECT_EQ(codes[0], Velkor::Hardware::NotReady);
    for (int id = 10; id < 29; ++id)
        protocol->AddDIOModule(id, -1);
    protocol->GetDigitalIOModule(0)->m_ErrorCode = Velkor::Hardware::BusDead;
    drive->statusWord = 0x0637;
    drive->errorRegister = 0;
    protocol->GetErrorCodes(codes);
    EXPECT_EQ(codes[0], JointErrorCode{});
    EXPECT_EQ(codes[1], Velkor::Hardware::BusDead);
    EXPECT_EQ(codes[15], Velkor::Hardware::ModuleDead);
}

// An emergency with an error from a drive in operation is a WARN (once per
// drive and code, however often it comes) and stands in the error report
// with its register, though the drive stays enabled and its own register
// reads 0, until the drive's emergency 0000 or a reset. One from a drive
// not in operation is the INFO line, and stands nowhere.
TEST_F(DriveTest, AnEmergencyOfADriveInOperationIsAWarningAndStandsInTheErrorReportUntilTakenBack)
{
    ReadJoints(2);
    const auto drive = Drive(0);
    // Both enabled, and alive by their status words.
    for (int joint = 0; joint < 2; ++joint) {
        Drive(joint)->profile = AxisModuleCanOpen::CSP;
        Drive(joint)->statusWord = 0x0637;
        Drive(joint)->m_ErrorCode = JointErrorCode{};
    }
    EXPECT_TRUE(link->Receive(0x701, {0x05})); // operational
    EXPECT_TRUE(link->Receive(0x702, {0x7F})); // pre-operational
    const auto report = [&](int joint) {
        std::array<JointErrorCode, 16> codes{};
        protocol->GetErrorCodes(codes);
        return codes[static_cast<std::size_t>(joint)];
    };
    LogCapture log;
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(link->Receive(0x081, {0x10, 0x23, 0x03, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(link->Receive(0x082, {0x10, 0x23, 0x03, 0, 0, 0, 0, 0}));
    std::vector<LogCapture::Entry> lines = log.Take();
    EXPECT_EQ(LogCapture::Count(lines, WARN,
                                "Received EMERGENCY message from joint 0x01: err reg 'GEN_CUR', err code 'unknown "
                                "0x2310', manufacturer err '0x00'"),
              1);
    EXPECT_EQ(LogCapture::Count(lines, INFO,
                                "Received EMERGENCY message from joint 0x02: err reg 'GEN_CUR', err code 'unknown "
                                "0x2310', manufacturer err '0x00'"),
              1);
    EXPECT_EQ(report(0), Velkor::Hardware::DriverError | Velkor::Hardware::Overcurrent);
    EXPECT_EQ(report(1), JointErrorCode{});
    // Its own register read back as 0 (as its transmit PDO says) changes nothing.
    drive->errorRegister = 0;
    EXPECT_EQ(report(0), Velkor::Hardware::DriverError | Velkor::Hardware::Overcurrent);
    // A code without a register is a driver error.
    EXPECT_TRUE(link->Receive(0x081, {0x34, 0x12, 0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(report(0), Velkor::Hardware::DriverError);
    // Taken back by the drive.
    EXPECT_TRUE(link->Receive(0x081, {0x00, 0x00, 0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(report(0), JointErrorCode{});
    // Taken back by a reset.
    EXPECT_TRUE(link->Receive(0x081, {0x10, 0x23, 0x03, 0, 0, 0, 0, 0}));
    EXPECT_NE(report(0), JointErrorCode{});
    protocol->ResetError();
    EXPECT_EQ(drive->standingEmergency.load(), 0u);
}

TEST_F(DriveTest, TheErrorTextsNameTheWorstState)
{
    std::string text;
    std::string shortText;
    LogCapture log;
    link->Disconnect();
    ReadJoints(2);
    protocol->GetError(text, shortText);
    EXPECT_EQ(std::make_pair(text, shortText), std::make_pair(std::string("not connected"), std::string("NotConnected")));
    link->Connect();

    auto errors = [&] {
        protocol->GetError(text, shortText);
        return text + "/" + shortText;
    };
    HardwareProtocolCANopen empty(link, AxisModuleCanOpen::IPO);
    empty.GetError(text, shortText);
    EXPECT_EQ(text + "/" + shortText, "not inited/NotInited");

    EXPECT_EQ(errors(), "module dead/DEAD");
    SetState(0, 0x0637);
    SetState(1, 0x0637);
    EXPECT_EQ(errors(), "operation_enabled/operation_enabled");
    protocol->AddDIOModule(20, -1);
    protocol->GetDigitalIOModule(0)->m_ErrorCode = Velkor::Hardware::BusDead;
    EXPECT_EQ(errors(), "bus dead/BUS");
    protocol->GetDigitalIOModule(0)->m_ErrorCode = Velkor::Hardware::ModuleDead;
    EXPECT_EQ(errors(), "dio module dead/DEAD");
    SetState(0, 0x0218);
    EXPECT_EQ(errors(), "fault/fault");
    SetState(0, 0x021F);
    EXPECT_EQ(errors(), "fault_reaction_active/fault_reaction_active");
    protocol->GetDigitalIOModule(0)->m_ErrorCode = JointErrorCode{};
    SetState(0, 0x0233);
    EXPECT_EQ(errors(), "switched_on/switched_on");
    SetState(0, 0x0637);
    Drive(1)->profile = AxisModuleCanOpen::HomingSetToZero;
    EXPECT_EQ(errors(), "homing/Homing");
    // A drive being referenced walks through the lower states into homing
    // mode: that is homing, unless it faults or its homing failed.
    Drive(1)->profile = AxisModuleCanOpen::IPO;
    Drive(1)->m_IsReferencing = true;
    Drive(1)->homingState = 3;
    SetState(1, 0x0250);
    EXPECT_EQ(errors(), "homing/Homing");
    Drive(1)->homingState = 7;
    EXPECT_EQ(errors(), "switch_on_disabled/switch_on_disabled");
    SetState(1, 0x0637);
    Drive(1)->profile = AxisModuleCanOpen::Homing;
    EXPECT_EQ(errors(), "homing error/HomingError");
    Drive(1)->profile = AxisModuleCanOpen::IPO;
    Drive(1)->homingState = 3;
    SetState(1, 0x0218);
    EXPECT_EQ(errors(), "fault/fault");
    Drive(1)->m_IsReferencing = false;
    EXPECT_TRUE(log.Texts(ERROR).empty());

    // Only I/O nodes: one line until a worst drive is found again.
    HardwareProtocolCANopen io(link, AxisModuleCanOpen::IPO);
    io.AddDIOModule(30, -1);
    io.GetDigitalIOModule(0)->m_ErrorCode = JointErrorCode{};
    for (int n = 0; n < 3; ++n) {
        io.GetError(text, shortText);
        EXPECT_EQ(text + "/" + shortText, "module dead/DEAD");
    }
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"CANopen: Invalid value of 'worstIdx', no modules configured?"});
}

// ---- threads ----

TEST_F(DriveTest, EnablingRacesWithTheCyclesReports)
{
    ReadJoints(3);
    CanOpenNodeEmulator emulator(link);
    for (int node = 1; node <= 3; ++node)
        emulator.AddNode(node, CanOpenNodeEmulator::FAULT);
    protocol->SetSleepFunction([](std::chrono::microseconds) { std::this_thread::sleep_for(100us); });
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        std::string text;
        std::string shortText;
        std::array<JointErrorCode, 16> codes{};
        while (!stop.load()) {
            protocol->GetError(text, shortText);
            protocol->GetErrorCodes(codes);
            protocol->IsMotorsEnabled();
        }
    });
    std::thread status([&] {
        while (!stop.load()) {
            for (int node = 1; node <= 3; ++node)
                emulator.SendStatusWord(node);
            std::this_thread::sleep_for(200us);
        }
    });
    std::thread cycle([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        for (int n = 0; n < 3; ++n)
            protocol->EnableMotors(n % 2 == 0);
        Velkor::Programs::CycleThread::SetCurrent(false);
    });
    protocol->EnableMotors(true);
    cycle.join();
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    protocol->EnableMotors(true);
    stop = true;
    reporter.join();
    status.join();
    emulator.SendStatusWord(1);
    emulator.SendStatusWord(2);
    emulator.SendStatusWord(3);
    emulator.Flush();
    EXPECT_TRUE(protocol->IsMotorsEnabled());
}

// A request that lets go of the last owner of its worker: the worker goes on
// its own thread, which then ends by itself without touching it again (its
// thread's end is seen by a thread-local object's destructor).
TEST(CanOpenWorkerTest, AWorkerLetGoByItsOwnRequestEndsItsThreadWithoutTouchingIt)
{
    struct AtThreadEnd {
        std::promise<void>* ended;
        ~AtThreadEnd() { ended->set_value(); }
    };
    std::promise<void> released;
    std::promise<void> ended;
    std::future<void> threadEnd = ended.get_future();
    auto worker = std::make_shared<Velkor::Hardware::CanOpenWorker>();
    worker->Post(
        [keep = worker, release = released.get_future().share(), &ended] {
            thread_local const AtThreadEnd atEnd{&ended};
            (void)atEnd;
            release.wait();
        },
        false);
    worker.reset();
    released.set_value(); // the request now holds the worker's last reference
    EXPECT_EQ(threadEnd.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The drives' workers: every drive's work runs at once beside the others
// (each waits here until all have begun), Run returns only once every one
// has returned, and the next operation finds the same threads.
TEST(CanOpenDriveWorkersTest, EachDrivesWorkRunsBesideTheOthersAndRunReturnsOnceAllHaveReturned)
{
    Velkor::Hardware::CanOpenDriveWorkers workers;
    std::mutex mutex;
    std::condition_variable changed;
    const auto run = [&](std::size_t count) {
        std::size_t begun = 0;
        std::vector<int> returned(count, 0);
        std::set<std::thread::id> threads;
        workers.Run(count, [&](std::size_t k) {
            std::unique_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++begun;
            changed.notify_all();
            // Bounded: drives run one after the other would leave this waiting.
            if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return begun == count; }))
                ++returned[k];
        });
        const std::lock_guard lock(mutex);
        EXPECT_EQ(returned, std::vector<int>(count, 1)) << "each drive's work once, all of them side by side";
        EXPECT_EQ(threads.size(), count);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
        return threads;
    };
    const std::set<std::thread::id> first = run(6);
    const std::set<std::thread::id> second = run(3);
    EXPECT_TRUE(std::includes(first.begin(), first.end(), second.begin(), second.end()))
        << "an operation made threads of its own";
    EXPECT_EQ(workers.Workers(), 6u);
}

} // namespace
