// Operating-mode set-up with the PDO mapping, halting of velocity drives and
// the reset of the CANopen protocol.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "programs/CycleThread.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/WaitUntil.h"
#include "CanOpenTestSupport.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Profile = AxisModuleCanOpen::CANopenProfile;
using Ws = std::vector<Write>;

// A protocol of that profile with `joints` drives (nodes 1.. and 9 of the
// emulator, in switch on disabled: the walks act on what they report);
// pauses recorded.
class SetupTest : public DriveTest {
protected:
    void Use(Profile profile, int joints = 3, const std::string& pdos = "true")
    {
        StopTicks();
        emulator.reset();
        emulator = std::make_unique<CanOpenNodeEmulator>(link);
        for (int node = 1; node <= joints; ++node)
            emulator->AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        emulator->AddNode(9, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        protocol = std::make_unique<HardwareProtocolCANopen>(link, profile);
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            std::lock_guard lock(pauseMutex);
            pauses.push_back(pause);
        });
        ReadJoints(joints, "CycleTimeMS=\"4\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"" + pdos + "\"");
    }
    // The writes from the first NMT command on (after the pre-mode walk).
    static Ws FromFirstNmt(const Ws& writes)
    {
        const auto first = std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0; });
        return Ws(first, writes.end());
    }
    // The writes after the pre-mode walk's last status request.
    static Ws AfterWalk(const Ws& writes)
    {
        const auto request = std::find_if(writes.rbegin(), writes.rend(),
                                          [](const Write& w) { return w.index == 0x6041 && w.value == -1; });
        return request == writes.rend() ? writes : Ws(request.base(), writes.end());
    }
    // Until the drives have answered everything asked, and every request
    // waiting behind an answer has gone out (requests unanswered given up
    // after their bound).
    void Settle()
    {
        EXPECT_TRUE(WaitUntil([&] {
            emulator->Flush();
            protocol->sdo.ServeQueues();
            return protocol->sdo.Idle();
        }, HANG_BOUND));
        emulator->Flush();
    }
    // As a set-up of the running bus begins it: each of its writes awaits its answer.
    static void BeginSetUp(Velkor::Hardware::CanOpenModule& module)
    {
        module.setupState = Velkor::Hardware::CanOpenModule::SetupState::SettingUp;
    }
    static Ws Sorted(Ws ws)
    {
        std::sort(ws.begin(), ws.end(), [](const Write& a, const Write& b) {
            return std::tie(a.index, a.subIndex, a.value) < std::tie(b.index, b.subIndex, b.value);
        });
        return ws;
    }
    // The pauses from the pre-mode pause (10 ms) on, after the walk's.
    std::unique_ptr<CanOpenNodeEmulator> emulator;
};

TEST_F(SetupTest, TheFirstIpoSetupMapsThePdos)
{
    Use(AxisModuleCanOpen::IPO);
    SetState(2, 0x0250);
    // A set-up of the running bus: each write awaits its answer.
    for (int joint : {1, 2})
        BeginSetUp(*Drive(joint));
    LogCapture log;
    CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(2), false);
    const Ws expected = {
        {0, 0x80, 3},
        {0x1800, 1, 0x80000183}, {0x1800, 2, 1}, {0x1A00, 0, 0}, {0x1A00, 1, 0x60410010}, {0x1A00, 2, 0x60640020},
        {0x1A00, 3, 0x10010008}, {0x1A00, 4, 0x60610008}, {0x1A00, 0, 4}, {0x1800, 1, 0x183},
        {0x1801, 1, 0x80000283}, {0x1801, 2, 20}, {0x1A01, 0, 0}, {0x1A01, 1, 0x40140120}, {0x1A01, 2, 0x40140320},
        {0x1A01, 0, 2}, {0x1801, 1, 0x283},
        {0x1802, 1, 0x80000383}, {0x1802, 2, 20}, {0x1A02, 0, 0}, {0x1A02, 1, 0x20390320}, {0x1A02, 2, 0x20390420},
        {0x1A02, 0, 2}, {0x1802, 1, 0x383},
        {0x1400, 1, 0x80000203}, {0x1400, 2, 1}, {0x1600, 0, 0}, {0x1600, 1, 0x60C10120}, {0x1600, 0, 1},
        {0x1400, 1, 0x203}, {0, 0x01, 3}, {0, 0x01, 3},
        {0x3701, 0, 0xFFFF}, {0x3243, 1, 0}, {0x60C2, 1, 4},
        // The mode is an awaited write: it goes ahead of the writes nobody waits for.
        {0x6060, 0, 7}, {0x60C2, 2, 0xFD}, {0x60C4, 6, 1},
    };
    Settle();
    const Ws writes = Writes(link->TakeWritten());
    EXPECT_EQ(*std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0x6040; }),
              (Write{0x6040, 0, 0x0006}));
    // In order up to the NMT starts (each mapping write awaited); the mode
    // and interpolation writes after them in any order: the mode is awaited,
    // the others wait behind the drive's answers.
    const Ws fromNmt = FromFirstNmt(writes);
    const auto split = [](const Ws& ws) {
        const auto start = std::find(ws.begin(), ws.end(), Write{0, 0x01, 3});
        const auto end = start == ws.end() ? ws.end() : start + 2;
        return std::make_pair(Ws(ws.begin(), end), Sorted(Ws(end, ws.end())));
    };
    EXPECT_EQ(split(fromNmt).first, split(expected).first);
    EXPECT_EQ(split(fromNmt).second, split(expected).second);
    // Only the NMT commands, which nothing confirms, are given time; every
    // write and step is awaited instead.
    EXPECT_EQ(TakePauses(), (std::vector<std::chrono::microseconds>{50ms, 20ms, 100ms, 50ms, 50ms}));
    EXPECT_EQ(Drive(2)->profile.load(), AxisModuleCanOpen::IPO);
    EXPECT_EQ(Drive(2)->homingState.load(), 0);
    const auto texts = log.Texts(INFO);
    for (const char* line : {"CANopen: initializing IPO mode for CANid 0x03, protocol cycle time 4 ms",
                             "CANopen: Initializing PDOs for joint 0x03"})
        EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;

    // Closed loop maps I_d and I_q; a second set-up maps nothing.
    Drive(1)->motorDriveSubmode = 1;
    CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(1), false);
    Settle();
    auto writes1 = Writes(link->TakeWritten());
    EXPECT_EQ(std::count(writes1.begin(), writes1.end(), Write{0x1A02, 1, 0x20390120}), 1);
    EXPECT_EQ(std::count(writes1.begin(), writes1.end(), Write{0x1A02, 2, 0x20390220}), 1);
    log.Take();
    CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(2), false);
    Settle();
    writes1 = Writes(link->TakeWritten());
    EXPECT_TRUE(FromFirstNmt(writes1).empty());
    const auto again = log.Texts(INFO);
    EXPECT_EQ(std::count(again.begin(), again.end(), "CANopen: Initializing PDOs for joint 0x03"), 0);
}

TEST_F(SetupTest, TheModeObjectsOfEachProfile)
{
    struct Case {
        Profile profile;
        Ws mode;
        Write rpdoEntry;
        Write rpdoType;
    };
    const std::vector<Case> cases = {
        {AxisModuleCanOpen::Position, {{0x6060, 0, 1}, {0x6082, 0, 0}}, {0, 0, 0}, {0, 0, 0}},
        {AxisModuleCanOpen::CSP, {{0x6060, 0, 8}, {0x60C2, 1, 4}, {0x60C2, 2, 0xFD}}, {0x1600, 1, 0x607A0020},
         {0x1400, 2, 0}},
        {AxisModuleCanOpen::Velocity, {{0x60A9, 0, 0x00410300}, {0x60FF, 0, 0}, {0x6060, 0, 3}},
         {0x1600, 1, 0x60FF0020}, {0x1400, 2, 1}},
        {AxisModuleCanOpen::CSV,
         {{0x60A9, 0, 0x00410300}, {0x60FF, 0, 0}, {0x6060, 0, 9}, {0x60C2, 1, 4}, {0x60C2, 2, 0xFD}},
         {0x1600, 1, 0x60FF0020}, {0x1400, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // Without PDOs: no NMT command and no PDO object.
        Use(c.profile, 1, "false");
        TickSdoQueues();
        SetState(0, 0x0250);
        BeginSetUp(*Drive(0));
        CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(0), false);
        Settle();
        Ws expected = {{0x3701, 0, 0xFFFF}, {0x3243, 1, 0}};
        expected.insert(expected.end(), c.mode.begin(), c.mode.end());
        // The mode write is awaited, the others wait behind the drive's
        // answers: the same writes, in an order the answers decide.
        EXPECT_EQ(Sorted(AfterWalk(Writes(link->TakeWritten()))), Sorted(expected));
        EXPECT_EQ(Drive(0)->profile.load(), c.profile);

        // With PDOs: the receive PDO of the mode.
        Use(c.profile, 1, "true");
        TickSdoQueues();
        SetState(0, 0x0250);
        BeginSetUp(*Drive(0));
        CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(0), false);
        Settle();
        const Ws writes = Writes(link->TakeWritten());
        const auto rpdo = std::count_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0x1600; });
        if (c.rpdoEntry.index == 0) {
            EXPECT_EQ(rpdo, 0);
            EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0, 1, 1}), 1);
        } else {
            EXPECT_EQ(std::count(writes.begin(), writes.end(), c.rpdoEntry), 1);
            EXPECT_EQ(std::count(writes.begin(), writes.end(), c.rpdoType), 1);
            EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0, 1, 1}), 2);
        }
    }
    // The explicit 4-byte write of 0x6082.
    Use(AxisModuleCanOpen::Position, 1, "false");
    TickSdoQueues();
    SetState(0, 0x0233);
    CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(0), false);
    Settle();
    const auto frames = link->TakeWritten();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Data(frames.back()), (Bytes{0x23, 0x82, 0x60, 0x00, 0, 0, 0, 0}));
}

TEST_F(SetupTest, OlderFirmwareAndVelocityAxesAndHalting)
{
    Use(AxisModuleCanOpen::IPO, 1);
    SetOlderFirmware(0);
    SetState(0, 0x0250);
    BeginSetUp(*Drive(0));
    CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(0), false);
    Settle();
    Ws writes = Writes(link->TakeWritten());
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0x3701 || w.index == 0x3243; }), 0);

    // An external axis in velocity control gets profile velocity under IPO.
    Velkor::Hardware::ExternalAxis axis;
    axis.ID = 9;
    axis.GearScale = 10.0;
    axis.MotionMode = Velkor::Hardware::ExternalAxis::Velocity;
    protocol->AddExternalJoint(axis, -1);
    BeginSetUp(*Drive(0));
    BeginSetUp(*std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(0)));
    CanOpenProtocolTestSeam::InitProfileMotors(*protocol, false);
    Settle();
    writes = Writes(link->TakeWritten());
    EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0x6060, 0, 7}), 1);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0x6060, 0, 3}), 1);
    // A 0x6061 request per drive.
    EXPECT_GE(std::count(writes.begin(), writes.end(), Write{0x6061, 0, -1}), 2);

    const auto external = std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(0));
    EXPECT_EQ(external->profile.load(), AxisModuleCanOpen::Velocity);
    external->controlWord = 0x000F;
    CanOpenProtocolTestSeam::HaltVelocityModeJoints(*protocol);
    Settle();
    EXPECT_EQ(Writes(link->TakeWritten()), (Ws{{0x6040, 0, 0x010F}, {0x60FF, 0, 0}}));
    EXPECT_EQ(external->controlWord.load(), 0x010F);
}

TEST_F(SetupTest, BusStartEnablesNothingAndAResetReEnablesTheNewerDrivesOnlyWhileTheMotorsAreOn)
{
    Use(AxisModuleCanOpen::IPO, 3);
    TickSdoQueues();
    CanOpenNodeEmulator emulator(link);
    for (int node = 1; node <= 3; ++node) {
        emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        emulator.SendStatusWord(node);
    }
    emulator.Flush();
    protocol->SetSleepFunction([&emulator](std::chrono::microseconds) { emulator.Flush(); });
    SetOlderFirmware(2);
    Drive(0)->controlWord = 0x0006;
    Drive(1)->controlWord = 0x000F;
    Drive(2)->controlWord = 0x000F;
    CanOpenProtocolTestSeam::InitProfileMotors(*protocol, false);
    emulator.Flush();
    EXPECT_EQ(emulator.StatusWord(1), CanOpenNodeEmulator::READY_TO_SWITCH_ON);
    EXPECT_EQ(emulator.StatusWord(2), CanOpenNodeEmulator::SWITCHED_ON);
    EXPECT_EQ(emulator.StatusWord(3), CanOpenNodeEmulator::SWITCHED_ON);

    LogCapture log;
    // With the motors off a reset powers no drive.
    protocol->ResetError();
    emulator.Flush();
    EXPECT_EQ(emulator.StatusWord(1), CanOpenNodeEmulator::READY_TO_SWITCH_ON);
    EXPECT_EQ(emulator.StatusWord(2), CanOpenNodeEmulator::SWITCHED_ON);
    EXPECT_EQ(emulator.StatusWord(3), CanOpenNodeEmulator::SWITCHED_ON);
    // With the motors on it re-enables the newer-firmware drives.
    protocol->EnableMotors(true);
    protocol->ResetError();
    protocol->ResetError();
    emulator.Flush();
    EXPECT_EQ(emulator.StatusWord(1), CanOpenNodeEmulator::OPERATION_ENABLED);
    EXPECT_EQ(emulator.StatusWord(2), CanOpenNodeEmulator::OPERATION_ENABLED);
    EXPECT_EQ(emulator.StatusWord(3), CanOpenNodeEmulator::SWITCHED_ON);
    const auto texts = log.Texts(INFO);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("CANopen: Initializing PDOs for joint"); }),
              0);
    SentFrames();

    // A newer drive still in a homing profile first gets its control word without enable operation.
    Drive(0)->actualProfile = AxisModuleCanOpen::Homing;
    Drive(0)->controlWord = 0x001F;
    CanOpenProtocolTestSeam::InitProfile(*protocol, Drive(0), true);
    Ws writes;
    ASSERT_TRUE(WaitUntil([&] {
        const Ws more = Writes(link->TakeWritten());
        writes.insert(writes.end(), more.begin(), more.end());
        return !writes.empty();
    }));
    EXPECT_EQ(writes.front(), (Write{0x6040, 0, 0x0017}));
}

// The reset seeds each drive's set-point from the position the drive
// reports, never from the one stored before.
TEST_F(SetupTest, AResetTakesThePositionsTheDrivesReportAsSetPoints)
{
    for (Profile profile : {AxisModuleCanOpen::IPO, AxisModuleCanOpen::CSP}) {
        Use(profile, 3, "false");
        TickSdoQueues();
        for (unsigned n = 0; n < 3; ++n) {
            SetState(n, 0x0637);
            Drive(n)->m_GearScale = 100.0;
            Drive(n)->m_GearZero = 0.0;
            Drive(n)->m_MeasuredPosition = 99.0; // stale: the drives report otherwise
            Drive(n)->setupState = Velkor::Hardware::CanOpenModule::SetupState::Ready; // set up on a running bus
            emulator->SetValue(static_cast<int>(n) + 1, 0x6064, 0, 1250 + n);
        }
        LogCapture log;
        protocol->ResetError();
        Settle();
        const Ws writes = Writes(link->TakeWritten());
        const int index = profile == AxisModuleCanOpen::IPO ? 0x60C1 : 0x607A;
        const int sub = profile == AxisModuleCanOpen::IPO ? 1 : 0;
        for (unsigned n = 0; n < 3; ++n)
            EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{index, sub, 1250 + n}), 1) << n;
        EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [&](const Write& w) { return w.index == index; }), 3);
        if (profile == AxisModuleCanOpen::IPO) {
            // Interpolation is started again before the first set-point.
            const auto start = std::find(writes.begin(), writes.end(), Write{0x60C4, 6, 1});
            const auto setPoint = std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.index == 0x60C1; });
            EXPECT_LT(start, setPoint);
        }
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{});
    }
}

TEST_F(SetupTest, OnTheCyclesThreadTheResetRunsOnTheWorker)
{
    Use(AxisModuleCanOpen::IPO, 2, "false");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    protocol->SetSleepFunction([released](std::chrono::microseconds) { released.wait_for(HANG_BOUND); });
    Velkor::Programs::CycleThread::SetCurrent(true);
    protocol->ResetError();
    Velkor::Programs::CycleThread::SetCurrent(false);
    release.set_value();
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    Settle();
    const Ws writes = Writes(link->TakeWritten());
    EXPECT_EQ(std::count(writes.begin(), writes.end(), Write{0x6060, 0, 7}), 2);
}

} // namespace
