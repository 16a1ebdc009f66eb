// The cycle's exchange: set-points, SYNC, I/O images, the PDO codec, the
// watchdogs of the transmit PDOs and of the bus.
#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CanOpenTestSupport.h"
#include "canopen/CanOpenDrive.h"
#include "support/BoundedThread.h"
#include "support/WaitUntil.h"
#include "foundation/CycleNotices.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/ExternalAxis.h"
#include "programs/CycleThread.h"
#include "support/OffsetClock.h"
#include "support/RunProgram.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::DigitalIOModuleCanOpen;
using Velkor::Hardware::ExternalAxis;
using Velkor::Logging::INFO;
using Profile = AxisModuleCanOpen::CANopenProfile;

constexpr std::uint16_t ENABLED = 0x0637;      // operation enabled
constexpr std::uint16_t INTERPOLATING = 0x1637; // and interpolation active
constexpr std::uint16_t SWITCHED_ON = 0x0233;

// Drives (nodes 1..) of a protocol of the chosen profile; the pauses are recorded.
class ExchangeTest : public DriveTest {
protected:
    void Use(Profile profile, int joints, bool pdos)
    {
        protocol = std::make_unique<HardwareProtocolCANopen>(link, profile);
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            std::lock_guard lock(pauseMutex);
            pauses.push_back(pause);
        });
        ReadJoints(joints);
        protocol->UsePDOs = pdos;
        // The drives here answer no status word: a walk gives up on them soon.
        CanOpenProtocolTestSeam::SetStateStepTime(*protocol, std::chrono::milliseconds(20));
    }
    // A transmit PDO 1 of the node: status word, position, error register, mode display.
    void Pdo1(int node, std::uint16_t status, std::int32_t position = 0, std::uint8_t errorRegister = 0,
              std::uint8_t mode = 7, CanMessage::time_point time = CanMessage::Clock::now())
    {
        const auto p = static_cast<std::uint32_t>(position);
        link->Receive(0x180 + node,
                      {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8),
                       static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                       static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24), errorRegister, mode},
                      time);
    }
    // Drive n set up for `profile`, enabled, with a fresh transmit PDO 1.
    void Ready(unsigned n, Profile profile, std::uint16_t status = INTERPOLATING)
    {
        Drive(n)->profile = profile;
        SetState(n, status);
        Pdo1(static_cast<int>(n) + 1, status);
    }
    // The frames of one cycle; the master's heartbeat, which its own thread
    // sends whenever it is due, is not one of them.
    std::vector<CanMessage> Cycle()
    {
        protocol->SetJoints(state);
        std::vector<CanMessage> frames = link->TakeWritten();
        std::erase_if(frames, [](const CanMessage& frame) {
            return frame.GetId().GetId() == 0x700 + HardwareProtocolCANopen::MASTER_NODE_ID;
        });
        return frames;
    }
    // The frames to that identifier of the cycles until one is written (a
    // node's requests go at least the SDO spacing apart).
    std::vector<CanMessage> CyclesUntilWrittenTo(int id)
    {
        std::vector<CanMessage> frames;
        EXPECT_TRUE(WaitUntil(
            [&] {
                frames = FramesTo(Cycle(), id);
                return !frames.empty();
            },
            HANG_BOUND));
        return frames;
    }
    std::shared_ptr<DigitalIOModuleCanOpen> Io(unsigned i)
    {
        return std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(protocol->GetDigitalIOModule(i));
    }

    DataTypes::RobotState state;
};

TEST_F(ExchangeTest, AnInterpolatingDriveGetsItsPositionByPdoAndTheHandshakeWhenItIsNotRunning)
{
    Use(AxisModuleCanOpen::IPO, 1, true);
    Ready(0, AxisModuleCanOpen::IPO);
    Drive(0)->controlWord = 0x001F;
    state.jointsSetPoint[0] = 1.5f;
    std::vector<CanMessage> frames = Cycle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].GetId().GetId(), 0x201);
    EXPECT_EQ(Data(frames[0]), (Bytes{0xD0, 0x07, 0x00, 0x00}));

    Drive(0)->m_GearZero = 0.0;
    state.jointsSetPoint[0] = -0.0015f;
    frames = Cycle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Data(frames[0]), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    // Outside 32 bits the set-point saturates; a value that is no number sends nothing.
    state.jointsSetPoint[0] = 1e10f;
    EXPECT_EQ(Data(Cycle().at(0)), (Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
    state.jointsSetPoint[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(Cycle().empty());

    protocol->SendSync();
    frames = link->TakeWritten();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].GetId().GetId(), 0x080);
    EXPECT_EQ(frames[0].GetLength(), 0u);

    // Not running: each control word of the start written once, the next
    // only once the drive confirmed the one before; meanwhile the drive is
    // held where it stands, and the cycle never pauses. Where it stands is
    // known only by a report after the SYNC that gave it its last
    // set-point: until one is read, it is sent none.
    state.jointsSetPoint[0] = 0.0f;
    Drive(0)->controlWord = 0x011F;
    Drive(0)->Owner().Rest();
    TakePauses();
    frames = Cycle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Writes({frames[0]}), (std::vector<Write>{{0x6040, 0, 0x000F}}));
    protocol->SendSync();
    link->TakeWritten();
    Pdo1(1, ENABLED, -5);
    frames = Cycle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].GetId().GetId(), 0x201);
    EXPECT_EQ(Data(frames[0]), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_TRUE(FramesTo(Cycle(), 0x601).empty()) << "written again before it was confirmed";
    link->Receive(0x581, {0x60, 0x40, 0x60, 0x00, 0, 0, 0, 0});
    frames = CyclesUntilWrittenTo(0x601);
    EXPECT_EQ(Writes(frames), (std::vector<Write>{{0x6040, 0, 0x001F}}));
    link->Receive(0x581, {0x60, 0x40, 0x60, 0x00, 0, 0, 0, 0});
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_TRUE(FramesTo(Cycle(), 0x601).empty()) << "written again before interpolation was reported";
    // Reported active: the set-points go out again.
    Pdo1(1, INTERPOLATING, -5);
    frames = Cycle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Data(frames[0]), (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(TakePauses(), (std::vector<std::chrono::microseconds>{}));
}

// The cycle's exchange waits for no lock of another thread: while an
// operation holds the module lists, or the receive thread the SDO channels'
// books, the tick runs to its end and its set-point goes out.
TEST_F(ExchangeTest, TheExchangeGoesOnWhileAnotherThreadHoldsTheModuleListsOrTheSdoChannels)
{
    Use(AxisModuleCanOpen::IPO, 1, true);
    Ready(0, AxisModuleCanOpen::IPO);
    state.jointsSetPoint[0] = 1.5f;
    // The cycle's first exchange takes its copy of the lists.
    ASSERT_EQ(FramesTo(Cycle(), 0x201).size(), 1u);
    for (const bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "module lists held" : "SDO channels held");
        std::unique_lock<Velkor::PriorityInheritanceMutex> listsHeld;
        std::unique_lock<std::mutex> channelsHeld;
        if (lists)
            listsHeld = CanOpenProtocolTestSeam::LockModuleLists(*protocol);
        else
            channelsHeld = CanOpenProtocolTestSeam::LockSdoChannels(*protocol);
        auto tick = std::async(std::launch::async, [this] { return FramesTo(Cycle(), 0x201).size(); });
        const bool ended = tick.wait_for(HANG_BOUND) == std::future_status::ready;
        if (lists)
            listsHeld.unlock();
        else
            channelsHeld.unlock();
        EXPECT_TRUE(ended) << "the exchange waited for the other thread's lock";
        EXPECT_EQ(tick.get(), 1u);
    }
}

// Every entry into operation enabled starts a fresh delivery: a drive that
// left operation enabled and came back between two cycles (walked while the
// cycle was held) is held where it reports it stands now, never at the
// set-point it took before.
TEST_F(ExchangeTest, AnEntryIntoOperationEnabledBetweenTwoCyclesStartsAFreshDelivery)
{
    Use(AxisModuleCanOpen::IPO, 1, true);
    Drive(0)->profile = AxisModuleCanOpen::IPO;
    Drive(0)->controlWord = 0x000F; // enabled, its interpolation not started
    Pdo1(1, ENABLED, 2000);
    state.jointsSetPoint[0] = 1.5f;
    EXPECT_EQ(Data(FramesTo(Cycle(), 0x201).at(0)), (Bytes{0xD0, 0x07, 0x00, 0x00}));
    EXPECT_EQ(Data(FramesTo(Cycle(), 0x201).at(0)), (Bytes{0xD0, 0x07, 0x00, 0x00}));

    // Switched on, zeroed and enabled again before the next cycle.
    Pdo1(1, 0x0233, 500);
    Pdo1(1, ENABLED, 500);
    EXPECT_EQ(Data(FramesTo(Cycle(), 0x201).at(0)), (Bytes{0xF4, 0x01, 0x00, 0x00}));
}

// ---- the drives the cycle drives: their reports and their following ----

// Interpolating drives (nodes 1..) that stand where they take a set-point at
// the SYNC and report it at that SYNC: increments of joint units at
// GearScale 1000 and GearZero 500, one cycle's motion of each joint at its
// velocity limit 500 increments (125 units/s, 4 ms cycle).
class DrivenTest : public ExchangeTest {
protected:
    static constexpr std::int32_t CYCLE_MOTION = 500;

    void Drive(int joints)
    {
        Use(AxisModuleCanOpen::IPO, joints, true);
        std::array<double, HardwareProtocolCANopen::JOINT_SLOTS> limits{};
        limits.fill(125.0);
        protocol->SetJointVelocityLimits(limits);
        at.assign(static_cast<std::size_t>(joints), 500);
        path.assign(static_cast<std::size_t>(joints), 500);
        taken.assign(static_cast<std::size_t>(joints), {});
        for (unsigned n = 0; n < static_cast<unsigned>(joints); ++n) {
            ExchangeTest::Drive(n)->profile = AxisModuleCanOpen::IPO;
            ExchangeTest::Drive(n)->controlWord = 0x001F;
            ExchangeTest::Drive(n)->setupState = Velkor::Hardware::CanOpenModule::SetupState::Ready;
            Pdo1(static_cast<int>(n) + 1, INTERPOLATING, 500);
        }
    }
    // The drives of a tick that act otherwise (bit n: drive n + 1).
    struct Odd {
        unsigned silent = 0;   // take nothing, say nothing (cut off the bus)
        unsigned mute = 0;     // take their set-point, say nothing
        unsigned contrary = 0; // report `status`
        std::uint16_t status = 0;
        unsigned blocked = 0; // take their set-point but stay
        unsigned late = 0;    // report at the SYNC, read only by ReadLateReports
        bool noSync = false;  // another thread holds the modules: no SYNC goes out
    };
    // One cycle: the path moved by `motion` increments for every joint, the
    // set-points sent, the SYNC, and the drives' reports. The number of
    // set-points sent.
    int Tick(std::int32_t motion) { return Tick(motion, Odd{}); }
    int Tick(std::int32_t motion, const Odd& odd)
    {
        const unsigned silent = odd.silent;
        const unsigned contrary = odd.contrary;
        const unsigned blocked = odd.blocked;
        const std::uint16_t status = odd.status;
        for (std::size_t n = 0; n < path.size(); ++n) {
            path[n] += motion;
            state.jointsSetPoint[n] = static_cast<float>(path[n] - 500) / 1000.0f;
        }
        const std::vector<CanMessage> frames = Cycle();
        if (odd.noSync) {
            std::promise<void> held;
            std::promise<void> release;
            BoundedThread holder([&] {
                const auto lock = protocol->LockModules();
                held.set_value();
                release.get_future().wait_for(HANG_BOUND);
            });
            held.get_future().wait_for(HANG_BOUND);
            protocol->SendSync();
            release.set_value();
        } else {
            protocol->SendSync();
        }
        EXPECT_EQ(FramesTo(link->TakeWritten(), 0x080).size(), odd.noSync ? 0u : 1u);
        int sent = 0;
        for (std::size_t n = 0; n < at.size(); ++n) {
            const std::vector<CanMessage> setPoints = FramesTo(frames, 0x201 + static_cast<int>(n));
            // Without a SYNC the set-point waits in the drive, and the next replaces it.
            if (odd.noSync) {
                sent += setPoints.empty() ? 0 : 1;
                continue;
            }
            const bool quiet = (silent >> n & 1u) != 0;
            if (!setPoints.empty()) {
                ++sent;
                const std::int32_t target = setPoints.back().GetByte(0) | setPoints.back().GetByte(1) << 8 |
                                            setPoints.back().GetByte(2) << 16 | setPoints.back().GetByte(3) << 24;
                if (!quiet) {
                    taken[n].push_back({at[n], target});
                    if ((blocked >> n & 1u) == 0)
                        at[n] = target;
                }
            }
            if (quiet || (odd.mute >> n & 1u) != 0)
                continue;
            const std::uint16_t reported = (contrary >> n & 1u) != 0 ? status : INTERPOLATING;
            if ((odd.late >> n & 1u) == 0) {
                Pdo1(static_cast<int>(n) + 1, reported, at[n]);
                continue;
            }
            // On the bus now; the receive thread is behind from the first one on.
            const CanMessage::time_point came = CanMessage::Clock::now();
            if (unread.empty())
                link->BehindUntil(came);
            unread.push_back({static_cast<int>(n) + 1, reported, at[n], came});
        }
        return sent;
    }
    // The receive thread catches up: the late reports are handed on, each
    // with the time it came on the bus.
    void ReadLateReports()
    {
        for (const Unread& report : unread)
            Pdo1(report.node, report.status, report.position, 0, 7, report.came);
        unread.clear();
        link->BehindUntil({});
    }
    // No set-point a drive took lies further than one cycle's motion from
    // where it stood.
    void ExpectNoStep()
    {
        for (std::size_t n = 0; n < taken.size(); ++n)
            for (std::size_t i = 0; i < taken[n].size(); ++i)
                EXPECT_LE(std::llabs(static_cast<long long>(taken[n][i].second) - taken[n][i].first), CYCLE_MOTION)
                    << "drive " << n + 1 << ", set-point " << i << ": " << taken[n][i].first << " -> "
                    << taken[n][i].second;
    }
    std::string ShortError()
    {
        std::string text;
        std::string shortText;
        protocol->GetError(text, shortText);
        return shortText;
    }

    struct Unread {
        int node;
        std::uint16_t status;
        std::int32_t position;
        CanMessage::time_point came;
    };
    std::vector<Unread> unread;     // reports on the bus the link has not read yet
    std::vector<std::int32_t> at;   // where each drive stands
    std::vector<std::int32_t> path; // the master's target of each joint
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> taken; // (stood, set-point) per drive
};

// Without its report for three SYNCs a drive is driven no further (each SYNC
// judged once the SYNC after it went out): the robot is not driven (no
// set-point to any drive), the report says it dead and a line names it.
// When it reports again the robot stands one tick more and its set-point
// restarts where the joints report they stand; then every drive goes on
// from where it reports it stands, led to the path one cycle's motion at a
// time. A drive that misses fewer SYNCs in a row is driven on.
TEST_F(DrivenTest, ADriveMissingItsReportsForThreeSyncsIsDrivenNoFurtherAndTakenUpWhereItStands)
{
    Drive(2);
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2);
    // Every second report missing, or two in a row: driven on.
    for (int tick = 0; tick < 8; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, {.mute = tick % 2 == 0 ? 2u : 0u}), 2) << tick;
    for (int tick = 0; tick < 4; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, {.mute = tick < 2 ? 2u : 0u}), 2) << tick;

    // Cut off the bus.
    LogCapture log;
    for (int tick = 0; tick < 4; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, {.silent = 2u}), 2) << tick;
    EXPECT_EQ(Tick(CYCLE_MOTION, {.silent = 2u}), 0);
    EXPECT_EQ(ShortError(), "DEAD");
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, ExchangeTest::Drive(1)),
              Velkor::Hardware::ModuleDead);
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, ExchangeTest::Drive(0)),
              Velkor::Hardware::JointErrorCode{});
    // The master has stopped its path meanwhile.
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(Tick(0, {.silent = 2u}), 0) << tick;
    EXPECT_FALSE(ExchangeTest::Drive(1)->lost.load());
    EXPECT_EQ(LogCapture::Texts(log.Take(), Velkor::Logging::ERROR),
              std::vector<std::string>{"CANopen: Joint 0x02 missed 3 SYNCs in a row without its report, it is driven "
                                       "no further until it reports again"});

    // It reports again: the robot stands one tick, its set-point restarted;
    // then both are driven, each from where it stands.
    Pdo1(2, INTERPOLATING, at[1]);
    const std::uint64_t restarts = protocol->m_SetPointRestarts.load();
    EXPECT_EQ(Tick(0), 0);
    EXPECT_EQ(protocol->m_SetPointRestarts.load(), restarts + 1);
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_EQ(Tick(0), 2) << tick;
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: Joint 0x02 reports again"));
    EXPECT_EQ(ShortError(), "operation_enabled");
    EXPECT_EQ(at, path);
    ExpectNoStep();
}

// A single report of another state from a driven drive stops nothing: the
// report shows it enabled, every drive gets its set-point, and its return
// (an entry into operation enabled) takes it up where it stands. The second
// such report in a row loses it.
TEST_F(DrivenTest, OneContraryReportOfADrivenDriveStopsNothingTheSecondInARowLosesIt)
{
    Drive(2);
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2);
    for (const std::uint16_t contrary : {std::uint16_t{0x0250}, std::uint16_t{0x0218}}) {
        SCOPED_TRACE(contrary);
        Tick(CYCLE_MOTION, {.contrary = 1u, .status = contrary});
        EXPECT_EQ(Tick(CYCLE_MOTION), 2);
        EXPECT_EQ(ShortError(), "operation_enabled");
        EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, ExchangeTest::Drive(0)),
                  Velkor::Hardware::JointErrorCode{});
        for (int tick = 0; tick < 3; ++tick)
            EXPECT_EQ(Tick(CYCLE_MOTION), 2) << tick;
    }
    EXPECT_FALSE(ExchangeTest::Drive(0)->lost.load());
    ExpectNoStep();

    LogCapture log;
    const Odd switchedOff{.contrary = 1u, .status = 0x0250};
    Tick(CYCLE_MOTION, switchedOff);
    Tick(CYCLE_MOTION, switchedOff);
    EXPECT_EQ(Tick(CYCLE_MOTION, switchedOff), 0);
    EXPECT_TRUE(ExchangeTest::Drive(0)->lost.load());
    EXPECT_EQ(ShortError(), "DEAD");
    EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::ERROR,
                                     "CANopen: Joint 0x01 lost (it left operation enabled, reports switch_on_disabled "
                                     "(status word 0x0250)), motion needs a reset"));
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
}

// A driven drive that reports a fault twice in a row is lost, as any drive
// leaving operation enabled, but shown in its fault (0x0084), not as a dead
// module; its line and the clients' message name the emergency it sent.
TEST_F(DrivenTest, ADriveLostInAFaultIsShownInItsFaultWithItsEmergency)
{
    Drive(2);
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2);
    LogCapture log;
    link->Receive(0x082, {0x11, 0x86, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    const Odd faulted{.contrary = 2u, .status = 0x0218};
    Tick(CYCLE_MOTION, faulted);
    Tick(CYCLE_MOTION, faulted);
    EXPECT_EQ(Tick(CYCLE_MOTION, faulted), 0);
    EXPECT_TRUE(ExchangeTest::Drive(1)->lost.load());
    EXPECT_EQ(ShortError(), "fault");
    EXPECT_EQ(static_cast<unsigned>(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, ExchangeTest::Drive(1))),
              0x0084u);
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, ExchangeTest::Drive(0)),
              Velkor::Hardware::JointErrorCode{});
    const std::string line = "CANopen: Joint 0x02 lost (it left operation enabled, reports fault (status word "
                             "0x0218), emergency 0x8611 (error in position monitoring: position lag too large)), "
                             "motion needs a reset";
    EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::ERROR, line));
    Velkor::CycleNotices::Deliver();
    std::string message;
    ASSERT_TRUE(Velkor::StateSingleton::m_Instance.DisplayGetMessage(&message));
    EXPECT_EQ(message, line);
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
}

// A cycle whose SYNC could not go out (an operation held the modules): the
// set-point sent in it waits in the drive and the next replaces it, led on
// from where the drive stands.
TEST_F(DrivenTest, ACycleWithoutSyncLeavesNoStep)
{
    Drive(2);
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2);
    EXPECT_EQ(Tick(CYCLE_MOTION, {.noSync = true}), 2);
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2) << tick;
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(0), 2) << tick;
    EXPECT_EQ(at, path);
    ExpectNoStep();
}

// A report whose position lies further than the following window (a few
// cycles' motion of its joint) from the set-point the drive had at its SYNC,
// two reports in a row, loses the drive, named (judged as each report is
// read, at the next tick); a single far report does not.
TEST_F(DrivenTest, ADriveThatDoesNotFollowIsLostOnceItsSetPointLeavesTheFollowingWindow)
{
    struct Case {
        double windowCycles;
        int lostAtTick; // of the drive blocked
    };
    for (const Case c : {Case{HardwareProtocolCANopen::DEFAULT_FOLLOWING_WINDOW_CYCLES, 7}, Case{8.0, 11}}) {
        SCOPED_TRACE(c.windowCycles);
        Drive(1);
        CanOpenProtocolTestSeam::SetFollowingWindowCycles(*protocol, c.windowCycles);
        for (int tick = 0; tick < 3; ++tick)
            EXPECT_EQ(Tick(CYCLE_MOTION), 1);
        // One report far off.
        Tick(CYCLE_MOTION);
        Pdo1(1, INTERPOLATING, at[0] + 50 * CYCLE_MOTION);
        for (int tick = 0; tick < 3; ++tick)
            EXPECT_EQ(Tick(CYCLE_MOTION), 1) << tick;
        EXPECT_FALSE(ExchangeTest::Drive(0)->lost.load());

        LogCapture log;
        for (int tick = 1; tick < c.lostAtTick; ++tick)
            EXPECT_EQ(Tick(CYCLE_MOTION, {.blocked = 1u}), 1) << tick;
        EXPECT_EQ(Tick(CYCLE_MOTION, {.blocked = 1u}), 0);
        const auto window = static_cast<long long>(c.windowCycles * CYCLE_MOTION);
        EXPECT_TRUE(LogCapture::Contains(
            log.Take(), Velkor::Logging::ERROR,
            "CANopen: Joint 0x01 lost (it does not follow: its set-point lies " +
                std::to_string(window + 2 * CYCLE_MOTION) +
                " increments from the position it reports, beyond its following window of " + std::to_string(window) +
                "), motion needs a reset"));
        EXPECT_EQ(ShortError(), "DEAD");
        CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    }
}

// A drive reporting every second SYNC (transmission type 2) that stops
// following is judged on each report it sends, whichever SYNC it answers:
// it is lost, named, before its set-point lies further than its window and
// two reports' motion from where it stands.
TEST_F(DrivenTest, ADriveReportingEverySecondSyncIsJudgedOnEachOfItsReports)
{
    Drive(1);
    int tick = 0;
    const auto everySecond = [&](unsigned blocked) { return Odd{.mute = tick % 2 != 0 ? 1u : 0u, .blocked = blocked}; };
    for (; tick < 4; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, everySecond(0)), 1) << tick;
    EXPECT_FALSE(ExchangeTest::Drive(0)->lost.load());

    LogCapture log;
    const std::int32_t stood = at[0];
    for (int driven = 0; driven < 20 && Tick(CYCLE_MOTION, everySecond(1u)) == 1; ++driven)
        ++tick;
    EXPECT_TRUE(ExchangeTest::Drive(0)->lost.load());
    const auto window = static_cast<long long>(HardwareProtocolCANopen::DEFAULT_FOLLOWING_WINDOW_CYCLES * CYCLE_MOTION);
    ASSERT_FALSE(taken[0].empty());
    EXPECT_LE(taken[0].back().second - stood, window + 4 * CYCLE_MOTION);
    const std::string named = "CANopen: Joint 0x01 lost (it does not follow: its set-point lies ";
    const std::vector<std::string> errors = LogCapture::Texts(log.Take(), Velkor::Logging::ERROR);
    const auto line = std::find_if(errors.begin(), errors.end(),
                                   [&](const std::string& text) { return text.starts_with(named); });
    ASSERT_NE(line, errors.end());
    EXPECT_GT(std::stoll(line->substr(named.size())), window);
    EXPECT_LE(std::stoll(line->substr(named.size())), window + 4 * CYCLE_MOTION);
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
}

// Reports the receive thread reads late (six cycles behind) are judged by
// when they came on the bus: no SYNC counts as missed before the link has
// read past the time for its answer, and none was. A contrary report
// followed by reports read late is one report, however many ticks read it.
// A delivery that starts anew meanwhile waits for a report of a SYNC after
// the drive took its last set-point, and starts from there.
TEST_F(DrivenTest, ReportsReadLateAreJudgedByWhenTheyCameOnTheBus)
{
    Drive(2);
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2);
    LogCapture log;
    for (int tick = 0; tick < 6; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, {.late = 2u}), 2) << tick;
    ReadLateReports();
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2) << tick;

    // Both started anew (after a trip, say) while their reports are late:
    // where they stand now is known only once they are read.
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, {.late = 3u}), 2) << tick;
    ExchangeTest::Drive(0)->Owner().Rest();
    ExchangeTest::Drive(1)->Owner().Rest();
    EXPECT_EQ(Tick(CYCLE_MOTION, {.late = 3u}), 0);
    ReadLateReports();
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION), 2) << tick;
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(Tick(0), 2) << tick;
    EXPECT_EQ(LogCapture::Texts(log.Take(), Velkor::Logging::ERROR), std::vector<std::string>{});
    EXPECT_EQ(at, path);
    ExpectNoStep();

    // One contrary report, then reports read late: still the one report.
    Tick(CYCLE_MOTION, {.contrary = 1u, .status = 0x0250});
    for (int tick = 0; tick < 3; ++tick)
        EXPECT_EQ(Tick(CYCLE_MOTION, {.late = 1u}), 2) << tick;
    ReadLateReports();
    EXPECT_EQ(Tick(CYCLE_MOTION), 2);
    EXPECT_FALSE(ExchangeTest::Drive(0)->lost.load());
    EXPECT_EQ(ShortError(), "operation_enabled");
    EXPECT_EQ(LogCapture::Texts(log.Take(), Velkor::Logging::ERROR), std::vector<std::string>{});
}

// A drive whose set-up ends while the master's target for it was taken
// before it ever told where it stands (a reset while its set-up was under
// way takes the position the master has of it, none yet): the robot stands
// that tick and its set-point restarts where the joints report they stand,
// so the drive is never led from where it stands to that target.
TEST_F(DrivenTest, ADriveWhoseSetUpEndsRestartsTheSetPointBeforeItIsDriven)
{
    Drive(2);
    for (int tick = 0; tick < 3; ++tick)
        ASSERT_EQ(Tick(0), 2) << tick;
    // Drive 2 is set up again (its set-up confirmed, its position awaited);
    // the master's target for it lies 2.5 units from where it stands.
    const auto second = ExchangeTest::Drive(1);
    second->setupSince = Velkor::StateSingleton::m_Instance.Now().time_since_epoch().count();
    second->setupConfirmedAt = second->setupSince.load();
    second->setupState = Velkor::Hardware::CanOpenModule::SetupState::AwaitingPosition;
    path[1] = at[1] + 2500;
    const std::vector<std::int32_t> stood = at;
    EXPECT_EQ(Tick(0), 0);
    // Its first report since: set up, the robot stands once more and its
    // set-point restarts.
    const std::uint64_t restarts = protocol->m_SetPointRestarts.load();
    EXPECT_EQ(Tick(0), 0);
    EXPECT_EQ(at, stood) << "drive 2 was led toward the target taken before it reported";
    EXPECT_EQ(second->setupState.load(), Velkor::Hardware::CanOpenModule::SetupState::Ready);
    EXPECT_EQ(protocol->m_SetPointRestarts.load(), restarts + 1);
    // The master's set-point from where the joints stand: driven, nothing moves.
    path = at;
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(Tick(0), 2) << tick;
    EXPECT_EQ(at, stood);
    EXPECT_EQ(protocol->m_SetPointRestarts.load(), restarts + 1);
}

// An external axis added after the master told the protocol its joints'
// limits is led by its own: a delivery that starts anew takes it on by one
// cycle's motion at its own limit (25 units/s, 100 increments a 4 ms
// cycle), not at the limit told for its slot (125 units/s) before.
TEST_F(ExchangeTest, AnExternalAxisIsLedOnAtItsOwnVelocityLimit)
{
    Use(AxisModuleCanOpen::IPO, 1, true);
    std::array<double, HardwareProtocolCANopen::JOINT_SLOTS> limits{};
    limits.fill(125.0);
    protocol->SetJointVelocityLimits(limits);
    ExternalAxis axis;
    axis.Number = 0;
    axis.ID = 7;
    axis.GearScale = 1000.0;
    axis.VelMax = 25.0;
    protocol->AddExternalJoint(axis, 0);
    const auto external = std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(0));
    ASSERT_NE(external, nullptr);
    for (const auto& drive : {Drive(0), external}) {
        drive->profile = AxisModuleCanOpen::IPO;
        drive->controlWord = 0x001F;
        drive->setupState = Velkor::Hardware::CanOpenModule::SetupState::Ready;
    }
    Pdo1(1, INTERPOLATING, 500);
    Pdo1(7, INTERPOLATING, 0);
    state.jointsSetPoint[0] = 0.0f;
    // The path of E1 is 10 units (10,000 increments) ahead of it.
    state.jointsSetPoint[6] = 10.0f;
    std::int32_t at = 0;
    for (int tick = 0; tick < 3; ++tick) {
        const std::vector<CanMessage> setPoints = FramesTo(Cycle(), 0x207);
        ASSERT_EQ(setPoints.size(), 1u) << tick;
        const std::int32_t target = setPoints[0].GetByte(0) | setPoints[0].GetByte(1) << 8 |
                                    setPoints[0].GetByte(2) << 16 | setPoints[0].GetByte(3) << 24;
        EXPECT_EQ(target - at, 100) << tick;
        protocol->SendSync();
        at = target;
        Pdo1(1, INTERPOLATING, 500);
        Pdo1(7, INTERPOLATING, at);
    }
    EXPECT_FALSE(external->lost.load());
}

TEST_F(ExchangeTest, EachProfileSendsItsSetPointByPdoOrSdo)
{
    struct Case {
        Profile profile;
        bool pdos;
        std::vector<int> objects; // SDO objects written, or 0x201 for the PDO
    };
    for (const Case& c : std::vector<Case>{
             {AxisModuleCanOpen::Position, true, {}},
             {AxisModuleCanOpen::Position, false, {0x6040, 0x607A, 0x6040}},
             {AxisModuleCanOpen::IPO, false, {0x60C1}},
             {AxisModuleCanOpen::CSP, true, {0x201}},
             {AxisModuleCanOpen::CSP, false, {0x607A}},
             {AxisModuleCanOpen::CSV, true, {}},
             {AxisModuleCanOpen::CSV, false, {0x60FF}},
         }) {
        Use(c.profile, 1, c.pdos);
        Ready(0, c.profile);
        Drive(0)->controlWord = 0x001F;
        link->TakeWritten();
        std::vector<int> objects;
        for (const CanMessage& f : Cycle()) {
            const int id = f.GetId().GetId();
            if (id == 0x201)
                objects.push_back(id);
            else if (id == 0x601 && f.GetByte(0) != 0x40)
                objects.push_back(f.GetByte(1) | (f.GetByte(2) << 8));
        }
        EXPECT_EQ(objects, c.objects) << c.profile << " " << c.pdos;
    }
}

// The control words the frames write, in order.
std::vector<long long> ControlWords(const std::vector<CanMessage>& frames)
{
    std::vector<long long> words;
    for (const Write& write : Writes(FramesTo(frames, 0x601)))
        if (write.index == 0x6040)
            words.push_back(write.value);
    return words;
}

// The drive's owner on the cycle and an operation's walk both write the
// control word. While a walk writes it (queues its word and stores it), the
// cycle's tick writes none and does not wait; its next tick builds on the
// walk's word, so the drive a walk switched off is not enabled again.
TEST_F(ExchangeTest, WhileAWalkWritesTheControlWordTheCycleLeavesItsOwnToALaterTickBuiltOnTheWalks)
{
    struct Case {
        Profile profile;
        bool pdos;
        std::uint16_t status;
        std::uint16_t before;            // the last word written
        std::vector<long long> first;    // the cycle's words then
        std::uint16_t walk;              // the word of the walk
        std::vector<long long> after;    // the cycle's words after it
    };
    // A profile-position drive without PDOs takes each set-point with a
    // read-modify-write of the control word; an interpolating one not yet
    // running starts its interpolation so.
    for (const Case& c : std::vector<Case>{
             {AxisModuleCanOpen::Position, false, ENABLED, 0x001F, {0x000F, 0x001F}, 0x0006, {0x0006, 0x0016}},
             {AxisModuleCanOpen::IPO, true, ENABLED, 0x011F, {0x000F}, 0x0007, {0x0007}},
         }) {
        Use(c.profile, 1, c.pdos);
        Ready(0, c.profile, c.status);
        state.jointsSetPoint[0] = 1.5f;
        Drive(0)->controlWord = c.before;
        link->TakeWritten();
        {
            const std::unique_lock walk(Drive(0)->controlWordMutex);
            auto tick = std::async(std::launch::async, [&] { return Cycle(); });
            EXPECT_TRUE(ControlWords(GetWithin(tick)).empty()) << c.profile << ": written while a walk writes";
        }
        EXPECT_EQ(ControlWords(Cycle()), c.first) << c.profile;
        // The walk's word between two ticks; the interpolation start begins anew.
        // It is stored before its frame goes out: the drive's answer to it
        // may be judged before the walk's thread goes on.
        std::atomic<long long> storedAtWrite{-1};
        link->SetWriteObserver([&](const FakeCanInterface::CanMessage& frame) {
            if (frame.GetId().GetId() == 0x601 && frame.GetLength() >= 3 && frame.GetByte(1) == 0x40 &&
                frame.GetByte(2) == 0x60)
                storedAtWrite = Drive(0)->controlWord.load();
        });
        CanOpenProtocolTestSeam::SendControlWord(*protocol, Drive(0), c.walk);
        link->SetWriteObserver({});
        EXPECT_EQ(storedAtWrite.load(), c.walk) << c.profile;
        EXPECT_EQ(ControlWords(link->TakeWritten()), (std::vector<long long>{c.walk}));
        Drive(0)->Owner().Rest();
        EXPECT_EQ(ControlWords(Cycle()), c.after) << c.profile;
    }
}

TEST_F(ExchangeTest, ADriveNotReadyStopsEverySetPointAndVelocityAxesAreScaled)
{
    Use(AxisModuleCanOpen::IPO, 2, true);
    ExternalAxis axis;
    axis.ID = 7;
    axis.MotionMode = ExternalAxis::Velocity;
    axis.GearScale = 1.0;
    axis.VelMax = 10.0;
    protocol->AddExternalJoint(axis, -1);
    const auto external = std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(0));
    Ready(0, AxisModuleCanOpen::IPO);
    Ready(1, AxisModuleCanOpen::IPO);
    Drive(0)->controlWord = Drive(1)->controlWord = 0x001F;
    external->profile = AxisModuleCanOpen::Velocity;
    protocol->sdo.ParseStatusWord(external, ENABLED);
    Pdo1(7, ENABLED, 0, 0, 3);
    state.jointVelocitiesSetPoint[6] = 25.0f;
    state.velocityOverride = 50.0f;
    std::vector<CanMessage> frames = Cycle();
    EXPECT_EQ(external->m_CommandedVelocity.load(), 5.0);
    EXPECT_EQ(Data(FramesTo(frames, 0x207).at(0)), (Bytes{0x05, 0x00, 0x00, 0x00}));
    state.jointVelocitiesSetPoint[6] = -25.0f;
    Cycle();
    EXPECT_EQ(external->m_CommandedVelocity.load(), -5.0);

    // A robot axis in a velocity profile gets nothing to move by.
    Drive(1)->m_ControlMode = Velkor::Hardware::AxisModule::VELOCITY_CONTROL;
    Drive(1)->profile = AxisModuleCanOpen::Velocity;
    state.jointVelocitiesSetPoint[1] = 25.0f;
    Cycle();
    EXPECT_EQ(Drive(1)->m_CommandedVelocity.load(), 0.0);

    // One drive in the wrong profile, then one not enabled: no set-point, the velocity axes halt.
    Drive(1)->m_ControlMode = Velkor::Hardware::AxisModule::POSITION_CONTROL;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            Drive(1)->profile = AxisModuleCanOpen::IPO;
            SetState(1, 0x0233); // switched on
        }
        frames = Cycle();
        EXPECT_TRUE(FramesTo(frames, 0x201).empty()) << round;
        EXPECT_TRUE(FramesTo(frames, 0x207).empty()) << round;
        EXPECT_EQ(Writes(FramesTo(frames, 0x607)), (std::vector<Write>{{0x6040, 0, 0x0100}, {0x60FF, 0, 0}})) << round;
        external->controlWord = 0;
    }
}

TEST_F(ExchangeTest, TransmitPdosAreDecodedAndMeasuredJointsTakeTheirSlots)
{
    Use(AxisModuleCanOpen::IPO, 2, true);
    ExternalAxis axis;
    axis.ID = 20;
    axis.MotionMode = ExternalAxis::Velocity;
    axis.GearScale = 1000.0;
    protocol->AddExternalJoint(axis, -1);
    axis.Number = 1;
    axis.ID = 21;
    axis.MotionMode = ExternalAxis::Position;
    protocol->AddExternalJoint(axis, -1);
    for (unsigned n = 0; n < 2; ++n)
        Drive(n)->profile = AxisModuleCanOpen::IPO;
    const auto velocityAxis = std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(0));
    const auto positionAxis = std::dynamic_pointer_cast<AxisModuleCanOpen>(protocol->GetExternalAxis(1));
    positionAxis->profile = AxisModuleCanOpen::IPO;

    Pdo1(1, ENABLED, 2500, 0, 8);
    EXPECT_EQ(Drive(0)->m_MeasuredPosition.load(), 2.0);
    EXPECT_EQ(Drive(0)->actualProfile.load(), AxisModuleCanOpen::CSP);
    EXPECT_TRUE(Drive(0)->is_enabled());
    Pdo1(1, ENABLED, 2500, 0, 2);
    EXPECT_EQ(Drive(0)->actualProfile.load(), AxisModuleCanOpen::None);
    link->TakeWritten();
    // The error history is asked for once per new error register, not at every SYNC.
    Pdo1(1, ENABLED, 2500, 0x01);
    Pdo1(1, ENABLED, 2500, 0x01);
    EXPECT_EQ(Writes(link->TakeWritten()), (std::vector<Write>{{0x1003, 1, -1}}));
    Pdo1(1, ENABLED, 2500, 0x05);
    Pdo1(1, ENABLED, 2500, 0x05);
    EXPECT_EQ(Writes(link->TakeWritten()), (std::vector<Write>{{0x1003, 1, -1}}));

    link->Receive(0x281, {0xC0, 0x5D, 0x00, 0x00, 0xFD, 0x00, 0x00, 0x00});
    EXPECT_NEAR(Drive(0)->m_SupplyVoltage.load(), 24.0, 1e-5);
    EXPECT_NEAR(Drive(0)->m_BoardTemperature.load(), 25.3, 1e-5);
    link->Receive(0x381, {0xB8, 0x0B, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00}); // 3000 and 4000 mA
    EXPECT_FLOAT_EQ(Drive(0)->currentA.load(), 3.0f);
    EXPECT_NEAR(Drive(0)->m_Current.load(), 5000.0, 1e-3);

    // Position and CSV drives report by SDO only.
    for (Profile ignoring : {AxisModuleCanOpen::Position, AxisModuleCanOpen::CSV}) {
        Drive(1)->profile = ignoring;
        Pdo1(2, ENABLED, 9500);
        EXPECT_EQ(Drive(1)->m_MeasuredPosition.load(), 0.0);
    }

    // External axes take slots 6 and up, whatever the number of robot axes.
    Pdo1(20, ENABLED, 3500); // external axis 0, velocity control
    Pdo1(21, ENABLED, 4000); // external axis 1
    velocityAxis->m_MeasuredPosition = 9.0;
    state.jointsCurrent.fill(-1.0f);
    protocol->GetJoints(&state);
    EXPECT_EQ(state.jointsCurrent[0], 2.0f);
    EXPECT_EQ(state.jointsCurrent[2], -1.0f);
    EXPECT_EQ(state.jointsCurrent[6], 0.0f);
    EXPECT_EQ(state.jointsCurrent[7], 4.0f);
    EXPECT_EQ(state.jointsCurrent[8], -1.0f);

    for (std::size_t slot = 0; slot < state.jointsSetPoint.size(); ++slot)
        state.jointsSetPoint[slot] = static_cast<float>(slot);
    Cycle();
    EXPECT_EQ(Drive(1)->m_CommandedPosition.load(), 1.0);
    EXPECT_EQ(positionAxis->m_CommandedPosition.load(), 7.0);
}

TEST_F(ExchangeTest, IoNodesExchangeTheirBlocksByPdoOrSdo)
{
    Use(AxisModuleCanOpen::IPO, 0, true);
    for (int node = 40; node < 46; ++node)
        protocol->AddDIOModule(node, -1);
    for (unsigned i = 0; i < 6; ++i) {
        Io(i)->outputByteCount = 2;
        Io(i)->inputByteCount = 1;
    }
    std::array<bool, 64> outputs{};
    outputs[20] = outputs[29] = true;
    outputs[63] = outputs[60] = true;
    protocol->SetDigitalOutputs(outputs);
    EXPECT_EQ(Io(4)->outputs.load(), 0x9u);
    EXPECT_EQ(Io(5)->outputs.load(), 0u);

    std::vector<CanMessage> frames = Cycle();
    ASSERT_EQ(FramesTo(frames, 0x228).size(), 1u);
    EXPECT_EQ(Data(FramesTo(frames, 0x228)[0]), (Bytes{0x01, 0x02}));
    protocol->SendDigitalOutputsNow();
    frames = link->TakeWritten();
    EXPECT_EQ(frames.size(), 6u);
    EXPECT_EQ(Data(FramesTo(frames, 0x228).at(0)), (Bytes{0x01, 0x02}));

    link->Receive(0x1A8 + 4, {0xFF});
    link->Receive(0x1A8 + 5, {0xFF});
    link->Receive(0x1A8, {0x81});
    std::array<bool, 64> inputs{};
    protocol->GetDigitalInputs(inputs);
    std::vector<int> set;
    for (int i = 0; i < 64; ++i)
        if (inputs[static_cast<std::size_t>(i)])
            set.push_back(i);
    EXPECT_EQ(set, (std::vector<int>{20, 27, 60, 61, 62, 63}));

    protocol->UsePDOs = false;
    EXPECT_EQ(Writes(FramesTo(Cycle(), 0x628)), (std::vector<Write>{{0x6200, 1, 0x01}, {0x6200, 2, 0x02}, {0x6000, 1, -1}}));
    protocol->SendDigitalOutputsNow();
    EXPECT_EQ(Writes(FramesTo(link->TakeWritten(), 0x628)), (std::vector<Write>{{0x6200, 1, 0x01}, {0x6200, 2, 0x02}}));
}

TEST_F(ExchangeTest, WithoutPdosTheStatusWordsAreAskedInTurn)
{
    Use(AxisModuleCanOpen::IPO, 3, false);
    std::vector<int> asked;
    for (int cycle = 0; cycle < 4; ++cycle)
        for (const CanMessage& f : Cycle())
            if (f.GetByte(0) == 0x40 && f.GetByte(1) == 0x41 && f.GetByte(2) == 0x60)
                asked.push_back(f.GetId().GetId() - 0x600);
    EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 1}));
}

TEST_F(ExchangeTest, ASilentDriveIsLostUntilAResetAndASilentBusDisconnects)
{
    OffsetClock clock(OffsetClock::Frozen);
    Use(AxisModuleCanOpen::IPO, 2, true);
    Ready(0, AxisModuleCanOpen::IPO);
    Ready(1, AxisModuleCanOpen::IPO);
    Drive(0)->controlWord = Drive(1)->controlWord = 0x001F;
    // One exchange: SYNC, set-point, and the drives' answers.
    auto exchange = [&](bool secondAnswers) {
        std::vector<CanMessage> frames = Cycle();
        protocol->SendSync();
        frames.push_back(link->TakeWritten().at(0));
        Pdo1(1, INTERPOLATING);
        if (secondAnswers)
            Pdo1(2, INTERPOLATING);
        return frames;
    };
    EXPECT_EQ(FramesTo(exchange(true), 0x201).size(), 1u);

    // The exchange held back for 3 s (a set-up): every drive gets its time again.
    OffsetClock::Advance(3s);
    EXPECT_EQ(FramesTo(exchange(true), 0x201).size(), 1u);
    EXPECT_FALSE(CanOpenProtocolTestSeam::IsDead(*Drive(1)));

    // Drive 2 silent: three SYNCs without its report (each judged once the
    // SYNC after it went out) and no set-point goes to anyone; 2 s of
    // running SYNCs and it is dead and lost. Its switch-off (a walk on the
    // worker, stopping it by NMT as it never answers) waits for the
    // operations held here: what is judged here comes before it, however
    // soon the worker runs.
    std::optional<HardwareProtocolCANopen::ModuleLock> operations(protocol->LockOperations());
    LogCapture log;
    for (int step = 0; step < 4; ++step)
        EXPECT_EQ(FramesTo(exchange(false), 0x201).size(), 1u) << step;
    EXPECT_TRUE(FramesTo(exchange(false), 0x201).empty());
    EXPECT_TRUE(CanOpenProtocolTestSeam::IsDead(*Drive(1)));
    EXPECT_FALSE(Drive(1)->lost.load());
    for (int step = 0; step < 5; ++step) {
        OffsetClock::Advance(450ms);
        EXPECT_TRUE(FramesTo(exchange(false), 0x201).empty()) << step;
    }
    EXPECT_EQ(Drive(1)->m_ErrorCode.load(), Velkor::Hardware::ModuleDead);
    EXPECT_TRUE(Drive(1)->lost.load());
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, Drive(1)), Velkor::Hardware::ModuleDead);
    std::string text;
    std::string shortText;
    protocol->GetError(text, shortText);
    EXPECT_EQ(text + "/" + shortText, "module dead/DEAD");
    EXPECT_FALSE(protocol->IsMotorsEnabled());

    // It answers again: still lost until a reset.
    exchange(true);
    EXPECT_TRUE(FramesTo(exchange(true), 0x201).empty());
    EXPECT_EQ(CanOpenProtocolTestSeam::TranslateJointErrorCode(*protocol, Drive(1)), Velkor::Hardware::ModuleDead);
    EXPECT_EQ(LogCapture::Texts(log.Take(), Velkor::Logging::ERROR),
              (std::vector<std::string>{"CANopen: Joint 0x02 missed 3 SYNCs in a row without its report, it is "
                                        "driven no further until it reports again",
                                        "CANopen: Joint 0x02 lost (no transmit PDO 1 for 2 s), motion needs a reset"}));
    operations.reset();
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    // Switched on, as the reset (the motors are off) finds them: it stops no
    // drive that reports itself below operation enabled.
    Pdo1(1, SWITCHED_ON);
    Pdo1(2, SWITCHED_ON);
    protocol->ResetError();
    Ready(0, AxisModuleCanOpen::IPO);
    Ready(1, AxisModuleCanOpen::IPO);
    Drive(0)->controlWord = Drive(1)->controlWord = 0x001F;
    EXPECT_EQ(FramesTo(exchange(true), 0x201).size(), 1u);
    EXPECT_FALSE(CanOpenProtocolTestSeam::IsDead(*Drive(1)));

    // The whole bus silent for more than 2 s: the link closes after 101
    // cycles, logged once, whatever walks the worker has queued for the
    // silent drives (a walk toward a silent bus waits for nothing).
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    OffsetClock::Advance(3s);
    // On the cycle's thread the closing, which waits for the receive thread,
    // is handed on; so is a Disable, whose walks wait for the drives' answers
    // (as long as a hang's bound: a closing link must not wait for them).
    Velkor::Programs::CycleThread::SetCurrent(true);
    CanOpenProtocolTestSeam::SetStateStepTime(*protocol, HANG_BOUND);
    SetOlderFirmware(0); // walked down by a Disable
    SetOlderFirmware(1);
    protocol->EnableMotors(false);
    for (int cycle = 0; cycle < 100; ++cycle)
        Cycle();
    EXPECT_TRUE(protocol->GetConnectionStatus());
    Cycle();
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CANopen: Connection timed out, disconnecting"), 1);
    // The cycle goes on until the worker has closed the link: once it is
    // closed the cycle sends nothing.
    int cycles = 100;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Cycle();
            ++cycles;
            return !protocol->GetConnectionStatus();
        },
        HANG_BOUND / 2))
        << cycles << " cycles";
    link->TakeWritten();
    // No SYNC and no process data: the worker may still be walking a drive down.
    for (int cycle = 0; cycle < 5; ++cycle) {
        const std::vector<CanMessage> frames = Cycle();
        EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const CanMessage& frame) {
            const int id = frame.GetId().GetId();
            return id == 0x080 || (id > 0x180 && id < 0x580);
        }));
    }
    Velkor::Programs::CycleThread::SetCurrent(false);
    CanOpenProtocolTestSeam::WaitForWorker(*protocol);
    EXPECT_FALSE(protocol->GetConnectionStatus());
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CANopen: Connection timed out, disconnecting"), 0);
}

TEST_F(ExchangeTest, AStoppedHeartbeatOrARestartLosesTheDrive)
{
    OffsetClock clock(OffsetClock::Frozen);
    Use(AxisModuleCanOpen::IPO, 2, false);
    Ready(0, AxisModuleCanOpen::IPO);
    Ready(1, AxisModuleCanOpen::IPO);
    // A drive that boots before the exchange runs is just starting.
    link->Receive(0x702, {0x00});
    protocol->SendSync();
    Cycle();
    EXPECT_FALSE(Drive(1)->lost.load());
    link->Receive(0x701, {0x05});
    link->Receive(0x702, {0x05});

    // Node 1 beats on, node 2 stops: 2 s later it is dead and lost.
    LogCapture log;
    for (int step = 0; step < 5; ++step) {
        OffsetClock::Advance(450ms);
        link->Receive(0x701, {0x05});
        Cycle();
    }
    EXPECT_FALSE(CanOpenProtocolTestSeam::IsDead(*Drive(0)));
    EXPECT_TRUE(Drive(1)->lost.load());
    EXPECT_EQ(Drive(1)->m_ErrorCode.load(), Velkor::Hardware::ModuleDead);
    // A drive that boots while the bus runs has lost its set-up: lost at once.
    link->Receive(0x701, {0x00});
    EXPECT_TRUE(Drive(0)->lost.load());
    EXPECT_EQ(LogCapture::Texts(log.Take(), Velkor::Logging::ERROR),
              (std::vector<std::string>{"CANopen: Joint 0x02 lost (no heartbeat for 2 s), motion needs a reset",
                                        "CANopen: Joint 0x01 lost (it restarted), motion needs a reset"}));
    EXPECT_FALSE(protocol->IsMotorsEnabled());
}

TEST_F(ExchangeTest, FramesThatDoNotFitTheirKindAreDroppedAndCounted)
{
    Use(AxisModuleCanOpen::IPO, 1, true);
    protocol->AddDIOModule(0x28, -1);
    Io(0)->inputByteCount = 2;
    Drive(0)->profile = AxisModuleCanOpen::IPO;
    Pdo1(1, INTERPOLATING, 1500); // GearScale 1000, GearZero 500: joint 1.0
    link->Receive(0x1A8, {0x0F, 0x01});
    ASSERT_DOUBLE_EQ(Drive(0)->m_MeasuredPosition.load(), 1.0);
    const std::int64_t heard = Drive(0)->lastTransmitPdo1.load();
    LogCapture log;

    struct Case {
        int id;
        std::vector<std::uint8_t> data;
        std::string line;
    };
    const std::vector<Case> cases = {
        // A drive's default mapping: the status word alone.
        {0x181, {0x37, 0x02}, "CANopen: transmit PDO on ID 0x181 dropped: length 2, expected 8"},
        {0x281, {1, 2, 3}, "CANopen: transmit PDO on ID 0x281 dropped: length 3, expected 8"},
        {0x1A8, {0xFF}, "CANopen: I/O transmit PDO on ID 0x1A8 dropped: length 1, expected 2"},
        {0x581, {0x4B, 0x41, 0x60, 0x00, 0x50}, "CANopen: SDO answer on ID 0x581 dropped: length 5, expected 8"},
        {0x081, {0x11}, "CANopen: emergency on ID 0x81 dropped: length 1, expected 3"},
        {0x701, {}, "CANopen: heartbeat on ID 0x701 dropped: length 0, expected 1"},
    };
    for (const Case& c : cases) {
        CanMessage frame(CanId(c.id), static_cast<unsigned>(c.data.size()), c.data.data(), CanMessage::Clock::now());
        link->ConsumeReceivedMessage(frame);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), Velkor::Logging::WARN, c.line)) << c.line;
    }
    EXPECT_EQ(CanOpenProtocolTestSeam::GetDroppedFrameCount(*protocol), cases.size());
    EXPECT_DOUBLE_EQ(Drive(0)->m_MeasuredPosition.load(), 1.0);
    EXPECT_EQ(Drive(0)->statusWord.load(), INTERPOLATING);
    EXPECT_EQ(Drive(0)->lastTransmitPdo1.load(), heard); // no sign of life for the watchdog
    EXPECT_EQ(Drive(0)->nmtState.load(), -1);
    EXPECT_EQ(Io(0)->inputs.load(), 0x010Fu);

    // Positions must be numbers: a gear that makes one infinite drops the frame.
    Drive(0)->m_GearScale = 1e-320;
    Drive(0)->m_GearZero = 1e308;
    Pdo1(1, ENABLED, 0);
    link->Receive(0x581, {0x43, 0x64, 0x60, 0x00, 0, 0, 0, 0});
    const auto lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, Velkor::Logging::WARN,
                                     "CANopen: transmit PDO on ID 0x181 dropped: its position is no number"));
    EXPECT_TRUE(LogCapture::Contains(lines, Velkor::Logging::WARN,
                                     "CANopen: SDO answer on ID 0x581 dropped: its position is no number"));
    EXPECT_EQ(CanOpenProtocolTestSeam::GetDroppedFrameCount(*protocol), cases.size() + 2);
    EXPECT_DOUBLE_EQ(Drive(0)->m_MeasuredPosition.load(), 1.0);
    EXPECT_EQ(Drive(0)->statusWord.load(), INTERPOLATING);
}

TEST_F(ExchangeTest, WhileTheModulesAreHeldTheCycleSendsNothing)
{
    Use(AxisModuleCanOpen::IPO, 1, true);
    Ready(0, AxisModuleCanOpen::IPO);
    protocol->AddDIOModule(40, -1);
    Io(0)->outputByteCount = 1;
    link->TakeWritten();
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        const auto lock = protocol->LockModules();
        held.set_value();
        release.get_future().wait_for(HANG_BOUND);
    });
    held.get_future().wait_for(HANG_BOUND);
    protocol->SetJoints(state);
    protocol->SendSync();
    protocol->SendDigitalOutputsNow();
    EXPECT_TRUE(link->TakeWritten().empty());
    release.set_value();
    holder.join();
    protocol->SendSync();
    EXPECT_EQ(link->TakeWritten().size(), 1u);
}

// The allocation check replaces the global operator new: a program of its own.
TEST(CanOpenAllocationTest, TheSteadyExchangeAndTheReferencingTicksAllocateNothing)
{
    const TempDir dir;
    const ProgramResult result = RunProgram("canopen_alloc_check", {}, dir.Path());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

} // namespace
} // namespace VelkorTest
