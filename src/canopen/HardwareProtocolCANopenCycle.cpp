// The exchange of one control cycle: SYNC, set-points, I/O images, measured
// joints, the transmit-PDO watchdog and the receive time-out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "canopen/CanOpenDrive.h"
#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/CycleNotices.h"
#include "foundation/StateSingleton.h"
#include "programs/LogFromCycle.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t SILENCE_LIMIT_NS = 2'000'000'000;
constexpr std::int64_t PDO_AGE_LIMIT_NS = 1'999'999'999;
constexpr int TIMEOUT_CYCLES = 101;
// SYNCs further apart than this were held back: the watchdogs start anew.
constexpr auto SYNC_GAP = std::chrono::milliseconds(500);
constexpr int EXTERNAL_SLOT = 6;
constexpr int EXTERNAL_SLOTS = 3;
constexpr int FIRST_IO_ENTRY = 20;
constexpr int IO_BLOCK = 10;
constexpr int OUTPUTS_PER_NODE = 10;
constexpr int INPUTS_PER_NODE = 8;
constexpr int MAX_GROUPS = 8;
constexpr std::int16_t NMT_OPERATIONAL = CanOpenModule::NMT_OPERATIONAL;
// Within a tick, the set-points the link refused are tried again this long at
// most, SET_POINT_RETRY_PAUSE apart (busy, the cycle does not sleep).
constexpr auto SET_POINT_RETRY_WINDOW = std::chrono::microseconds(500);
constexpr auto SET_POINT_RETRY_PAUSE = std::chrono::microseconds(50);
// The kinds of line of the report log.
constexpr std::int64_t REPORTS_MISSED = 0;
constexpr std::int64_t REPORTS_BACK = 1;
constexpr std::int64_t READER_LATE = 2;
constexpr std::int64_t DRIVE_FAULT = 3;

std::int64_t Ticks(std::chrono::nanoseconds duration)
{
    return std::chrono::duration_cast<CANInterface::Clock::duration>(duration).count();
}

// The state slot of robot axis `index`, or of the external axis with number
// `index` (slot 6 + the number); -1 for none.
int SlotOf(bool external, std::size_t index)
{
    if (external)
        return index < EXTERNAL_SLOTS ? EXTERNAL_SLOT + static_cast<int>(index) : -1;
    return index < HardwareProtocolCANopen::MAX_ROBOT_JOINTS ? static_cast<int>(index) : -1;
}

// Calls f(axis, external, index) for the robot axes (index: the list
// position), then the external axes (index: the axis number).
template <typename F>
void ForEachSlot(const HardwareProtocolCANopen::ModuleLists& lists, F&& f)
{
    for (std::size_t i = 0; i < lists.robot.size(); ++i)
        f(lists.robot[i], false, i);
    for (const auto& axis : lists.external)
        if (axis->m_ExternalNumber >= 0)
            f(axis, true, static_cast<std::size_t>(axis->m_ExternalNumber));
}

} // namespace

void HardwareProtocolCANopen::SendSync()
{
    // SYNC goes on while a silent link is being closed: its drives may be
    // back meanwhile (booting, say), and the stops before the close run.
    std::shared_ptr<const ModuleLists> lists;
    // A publication of the lists another thread still holds is taken at a
    // later tick: the drives of the cycle's own copy, which it drove until
    // now, learn of this SYNC all the same (a drive sent no set-point for it
    // stands a cycle's motion behind the path).
    const bool listed = CycleModuleLists(lists) || (lists = m_CycleLists) != nullptr;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock()) {
        // An operation holds the modules: no SYNC this cycle. A set-point sent
        // in it waits in its drive for the next one, which the next set-point
        // replaces: that one is led on from where the drive stands. What the
        // link holds goes on all the same.
        if (listed)
            TakeSyncedSetPoints(*lists, false);
        m_CanInterface->SendHeldMessages();
        return;
    }
    // Stamped before its write: no answer to it can come on the bus earlier.
    const std::int64_t sent = CANInterface::Clock::now().time_since_epoch().count();
    const bool synced = m_CanInterface->WriteCycleMessage(CanId(0x080), 0, nullptr);
    if (synced)
        m_Syncs.Note(sent);
    if (listed)
        TakeSyncedSetPoints(*lists, synced);
    // The cycle's frames are out: the frames the link held may follow.
    m_CanInterface->SendHeldMessages();
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    // The first SYNC after a gap starts a run (this one may come before the
    // exchange of its cycle, right after a start-up let go of the modules).
    const std::int64_t last = m_LastSyncTicks.exchange(now);
    if (last == 0 || now - last > Ticks(SYNC_GAP))
        m_SyncRunSince = now;
}

bool HardwareProtocolCANopen::TryBeginExchange(ModuleLock& lock, std::shared_ptr<const ModuleLists>& lists, bool cycle)
{
    if (!GetConnectionStatus() || m_DisconnectPending.load())
        return false;
    lock = TryLockModules();
    return lock.owns_lock() && (cycle ? CycleModuleLists(lists) : TryGetModuleLists(lists));
}

bool HardwareProtocolCANopen::CountSilence(std::int64_t now)
{
    // A silent bus is closed within its count of cycles, whatever operation
    // holds the modules meanwhile.
    if (LinkUsable() && now - lastReceiveTime.load() > Ticks(std::chrono::nanoseconds(SILENCE_LIMIT_NS))) {
        if (receiveTimeoutCount.load() + 1 >= TIMEOUT_CYCLES) {
            receiveTimeoutCount = 0;
            CanOpenLog::Info("CANopen: Connection timed out, disconnecting");
            Disconnect();
            return false;
        }
        ++receiveTimeoutCount;
    }
    return true;
}

void HardwareProtocolCANopen::SetJoints(const DataTypes::RobotState& state)
{
    const std::uint64_t exchange = m_Exchanges.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    if (!CountSilence(now))
        return;
    ModuleLock lock;
    std::shared_ptr<const ModuleLists> lists;
    if (!TryBeginExchange(lock, lists, true))
        return;
    const bool pdos = UsePDOs.load();
    WatchExchange(*lists, now, pdos);
    // Each drive's owner judges it first: powered against the master's
    // wish, or lost for a change of its own mode or state before any
    // set-point goes out (and then halted).
    HoldDownUnwanted(*lists);
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->Owner().Supervise(*this, now))
            PostStepFromCycle<&HardwareProtocolCANopen::HaltLostDrive>(drive);
    });

    const float syncGap = SyncGapMS.load();
    if (syncGap > 0.0f)
        Pause(std::chrono::milliseconds(static_cast<int>(syncGap)));

    CheckHomingFinished(*lists);
    SuperviseHomingStart(*lists, now);

    // The robot is driven only while every drive of it can be.
    bool ok = true;
    const double windowCycles = m_FollowingWindowCycles.load();
    ForEachSlot(*lists, [&](const std::shared_ptr<AxisModuleCanOpen>& drive, bool external, std::size_t index) {
        const int slot = SlotOf(external, index);
        const std::int64_t cycleMotion = JointCycleMotion(*drive, slot);
        const auto window = static_cast<std::int64_t>(std::ceil(windowCycles * static_cast<double>(cycleMotion)));
        if (!drive->Owner().TakeTarget(state, slot, profile, cycleMotion, window, exchange))
            ok = false;
    });

    // Reports that return after a drive was driven no further, or a drive
    // whose set-up ended: the robot stands this tick, and its set-point
    // restarts where the joints report they stand, so that no drive is led
    // on to a path it left, nor to a target the master took before the drive
    // told where it stands (a reset while its set-up was under way takes
    // the position the master last had of it, or none).
    const bool reportsReturned = std::exchange(m_ReportsReturned, false);
    const bool driveSetUp = m_DriveSetUp.exchange(false);
    if (reportsReturned || driveSetUp) {
        ok = false;
        ++m_SetPointRestarts;
    }
    if (!ok) {
        lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->Owner().Rest(); });
        HaltVelocityModeJoints(true);
    } else {
        ForEachSlot(*lists, [&](const std::shared_ptr<AxisModuleCanOpen>& drive, bool external, std::size_t index) {
            if (drive->m_CanId.GetId() <= 0)
                return;
            drive->Owner().Deliver(*this, state, external ? SlotOf(true, index) : -1, pdos);
            WaitCycleGap();
        });
    }

    ExchangeImages(*lists, pdos);
    if (ok)
        RetryRefusedSetPoints(*lists, now);

    PollStatus();
    m_ReportLog.Flush(StateSingleton::m_Instance.Now());
}

std::shared_ptr<AxisModuleCanOpen> HardwareProtocolCANopen::FindDrive(const void* drive) const
{
    std::shared_ptr<AxisModuleCanOpen> found;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& candidate) {
        if (candidate.get() == drive)
            found = candidate;
    });
    return found;
}

bool HardwareProtocolCANopen::PostHoldDownFromCycle()
{
    const auto run = [](void* context, const void*) { static_cast<HardwareProtocolCANopen*>(context)->RunHoldDown(); };
    return m_Worker->PostFromCycle({run, this, nullptr});
}

void HardwareProtocolCANopen::WatchExchange(const ModuleLists& lists, std::int64_t now, bool pdos)
{
    // SDO requests whose answers did not come in their time free their node.
    sdo.ServeQueues();

    // The nodes answer SYNCs: after a gap in them their silence counts anew.
    const std::int64_t lastSync = m_LastSyncTicks.load();
    if (lastSync == 0 || now - lastSync > Ticks(SYNC_GAP) || m_SyncRunSince.load() == 0)
        m_SyncRunSince = now;
    WatchModules(lists, now, pdos);
    // The drives had the time since the last SYNC to answer it.
    CountReports(lists);
    // A drive its stop left in operation enabled is named again while it lasts.
    const std::int64_t repeat = Ticks(std::chrono::milliseconds(m_StillEnabledRepeatMs.load()));
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        UpdateSetUp(*drive, now, pdos);
        drive->Owner().NameStillEnabled(now, repeat);
        drive->Owner().KeepCrashStop(pdos);
    });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists.dio)
        UpdateSetUp(*node, now, pdos);
}

void HardwareProtocolCANopen::ExchangeWhileHeld()
{
    m_Exchanges.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    if (!CountSilence(now))
        return;
    ModuleLock lock;
    std::shared_ptr<const ModuleLists> lists;
    if (!TryBeginExchange(lock, lists, true)) {
        SendSync();
        return;
    }
    const bool pdos = UsePDOs.load();
    WatchExchange(*lists, now, pdos);
    // No new set-point: each driven drive stands where it stands. The
    // operation under way walks the drives; their supervision waits for
    // the master's next own set-point. While a drive of the robot is not
    // set up none is driven, as in the exchange.
    bool driven = pdos;
    lists->ForEachAxis(
        [&](const std::shared_ptr<AxisModuleCanOpen>& drive) { driven = driven && drive->Owner().CanBeHeld(); });
    lists->ForEachAxis(
        [&](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->Owner().HoldTick(*this, driven); });
    ExchangeImages(*lists, pdos);
    SendSync();
    PollStatus();
}

void HardwareProtocolCANopen::ExchangeImages(const ModuleLists& lists, bool pdos)
{
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists.dio) {
        if (node->m_CanId.GetId() < MIN_NODE_ID || !IsSetUp(*node))
            continue;
        SendOutputs(node, pdos);
        if (!pdos)
            for (int j = 1; j <= std::min(node->inputByteCount.load(), MAX_GROUPS); ++j)
                sdo.RequestSDO(node->m_CanId, 0x6000, j);
        WaitCycleGap();
    }
}

void HardwareProtocolCANopen::WatchModules(const ModuleLists& lists, std::int64_t now, bool pdos)
{
    const std::int64_t limit = Ticks(std::chrono::nanoseconds(PDO_AGE_LIMIT_NS));
    // Judged by the times the receive thread stored: a frame being rewritten
    // in the link's buffer is no sign of death.
    const std::int64_t connected = m_CanInterface->GetConnectTime().time_since_epoch().count();
    const std::int64_t run = m_SyncRunSince.load();
    const JointErrorCode dead = m_CanInterface->IsConnected() ? ModuleDead : BusDead;
    const auto watch = [&](CanOpenModule& module, HardwareModule& device) {
        // A node set up again (after a reboot, say) is timed from its set-up:
        // the SYNCs run on through it, but it sends no PDO until it is
        // started again, and its heartbeat starts anew with the heartbeat
        // time written.
        const std::int64_t setUp = std::max(module.setupSince.load(), module.setupConfirmedAt.load());
        if (pdos) {
            const std::int64_t last = module.lastTransmitPdo1.load();
            const bool heard = last != 0 && last >= connected;
            // A node not heard yet is timed from its own set-up (one added
            // on a running bus, say); while that runs, its own bound rules.
            const CanOpenModule::SetupState state = module.setupState.load();
            const bool settingUp =
                state == CanOpenModule::SetupState::NotSetUp || state == CanOpenModule::SetupState::SettingUp;
            const std::int64_t since = heard ? std::max({last, run, setUp}) : std::max(run, module.setupSince.load());
            // Silent for the watchdog time of running SYNCs (not counting
            // what the protocol itself held back).
            if (!settingUp && now - since > limit) {
                device.m_ErrorCode = dead;
                MarkLost(module, heard ? "no transmit PDO 1 for 2 s" : "no transmit PDO 1 since the bus came up");
            }
        }
        const std::int64_t beat = module.lastHeartbeat.load();
        if (beat != 0 && beat >= connected && now - std::max(beat, setUp) > limit) {
            device.m_ErrorCode = dead;
            MarkLost(module, "no heartbeat for 2 s");
        }
    };
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { watch(*drive, *drive); });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists.dio)
        watch(*node, *node);
}

void HardwareProtocolCANopen::MarkLost(CanOpenModule& module, const char* why)
{
    if (module.lost.exchange(true))
        return;
    if (dynamic_cast<const DigitalIOModuleCanOpen*>(&module) != nullptr)
        CanOpenLog::Error("CANopen: IO module %s lost (%s), its outputs need a reset", module.m_CanId.to_string(), why);
    else
        CanOpenLog::Error("CANopen: Joint %s lost (%s), motion needs a reset", module.m_CanId.to_string(), why);
}

bool HardwareProtocolCANopen::IsSetUp(const CanOpenModule& module)
{
    // A lost node is not driven until a reset has it again; one another
    // node answers as, until a bus start finds it single.
    if (module.lost.load() || module.answeredTwice.load())
        return false;
    const CanOpenModule::SetupState state = module.setupState.load();
    return state == CanOpenModule::SetupState::None || state == CanOpenModule::SetupState::Ready;
}

void HardwareProtocolCANopen::FailureText(const CanOpenModule& module, CanOpenSetupCheck::Verdict verdict,
                                          const CanOpenSetupCheck::Object& object, char* text, std::size_t size)
{
    const auto* drive = dynamic_cast<const AxisModuleCanOpen*>(&module);
    switch (verdict) {
    case CanOpenSetupCheck::Verdict::Refused:
        if (object.index == 0x6060 && object.subIndex == 0 && drive != nullptr)
            std::snprintf(text, size, "operation mode %d refused (abort 0x%08X)",
                          HardwareProtocolCANopenSDO::ModeOfProfile(drive->profile.load()),
                          static_cast<unsigned>(object.abortCode));
        else
            std::snprintf(text, size, "object 0x%04X:%d refused (abort 0x%08X)", object.index, object.subIndex,
                          static_cast<unsigned>(object.abortCode));
        return;
    case CanOpenSetupCheck::Verdict::Unanswered:
        std::snprintf(text, size, "no answer for object 0x%04X:%d", object.index, object.subIndex);
        return;
    case CanOpenSetupCheck::Verdict::WrongMode:
        std::snprintf(text, size, "operation mode %d not taken, the drive reports mode %d",
                      drive != nullptr ? HardwareProtocolCANopenSDO::ModeOfProfile(drive->profile.load()) : 0,
                      object.value);
        return;
    default:
        std::snprintf(text, size, "set-up failed");
        return;
    }
}

std::string HardwareProtocolCANopen::SetUpText(const CanOpenModule& module)
{
    using State = CanOpenModule::SetupState;
    char text[96];
    const std::int16_t nmt = module.nmtState.load();
    const char* nmtText = nmt == 0 ? "its boot-up" : nmt == 4 ? "NMT state STOPPED" : "NMT state PRE-OPERATIONAL";
    const bool notStarted = nmt >= 0 && nmt != NMT_OPERATIONAL;
    if (module.answeredTwice.load()) {
        std::snprintf(text, sizeof text, "answered twice, two nodes may share ID %d", module.m_CanId.GetId());
        return text;
    }
    // A failed set-up names its object; otherwise a lost node says what it reports.
    if (module.lost.load() && module.setupState.load() != State::Failed) {
        if (notStarted)
            return std::string("lost, it reports ") + nmtText;
        return "lost";
    }
    switch (module.setupState.load()) {
    case State::None:
    case State::Ready:
        return "set up";
    case State::AwaitingPosition:
        if (notStarted)
            return std::string("not started, it reports ") + nmtText;
        if (nmt < 0 && std::max(module.lastTransmitPdo1.load(), module.lastPositionAnswer.load()) >= module.setupSince.load())
            return "no heartbeat received yet";
        return "no position received yet";
    case State::Failed: {
        CanOpenSetupCheck::Object object;
        const CanOpenSetupCheck::Verdict verdict = module.setupCheck.Judge(INT64_MAX, object);
        FailureText(module, verdict, object, text, sizeof text);
        return text;
    }
    default:
        return "set-up under way";
    }
}

void HardwareProtocolCANopen::UpdateSetUp(CanOpenModule& module, std::int64_t now, bool pdos)
{
    using State = CanOpenModule::SetupState;
    State state = module.setupState.load();
    auto* drive = dynamic_cast<AxisModuleCanOpen*>(&module);
    // Set up for a mode, the drive must show it before it is driven.
    if (state == State::AwaitingPosition && drive != nullptr && module.setupConfirmedAt.load() != 0) {
        const AxisModuleCanOpen::CANopenProfile expected = drive->profile.load();
        const AxisModuleCanOpen::CANopenProfile shown = drive->actualProfile.load();
        if (AxisModuleCanOpen::Drives(expected) && shown != expected &&
            now - module.setupConfirmedAt.load() > Ticks(MODE_DISPLAY_TIME)) {
            module.setupCheck.FailMode(HardwareProtocolCANopenSDO::ModeOfProfile(shown));
            if (module.setupState.compare_exchange_strong(state, State::SettingUp))
                state = State::SettingUp;
        }
    }
    if (state == State::SettingUp) {
        CanOpenSetupCheck::Object object;
        const CanOpenSetupCheck::Verdict verdict = module.setupCheck.Judge(now, object);
        switch (verdict) {
        case CanOpenSetupCheck::Verdict::Pending:
            return;
        case CanOpenSetupCheck::Verdict::Confirmed: {
            State expected = State::SettingUp;
            if (!module.setupState.compare_exchange_strong(expected, State::AwaitingPosition))
                return;
            module.setupConfirmedAt = now;
            state = State::AwaitingPosition;
            break;
        }
        default: {
            State expected = State::SettingUp;
            if (!module.setupState.compare_exchange_strong(expected, State::Failed))
                return;
            char failure[96];
            FailureText(module, verdict, object, failure, sizeof failure);
            char why[112];
            if (verdict == CanOpenSetupCheck::Verdict::Refused && object.index != 0x6060)
                std::snprintf(why, sizeof why, "set-up object 0x%04X:%d refused, abort 0x%08X", object.index,
                              object.subIndex, static_cast<unsigned>(object.abortCode));
            else if (verdict == CanOpenSetupCheck::Verdict::Unanswered)
                std::snprintf(why, sizeof why, "no answer to set-up object 0x%04X:%d", object.index,
                              object.subIndex);
            else
                std::snprintf(why, sizeof why, "set-up failed: %s", failure);
            if (auto* device = dynamic_cast<HardwareModule*>(&module))
                device->m_ErrorCode = ModuleDead;
            // Lost already (it restarted, say): the failure is named all the same.
            if (module.lost.load())
                CanOpenLog::Error("CANopen: Node %s set-up failed (%s)", module.m_CanId.to_string(), failure);
            else
                MarkLost(module, why);
            return;
        }
        }
    }
    if (state != State::AwaitingPosition)
        return;
    const std::int64_t since = module.setupSince.load();
    bool measured = false;
    if (auto* node = dynamic_cast<DigitalIOModuleCanOpen*>(&module))
        // Inputs come by PDO only when the node has some.
        measured = !pdos || node->inputByteCount.load() <= 0 || module.lastTransmitPdo1.load() >= since;
    else
        // With PDOs only a transmit PDO 1 confirms it: a drive that answers
        // for its position but sends none would be driven blind.
        measured = (pdos ? module.lastTransmitPdo1.load() : module.lastPositionAnswer.load()) >= since;
    if (measured && drive != nullptr) {
        const AxisModuleCanOpen::CANopenProfile expected = drive->profile.load();
        if (expected != AxisModuleCanOpen::None && drive->actualProfile.load() != expected)
            measured = false; // its mode display is awaited (failed above once too late)
    }
    // Driven only in NMT operational, as its heartbeat or boot-up last said
    // (an SDO answer comes in pre-operational too). Without one that says
    // so, a transmit PDO 1 of this set-up, later than the last heartbeat,
    // shows the node started (PDOs flow in operational only); without PDOs
    // a node that has not told its state yet is driven by SDO all the same.
    const std::int16_t nmt = module.nmtState.load();
    if (measured && nmt != NMT_OPERATIONAL && (pdos || nmt >= 0)) {
        const std::int64_t pdo = module.lastTransmitPdo1.load();
        measured = pdos && pdo >= since && pdo > module.lastHeartbeat.load();
    }
    State expected = State::AwaitingPosition;
    // A drive of the robot only: while one is being set up the robot does
    // not move, whereas an external axis may be added while it does, and
    // the robot's set-point is not restarted under a motion for it.
    if (measured && module.setupState.compare_exchange_strong(expected, State::Ready) && drive != nullptr &&
        drive->m_ExternalNumber < 0)
        m_DriveSetUp = true;
}

void HardwareProtocolCANopen::RetryRefusedSetPoints(const ModuleLists& lists, std::int64_t now)
{
    using Steady = std::chrono::steady_clock;
    const Steady::time_point until = Steady::now() + SET_POINT_RETRY_WINDOW;
    for (;;) {
        bool left = false;
        lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            if (drive->Owner().RetryRefused(*this))
                left = true;
        });
        if (!left || Steady::now() >= until)
            break;
        // The queue drains while the bus runs: a moment later it may take them.
        const Steady::time_point next = std::min(until, Steady::now() + SET_POINT_RETRY_PAUSE);
        while (Steady::now() < next) {
        }
    }
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->Owner().EndDelivery(now); });
}

void HardwareProtocolCANopen::TakeSyncedSetPoints(const ModuleLists& lists, bool synced)
{
    const std::uint64_t sync = m_Syncs.Newest();
    lists.ForEachAxis(
        [&](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->Owner().TakeSync(synced, sync); });
}

// ---- the reports and the following of the drives the cycle drives ----

void HardwareProtocolCANopen::CountReports(const ModuleLists& lists)
{
    const bool pdos = UsePDOs.load();
    const int limit = m_MissedReportLimit.load();
    // Read before any drive's report: every report that came before it is in.
    const std::int64_t heard = m_CanInterface->HeardUntil().time_since_epoch().count();
    m_ClosedSync = std::max(m_ClosedSync, m_Syncs.ClosedBy(heard));
    WatchReader(limit);
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->Owner().CountReports(*this, m_Syncs, m_ClosedSync, pdos, limit))
            m_ReportsReturned = true;
    });
}

void HardwareProtocolCANopen::WatchReader(int limit)
{
    const int cycles = std::max(limit, 1);
    const auto bound = std::chrono::milliseconds(std::max(CycleTimeMS.load(), 1)) * cycles;
    const std::int64_t now = CANInterface::Clock::now().time_since_epoch().count();
    // The reader keeps up with the cycle: what came while the cycle itself
    // was held longer than the bound (the whole process stopped, say) is
    // the reader's from the cycle's return on, whichever of the two threads
    // woke first. Judged by the gap in the cycle's own exchanges.
    if (m_ReaderWatchedAt == 0 || now - m_ReaderWatchedAt > Ticks(bound))
        m_ReaderRunSince = now;
    m_ReaderWatchedAt = now;
    const std::chrono::nanoseconds behind = std::min<std::chrono::nanoseconds>(
        m_CanInterface->ReaderLateness(), CANInterface::Clock::duration(now - m_ReaderRunSince));
    const bool wasLate = m_ReaderLate.load();
    // Judged by time alone: how many SYNCs went meanwhile says nothing of
    // the reader (a tick that catches up on its period sends them closer).
    const bool late = behind > bound && (wasLate || m_MotionRuns.load());
    if (late && !wasLate) {
        m_ReaderLateSpells.fetch_add(1);
        m_ReaderLateSaid = m_ReportLog.Admit({0, READER_LATE}, StateSingleton::m_Instance.Now());
        if (m_ReaderLateSaid)
            Programs::LogFromCycle(Logging::ERROR,
                                   "CANopen: the controller's CAN reader is %lld ms behind the bus (more than "
                                   "MissedReportLimit, %d cycles): the motion is stopped",
                                   static_cast<long long>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(behind).count()),
                                   cycles);
    } else if (!late && wasLate && std::exchange(m_ReaderLateSaid, false)) {
        Programs::LogFromCycle(Logging::INFO, "CANopen: the controller's CAN reader has caught up with the bus");
    }
    m_ReaderLate.store(late);
}

void HardwareProtocolCANopen::SayReportsMissed(const AxisModuleCanOpen& drive, int syncs)
{
    if (m_ReportLog.Admit({drive.m_CanId.GetId(), REPORTS_MISSED}, StateSingleton::m_Instance.Now()))
        CanOpenLog::Error("CANopen: Joint %s missed %d SYNCs in a row without its report, it is driven no further "
                          "until it reports again",
                          drive.m_CanId.to_string(), syncs);
}

void HardwareProtocolCANopen::SayReportsBack(const AxisModuleCanOpen& drive)
{
    if (m_ReportLog.Admit({drive.m_CanId.GetId(), REPORTS_BACK}, StateSingleton::m_Instance.Now()))
        CanOpenLog::Info("CANopen: Joint %s reports again", drive.m_CanId.to_string());
}

void HardwareProtocolCANopen::SayDriveFault(const AxisModuleCanOpen& drive, const char* why)
{
    if (!m_ReportLog.Admit({drive.m_CanId.GetId(), DRIVE_FAULT}, StateSingleton::m_Instance.Now()))
        return;
    char text[CycleNotices::TEXT_SIZE];
    std::snprintf(text, sizeof text, "CANopen: Joint 0x%02X lost (%s), motion needs a reset", drive.m_CanId.GetId(),
                  why);
    CycleNotices::PostDisplayMessage(text);
}

void HardwareProtocolCANopen::ReportReportRepeats(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    const auto count = static_cast<unsigned long long>(repeats);
    if (kind == nullptr)
        CanOpenLog::Error("CANopen: %llu further lines on drives missing their reports not logged", count);
    else if (kind->code == READER_LATE)
        Programs::LogFromCycle(Logging::ERROR,
                               "CANopen: the controller's CAN reader fell behind the bus again: repeated %llu times",
                               count);
    else if (kind->code == DRIVE_FAULT)
        CanOpenLog::Error("CANopen: Joint %s was lost reporting a fault again: repeated %llu times",
                          CanId(static_cast<int>(kind->source)).to_string(), count);
    else if (kind->code == REPORTS_MISSED)
        CanOpenLog::Error("CANopen: Joint %s missed its reports again: repeated %llu times",
                          CanId(static_cast<int>(kind->source)).to_string(), count);
    else
        CanOpenLog::Info("CANopen: Joint %s reports again: repeated %llu times",
                         CanId(static_cast<int>(kind->source)).to_string(), count);
}

std::int64_t HardwareProtocolCANopen::JointCycleMotion(const AxisModuleCanOpen& drive, int slot) const
{
    // An external axis goes by its own record (the master may add or change
    // it after it told its joints' limits); a robot joint by the master's.
    const double own = std::fabs(drive.m_MaxVelocity.load());
    double limit = drive.m_ExternalNumber >= 0 && own > 0.0 ? own : 0.0;
    if (!(limit > 0.0) && slot >= 0)
        limit = GetJointVelocityLimit(static_cast<std::size_t>(slot));
    if (!(limit > 0.0))
        limit = own;
    const double motion = limit * CycleTimeMS.load() / 1000.0 * std::fabs(drive.m_GearScale.load());
    // Beyond 32 bits no set-point can tell.
    if (!(motion > 0.0) || !std::isfinite(motion))
        return 0;
    return static_cast<std::int64_t>(std::ceil(std::min(motion, 4294967296.0)));
}

void HardwareProtocolCANopen::SendOutputs(const std::shared_ptr<DigitalIOModuleCanOpen>& node, bool pdos)
{
    if (pdos)
        return pdo.SendDIOPDO(node);
    const std::uint64_t outputs = node->outputs.load();
    for (int j = 1; j <= std::min(node->outputByteCount.load(), MAX_GROUPS); ++j)
        WriteObject(node->m_CanId, 0x6200, j, static_cast<std::uint8_t>(outputs >> (8 * (j - 1))));
}

void HardwareProtocolCANopen::SendDigitalOutputsNow()
{
    ModuleLock lock;
    std::shared_ptr<const ModuleLists> lists;
    if (!TryBeginExchange(lock, lists, false))
        return;
    const bool pdos = UsePDOs.load();
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        if (node->m_CanId.GetId() >= MIN_NODE_ID)
            SendOutputs(node, pdos);
}

void HardwareProtocolCANopen::GetJoints(DataTypes::RobotState* state)
{
    std::shared_ptr<const ModuleLists> lists;
    if (state == nullptr || !TryGetModuleLists(lists))
        return;
    ForEachSlot(*lists, [&](const std::shared_ptr<AxisModuleCanOpen>& drive, bool external, std::size_t index) {
        const int slot = SlotOf(external, index);
        if (slot < 0)
            return;
        const bool velocity = external && drive->m_ControlMode.load() == AxisModule::VELOCITY_CONTROL;
        state->jointsCurrent[static_cast<std::size_t>(slot)] =
            velocity ? 0.0f : static_cast<float>(drive->m_MeasuredPosition.load());
    });
}

void HardwareProtocolCANopen::SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs)
{
    std::shared_ptr<const ModuleLists> lists;
    if (!TryGetModuleLists(lists))
        return;
    for (std::size_t i = 0; i < lists->dio.size(); ++i) {
        const std::size_t first = FIRST_IO_ENTRY + IO_BLOCK * i;
        std::uint64_t image = 0;
        for (std::size_t b = 0; b < OUTPUTS_PER_NODE && first + b < DIGITAL_IO_COUNT; ++b)
            image |= static_cast<std::uint64_t>(outputs[first + b] ? 1 : 0) << b;
        lists->dio[i]->outputs = image;
    }
}

void HardwareProtocolCANopen::GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const
{
    // While a change swaps the lists the last inputs stay.
    std::shared_ptr<const ModuleLists> lists;
    if (!TryGetModuleLists(lists))
        return;
    inputs.fill(false);
    for (std::size_t i = 0; i < lists->dio.size(); ++i) {
        const std::size_t first = FIRST_IO_ENTRY + IO_BLOCK * i;
        const std::uint64_t image = lists->dio[i]->inputs.load();
        for (std::size_t b = 0; b < INPUTS_PER_NODE && first + b < DIGITAL_IO_COUNT; ++b)
            inputs[first + b] = ((image >> b) & 1u) != 0;
    }
}

} // namespace Velkor::Hardware
