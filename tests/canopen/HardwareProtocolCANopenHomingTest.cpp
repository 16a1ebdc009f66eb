// Homing and referencing of CANopen drives.
#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "programs/CycleThread.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/WaitUntil.h"
#include "CanOpenTestSupport.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::Hardware::CanMessage;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

// Three drives of a CSP protocol.
class HomingTest : public DriveTest {
protected:
    // The writes without the reads of the mode display (0x6061), which must
    // be among them: asked once the mode is written, it waits for its
    // node's spacing and the walk's requests go ahead of it.
    static std::vector<Write> WithoutModeDisplayReads(std::vector<Write> writes)
    {
        const auto mode = std::find(writes.begin(), writes.end(), Write{0x6060, 0, 6});
        EXPECT_NE(std::find(mode, writes.end(), Write{0x6061, 0, -1}), writes.end()) << "the mode display not asked";
        std::erase(writes, Write{0x6061, 0, -1});
        return writes;
    }
    void SetUp() override
    {
        DriveTest::SetUp();
        protocol = std::make_unique<HardwareProtocolCANopen>(link, AxisModuleCanOpen::CSP);
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            std::lock_guard lock(pauseMutex);
            pauses.push_back(pause);
        });
        ReadJoints(3);
        // A drive that does not answer is given up on soon.
        CanOpenProtocolTestSeam::SetStateStepTime(*protocol, 100ms);
        TickSdoQueues();
    }
};

TEST_F(HomingTest, ReferencingAJointRunsTheDrivesHoming)
{
    // The drive follows its control words; each pause lets it answer.
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(3, CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.SendStatusWord(3);
    emulator.Flush();
    protocol->SetSleepFunction([this, &emulator](std::chrono::microseconds pause) {
        pauses.push_back(pause);
        emulator.Flush();
    });
    const auto drive = Drive(2);
    drive->homingMethod = 17;
    drive->homeOffset = 10;
    drive->minPositionLimit = -100;
    drive->maxPositionLimit = 100;
    drive->m_IsReferenced = true;
    LogCapture log;
    protocol->ReferenceSingleJoint(drive);
    // The emulated drive homes at once: the status word that shows the run
    // taken also shows it done. The master's answer to that report (the
    // position asked, 0x3701 written back) comes from the receive thread.
    emulator.Flush();
    EXPECT_TRUE(drive->m_IsReferenced.load());
    EXPECT_TRUE(drive->m_IsReferencing.load());
    EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::Homing);
    // Each step of the walks waits for the state the drive reports, each
    // set-up write for its answer; the start waits for the run to show.
    const std::vector<Write> expected = {
        {0x6041, 0, -1},     {0x6040, 0, 0x0007}, {0x6041, 0, -1},     {0x3243, 1, 0},
        {0x607C, 0, 10},     {0x607D, 1, 0xFFFFFF9C}, {0x607D, 2, 100}, {0x3701, 0, 0xFFFF},
        {0x6098, 0, 17},     {0x6060, 0, 6},      {0x6041, 0, -1},
        {0x6040, 0, 0x000F}, {0x6041, 0, -1},     {0x6040, 0, 0x001F}, {0x6041, 0, -1},
        {0x6064, 0, -1},     {0x3701, 0, 0xFFFF},
    };
    EXPECT_EQ(WithoutModeDisplayReads(Writes(SentFrames())), expected);
    EXPECT_EQ(emulator.HomingRuns(3), 1);
    // The start pause comes right before the start.
    ASSERT_GE(pauses.size(), 2u);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 500ms), 1);
    const auto texts = log.Texts(INFO);
    EXPECT_EQ(texts.front(), "CANopen: Starting to reference joint with and ID 0x03");
    EXPECT_TRUE(std::count(texts.begin(), texts.end(), "CANopen: initializing Homing mode for CANid 0x03, method 17"));
    EXPECT_TRUE(log.Texts(ERROR).empty());

    emulator.Flush();
    // Method 35, or an older-firmware drive: no 0x3701 (and no 0x3243 for the older one).
    drive->homingMethod = 35;
    // The set-up's writes: those before the start.
    auto setUpWrites = [&] {
        emulator.Flush();
        auto all = Writes(SentFrames());
        all.erase(std::find(all.begin(), all.end(), Write{0x6040, 0, 0x001F}), all.end());
        return all;
    };
    protocol->ReferenceSingleJoint(drive);
    EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::HomingSetToZero);
    auto writes = setUpWrites();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0x3701, 0, 0xFFFF}), 0);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0x3243, 1, 0}), 1);
    const std::string version = "FIR-v1650";
    for (std::size_t i = 0; i < version.size(); ++i)
        drive->softwareVersion[i] = static_cast<std::uint8_t>(version[i]);
    drive->homingMethod = 17;
    protocol->ReferenceSingleJoint(drive);
    writes = setUpWrites();
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0x3701 || w.index == 0x3243; }), 0);

    // An empty or foreign axis.
    protocol->ReferenceSingleJoint(nullptr);
    protocol->ReferenceSingleJoint(std::make_shared<Velkor::Hardware::AxisModule>());
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>(2, "Could not reference axis: wrong module type")));
    EXPECT_TRUE(SentFrames().empty());
}

TEST_F(HomingTest, SettingAJointToZeroRunsHomingMethod35AndWaitsForItsConfirmation)
{
    // The drive stands at 400 increments, enabled for interpolation.
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.SetValue(1, 0x6064, 0, 400);
    emulator.SetValue(1, 0x6061, 0, 8);
    emulator.SendStatusWord(1);
    emulator.Flush();
    protocol->SetSleepFunction([&emulator](std::chrono::microseconds) { emulator.Flush(); });
    const auto drive = Drive(0);
    drive->minPositionLimit = -1000;
    drive->maxPositionLimit = 1000;
    drive->homeOffset = 200;
    LogCapture log;
    protocol->SetToZeroPos(drive);
    emulator.Flush();
    // Set up for method 35 with the limits moved by the offset, then started
    // as CiA 402 asks: bit 4 rising in operation enabled. The home offset is
    // the joint's zero in increments (its GearZero, 500): the joint reads 0.
    const std::vector<Write> expected = {
        {0x6041, 0, -1},     {0x6040, 0, 0x0007}, {0x6041, 0, -1},     {0x607C, 0, 500},
        {0x607D, 1, 0xFFFFFCE0}, {0x607D, 2, 1200}, {0x6098, 0, 35},   {0x6060, 0, 6},
        {0x6041, 0, -1},     {0x6040, 0, 0x000F}, {0x6041, 0, -1},
        {0x6040, 0, 0x001F}, {0x6041, 0, -1},     {0x6064, 0, -1},     {0x3701, 0, 0xFFFF},
    };
    EXPECT_EQ(WithoutModeDisplayReads(Writes(SentFrames())), expected);
    EXPECT_EQ(emulator.HomingRuns(1), 1);
    EXPECT_EQ(emulator.Value(1, 0x6064, 0), 500u);
    EXPECT_EQ(drive->m_MeasuredPosition.load(), 0.0);
    EXPECT_TRUE(drive->m_IsReferenced.load());
    EXPECT_EQ(drive->homingState.load(), 5);
    EXPECT_EQ(drive->minPositionLimit.load(), -1000);
    const auto lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Setting joint with ID 0x01 to zero "));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Homing finished joint 0x01"));

    // GearZero 0: the home offset stays 0, as it always was.
    drive->m_GearZero = 0.0;
    protocol->SetToZeroPos(drive);
    emulator.Flush();
    const std::vector<Write> again = Writes(SentFrames());
    EXPECT_EQ(std::count(again.begin(), again.end(), Write{0x607C, 0, 0}), 1);
    EXPECT_EQ(emulator.Value(1, 0x6064, 0), 0u);
}

// The drive stands switched on (the motors are off) at 400 increments.
class SetToZeroTest : public HomingTest {
protected:
    void SetUp() override
    {
        HomingTest::SetUp();
        emulator.AddNode(1, CanOpenNodeEmulator::SWITCHED_ON);
        emulator.SetValue(1, 0x6064, 0, 400);
        emulator.SetValue(1, 0x6061, 0, 8);
        emulator.SetValue(1, 0x6098, 0, 17);
        emulator.SendStatusWord(1);
        emulator.Flush();
        // The waits for the drive's answers take their time.
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            emulator.Flush();
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(pause, 10ms));
        });
    }
    CanOpenNodeEmulator emulator{link};
};

// A drive that refuses its home offset, the method or the homing mode is
// never enabled nor started: it does not move, and the joint stays
// unreferenced with a line naming node and object.
TEST_F(SetToZeroTest, ARefusedSetUpWriteLeavesTheDriveStillAndTheJointUnreferenced)
{
    const auto drive = Drive(0);
    for (const int index : {0x607C, 0x6098, 0x6060}) {
        SCOPED_TRACE(index);
        emulator.SetAbort(1, index, 0, CanOpenNodeEmulator::ABORT_VALUE_RANGE);
        drive->m_IsReferenced = true;
        const unsigned failures = protocol->SetToZeroFailures();
        LogCapture log;
        protocol->SetToZeroPos(drive);
        emulator.Flush();
        EXPECT_EQ(protocol->SetToZeroFailures(), failures + 1);
        EXPECT_FALSE(drive->m_IsReferenced.load());
        EXPECT_EQ(emulator.HomingRuns(1), 0);
        EXPECT_EQ(emulator.Value(1, 0x6064, 0), 400u);
        EXPECT_EQ(emulator.StatusWord(1), CanOpenNodeEmulator::SWITCHED_ON);
        const auto writes = Writes(SentFrames());
        // Nothing of the set-up after the refused object, and no enable.
        const auto refused = std::find(writes.begin(), writes.end(), Write{index, 0, index == 0x607C ? 500 : index == 0x6098 ? 35 : 6});
        ASSERT_NE(refused, writes.end());
        EXPECT_TRUE(std::none_of(refused + 1, writes.end(), [](const Write& w) { return w.value >= 0 && w.index != 0x6041; }));
        char line[96];
        std::snprintf(line, sizeof line, "CANopen: Joint 0x01 refused object 0x%04X:0 of its homing set-up (abort 0x06090030)", index);
        const auto lines = log.Take();
        EXPECT_TRUE(LogCapture::Contains(lines, ERROR, line));
        EXPECT_TRUE(LogCapture::Contains(lines, ERROR, "CANopen: Joint 0x01 not set to zero"));
        emulator.ClearAbort(1, index, 0);
    }
}

// A drive that takes method 35 but never shows homing mode: unconfirmed
// after its bound, unreferenced, and back in switched on where it stood.
TEST_F(SetToZeroTest, ASetToZeroTheDriveDoesNotConfirmLeavesTheJointUnreferenced)
{
    emulator.SetModeFixed(1, true);
    const auto drive = Drive(0);
    drive->m_IsReferenced = true;
    LogCapture log;
    protocol->SetToZeroPos(drive);
    emulator.Flush();
    EXPECT_FALSE(drive->m_IsReferenced.load());
    EXPECT_EQ(protocol->SetToZeroFailures(), 1u);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x01 did not confirm its zero position, it stays unreferenced"));
    EXPECT_EQ(emulator.StatusWord(1), CanOpenNodeEmulator::SWITCHED_ON);
}

TEST_F(SetToZeroTest, TheLimitsMoveWithTheZeroAndSaturate)
{
    const auto drive = Drive(0);
    // Without limits both stay 0; limits near the 32-bit ends saturate.
    auto limits = [&] {
        std::vector<Write> moved;
        for (const Write& w : Writes(SentFrames()))
            if (w.index == 0x607D)
                moved.push_back(w);
        return moved;
    };
    drive->minPositionLimit = 0;
    drive->maxPositionLimit = 1000;
    protocol->SetToZeroPos(drive);
    EXPECT_EQ(limits(), (std::vector<Write>{{0x607D, 1, 0}, {0x607D, 2, 0}}));
    drive->minPositionLimit = std::numeric_limits<std::int32_t>::min() + 5;
    drive->maxPositionLimit = std::numeric_limits<std::int32_t>::max() - 5;
    drive->homeOffset = -200;
    protocol->SetToZeroPos(drive);
    EXPECT_EQ(limits(), (std::vector<Write>{{0x607D, 1, 0x80000000}, {0x607D, 2, 0x7FFFFF32}}));
    EXPECT_EQ(protocol->SetToZeroFailures(), 0u);

    protocol->SetToZeroPos(std::make_shared<Velkor::Hardware::AxisModule>());
    EXPECT_TRUE(SentFrames().empty());
}

TEST_F(HomingTest, TheRobotReferencedFlagFollowsTheJoints)
{
    LogCapture log;
    CanOpenProtocolTestSeam::CheckHomingFinished(*protocol);
    EXPECT_FALSE(protocol->m_Referenced.load());
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"CANopen: robot is NOT referenced"});
    for (unsigned n = 0; n < 3; ++n) {
        Drive(n)->m_IsReferenced = true;
        Drive(n)->m_IsReferencing = true;
    }
    CanOpenProtocolTestSeam::CheckHomingFinished(*protocol);
    CanOpenProtocolTestSeam::CheckHomingFinished(*protocol);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"CANopen: robot is referenced now"});
    EXPECT_FALSE(Drive(1)->m_IsReferencing.load());
    protocol->ReferenceReset();
    EXPECT_FALSE(protocol->m_Referenced.load());
    EXPECT_EQ(Drive(2)->homingState.load(), 2);
    EXPECT_FALSE(Drive(2)->m_IsReferenced.load());
    CanOpenProtocolTestSeam::CheckHomingFinished(*protocol);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(SentFrames().empty());
}

TEST_F(HomingTest, AHomingRunEndToEndAndOnTheCyclesThread)
{
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.SendStatusWord(1);
    emulator.Flush();
    const auto drive = Drive(0);
    drive->homingMethod = 17;
    drive->limitSwitchErrorOptionCode = 2;
    // The worker's first pause waits for the test: meanwhile the cycle takes
    // the lists, so its SYNC goes on.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> paused{false};
    protocol->SetSleepFunction([released, &emulator, &paused](std::chrono::microseconds) {
        paused = true;
        released.wait_for(HANG_BOUND);
        emulator.Flush();
    });
    Velkor::Programs::CycleThread::SetCurrent(true);
    protocol->ReferenceSingleJoint(drive);
    Velkor::Programs::CycleThread::SetCurrent(false);
    EXPECT_TRUE(drive->m_IsReferencing.load());
    ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));
    std::thread cycle([&] { EXPECT_TRUE(protocol->TryLockModules().owns_lock()); });
    cycle.join();
    release.set_value();
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    emulator.Flush();
    const auto started = Writes(SentFrames());
    EXPECT_EQ(std::count(started.begin(), started.end(), Write{0x6040, 0, 0x000F}), 1);
    const auto start = std::find(started.begin(), started.end(), Write{0x6040, 0, 0x001F});
    ASSERT_NE(start, started.end());
    EXPECT_EQ(std::count(start, started.end(), Write{0x6040, 0, 0x001F}), 1);

    // The drive reported its homing run done: its position is asked for and
    // its limit switch option written back. Reports after that add nothing.
    EXPECT_TRUE(drive->m_IsReferenced.load());
    EXPECT_EQ(drive->homingState.load(), 5);
    EXPECT_NE(std::find(start, started.end(), Write{0x6064, 0, -1}), started.end());
    EXPECT_NE(std::find(start, started.end(), Write{0x3701, 0, 2}), started.end());
    emulator.SetValue(1, 0x6041, 0, 0x0237);
    emulator.SendStatusWord(1);
    emulator.Flush();
    EXPECT_EQ(drive->homingState.load(), 5);
    EXPECT_TRUE(Writes(SentFrames()).empty());
    CanOpenProtocolTestSeam::CheckHomingFinished(*protocol);
    EXPECT_FALSE(drive->m_IsReferencing.load());

    // The next reset returns the drive to the protocol's operating mode.
    protocol->ResetError();
    emulator.Flush();
    EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::CSP);
    EXPECT_EQ(drive->homingState.load(), 0);
    const auto reset = Writes(SentFrames());
    EXPECT_EQ(std::count(reset.begin(), reset.end(), Write{0x6060, 0, 8}), 3);
}

// A drive with a brake delay reports each new state 150 ms after its
// control word. A newer-firmware drive leaves interpolation for switch on
// disabled: the walk goes on from the state the drive reports, and the
// homing start finds it enabled.
TEST_F(HomingTest, ReferencingADriveThatReportsItsStateLateCompletes)
{
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.SetValue(1, 0x6061, 0, 7);
    emulator.SetStateChangeDelay(1, 150ms);
    protocol->SetSleepFunction([&emulator](std::chrono::microseconds pause) {
        emulator.Flush();
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(pause, 10ms));
    });
    const auto drive = Drive(0);
    drive->profile = AxisModuleCanOpen::IPO;
    drive->homingMethod = 17;
    LogCapture log;
    protocol->ReferenceSingleJoint(drive);
    EXPECT_EQ(emulator.HomingRuns(1), 1);
    EXPECT_TRUE(WaitUntil([&] {
        emulator.SendStatusWord(1);
        emulator.Flush();
        return drive->m_IsReferenced.load();
    }));
    EXPECT_EQ(drive->homingState.load(), 5);
    EXPECT_TRUE(log.Texts(ERROR).empty());
    // Down through switch on disabled to switched on, then up: its homing
    // set-up is written once it reports switched on.
    const std::vector<Write> writes = Writes(SentFrames());
    std::vector<long long> controls;
    for (const Write& w : writes)
        if (w.index == 0x6040)
            controls.push_back(w.value);
    EXPECT_EQ(controls, (std::vector<long long>{0x0000, 0x0006, 0x0007, 0x000F, 0x001F}));
    const auto switchedOn = std::find(writes.begin(), writes.end(), Write{0x6040, 0, 0x0007});
    const auto setUp = std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0x607C; });
    EXPECT_LT(switchedOn, setUp);
}

// A homing start the drive never takes (lost on the bus however often it
// goes): the referencing
// ends with a named error within its bound, never "homing" for good.
TEST_F(HomingTest, AHomingStartTheDriveDoesNotTakeEndsWithANamedError)
{
    CanOpenNodeEmulator emulator(link);
    emulator.AddNode(1, CanOpenNodeEmulator::OPERATION_ENABLED);
    emulator.SendStatusWord(1);
    emulator.Flush();
    protocol->SetSleepFunction([&emulator](std::chrono::microseconds pause) {
        if (pause == 500ms)
            // The start is lost, and each time it is sent again.
            emulator.DropRequests(1, 0x6040, 0, 1 + Velkor::Hardware::HardwareProtocolCANopenSDO::RETRIES);
        emulator.Flush();
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(pause, 10ms));
    });
    const auto drive = Drive(0);
    drive->homingMethod = 17;
    LogCapture log;
    protocol->ReferenceSingleJoint(drive);
    EXPECT_EQ(emulator.HomingRuns(1), 0);
    EXPECT_EQ(drive->homingState.load(), AxisModuleCanOpen::HOMING_FAILED);
    EXPECT_FALSE(drive->m_IsReferencing.load());
    EXPECT_FALSE(drive->m_IsReferenced.load());
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x01 did not start its homing run within 1000 ms (it reports "
                                     "operation_enabled, status word 0x0637), referencing failed"));
}

// A run under way whose drive leaves operation enabled has failed: the
// cycle says so, and the joint is no longer being referenced.
TEST_F(HomingTest, ADriveThatLeavesOperationEnabledDuringItsRunFailsIt)
{
    const auto drive = Drive(0);
    drive->m_IsReferencing = true;
    drive->homingState = 4;
    drive->homingStartTicks = 1;
    SetState(0, CanOpenNodeEmulator::OPERATION_ENABLED);
    LogCapture log;
    CanOpenProtocolTestSeam::SuperviseHomingStart(*protocol, *protocol->GetModuleLists(), 2);
    EXPECT_EQ(drive->homingState.load(), 4);
    SetState(0, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    CanOpenProtocolTestSeam::SuperviseHomingStart(*protocol, *protocol->GetModuleLists(), 3);
    EXPECT_EQ(drive->homingState.load(), AxisModuleCanOpen::HOMING_FAILED);
    EXPECT_FALSE(drive->m_IsReferencing.load());
    EXPECT_EQ(drive->homingStartTicks.load(), 0);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"CANopen: Joint 0x01 left operation enabled during its homing "
                                                         "run (it reports switch_on_disabled), referencing failed"});
}

// A run the cycle no longer finds under way: attained (its report is still
// being taken; the drive goes back to its mode, on its way to its home
// position only once there), ended by the drive's own homing error (named as
// it came), or set up anew (a bus start, another mode), which fails it, named.
TEST_F(HomingTest, ARunNoLongerUnderWayFailsOnlyWhenItsDriveWasSetUpAnew)
{
    struct Case {
        int state;
        bool ends;
        bool named;
    };
    for (const Case c : {Case{5, false, false}, Case{AxisModuleCanOpen::HOMING_FAILED, true, false},
                         Case{0, true, true}}) {
        SCOPED_TRACE(c.state);
        const auto drive = Drive(0);
        drive->m_IsReferencing = true;
        drive->m_IsReferenced = false;
        drive->homingState = c.state;
        drive->homingStartTicks = 1;
        SetState(0, CanOpenNodeEmulator::OPERATION_ENABLED);
        LogCapture log;
        CanOpenProtocolTestSeam::SuperviseHomingStart(*protocol, *protocol->GetModuleLists(), 2);
        EXPECT_EQ(drive->homingStartTicks.load(), 0);
        EXPECT_EQ(drive->m_IsReferencing.load(), !c.ends);
        EXPECT_EQ(log.Texts(ERROR), c.named ? std::vector<std::string>{"CANopen: Joint 0x01 was set up anew during "
                                                                        "its homing run, referencing failed"}
                                            : std::vector<std::string>{});
    }
    // Attained, target not yet reached: watched while the drive is on its way, up to the run's bound.
    const auto drive = Drive(0);
    drive->m_IsReferenced = true;
    drive->homingState = AxisModuleCanOpen::HOMING_CONFIRMED;
    drive->homingStartTicks = 1;
    CanOpenProtocolTestSeam::SuperviseHomingStart(*protocol, *protocol->GetModuleLists(), 2);
    EXPECT_EQ(drive->homingStartTicks.load(), 1);
    using Ticks = Velkor::Hardware::CANInterface::Clock::duration;
    const std::int64_t bound =
        std::chrono::duration_cast<Ticks>(CanOpenProtocolTestSeam::GetHomingRunLimit(*protocol)).count();
    CanOpenProtocolTestSeam::SuperviseHomingStart(*protocol, *protocol->GetModuleLists(), 2 + bound);
    EXPECT_EQ(drive->homingStartTicks.load(), 0);
}

} // namespace
