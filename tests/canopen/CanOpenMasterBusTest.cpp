// The robot master on a CANopen bus: six drives and an I/O node emulated on
// the bus side of the SocketCAN link, the master's cycle on its own timer.
// The drives are standard CiA 402 drives, without the maker's objects,
// unless a test says otherwise.
// The pauses of start-up, enabling, set-up and homing wait for the bus to
// fall quiet instead of sleeping.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CanOpenTestSupport.h"
#include "canopen/CanOpenProtocolBuilder.h"
#include "foundation/CycleNotices.h"
#include "foundation/RobotState.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/CrashStop.h"
#include "master/ProtocolBuilders.h"
#include "master/Shutdown.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"
#include "support/BoundedThread.h"
#include "support/CanOpenCycleWatch.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/Cia402State.h"
#include "support/FakeCanSocketBackend.h"
#include "support/LogCapture.h"
#include "support/OffsetClock.h"
#include "support/RobotIniFixtures.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace VelkorTest {
namespace {

using Velkor::ProtocolBuilders;
using Velkor::StateSingleton;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CanOpenModule;
using Velkor::Hardware::JointErrorCode;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

// Waits on the event, bounded only against a hang: a slowed run of these
// tests takes many times the usual time for every step of the master.
bool AwaitEvent(const std::function<bool()>& condition, std::chrono::milliseconds bound = HANG_BOUND)
{
    return WaitUntil(condition, bound);
}

constexpr int IO_NODE = 0x20;
// Where the arm stands (degrees): away from its singularities.
constexpr std::array<float, 6> START{0, -30, 120, 0, 30, 0};

// Increments of a joint angle (GearScale 1000, GearZero 500).
std::uint32_t Increments(float degrees)
{
    return static_cast<std::uint32_t>(std::lround(degrees * 1000.0f + 500.0f));
}
float Degrees(std::uint32_t increments)
{
    return (static_cast<float>(static_cast<std::int32_t>(increments)) - 500.0f) / 1000.0f;
}

// An independent external axis of that number on that node, 1000 increments per unit.
Velkor::Hardware::ExternalAxis ExternalAxisAt(int number, int node)
{
    Velkor::Hardware::ExternalAxis record;
    record.Number = number;
    record.ID = node;
    record.Kinematic = Velkor::Hardware::ExternalAxis::Independent;
    record.GearScale = 1000.0;
    record.VelMax = 50.0;
    record.Acc = 200.0;
    record.AccInc = 1000.0;
    return record;
}

// The six drives of the maker's kind instead of standard ones.
void UseMakersDrives(CanOpenNodeEmulator& emulator)
{
    for (int node = 1; node <= 6; ++node) {
        emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED, CanOpenNodeEmulator::DriveKind::Maker);
        emulator.SetValue(node, 0x6064, 0, Increments(START[static_cast<std::size_t>(node - 1)]));
        emulator.SetValue(node, 0x6098, 0, 17);
    }
}

class MasterOnCanOpenBusTest : public TempDirTest {
public:
    void SetUp() override
    {
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        ProtocolBuilders::Clear();
        ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, Velkor::CanOpenProtocolBuilder([this] {
                                       return std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(2048, backend);
                                   }));
        emulator.SetDefaultDriveKind(CanOpenNodeEmulator::DriveKind::Standard);
        for (int node = 1; node <= 6; ++node) {
            emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
            emulator.SetValue(node, 0x6064, 0, Increments(START[static_cast<std::size_t>(node - 1)]));
            emulator.SetValue(node, 0x6098, 0, 17); // homing method
        }
        emulator.AddIoNode(IO_NODE, 1, 2);
        tmp.Write("Data/Robots/Robot/CANopenParameter.xml", "<CANopenParameter/>");
    }
    void TearDown() override
    {
        // The link closes while the drives answer (it stops those enabled
        // first), then the bus side: closing the link closes the seam's peer end.
        if (protocol != nullptr)
            protocol->Disconnect();
        emulator.Stop();
        // The largest step a drive followed, in its joint's cycle motions (a figure of the run).
        double largest = 0.0;
        for (int node = 1; node <= 6; ++node)
            for (const CanOpenNodeEmulator::SetPoint& point : emulator.SetPointTrace(node))
                if (point.followed)
                    largest = std::max(largest, static_cast<double>(std::llabs(static_cast<std::int64_t>(point.target) -
                                                                               point.position)) /
                                                    static_cast<double>(emulator.StepBound(node)));
        RecordProperty("largest_followed_step_in_cycle_motions", std::to_string(largest));
        if (master)
            master->SetCycleObserver(nullptr);
        master.reset();
        ProtocolBuilders::Clear();
        StateSingleton::m_Instance.ResetForTest();
    }

    // The master as the controller's start-up builds it: robot configuration,
    // the project's I/O node, the cycle on its timer. Not yet connected.
    void MakeMaster()
    {
        std::string text = RobotIniText({{"Kinematic", "Type=\"ArticulatedArm6Axis\""}}, {"BusConfiguration"});
        std::string sections = CanOpenRobotSections(
            6, "CycleTimeMS=\"10\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"" + std::string(usePdos ? "true" : "false") + "\" " + busAttributes,
            "CANopen_IPO");
        sections.replace(sections.find("Mandatory=\"true\""), 16, "Mandatory=\"false\"");
        text.replace(text.find("</Robot>\n"), std::string::npos, sections + "</Robot>\n");
        tmp.Write("Data/Robots/Robot/Robot.xml", text);
        master = std::make_shared<Velkor::RobotMaster>(0, false);
        master->Init("Robot", "Robot", "Robot/Robot.xml");
        ASSERT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
        protocol = dynamic_cast<HardwareProtocolCANopen*>(master->m_protocol.get());
        ASSERT_NE(protocol, nullptr);
        // The bus invariants: what the master says of the motors, and the
        // cycles it runs without SYNC.
        Velkor::RobotMaster* const watched = master.get();
        HardwareProtocolCANopen* const link = protocol;
        watch.emplace(emulator, *backend, [link] { return link->GetConnectionStatus(); },
                      [watched] {
                          using Word = CanOpenNodeEmulator::MasterWord;
                          // In a serious failure every drive is held down.
                          if (Failed())
                              return Word::AllOff;
                          // Its own operations may power a drive (a homing run
                          // under way the emulator knows by itself).
                          return watched->AreMotorsSwitchedOff() && !watched->IsCycleHeld() &&
                                         watched->CycleOperationsPending() == 0 && !watched->IsReferencingAll()
                                     ? Word::MotorsOff
                                     : Word::MotorsOn;
                      });
        master->SetCycleObserver(&*watch);
        // The cycle's own pauses (the interpolation handshake) are slept as
        // they are; the others last while the bus is busy (the cycle's SYNCs
        // go on meanwhile: at most the pause itself, or 50 ms), or at most
        // 20 ms when the cycle is to see the drives' steps.
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            if (Velkor::Programs::CycleThread::IsCurrent()) {
                ++cyclePauses;
                std::this_thread::sleep_for(pause);
                return;
            }
            emulator.Flush(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(pause),
                                    std::chrono::milliseconds(50)));
            if (slowPauses.load())
                std::this_thread::sleep_for(std::min<std::chrono::microseconds>(pause, std::chrono::milliseconds(20)));
            // The bus clock runs on through the pause: two SYNCs come while
            // it lasts (the first pause without one ends the watch).
            if (watchSyncInPauses.load()) {
                const int syncs = emulator.Syncs();
                if (AwaitEvent([&] { return emulator.Syncs() >= syncs + 2; }, std::chrono::seconds(2))) {
                    ++pausesWithSync;
                } else {
                    ++pausesWithoutSync;
                    watchSyncInPauses = false;
                }
            }
        });
        master->InitDIOModule(IO_NODE);
        master->FinishInit();
        // Each drive's step bound: one cycle's motion of its joint at the
        // joint's configured limit (the master tells the protocol as its
        // cycle is prepared).
        BoundStepsByJoints(emulator, *protocol);
        for (int node = 1; node <= 6; ++node)
            ASSERT_LT(emulator.StepBound(node), CanOpenNodeEmulator::DEFAULT_CYCLE_MOTION) << node;
    }

    // Holds the jog keys at these values, as an operator does. A jog the
    // controller stopped for its own late reader (a loaded host, see
    // RemadeAfterTheOwnReadersStop) moves again only once released: the keys
    // are let go until the robot stands, the reader has caught up and two
    // SYNCs went, then pressed again; at most twice in a test.
    void HoldJog(const std::array<float, 9>& jog)
    {
        const std::uint64_t spells = protocol->m_ReaderLateSpells.load();
        if (!jogLateSpells)
            jogLateSpells = spells;
        if (spells != *jogLateSpells && jogsPressedAgain < 2) {
            jogLateSpells = spells;
            RecordProperty("jogs_pressed_again_after_the_readers_own_stop", ++jogsPressedAgain);
            master->SetJogValues({});
            EXPECT_TRUE(AwaitEvent([&] { return !protocol->m_ReaderLate.load() && !protocol->m_MotionRuns.load(); }));
            const int syncs = emulator.Syncs();
            EXPECT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= syncs + 2; }));
        }
        master->SetJogValues(jog);
    }

    // Jogs with these values until the drives have seen that many more SYNCs.
    bool JogFor(const std::array<float, 9>& jog, int syncs)
    {
        const int until = emulator.Syncs() + syncs;
        return AwaitEvent([&] {
            HoldJog(jog);
            return emulator.Syncs() >= until;
        });
    }
    // The master connected to the bus.
    void Start()
    {
        MakeMaster();
        protocol->Connect();
        ASSERT_TRUE(protocol->GetConnectionStatus());
    }
    // Waits until the master measured every joint where its drive stands:
    // a reset takes its targets from them.
    void WaitForMeasuredJoints()
    {
        ASSERT_TRUE(AwaitEvent([&] {
            const DataTypes::RobotState state = Published();
            for (int node = 1; node <= 6; ++node)
                if (std::fabs(state.jointsCurrent[static_cast<std::size_t>(node - 1)] -
                              Degrees(emulator.Value(node, 0x6064, 0))) > 1e-3f)
                    return false;
            return true;
        }));
    }
    static bool Failed()
    {
        return StateSingleton::m_Instance.m_OperationMode.load() == Velkor::operationMode::SeriousFail;
    }
    DataTypes::RobotState Published() const
    {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state;
    }
    std::shared_ptr<AxisModuleCanOpen> Drive(unsigned n)
    {
        return std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetRobotAxis(n));
    }
    // The protocol's state step time, and the emulator's bound for a drive
    // in operation enabled while the motors are off (the escalating stop's,
    // with time to spare).
    void SetStepTime(std::chrono::milliseconds stepTime)
    {
        CanOpenProtocolTestSeam::SetStateStepTime(*protocol, stepTime);
        emulator.SetEnabledWhileOffBound(stepTime + std::chrono::milliseconds(500));
    }
    // Resets and enables through the master, as a user starts the robot, and
    // waits until every drive reports it. The reset makes the measured joints
    // the targets.
    void Enable()
    {
        master->Reset();
        master->EnableMotors(true);
        ASSERT_TRUE(AwaitEvent([&] { return protocol->IsMotorsEnabled(); }));
        // The cycle has taken in the enabled drives (and reacted to the walk's lower states).
        ASSERT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; }));
    }

    // The master's external axis of that number on that node (see
    // ExternalAxisAt); the emulator bounds its steps by the axis's limit.
    void SetExternalAxis(int number, int node)
    {
        master->SetExternalAxis(ExternalAxisAt(number, node));
        BoundStepsByJoints(emulator, *protocol);
    }

    // Further attributes of the robot's BusConfiguration (the drives'
    // reports are watched with the defaults), and whether the drives are
    // driven by PDO (else by SDO, their state polled).
    std::string busAttributes;
    bool usePdos = true;
    // The Move last started (StartMove), where the robot stood then, the
    // reader's late spells before it, how often the test made a Move again
    // after its reader's own stop, and how often after it ran to its end
    // before the test saw it under way.
    std::array<float, 9> moveTo{};
    std::array<float, 9> moveFrom{};
    std::uint64_t lateSpellsAtMove = 0;
    int movesRemade = 0;
    int movesRunAgain = 0;
    // The reader's late spells HoldJog has answered, and how often it did.
    std::optional<std::uint64_t> jogLateSpells;
    int jogsPressedAgain = 0;
    std::shared_ptr<FakeCanSocketBackend> backend = std::make_shared<FakeCanSocketBackend>();
    CanOpenNodeEmulator emulator{backend};
    std::optional<CanOpenCycleWatch> watch;
    std::shared_ptr<Velkor::RobotMaster> master;
    HardwareProtocolCANopen* protocol = nullptr;
    std::atomic<bool> slowPauses{false};
    // Protocol pauses off the cycle wait for the bus clock and count.
    std::atomic<bool> watchSyncInPauses{false};
    std::atomic<int> pausesWithSync{0};
    std::atomic<int> pausesWithoutSync{0};
    // Pauses the cycle's own thread asked for.
    std::atomic<int> cyclePauses{0};
};

// The bus with the six standard drives or the maker's: a test of this
// fixture runs on both.
class MasterOnEitherDrivesTest : public MasterOnCanOpenBusTest,
                                 public ::testing::WithParamInterface<CanOpenNodeEmulator::DriveKind> {
public:
    void SetUp() override
    {
        MasterOnCanOpenBusTest::SetUp();
        if (GetParam() == CanOpenNodeEmulator::DriveKind::Maker)
            UseMakersDrives(emulator);
    }

    // Three rounds of Enable (a reset, then the enable, as the CRI command
    // runs them), a Reset with the motors on, Disable and a Reset with them
    // off: each succeeds, every drive where each leaves it (the maker's
    // drives Disable leaves enabled). The longest time of each, in ms.
    std::array<double, 4> ThreeRoundsOfEnableDisableAndReset()
    {
        const bool makers = GetParam() == CanOpenNodeEmulator::DriveKind::Maker;
        std::array<double, 4> longest{};
        const auto timed = [&](std::size_t which, const std::function<bool()>& operation) {
            const auto start = std::chrono::steady_clock::now();
            const bool done = operation();
            longest[which] = std::max(
                longest[which], std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            return done;
        };
        const auto enabled = [&](bool on) {
            for (int node = 1; node <= 6; ++node)
                EXPECT_EQ((emulator.StatusWord(node) & 0x6F) == 0x27, on) << node;
        };
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(timed(0, [&] { return master->Reset() && master->EnableMotors(true); }))
                << protocol->OperationFailure();
            enabled(true);
            EXPECT_TRUE(timed(1, [&] { return master->Reset(); })) << protocol->OperationFailure();
            enabled(true);
            EXPECT_TRUE(timed(2, [&] { return master->EnableMotors(false); })) << protocol->OperationFailure();
            enabled(makers);
            EXPECT_TRUE(timed(3, [&] { return master->Reset(); })) << protocol->OperationFailure();
            enabled(false);
        }
        return longest;
    }
};

INSTANTIATE_TEST_SUITE_P(Drives, MasterOnEitherDrivesTest,
                         ::testing::Values(CanOpenNodeEmulator::DriveKind::Standard,
                                           CanOpenNodeEmulator::DriveKind::Maker),
                         [](const ::testing::TestParamInfo<CanOpenNodeEmulator::DriveKind>& info) {
                             return info.param == CanOpenNodeEmulator::DriveKind::Maker ? "Makers" : "Standard";
                         });

TEST_F(MasterOnCanOpenBusTest, StartsTheBusExchangesSetPointsAndJointsAndTheIoImages)
{
    MakeMaster();
    LogCapture log;
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: Connection succeeded"));
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
    // Every drive set up for interpolation, none enabled by the start-up.
    for (unsigned n = 0; n < 6; ++n) {
        EXPECT_EQ(Drive(n)->profile.load(), AxisModuleCanOpen::IPO) << n;
        EXPECT_EQ(emulator.Value(static_cast<int>(n) + 1, 0x6061, 0), 7u) << n;
        EXPECT_FALSE(Cia402::OperationEnabled(emulator.StatusWord(static_cast<int>(n) + 1))) << n;
    }
    EXPECT_FALSE(protocol->IsMotorsEnabled());

    // The transmit PDOs answering the cycle's SYNCs are the measured joints.
    ASSERT_TRUE(AwaitEvent([&] {
        const DataTypes::RobotState state = Published();
        for (std::size_t j = 0; j < 6; ++j)
            if (std::fabs(state.jointsCurrent[j] - START[j]) > 1e-3f)
                return false;
        return true;
    }));

    // Enabled, the set-points go out as receive PDOs and the drives follow them.
    Enable();
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPoints(1).size() >= 5 && emulator.Syncs() > syncs + 5; }));
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.SetPoints(node).back(), static_cast<std::int32_t>(Increments(START[node - 1]))) << node;

    // Jogging joint 1 moves drive 1, and its position comes back as joint 1.
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return Degrees(emulator.Value(1, 0x6064, 0)) > START[0] + 1.0f;
    }));
    master->SetJogValues({});
    const std::vector<std::int32_t> setPoints = emulator.SetPoints(1);
    EXPECT_TRUE(std::is_sorted(setPoints.begin(), setPoints.end()));
    EXPECT_TRUE(AwaitEvent([&] {
        const DataTypes::RobotState state = Published();
        return state.jointsCurrent[0] > START[0] + 1.0f &&
               std::fabs(state.jointsCurrent[0] - Degrees(emulator.Value(1, 0x6064, 0))) < 1e-3f;
    }));
    EXPECT_EQ(emulator.SetPoints(2).back(), static_cast<std::int32_t>(Increments(START[1])));

    // Outputs 20 and 29 are the node's first and second group; its first input is entry 20.
    master->SetManualDOut(20, true);
    master->SetManualDOut(29, true);
    EXPECT_TRUE(AwaitEvent([&] { return emulator.Outputs(IO_NODE) == 0x0201; })) << emulator.Outputs(IO_NODE);
    emulator.SetInputs(IO_NODE, 0x01);
    EXPECT_TRUE(AwaitEvent([&] { return Published().digitalInputs[20] && !Published().digitalInputs[21]; }));
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

// A crash's frames, kept by each drive's owner while the master drives:
// mid-jog each carries the set-point its drive took, so that the stop makes
// no step (the emulator judges); sent as the crash handler sends them, they
// take every drive out of operation enabled and stop its node.
TEST_F(MasterOnCanOpenBusTest, TheCrashFramesStopEveryDriveMidJogWithoutAStep)
{
    using Velkor::Hardware::CrashStop;
    Start();
    Enable();
    for (int node = 1; node <= 6; ++node)
        ASSERT_TRUE(Cia402::OperationEnabled(emulator.StatusWord(node))) << node << std::hex << " 0x" << emulator.StatusWord(node);
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::array<float, 9> jog{20, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(JogFor(jog, 10));
    // Every drive's frames are ready: its set-point, its quick stop, one SYNC, its NMT stop.
    const std::vector<CrashStop::Frame> ready = CrashStop::ReadyFrames();
    ASSERT_EQ(ready.size(), 6u * 3 + 1) << ready.size();
    for (int node = 1; node <= 6; ++node) {
        SCOPED_TRACE(node);
        const auto n = static_cast<std::size_t>(node - 1);
        EXPECT_EQ(ready[n].id, 0x200u + static_cast<unsigned>(node));
        EXPECT_EQ(ready[6 + n].id, 0x600u + static_cast<unsigned>(node));
        EXPECT_EQ(ready[6 + n].data[4], 0x02); // quick stop
        EXPECT_EQ(ready[13 + n].id, 0x000u);
        EXPECT_EQ(ready[13 + n].data[1], node);
    }
    EXPECT_EQ(ready[12].id, 0x080u);
    // The jogged drive's set-point moves with it.
    std::int32_t before = 0;
    std::memcpy(&before, ready[0].data.data(), sizeof before);
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues(jog);
        std::int32_t now = 0;
        std::memcpy(&now, CrashStop::ReadyFrames()[0].data.data(), sizeof now);
        return now > before;
    }));

    // Sent mid-jog, to the socket the link registered as it opened.
    std::int32_t sent = 0;
    std::memcpy(&sent, CrashStop::ReadyFrames()[0].data.data(), sizeof sent);
    EXPECT_EQ(CrashStop::SendFrames(), 6 * 3 + 1);
    ASSERT_TRUE(AwaitEvent([&] {
        for (int node = 1; node <= 6; ++node)
            if (Cia402::OperationEnabled(emulator.StatusWord(node)) ||
                emulator.NmtState(node) != CanOpenNodeEmulator::STOPPED)
                return false;
        return true;
    }));
    master->SetJogValues({});
    // The jogged drive stopped within one cycle's motion of the set-point the frame carried.
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(sent) - static_cast<std::int32_t>(emulator.Value(1, 0x6064, 0))),
              emulator.StepBound(1));
}

// External axes go by their number: E2 without E1 drives its node from
// slot 7, E1 beside it from slot 6, and removing E1 leaves E2 on slot 7.
// Enabling sends every drive its own position: no step, no following error.
TEST_F(MasterOnCanOpenBusTest, ExternalAxesDriveTheirNodesFromTheSlotOfTheirNumber)
{
    constexpr int E2_NODE = 7;
    constexpr int E1_NODE = 8;
    constexpr std::int32_t E2_AT = 400000; // 400 mm at GearScale 1000
    constexpr std::int32_t E1_AT = -50000;
    for (const auto& [node, at] : {std::pair{E2_NODE, E2_AT}, std::pair{E1_NODE, E1_AT}}) {
        emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        emulator.SetValue(node, 0x6064, 0, static_cast<std::uint32_t>(at));
        emulator.SetValue(node, 0x6098, 0, 17);
        emulator.SetFollowingErrorWindow(node, 2000);
    }
    const auto allAt = [](const std::vector<std::int32_t>& setPoints, std::int32_t at) {
        return std::all_of(setPoints.begin(), setPoints.end(), [&](std::int32_t p) { return std::abs(p - at) <= 1; });
    };
    MakeMaster();
    SetExternalAxis(1, E2_NODE);
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    // Enabled once the drive has reported where it stands, as an operator
    // would after the start-up (a loaded machine can delay its first TPDO).
    ASSERT_TRUE(AwaitEvent([&] { return std::fabs(Published().jointsCurrent[7] - 400.0f) < 1e-3f; }));
    Enable();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPoints(E2_NODE).size() >= 5; }));
    EXPECT_TRUE(allAt(emulator.SetPoints(E2_NODE), E2_AT));
    EXPECT_TRUE(AwaitEvent([&] { return std::fabs(Published().jointsCurrent[7] - 400.0f) < 1e-3f; }));
    EXPECT_EQ(Published().jointsCurrent[6], 0.0f);

    // E1 beside it: each node its own slot; jogging E2 moves only node 7.
    SetExternalAxis(0, E1_NODE);
    ASSERT_TRUE(AwaitEvent([&] { return std::fabs(Published().jointsCurrent[6] + 50.0f) < 1e-3f; }));
    Enable();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPoints(E1_NODE).size() >= 5; }));
    EXPECT_TRUE(allAt(emulator.SetPoints(E1_NODE), E1_AT));
    EXPECT_TRUE(allAt(emulator.SetPoints(E2_NODE), E2_AT));
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues({0, 0, 0, 0, 0, 0, 0, 50, 0});
        return static_cast<std::int32_t>(emulator.Value(E2_NODE, 0x6064, 0)) > E2_AT + 1000;
    }));
    master->SetJogValues({});
    EXPECT_TRUE(allAt(emulator.SetPoints(E1_NODE), E1_AT));

    // Removing E1: node 7 goes on from where it stands.
    master->RemoveExternalAxis(0);
    ASSERT_TRUE(AwaitEvent([&] { return !master->IsMoving(); }));
    // The reset makes the measured joints the targets: it comes once the
    // master has measured E2 where its last set-point left it (on a loaded
    // machine that transmit PDO can come cycles after the jog's end).
    ASSERT_TRUE(AwaitEvent([&] {
        const DataTypes::RobotState state = Published();
        const float at = static_cast<float>(static_cast<std::int32_t>(emulator.Value(E2_NODE, 0x6064, 0))) / 1000.0f;
        return std::fabs(state.jointsCurrent[7] - at) < 1e-3f;
    }));
    Enable();
    const auto standing = static_cast<std::int32_t>(emulator.Value(E2_NODE, 0x6064, 0));
    const std::size_t before = emulator.SetPoints(E2_NODE).size();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPoints(E2_NODE).size() >= before + 5; }));
    const std::vector<std::int32_t> after = emulator.SetPoints(E2_NODE);
    EXPECT_TRUE(allAt({after.begin() + static_cast<std::ptrdiff_t>(before), after.end()}, standing));
    for (const int node : {E2_NODE, E1_NODE})
        EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

TEST_F(MasterOnCanOpenBusTest, ReferencesThreeJointsInSequenceUnderTheTickingCycle)
{
    MakeMaster();
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    Enable();
    for (std::size_t i = 0; i < StateSingleton::JOINT_COUNT; ++i) {
        StateSingleton::m_Instance.m_PLCJointToRef[i] = i < 3 ? static_cast<int>(i) : -1;
        StateSingleton::m_Instance.m_PLCRefDelay[i] = 0;
    }
    // The homing runs take their time: the cycle sees each drive's walk, and
    // clocks the bus meanwhile.
    slowPauses = true;
    watchSyncInPauses = true;
    LogCapture log;
    const std::uint64_t published = master->UpdateRobotState(*std::make_unique<DataTypes::RobotState>());
    master->ReferenceAllJoints(false);

    ASSERT_TRUE(AwaitEvent([&] {
        for (unsigned n = 0; n < 3; ++n)
            if (!Drive(n)->m_IsReferenced.load() || Drive(n)->m_IsReferencing.load())
                return false;
        return !master->IsReferencingAll();
    })) << "referencing did not complete";
    const auto lines = log.Take();
    for (int node = 1; node <= 3; ++node) {
        const std::string id = "0x0" + std::to_string(node);
        EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Starting to reference joint with and ID " + id));
        EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Homing finished joint " + id));
    }
    // In sequence order.
    std::vector<std::string> order;
    for (const auto& entry : lines)
        if (entry.text.rfind("CANopen: Starting to reference joint", 0) == 0)
            order.push_back(entry.text.substr(entry.text.size() - 4));
    EXPECT_EQ(order, (std::vector<std::string>{"0x01", "0x02", "0x03"}));
    // The cycle went on publishing meanwhile, and sent SYNC through every
    // pause of the drives' set-up and homing start.
    EXPECT_GT(master->UpdateRobotState(*std::make_unique<DataTypes::RobotState>()), published + 10);
    watchSyncInPauses = false;
    EXPECT_EQ(pausesWithoutSync.load(), 0);
    EXPECT_GE(pausesWithSync.load(), 3 * 8) << "each joint's set-up and start pause";

    // The referenced drives are back in interpolation, enabled, their run
    // done; the others lost their reference with the sequence's reset.
    ASSERT_TRUE(AwaitEvent([&] {
        for (unsigned n = 0; n < 3; ++n)
            if (Drive(n)->profile.load() != AxisModuleCanOpen::IPO ||
                emulator.Value(static_cast<int>(n) + 1, 0x6061, 0) != 7)
                return false;
        return true;
    }));
    for (unsigned n = 0; n < 6; ++n) {
        const auto drive = Drive(n);
        const int node = static_cast<int>(n) + 1;
        if (n < 3) {
            EXPECT_TRUE(drive->m_IsReferenced.load()) << n;
            EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::IPO) << n;
            EXPECT_EQ(emulator.Value(node, 0x6061, 0), 7u) << n;
            EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << n;
        } else {
            EXPECT_FALSE(drive->m_IsReferenced.load()) << n;
            EXPECT_EQ(drive->homingState.load(), 2) << n;
            EXPECT_EQ(drive->profile.load(), AxisModuleCanOpen::IPO) << n;
        }
        EXPECT_TRUE(drive->is_enabled()) << n;
    }
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    EXPECT_FALSE(protocol->IsReferenced());
    slowPauses = false;

    // The master's reset keeps them referenced, in interpolation.
    master->Reset();
    for (unsigned n = 0; n < 3; ++n) {
        EXPECT_EQ(Drive(n)->profile.load(), AxisModuleCanOpen::IPO) << n;
        EXPECT_EQ(emulator.Value(static_cast<int>(n) + 1, 0x6061, 0), 7u) << n;
        EXPECT_TRUE(Drive(n)->m_IsReferenced.load()) << n;
    }
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

TEST_F(MasterOnCanOpenBusTest, FaultsDuringStartUpAreReportedAndTheMasterStaysUsable)
{
    // A refused write of the robot's parameter file, an emergency of drive
    // 3, and on a later start-up another master's SYNC, without data as a
    // SYNC is. (A refused write of the drive's set-up refuses the Enable:
    // ARefusedInterpolationBufferRefusesTheEnableNamingTheObject.)
    tmp.Write("Data/Robots/Robot/CANopenParameter.xml",
              "<CANopenParameter><Parameter NodeID=\"2\" Name=\"brake\" AdressHex=\"0x2000\" SubAdressHex=\"0\" "
              "SizeInByte=\"4\" ValueDec=\"1\"/></CANopenParameter>");
    emulator.SetAbort(2, 0x2000, 0, 0x06020000);
    emulator.InjectAfter(3, 0x3202, 0, CanOpenNodeEmulator::EmergencyFrame(3, 0x8611, 0x01));
    MakeMaster();
    LogCapture log;
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    auto lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(
        lines, ERROR, "CANopen SDO ERROR: object not existing (object: 0x2000, subindex: 0, device ID: 2)"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO,
                                     "Received EMERGENCY message from joint 0x03: err reg 'GEN', err code 'error in "
                                     "position monitoring: position lag too large', manufacturer err '0x00'"));
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();

    // Usable: enabled, it exchanges; a reset runs the set-up again.
    Enable();
    EXPECT_TRUE(AwaitEvent([&] { return !emulator.SetPoints(2).empty(); }));
    EXPECT_TRUE(master->Reset()) << protocol->OperationFailure();

    // Another master on the bus during the next start-up: serious failure,
    // the start-up ends, the cycle has the link closed.
    protocol->Disconnect();
    emulator.InjectAfter(1, 0x6040, 0, FakeCanInterface::Frame(CanId(0x080), {}));
    protocol->Connect();
    lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Received alien Sync message (ID 128) - ABORT!"));
    EXPECT_TRUE(Failed());
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "79 alien CAN msg");
    EXPECT_TRUE(AwaitEvent([&] {
        master->ServeDisconnectRequest(); // the main loop's pass
        return !protocol->GetConnectionStatus();
    }));
    std::string text;
    std::string shortText;
    protocol->GetError(text, shortText);
    EXPECT_EQ(shortText, "NotConnected");
    master->Reset();
    EXPECT_FALSE(protocol->IsMotorsEnabled());
}

// The largest step between two set-points a drive received.
std::int64_t LargestStep(const std::vector<std::int32_t>& setPoints)
{
    std::int64_t largest = 0;
    for (std::size_t i = 1; i < setPoints.size(); ++i)
        largest = std::max<std::int64_t>(largest, std::llabs(static_cast<std::int64_t>(setPoints[i]) - setPoints[i - 1]));
    return largest;
}

TEST_F(MasterOnCanOpenBusTest, ADriveSilentDuringAJogStopsTheRobotUntilAResetAndReturnsWithoutAStep)
{
    OffsetClock clock;
    // The process clock runs ahead of the bus: heartbeats sent by the bus's time would be judged late.
    emulator.SetHeartbeats(false);
    MakeMaster();
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    Enable();
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::array<float, 9> jog{20, 0, 0, 0, 0, 0, 0, 0, 0};
    auto jogFor = [&](int syncs) { return JogFor(jog, syncs); };
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues(jog);
        return Degrees(emulator.Value(1, 0x6064, 0)) > START[0] + 1.0f;
    }));
    // One cycle's motion at this jog; a step of a few of them faults a drive.
    const std::int64_t cycleMotion = LargestStep(emulator.SetPoints(1));
    ASSERT_GT(cycleMotion, 0);
    for (int node = 1; node <= 6; ++node)
        emulator.SetFollowingErrorWindow(node, static_cast<std::uint32_t>(3 * cycleMotion));

    // Drive 4 falls silent; 2 s of running SYNCs later it is lost.
    LogCapture log;
    emulator.SetSilent(4, true);
    for (int step = 0; step < 40 && !Drive(3)->lost.load(); ++step) {
        OffsetClock::Advance(std::chrono::milliseconds(300));
        ASSERT_TRUE(jogFor(2));
    }
    ASSERT_TRUE(Drive(3)->lost.load());
    // At the latest two cycles on it is the joint's error in STATUS, and the
    // hardware error stops the robot.
    DataTypes::RobotState state;
    std::uint64_t seen = master->UpdateRobotState(state);
    for (const std::uint64_t by = seen + 2; seen < by;) {
        master->SetJogValues(jog);
        seen = master->WaitForNewRobotState(seen);
    }
    master->UpdateRobotState(state);
    EXPECT_EQ(state.jointErrorCodes[3], Velkor::Hardware::ModuleDead);
    EXPECT_EQ(state.errorText, "DEAD");
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x04 lost (no transmit PDO 1 for 2 s), motion needs a reset"));
    const std::size_t sent = emulator.SetPoints(1).size();
    const float target = Published().jointsSetPoint[0];
    ASSERT_TRUE(jogFor(10));
    EXPECT_EQ(emulator.SetPoints(1).size(), sent);
    EXPECT_EQ(Published().jointsSetPoint[0], target);

    // It talks again: the robot still needs a reset.
    emulator.SetSilent(4, false);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(3)->m_ErrorCode.load() == JointErrorCode{}; }));
    ASSERT_TRUE(jogFor(10));
    EXPECT_EQ(emulator.SetPoints(1).size(), sent);
    EXPECT_EQ(Published().errorText, "DEAD");
    EXPECT_FALSE(protocol->IsMotorsEnabled());

    // Reset and enable: every drive goes on from where it stands.
    master->SetJogValues({});
    Enable();
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues(jog);
        return emulator.SetPoints(1).size() > sent + 20;
    }));
    master->SetJogValues({});
    for (int node = 1; node <= 6; ++node) {
        EXPECT_LE(LargestStep(emulator.SetPoints(node)), cycleMotion + 2) << node;
        EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
    }
    EXPECT_EQ(Published().jointErrorCodes[3], JointErrorCode{});
}

TEST_F(MasterOnCanOpenBusTest, LateFramesOfADriveThatNeverHomesNeverReferenceItsJoint)
{
    MakeMaster();
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    Enable();
    // Drive 2's frames come 80 ms late and it refuses the homing mode: its
    // referencing fails at once, and nothing it reports later from the
    // interpolation mode references it.
    emulator.SetDelay(2, std::chrono::milliseconds(80));
    emulator.SetAbort(2, 0x6060, 0, 0x06090030);
    LogCapture log;
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 1);
    EXPECT_EQ(Drive(1)->homingState.load(), AxisModuleCanOpen::HOMING_FAILED);
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 30; }));
    EXPECT_EQ(emulator.Value(2, 0x6061, 0), 7u);
    EXPECT_FALSE(Drive(1)->m_IsReferenced.load());
    EXPECT_FALSE(LogCapture::Contains(log.Take(), INFO, "CANopen: Homing finished joint 0x02"));
    EXPECT_FALSE(protocol->IsReferenced());
}

TEST_F(MasterOnCanOpenBusTest, SetJointsToZeroRunsHomingMethod35OnEveryDriveAndIsConfirmed)
{
    MakeMaster();
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    Enable();
    LogCapture log;
    master->ResetAllJointsToZero();
    master->Reset();
    const auto lines = log.Take();
    for (unsigned n = 0; n < 6; ++n) {
        const int node = static_cast<int>(n) + 1;
        EXPECT_EQ(emulator.HomingRuns(node), 1) << n;
        EXPECT_EQ(emulator.Value(node, 0x6098, 0), 35u) << n;
        // The joint's zero (GearZero 500) became its position (the cycle's
        // set-points may have moved it since, before the reset took the
        // measured joints): the joint reads 0.
        EXPECT_EQ(emulator.ZeroedPosition(node), std::optional<std::int32_t>(500)) << n;
        EXPECT_EQ(emulator.Value(node, 0x607C, 0), 500u) << n;
        EXPECT_TRUE(Drive(n)->m_IsReferenced.load()) << n;
        EXPECT_EQ(Drive(n)->profile.load(), AxisModuleCanOpen::IPO) << n; // the reset set it up again
        EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Homing finished joint 0x0" + std::to_string(node))) << n;
    }
    // Asked while the cycle holds the module lists, the protocol answers
    // what it last found: the next answer taken with the lists counts.
    EXPECT_TRUE(AwaitEvent([&] { return protocol->IsReferenced(); }));
    EXPECT_TRUE(AwaitEvent([&] {
        const DataTypes::RobotState state = Published();
        return std::all_of(state.jointsCurrent.begin(), state.jointsCurrent.begin() + 6,
                           [](float joint) { return std::fabs(joint) < 1e-3f; });
    })) << "a joint set to zero does not read 0";
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

TEST_F(MasterOnCanOpenBusTest, ADriveSendingOnlyItsStatusWordKeepsItsPositionAndIsLost)
{
    OffsetClock clock;
    // The process clock runs ahead of the bus: heartbeats sent by the bus's time would be judged late.
    emulator.SetHeartbeats(false);
    // Drive 5 keeps a drive's default mapping: its transmit PDO 1 is the status word alone.
    emulator.SetTransmitPdoLength(5, 2);
    MakeMaster();
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    master->Reset();
    ASSERT_TRUE(AwaitEvent([&] { return CanOpenProtocolTestSeam::GetDroppedFrameCount(*protocol) > 5; }));
    // (The SYNCs of the reset's hold may have brought those: a few cycles
    // after it have published.)
    DataTypes::RobotState state;
    const std::uint64_t seen = master->UpdateRobotState(state);
    ASSERT_TRUE(AwaitEvent([&] { return master->UpdateRobotState(state) > seen + 3; }));
    // Its position is the one it reported by SDO, never the bytes it did not send.
    EXPECT_NEAR(Published().jointsCurrent[4], START[4], 1e-3f);
    // Its position never comes: the process clock ahead, the cycle's SYNCs
    // judge it lost (a slowed run may have taken the real 2 s for that already).
    for (int step = 0; step < 40 && !Drive(4)->lost.load(); ++step) {
        OffsetClock::Advance(std::chrono::milliseconds(300));
        const int until = emulator.Syncs() + 2;
        ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= until; }));
    }
    ASSERT_TRUE(Drive(4)->lost.load());
    EXPECT_TRUE(AwaitEvent([&] { return Published().jointErrorCodes[4] == Velkor::Hardware::ModuleDead; }));
    EXPECT_NEAR(Published().jointsCurrent[4], START[4], 1e-3f);
    EXPECT_FALSE(Drive(0)->lost.load());
    EXPECT_FALSE(protocol->IsMotorsEnabled());
}

TEST_F(MasterOnCanOpenBusTest, ASilentIoNodeStaysLostUntilAResetAndTheJogWaitsForIt)
{
    OffsetClock clock;
    // The process clock runs ahead of the bus: heartbeats sent by the bus's time would be judged late.
    emulator.SetHeartbeats(false);
    Start();
    Enable();
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::array<float, 9> jog{20, 0, 0, 0, 0, 0, 0, 0, 0};
    auto jogFor = [&](int syncs) { return JogFor(jog, syncs); };
    const auto node = protocol->GetModuleLists()->dio.at(0);
    constexpr std::size_t NODE_REPORT = 6; // after the six drives

    // The I/O node falls silent; 2 s of running SYNCs later it is lost and the robot stops.
    LogCapture log;
    emulator.SetSilent(IO_NODE, true);
    for (int step = 0; step < 40 && !node->lost.load(); ++step) {
        OffsetClock::Advance(std::chrono::milliseconds(300));
        ASSERT_TRUE(jogFor(2));
    }
    ASSERT_TRUE(node->lost.load());
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: IO module 0x20 lost (no transmit PDO 1 for 2 s), its outputs need a reset"));

    // It talks again, its inputs come in; it stays dead and the jog stays
    // stopped until a reset.
    emulator.SetSilent(IO_NODE, false);
    emulator.SetInputs(IO_NODE, 0x05);
    ASSERT_TRUE(AwaitEvent([&] { return node->inputs.load() == 0x05; }));
    ASSERT_TRUE(jogFor(2));
    const auto standing = static_cast<std::int32_t>(emulator.Value(1, 0x6064, 0));
    ASSERT_TRUE(jogFor(10));
    EXPECT_EQ(static_cast<std::int32_t>(emulator.Value(1, 0x6064, 0)), standing);
    const DataTypes::RobotState state = Published();
    EXPECT_EQ(state.jointErrorCodes[NODE_REPORT], Velkor::Hardware::ModuleDead);
    EXPECT_EQ(state.errorText, "DEAD");

    // Reset and enable: the node is back, the jog moves again.
    master->SetJogValues({});
    Enable();
    EXPECT_EQ(Published().jointErrorCodes[NODE_REPORT], JointErrorCode{});
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues(jog);
        return static_cast<std::int32_t>(emulator.Value(1, 0x6064, 0)) > standing + 100;
    }));
    master->SetJogValues({});
    EXPECT_FALSE(node->lost.load());
}

// A homing leaves the drive enabled in homing mode; the reset's set-up
// takes it out of operation enabled, and one Enable enables it again.
TEST_F(MasterOnCanOpenBusTest, AfterAHomingOrASetToZeroOneEnableEnables)
{
    Start();
    Enable();
    for (const bool setToZero : {false, true}) {
        SCOPED_TRACE(setToZero ? "set to zero" : "homing");
        if (setToZero) {
            // Method 35 on every drive, then the master's reset.
            master->ResetAllJointsToZero();
            EXPECT_EQ(emulator.HomingRuns(1), 2);
        } else {
            // Attained (the line tells it: the drive's homing state goes back
            // to 0 when the worker returns it to its mode, which may come
            // before a loaded test thread looks).
            LogCapture log;
            std::vector<LogCapture::Entry> lines;
            master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
            ASSERT_TRUE(AwaitEvent([&] {
                for (LogCapture::Entry& entry : log.Take())
                    lines.push_back(std::move(entry));
                return LogCapture::Contains(lines, INFO, "Joint 0x01: Homing done");
            }));
            ASSERT_EQ(emulator.HomingRuns(1), 1);
        }
        master->Reset();
        master->EnableMotors(true);
        EXPECT_TRUE(AwaitEvent([&] { return protocol->IsMotorsEnabled(); }));
        EXPECT_EQ(emulator.StatusWord(1) & 0x6F, 0x27);
        EXPECT_EQ(emulator.Value(1, 0x6061, 0), 7u);
        EXPECT_EQ(Drive(0)->profile.load(), AxisModuleCanOpen::IPO);
    }
}

// A drive that refuses the homing mode: the referencing ends at once with
// a line naming node and object, the drive switched on and the joint
// unreferenced, until the next reset.
TEST_F(MasterOnCanOpenBusTest, AReferencingWhoseDriveNeverEntersHomingEndsWithAnError)
{
    Start();
    Enable();
    emulator.SetAbort(2, 0x6060, 0, 0x06090030);
    LogCapture log;
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 1);
    EXPECT_EQ(Drive(1)->homingState.load(), AxisModuleCanOpen::HOMING_FAILED);
    const auto lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(
        lines, ERROR, "CANopen: Joint 0x02 refused object 0x6060:0 of its homing set-up (abort 0x06090030)"));
    EXPECT_TRUE(LogCapture::Contains(lines, ERROR,
                                     "CANopen: Joint 0x02 not referenced: its homing set-up was not taken"));
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "switched_on"; })) << Published().errorText;
    EXPECT_FALSE(Drive(1)->m_IsReferenced.load());
    EXPECT_FALSE(Drive(1)->m_IsReferencing.load());

    // The reset sets the drive up for interpolation again, once it takes a
    // mode again (a refused mode fails the set-up): the error is gone.
    emulator.ClearAbort(2, 0x6060, 0);
    master->Reset();
    master->EnableMotors(true);
    EXPECT_EQ(Drive(1)->homingState.load(), 0);
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; })) << Published().errorText;
}

std::int64_t JogUntilMoved(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator);
void StartMove(MasterOnCanOpenBusTest& test, const std::array<float, 9>& to);
void AwaitMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, float degrees = 10.0f);
void ExpectMoveEnded(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, const std::array<float, 9>& to);

// A referencing after Disable is the master's own walk: the drive runs its
// homing (here one that never ends, on joint 1) with the motors off,
// unhindered, until a reset ends the run, named; STATUS leaves "Homing",
// and the robot enables and jogs afterwards. (Joint 2's run, which ends,
// leaves its drive to the motors being off.)
TEST_F(MasterOnCanOpenBusTest, AHomingRunAfterDisableRunsUntilAResetEndsItAndTheRobotJogsAfterwards)
{
    emulator.SetHomingNeverEnds(1, true);
    Start();
    WaitForMeasuredJoints();
    Enable();
    SetStepTime(std::chrono::milliseconds(200));
    master->EnableMotors(false);
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 1);
    EXPECT_EQ(emulator.HomingRuns(2), 1);
    LogCapture log;
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
    EXPECT_EQ(emulator.HomingRuns(1), 1);
    // A hundred cycles on, the run goes on: nobody took it for a drive acting by itself.
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 100; }));
    for (const std::string& text : log.Texts(ERROR))
        EXPECT_EQ(text.find("Joint 0x01"), std::string::npos) << text;
    EXPECT_EQ(emulator.StatusWord(1) & 0x6F, 0x27);
    EXPECT_TRUE(Drive(0)->m_IsReferencing.load());

    master->Reset();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x01: a reset ended its homing run, it stays unreferenced"));
    EXPECT_NE(Published().errorText, "Homing");
    EXPECT_FALSE(Drive(0)->m_IsReferencing.load());
    master->EnableMotors(true);
    ASSERT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; })) << Published().errorText;
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// A homing run that never ends fails at its bound, named, and the drive is
// stopped; an Enable, and a restart of the drive, end a run under way.
TEST_F(MasterOnCanOpenBusTest, AHomingRunThatNeverEndsIsEndedByItsBoundAnEnableAndTheDrivesRestart)
{
    emulator.SetHomingNeverEnds(1, true);
    Start();
    WaitForMeasuredJoints();
    Enable();
    LogCapture log;
    CanOpenProtocolTestSeam::SetHomingRunLimit(*protocol, std::chrono::seconds(1));
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
    EXPECT_TRUE(AwaitEvent([&] {
        // The cycle hands its line over; the main loop's delivery writes it.
        Velkor::CycleNotices::Deliver();
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x01 did not end its homing run within 1 s (status word "
                                    "0x0237), referencing failed, the drive is stopped");
    }));
    // The drive is stopped and shown as it reports; "HomingError" stands
    // only while every drive is enabled, so here it lasts no more than the
    // moment until the drive reports the stop (a test of the error texts has it).
    EXPECT_TRUE(AwaitEvent([&] { return (emulator.StatusWord(1) & 0x6F) == 0x23; })); // switched on
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "switched_on"; })) << Published().errorText;
    EXPECT_EQ(Drive(0)->homingState.load(), AxisModuleCanOpen::HOMING_FAILED);
    EXPECT_FALSE(Drive(0)->m_IsReferenced.load());

    CanOpenProtocolTestSeam::SetHomingRunLimit(*protocol, HardwareProtocolCANopen::DEFAULT_HOMING_RUN_LIMIT);
    Enable();
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
    ASSERT_TRUE(AwaitEvent([&] { return Published().errorText == "Homing"; })) << Published().errorText;
    master->EnableMotors(true);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x01: an Enable ended its homing run, it stays unreferenced"));

    Enable();
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
    ASSERT_TRUE(AwaitEvent([&] { return Published().errorText == "Homing"; })) << Published().errorText;
    emulator.Reboot(1);
    EXPECT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x01 restarted during its homing run, referencing failed");
    }));
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText != "Homing"; })) << Published().errorText;
    EXPECT_FALSE(Drive(0)->m_IsReferencing.load());
}

// A completed referencing run leaves "Homing" by itself: the drive goes back
// to interpolation, enabled, and the robot jogs on without an Enable from
// where the run left the joint (here 10 degrees on, the drive's new zero),
// without a step; no "interrupted" line follows the run's success.
TEST_F(MasterOnCanOpenBusTest, ACompletedReferencingRunReturnsTheDriveToItsModeAndTheRobotJogsOn)
{
    const float homed = START[0] + 10.0f;
    emulator.SetValue(1, 0x6098, 0, 35);
    emulator.SetValue(1, 0x607C, 0, Increments(homed));
    Start();
    WaitForMeasuredJoints();
    Enable();
    LogCapture log;
    std::vector<LogCapture::Entry> lines;
    const auto logged = [&](Velkor::Logging::LogLevel level, const std::string& text) {
        for (LogCapture::Entry& entry : log.Take())
            lines.push_back(std::move(entry));
        return LogCapture::Contains(lines, level, text);
    };
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
    ASSERT_TRUE(AwaitEvent(
        [&] { return logged(INFO, "CANopen: Joint 0x01 ended its homing run referenced, it is back in IPO mode"); }));
    EXPECT_EQ(emulator.HomingRuns(1), 1);
    EXPECT_TRUE(Drive(0)->m_IsReferenced.load());
    EXPECT_EQ(Drive(0)->profile.load(), AxisModuleCanOpen::IPO);
    EXPECT_EQ(emulator.Value(1, 0x6061, 0), 7u);
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; })) << Published().errorText;
    EXPECT_NEAR(Published().jointsSetPoint[0], homed, 1e-3f);
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    logged(INFO, "");
    const std::vector<std::string> texts = LogCapture::Texts(lines, INFO);
    const auto done = std::find(texts.begin(), texts.end(), "Joint 0x01: Homing done");
    ASSERT_NE(done, texts.end());
    EXPECT_EQ(std::find(done, texts.end(), "Joint 0x01: Homing interrupted or not started"), texts.end());
    EXPECT_EQ(LogCapture::Texts(lines, ERROR), std::vector<std::string>{});
}

// Drives with a brake delay report each new state 150 ms after the control
// word: every step of the referencing walk waits for the state as reported,
// the homing start finds the drive enabled, and the run completes.
TEST_F(MasterOnCanOpenBusTest, ReferencingDrivesThatReportTheirStateLateCompletes)
{
    Start();
    Enable();
    slowPauses = true;
    for (int node = 1; node <= 2; ++node)
        emulator.SetStateChangeDelay(node, std::chrono::milliseconds(150));
    LogCapture log;
    for (unsigned n = 0; n < 2; ++n) {
        master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, n);
        EXPECT_TRUE(AwaitEvent([&] { return Drive(n)->m_IsReferenced.load(); })) << n;
        EXPECT_EQ(emulator.HomingRuns(static_cast<int>(n) + 1), 1) << n;
    }
    // Each run ended with its target reached (the drive's homing state goes
    // back to 0 when the return sets up its operating mode, so the line
    // tells it).
    const std::vector<LogCapture::Entry> entries = log.Take();
    for (const char* node : {"0x01", "0x02"})
        EXPECT_EQ(LogCapture::Count(entries, INFO, std::string("Joint ") + node + ": Homing done"), 1) << node;
    EXPECT_TRUE(LogCapture::Texts(entries, ERROR).empty());
    for (int node = 1; node <= 2; ++node)
        emulator.SetStateChangeDelay(node, std::chrono::milliseconds(0));
    slowPauses = false;
    master->Reset();
    master->EnableMotors(true);
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; })) << Published().errorText;
    EXPECT_TRUE(Drive(0)->m_IsReferenced.load());
}

// A drive referenced while the cycle was held (no tick judged it in homing
// mode) and then set back to interpolation by a Reset: until it reports its
// mode again after it confirmed the new one, the mode it showed before (6)
// is no answer to the Reset, and it is not lost for it. Its transmit PDO 1
// pauses and its mode display is not read by SDO across the Reset, so the
// first tick after the Reset has only the report of before.
TEST_F(MasterOnCanOpenBusTest, AModeReportOfBeforeTheResetsModeWriteDoesNotLoseTheDrive)
{
    Start();
    Enable();
    LogCapture log;
    master->HoldCycle();
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 0);
    EXPECT_TRUE(AwaitEvent([&] { return Drive(0)->m_IsReferenced.load(); }));
    EXPECT_EQ(Drive(0)->actualProfile.load(), AxisModuleCanOpen::Homing);
    emulator.SetTransmitPdoLength(1, 0);
    emulator.SetAbort(1, 0x6061, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    master->Reset();
    const std::uint64_t from = CanOpenProtocolTestSeam::Exchanges(*protocol);
    master->ReleaseCycle();
    ASSERT_TRUE(AwaitEvent([&] { return CanOpenProtocolTestSeam::Exchanges(*protocol) >= from + 3; }));
    EXPECT_FALSE(Drive(0)->lost.load());
    emulator.ClearAbort(1, 0x6061, 0);
    emulator.SetTransmitPdoLength(1, 8);
    master->EnableMotors(true);
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; })) << Published().errorText;
    EXPECT_EQ(emulator.Value(1, 0x6061, 0), 7u);
    for (const std::string& text : LogCapture::Texts(log.Take(), ERROR))
        EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

// Set to zero on a drive that refuses its home offset or the method: the
// operation answers false, the console names node and object, the drive
// never runs a homing (it does not move) and its joint is not referenced;
// the other joints are set to zero.
TEST_F(MasterOnCanOpenBusTest, SetToZeroWithARefusedHomeOffsetOrMethodFailsWithoutMotion)
{
    Start();
    Enable();
    for (const int index : {0x607C, 0x6098}) {
        SCOPED_TRACE(index);
        emulator.SetAbort(3, index, 0, CanOpenNodeEmulator::ABORT_VALUE_RANGE);
        const std::uint32_t position = emulator.Value(3, 0x6064, 0);
        LogCapture log;
        EXPECT_FALSE(master->ResetAllJointsToZero());
        master->Reset();
        EXPECT_EQ(emulator.HomingRuns(3), 0);
        EXPECT_EQ(emulator.Value(3, 0x6064, 0), position);
        EXPECT_FALSE(Drive(2)->m_IsReferenced.load());
        EXPECT_TRUE(Drive(0)->m_IsReferenced.load());
        char line[96];
        std::snprintf(line, sizeof line, "CANopen: Joint 0x03 refused object 0x%04X:0 of its homing set-up (abort 0x06090030)",
                      index);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, line));
        emulator.ClearAbort(3, index, 0);
    }
    // Once the drive takes them, the joint is set to zero.
    EXPECT_TRUE(master->ResetAllJointsToZero());
    EXPECT_TRUE(Drive(2)->m_IsReferenced.load());
    EXPECT_EQ(emulator.HomingRuns(3), 1);
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

// A removed external axis gets no set-point and no watchdog any more: it
// leaves operation enabled as it leaves the lists.
TEST_F(MasterOnCanOpenBusTest, ARemovedExternalAxisIsSwitchedOffOperationEnabled)
{
    constexpr int E1_NODE = 7;
    emulator.AddNode(E1_NODE, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    emulator.SetValue(E1_NODE, 0x6064, 0, 250000);
    MakeMaster();
    SetExternalAxis(0, E1_NODE);
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    ASSERT_TRUE(AwaitEvent([&] { return std::fabs(Published().jointsCurrent[6] - 250.0f) < 1e-3f; }));
    Enable();
    ASSERT_EQ(emulator.StatusWord(E1_NODE) & 0x6F, 0x27);

    LogCapture log;
    master->RemoveExternalAxis(0);
    EXPECT_NE(emulator.StatusWord(E1_NODE) & 0x6F, 0x27) << std::hex << emulator.StatusWord(E1_NODE);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: Joint 0x07: Requested state change from "
                                                       "operation_enabled to switched_on"));
    EXPECT_EQ(protocol->GetExternalAxisCount(), 0u);
    // The robot's drives go on: the master's reset and enable take them up again.
    Enable();
    EXPECT_NE(emulator.StatusWord(E1_NODE) & 0x6F, 0x27);
}

// ---- set-up of the drives ----

// A drive whose mapping is refused is lost at start-up with a line naming it
// and the object, a reset sets it up again (and it refuses again), Enable
// leaves the robot disabled naming it, and no drive gets a set-point.
void ExpectRefusedMappingKeepsTheRobotDown(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, int node,
                                           const std::string& object)
{
    LogCapture log;
    test.Start();
    const std::string id = "0x0" + std::to_string(node);
    EXPECT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint " + id + " lost (set-up object " + object +
                                        " refused, abort 0x06040041), motion needs a reset");
    }));
    test.master->Reset();
    // A reset alone powers nothing either.
    for (int n = 1; n <= 6; ++n)
        EXPECT_NE(emulator.StatusWord(n) & 0x6F, 0x27) << "after the reset, drive " << n;
    test.master->EnableMotors(true);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint " + id + " is not set up (object " + object +
                                         " refused (abort 0x06040041)), motors stay disabled"));
    EXPECT_FALSE(test.protocol->IsMotorsEnabled());
    // Neither the reset nor the enable powered any drive of the robot.
    for (int n = 1; n <= 6; ++n)
        EXPECT_NE(emulator.StatusWord(n) & 0x6F, 0x27) << n;
    EXPECT_TRUE(AwaitEvent([&] {
        return test.Published().jointErrorCodes[static_cast<std::size_t>(node - 1)] == Velkor::Hardware::ModuleDead;
    }));
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 10; }));
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(emulator.ReceivedPdos(n), 0) << n;
}

TEST_F(MasterOnCanOpenBusTest, ARefusedTransmitMappingKeepsTheRobotDisabledWithANamedError)
{
    // Drive 3 refuses its position in transmit PDO 1: it would stand at a set-point of 0.
    emulator.RefuseMapping(3, 0x1A00, 0x60640020);
    ExpectRefusedMappingKeepsTheRobotDown(*this, emulator, 3, "0x1A00:2");
}

TEST_F(MasterOnCanOpenBusTest, ARefusedReceiveMappingKeepsTheRobotDisabledWithANamedError)
{
    // Drive 2 refuses the set-point in receive PDO 1: its control word would take them.
    emulator.RefuseMapping(2, 0x1600);
    ExpectRefusedMappingKeepsTheRobotDown(*this, emulator, 2, "0x1600:1");
    EXPECT_EQ(emulator.FollowingErrors(2), 0);
}

// The PC tool's CONFIG SetExternalAxis on a running bus: the node is started,
// given its heartbeat and mapping, and enabled from where it stands.
TEST_F(MasterOnCanOpenBusTest, AnExternalAxisAddedOnARunningBusIsSetUpAndEnabledWhereItStands)
{
    constexpr int NODE = 41;
    constexpr std::int32_t AT = 410000; // 410 mm at GearScale 1000
    emulator.AddNode(NODE, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    emulator.SetValue(NODE, 0x6064, 0, static_cast<std::uint32_t>(AT));
    emulator.SetFollowingErrorWindow(NODE, 2000);
    Start();
    WaitForMeasuredJoints();
    Enable();
    SetExternalAxis(0, NODE);
    ASSERT_TRUE(AwaitEvent([&] { return std::fabs(Published().jointsCurrent[6] - 410.0f) < 1e-3f; }));
    EXPECT_EQ(emulator.NmtState(NODE), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_EQ(emulator.Value(NODE, 0x1017, 0), 1000u);
    EXPECT_EQ(emulator.Value(NODE, 0x1600, 1), 0x60C10120u);
    Enable();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPoints(NODE).size() >= 5; }));
    for (const std::int32_t setPoint : emulator.SetPoints(NODE))
        EXPECT_LE(std::abs(setPoint - AT), 1);
    EXPECT_EQ(emulator.FollowingErrors(NODE), 0);
}

// Jogs A1 until it moved; returns one cycle's motion of the jog.
std::int64_t JogUntilMoved(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    test.master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::int32_t from = static_cast<std::int32_t>(emulator.Value(1, 0x6064, 0));
    EXPECT_TRUE(AwaitEvent([&] {
        test.HoldJog({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return static_cast<std::int32_t>(emulator.Value(1, 0x6064, 0)) > from + 1000;
    }));
    test.master->SetJogValues({});
    return LargestStep(emulator.SetPoints(1));
}

// A drive that reboots mid-jog is lost, set up again as it boots, and after
// Reset and Enable the robot jogs on, every drive from where it stands; no
// drive takes a step meanwhile. `asItsPowerDips`: as the maker's drive
// reboots, its last report says it switched off, then it is silent while it
// boots (5 SYNCs); otherwise it boots at once.
void RebootMidJog(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, bool asItsPowerDips = false);

TEST_F(MasterOnCanOpenBusTest, ADriveRebootedMidMoveIsSetUpAgainAndAResetLetsTheRobotJog)
{
    RebootMidJog(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, AMakersDriveRebootedMidJogIsSetUpAgainAndAResetLetsTheRobotJog)
{
    UseMakersDrives(emulator);
    RebootMidJog(*this, emulator, true);
}

void RebootMidJog(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, bool asItsPowerDips)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    const std::int64_t cycleMotion = JogUntilMoved(test, emulator);
    ASSERT_GT(cycleMotion, 0);
    for (int node = 1; node <= 6; ++node)
        emulator.SetFollowingErrorWindow(node, static_cast<std::uint32_t>(cycleMotion + 2));

    LogCapture log;
    test.master->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
    if (asItsPowerDips) {
        emulator.ReportStatusWordOnce(4, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        ASSERT_TRUE(test.JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 2));
        emulator.PowerOff(4);
        ASSERT_TRUE(test.JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 5));
        emulator.PowerOn(4);
    } else {
        emulator.Reboot(4);
    }
    ASSERT_TRUE(AwaitEvent([&] {
        test.master->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return test.Drive(3)->lost.load();
    }));
    test.master->SetJogValues({});
    EXPECT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR, "CANopen: Joint 0x04 lost (it restarted), motion needs a reset");
    }));
    // Set up again as it booted: started, heartbeat and mapping written.
    ASSERT_TRUE(AwaitEvent([&] { return test.Drive(3)->setupState.load() == CanOpenModule::SetupState::Ready; }));
    EXPECT_EQ(emulator.NmtState(4), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_EQ(emulator.Value(4, 0x1017, 0), 1000u);
    EXPECT_EQ(emulator.Value(4, 0x1A00, 2), 0x60640020u);
    EXPECT_FALSE(test.protocol->IsMotorsEnabled());

    // Reset and enable: the robot jogs again, every drive from where it stands.
    test.WaitForMeasuredJoints();
    test.Enable();
    const std::size_t before = emulator.SetPoints(4).size();
    JogUntilMoved(test, emulator);
    EXPECT_GT(emulator.SetPoints(4).size(), before);
    for (int node = 1; node <= 6; ++node) {
        EXPECT_LE(emulator.LargestStepFromPosition(node), cycleMotion + 2) << node;
        EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
    }
}

TEST_F(MasterOnCanOpenBusTest, NodesThatPowerOnAfterTheBusOpenedAreSetUpWhenTheyBoot)
{
    // Drive 5 and the I/O node (no heartbeat of its own) power on late.
    emulator.PowerOff(5);
    emulator.PowerOff(IO_NODE);
    LogCapture log;
    Start();
    ASSERT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x05 lost (no answer to set-up object 0x1017:0), motion needs a "
                                    "reset");
    }));
    master->Reset();
    master->EnableMotors(true);
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR, "CANopen: Joint 0x05 is not set up (no answer for object 0x1017:0), motors stay disabled"));
    EXPECT_FALSE(protocol->IsMotorsEnabled());

    // They boot: each is set up as its boot-up arrives, and stays so (a
    // boot-up is no heartbeat).
    emulator.PowerOn(5);
    emulator.PowerOn(IO_NODE);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(4)->setupState.load() == CanOpenModule::SetupState::Ready; }));
    const auto io = std::dynamic_pointer_cast<Velkor::Hardware::DigitalIOModuleCanOpen>(protocol->GetDigitalIOModule(0));
    ASSERT_TRUE(AwaitEvent([&] { return io->setupState.load() == CanOpenModule::SetupState::Ready; }));
    EXPECT_EQ(emulator.Value(5, 0x1017, 0), 1000u);
    EXPECT_EQ(emulator.NmtState(IO_NODE), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_EQ(emulator.Value(IO_NODE, 0x1017, 0), 1000u);

    WaitForMeasuredJoints();
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    EXPECT_LE(emulator.LargestStepFromPosition(5), 1);
    master->SetManualDOut(20, true);
    EXPECT_TRUE(AwaitEvent([&] { return emulator.Outputs(IO_NODE) == 0x01; }));
    EXPECT_EQ(Published().jointErrorCodes[4], JointErrorCode{});
    EXPECT_NE(Published().errorText, "DEAD");
}

TEST_F(MasterOnCanOpenBusTest, ADriveThatLeftOperationalIsStartedAndMappedAgainByAReset)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    LogCapture log;
    // Drive 2 drops to pre-operational by itself; its heartbeat tells.
    emulator.SetNmtState(2, CanOpenNodeEmulator::PRE_OPERATIONAL);
    EXPECT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x02 lost (it left operational), motion needs a reset");
    }));
    ASSERT_TRUE(Drive(1)->lost.load());
    // The reset starts and maps it again; once it reports, the robot is enabled.
    master->Reset();
    ASSERT_TRUE(AwaitEvent([&] { return Drive(1)->setupState.load() == CanOpenModule::SetupState::Ready; }));
    WaitForMeasuredJoints();
    Enable();
    EXPECT_EQ(emulator.NmtState(2), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
}

// A heartbeat a drive sent while the master held it pre-operational to map
// its PDOs is the master's own doing: once its transmit PDOs flow again, a
// Reset while enabled neither starts nor maps the drive again and leaves it
// enabled.
TEST_F(MasterOnCanOpenBusTest, AHeartbeatFromTheMastersOwnPdoMappingSetsNothingUpAgainAtAReset)
{
    MakeMaster();
    // The one heartbeat on the bus: drive 6's, while the bus start maps its
    // receive PDO.
    emulator.SetHeartbeats(false);
    emulator.InjectAfter(6, 0x1600, 1, FakeCanInterface::Frame(CanId(0x706), {CanOpenNodeEmulator::PRE_OPERATIONAL}));
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    WaitForMeasuredJoints();
    Enable();
    ASSERT_EQ(Drive(5)->nmtState.load(), CanOpenNodeEmulator::PRE_OPERATIONAL) << "its last heartbeat";
    ASSERT_TRUE(AwaitEvent([&] { return Drive(5)->lastTransmitPdo1.load() > Drive(5)->lastHeartbeat.load(); }));
    ASSERT_EQ(emulator.NmtState(6), CanOpenNodeEmulator::OPERATIONAL);

    LogCapture log;
    const std::size_t commands = emulator.NmtCommands(6).size();
    const int mappings = emulator.SdoRequests(6, 0x1600, 1);
    ASSERT_TRUE(master->Reset());
    EXPECT_EQ(emulator.NmtCommands(6).size(), commands) << "NMT commands to drive 6 during the reset";
    EXPECT_EQ(emulator.SdoRequests(6, 0x1600, 1), mappings) << "its receive PDO mapped again";
    EXPECT_FALSE(LogCapture::Contains(log.Take(), INFO, "CANopen: Setting up joint 0x06"));
    EXPECT_TRUE(AwaitEvent([&] { return protocol->IsMotorsEnabled(); }));
    EXPECT_EQ(emulator.StatusWord(6) & 0x6F, 0x27) << "drive 6 operation enabled";
}

// The largest one-tick change of a drive's set-point step (increments per
// tick²) and where it is, from the set-points it took at its SYNCs.
std::pair<std::int64_t, std::size_t> LargestStepChange(const std::vector<std::int32_t>& setPoints)
{
    std::pair<std::int64_t, std::size_t> largest{0, 0};
    for (std::size_t i = 2; i < setPoints.size(); ++i) {
        const std::int64_t change = std::llabs(static_cast<std::int64_t>(setPoints[i]) - 2LL * setPoints[i - 1] +
                                               setPoints[i - 2]);
        if (change > largest.first)
            largest = {change, i};
    }
    return largest;
}

// CMD Move Joint 60 ... then Reset or Enable while A1 moves near full speed:
// drive 1 gets no back-step and no jump (no one-tick acceleration above 1.5
// times A1's limit), no target further from where it stands than a cycle's
// motion, and the move does not go on.
void MoveThenOperate(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, bool reset)
{
    test.Start();
    test.Enable();
    Velkor::RobotMaster& master = *test.master;
    for (int round = 0;; ++round) {
        StartMove(test, {60, START[1], START[2], START[3], START[4], START[5], 0, 0, 0});
        ASSERT_NO_FATAL_FAILURE(AwaitMidMove(test, emulator, 20.0f));
        if (reset)
            master.Reset();
        else
            master.EnableMotors(true);
        EXPECT_EQ(Velkor::Programs::IPO::STOPPED, master.m_moveToIpo.GetRunState());
        if (reset)
            master.EnableMotors(true);
        // The Move ran to its end before the operation came (this thread
        // left unscheduled on a loaded host): again from the start.
        if (master.m_moveToIpo.m_LastStopReason.load() != Velkor::Programs::IPO::PLAN || round == 2)
            break;
        test.RecordProperty("moves_ended_before_the_operation", round + 1);
        const std::array<float, 9> back{START[0], START[1], START[2], START[3], START[4], START[5], 0, 0, 0};
        StartMove(test, back);
        ASSERT_NO_FATAL_FAILURE(ExpectMoveEnded(test, emulator, back));
    }
    const std::size_t atEnd = emulator.SetPoints(1).size();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPoints(1).size() >= atEnd + 30; }));

    const std::vector<std::int32_t> setPoints = emulator.SetPoints(1);
    // 500 degrees/s² at 1000 increments a degree and 10 ms a cycle: 50 increments a tick².
    const auto [change, at] = LargestStepChange(setPoints);
    EXPECT_LE(change, 75) << "at set-point " << at << " of " << setPoints.size();
    EXPECT_LE(emulator.LargestStepFromPosition(1), LargestStep(setPoints) + 2);
    EXPECT_TRUE(std::all_of(setPoints.end() - 30, setPoints.end(), [&](std::int32_t p) { return p == setPoints.back(); }))
        << "the move went on";
    EXPECT_LT(Degrees(static_cast<std::uint32_t>(setPoints.back())), 59.0f);
}

TEST_F(MasterOnCanOpenBusTest, AResetDuringAMoveBrakesTheDrivesAndTheMoveEnds)
{
    MoveThenOperate(*this, emulator, true);
}

TEST_F(MasterOnCanOpenBusTest, AnEnableDuringAMoveBrakesTheDrivesAndTheMoveEnds)
{
    MoveThenOperate(*this, emulator, false);
}

// After Disable no jog moves a drive, though standard drives stay enabled
// (the control words are those of the disable), nor one that another tool
// switches on meanwhile; the next Enable jogs again.
TEST_F(MasterOnCanOpenBusTest, AfterDisableAJogMovesNothingUntilTheNextEnable)
{
    Start();
    Enable();
    SetStepTime(std::chrono::milliseconds(200));
    master->EnableMotors(false);
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::uint32_t at = emulator.Value(1, 0x6064, 0);
    emulator.EnableByItself(1);
    ASSERT_TRUE(JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 100));
    master->SetJogValues({});
    EXPECT_EQ(at, emulator.Value(1, 0x6064, 0)) << "a jog after Disable moved A1";
    // The drives' state as they report it: the standard drives left operation enabled.
    EXPECT_EQ("switch_on_disabled", Published().errorText);

    master->EnableMotors(true);
    JogUntilMoved(*this, emulator);
    EXPECT_LE(emulator.LargestStepFromPosition(1), LargestStep(emulator.SetPoints(1)) + 2);
}


// A refused enable stays refused: a drive that is ready later (here after a
// reset) enables nothing by itself; the next enable does.
TEST_F(MasterOnCanOpenBusTest, ARefusedEnableKeepsTheMotorsOffUntilTheNextEnable)
{
    Start();
    Enable();
    LogCapture log;
    // Drive 2 restarts and stays without power: its set-up goes unanswered.
    emulator.PowerOff(2);
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x702, {0x00})));
    ASSERT_TRUE(AwaitEvent([&] { return Drive(1)->lost.load(); }));
    master->Reset();
    EXPECT_FALSE(master->EnableMotors(true));
    const std::vector<std::string> errors = log.Texts(ERROR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& text) {
        return text.starts_with("CANopen: Joint 0x02 is not set up (");
    }));
    emulator.PowerOn(2);
    master->Reset();
    ASSERT_TRUE(AwaitEvent([&] { return CanOpenProtocolTestSeam::IsSetUp(*Drive(1)) && !Drive(1)->lost.load(); }));

    master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::uint32_t at = emulator.Value(1, 0x6064, 0);
    ASSERT_TRUE(JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 50));
    master->SetJogValues({});
    EXPECT_EQ(at, emulator.Value(1, 0x6064, 0)) << "a jog after a refused Enable moved A1";
    EXPECT_NE("operation_enabled", Published().errorText);

    EXPECT_TRUE(master->EnableMotors(true));
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// A reset that finds a drive of the robot not set up holds the others down
// side by side: while drive 1 still takes its time to follow, the others
// have left operation enabled, each said.
TEST_F(MasterOnCanOpenBusTest, TheDrivesHeldDownForADriveNotSetUpWalkSideBySide)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    // Drive 2 restarts and stays without power: its set-up goes unanswered.
    emulator.PowerOff(2);
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x702, {0x00})));
    ASSERT_TRUE(AwaitEvent([&] { return Drive(1)->lost.load(); }));
    CanOpenProtocolTestSeam::SetStateStepTime(*protocol, std::chrono::seconds(3));
    emulator.SetStateChangeDelay(1, std::chrono::seconds(2));
    LogCapture log;
    const CanOpenNodeEmulator::Clock::time_point began = CanOpenNodeEmulator::Clock::now();
    BoundedThread resetting([&] { EXPECT_FALSE(master->Reset()); });
    resetting.join();
    // Judged by when each drive left operation enabled, not by when this
    // thread looked: a moment with drive 1 (2 s to follow) still enabled and
    // the others already down.
    const CanOpenNodeEmulator::Clock::time_point ended = CanOpenNodeEmulator::Clock::now();
    bool sideBySide = false;
    for (auto at = began; at <= ended && !sideBySide; at += std::chrono::milliseconds(1))
        sideBySide = emulator.EnabledAt(1, at) && !emulator.EnabledAt(3, at) && !emulator.EnabledAt(4, at) &&
                     !emulator.EnabledAt(5, at) && !emulator.EnabledAt(6, at);
    EXPECT_TRUE(sideBySide) << "the drives were held down one after the other";
    auto enabled = [&](int node) { return Cia402::OperationEnabled(emulator.StatusWord(node)); };
    for (const int node : {1, 3, 4, 5, 6})
        EXPECT_FALSE(enabled(node)) << "drive " << node << " enabled";
    const std::vector<std::string> lines = log.Texts(INFO);
    for (const char* node : {"0x01", "0x03", "0x04", "0x05", "0x06"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("CANopen: Joint ") + node +
                                 ": a drive of the robot is not set up, leaving operation enabled"),
                  1)
            << node;
    emulator.SetStateChangeDelay(1, std::chrono::milliseconds(0));
}

// A node added over CONFIG while the robot jogs on a bus whose SYNCs have run
// for long is given the watchdog's time from its own set-up.
TEST_F(MasterOnCanOpenBusTest, AnExternalAxisAddedWhileTheRobotJogsIsNotReportedLost)
{
    constexpr int NODE = 41;
    OffsetClock clock;
    emulator.SetHeartbeats(false);
    emulator.AddNode(NODE, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    emulator.SetValue(NODE, 0x6064, 0, 410000);
    Start();
    Enable();
    master->SetMotionMode(Velkor::ROBOT_JOINT);
    const std::array<float, 9> jog{20, 0, 0, 0, 0, 0, 0, 0, 0};
    // The SYNCs run on for 3 s of the process clock.
    for (int step = 0; step < 10; ++step) {
        OffsetClock::Advance(std::chrono::milliseconds(300));
        ASSERT_TRUE(JogFor(jog, 2));
    }
    LogCapture log;
    SetExternalAxis(0, NODE);
    const auto added = [&] { return std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(0)); };
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues(jog);
        return added()->setupState.load() == CanOpenModule::SetupState::Ready || added()->lost.load();
    }));
    ASSERT_TRUE(JogFor(jog, 20));
    master->SetJogValues({});
    EXPECT_FALSE(added()->lost.load());
    for (const std::string& text : log.Texts(ERROR))
        EXPECT_EQ(text.find("lost"), std::string::npos) << text;
    EXPECT_NE("DEAD", Published().errorText);
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// Jogs A1 until it moved `degrees` in 40 cycles at least; returns one
// cycle's motion of the jog then (the largest of its last 20 steps, the jog
// at its full speed).
std::int64_t JogAtFullSpeed(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, float degrees)
{
    test.master->SetMotionMode(Velkor::ROBOT_JOINT);
    const float from = Degrees(emulator.Value(1, 0x6064, 0));
    const std::size_t before = emulator.SetPoints(1).size();
    const bool moved = AwaitEvent([&] {
        test.HoldJog({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return Degrees(emulator.Value(1, 0x6064, 0)) > from + degrees && emulator.SetPoints(1).size() > before + 40;
    });
    const std::vector<std::int32_t> setPoints = emulator.SetPoints(1);
    EXPECT_TRUE(moved);
    if (!moved || setPoints.size() < 20)
        return 0;
    return LargestStep(std::vector<std::int32_t>(setPoints.end() - 20, setPoints.end()));
}

// One set-point frame the link could not send (its queue full through every
// try): the drive goes on from the set-point it took, never further than one
// cycle's motion, and keeps jogging.
TEST_F(MasterOnCanOpenBusTest, ASetPointTheLinkCouldNotSendIsBridgedWithoutAStep)
{
    Start();
    Enable();
    const std::int64_t cycleMotion = JogAtFullSpeed(*this, emulator, 3.0f);
    ASSERT_GT(cycleMotion, 0);
    backend->RefuseWrites(0x201, Velkor::Hardware::CANInterfaceSocketCAN::WRITE_ATTEMPTS);
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return backend->RefusedWritesLeft() == 0;
    }));
    ASSERT_TRUE(JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 20));
    master->SetJogValues({});
    EXPECT_FALSE(Drive(0)->lost.load());
    EXPECT_LE(emulator.LargestStepFromPosition(1), cycleMotion + 2);
    // Standing, the drive closes the gap to the target.
    ASSERT_TRUE(AwaitEvent([&] {
        return std::fabs(Degrees(emulator.Value(1, 0x6064, 0)) - Published().jointsSetPoint[0]) < 2e-3f;
    }));
    EXPECT_EQ(emulator.FollowingErrors(1), 0);
}

// Set-point writes refused mid-jog: 100 ms without a set-point lose the
// drives and stop the robot with a named error; no drive ever gets a
// set-point further than a cycle's motion from where it stands, and after a
// reset and enable the jog goes on from there.
TEST_F(MasterOnCanOpenBusTest, RefusedSetPointWritesStopTheRobotWithANamedErrorAndNoStep)
{
    Start();
    Enable();
    const std::int64_t cycleMotion = JogAtFullSpeed(*this, emulator, 3.0f);
    ASSERT_GT(cycleMotion, 0);
    for (int node = 1; node <= 6; ++node)
        emulator.SetFollowingErrorWindow(node, static_cast<std::uint32_t>(3 * cycleMotion));
    LogCapture log;
    // The writes fail from some point of a tick on: the drives before it in
    // that tick still took their set-point, the first lost stops the robot.
    const auto lost = [&] {
        for (unsigned n = 0; n < 6; ++n)
            if (Drive(n)->lost.load())
                return true;
        return false;
    };
    backend->writeError = EAGAIN;
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return lost();
    }));
    backend->writeError = 0;
    EXPECT_TRUE(AwaitEvent([&] {
        master->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
        return Published().errorText == "DEAD";
    }));
    const auto entries = log.Take();
    for (unsigned n = 0; n < 6; ++n) {
        if (Drive(n)->lost.load()) {
            EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                             "CANopen: Joint 0x0" + std::to_string(n + 1) +
                                                 " lost (no set-point sent for 100 ms), motion needs a reset"))
                << n;
        }
    }
    // A set-point the link took before the failure is applied at the next SYNC; none follows.
    ASSERT_TRUE(JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 2));
    const std::size_t sent = emulator.SetPoints(1).size();
    ASSERT_TRUE(JogFor({20, 0, 0, 0, 0, 0, 0, 0, 0}, 20));
    EXPECT_EQ(emulator.SetPoints(1).size(), sent);

    master->SetJogValues({});
    Enable();
    JogUntilMoved(*this, emulator);
    for (int node = 1; node <= 6; ++node) {
        EXPECT_LE(emulator.LargestStepFromPosition(node), cycleMotion + 2)
            << node << "\n" << emulator.StepsBeyond(node, cycleMotion + 2);
        EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
    }
}

// Starting the interpolation after an Enable, and jogging, the cycle never
// pauses: a tick waits for nothing on the bus.
TEST_F(MasterOnCanOpenBusTest, TheCycleStartsTheInterpolationAndJogsWithoutAPause)
{
    Start();
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    EXPECT_EQ(cyclePauses.load(), 0);
}

// The bus takes no frame for 50 ms behind a transmit queue of 10 frames (a
// Linux CAN interface's default), at the start of a Reset, of an Enable, or
// mid-jog: the master's own frames wait in the link while the queue is
// full, the set-points and SYNCs go first once it drains, no drive is lost
// and none gets a set-point further than a cycle's motion from where it stands.
TEST_F(MasterOnCanOpenBusTest, AFiftyMillisecondTransmitStallLosesNoDrive)
{
    Start();
    Enable();
    const std::int64_t cycleMotion = JogAtFullSpeed(*this, emulator, 3.0f);
    ASSERT_GT(cycleMotion, 0);
    for (int node = 1; node <= 6; ++node)
        emulator.SetFollowingErrorWindow(node, static_cast<std::uint32_t>(3 * cycleMotion));
    backend->UseTransmitQueue(10);
    const std::array<float, 9> jog{20, 0, 0, 0, 0, 0, 0, 0, 0};
    enum class When { Jog, Reset, Enable };
    for (const When when : {When::Jog, When::Reset, When::Enable}) {
        SCOPED_TRACE(static_cast<int>(when));
        if (when == When::Jog) {
            backend->StallTransmit(std::chrono::milliseconds(50));
            ASSERT_TRUE(JogFor(jog, 10));
        } else {
            master->SetJogValues({});
            if (when == When::Reset)
                backend->StallTransmit(std::chrono::milliseconds(50));
            master->Reset();
            if (when == When::Enable)
                backend->StallTransmit(std::chrono::milliseconds(50));
            master->EnableMotors(true);
            ASSERT_TRUE(AwaitEvent([&] { return protocol->IsMotorsEnabled(); }));
            ASSERT_TRUE(AwaitEvent([&] { return Published().errorText == "operation_enabled"; }));
        }
        ASSERT_TRUE(AwaitEvent([&] { return backend->TransmitQueueEmpty(); }));
        EXPECT_GT(JogUntilMoved(*this, emulator), 0);
        master->SetJogValues({});
        EXPECT_EQ(Published().errorText, "operation_enabled");
        for (int node = 1; node <= 6; ++node) {
            EXPECT_FALSE(Drive(static_cast<unsigned>(node - 1))->lost.load()) << node;
            EXPECT_LE(emulator.LargestStepFromPosition(node), cycleMotion + 2) << node;
            EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
        }
    }
    EXPECT_GT(backend->transmitRefusals.load(), 0);
}

// A foreign master on the bus: the serious failure closes the link, STATUS
// shows the drives dead with their codes, and Reset and Enable are refused.
// ---- standard drives and their set-up ----

// A standard drive has none of the maker's objects: each gives one warning
// naming the drive and the object, its report PDOs stay off, and the robot
// runs: enabled, jogged, reset, enabled again.
TEST_F(MasterOnCanOpenBusTest, StandardDrivesRunTheRobotWithAWarningPerMissingObject)
{
    LogCapture log;
    Start();
    WaitForMeasuredJoints();
    Enable();
    JogUntilMoved(*this, emulator);
    master->Reset();
    master->EnableMotors(true);
    ASSERT_TRUE(AwaitEvent([&] { return protocol->IsMotorsEnabled(); }));
    JogUntilMoved(*this, emulator);
    const auto lines = log.Take();
    const auto warnings = LogCapture::Texts(lines, Velkor::Logging::WARN);
    const auto count = [&](const std::string& text) { return std::count(warnings.begin(), warnings.end(), text); };
    for (int node = 1; node <= 6; ++node) {
        SCOPED_TRACE(node);
        const std::string prefix = "CANopen: Node 0x0" + std::to_string(node) + ": ";
        EXPECT_EQ(count(prefix + "object 0x1A01:1 refused (abort 0x06020000), transmit PDO 2 stays off (its values read 0)"), 1);
        EXPECT_EQ(count(prefix + "object 0x1A02:1 refused (abort 0x06020000), transmit PDO 3 stays off (its values read 0)"), 1);
        for (const char* object : {"0x3202:0", "0x3701:0", "0x3243:1"})
            EXPECT_EQ(count(prefix + "object " + object + " refused (abort 0x06020000), going on without it"), 1) << object;
        EXPECT_EQ(emulator.Value(node, 0x1801, 1) & 0x80000000u, 0x80000000u); // left off
        EXPECT_EQ(Drive(static_cast<unsigned>(node - 1))->m_SupplyVoltage.load(), 0.0);
    }
    EXPECT_EQ(LogCapture::Texts(lines, ERROR), std::vector<std::string>{});
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

// The maker's drive maps its report PDOs and warns of nothing.
TEST_F(MasterOnCanOpenBusTest, TheMakersDrivesMapTheirReportPdos)
{
    for (int node = 1; node <= 6; ++node) {
        emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED, CanOpenNodeEmulator::DriveKind::Maker);
        emulator.SetValue(node, 0x6064, 0, Increments(START[static_cast<std::size_t>(node - 1)]));
        emulator.SetValue(node, 0x4014, 1, 24000); // 24 V
    }
    LogCapture log;
    Start();
    Enable();
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(emulator.Value(node, 0x1801, 1), 0x280u + static_cast<std::uint32_t>(node)) << node;
        EXPECT_EQ(emulator.Value(node, 0x1A02, 0), 2u) << node;
    }
    EXPECT_TRUE(AwaitEvent([&] { return std::fabs(Drive(0)->m_SupplyVoltage.load() - 24.0) < 1e-3; }));
    for (const std::string& warning : log.Texts(Velkor::Logging::WARN))
        EXPECT_FALSE(warning.starts_with("CANopen: Node ")) << warning;
}

// A drive that refuses its operation mode, or takes it and shows another,
// has a failed set-up naming it and the mode; no drive is powered.
void ExpectModeFailureKeepsTheRobotDown(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator,
                                        const std::string& reason)
{
    LogCapture log;
    test.Start();
    EXPECT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x05 lost (set-up failed: " + reason + "), motion needs a reset");
    }));
    test.master->Reset();
    test.master->EnableMotors(true);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x05 is not set up (" + reason + "), motors stay disabled"));
    EXPECT_FALSE(test.protocol->IsMotorsEnabled());
    for (int n = 1; n <= 6; ++n)
        EXPECT_NE(emulator.StatusWord(n) & 0x6F, 0x27) << n;
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 10; }));
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(emulator.ReceivedPdos(n), 0) << n;
}

TEST_F(MasterOnCanOpenBusTest, ARefusedOperationModeKeepsTheRobotDown)
{
    emulator.SetAbort(5, 0x6060, 0, 0x06090030);
    ExpectModeFailureKeepsTheRobotDown(*this, emulator, "operation mode 7 refused (abort 0x06090030)");
}

TEST_F(MasterOnCanOpenBusTest, AnOperationModeTheDriveDoesNotShowKeepsTheRobotDown)
{
    emulator.SetModeFixed(5, true);
    ExpectModeFailureKeepsTheRobotDown(*this, emulator, "operation mode 7 not taken, the drive reports mode 0");
}

// A drive whose SDO server takes 200 ms per request comes up (each request
// bounded on its own), and one whose first heartbeat request is lost on the
// bus is asked again.
TEST_F(MasterOnCanOpenBusTest, ASlowDriveAndALostRequestStillComeUp)
{
    emulator.SetSdoAnswerTime(4, std::chrono::milliseconds(200));
    emulator.DropRequests(2, 0x1017, 0, 1);
    LogCapture log;
    Start();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::WARN,
                                     "CANopen: Node 0x02 did not answer for object 0x1017:0, asking again"));
    // Asked twice; once more where its heartbeat came late (a loaded
    // machine): the master then writes the heartbeat time again.
    EXPECT_GE(emulator.SdoRequests(2, 0x1017, 0), 2);
    WaitForMeasuredJoints();
    Enable();
    JogUntilMoved(*this, emulator);
    EXPECT_EQ(emulator.Value(4, 0x1A00, 2), 0x60640020u);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{});
}

// A drive that stops its heartbeat while staying operational is lost; a
// reset gives it its heartbeat time again and supervises it from its next
// heartbeat on: the robot runs again.
TEST_F(MasterOnCanOpenBusTest, AResetRecoversADriveThatLostOnlyItsHeartbeat)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    LogCapture log;
    // Supervised by its heartbeat, then its heartbeat stops.
    ASSERT_TRUE(AwaitEvent([&] { return Drive(2)->lastHeartbeat.load() != 0; }));
    emulator.SetValue(3, 0x1017, 0, 0);
    ASSERT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x03 lost (no heartbeat for 2 s), motion needs a reset");
    }));
    EXPECT_TRUE(Drive(2)->lost.load());
    EXPECT_EQ(emulator.NmtState(3), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_FALSE(protocol->IsMotorsEnabled());

    WaitForMeasuredJoints();
    Enable();
    EXPECT_EQ(emulator.Value(3, 0x1017, 0), 1000u);
    JogUntilMoved(*this, emulator);
    EXPECT_FALSE(Drive(2)->lost.load());
    EXPECT_TRUE(protocol->IsMotorsEnabled());
}

// ---- slow and stopping nodes ----

// Drive 1's SDO server serves one request at a time, 200 ms each, and loses
// a request that comes while it is busy: the master never has more than one
// request in flight to it, and the interpolation start writes each control
// word once. It jogs and moves without a step, and after it rebooted a reset
// and an enable bring it back.
TEST_P(MasterOnEitherDrivesTest, ADriveAnsweringEverySdoIn200MsJogsMovesAndComesBackAfterItsReboot)
{
    using namespace std::chrono_literals;
    emulator.SetSdoAnswerTime(1, 200ms);
    emulator.SetSdoSingleBuffer(1, true);
    Start();
    WaitForMeasuredJoints();
    Enable();
    const std::int64_t cycleMotion = JogAtFullSpeed(*this, emulator, 3.0f);
    master->SetJogValues({});
    ASSERT_GT(cycleMotion, 0);
    ASSERT_TRUE(AwaitEvent([&] { return !master->IsMoving(); }));

    // A Move of A1 by 10 degrees at full speed.
    const float to = Degrees(emulator.Value(1, 0x6064, 0)) + 10.0f;
    const std::array<float, 9> target{to, START[1], START[2], START[3], START[4], START[5], 0, 0, 0};
    StartMove(*this, target);
    ASSERT_NO_FATAL_FAILURE(ExpectMoveEnded(*this, emulator, target));
    ASSERT_TRUE(AwaitEvent([&] { return !master->IsMoving(); }));
    const std::int64_t moveMotion = LargestStep(emulator.SetPoints(1));
    EXPECT_LE(emulator.LargestStepFromPosition(1), moveMotion + 2);
    EXPECT_EQ(emulator.FollowingErrors(1), 0);
    EXPECT_EQ(emulator.LostSdoRequests(1), 0);

    // It reboots: lost, set up again as it boots, and back with Reset and
    // Enable. The halt of the lost drive stops no drive its set-up found
    // below operation enabled, so the reset sets up nothing again.
    LogCapture log;
    const std::size_t nmtCommands = emulator.NmtCommands(1).size();
    emulator.Reboot(1);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(0)->lost.load(); }));
    ASSERT_TRUE(AwaitEvent([&] { return Drive(0)->setupState.load() == CanOpenModule::SetupState::Ready; }, 30s));
    WaitForMeasuredJoints();
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    Enable();
    const std::vector<std::uint8_t> commands = emulator.NmtCommands(1);
    EXPECT_EQ(std::count(commands.begin() + static_cast<std::ptrdiff_t>(nmtCommands), commands.end(), 0x02), 0);
    std::vector<LogCapture::Entry> lines = log.Take();
    EXPECT_EQ(LogCapture::Count(lines, INFO, "CANopen: Setting up joint 0x01"), 1);
    EXPECT_GT(JogAtFullSpeed(*this, emulator, 3.0f), 0);
    master->SetJogValues({});
    EXPECT_LE(emulator.LargestStepFromPosition(1), moveMotion + 2);
    EXPECT_EQ(emulator.FollowingErrors(1), 0);
    EXPECT_EQ(emulator.LostSdoRequests(1), 0);
    const std::vector<LogCapture::Entry> later = log.Take();
    lines.insert(lines.end(), later.begin(), later.end());
    for (const std::string& text : LogCapture::Texts(lines, ERROR))
        EXPECT_EQ(text.find("set-up object"), std::string::npos) << text;
}

// Drive 3 answers every SDO request in 200 ms, one after the other. Three
// rounds of Enable (a reset, then the enable, as the CRI command runs them),
// a Reset with the motors on, Disable and a Reset with them off each
// succeed, every drive where each leaves it (the maker's drives Disable
// leaves enabled). (Their longest times are printed: the figures of a slow
// drive.)
TEST_P(MasterOnEitherDrivesTest, ADriveAnsweringIn200MsRunsThreeRoundsOfEnableDisableAndReset)
{
    using namespace std::chrono_literals;
    Start();
    WaitForMeasuredJoints();
    emulator.SetSdoAnswerTime(3, 200ms);
    const std::array<double, 4> longest = ThreeRoundsOfEnableDisableAndReset();
    std::printf("[ figures  ] a drive answering in 200 ms, longest of three: Enable %.0f ms, Reset (motors on) %.0f ms, "
                "Disable %.0f ms, Reset (motors off) %.0f ms\n",
                longest[0], longest[1], longest[2], longest[3]);
}

// Drive 2's SDO server loses every second request it receives (a noisy
// bus): each lost request goes again after the drive's retry time, far
// within an operation's step. The bus starts, and three rounds of Enable,
// Reset, Disable and Reset each succeed, every drive where each leaves it.
// (The bus start and the longest times are printed.)
TEST_P(MasterOnEitherDrivesTest, ADriveDroppingEverySecondSdoRequestStartsAndRunsThreeRoundsOfEnableDisableAndReset)
{
    emulator.SetSdoDropEvery(2, 2);
    MakeMaster();
    const auto connecting = std::chrono::steady_clock::now();
    protocol->Connect();
    ASSERT_TRUE(protocol->GetConnectionStatus());
    ASSERT_TRUE(AwaitEvent([&] {
        for (int joint = 0; joint < 6; ++joint)
            if (Drive(joint)->setupState.load() != CanOpenModule::SetupState::Ready)
                return false;
        return true;
    }));
    const double busStart =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - connecting).count();
    WaitForMeasuredJoints();
    const std::array<double, 4> longest = ThreeRoundsOfEnableDisableAndReset();
    EXPECT_GT(emulator.EveryNthSdoRequestsDropped(2), 10);
    std::printf("[ figures  ] a drive dropping every second SDO request: bus start %.0f ms; longest of three: Enable "
                "%.0f ms, Reset (motors on) %.0f ms, Disable %.0f ms, Reset (motors off) %.0f ms; %d requests dropped\n",
                busStart, longest[0], longest[1], longest[2], longest[3], emulator.EveryNthSdoRequestsDropped(2));
}

// An I/O node whose SDO server takes 30 ms per request is set up (its
// counts awaited), and the robot runs with its outputs; one that lost its
// PDOs without a boot-up is lost, and a reset sets it up again.
TEST_F(MasterOnCanOpenBusTest, AnIoNodeAnsweringIn30MsRunsAndOneThatLostItsPdosComesBackWithAReset)
{
    using namespace std::chrono_literals;
    OffsetClock clock;
    // The process clock runs ahead of the bus: heartbeats sent by the bus's time would be judged late.
    emulator.SetHeartbeats(false);
    emulator.SetSdoAnswerTime(IO_NODE, 30ms);
    LogCapture log;
    Start();
    const auto node = protocol->GetModuleLists()->dio.at(0);
    ASSERT_TRUE(AwaitEvent([&] { return node->setupState.load() == CanOpenModule::SetupState::Ready; }));
    EXPECT_TRUE(node->pdosInitialised.load());
    WaitForMeasuredJoints();
    Enable();
    master->SetManualDOut(20, true);
    EXPECT_TRUE(AwaitEvent([&] { return emulator.Outputs(IO_NODE) == 0x01; }));
    emulator.SetInputs(IO_NODE, 0x01);
    EXPECT_TRUE(AwaitEvent([&] { return Published().digitalInputs[20]; }));
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{});

    // Its PDOs are gone: 2 s of running SYNCs without its transmit PDO 1 lose it.
    emulator.ForgetCommunication(IO_NODE);
    for (int step = 0; step < 40 && !node->lost.load(); ++step) {
        OffsetClock::Advance(std::chrono::milliseconds(300));
        const int until = emulator.Syncs() + 2;
        ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= until; }));
    }
    ASSERT_TRUE(node->lost.load());
    EXPECT_TRUE(AwaitEvent([&] { return Published().errorText == "DEAD"; }));

    // Reset and enable: mapped and started again, the outputs and the robot run.
    Enable();
    EXPECT_FALSE(node->lost.load());
    EXPECT_EQ(emulator.NmtState(IO_NODE), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_EQ(emulator.Value(IO_NODE, 0x1800, 2), 1u);
    master->SetManualDOut(29, true);
    EXPECT_TRUE(AwaitEvent([&] { return emulator.Outputs(IO_NODE) == 0x0201; })) << emulator.Outputs(IO_NODE);
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 20; }));
    EXPECT_FALSE(node->lost.load());
    EXPECT_NE(Published().errorText, "DEAD");
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// A drive that stopped itself (NMT stopped) answers no SDO: the reset takes
// it to pre-operational before its set-up writes, and the robot runs again.
TEST_F(MasterOnCanOpenBusTest, ADriveThatStoppedItselfIsTakenToPreOperationalAndRecoveredByAReset)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    LogCapture log;
    emulator.SetNmtState(3, CanOpenNodeEmulator::STOPPED);
    ASSERT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR,
                                    "CANopen: Joint 0x03 lost (it left operational), motion needs a reset");
    }));
    const std::size_t commands = emulator.NmtCommands(3).size();
    master->Reset();
    ASSERT_TRUE(AwaitEvent([&] { return Drive(2)->setupState.load() == CanOpenModule::SetupState::Ready; }));
    const std::vector<std::uint8_t> sent = emulator.NmtCommands(3);
    ASSERT_GT(sent.size(), commands);
    EXPECT_EQ(sent[commands], 0x80) << "the first NMT command of the reset";
    WaitForMeasuredJoints();
    Enable();
    EXPECT_EQ(emulator.NmtState(3), CanOpenNodeEmulator::OPERATIONAL);
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
    for (const std::string& text : log.Texts(ERROR))
        EXPECT_EQ(text.find("set-up object"), std::string::npos) << text;
}

// A Reset and Enable while A1 moves, its drive reporting everything 600 ms
// late (its transmit PDOs lag the motion): each time the drive's set-point
// is seeded from the position it reported after the reset began, so no
// set-point after the reset is away from where the drive stands.
TEST_F(MasterOnCanOpenBusTest, AnEnableDuringAMoveSeedsEachDriveFromThePositionItReportsAfterTheReset)
{
    using namespace std::chrono_literals;
    // Its reports come 60 cycles late (the first after a gap that long), and
    // it lags that far behind its set-points: a watch to match.
    busAttributes = "MissedReportLimit=\"100\" FollowingWindowCycles=\"100\"";
    Start();
    WaitForMeasuredJoints();
    Enable();
    // Everything the drive reports comes 600 ms late: each walk step may take
    // that long and more behind the drive's other answers.
    CanOpenProtocolTestSeam::SetStateStepTime(*protocol, 3s);
    emulator.SetDelay(1, 600ms);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const float from = Degrees(emulator.Value(1, 0x6064, 0));
        const float to = run % 2 == 0 ? 60.0f : -60.0f;
        master->m_moveToIpo.MoveJoint({to, START[1], START[2], START[3], START[4], START[5], 0, 0, 0}, 100.0f);
        master->m_moveToIpo.Start();
        ASSERT_TRUE(AwaitEvent([&] { return std::fabs(Degrees(emulator.Value(1, 0x6064, 0)) - from) > 15.0f; }));
        // The reset brakes the set-point to a standstill first; then every
        // set-point (the reset's own, by SDO, included) is where the drive stands.
        const std::size_t atReset = emulator.SetPointTrace(1).size();
        master->Reset();
        const std::size_t before = emulator.SetPointTrace(1).size();
        master->EnableMotors(true);
        ASSERT_TRUE(AwaitEvent([&] { return emulator.SetPointTrace(1).size() >= before + 30; }));
        const std::vector<CanOpenNodeEmulator::SetPoint> trace = emulator.SetPointTrace(1);
        for (std::size_t i = atReset; i < trace.size(); ++i) {
            if ((trace[i].statusWord & 0x6F) == 0x27 && (i >= before || trace[i].bySdo)) {
                ASSERT_LE(std::llabs(static_cast<std::int64_t>(trace[i].target) - trace[i].position), 1)
                    << "set-point " << i - atReset << " from the reset on" << (trace[i].bySdo ? ", by SDO" : "");
            }
        }
    }
    EXPECT_EQ(emulator.FollowingErrors(1), 0);
}

// ---- power only while the master says so ----

// No drive of the robot reports operation enabled.
void ExpectNoDriveEnabled(CanOpenNodeEmulator& emulator)
{
    for (int n = 1; n <= 6; ++n)
        EXPECT_NE(emulator.StatusWord(n) & 0x6F, 0x27) << "drive " << n << " enabled";
}

// The bus clock runs on: the drives see that many more SYNCs.
void LetTheBusRun(CanOpenNodeEmulator& emulator, int syncs)
{
    const int until = emulator.Syncs() + syncs;
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= until; }));
}

// Drive 3 refuses the enabling of its interpolation buffer, as a drive does
// in a state where it takes no such write: the Reset and Enable a client
// sends refuse the Enable, naming the joint, the object and the abort code
// (and no PDO for an object that is none); no drive is enabled or driven.
TEST_F(MasterOnCanOpenBusTest, ARefusedInterpolationBufferRefusesTheEnableNamingTheObject)
{
    emulator.SetAbort(3, 0x60C4, 6, 0x08000022);
    Start();
    WaitForMeasuredJoints();
    LogCapture log;
    master->Reset();
    EXPECT_FALSE(master->EnableMotors(true));
    const auto entries = log.Take();
    const std::vector<std::string> errors = LogCapture::Texts(entries, ERROR);
    EXPECT_TRUE(Contains(errors, "CANopen: Joint 0x03 is not set up (object 0x60C4:6 refused (abort 0x08000022)), "
                                 "motors stay disabled"))
        << ::testing::PrintToString(errors);
    for (const std::string& line : LogCapture::Texts(entries, Velkor::Logging::WARN))
        EXPECT_EQ(line.find("could not configure PDO"), std::string::npos) << line;
    for (const std::string& line : errors)
        EXPECT_EQ(line.find("could not configure PDO"), std::string::npos) << line;
    RecordProperty("enable_refused", protocol->OperationFailure());
    EXPECT_EQ(protocol->OperationFailure(), "joint 0x03 is not set up (object 0x60C4:6 refused (abort 0x08000022))");
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    ExpectNoDriveEnabled(emulator);
    const int pdos = emulator.ReceivedPdos(3);
    LetTheBusRun(emulator, 20);
    EXPECT_EQ(emulator.ReceivedPdos(3), pdos);
}

// Two nodes answer as node 3 (a drive swapped in with the old ID, the old
// one 5,000 increments away): the node is named as answered twice, Reset
// and Enable are refused naming it, no drive is enabled and none takes a
// step (the emulator's invariants); once the second node is gone, a Reset
// starts the bus again, finds it single, and the robot enables and jogs.
TEST_F(MasterOnCanOpenBusTest, TwoNodesOnOneIdAreNamedAndNotDrivenUntilARestartFindsItSingle)
{
    emulator.AddTwin(3, 5000);
    LogCapture log;
    Start();
    EXPECT_TRUE(AwaitEvent([&] {
        for (const std::string& line : LogCapture::Texts(log.Take(), ERROR))
            if (line.starts_with("CANopen: Node 0x03 answered twice (") &&
                line.find("two nodes may share ID 3") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_FALSE(master->Reset());
    RecordProperty("reset_refused", protocol->OperationFailure());
    EXPECT_EQ(protocol->OperationFailure(), "joint 0x03 answered twice (two nodes may share ID 3)");
    EXPECT_FALSE(master->EnableMotors(true));
    EXPECT_TRUE(Contains(log.Texts(ERROR), "CANopen: Joint 0x03 is not set up (answered twice, two nodes may share "
                                           "ID 3), motors stay disabled"));
    ExpectNoDriveEnabled(emulator);
    LetTheBusRun(emulator, 20);
    ExpectNoDriveEnabled(emulator);

    emulator.RemoveTwin(3);
    EXPECT_TRUE(master->Reset()) << protocol->OperationFailure();
    WaitForMeasuredJoints();
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// Awaits the ERROR line naming node 3 as answered twice by its transmit
// PDO 1 frames; a line naming another node so fails the test.
std::optional<LogCapture::Entry> AwaitNode3NamedTwice(LogCapture& log)
{
    std::optional<LogCapture::Entry> named;
    EXPECT_TRUE(AwaitEvent([&] {
        for (const LogCapture::Entry& entry : log.Take()) {
            if (entry.level != ERROR)
                continue;
            if (entry.text.starts_with("CANopen: Node 0x03 answered twice (") &&
                entry.text.find("transmit PDO 1 frames for") != std::string::npos &&
                entry.text.find("two nodes may share ID 3") != std::string::npos)
                named = entry;
            else
                EXPECT_EQ(entry.text.find("answered twice"), std::string::npos) << entry.text;
        }
        return named.has_value();
    }));
    return named;
}

// The SYNCs from a twin of node 3 joining to the line that named it, less
// those the controller's reader was behind the bus meanwhile (a loaded machine).
int SyncsUntilNamed(FakeCanSocketBackend& backend, std::chrono::steady_clock::time_point joined,
                    std::chrono::steady_clock::time_point named)
{
    return backend.SyncsSentBetween(joined, named) - backend.SyncsBeforeReportTaken(3, joined, named);
}

// No line named a node as answered twice, and no drive is taken for two.
void ExpectNoneAnsweredTwice(MasterOnCanOpenBusTest& test, LogCapture& log)
{
    for (const std::string& line : LogCapture::Texts(log.Take(), ERROR))
        EXPECT_EQ(line.find("answered twice"), std::string::npos) << line;
    for (unsigned n = 0; n < 6; ++n)
        EXPECT_FALSE(test.Drive(n)->answeredTwice.load()) << n + 1;
}

// Every drive reads its SYNCs 60 ms late in bursts, 20 times, and catches
// up at two reports per SYNC, as drives on a loaded host do: none is taken
// for two nodes on one ID, and Reset and Enable run the robot afterwards.
// Then a second node answers as node 3 (which owes no answer) beside the
// others still reading late: it is named, with the frames it sent against
// the SYNCs, within 20 SYNCs; the others are not.
TEST_F(MasterOnCanOpenBusTest, DrivesReadingTheirSyncsLateInBurstsAreNotTakenForTwoButATwinIsNamed)
{
    using namespace std::chrono_literals;
    constexpr int SPELLS = 20;
    Start();
    WaitForMeasuredJoints();
    LogCapture log;
    for (int node = 1; node <= 6; ++node)
        emulator.SetLateSyncReading(node, 60ms, 10, SPELLS);
    EXPECT_TRUE(AwaitEvent([&] {
        for (int node = 1; node <= 6; ++node)
            if (emulator.LateReadingSpellsDone(node) < SPELLS)
                return false;
        return true;
    }));
    ExpectNoneAnsweredTwice(*this, log);
    EXPECT_TRUE(master->Reset()) << protocol->OperationFailure();
    EXPECT_TRUE(master->EnableMotors(true)) << protocol->OperationFailure();
    ASSERT_TRUE(AwaitEvent([&] { return protocol->IsMotorsEnabled(); }));
    master->EnableMotors(false);

    // The others go on reading late; a twin of node 3 joins them.
    for (int node = 1; node <= 6; ++node)
        emulator.SetLateSyncReading(node, 60ms, 10, node == 3 ? 0 : SPELLS);
    const auto joined = std::chrono::steady_clock::now();
    emulator.AddTwin(3, 5000);
    const std::optional<LogCapture::Entry> named = AwaitNode3NamedTwice(log);
    ASSERT_TRUE(named);
    RecordProperty("twin_named", named->text);
    const int syncs = SyncsUntilNamed(*backend, joined, named->at);
    RecordProperty("syncs_until_the_twin_was_named", syncs);
    EXPECT_LE(syncs, 20) << named->text;
    emulator.RemoveTwin(3);
    for (unsigned n = 0; n < 6; ++n)
        EXPECT_EQ(Drive(n)->answeredTwice.load(), n == 2) << n + 1;
}

// Drive 3 falls 25 SYNCs behind and then sends every answer it owes at
// once, 20 times, then all six drives do so together, as the drives of a
// stalled host do: none is taken for two nodes on one ID. Then drive 3
// falls 25 SYNCs behind and gives those answers up, and the next time 130
// (more than an answer is waited for): a twin that joins it is named within
// 20 SYNCs more than the answers still owed, however long it was silent.
TEST_F(MasterOnCanOpenBusTest, DrivesSendingEveryAnswerOwedAtOnceAreNotTakenForTwoButATwinIsNamed)
{
    constexpr int SPELLS = 20;
    constexpr unsigned BEHIND = 25;
    constexpr auto OWED_BOUND = static_cast<unsigned>(CanOpenProtocolTestSeam::OWED_ANSWER_SYNCS);
    Start();
    WaitForMeasuredJoints();
    LogCapture log;
    // Every answer sent so far was counted once a later SYNC's came in
    // from each drive (the link delivers in order).
    const auto awaitCounted = [&] {
        const std::uint64_t newest = CanOpenProtocolTestSeam::NewestSync(*protocol);
        EXPECT_TRUE(AwaitEvent([&] {
            for (unsigned n = 0; n < 6; ++n)
                if (Drive(n)->pdo1Sync.load() <= newest)
                    return false;
            return true;
        }));
    };
    emulator.SetSyncsBehind({3}, BEHIND, 5, SPELLS);
    EXPECT_TRUE(AwaitEvent([&] { return emulator.LateReadingSpellsDone(3) >= SPELLS; }));
    emulator.SetSyncsBehind({1, 2, 3, 4, 5, 6}, BEHIND, 5, 2);
    EXPECT_TRUE(AwaitEvent([&] {
        for (int node = 1; node <= 6; ++node)
            if (emulator.LateReadingSpellsDone(node) < 2)
                return false;
        return true;
    }));
    awaitCounted();
    ExpectNoneAnsweredTwice(*this, log);

    for (const unsigned silent : {BEHIND, 130u}) {
        SCOPED_TRACE(silent);
        emulator.SetSyncsBehind({3}, silent, 1, 1, false);
        ASSERT_TRUE(AwaitEvent([&] { return emulator.LateReadingSpellsDone(3) >= 1; }));
        awaitCounted();
        const auto joined = std::chrono::steady_clock::now();
        emulator.AddTwin(3, 5000);
        const std::optional<LogCapture::Entry> named = AwaitNode3NamedTwice(log);
        ASSERT_TRUE(named);
        const int syncs = SyncsUntilNamed(*backend, joined, named->at);
        RecordProperty("syncs_until_the_twin_was_named_after_" + std::to_string(silent), syncs);
        EXPECT_LE(syncs, static_cast<int>(std::min(silent, OWED_BOUND)) + 20) << named->text;
        emulator.RemoveTwin(3);
        EXPECT_TRUE(master->Reset()) << protocol->OperationFailure();
        WaitForMeasuredJoints();
    }
}

// Another master's SYNC comes while the Reset sets the drives up (its
// Enable's own, say; right after it empties a drive's interpolation
// buffer, ahead of the drives' walks and mode set-ups): the Reset ends with
// the close, the Enable is refused, and the close leaves every node
// stopped, as it says: no set-up goes on after it. The next Reset starts
// the bus and wakes every node the close stopped: none is named lost or
// unanswered, and the robot enables.
TEST_F(MasterOnCanOpenBusTest, AnotherMasterDuringTheResetsSetUpsEndsThemAndTheNextResetFindsEveryNode)
{
    Start();
    WaitForMeasuredJoints();
    LogCapture log;
    emulator.InjectAfter(2, 0x60C4, 6, FakeCanInterface::Frame(0x080, {}));
    const auto plainStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(master->Reset());
    EXPECT_EQ(protocol->OperationFailure(), "the link closed (a serious failure)");
    RecordProperty("reset_with_another_master_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - plainStart)
                                        .count()));
    ASSERT_TRUE(AwaitEvent([&] { return Failed(); }));
    EXPECT_FALSE(master->EnableMotors(true));
    ASSERT_TRUE(AwaitEvent([&] {
        master->ServeDisconnectRequest(); // the main loop's pass
        return !protocol->GetConnectionStatus();
    }));
    ExpectNoDriveEnabled(emulator);
    // Every node stopped by the close, as the master holds it; a set-up
    // that comes after the close (one that waited for the reset's turn)
    // changes nothing.
    CanOpenProtocolTestSeam::SetUpNode(*protocol, Drive(1));
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(emulator.NmtState(node), CanOpenNodeEmulator::STOPPED) << node;
        EXPECT_EQ(Drive(static_cast<unsigned>(node - 1))->nmtState.load(), CanOpenModule::NMT_STOPPED) << node;
    }
    log.Take();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(master->Reset()) << protocol->OperationFailure();
    RecordProperty("next_reset_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - start)
                                                         .count()));
    ASSERT_TRUE(protocol->GetConnectionStatus());
    const std::vector<LogCapture::Entry> entries = log.Take();
    for (const LogCapture::Entry& entry : entries) {
        EXPECT_EQ(entry.text.find(" lost"), std::string::npos) << entry;
        EXPECT_EQ(entry.text.find("did not answer"), std::string::npos) << entry;
    }
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.NmtState(node), CanOpenNodeEmulator::OPERATIONAL) << node;
    WaitForMeasuredJoints();
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// A drive that is not started is never set up, whatever its SDO server
// answers: Enable powers no drive of the robot, answers false and names the
// node and its NMT state; once the drive starts, Reset and Enable run the robot.
void ExpectAnUnstartedDriveKeepsEveryDriveDown(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    emulator.SetIgnoreNmtStart(6, true);
    test.Start();
    LogCapture log;
    // The reset is not done while the drive is not up: it names it.
    EXPECT_FALSE(test.master->Reset());
    EXPECT_TRUE(test.protocol->OperationFailure().starts_with("joint 0x06 "))
        << test.protocol->OperationFailure();
    EXPECT_FALSE(test.master->EnableMotors(true));
    // Not started yet, or already lost for sending no transmit PDO 1 (a slow run): either names its state.
    const std::vector<std::string> errors = LogCapture::Texts(log.Take(), ERROR);
    EXPECT_TRUE(Contains(errors, "CANopen: Joint 0x06 is not set up (not started, it reports NMT state "
                                 "PRE-OPERATIONAL), motors stay disabled") ||
                Contains(errors, "CANopen: Joint 0x06 is not set up (lost, it reports NMT state "
                                 "PRE-OPERATIONAL), motors stay disabled"));
    EXPECT_EQ(emulator.NmtState(6), CanOpenNodeEmulator::PRE_OPERATIONAL);
    ExpectNoDriveEnabled(emulator);
    EXPECT_FALSE(CanOpenProtocolTestSeam::IsSetUp(*test.Drive(5)));
    LetTheBusRun(emulator, 50);
    ExpectNoDriveEnabled(emulator);

    emulator.SetIgnoreNmtStart(6, false);
    test.WaitForMeasuredJoints();
    // Done once drive 6 is started and set up: the Enable right after it runs the robot.
    EXPECT_TRUE(test.master->Reset()) << test.protocol->OperationFailure();
    EXPECT_TRUE(test.master->EnableMotors(true)) << test.protocol->OperationFailure();
    test.Enable();
    EXPECT_GT(JogUntilMoved(test, emulator), 0);
}

TEST_F(MasterOnCanOpenBusTest, AStandardDriveThatIgnoresNmtStartKeepsEveryDriveDown)
{
    ExpectAnUnstartedDriveKeepsEveryDriveDown(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, AMakersDriveThatIgnoresNmtStartKeepsEveryDriveDown)
{
    for (int node = 1; node <= 6; ++node) {
        emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED, CanOpenNodeEmulator::DriveKind::Maker);
        emulator.SetValue(node, 0x6064, 0, Increments(START[static_cast<std::size_t>(node - 1)]));
    }
    ExpectAnUnstartedDriveKeepsEveryDriveDown(*this, emulator);
}

// A drive that does not follow its walk to operation enabled (`fault` on
// node 4) fails Enable: false, a line naming the node and the state it
// reports (`reported`, empty for any), every drive of the robot below operation enabled, and none
// enables later by itself; once it obeys, the next Enable runs the robot.
void ExpectEnableRefusedUntilTheDriveObeys(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator,
                                           const std::function<void(bool)>& fault, const std::string& reported)
{
    test.Start();
    test.WaitForMeasuredJoints();
    CanOpenProtocolTestSeam::SetStateStepTime(*test.protocol, std::chrono::milliseconds(200));
    fault(true);
    LogCapture log;
    test.master->Reset();
    EXPECT_FALSE(test.master->EnableMotors(true));
    const std::vector<std::string> errors = log.Texts(ERROR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& text) {
        return text.starts_with("CANopen: Joint 0x04 did not enable, it reports " + reported);
    }));
    // The answer names the state the drive reports and the one asked, never the asked one as what it reports.
    const std::string failure = test.protocol->OperationFailure();
    EXPECT_TRUE(failure.starts_with("joint 0x04 reports " + reported)) << failure;
    EXPECT_TRUE(failure.ends_with(", asked for operation_enabled")) << failure;
    EXPECT_FALSE(failure.starts_with("joint 0x04 reports operation_enabled")) << failure;
    EXPECT_FALSE(test.protocol->IsMotorsEnabled());
    ExpectNoDriveEnabled(emulator);
    // Late control words have taken effect meanwhile: still none enabled.
    LetTheBusRun(emulator, 100);
    ExpectNoDriveEnabled(emulator);
    EXPECT_NE("operation_enabled", test.Published().errorText);

    fault(false);
    LetTheBusRun(emulator, 100);
    test.WaitForMeasuredJoints();
    test.Enable();
    EXPECT_GT(JogUntilMoved(test, emulator), 0);
}

TEST_F(MasterOnCanOpenBusTest, ADriveThatIgnoresItsEnableControlWordsFailsEnable)
{
    ExpectEnableRefusedUntilTheDriveObeys(
        *this, emulator, [&](bool on) { emulator.SetIgnoreEnable(4, on); }, "switched_on");
}

TEST_F(MasterOnCanOpenBusTest, ADriveHeldInSafeTorqueOffFailsEnable)
{
    ExpectEnableRefusedUntilTheDriveObeys(
        *this, emulator, [&](bool on) { emulator.SetSafeTorqueOff(4, on); }, "switch_on_disabled");
}

// Three times the (shortened) bound late: as a drive 3 s late is to the 1 s bound.
TEST_F(MasterOnCanOpenBusTest, ADriveThatFollowsItsControlWordsLateFailsEnable)
{
    ExpectEnableRefusedUntilTheDriveObeys(
        *this, emulator,
        [&](bool on) { emulator.SetStateChangeDelay(4, std::chrono::milliseconds(on ? 600 : 0)); }, "");
}

// Disable switches every standard drive off (the maker's newer-firmware
// drive on node 2 stays enabled, as the maker's drives are run); the
// orderly shutdown leaves no drive enabled at all.
TEST_F(MasterOnCanOpenBusTest, DisableSwitchesStandardDrivesOffAndTheShutdownEveryDrive)
{
    emulator.AddNode(2, CanOpenNodeEmulator::SWITCH_ON_DISABLED, CanOpenNodeEmulator::DriveKind::Maker);
    emulator.SetValue(2, 0x6064, 0, Increments(START[1]));
    Start();
    WaitForMeasuredJoints();
    Enable();
    master->EnableMotors(false);
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(emulator.StatusWord(n) & 0x6F, n == 2 ? 0x27 : 0x40) << n; // switch on disabled (IPO)
    // Held there while the motors are off.
    LetTheBusRun(emulator, 50);
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(emulator.StatusWord(n) & 0x6F, n == 2 ? 0x27 : 0x40) << n;

    Enable();
    Velkor::Shutdown::Init({}, master);
    Velkor::Shutdown::ShutdownInternal(false);
    Velkor::Shutdown::Init({}, {});
    ExpectNoDriveEnabled(emulator);
    EXPECT_FALSE(protocol->IsMotorsEnabled());
}

// ---- run-time supervision: drives that act on their own, a master that is gone ----


// The largest distance from where the drive stood of a set-point it acted
// on: taken in operation enabled and in the mode it was set to (7).
std::int64_t LargestFollowedStep(const std::vector<CanOpenNodeEmulator::SetPoint>& trace)
{
    std::int64_t largest = 0;
    for (const CanOpenNodeEmulator::SetPoint& point : trace)
        if ((point.statusWord & 0x6F) == 0x27 && point.mode == 7)
            largest = std::max<std::int64_t>(largest, std::llabs(static_cast<std::int64_t>(point.target) - point.position));
    return largest;
}

// The messages the display still holds, oldest first.
std::string DisplayedMessages()
{
    std::string all;
    std::string message;
    while (Velkor::StateSingleton::m_Instance.DisplayGetMessage(&message))
        all += (all.empty() ? "" : " | ") + message;
    return all;
}

// Jogs joint `axis` (0 to 5) until its drive stands `degrees` further.
void JogAxisBy(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, int axis, float degrees)
{
    std::array<float, 9> jog{};
    jog[static_cast<std::size_t>(axis)] = 20;
    test.master->SetMotionMode(Velkor::ROBOT_JOINT);
    const float from = Degrees(emulator.Value(axis + 1, 0x6064, 0));
    ASSERT_TRUE(AwaitEvent([&] {
        test.HoldJog(jog);
        return Degrees(emulator.Value(axis + 1, 0x6064, 0)) > from + degrees;
    })) << "state " << test.Published().errorText << ", refusal \"" << test.master->ErrorStopRefusal()
        << "\", display \"" << DisplayedMessages() << "\"";
}

// A drive that leaves what the master drives it in mid-jog (`act` makes it
// so, `back` ends it): the robot stops at once with the line naming the
// node and what it reported; whatever the drive does meanwhile no
// set-point reaches it, and Reset and Enable run the robot again, every
// drive going on from where it stands.
void DriveActingOnItsOwnMidJog(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, const std::string& why,
                               const std::function<void()>& act, const std::function<void()>& back)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    JogAxisBy(test, emulator, 1, 1.0f);
    const std::int64_t cycleMotion = LargestStep(emulator.SetPoints(2));
    ASSERT_GT(cycleMotion, 0);

    LogCapture log;
    const std::array<float, 9> jog{0, 20, 0, 0, 0, 0, 0, 0, 0};
    act();
    EXPECT_TRUE(AwaitEvent([&] {
        test.master->SetJogValues(jog);
        return test.Drive(1)->lost.load();
    }));
    // The mark comes first, its line right after.
    EXPECT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), ERROR, "CANopen: Joint 0x02 lost (" + why + "), motion needs a reset");
    }));
    // Lost, it is switched off at once.
    EXPECT_TRUE(AwaitEvent([&] { return (emulator.StatusWord(2) & 0x6F) != 0x27; }));
    // A second, then the drive is back as it was set: nothing goes to it, the
    // robot stands, and the lost drive does not stay enabled.
    const std::size_t sent = emulator.SetPoints(2).size();
    ASSERT_TRUE(test.JogFor(jog, 100));
    back();
    ASSERT_TRUE(test.JogFor(jog, 20));
    EXPECT_TRUE(AwaitEvent([&] { return (emulator.StatusWord(2) & 0x6F) != 0x27; }));
    test.master->SetJogValues({});
    EXPECT_EQ(emulator.SetPoints(2).size(), sent);
    EXPECT_EQ(test.Published().errorText, "DEAD");
    EXPECT_FALSE(test.protocol->IsMotorsEnabled());

    test.WaitForMeasuredJoints();
    test.Enable();
    JogAxisBy(test, emulator, 1, 1.0f);
    test.master->SetJogValues({});
    EXPECT_GT(emulator.SetPoints(2).size(), sent);
    for (int node = 1; node <= 6; ++node)
        EXPECT_LE(LargestFollowedStep(emulator.SetPointTrace(node)), cycleMotion + 2) << node;
    EXPECT_FALSE(test.Drive(1)->lost.load());
}

void OwnModeForASecondMidJog(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    DriveActingOnItsOwnMidJog(
        test, emulator, "it switched to operation mode 1", [&] { emulator.SwitchOwnMode(2, 1); },
        [&] { emulator.ReturnToSetMode(2); });
}

TEST_F(MasterOnCanOpenBusTest, AStandardDriveThatSwitchesItsOwnModeMidJogStopsTheRobotWithoutAStep)
{
    OwnModeForASecondMidJog(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, AMakersDriveThatSwitchesItsOwnModeMidJogStopsTheRobotWithoutAStep)
{
    UseMakersDrives(emulator);
    OwnModeForASecondMidJog(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, ADriveThatLeavesOperationEnabledByItselfMidJogStopsTheRobotWithoutAStep)
{
    DriveActingOnItsOwnMidJog(
        *this, emulator, "it left operation enabled, reports switch_on_disabled (status word 0x0250)",
        [&] { emulator.LeaveOperationEnabled(2, CanOpenNodeEmulator::SWITCH_ON_DISABLED); },
        [&] { emulator.LeaveOperationEnabled(2, CanOpenNodeEmulator::OPERATION_ENABLED); });
}

// A driven drive that faults (its emergency first, as a drive sends it) is
// shown in its fault, not as a dead module: STATUS "fault" with its code
// 0x0084 while the other drives show none, and the loss's line and the
// clients' message name its emergency. It stays undriven and in its fault
// until a Reset, after which the robot runs again. With PDOs and without.
class MasterOnBusByPdoOrSdoTest : public MasterOnCanOpenBusTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Exchange, MasterOnBusByPdoOrSdoTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pdo" : "Sdo"; });

TEST_P(MasterOnBusByPdoOrSdoTest, ADrivenDriveThatFaultsIsShownInItsFaultWithItsEmergencyUntilAReset)
{
    usePdos = GetParam();
    Start();
    WaitForMeasuredJoints();
    Enable();
    DisplayedMessages(); // what the display held before
    LogCapture log;
    emulator.SendEmergency(2, 0x8611, 0x01);
    emulator.LeaveOperationEnabled(2, CanOpenNodeEmulator::FAULT);
    ASSERT_TRUE(AwaitEvent([&] { return Published().errorText == "fault"; })) << Published().errorText;
    EXPECT_TRUE(Drive(1)->lost.load());
    const auto expectShownInItsFault = [&] {
        const DataTypes::RobotState state = Published();
        EXPECT_EQ(state.errorText, "fault");
        for (std::size_t j = 0; j < 6; ++j)
            EXPECT_EQ(static_cast<unsigned>(state.jointErrorCodes[j]), j == 1 ? 0x0084u : 0u) << "joint " << j + 1;
    };
    expectShownInItsFault();
    const std::string line = "CANopen: Joint 0x02 lost (it left operation enabled, reports fault (status word "
                             "0x0218), emergency 0x8611 (error in position monitoring: position lag too large)), "
                             "motion needs a reset";
    std::vector<std::string> errors;
    EXPECT_TRUE(AwaitEvent([&] {
        for (std::string& text : LogCapture::Texts(log.Take(), ERROR))
            errors.push_back(std::move(text));
        return std::find(errors.begin(), errors.end(), line) != errors.end();
    })) << ::testing::PrintToString(errors);
    Velkor::CycleNotices::Deliver();
    EXPECT_NE(DisplayedMessages().find(line), std::string::npos);

    // Undriven and in its fault meanwhile (its halt does not reset it).
    const std::size_t sent = emulator.SetPointTrace(2).size();
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= syncs + 20; }));
    EXPECT_EQ(emulator.SetPointTrace(2).size(), sent);
    EXPECT_EQ(emulator.StatusWord(2), CanOpenNodeEmulator::FAULT);
    expectShownInItsFault();

    WaitForMeasuredJoints();
    Enable();
    EXPECT_FALSE(Drive(1)->lost.load());
    EXPECT_EQ(Published().jointErrorCodes[1], JointErrorCode{});
    // The robot jogs again (by PDO; the SDO exchange is not this test's matter).
    if (!usePdos)
        return;
    JogAxisBy(*this, emulator, 1, 1.0f);
    master->SetJogValues({});
    EXPECT_GT(emulator.SetPointTrace(2).size(), sent);
}

// All six drives cut off the bus for 1 s while a jog of A1 is held (they
// lose the master's heartbeat meanwhile): from their return on nothing moves
// more than one cycle's motion, the jog still held, up to a Reset and Enable;
// after them the held jog still moves nothing until it has been released and
// pressed again.
TEST_P(MasterOnEitherDrivesTest, AJogHeldThroughACutOfEveryDriveMovesOnlyOncePressedAgainAfterAReset)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    JogAxisBy(*this, emulator, 0, 1.0f);
    const std::array<float, 9> jog{20, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int node = 1; node <= 6; ++node)
        emulator.SetSilent(node, true);
    ASSERT_TRUE(JogFor(jog, 100));
    for (int node = 1; node <= 6; ++node)
        emulator.SetSilent(node, false);
    const auto positions = [&] {
        std::array<std::int64_t, 6> at{};
        for (int node = 1; node <= 6; ++node)
            at[static_cast<std::size_t>(node - 1)] = static_cast<std::int32_t>(emulator.Value(node, 0x6064, 0));
        return at;
    };
    double moved = 0.0; // the most a drive moved after the return, in its cycle motions
    const auto expectStill = [&](const std::array<std::int64_t, 6>& from, const char* when) {
        const std::array<std::int64_t, 6> now = positions();
        for (int node = 1; node <= 6; ++node)
            moved = std::max(moved, static_cast<double>(std::llabs(now[static_cast<std::size_t>(node - 1)] -
                                                                   from[static_cast<std::size_t>(node - 1)])) /
                                        static_cast<double>(emulator.StepBound(node)));
        for (int node = 1; node <= 6; ++node)
            EXPECT_LE(std::llabs(now[static_cast<std::size_t>(node - 1)] - from[static_cast<std::size_t>(node - 1)]),
                      emulator.StepBound(node))
                << "drive " << node << " moved " << when;
    };
    const std::array<std::int64_t, 6> returned = positions();
    ASSERT_TRUE(JogFor(jog, 100));
    expectStill(returned, "after the drives returned");

    // Reset and Enable with the jog held all along, and on after them.
    WaitForMeasuredJoints();
    std::future<void> enabling = std::async(std::launch::async, [&] { Enable(); });
    ASSERT_TRUE(AwaitEvent([&] {
        master->SetJogValues(jog);
        return enabling.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    enabling.get();
    const std::array<std::int64_t, 6> enabled = positions();
    ASSERT_TRUE(JogFor(jog, 50));
    expectStill(enabled, "under the jog held through the Reset");
    RecordProperty("moved_after_the_return_in_cycle_motions", std::to_string(moved));

    // Released and pressed again, it jogs.
    ASSERT_TRUE(JogFor({}, 5));
    JogAxisBy(*this, emulator, 0, 1.0f);
    master->SetJogValues({});
}

// ---- drives whose reports stop or say otherwise mid-Move ----

// Where a Move of every joint ends, and its start: A1, A4 and A6 move 60
// degrees at their full speed, the others 30.
constexpr std::array<float, 9> MOVE_END{60, START[1] + 30, START[2] - 30, 60, START[4] + 30, 60, 0, 0, 0};

// Runs CMD Move Joint to `to` at full velocity (not waiting for it).
void StartMove(MasterOnCanOpenBusTest& test, const std::array<float, 9>& to)
{
    test.moveTo = to;
    test.moveFrom = test.Published().jointsCurrent;
    test.lateSpellsAtMove = test.protocol->m_ReaderLateSpells.load();
    test.master->m_moveToIpo.MoveJoint(to, 100.0f);
    test.master->m_moveToIpo.Start();
}

// A Move that has stopped, stopped by the controller for its own late
// reader, is made again (from where the robot stands once its stop has
// braked it to a standstill and the reader has caught up): a loaded host can leave the receive thread unscheduled for
// longer than MissedReportLimit cycles (a virtual processor stopped for tens
// of ms), and the controller then stops the Move as it must, braked along
// its path (the late-reader tests show that). A test about something else
// makes its Move again, at most twice in all: a reader judged late on every
// Move still fails it. True when the Move was made again.
bool RemadeAfterTheOwnReadersStop(MasterOnCanOpenBusTest& test)
{
    if (test.master->m_moveToIpo.m_LastStopReason.load() != Velkor::Programs::IPO::ERROR ||
        test.protocol->m_ReaderLateSpells.load() == test.lateSpellsAtMove || test.movesRemade >= 2)
        return false;
    ++test.movesRemade;
    test.jogLateSpells = test.protocol->m_ReaderLateSpells.load(); // no jog is held through it
    test.RecordProperty("moves_remade_after_the_readers_own_stop", test.movesRemade);
    EXPECT_TRUE(AwaitEvent([&] { return !test.protocol->m_ReaderLate.load() && !test.protocol->m_MotionRuns.load(); }));
    StartMove(test, test.moveTo);
    return true;
}

// The ERROR lines of `entries`, but for the reader's own lines when a Move
// was made again after its stop (RemadeAfterTheOwnReadersStop).
std::vector<std::string> Errors(const MasterOnCanOpenBusTest& test, const std::vector<LogCapture::Entry>& entries)
{
    std::vector<std::string> errors = LogCapture::Texts(entries, ERROR);
    if (test.movesRemade > 0)
        std::erase_if(errors, [](const std::string& text) {
            return text.starts_with("CANopen: the controller's CAN reader ");
        });
    return errors;
}

// A Move that ran to its end before the test saw it under way (the test's
// thread left unscheduled on a loaded host for the Move's time) is made
// again from where it began: the robot is moved back there first. At most
// twice in a test. True when the Move was made again.
bool RunAgainAfterItsEnd(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    if (test.master->m_moveToIpo.m_LastStopReason.load() != Velkor::Programs::IPO::PLAN || test.movesRunAgain >= 2)
        return false;
    test.RecordProperty("moves_run_again_after_they_ran_to_their_end", ++test.movesRunAgain);
    const std::array<float, 9> from = test.moveFrom;
    const std::array<float, 9> to = test.moveTo;
    StartMove(test, from);
    ExpectMoveEnded(test, emulator, from);
    if (::testing::Test::HasFatalFailure())
        return false;
    StartMove(test, to);
    return true;
}

// The Move under way, drive 1 more than `degrees` past its start.
void AwaitMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, float degrees)
{
    for (;;) {
        ASSERT_TRUE(AwaitEvent([&] {
            return Degrees(emulator.Value(1, 0x6064, 0)) > START[0] + degrees ||
                   !test.master->m_moveToIpo.m_Running.load();
        }));
        if (test.master->m_moveToIpo.m_Running.load())
            return;
        if (RunAgainAfterItsEnd(test, emulator))
            continue;
        ASSERT_TRUE(RemadeAfterTheOwnReadersStop(test))
            << "the Move stopped before drive 1 was " << degrees << " degrees on";
    }
}

// The bus started, the robot enabled and the Move to MOVE_END under way.
void EnabledMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    StartMove(test, MOVE_END);
    ASSERT_NO_FATAL_FAILURE(AwaitMidMove(test, emulator));
}

// The Move has ended; every drive stands at its end.
void ExpectMoveEnded(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, const std::array<float, 9>& to)
{
    do {
        ASSERT_TRUE(AwaitEvent([&] { return !test.master->m_moveToIpo.m_Running.load(); }));
    } while (RemadeAfterTheOwnReadersStop(test));
    const auto off = [&](int node) {
        return std::fabs(Degrees(emulator.Value(node, 0x6064, 0)) - to[static_cast<std::size_t>(node - 1)]);
    };
    // The last set-point is taken at the SYNC after the Move's last tick; a
    // drive that ticks without an exchange left behind the path is led there
    // at the next exchanges.
    const auto arrived = [&] {
        for (int node = 1; node <= 6; ++node)
            if (off(node) >= 2e-3f)
                return false;
        return true;
    };
    AwaitEvent(arrived, std::chrono::seconds(10));
    for (int node = 1; node <= 6; ++node)
        EXPECT_LT(off(node), 2e-3f) << "drive " << node;
}

// The drives of `nodes` cut off the bus for `syncs` SYNCs mid-Move: the
// Move stops with an error, a line names each of them, and no drive takes
// a step (the emulator's bound: one cycle's motion of its joint, whatever
// the path did meanwhile). They report again, and unless they lost the
// master's heartbeat meanwhile (a cut near their consumer time, 500 ms:
// they stop by themselves) they are neither lost nor dead. From the error
// stop on no drive moves until the next command. Reset, Enable and the
// Move back run clean. The log lines it took go to *taken when given
// (a capture's Take takes them from every capture).
// The line of a drive judged to have missed its reports: after three SYNCs
// without one, or more where the receive thread was behind (it judges
// nothing until it has caught up).
bool SaysMissedReports(const std::vector<LogCapture::Entry>& entries, int node)
{
    const std::string head = "CANopen: Joint 0x0" + std::to_string(node) + " missed ";
    const std::string tail = " SYNCs in a row without its report, it is driven no further until it reports again";
    for (const LogCapture::Entry& entry : entries) {
        const std::string& text = entry.text;
        if (entry.level != ERROR || text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
            text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string count = text.substr(head.size(), text.size() - head.size() - tail.size());
        if (count.find_first_not_of("0123456789") == std::string::npos && std::stoi(count) >= 3)
            return true;
    }
    return false;
}

void CutMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, const std::vector<int>& nodes,
                int syncs = 30, std::vector<LogCapture::Entry>* taken = nullptr)
{
    EnabledMidMove(test, emulator);

    LogCapture log;
    for (const int node : nodes)
        emulator.SetSilent(node, true);
    const int cutAt = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= cutAt + syncs; }));
    std::vector<std::uint32_t> reports;
    for (const int node : nodes) {
        reports.push_back(test.Drive(static_cast<unsigned>(node - 1))->transmitPdo1Count.load());
        emulator.SetSilent(node, false);
    }
    const int backAt = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return !test.master->m_moveToIpo.m_Running.load(); }));
    EXPECT_EQ(test.master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    EXPECT_LT(Degrees(emulator.Value(1, 0x6064, 0)), MOVE_END[0] - 1.0f) << "the Move went on";
    // A set-point a drive took just before the cut waits for its SYNC: it
    // applies it at the first SYNC back, a motion of before the stop.
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > backAt; }));
    std::array<std::uint32_t, 6> stopped{};
    for (int node = 1; node <= 6; ++node)
        stopped[static_cast<std::size_t>(node - 1)] = emulator.Value(node, 0x6064, 0);
    const auto entries = log.Take();
    if (taken)
        taken->insert(taken->end(), entries.begin(), entries.end());
    for (const int node : nodes)
        EXPECT_TRUE(SaysMissedReports(entries, node)) << node;
    // A report that came since shows whether the drive's heartbeat consumer
    // ran out meanwhile (it takes no PDO once it has).
    ASSERT_TRUE(AwaitEvent([&] {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto drive = test.Drive(static_cast<unsigned>(nodes[i] - 1));
            if (drive->transmitPdo1Count.load() == reports[i] && !drive->lost.load())
                return false;
        }
        return true;
    }));
    int expired = 0;
    for (const int node : nodes)
        expired += emulator.ConsumerExpiries(node);
    if (expired == 0) {
        // The drives report operation enabled again, yet the error stop
        // stands in STATUS until a Reset.
        EXPECT_TRUE(AwaitEvent([&] { return test.protocol->IsMotorsEnabled(); }));
        EXPECT_FALSE(test.master->ErrorStopRefusal().empty());
        EXPECT_NE(test.Published().errorText, "operation_enabled");
        for (const int node : nodes)
            EXPECT_FALSE(test.Drive(static_cast<unsigned>(node - 1))->lost.load()) << node;
    }
    const int reported = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= reported + 10; }));
    // (Held at the joints as the master keeps them, in single precision:
    // an increment of rounding.)
    for (int node = 1; node <= 6; ++node)
        EXPECT_LE(std::llabs(static_cast<std::int32_t>(emulator.Value(node, 0x6064, 0)) -
                             static_cast<std::int64_t>(static_cast<std::int32_t>(stopped[static_cast<std::size_t>(node - 1)]))),
                  1)
            << "drive " << node << " moved after the error stop";

    test.WaitForMeasuredJoints();
    test.Enable();
    const std::array<float, 9> back{START[0], START[1], START[2], START[3], START[4], START[5], 0, 0, 0};
    StartMove(test, back);
    ExpectMoveEnded(test, emulator, back);
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.FollowingErrors(node), 0) << node;
}

TEST_F(MasterOnCanOpenBusTest, AStandardDriveCutOffTheBusMidMoveStopsTheMoveNamedWithoutAStep)
{
    CutMidMove(*this, emulator, {4});
}

TEST_F(MasterOnCanOpenBusTest, SixStandardDrivesCutOffTheBusMidMoveStopTheMoveNamedWithoutAStep)
{
    CutMidMove(*this, emulator, {1, 2, 3, 4, 5, 6});
}

// Cut off for 0.7 s, the drive loses the master's heartbeat: it quick-stops,
// drops to pre-operational and says so (emergency 0x8130). It is lost,
// named, and the reset sets it up again.
TEST_F(MasterOnCanOpenBusTest, AStandardDriveCutOffBeyondItsHeartbeatConsumerTimeIsSetUpAgainByTheReset)
{
    LogCapture log;
    std::vector<LogCapture::Entry> entries;
    CutMidMove(*this, emulator, {4}, 70, &entries);
    EXPECT_GE(emulator.ConsumerExpiries(4), 1);
    const auto later = log.Take();
    entries.insert(entries.end(), later.begin(), later.end());
    EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                     "CANopen: Joint 0x04 lost (it lost the master's heartbeat, emergency 0x8130), "
                                     "motion needs a reset"));
}

TEST_F(MasterOnCanOpenBusTest, AMakersDriveCutOffTheBusMidMoveStopsTheMoveNamedWithoutAStep)
{
    UseMakersDrives(emulator);
    CutMidMove(*this, emulator, {4});
}

TEST_F(MasterOnCanOpenBusTest, SixOfTheMakersDrivesCutOffTheBusMidMoveStopTheMoveNamedWithoutAStep)
{
    UseMakersDrives(emulator);
    CutMidMove(*this, emulator, {1, 2, 3, 4, 5, 6});
}

// One report of a drive saying switch on disabled mid-Move (the drive stays
// enabled): the Move runs to its end, no line, no step.
void ContraryReportMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, int node = 2,
                           std::chrono::milliseconds readLag = std::chrono::milliseconds(0))
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    LogCapture log;
    const auto lag = test.backend->LagReadingInScope(readLag);
    StartMove(test, MOVE_END);
    ASSERT_NO_FATAL_FAILURE(AwaitMidMove(test, emulator));
    emulator.ReportStatusWordOnce(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    ExpectMoveEnded(test, emulator, MOVE_END);
    EXPECT_NE(test.master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    EXPECT_EQ(Errors(test, log.Take()), std::vector<std::string>{});
    EXPECT_EQ(test.Published().errorText, "operation_enabled");
}

TEST_F(MasterOnCanOpenBusTest, OneContraryReportOfAStandardDriveMidMoveStopsNothing)
{
    ContraryReportMidMove(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, OneContraryReportOfAMakersDriveMidMoveStopsNothing)
{
    UseMakersDrives(emulator);
    ContraryReportMidMove(*this, emulator);
}

// The same of drive 1 (at the Move's full speed) while the receive thread
// reads every frame 45 ms after it came (a thread that stays behind the
// bus; MissedReportLimit 12 allows it): the drive, back in operation
// enabled, is led on from where a report of a SYNC after its last set-point
// has it stand, never from an older report read since, so it steps neither
// back nor on.
TEST_F(MasterOnCanOpenBusTest, OneContraryReportMidMoveReadFourCyclesLateStopsNothingAndStepsNoDrive)
{
    busAttributes = "MissedReportLimit=\"12\"";
    ContraryReportMidMove(*this, emulator, 1, std::chrono::milliseconds(45));
}

// Drive `node` (a joint of the Move's full speed) stops following mid-Move:
// the Move stops with an error naming it, before any set-point it took lies
// further than its following window and `cycles` cycles' motion from where
// it stands, and one more for each SYNC that went after a report of it came
// on the bus and before the link took that report in (a loaded machine).
void FreezeMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, int node, int cycles)
{
    LogCapture log;
    StartMove(test, MOVE_END);
    ASSERT_NO_FATAL_FAILURE(AwaitMidMove(test, emulator));
    const std::size_t before = emulator.SetPointTrace(node).size();
    const auto frozen = std::chrono::steady_clock::now();
    emulator.SetFrozen(node, true);
    ASSERT_TRUE(AwaitEvent([&] { return !test.master->m_moveToIpo.m_Running.load(); }));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(test.master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    const std::vector<std::string> errors = LogCapture::Texts(log.Take(), ERROR);
    const std::string named = "CANopen: Joint 0x0" + std::to_string(node) + " lost (it does not follow: ";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& text) { return text.starts_with(named); }))
        << ::testing::PrintToString(errors);
    const std::int64_t motion = emulator.StepBound(node);
    const auto window = static_cast<std::int64_t>(CanOpenProtocolTestSeam::GetFollowingWindowCycles(*test.protocol) *
                                                  static_cast<double>(motion));
    std::int64_t farthest = 0;
    const std::vector<CanOpenNodeEmulator::SetPoint> trace = emulator.SetPointTrace(node);
    for (std::size_t i = before; i < trace.size(); ++i)
        farthest = std::max<std::int64_t>(farthest, std::llabs(static_cast<std::int64_t>(trace[i].target) - trace[i].position));
    EXPECT_GT(farthest, window);
    const int late = test.backend->SyncsBeforeReportTaken(node, frozen, stopped);
    test.RecordProperty("syncs_before_a_report_was_taken_in", late);
    EXPECT_LE(farthest, window + (cycles + late) * motion) << late << " SYNC(s) went before a report was taken in";
    emulator.SetFrozen(node, false);
}

// The master's receive thread stalls for 20 ms again and again (a loaded
// machine; shorter than the default limit's three cycles) and then reads
// what came meanwhile: the drives report at every SYNC all the same, and no
// Move is stopped, no line says a report missed or the reader late. A drive
// that stops following meanwhile is stopped within its window, two
// reports' motion and the stall's.
TEST_F(MasterOnCanOpenBusTest, AReceiveThreadStalling20MsAtATimeChangesNothingAndStillStopsADriveThatDoesNotFollow)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    LogCapture log;
    const auto stall = backend->StallReadingInScope(std::chrono::milliseconds(20));
    const std::array<float, 9> back{START[0], START[1], START[2], START[3], START[4], START[5], 0, 0, 0};
    for (int round = 0; round < 2; ++round) {
        StartMove(*this, MOVE_END);
        ExpectMoveEnded(*this, emulator, MOVE_END);
        EXPECT_NE(master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
        StartMove(*this, back);
        ExpectMoveEnded(*this, emulator, back);
        EXPECT_NE(master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    }
    EXPECT_EQ(Errors(*this, log.Take()), std::vector<std::string>{});
    EXPECT_EQ(Published().errorText, "operation_enabled");
    FreezeMidMove(*this, emulator, 4, 2 + 2 + 1);
}

// The master's receive thread stalls 500 ms mid-Move: once it has left the
// bus unread for more than MissedReportLimit cycles, the Move is stopped as
// a program stop stops it, braked along its path within the joints'
// acceleration (no set-point stands still mid-motion, none steps), with an
// ERROR naming the controller's own reader and none naming a drive; the
// Move ends with its error. Once the reader has caught up a Move runs.
TEST_F(MasterOnCanOpenBusTest, AReceiveThreadStalled500MsMidMoveBrakesTheMoveAlongItsPathNamingTheLateReader)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    const std::array<float, 9> back{START[0], START[1], START[2], START[3], START[4], START[5], 0, 0, 0};
    // The Move under way, drive 1 10 degrees on. On a loaded machine the
    // controller's own reader may fall behind before the test stalls it: the
    // Move is then stopped as it must be (naming the late reader), taken
    // back to the start once the reader has caught up, and made again.
    std::size_t moveFrom = 0;
    bool retried = false;
    for (int attempt = 1;; ++attempt) {
        LogCapture early;
        moveFrom = emulator.SetPointTrace(1).size();
        StartMove(*this, MOVE_END);
        ASSERT_TRUE(AwaitEvent([&] {
            return Degrees(emulator.Value(1, 0x6064, 0)) > START[0] + 10.0f || !master->m_moveToIpo.m_Running.load();
        }));
        if (master->m_moveToIpo.m_Running.load())
            break;
        // Only the controller's own late reader may have stopped it (its
        // line may reach the log after the stop; a second one within a
        // second is counted into the rate limiter's "again" line).
        std::vector<std::string> errors;
        ASSERT_TRUE(AwaitEvent([&] {
            for (std::string& text : LogCapture::Texts(early.Take(), ERROR))
                errors.push_back(std::move(text));
            return std::any_of(errors.begin(), errors.end(), [](const std::string& text) {
                return text.starts_with("CANopen: the controller's CAN reader ");
            });
        })) << "the Move stopped before the stall: " << ::testing::PrintToString(errors);
        EXPECT_FALSE(std::any_of(errors.begin(), errors.end(),
                                 [](const std::string& text) { return text.find("Joint 0x") != std::string::npos; }))
            << ::testing::PrintToString(errors);
        retried = true;
        RecordProperty("moves_stopped_by_the_readers_own_lateness", attempt);
        ASSERT_LT(attempt, 5) << "the reader fell behind before every stall";
        for (int home = 1;; ++home) {
            ASSERT_TRUE(AwaitEvent([&] { return !protocol->m_ReaderLate.load() && !protocol->m_MotionRuns.load(); }));
            StartMove(*this, back);
            ASSERT_TRUE(AwaitEvent([&] { return !master->m_moveToIpo.m_Running.load(); }));
            if (master->m_moveToIpo.m_LastStopReason.load() != Velkor::Programs::IPO::ERROR)
                break;
            ASSERT_LT(home, 5) << "the reader fell behind on every way back";
        }
    }
    LogCapture log;
    const std::size_t stallFrom = emulator.SetPointTrace(1).size();
    const auto stall = backend->StallReadingInScope(std::chrono::milliseconds(500));
    ASSERT_TRUE(AwaitEvent([&] { return !master->m_moveToIpo.m_Running.load(); }));
    EXPECT_EQ(master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    // Braked to a standstill: ten set-points alike.
    const auto standing = [&] {
        const std::vector<CanOpenNodeEmulator::SetPoint> trace = emulator.SetPointTrace(1);
        if (trace.size() < stallFrom + 10)
            return false;
        for (std::size_t i = trace.size() - 10; i < trace.size(); ++i)
            if (trace[i].target != trace.back().target)
                return false;
        return true;
    };
    ASSERT_TRUE(AwaitEvent(standing));
    backend->StallReading(std::chrono::milliseconds(0));
    EXPECT_LT(Degrees(emulator.Value(1, 0x6064, 0)), MOVE_END[0] - 1.0f) << "the Move went on";

    // Drive 1 (full speed): its steps shrink from the stop's first cycle,
    // which comes within the limit's cycles of the stall (and the cycle that
    // finds it and the one that brakes first), evenly at the joint's
    // acceleration, over several cycles (a set-point that froze would drop
    // the whole step at once).
    const std::vector<CanOpenNodeEmulator::SetPoint> trace = emulator.SetPointTrace(1);
    const auto step = [&](std::size_t i) {
        return static_cast<std::int64_t>(trace[i].target) - static_cast<std::int64_t>(trace[i - 1].target);
    };
    ASSERT_GT(stallFrom, moveFrom + 2);
    const std::int64_t running = step(stallFrom - 1);
    ASSERT_GT(running, 0);
    std::size_t braking = 0;
    for (std::size_t i = stallFrom; i < trace.size() && braking == 0; ++i)
        if (step(i) < running - 2)
            braking = i;
    ASSERT_GT(braking, 0u);
    RecordProperty("stop_began_cycles_after_the_stall", static_cast<int>(braking - stallFrom));
    EXPECT_LE(braking - stallFrom, static_cast<std::size_t>(HardwareProtocolCANopen::DEFAULT_MISSED_REPORT_LIMIT + 3));
    int brakingCycles = 0;
    for (std::size_t i = stallFrom; i < trace.size(); ++i) {
        EXPECT_LE(std::llabs(step(i) - step(i - 1)), (running + 2) / 3) << "set-point " << i - stallFrom;
        if (i >= braking) {
            EXPECT_LE(step(i), step(i - 1) + 2) << "set-point " << i - stallFrom;
            brakingCycles += step(i) > 0 ? 1 : 0;
        }
    }
    RecordProperty("braking_cycles", brakingCycles);
    EXPECT_GE(brakingCycles, 3);

    // The line names the reader. After a try stopped by the reader's own
    // lateness less than a second before, the rate limiter counts this one
    // into its "again" line instead (that try's line was checked above).
    const auto namesTheReader = [&](const std::string& text) {
        return (text.starts_with("CANopen: the controller's CAN reader is ") &&
                text.ends_with(" ms behind the bus (more than MissedReportLimit, 3 cycles): the motion is stopped")) ||
               (retried && text.starts_with("CANopen: the controller's CAN reader fell behind the bus again: "));
    };
    std::vector<std::string> errors;
    EXPECT_TRUE(AwaitEvent([&] {
        for (std::string& text : LogCapture::Texts(log.Take(), ERROR))
            errors.push_back(std::move(text));
        return std::any_of(errors.begin(), errors.end(), namesTheReader);
    })) << ::testing::PrintToString(errors);
    EXPECT_FALSE(std::any_of(errors.begin(), errors.end(),
                             [](const std::string& text) { return text.find("Joint 0x") != std::string::npos; }))
        << ::testing::PrintToString(errors);

    // Caught up (a stall under way ends first: the reader waits for the
    // next frame with nothing left unread), the robot runs again from where
    // it stands.
    EXPECT_TRUE(AwaitEvent([&] { return backend->LinkIdle(); }));
    EXPECT_TRUE(AwaitEvent([&] { return !protocol->m_ReaderLate.load(); }));
    StartMove(*this, back);
    ExpectMoveEnded(*this, emulator, back);
    EXPECT_NE(master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
}

// The Move to MOVE_END from the enabled robot, `hold` run when drive 1 is
// 10, 20 and 30 degrees on: the Move ends where it should, no ERROR line.
void HoldThreeTimesMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator,
                           const std::function<void()>& hold)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    LogCapture log;
    StartMove(test, MOVE_END);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(AwaitMidMove(test, emulator, 10.0f * static_cast<float>(round)));
        ASSERT_NO_FATAL_FAILURE(hold());
    }
    ExpectMoveEnded(test, emulator, MOVE_END);
    EXPECT_NE(test.master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    EXPECT_EQ(Errors(test, log.Take()), std::vector<std::string>{});
}

// Another thread holds the modules for ticks on end mid-Move (a lookup of a
// client's thread, preempted on a loaded machine): the cycle exchanges and
// syncs nothing meanwhile, then leads each drive on by one tick's motion of
// the path, never by the path's motion over the gap, and the Move ends where
// it was to.
TEST_F(MasterOnCanOpenBusTest, ModulesHeldByAnotherThreadForTicksMidMoveStepNoDrive)
{
    emulator.AllowViolation(CanOpenNodeEmulator::Invariant::SyncGap,
                            "the test holds the modules, and with them the SYNC, for ticks on end");
    HoldThreeTimesMidMove(*this, emulator, [&] {
        const std::uint64_t from = CanOpenProtocolTestSeam::Exchanges(*protocol);
        const Velkor::Hardware::HardwareProtocol::ModuleLock modules = protocol->LockModules();
        ASSERT_TRUE(AwaitEvent([&] { return CanOpenProtocolTestSeam::Exchanges(*protocol) >= from + 3; }));
    });
}

// A drive that sends its transmit PDO 1 at every second SYNC only
// (transmission type 2) and stops following mid-Move is judged on each of
// its reports: stopped within its window and two reports' motion.
TEST_F(MasterOnCanOpenBusTest, ADriveReportingEverySecondSyncThatStopsFollowingIsStoppedWithinItsWindow)
{
    emulator.SetReportEvery(4, 2);
    Start();
    WaitForMeasuredJoints();
    Enable();
    FreezeMidMove(*this, emulator, 4, 4);
}

// The master sends its heartbeat (node 127, operational) and gives every
// drive a consumer of it (0x1016, 500 ms) with a quick stop (0x6007) as its
// reaction; a drive that refuses them runs all the same, named. When a
// serious fault closes the link, every drive is stopped before it closes,
// the one without the consumer too; the others see the master's heartbeat
// end afterwards.
TEST_F(MasterOnCanOpenBusTest, TheLinkClosesOnlyOnceEveryDriveIsStoppedAndTheDrivesWatchTheMastersHeartbeat)
{
    emulator.SetAbort(5, 0x1016, 1, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    LogCapture log;
    Start();
    WaitForMeasuredJoints();
    Enable();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::WARN,
                                     "CANopen: Node 0x05: object 0x1016:1 refused (abort 0x06020000), it does not "
                                     "stop by itself when the master is gone"));
    for (int node = 1; node <= 6; ++node) {
        if (node != 5) {
            EXPECT_EQ(emulator.Value(node, 0x1016, 1), 0x007F01F4u) << node;
        }
        EXPECT_EQ(emulator.Value(node, 0x6007, 0), 3u) << node;
    }
    const int beats = emulator.HeartbeatsOf(HardwareProtocolCANopen::MASTER_NODE_ID);
    ASSERT_TRUE(AwaitEvent([&] { return emulator.HeartbeatsOf(HardwareProtocolCANopen::MASTER_NODE_ID) > beats + 3; }));
    JogAxisBy(*this, emulator, 0, 1.0f);
    master->SetJogValues({});
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(emulator.ConsumerExpiries(node), 0) << node;
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << node;
    }

    // The cycle stands, and the main loop closes the link: no drive is
    // left in operation enabled by then.
    StateSingleton::SetSeriousFailReason("test: serious fault");
    StateSingleton::m_Instance.m_OperationMode.store(Velkor::operationMode::SeriousFail);
    protocol->Disconnect();
    ExpectNoDriveEnabled(emulator);
    for (int node = 1; node <= 6; ++node) {
        if (node != 5) {
            EXPECT_TRUE(AwaitEvent([&] { return emulator.ConsumerExpiries(node) == 1; })) << node;
        }
    }
    EXPECT_EQ(emulator.ConsumerExpiries(5), 0);
    ExpectNoDriveEnabled(emulator);
}

// Another master on the bus while the robot is enabled, by its SYNCs and
// its heartbeats as node 127, or by those heartbeats alone: the serious
// failure, every drive stopped before the link closes. A Reset (and the
// Enable after it) while the other master is still heard is refused: the
// bus is not started into it (no NMT start goes out) and no drive is
// enabled. Once it is gone, Reset starts the bus and the robot runs.
TEST_F(MasterOnCanOpenBusTest, AnotherMasterOnTheBusIsRefusedUntilItIsGone)
{
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::milliseconds sync;
        std::chrono::milliseconds heartbeat;
    };
    Start();
    WaitForMeasuredJoints();
    for (const Case& c : {Case{10ms, 100ms}, Case{0ms, 100ms}}) {
        SCOPED_TRACE(c.sync.count());
        Enable();
        emulator.SetAnotherMaster(c.sync, c.heartbeat);
        ASSERT_TRUE(AwaitEvent([&] { return Failed(); }));
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "79 alien CAN msg");
        ASSERT_TRUE(AwaitEvent([&] {
            master->ServeDisconnectRequest(); // the main loop's pass
            return !protocol->GetConnectionStatus();
        }));
        ExpectNoDriveEnabled(emulator);

        const auto starts = [&] {
            const std::vector<std::uint8_t> commands = emulator.NmtCommands(1);
            return std::count(commands.begin(), commands.end(), HardwareProtocolCANopen::ENTER_OPERATIONAL);
        };
        const auto started = starts();
        EXPECT_FALSE(master->Reset());
        RecordProperty(c.sync.count() > 0 ? "reset_refused_sync_and_heartbeats" : "reset_refused_heartbeats",
                       StateSingleton::m_Instance.GetSeriousFailReason());
        EXPECT_FALSE(master->EnableMotors(true));
        EXPECT_TRUE(Failed());
        EXPECT_EQ(starts(), started) << "the bus was started into the other master";
        ExpectNoDriveEnabled(emulator);
        master->ServeDisconnectRequest();

        emulator.SetAnotherMaster(0ms, 0ms);
        EXPECT_TRUE(master->Reset()) << protocol->OperationFailure();
        EXPECT_FALSE(Failed());
        ASSERT_TRUE(protocol->GetConnectionStatus());
        WaitForMeasuredJoints();
    }
    Enable();
    EXPECT_GT(JogUntilMoved(*this, emulator), 0);
}

// Another node sends NMT "reset communication, all nodes" (as a
// commissioning tool does) while the robot is enabled: the serious failure
// stays, a line names the frame, and the drives are stopped before the link
// closes (the emulator holds every drive to that in a serious failure);
// STATUS shows the bus closed. Reset takes the bus back without a restart,
// and Enable and a jog run the robot again.
void AnOutsideResetOfEveryNode(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    LogCapture log;
    emulator.SendAsAnotherNode(FakeCanInterface::Frame(0x000, {0x82, 0x00}));
    ASSERT_TRUE(AwaitEvent([&] { return MasterOnCanOpenBusTest::Failed(); }));
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "79 alien CAN msg");
    // The main loop closes the link: every drive has left operation enabled by then.
    ASSERT_TRUE(AwaitEvent([&] {
        test.master->ServeDisconnectRequest();
        return !test.protocol->GetConnectionStatus();
    }));
    ExpectNoDriveEnabled(emulator);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Another node sent NMT RESET_COMMUNICATION for all devices (frame 0x000 "
                                     "[82 00]): serious failure, the drives are stopped before the bus closes, a "
                                     "reset starts it again"));
    ASSERT_TRUE(AwaitEvent([&] { return test.Published().errorText == "NotConnected"; }));
    for (std::size_t joint = 0; joint < 6; ++joint)
        EXPECT_EQ(test.Published().jointErrorCodes[joint], Velkor::Hardware::BusDead) << joint;
    EXPECT_FALSE(test.master->EnableMotors(true));

    // Reset starts the bus again; every node is set up anew (the outside
    // reset took its PDO mappings), and the robot enables and jogs.
    EXPECT_TRUE(test.master->Reset());
    EXPECT_FALSE(MasterOnCanOpenBusTest::Failed());
    ASSERT_TRUE(test.protocol->GetConnectionStatus());
    test.WaitForMeasuredJoints();
    test.Enable();
    EXPECT_GT(JogUntilMoved(test, emulator), 0);
    EXPECT_FALSE(MasterOnCanOpenBusTest::Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
}

TEST_F(MasterOnCanOpenBusTest, AnOutsideResetOfEveryStandardDriveStopsThemAndResetTakesTheBusBack)
{
    AnOutsideResetOfEveryNode(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, AnOutsideResetOfEveryMakersDriveStopsThemAndResetTakesTheBusBack)
{
    UseMakersDrives(emulator);
    AnOutsideResetOfEveryNode(*this, emulator);
}

// With the motors off a drive enters operation enabled by itself (or by
// another tool's control word): the master switches it off, named; one that
// then ignores its control words is stopped by NMT and switches off by its
// abort-connection option. Either way it is not left enabled beyond the
// escalation's bound (the emulator watches), and the robot enables again:
// the drive tells each change of its NMT state by a heartbeat at once, and
// the one that says pre-operational as the reset takes it out of its stop
// does not lose it again.
TEST_F(MasterOnCanOpenBusTest, ADriveThatEnablesItselfWhileTheMotorsAreOffIsSwitchedOff)
{
    emulator.SetHeartbeatOnStateChange(3, true);
    Start();
    WaitForMeasuredJoints();
    Enable();
    SetStepTime(std::chrono::milliseconds(200));
    for (const bool ignoring : {false, true}) {
        SCOPED_TRACE(ignoring ? "it ignores its control words" : "it obeys");
        EXPECT_TRUE(master->EnableMotors(false));
        LogCapture log;
        emulator.SetIgnoreControlWordsWhileEnabled(3, ignoring);
        emulator.EnableByItself(3);
        EXPECT_TRUE(AwaitEvent([&] { return (emulator.StatusWord(3) & 0x6F) != 0x27; }));
        const std::vector<LogCapture::Entry> lines = log.Take();
        EXPECT_TRUE(LogCapture::Contains(
            lines, ERROR, "CANopen: Joint 0x03 reports operation_enabled while the motors are off, switching it off"));
        EXPECT_EQ(LogCapture::Contains(lines, ERROR,
                                       "CANopen: Joint 0x03 did not switch off by its control word, stopping it by NMT"),
                  ignoring);
        EXPECT_EQ(emulator.NmtState(3) == CanOpenNodeEmulator::STOPPED, ignoring);
        LetTheBusRun(emulator, 20);
        ExpectNoDriveEnabled(emulator);
        emulator.SetIgnoreControlWordsWhileEnabled(3, false);
        Enable();
    }
}

// ---- a killed controller ----

// The child's marks: its environment variable, and the descriptors it finds
// the link's end of the bus on and the pipe it says "enabled" on.
constexpr const char* KILLED_CONTROLLER_CHILD = "VELKOR_TEST_KILLED_CONTROLLER";
constexpr int CHILD_BUS_FD = 3;
constexpr int CHILD_READY_FD = 4;

// The SocketCAN link's calls on a bus end the process inherited.
class InheritedCanSocketBackend : public Velkor::Hardware::CanSocketBackend {
public:
    int Open() override
    {
        const int socket = ::dup(CHILD_BUS_FD);
        return socket >= 0 ? socket : -errno;
    }
    int Bind(int, const char*) override { return 0; }
    int WaitReadable(int socket, int timeoutMs) override
    {
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        return ready < 0 ? -errno : (ready > 0 ? 1 : 0);
    }
    long Read(int socket, void* buffer, std::size_t size) override
    {
        const ssize_t bytes = ::read(socket, buffer, size);
        return bytes >= 0 ? static_cast<long>(bytes) : -errno;
    }
    long Write(int socket, const void* buffer, std::size_t size) override
    {
        const ssize_t bytes = ::send(socket, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return bytes >= 0 ? static_cast<long>(bytes) : -errno;
    }
    void Close(int socket) override { ::close(socket); }
};

// The child: the controller on the inherited bus, started, reset and
// enabled; then it says so and waits to be killed.
[[noreturn]] void RunControllerUntilKilled(MasterOnCanOpenBusTest& test)
{
    test.emulator.Stop(); // the parent plays the bus
    ProtocolBuilders::Clear();
    ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, Velkor::CanOpenProtocolBuilder([] {
                                   return std::make_shared<Velkor::Hardware::CANInterfaceSocketCAN>(
                                       2048, std::make_shared<InheritedCanSocketBackend>());
                               }));
    test.MakeMaster();
    // Nothing tells here when the bus has answered: the pauses are slept, at most 20 ms each.
    test.protocol->SetSleepFunction([](std::chrono::microseconds pause) {
        std::this_thread::sleep_for(Velkor::Programs::CycleThread::IsCurrent()
                                        ? pause
                                        : std::min<std::chrono::microseconds>(pause, std::chrono::milliseconds(20)));
    });
    test.protocol->Connect();
    const bool enabled = test.protocol->GetConnectionStatus() && AwaitEvent([&] {
        test.master->Reset();
        test.master->EnableMotors(true);
        return AwaitEvent([&] { return test.protocol->IsMotorsEnabled(); }, std::chrono::seconds(2));
    }, std::chrono::seconds(30));
    if (!enabled) {
        std::fprintf(stderr, "the controller did not enable its drives\n");
        std::_Exit(1);
    }
    const char ready = 'E';
    if (::write(CHILD_READY_FD, &ready, 1) != 1)
        std::_Exit(1);
    for (;;)
        ::pause();
}

// The controller runs in a process of its own with every drive enabled and
// is killed (SIGKILL): each drive stops by itself once the master's
// heartbeat has been missing for its consumer time.
TEST_F(MasterOnCanOpenBusTest, AfterTheControllerIsKilledNoDriveThatTookItsHeartbeatStaysEnabled)
{
    if (std::getenv(KILLED_CONTROLLER_CHILD) != nullptr)
        RunControllerUntilKilled(*this);

    // The link's end of the bus goes to the child, the emulator plays the other.
    const int linkEnd = backend->Open();
    ASSERT_GE(linkEnd, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> arguments{"/proc/self/exe",
                                       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    environment.push_back(std::string(KILLED_CONTROLLER_CHILD) + "=1");
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& text : texts)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, linkEnd, CHILD_BUS_FD);
    posix_spawn_file_actions_adddup2(&actions, ready[1], CHILD_READY_FD);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    } reaper{child};

    // Enabled: every drive in operation enabled, the master's heartbeat on the bus.
    pollfd entry{ready[0], POLLIN, 0};
    char said = 0;
    const bool enabled = ::poll(&entry, 1, 120'000) == 1 && ::read(ready[0], &said, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(enabled) << "the controller process did not enable its drives (output above)";
    ASSERT_TRUE(AwaitEvent([&] {
        for (int node = 1; node <= 6; ++node)
            if ((emulator.StatusWord(node) & 0x6F) != 0x27)
                return false;
        return true;
    }));
    const int beats = emulator.HeartbeatsOf(HardwareProtocolCANopen::MASTER_NODE_ID);
    ASSERT_TRUE(AwaitEvent([&] { return emulator.HeartbeatsOf(HardwareProtocolCANopen::MASTER_NODE_ID) > beats + 2; }));

    // One bound for all drives: a drive that never stops fails the test
    // within it, however many of them there are.
    ::kill(child, SIGKILL);
    EXPECT_TRUE(AwaitEvent([&] {
        for (int node = 1; node <= 6; ++node)
            if (emulator.ConsumerExpiries(node) != 1)
                return false;
        return true;
    }));
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.StatusWord(node), CanOpenNodeEmulator::QUICK_STOP_ACTIVE) << node;
    emulator.Stop();
    backend->Close(linkEnd);
}

// ---- invariants of every drive: powered only while the motors are on, a fresh delivery at every entry ----

// Enable, Disable, Reset: the reset powers no drive while the master has the
// motors off (the maker's newer-firmware drives that Disable left enabled are
// walked down too) and the master says so; a reset while they are on
// re-enables them.
void ResetWhileTheMotorsAreOffPowersNoDrive(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    test.master->EnableMotors(false);
    test.master->Reset();
    LetTheBusRun(emulator, 100); // a second
    ExpectNoDriveEnabled(emulator);
    EXPECT_FALSE(test.protocol->IsMotorsEnabled());
    EXPECT_FALSE(test.master->MotorsEnabled());
    EXPECT_NE(test.Published().errorText, "operation_enabled");

    test.WaitForMeasuredJoints();
    test.Enable();
    test.master->Reset();
    EXPECT_TRUE(AwaitEvent([&] { return test.protocol->IsMotorsEnabled(); }));
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << node;
    EXPECT_GT(JogUntilMoved(test, emulator), 0);
}

TEST_F(MasterOnCanOpenBusTest, AResetWhileTheMotorsAreOffPowersNoStandardDrive)
{
    ResetWhileTheMotorsAreOffPowersNoDrive(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, AResetWhileTheMotorsAreOffPowersNoneOfTheMakersDrives)
{
    UseMakersDrives(emulator);
    ResetWhileTheMotorsAreOffPowersNoDrive(*this, emulator);
}

// Waits until the jog's ramp has come to a standstill: the set-points stay
// as they are over a few SYNCs.
void WaitStanding(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    EXPECT_TRUE(AwaitEvent([&] {
        const auto before = test.Published().jointsSetPoint;
        const int until = emulator.Syncs() + 3;
        return AwaitEvent([&] { return emulator.Syncs() >= until; }) && test.Published().jointsSetPoint == before;
    }));
}

// Set to zero as the CRI command runs it (the zero, then a reset), first
// with nothing refused, then with drive 2 refusing its home offset: no drive
// takes a set-point step beyond one cycle's motion, the motors stay off, the
// refusing drive's joint keeps its target, and the next Enable runs the
// robot from where every drive stands.
void SetToZeroMovesNoDrive(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    JogAxisBy(test, emulator, 1, 1.0f);
    test.master->SetJogValues({});
    const std::int64_t cycleMotion = LargestStep(emulator.SetPoints(2));
    ASSERT_GT(cycleMotion, 0);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "drive 2 refuses its home offset" : "nothing refused");
        if (refused)
            emulator.SetAbort(2, 0x607C, 0, CanOpenNodeEmulator::ABORT_VALUE_RANGE);
        WaitStanding(test, emulator);
        test.WaitForMeasuredJoints();
        const float joint2 = test.Published().jointsSetPoint[1];
        EXPECT_EQ(test.master->ResetAllJointsToZero(), !refused);
        EXPECT_TRUE(AwaitEvent([&] {
            const DataTypes::RobotState state = test.Published();
            return state.jointsSetPoint[0] == 0.0f && state.jointsSetPoint[1] == (refused ? joint2 : 0.0f);
        })) << test.Published().jointsSetPoint[1];
        test.master->Reset();
        LetTheBusRun(emulator, 50);
        ExpectNoDriveEnabled(emulator);
        EXPECT_NEAR(test.Published().jointsCurrent[1], refused ? joint2 : 0.0f, 1e-3f);

        test.WaitForMeasuredJoints();
        test.Enable();
        JogAxisBy(test, emulator, 1, 1.0f);
        test.master->SetJogValues({});
        for (int node = 1; node <= 6; ++node)
            EXPECT_LE(LargestFollowedStep(emulator.SetPointTrace(node)), cycleMotion + 2) << node;
        emulator.ClearAbort(2, 0x607C, 0);
    }
}

TEST_F(MasterOnCanOpenBusTest, SetToZeroMovesNoStandardDrive)
{
    SetToZeroMovesNoDrive(*this, emulator);
}

TEST_F(MasterOnCanOpenBusTest, SetToZeroMovesNoneOfTheMakersDrives)
{
    UseMakersDrives(emulator);
    SetToZeroMovesNoDrive(*this, emulator);
}

// A drive whose SDO server hangs while the robot is enabled: the reset
// loses it, and it is not left in operation enabled: stopped by NMT, as
// its walk by control word goes unanswered, it acts by its
// abort-connection option. The others stay down too, and after the
// user's Disable (the emulator then holds every drive to the motors being
// off) none is powered a second on.
TEST_F(MasterOnCanOpenBusTest, ADriveLostToAnSdoHangIsNotLeftEnabled)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    SetStepTime(std::chrono::milliseconds(200));
    emulator.SetUnanswered(3, -1, -1);
    LogCapture log;
    master->Reset();
    EXPECT_TRUE(AwaitEvent([&] { return Drive(2)->lost.load(); }));
    EXPECT_TRUE(AwaitEvent([&] { return LogCapture::Contains(log.Take(), ERROR,
        "CANopen: Joint 0x03 did not switch off by its control word, stopping it by NMT"); }));
    EXPECT_TRUE(AwaitEvent([&] { return (emulator.StatusWord(3) & 0x6F) != 0x27; }));
    LetTheBusRun(emulator, 50);
    ExpectNoDriveEnabled(emulator);
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    master->EnableMotors(false);
    LetTheBusRun(emulator, 100);
    ExpectNoDriveEnabled(emulator);
}

// A drive that takes its transmit PDO 1 but never sends one is never set
// up, whatever it answers by SDO: Enable answers false naming it and
// powers no drive, at every attempt.
TEST_F(MasterOnCanOpenBusTest, ADriveThatNeverSendsTransmitPdo1IsNotSetUpAndEnablesNothing)
{
    emulator.SetTransmitPdoLength(3, 0);
    Start();
    LogCapture log;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        master->Reset();
        EXPECT_FALSE(master->EnableMotors(true));
        ExpectNoDriveEnabled(emulator);
        LetTheBusRun(emulator, 50);
        ExpectNoDriveEnabled(emulator);
        EXPECT_FALSE(protocol->IsMotorsEnabled());
    }
    const std::vector<std::string> errors = log.Texts(ERROR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& text) {
        return text.starts_with("CANopen: Joint 0x03 is not set up (");
    }));
}

// The robot enabled, its step time 200 ms, drive 4 without the
// abort-connection option (0x6007): a drive 4 that ignores its control words
// may stay enabled with the motors off.
void EnableWithDriveFourWithoutAbortOption(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    using namespace std::chrono_literals;
    emulator.SetAbort(4, 0x6007, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    emulator.SetValue(4, 0x6007, 0, 0);
    test.Start();
    test.WaitForMeasuredJoints();
    test.Enable();
    test.SetStepTime(200ms);
    emulator.AllowViolation(CanOpenNodeEmulator::Invariant::EnabledWhileMotorsOff,
                            "drive 4 ignores every control word and has no abort-connection option");
}

// After Enable a drive hangs on SDO (node 3; it took the abort-connection
// option at its set-up) and one ignores every control word (node 4; it
// refused the option and keeps its own: none), then Disable. Each is
// stopped by NMT once its control word went unconfirmed for one step time:
// the hung one switches off by its option, the ignoring one stays in
// operation enabled and is named, again while it lasts. Disable answers
// false naming it, and STATUS shows each drive as it reports itself. Once
// both obey again, Reset and Enable run the robot.
// The maker's newer-firmware drives stay enabled at Disable by design: a
// reset with the motors off follows it and walks them down.
void DrivesThatDoNotFollowDisable(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, bool makers)
{
    // The state (status word & 0x6F) a drive that follows is left in:
    // switch on disabled (they interpolate).
    constexpr int disabled = 0x40;
    using namespace std::chrono_literals;
    EnableWithDriveFourWithoutAbortOption(test, emulator);
    CanOpenProtocolTestSeam::SetStillEnabledRepeat(*test.protocol, 300ms);
    emulator.SetUnanswered(3, -1, -1);
    emulator.SetIgnoreControlWordsWhileEnabled(4, true);
    LogCapture log;
    if (makers) {
        EXPECT_TRUE(test.master->EnableMotors(false));
        EXPECT_FALSE(test.master->Reset());
    } else {
        EXPECT_FALSE(test.master->EnableMotors(false));
    }
    // Named by what is wrong: its NMT stop did not switch it off (not the state asked as its fault).
    EXPECT_EQ(test.protocol->OperationFailure(),
              "joint 0x04 is stopped by NMT and still reports operation_enabled (it did not switch off), a reset sets "
              "it up again");
    // The operation has returned: each drive's stop has ended.
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, node == 4 ? 0x27 : node == 3 ? 0x07 : disabled) << node;
        EXPECT_EQ(emulator.NmtState(node) == CanOpenNodeEmulator::STOPPED, node == 3 || node == 4) << node;
    }
    const std::string named =
        "CANopen: Joint 0x04 still reports operation_enabled after its NMT stop, the master cannot switch it off";
    std::vector<LogCapture::Entry> lines;
    EXPECT_TRUE(AwaitEvent([&] {
        const std::vector<LogCapture::Entry> taken = log.Take();
        lines.insert(lines.end(), taken.begin(), taken.end());
        return LogCapture::Count(lines, ERROR, named) >= 3;
    }));
    for (const std::string node : {"0x03", "0x04"})
        EXPECT_EQ(LogCapture::Count(lines, ERROR,
                                    "CANopen: Joint " + node +
                                        " did not switch off by its control word, stopping it by NMT"),
                  1)
            << node;
    EXPECT_EQ(LogCapture::Count(lines, ERROR,
                                "CANopen: Joint 0x03 still reports operation_enabled after its NMT stop, the master "
                                "cannot switch it off"),
              0);
    // STATUS: node 4 as it reports (enabled, but not ready: the master can
    // neither drive nor switch it off), the others not enabled.
    EXPECT_TRUE(AwaitEvent([&] {
        const DataTypes::RobotState state = test.Published();
        for (std::size_t joint = 0; joint < 6; ++joint)
            if ((state.jointErrorCodes[joint] == Velkor::Hardware::NotReady) != (joint == 3))
                return false;
        return true;
    })) << test.Published().jointErrorCodes[2] << " " << test.Published().jointErrorCodes[3];

    // An Enable before a reset is refused at once, naming the NMT stop: the
    // stopped drives hear nothing, so no walk waits on them or stops them again.
    log.Take();
    EXPECT_FALSE(test.master->EnableMotors(true));
    EXPECT_EQ(test.protocol->OperationFailure(), "joint 0x03 is stopped by NMT, a reset sets it up again");
    lines = log.Take();
    for (const std::string node : {"0x03", "0x04"}) {
        EXPECT_EQ(LogCapture::Count(lines, ERROR,
                                    "CANopen: Joint " + node +
                                        " did not switch off by its control word, stopping it by NMT"),
                  0)
            << node;
        EXPECT_EQ(LogCapture::Count(lines, ERROR,
                                    "CANopen: Joint " + node +
                                        " did not answer for its status word, its state stays as last reported"),
                  0)
            << node;
    }
    // Both obey again: Reset sets them up anew, and the robot runs. The
    // walks get their usual step time back: a loaded machine may take longer
    // than the short one to read the states of drives that follow.
    emulator.ClearUnanswered(3);
    emulator.SetIgnoreControlWordsWhileEnabled(4, false);
    test.SetStepTime(HardwareProtocolCANopen::STATE_STEP_TIME);
    test.Enable();
    EXPECT_EQ(test.protocol->OperationFailure(), "");
    EXPECT_GT(JogUntilMoved(test, emulator), 0);
    EXPECT_TRUE(test.master->EnableMotors(false));
    if (makers) {
        EXPECT_TRUE(test.master->Reset());
    }
    ExpectNoDriveEnabled(emulator);
}

TEST_F(MasterOnCanOpenBusTest, StandardDrivesThatDoNotFollowDisableAreStoppedByNmtAndNamed)
{
    DrivesThatDoNotFollowDisable(*this, emulator, false);
}

TEST_F(MasterOnCanOpenBusTest, MakersDrivesThatDoNotFollowDisableAndResetAreStoppedByNmtAndNamed)
{
    UseMakersDrives(emulator);
    DrivesThatDoNotFollowDisable(*this, emulator, true);
}

// A drive in fault is named with what it reports before a walk resets the
// fault: the reset never passes over it in silence.
// Drive 4 ignores its control words and restarts while Disable walks it
// down, answering nothing since: its last report of operation enabled is of
// before its restart (which may or may not have kept its power stage), so
// it is stopped by NMT as a drive whose state is unknown, Disable answers
// false naming that, and no line calls it still enabled.
TEST_F(MasterOnCanOpenBusTest, ADriveThatRestartedSinceItsLastReportIsNotCalledStillEnabled)
{
    emulator.SetAbort(4, 0x6007, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    emulator.SetValue(4, 0x6007, 0, 0);
    Start();
    WaitForMeasuredJoints();
    Enable();
    CanOpenProtocolTestSeam::SetStillEnabledRepeat(*protocol, std::chrono::milliseconds(50));
    emulator.SetIgnoreControlWordsWhileEnabled(4, true);
    LogCapture log;
    std::future<bool> disabled = std::async(std::launch::async, [&] { return master->EnableMotors(false); });
    // Its walk down has begun when it restarts.
    std::vector<LogCapture::Entry> lines;
    ASSERT_TRUE(AwaitEvent([&] {
        const std::vector<LogCapture::Entry> taken = log.Take();
        lines.insert(lines.end(), taken.begin(), taken.end());
        return LogCapture::Contains(lines, INFO,
                                    "CANopen: Joint 0x04: Requested state change from operation_enabled to switched_on");
    }));
    emulator.SetUnanswered(4, -1, -1);
    emulator.Reboot(4);
    EXPECT_FALSE(disabled.get());
    // Named a few times over, were it still called enabled.
    const int syncs = emulator.Syncs();
    ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 50; }));
    const std::vector<LogCapture::Entry> taken = log.Take();
    lines.insert(lines.end(), taken.begin(), taken.end());
    const auto restart = std::find(lines.begin(), lines.end(),
                                   LogCapture::Entry{ERROR, "CANopen: Joint 0x04 lost (it restarted), motion needs a reset"});
    ASSERT_NE(restart, lines.end());
    // On a machine that held the test past the walk's step time the stop
    // came before the restart; what comes after the restart is judged either way.
    const std::vector<LogCapture::Entry> after(restart, lines.end());
    EXPECT_EQ(LogCapture::Count(after, ERROR,
                                "CANopen: Joint 0x04 still reports operation_enabled after its NMT stop, the master "
                                "cannot switch it off"),
              0);
    if (LogCapture::Contains(after, ERROR,
                             "CANopen: Joint 0x04 restarted and has not reported its state since, stopping it by NMT: "
                             "the master cannot tell whether it switched off")) {
        EXPECT_EQ(protocol->OperationFailure(),
                  "joint 0x04 restarted and has not reported its state since, it is stopped by NMT, a reset sets it "
                  "up again");
    }
    emulator.ClearUnanswered(4);
    emulator.SetIgnoreControlWordsWhileEnabled(4, false);
}

// Drive 4 ignores its control words and has no abort-connection option:
// Disable stops it by NMT and it stays in operation enabled (named so).
void LeaveDriveFourEnabledByItsStop(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator)
{
    EnableWithDriveFourWithoutAbortOption(test, emulator);
    emulator.SetIgnoreControlWordsWhileEnabled(4, true);
    EXPECT_FALSE(test.master->EnableMotors(false));
    ASSERT_EQ(emulator.NmtState(4), CanOpenNodeEmulator::STOPPED);
    ASSERT_EQ(emulator.StatusWord(4) & 0x6F, 0x27);
}

// Then it restarts its communication (its power stage stays enabled) and
// answers nothing since. A Disable right after is refused naming the
// restart: the state it reported before (operation enabled, its NMT stop)
// is no state of it now, and no line calls it still enabled after its
// restart. Neither is a drive whose set-up began since, and whose state
// that set-up forgot, taken as off.
TEST_F(MasterOnCanOpenBusTest, ADisableAfterAnEnabledDriveRestartedNamesTheRestartNotItsOldState)
{
    ASSERT_NO_FATAL_FAILURE(LeaveDriveFourEnabledByItsStop(*this, emulator));
    emulator.SetUnanswered(4, -1, -1);
    LogCapture log;
    emulator.RestartCommunication(4);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(3)->restartedSinceReport.load(); }));
    EXPECT_FALSE(master->EnableMotors(false));
    const std::string failure = protocol->OperationFailure();
    EXPECT_TRUE(failure.starts_with("joint 0x04 restarted and has not reported its state since")) << failure;
    EXPECT_EQ(failure.find("operation_enabled"), std::string::npos) << failure;
    const std::vector<LogCapture::Entry> lines = log.Take();
    for (const LogCapture::Entry& line : lines)
        EXPECT_FALSE(line.level >= Velkor::Logging::WARN && line.text.find("Joint 0x04") != std::string::npos &&
                     line.text.find("operation_enabled") != std::string::npos)
            << line.text;
    // STATUS does not show it as a drive without error either.
    const int syncs = emulator.Syncs();
    EXPECT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 5; }));
    EXPECT_NE(Published().jointErrorCodes[3], JointErrorCode{});
    emulator.ClearUnanswered(4);
    emulator.SetIgnoreControlWordsWhileEnabled(4, false);
}

// While drive 4 stays in operation enabled after its stop, STATUS never
// gives it the error code of a drive without error (it is not ready: the
// master cannot drive or switch it off), and an Enable is refused naming
// the state it reports.
TEST_F(MasterOnCanOpenBusTest, ADriveStillEnabledAfterItsStopIsNamedByItsStateAndNotShownWithoutError)
{
    ASSERT_NO_FATAL_FAILURE(LeaveDriveFourEnabledByItsStop(*this, emulator));
    const auto codeWhileEnabled = [&] {
        const int syncs = emulator.Syncs();
        EXPECT_TRUE(AwaitEvent([&] { return emulator.Syncs() > syncs + 5; }));
        EXPECT_EQ(emulator.StatusWord(4) & 0x6F, 0x27);
        return Published().jointErrorCodes[3];
    };
    EXPECT_NE(codeWhileEnabled(), JointErrorCode{});
    EXPECT_FALSE(master->EnableMotors(true));
    const std::string failure = protocol->OperationFailure();
    EXPECT_TRUE(failure.starts_with("joint 0x04 ")) << failure;
    EXPECT_NE(failure.find("operation_enabled"), std::string::npos) << failure;
    EXPECT_NE(codeWhileEnabled(), JointErrorCode{});
    emulator.SetIgnoreControlWordsWhileEnabled(4, false);
}

TEST_F(MasterOnCanOpenBusTest, AFaultIsNamedBeforeAWalkResetsIt)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    master->EnableMotors(false);
    emulator.LeaveOperationEnabled(3, CanOpenNodeEmulator::FAULT);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(2)->driveState.load() == AxisModuleCanOpen::Fault; }));
    LogCapture log;
    Enable();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CANopen: Joint 0x03 reports fault (status word 0x0218, error register 0x00), "
                                     "resetting it"));
}

// ---- the bus never stops ----

// Drives in a cyclic mode that fault after 3 SYNC periods without a SYNC
// (the cycle is 10 ms), as many drives watch their bus clock.
// Each drive faults when `missed` SYNC periods (10 ms at the tests' cycle)
// pass without a SYNC.
void WatchSyncs(CanOpenNodeEmulator& emulator, int missed = 3)
{
    for (int node = 1; node <= 6; ++node)
        emulator.SetSyncWatchdog(node, missed, std::chrono::milliseconds(10));
}
void ExpectNoSyncWatchdogFault(CanOpenNodeEmulator& emulator)
{
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.SyncWatchdogFaults(node), 0) << node;
}

// Every operation keeps SYNC and the held drives' set-points going: none of
// the drives watching their SYNC faults, and each is where the master left it.
TEST_F(MasterOnCanOpenBusTest, DrivesWatchingTheirSyncFaultThroughNoOperation)
{
    WatchSyncs(emulator);
    // The period is optional: a drive without it is driven all the same.
    emulator.SetAbort(1, 0x1006, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    LogCapture log;
    Start();
    // The operations' own pauses last as long as they say.
    protocol->SetSleepFunction([](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); });
    WaitForMeasuredJoints();
    Enable();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::WARN,
                                     "CANopen: Node 0x01: object 0x1006:0 refused (abort 0x06020000), it does not "
                                     "know the SYNC period"));
    // The period the drives watch by: the master's cycle time.
    for (int node = 2; node <= 6; ++node)
        EXPECT_EQ(emulator.Value(node, 0x1006, 0), 10'000u) << node;
    master->Reset(); // while enabled: the drives stay enabled
    master->EnableMotors(true);
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    ASSERT_NO_FATAL_FAILURE(Enable());
    master->EnableMotors(false);
    ASSERT_NO_FATAL_FAILURE(Enable());
    master->ReferenceJoint(Velkor::Kinematic::AxisType::Robot, 1);
    EXPECT_TRUE(AwaitEvent([&] { return Drive(1)->m_IsReferenced.load(); }));
    ASSERT_NO_FATAL_FAILURE(Enable());
    EXPECT_TRUE(master->ResetAllJointsToZero());
    ASSERT_NO_FATAL_FAILURE(Enable());
    LetTheBusRun(emulator, 10);
    ExpectNoSyncWatchdogFault(emulator);
    EXPECT_TRUE(protocol->IsMotorsEnabled());
}

// A drive that reboots and answers every request in 200 ms takes seconds to
// set up again: meanwhile the other drives keep their SYNC and stand
// enabled, and the I/O node's inputs come in.
TEST_F(MasterOnCanOpenBusTest, WhileARebootedSlowDriveIsSetUpTheBusRunsOn)
{
    // A set-up that held the SYNCs would hold them for its answers, 200 ms
    // each: ten periods tell that from a loaded machine's late tick.
    WatchSyncs(emulator, 10);
    Start();
    WaitForMeasuredJoints();
    Enable();
    emulator.SetSdoAnswerTime(3, std::chrono::milliseconds(200));
    emulator.Reboot(3);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(2)->setupState.load() == CanOpenModule::SetupState::SettingUp; }));
    emulator.SetInputs(IO_NODE, 0x01);
    EXPECT_TRUE(AwaitEvent([&] { return Published().digitalInputs[20]; }));
    EXPECT_EQ(Drive(2)->setupState.load(), CanOpenModule::SetupState::SettingUp) << "the set-up ended before";
    emulator.SetInputs(IO_NODE, 0x00);
    EXPECT_TRUE(AwaitEvent([&] { return !Published().digitalInputs[20]; }));
    EXPECT_TRUE(WaitUntil([&] { return Drive(2)->setupState.load() != CanOpenModule::SetupState::SettingUp; },
                          std::chrono::seconds(60)));
    for (int node : {1, 2, 4, 5, 6})
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << node;
    ExpectNoSyncWatchdogFault(emulator);
}

// The nodes are silent when the bus opens and boot while the master closes
// the silent link: the start-up under way ends there, the link closes, and
// the reconnect sets every node up again, its PDOs mapped, whatever the cut
// start-up had written to it. Reset and Enable then run every drive.
TEST_P(MasterOnEitherDrivesTest, NodesBootingWhileTheSilentBusIsClosedAreSetUpAfterTheReconnect)
{
    using namespace std::chrono_literals;
    for (int node = 1; node <= 6; ++node)
        emulator.PowerOff(node);
    emulator.PowerOff(IO_NODE);
    MakeMaster();
    LogCapture log;
    // The main loop's part: it connects the bus whenever it is not connected.
    std::atomic<bool> closed{false};
    std::jthread mainLoop([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!protocol->Connecting() && !protocol->GetConnectionStatus()) {
                closed = true;
                protocol->StartConnect(0ms);
            }
            std::this_thread::sleep_for(25ms);
        }
    });
    ASSERT_TRUE(AwaitEvent([&] {
        return LogCapture::Contains(log.Take(), INFO, "CANopen: Connection timed out, disconnecting");
    }));
    for (int node = 1; node <= 6; ++node)
        emulator.PowerOn(node);
    emulator.PowerOn(IO_NODE);
    ASSERT_TRUE(AwaitEvent([&] { return closed.load(); }));
    ASSERT_TRUE(AwaitEvent([&] {
        for (unsigned n = 0; n < 6; ++n)
            if (Drive(n)->setupState.load() != CanOpenModule::SetupState::Ready)
                return false;
        return protocol->GetModuleLists()->dio.at(0)->setupState.load() == CanOpenModule::SetupState::Ready;
    }));
    mainLoop.request_stop();
    mainLoop.join();
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(emulator.Value(node, 0x1800, 1), 0x180u + static_cast<std::uint32_t>(node)) << node;
        EXPECT_EQ(emulator.Value(node, 0x1A00, 2), 0x60640020u) << node;
    }
    WaitForMeasuredJoints();
    Enable();
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << node;
    JogUntilMoved(*this, emulator);
}

// A drive whose transmit PDO 1 goes off while it runs operational (its
// heartbeat goes on) is lost, and the next Reset sets it up again: its PDO
// mapped anew, Enable runs every drive.
TEST_F(MasterOnCanOpenBusTest, ADriveLeftWithItsTransmitPdoOffIsSetUpAgainByTheNextReset)
{
    Start();
    WaitForMeasuredJoints();
    Enable();
    ASSERT_TRUE(AwaitEvent([&] { return Drive(1)->lastHeartbeat.load() != 0; }));
    LogCapture log;
    emulator.SetValue(2, 0x1800, 1, 0x80000182u);
    ASSERT_TRUE(AwaitEvent([&] { return Drive(1)->lost.load(); }));
    EXPECT_FALSE(protocol->IsMotorsEnabled());
    EXPECT_EQ(emulator.NmtState(2), CanOpenNodeEmulator::OPERATIONAL);

    WaitForMeasuredJoints();
    Enable();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: Setting up joint 0x02"));
    EXPECT_EQ(emulator.Value(2, 0x1800, 1), 0x182u);
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << node;
    JogUntilMoved(*this, emulator);
}

// Drives whose SDO server drops a request that comes less than 2 ms after
// the one before (as real drives do): the bus start sets every drive up,
// the cycle publishes and sends SYNC all along, and Enable answers success
// with every drive enabled. Each drive dropped at most one request, the
// first that came that close, which went again; from then on its requests
// went the spacing apart.
TEST_F(MasterOnCanOpenBusTest, DrivesDroppingRequestsUnder2MsApartStartAndEnableWhileTheCycleRuns)
{
    for (int node = 1; node <= 6; ++node)
        emulator.SetSdoRequestGap(node, std::chrono::milliseconds(2));
    MakeMaster();
    const auto setUp = [&] {
        for (unsigned n = 0; n < 6; ++n)
            if (Drive(n)->setupState.load() != CanOpenModule::SetupState::Ready)
                return false;
        return true;
    };
    const std::uint64_t published = watch->Publications();
    std::uint64_t publishedWhileStarting = 0;
    const auto started = std::chrono::steady_clock::now();
    protocol->StartConnect(std::chrono::milliseconds(0));
    ASSERT_TRUE(AwaitEvent([&] {
        if (protocol->Connecting())
            publishedWhileStarting = watch->Publications() - published;
        return !protocol->Connecting() && setUp();
    })) << "the bus start did not end";
    const auto busStart = std::chrono::steady_clock::now() - started;
    EXPECT_GT(publishedWhileStarting, 0u) << "the cycle published nothing while the bus started";
    EXPECT_FALSE(Failed()) << StateSingleton::m_Instance.GetSeriousFailReason();
    WaitForMeasuredJoints();

    master->Reset();
    const std::uint64_t beforeEnable = watch->Publications();
    const auto enabling = std::chrono::steady_clock::now();
    std::future<bool> enable = std::async(std::launch::async, [&] { return master->EnableMotors(true); });
    EXPECT_TRUE(GetWithin(enable)) << protocol->OperationFailure();
    const auto enableTime = std::chrono::steady_clock::now() - enabling;
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(emulator.StatusWord(node) & 0x6F, 0x27) << node;
    // The cycle goes on publishing after it.
    EXPECT_TRUE(AwaitEvent([&] { return watch->Publications() > beforeEnable + 2; }));
    for (int node = 1; node <= 6; ++node) {
        const int dropped = emulator.CloseSdoRequestsDropped(node);
        EXPECT_LE(dropped, 1) << node;
        EXPECT_EQ(protocol->sdo.Spaced(node), dropped == 1) << node;
    }
    std::printf("[ figures  ] six drives dropping requests under 2 ms apart: bus start %lld ms, Enable %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(busStart).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(enableTime).count()));
}

// ---- every way out: the drives stopped before the link closes ----

// The drives give up the master's heartbeat consumer: once the link is
// closed nothing but the master's stop can have switched them off.
void WithoutHeartbeatConsumers(CanOpenNodeEmulator& emulator)
{
    for (int node = 1; node <= 6; ++node)
        emulator.SetAbort(node, 0x1016, 1, CanOpenNodeEmulator::ABORT_NO_OBJECT);
}

// Whether `lines` hold the closing line of the end `why`, naming the drives
// still reporting operation enabled (`enabled`, empty for none) and those
// last seen off.
bool SaysClosing(const std::vector<LogCapture::Entry>& lines, const std::string& why, const std::string& enabled,
                 const std::string& off)
{
    if (enabled.empty())
        return LogCapture::Contains(lines, INFO, "CANopen: The link closes (" + why + "); joints last seen off:" + off);
    return LogCapture::Contains(lines, ERROR,
                                "CANopen: The link closes (" + why +
                                    ") with joints still reporting operation_enabled:" + enabled +
                                    "; last seen off:" + off);
}

// The end of the process after Enable, idle or mid-Move: every drive is
// walked down before the link closes, within the end's bound; drive 3,
// which ignores its control words and takes no abort-connection option, is
// stopped by NMT and named in the last lines.
void TheEndWalksEveryDriveDown(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator, bool moving)
{
    WithoutHeartbeatConsumers(emulator);
    emulator.SetAbort(3, 0x6007, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    if (moving) {
        EnabledMidMove(test, emulator);
    } else {
        test.Start();
        test.WaitForMeasuredJoints();
        test.Enable();
    }
    test.SetStepTime(std::chrono::milliseconds(300));
    emulator.SetIgnoreControlWordsWhileEnabled(3, true);
    LogCapture log;
    EXPECT_TRUE(test.master->StopDevicesForExit(Velkor::RobotMaster::EXIT_STOP_BOUND));
    EXPECT_FALSE(test.protocol->GetConnectionStatus());
    for (int node = 1; node <= 6; ++node)
        if (node != 3) {
            EXPECT_NE(emulator.StatusWord(node) & 0x6F, 0x27) << "drive " << node << " enabled";
        }
    const std::vector<std::uint8_t> commands = emulator.NmtCommands(3);
    EXPECT_NE(std::find(commands.begin(), commands.end(), HardwareProtocolCANopen::ENTER_STOP), commands.end());
    const std::vector<LogCapture::Entry> lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, ERROR,
                                     "CANopen: Joint 0x03 still reports operation_enabled after its NMT stop, the "
                                     "master cannot switch it off"));
    EXPECT_TRUE(SaysClosing(lines, "the controller ends", " 0x03", " 0x01 0x02 0x04 0x05 0x06"))
        << ::testing::PrintToString(LogCapture::Texts(lines, ERROR));
}

TEST_P(MasterOnEitherDrivesTest, TheEndOfTheProcessWalksEveryIdleDriveDownAndNamesTheOneItCannot)
{
    TheEndWalksEveryDriveDown(*this, emulator, false);
}

TEST_P(MasterOnEitherDrivesTest, TheEndOfTheProcessMidMoveWalksEveryDriveDownAndNamesTheOneItCannot)
{
    TheEndWalksEveryDriveDown(*this, emulator, true);
}

// The frames of the master from `from` on: the SYNCs the bus had carried
// before its first stop frame (a control word to a drive, an NMT stop) and
// before its NMT stop of every node; -1 for none.
struct StopFrames {
    int firstStop = -1;
    int stopAll = -1;
};
StopFrames FindStopFrames(const std::vector<CanOpenNodeEmulator::MasterFrame>& frames, std::size_t from)
{
    StopFrames found;
    for (std::size_t k = from; k < frames.size(); ++k) {
        const CanOpenNodeEmulator::MasterFrame& frame = frames[k];
        const bool nmtStop = frame.id == 0x000 && frame.bytes[0] == HardwareProtocolCANopen::ENTER_STOP;
        bool controlWord = false;
        for (int node = 1; node <= 6; ++node)
            controlWord = controlWord || frame.IsControlWord(node);
        if (found.firstStop < 0 && (nmtStop || controlWord))
            found.firstStop = frame.syncsBefore;
        if (nmtStop && frame.bytes[1] == 0)
            found.stopAll = frame.syncsBefore;
    }
    return found;
}

// Another node's NMT frame mid-Move (the serious failure "79 alien CAN
// msg"): the drives are walked down within a few cycles of it, without the
// main loop, while the SYNCs and the master's heartbeat go on; every node is
// stopped by NMT before the link closes, and the closing line says which
// drives were last seen off. No drive is left enabled, none takes a step.
void AnOutsideNmtFrameMidMove(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator,
                              const FakeCanInterface::CanMessage& frame)
{
    EnabledMidMove(test, emulator);
    LogCapture log;
    const std::size_t framesBefore = emulator.MasterFrames().size();
    const int beatsBefore = emulator.HeartbeatsOf(HardwareProtocolCANopen::MASTER_NODE_ID);
    const int syncsBefore = emulator.Syncs();
    const auto sent = std::chrono::steady_clock::now();
    emulator.SendAsAnotherNode(frame);
    ASSERT_TRUE(AwaitEvent([&] { return !test.master->m_moveToIpo.m_Running.load(); }));
    test.RecordProperty("move_ended_ms_after_the_frame",
                        std::to_string(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count()));
    ASSERT_TRUE(AwaitEvent([&] { return MasterOnCanOpenBusTest::Failed(); }));
    // Nothing of the main loop runs here: the cycle starts the stop itself.
    ASSERT_TRUE(AwaitEvent([&] { return !test.protocol->GetConnectionStatus(); }));
    // The Move ended with its error at the failure's first tick, before the
    // close, without a Reset; the state shows no enabled robot.
    EXPECT_FALSE(test.master->m_moveToIpo.m_Running.load());
    EXPECT_EQ(test.master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    ExpectNoDriveEnabled(emulator);
    const std::string shown = test.Published().errorText;
    test.RecordProperty("state_shown", shown);
    EXPECT_NE(shown, "operation_enabled");
    EXPECT_NE(shown, "NoError");

    const StopFrames stop = FindStopFrames(emulator.MasterFrames(), framesBefore);
    ASSERT_GE(stop.firstStop, 0) << "no stop frame";
    test.RecordProperty("stop_began_syncs_after_the_frame", stop.firstStop - syncsBefore);
    EXPECT_LE(stop.firstStop, syncsBefore + 10) << "the stop began " << stop.firstStop - syncsBefore
                                                << " SYNCs after the frame";
    ASSERT_GE(stop.stopAll, 0) << "no NMT stop of every node";
    EXPECT_GT(stop.stopAll, syncsBefore) << "no SYNC while the drives were stopped";
    // The master's heartbeat goes on while the stop lasts, seen where it
    // lasted more than twice the heartbeat's period.
    const auto stopTime = std::chrono::milliseconds((stop.stopAll - syncsBefore) * test.protocol->CycleTimeMS.load());
    if (stopTime > 2 * CanOpenProtocolTestSeam::MASTER_HEARTBEAT_PERIOD) {
        EXPECT_GT(emulator.HeartbeatsOf(HardwareProtocolCANopen::MASTER_NODE_ID), beatsBefore);
    }
    const std::vector<LogCapture::Entry> lines = log.Take();
    EXPECT_TRUE(SaysClosing(lines, "a serious failure", "", " 0x01 0x02 0x03 0x04 0x05 0x06"))
        << ::testing::PrintToString(LogCapture::Texts(lines, INFO));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "IPO:    Stopping Program by ERROR, reason: Serious failure 79 alien CAN msg"))
        << ::testing::PrintToString(LogCapture::Texts(lines, INFO));
}

TEST_P(MasterOnEitherDrivesTest, AnOutsideNmtStopOfOneDriveMidMoveWalksTheOthersDownAtOnceWhileSyncGoesOn)
{
    AnOutsideNmtFrameMidMove(*this, emulator, FakeCanInterface::Frame(0x000, {0x02, 0x03}));
}

TEST_P(MasterOnEitherDrivesTest, AnOutsideResetOfEveryNodeMidMoveStopsTheDrivesAtOnceWhileSyncGoesOn)
{
    AnOutsideNmtFrameMidMove(*this, emulator, FakeCanInterface::Frame(0x000, {0x82, 0x00}));
}

// An Enable is under way (drive 4 ignores it, the walks' step time is
// long) when an outside NMT stop puts the system into a serious failure:
// the Enable's walks up end at once, so the stop before the close begins
// within a few SYNCs instead of after the walk's step time, and no drive
// is left enabled.
TEST_F(MasterOnCanOpenBusTest, AnEnableUnderWayWhenASeriousFailureComesGivesWayToTheStopAtOnce)
{
    using namespace std::chrono_literals;
    Start();
    WaitForMeasuredJoints();
    master->Reset();
    SetStepTime(20s);
    emulator.SetIgnoreEnable(4, true);
    LogCapture log;
    std::future<bool> enabled = std::async(std::launch::async, [&] { return master->EnableMotors(true); });
    ASSERT_TRUE(AwaitEvent([&] {
        for (const int node : {1, 2, 3, 5, 6})
            if ((emulator.StatusWord(node) & 0x6F) != 0x27)
                return false;
        return true;
    }));
    const std::size_t framesBefore = emulator.MasterFrames().size();
    const int syncsBefore = emulator.Syncs();
    emulator.SendAsAnotherNode(FakeCanInterface::Frame(0x000, {0x02, 0x03}));
    ASSERT_TRUE(AwaitEvent([&] { return Failed(); }));
    ASSERT_TRUE(AwaitEvent([&] { return !protocol->GetConnectionStatus(); }));
    EXPECT_FALSE(enabled.get());
    ExpectNoDriveEnabled(emulator);
    const StopFrames stop = FindStopFrames(emulator.MasterFrames(), framesBefore);
    ASSERT_GE(stop.firstStop, 0) << "no stop frame";
    EXPECT_LE(stop.firstStop, syncsBefore + 10) << "the stop began " << stop.firstStop - syncsBefore
                                                << " SYNCs after the frame";
    // Drive 3, NMT-stopped by the other node, hears no SDO: its walk down
    // ends as its heartbeat says so, not after the step time.
    EXPECT_FALSE(LogCapture::Contains(
        log.Take(), ERROR, "CANopen: Joint 0x03 did not answer for its status word, its state stays as last reported"));
    emulator.SetIgnoreEnable(4, false);
}

// Another tool's control words 6, 7 and 0xF to drive 2 by SDO; returns when
// it sent the enabling one.
std::chrono::steady_clock::time_point ToolEnablesDrive2(CanOpenNodeEmulator& emulator)
{
    std::chrono::steady_clock::time_point enabling{};
    for (const std::uint8_t word : {0x06, 0x07, 0x0F}) {
        enabling = std::chrono::steady_clock::now();
        emulator.SendAsAnotherNode(FakeCanInterface::Frame(0x602, {0x2B, 0x40, 0x60, 0x00, word, 0x00, 0, 0}));
    }
    return enabling;
}

// A WARN or ERROR line naming drive 2 as enabled, or as of unknown state
// since another node wrote to it.
bool NamesDrive2EnabledOrUnknown(const LogCapture::Entry& line)
{
    const std::size_t unknown = line.text.find("state unknown: another node wrote to it after its last report:");
    const std::size_t enabled = line.text.find("still reporting operation_enabled:");
    const std::size_t seenOff = line.text.find("; last seen off:");
    const std::size_t at = line.text.find(" 0x02");
    return line.level >= Velkor::Logging::WARN && at != std::string::npos &&
           ((unknown != std::string::npos && at > unknown) ||
            (enabled != std::string::npos && at > enabled && at < seenOff) ||
            line.text.find("Joint 0x02 still reports operation_enabled") != std::string::npos);
}

// Drive 2 1.5 s after the tool's enabling write (`enabling`): not in
// operation enabled then, as the emulated drive was, or named by then as
// enabled or unknown (`lines`: those logged since before the tool wrote).
// Nothing on the bus marks that time once the link has closed: the test
// waits until it has passed.
void JudgeDrive2AfterTheTool(MasterOnCanOpenBusTest& test, CanOpenNodeEmulator& emulator,
                             std::chrono::steady_clock::time_point enabling, LogCapture& log,
                             std::vector<LogCapture::Entry> lines)
{
    const auto judged = enabling + std::chrono::milliseconds(1500);
    std::this_thread::sleep_until(judged);
    for (LogCapture::Entry& line : log.Take())
        lines.push_back(std::move(line));
    const bool enabled = emulator.EnabledAt(2, judged);
    const bool named = std::any_of(lines.begin(), lines.end(), [&](const LogCapture::Entry& line) {
        return line.at <= judged && NamesDrive2EnabledOrUnknown(line);
    });
    test.RecordProperty("drive_2_1500_ms_after_the_enabling_write",
                        !enabled ? "not enabled" : (named ? "enabled, named" : "enabled, unnamed"));
    EXPECT_TRUE(!enabled || named) << "drive 2 enabled 1.5 s after the tool's write, unnamed: "
                                   << ::testing::PrintToString(LogCapture::Texts(lines, Velkor::Logging::INFO));
}

// After Disable another tool enables drive 2 by SDO (control words 6, 7,
// 0xF): the master takes the tool's requests as another master's (the
// serious failure "79 alien CAN msg") and reads the bus on, so drive 2 is
// not left in operation enabled, whoever powered it; neither are the
// maker's drives that Disable leaves enabled. Drive 2 stops by itself
// neither when the master is gone nor when it is stopped by NMT: only the
// master's stop by its control word, after its report, switches it off. So
// it stays: 1.5 s after the tool's enabling write it is not enabled, or named.
TEST_P(MasterOnEitherDrivesTest, ADriveAnotherToolEnablesAfterDisableIsNotLeftEnabled)
{
    WithoutHeartbeatConsumers(emulator);
    emulator.SetValue(2, 0x6007, 0, 0);
    emulator.SetAbort(2, 0x6007, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    Start();
    WaitForMeasuredJoints();
    Enable();
    EXPECT_TRUE(master->EnableMotors(false));
    LogCapture log;
    const auto enabling = ToolEnablesDrive2(emulator);
    ASSERT_TRUE(AwaitEvent([&] { return Failed(); }));
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "79 alien CAN msg");
    ASSERT_TRUE(AwaitEvent([&] { return !protocol->GetConnectionStatus(); }));
    RecordProperty("drive_2_at_the_close", (emulator.StatusWord(2) & 0x6F) == 0x27 ? "enabled" : "not enabled");
    const std::vector<LogCapture::Entry> lines = log.Take();
    for (int node = 1; node <= 6; ++node)
        if ((emulator.StatusWord(node) & 0x6F) == 0x27) {
            EXPECT_TRUE(LogCapture::Contains(lines, ERROR,
                                             "CANopen: Joint 0x0" + std::to_string(node) +
                                                 " still reports operation_enabled after its NMT stop, the master "
                                                 "cannot switch it off"))
                << "drive " << node << " left enabled unnamed";
        }
    const std::vector<std::uint8_t> commands = emulator.NmtCommands(2);
    EXPECT_NE(std::find(commands.begin(), commands.end(), HardwareProtocolCANopen::ENTER_STOP), commands.end());
    JudgeDrive2AfterTheTool(*this, emulator, enabling, log, lines);
}

// The same tool, but drive 2 sends nothing more once the tool writes to it
// (its transmitter failed): it takes the tool's control words into
// operation enabled, and no report of it can show that before the close.
// At the close, and 1.5 s after the tool's enabling write, it is either not
// enabled or named as a drive whose state is unknown since another node
// wrote to it.
TEST_P(MasterOnEitherDrivesTest, ADriveAnotherToolEnablesUnheardAfterDisableIsNamedAtTheClose)
{
    WithoutHeartbeatConsumers(emulator);
    emulator.SetValue(2, 0x6007, 0, 0);
    emulator.SetAbort(2, 0x6007, 0, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    emulator.AllowViolation(CanOpenNodeEmulator::Invariant::EnabledWhileMotorsOff,
                            "drive 2, enabled by another tool, sends nothing the master could see it by");
    Start();
    WaitForMeasuredJoints();
    Enable();
    EXPECT_TRUE(master->EnableMotors(false));
    LogCapture log;
    emulator.SetMute(2, true);
    const auto enabling = ToolEnablesDrive2(emulator);
    ASSERT_TRUE(AwaitEvent([&] { return Failed(); }));
    ASSERT_TRUE(AwaitEvent([&] { return !protocol->GetConnectionStatus(); }));
    const std::vector<LogCapture::Entry> lines = log.Take();
    // The maker's drive 2, left enabled by Disable, is seen enabled before
    // it falls mute: that one is walked down.
    if ((emulator.StatusWord(2) & 0x6F) != 0x27) {
        RecordProperty("drive_2_at_the_close", "not enabled");
        EXPECT_EQ(GetParam(), CanOpenNodeEmulator::DriveKind::Maker);
    } else {
        const bool named = std::any_of(lines.begin(), lines.end(), NamesDrive2EnabledOrUnknown);
        RecordProperty("drive_2_at_the_close", named ? "enabled, named" : "enabled, unnamed");
        EXPECT_TRUE(named) << "drive 2 left enabled unnamed: "
                           << ::testing::PrintToString(LogCapture::Texts(lines, Velkor::Logging::INFO));
    }
    JudgeDrive2AfterTheTool(*this, emulator, enabling, log, lines);
    emulator.SetMute(2, false);
}

// The module lists are published anew mid-Move and another thread holds
// their lock right after (a reader preempted on a loaded machine): the
// cycle cannot take its copy of them and skips its exchanges, while its
// SYNCs go out (they need only the modules) and the cycle reads its reports
// from its own copy, waiting for nothing. Each drive stands at its last
// set-point through those SYNCs and is led back to the path by one tick's
// motion at a time: no drive steps, and the Move ends where it should. (The
// receive thread looks the modules up in those lists too and waits while
// they are held: the test allows it more than the default three cycles.)
TEST_F(MasterOnCanOpenBusTest, ModuleListsHeldAfterTheirPublicationMidMoveStepNoDriveWhileSyncGoesOn)
{
    busAttributes = "MissedReportLimit=\"50\"";
    HoldThreeTimesMidMove(*this, emulator, [&] {
        const int syncs = emulator.Syncs();
        const std::uint64_t from = CanOpenProtocolTestSeam::Exchanges(*protocol);
        const auto lists = CanOpenProtocolTestSeam::RepublishModuleListsAndHold(*protocol);
        ASSERT_TRUE(AwaitEvent([&] {
            return CanOpenProtocolTestSeam::Exchanges(*protocol) >= from + 3 && emulator.Syncs() >= syncs + 3;
        }));
    });
}

// ---- a freeze of the whole process ----

// The ends the motion interpreters report to the clients (EXECERROR ...).
std::mutex g_clientEventsMutex;
std::vector<std::pair<Velkor::CRIEventType, std::string>> g_clientEvents;
void RecordClientEvent(Velkor::CRIEventType event, int, int, const std::string&, const std::string& text)
{
    const std::lock_guard lock(g_clientEventsMutex);
    g_clientEvents.emplace_back(event, text);
}
std::vector<std::string> ExecErrors()
{
    const std::lock_guard lock(g_clientEventsMutex);
    std::vector<std::string> texts;
    for (const auto& [event, text] : g_clientEvents)
        if (event == Velkor::EXECERROR)
            texts.push_back(text);
    return texts;
}

// The process stopped mid-Move (SIGSTOP for longer than the reader's bound,
// then SIGCONT), here its cycle and its CAN reader held while frames come
// (the drives' heartbeats, and whatever `frozenEnough` waits for); then
// either the cycle runs a tick on the unread frames before the reader reads
// them (`cycleFirst`), or the reader has read them all before the cycle
// runs again.
void FreezeCycleAndReader(MasterOnCanOpenBusTest& test, bool cycleFirst, const std::function<bool()>& frozenEnough)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(test.watch->HoldCycle());
    {
        const auto stall = test.backend->StallReadingInScope(std::chrono::minutes(1));
        for (int node = 1; node <= 6; ++node)
            test.emulator.SendHeartbeat(node, 5);
        const auto bound = 10ms * HardwareProtocolCANopen::DEFAULT_MISSED_REPORT_LIMIT;
        ASSERT_TRUE(AwaitEvent(
            [&] { return test.protocol->m_CanInterface->ReaderLateness() > 2 * bound && frozenEnough(); }));
        if (cycleFirst) {
            const std::uint64_t spells = test.protocol->m_ReaderLateSpells.load();
            ASSERT_TRUE(test.watch->ReleaseCycle(1));
            // That tick found the frames unread: not the reader's lateness.
            EXPECT_FALSE(test.protocol->m_ReaderLate.load());
            EXPECT_EQ(test.protocol->m_ReaderLateSpells.load(), spells);
        }
    }
    ASSERT_TRUE(AwaitEvent([&] { return test.backend->LinkIdle(); }));
    test.watch->ReleaseCycle();
}

// Whichever of the two wakes first, the Move runs on to its end, and the
// reader is not taken as late.
TEST_P(MasterOnEitherDrivesTest, AFreezeOfTheWholeProcessMidMoveEndsAlikeWhicheverThreadWakesFirst)
{
    emulator.AllowViolation(CanOpenNodeEmulator::Invariant::SyncGap, "the test holds the cycle, and its SYNC");
    Start();
    WaitForMeasuredJoints();
    Enable();
    const std::array<float, 9> back{START[0], START[1], START[2], START[3], START[4], START[5], 0, 0, 0};
    for (const bool cycleFirst : {true, false}) {
        SCOPED_TRACE(cycleFirst ? "the cycle woke first" : "the reader woke first");
        const std::array<float, 9>& to = cycleFirst ? MOVE_END : back;
        StartMove(*this, to);
        if (cycleFirst)
            ASSERT_NO_FATAL_FAILURE(AwaitMidMove(*this, emulator, 10.0f));
        else
            ASSERT_TRUE(AwaitEvent([&] { return Degrees(emulator.Value(1, 0x6064, 0)) < MOVE_END[0] - 10.0f; }));
        ASSERT_NO_FATAL_FAILURE(FreezeCycleAndReader(*this, cycleFirst, [] { return true; }));
        ExpectMoveEnded(*this, emulator, to);
        EXPECT_NE(master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
    }
}

// Drives that fault while the process is stopped (their SYNC watchdog) end
// the Move with their fault, named to the client, whichever thread wakes
// first; the client is not told of a late reader.
TEST_P(MasterOnEitherDrivesTest, DrivesFaultingInAFreezeOfTheWholeProcessEndTheMoveWithTheirFault)
{
    emulator.AllowViolation(CanOpenNodeEmulator::Invariant::SyncGap, "the test holds the cycle, and its SYNC");
    WatchSyncs(emulator);
    Start();
    WaitForMeasuredJoints();
    master->m_moveToIpo.m_ResultCallback = &RecordClientEvent;
    for (const bool cycleFirst : {true, false}) {
        SCOPED_TRACE(cycleFirst ? "the cycle woke first" : "the reader woke first");
        Enable();
        {
            const std::lock_guard lock(g_clientEventsMutex);
            g_clientEvents.clear();
        }
        std::array<int, 6> faults{};
        for (int node = 1; node <= 6; ++node)
            faults[static_cast<std::size_t>(node - 1)] = emulator.SyncWatchdogFaults(node);
        // Far from its end either time (the first stopped it a few degrees on).
        StartMove(*this, MOVE_END);
        const int syncs = emulator.Syncs();
        ASSERT_TRUE(AwaitEvent([&] { return emulator.Syncs() >= syncs + 10; }));
        ASSERT_TRUE(master->m_moveToIpo.m_Running.load());
        ASSERT_NO_FATAL_FAILURE(FreezeCycleAndReader(*this, cycleFirst, [&] {
            for (int node = 1; node <= 6; ++node)
                if (emulator.SyncWatchdogFaults(node) == faults[static_cast<std::size_t>(node - 1)])
                    return false;
            return true;
        }));
        ASSERT_TRUE(AwaitEvent([&] { return !master->m_moveToIpo.m_Running.load(); }));
        EXPECT_EQ(master->m_moveToIpo.m_LastStopReason.load(), Velkor::Programs::IPO::ERROR);
        std::vector<std::string> errors;
        ASSERT_TRUE(AwaitEvent([&] { return !(errors = ExecErrors()).empty(); }));
        EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_TRUE(errors.front().starts_with("Hardware error fault (joint")) << errors.front();
        EXPECT_EQ(errors.front().find("reader"), std::string::npos) << errors.front();
    }
}

} // namespace
} // namespace VelkorTest
