// The exchange of one control cycle: SYNC, set-points, I/O images, measured
// joints, the transmit-PDO watchdog and the receive time-out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;

// How long each step of an interpolation start may take before it starts again.
constexpr auto INTERPOLATION_START_TIME = 2 * HardwareProtocolCANopenSDO::ANSWER_TIME;
constexpr std::int64_t SILENCE_LIMIT_NS = 2'000'000'000;
constexpr std::int64_t PDO_AGE_LIMIT_NS = 1'999'999'999;
constexpr int TIMEOUT_CYCLES = 101;
// SYNCs further apart than this were held back: the watchdogs start anew.
constexpr auto SYNC_GAP = std::chrono::milliseconds(500);
constexpr unsigned NEW_SET_POINT = 0x0010;
constexpr unsigned HALT = 0x0100;
constexpr int EXTERNAL_SLOT = 6;
constexpr int EXTERNAL_SLOTS = 3;
constexpr int FIRST_IO_ENTRY = 20;
constexpr int IO_BLOCK = 10;
constexpr int OUTPUTS_PER_NODE = 10;
constexpr int INPUTS_PER_NODE = 8;
constexpr int MAX_GROUPS = 8;
constexpr std::int16_t NMT_OPERATIONAL = 5;
// A drive none of whose set-points could be sent for this long counts as lost
// (until then it stands at the last one it took: the set-points after the gap
// lead it back one cycle's motion at a time).
constexpr auto UNSENT_SET_POINT_LIMIT = std::chrono::milliseconds(100);
// Within a tick, the set-points the link refused are tried again this long at
// most, SET_POINT_RETRY_PAUSE apart (busy, the cycle does not sleep).
constexpr auto SET_POINT_RETRY_WINDOW = std::chrono::microseconds(500);
constexpr auto SET_POINT_RETRY_PAUSE = std::chrono::microseconds(50);
// Kinds of refused set-point frame.
constexpr int REFUSED_POSITION = 1;
constexpr int REFUSED_VELOCITY = 2;

std::int64_t Ticks(std::chrono::nanoseconds duration)
{
    return std::chrono::duration_cast<CANInterface::Clock::duration>(duration).count();
}

// A fresh set-point delivery for the drive, counted from its `entry`-th
// entry into operation enabled: it starts again from where the drive stands.
void RestartDelivery(AxisModuleCanOpen& drive, std::uint32_t entry)
{
    drive.delivery = {};
    drive.delivery.entry = entry;
    drive.interpolationStart = {};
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
    if (m_DisconnectPending.load())
        return;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock()) {
        // An operation holds the modules: what the link holds goes on all the same.
        m_CanInterface->SendHeldMessages();
        return;
    }
    TakeSyncedSetPoints(m_CanInterface->WriteCycleMessage(CanId(0x080), 0, nullptr));
    // The cycle's frames are out: the frames the link held may follow.
    m_CanInterface->SendHeldMessages();
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    // The first SYNC after a gap starts a run (this one may come before the
    // exchange of its cycle, right after a start-up let go of the modules).
    const std::int64_t last = m_LastSyncTicks.exchange(now);
    if (last == 0 || now - last > Ticks(SYNC_GAP))
        m_SyncRunSince = now;
}

bool HardwareProtocolCANopen::TryBeginExchange(ModuleLock& lock, std::shared_ptr<const ModuleLists>& lists)
{
    if (!GetConnectionStatus() || m_DisconnectPending.load())
        return false;
    lock = TryLockModules();
    return lock.owns_lock() && TryGetModuleLists(lists);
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
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    if (!CountSilence(now))
        return;
    ModuleLock lock;
    std::shared_ptr<const ModuleLists> lists;
    if (!TryBeginExchange(lock, lists))
        return;
    const bool pdos = UsePDOs.load();
    WatchExchange(*lists, now, pdos);
    HoldDownUnwanted(*lists);
    // A driven drive that changed its own mode or state is lost before any set-point goes out.
    SuperviseDrives(*lists);
    HaltLostDrives(*lists, now);

    const float syncGap = SyncGapMS.load();
    if (syncGap > 0.0f)
        Pause(std::chrono::milliseconds(static_cast<int>(syncGap)));

    CheckHomingFinished();
    SuperviseHomingStart(*lists, now);

    bool ok = true;
    ForEachSlot(*lists, [&](const std::shared_ptr<AxisModuleCanOpen>& drive, bool external, std::size_t index) {
        if (drive->m_CanId.GetId() <= 0)
            return;
        const int slot = SlotOf(external, index);
        if (slot >= 0)
            drive->m_CommandedPosition = static_cast<double>(state.jointsSetPoint[static_cast<std::size_t>(slot)]);
        const AxisModuleCanOpen::CANopenProfile driveProfile = drive->profile.load();
        const std::int32_t mode = drive->m_ControlMode.load();
        if (!drive->is_enabled() || !IsSetUp(*drive))
            ok = false;
        else if (mode == AxisModule::POSITION_CONTROL && driveProfile != profile)
            ok = false;
        else if (mode == AxisModule::VELOCITY_CONTROL && driveProfile != AxisModuleCanOpen::Velocity &&
                 driveProfile != AxisModuleCanOpen::CSV)
            ok = false;
    });

    if (!ok) {
        // Whatever went before, the next set-point starts anew from the drive.
        lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            RestartDelivery(*drive, drive->delivery.entry);
        });
        HaltVelocityModeJoints();
    } else {
        // Whatever brought a drive into operation enabled (an enable, a reset,
        // the end of a homing run, a recovery), no set-point computed before
        // reaches it: its delivery starts again from the position it reports.
        // (Read after its state: an entry is counted before it shows.)
        lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            const std::uint32_t entries = drive->enabledEntries.load();
            if (drive->delivery.entry != entries)
                RestartDelivery(*drive, entries);
        });
        ForEachSlot(*lists, [&](const std::shared_ptr<AxisModuleCanOpen>& drive, bool external, std::size_t index) {
            if (drive->m_CanId.GetId() <= 0)
                return;
            SendSetPoint(drive, state, external ? SlotOf(true, index) : -1, pdos);
            WaitCycleGap();
        });
    }

    ExchangeImages(*lists, pdos);
    if (ok)
        RetryRefusedSetPoints(*lists, now);

    PollStatus();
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
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { UpdateSetUp(*drive, now, pdos); });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists.dio)
        UpdateSetUp(*node, now, pdos);
}

void HardwareProtocolCANopen::ExchangeWhileHeld()
{
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    if (!CountSilence(now))
        return;
    ModuleLock lock;
    std::shared_ptr<const ModuleLists> lists;
    if (!TryBeginExchange(lock, lists)) {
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
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        driven = driven && (drive->m_CanId.GetId() <= 0 || IsSetUp(*drive));
    });
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (!driven)
            RestartDelivery(*drive, drive->delivery.entry);
        else if (drive->m_CanId.GetId() > 0)
            HoldWhereItStands(drive);
    });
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

void HardwareProtocolCANopen::HoldWhereItStands(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    switch (drive->profile.load()) {
    case AxisModuleCanOpen::IPO:
    case AxisModuleCanOpen::CSP: {
        AxisModuleCanOpen::SetPointDelivery& delivery = drive->delivery;
        // In operation enabled it stays at the set-point it took; below it
        // is sent none, and its next delivery starts anew from the drive.
        if (drive->driveState.load() != AxisModuleCanOpen::OperationEnabled) {
            RestartDelivery(*drive, delivery.entry);
            return;
        }
        // A drive that entered operation enabled again since its delivery
        // began (within one held tick, say) is held where it reports it
        // stands, never at a set-point it took before.
        const std::uint32_t entries = drive->enabledEntries.load();
        if (delivery.entry != entries)
            RestartDelivery(*drive, entries);
        std::int64_t hold = delivery.delivered;
        if (hold == AxisModuleCanOpen::NO_INCREMENTS)
            hold = drive->measuredIncrements.load();
        if (hold == AxisModuleCanOpen::NO_INCREMENTS)
            return;
        if (pdo.SendPosPDO(drive, static_cast<double>(hold)))
            delivery.unsynced = hold;
        return;
    }
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::CSV:
        if (drive->driveState.load() != AxisModuleCanOpen::OperationEnabled)
            return;
        drive->m_CommandedVelocity = 0.0;
        pdo.SendVelPDO(drive, 0.0);
        return;
    default:
        return;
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
    // A lost node is not driven until a reset has it again.
    if (module.lost.load())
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
        const bool driving = expected != AxisModuleCanOpen::None && expected != AxisModuleCanOpen::Homing &&
                             expected != AxisModuleCanOpen::HomingSetToZero;
        if (driving && shown != expected && now - module.setupConfirmedAt.load() > Ticks(MODE_DISPLAY_TIME)) {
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
    if (measured)
        module.setupState.compare_exchange_strong(expected, State::Ready);
}

void HardwareProtocolCANopen::SendSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                           const DataTypes::RobotState& state, int velocitySlot, bool pdos)
{
    const CanId node = drive->m_CanId;
    switch (drive->profile.load()) {
    case AxisModuleCanOpen::Position: {
        if (pdos)
            return; // a profile-position drive takes no set-point by PDO
        std::int32_t increments = 0;
        if (!drive->CommandedIncrements(increments))
            return;
        drive->controlWord = drive->controlWord.load() & ~(NEW_SET_POINT | HALT);
        WriteObject(node, 0x6040, 0x00, drive->controlWord.load());
        WriteObject(node, 0x607A, 0x00, static_cast<std::uint32_t>(increments));
        drive->controlWord = drive->controlWord.load() | NEW_SET_POINT;
        WriteObject(node, 0x6040, 0x00, drive->controlWord.load());
        return;
    }
    case AxisModuleCanOpen::IPO:
    case AxisModuleCanOpen::CSP: {
        std::int32_t increments = 0;
        if (!drive->CommandedIncrements(increments))
            return;
        const bool ipo = drive->profile.load() == AxisModuleCanOpen::IPO;
        // An interpolating drive follows only while it reports interpolation
        // active with the new-set-point bit alone written.
        const bool running = !ipo || ((drive->statusWord.load() & 0x1000) != 0 &&
                                      (drive->controlWord.load() & (NEW_SET_POINT | HALT)) == NEW_SET_POINT);
        if (!running) {
            StartInterpolation(*drive);
            if (pdos)
                HoldPositionPdo(drive, increments);
            return;
        }
        drive->interpolationStart = {};
        if (pdos)
            SendPositionPdo(drive, increments);
        else
            WriteObject(node, ipo ? 0x60C1 : 0x607A, ipo ? 0x01 : 0x00, static_cast<std::uint32_t>(increments));
        // The drive takes the two control words in the order sent: the cycle
        // does not wait between them.
        if (!running) {
            drive->controlWord = drive->controlWord.load() | NEW_SET_POINT;
            WriteObject(node, 0x6040, 0x00, drive->controlWord.load());
        }
        return;
    }
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::CSV: {
        double velocity = 0.0;
        if (velocitySlot >= 0) {
            const double limit = std::fabs(drive->m_MaxVelocity.load());
            const double target = state.jointVelocitiesSetPoint[static_cast<std::size_t>(velocitySlot)];
            velocity = std::clamp(target, -limit, limit) * state.velocityOverride / 100.0;
        }
        drive->m_CommandedVelocity = velocity;
        if (pdos) {
            if (!pdo.SendVelPDO(drive, velocity)) {
                drive->delivery.refusedFrame = REFUSED_VELOCITY;
                drive->delivery.refusedValue = velocity;
            }
            return;
        }
        std::int32_t value = 0;
        if (HardwareProtocolCANopenPDO::ToInt32(velocity, value))
            WriteObject(node, 0x60FF, 0x00, static_cast<std::uint32_t>(value));
        return;
    }
    default:
        return;
    }
}

void HardwareProtocolCANopen::SendPositionPdo(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                             std::int32_t increments)
{
    AxisModuleCanOpen::SetPointDelivery& delivery = drive->delivery;
    const std::int64_t target = increments;
    std::int64_t setPoint = target;
    if (delivery.missedStep != 0 && delivery.delivered != AxisModuleCanOpen::NO_INCREMENTS) {
        // The drive stands at the last set-point it took: it goes on from
        // there by at most one cycle's motion until it is back on the path.
        const std::int64_t motion =
            delivery.previousTarget == AxisModuleCanOpen::NO_INCREMENTS ? 0 : std::llabs(target - delivery.previousTarget);
        const std::int64_t allowed = std::max(motion, delivery.missedStep);
        setPoint = std::clamp(target, delivery.delivered - allowed, delivery.delivered + allowed);
    }
    const bool sent = pdo.SendPosPDO(drive, static_cast<double>(setPoint));
    delivery.motion = delivery.previousTarget == AxisModuleCanOpen::NO_INCREMENTS
                          ? 0
                          : std::llabs(target - delivery.previousTarget);
    if (sent) {
        delivery.unsynced = setPoint;
    } else {
        // One cycle's motion of the path, however many set-points the gap
        // has missed: the drive must not make up the gap in one step.
        if (delivery.delivered != AxisModuleCanOpen::NO_INCREMENTS)
            delivery.missedStep = std::max<std::int64_t>(
                delivery.missedStep, std::llabs(target - (delivery.previousTarget == AxisModuleCanOpen::NO_INCREMENTS
                                                              ? delivery.delivered
                                                              : delivery.previousTarget)));
        delivery.refusedFrame = REFUSED_POSITION;
        delivery.refusedValue = static_cast<double>(setPoint);
    }
    delivery.previousTarget = target;
}

void HardwareProtocolCANopen::StartInterpolation(AxisModuleCanOpen& drive)
{
    AxisModuleCanOpen::InterpolationStart& start = drive.interpolationStart;
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    const std::uint32_t confirmations = drive.controlWordConfirmations.load();
    // Each step is bounded: a control word not taken, or an interpolation
    // the drive does not report active, starts it again.
    if (start.phase != AxisModuleCanOpen::InterpolationStart::Idle && now - start.since > Ticks(INTERPOLATION_START_TIME))
        start.phase = AxisModuleCanOpen::InterpolationStart::Idle;
    unsigned control = drive.controlWord.load();
    switch (start.phase) {
    case AxisModuleCanOpen::InterpolationStart::Idle:
        control &= ~(NEW_SET_POINT | HALT);
        start.phase = AxisModuleCanOpen::InterpolationStart::Clearing;
        break;
    case AxisModuleCanOpen::InterpolationStart::Clearing:
        if (confirmations == start.confirmed)
            return;
        control = (control & ~HALT) | NEW_SET_POINT;
        start.phase = AxisModuleCanOpen::InterpolationStart::Setting;
        break;
    default:
        return; // status bit 12 awaited
    }
    start.since = now;
    start.confirmed = confirmations;
    drive.controlWord = static_cast<std::uint16_t>(control);
    WriteObject(drive.m_CanId, 0x6040, 0x00, control);
}

void HardwareProtocolCANopen::HoldPositionPdo(const std::shared_ptr<AxisModuleCanOpen>& drive, std::int32_t increments)
{
    // The drive stands where it is until its interpolation runs; then it is
    // led to the path one cycle's motion at a time (SendPositionPdo).
    AxisModuleCanOpen::SetPointDelivery& delivery = drive->delivery;
    const std::int64_t target = increments;
    if (delivery.delivered == AxisModuleCanOpen::NO_INCREMENTS) {
        const std::int64_t measured = drive->measuredIncrements.load();
        delivery.delivered = measured != AxisModuleCanOpen::NO_INCREMENTS ? measured : target;
    }
    if (delivery.previousTarget != AxisModuleCanOpen::NO_INCREMENTS)
        delivery.missedStep = std::max<std::int64_t>(delivery.missedStep, std::llabs(target - delivery.previousTarget));
    delivery.previousTarget = target;
    pdo.SendPosPDO(drive, static_cast<double>(delivery.delivered));
}

void HardwareProtocolCANopen::RetryRefusedSetPoints(const ModuleLists& lists, std::int64_t now)
{
    using Steady = std::chrono::steady_clock;
    const Steady::time_point until = Steady::now() + SET_POINT_RETRY_WINDOW;
    for (;;) {
        bool left = false;
        lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            AxisModuleCanOpen::SetPointDelivery& delivery = drive->delivery;
            if (delivery.refusedFrame == 0)
                return;
            if (delivery.refusedFrame == REFUSED_VELOCITY) {
                if (pdo.SendVelPDO(drive, delivery.refusedValue))
                    delivery.refusedFrame = 0;
            } else if (pdo.SendPosPDO(drive, delivery.refusedValue)) {
                const auto setPoint = static_cast<std::int64_t>(delivery.refusedValue);
                delivery.unsynced = setPoint;
                delivery.refusedFrame = 0;
            }
            left = left || delivery.refusedFrame != 0;
        });
        if (!left || Steady::now() >= until)
            break;
        // The queue drains while the bus runs: a moment later it may take them.
        const Steady::time_point next = std::min(until, Steady::now() + SET_POINT_RETRY_PAUSE);
        while (Steady::now() < next) {
        }
    }
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        AxisModuleCanOpen::SetPointDelivery& delivery = drive->delivery;
        const bool sent = delivery.refusedFrame == 0;
        delivery.refusedFrame = 0;
        CountDelivery(*drive, sent, now);
    });
}

void HardwareProtocolCANopen::TakeSyncedSetPoints(bool synced)
{
    std::shared_ptr<const ModuleLists> lists;
    if (!TryGetModuleLists(lists))
        return;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        AxisModuleCanOpen::SetPointDelivery& delivery = drive->delivery;
        if (synced) {
            if (delivery.unsynced != AxisModuleCanOpen::NO_INCREMENTS) {
                delivery.delivered = delivery.unsynced;
                // Back on the path of this tick (a set-point of an earlier
                // tick that waited in the drive is behind it).
                if (delivery.unsynced == delivery.previousTarget)
                    delivery.missedStep = 0;
            }
            delivery.unsynced = AxisModuleCanOpen::NO_INCREMENTS;
        } else if (delivery.delivered != AxisModuleCanOpen::NO_INCREMENTS) {
            // The set-point sent waits in the drive: it stands a cycle's
            // motion further behind the path.
            delivery.missedStep = std::max(delivery.missedStep, delivery.motion);
        }
    });
}

void HardwareProtocolCANopen::CountDelivery(AxisModuleCanOpen& drive, bool sent, std::int64_t now)
{
    if (sent) {
        drive.delivery.missed = 0;
        drive.delivery.unsentSince = 0;
        return;
    }
    // The drive bridges a short gap from the last set-point it took; without
    // any for longer it has no path.
    ++drive.delivery.missed;
    if (drive.delivery.unsentSince == 0)
        drive.delivery.unsentSince = now;
    else if (now - drive.delivery.unsentSince >= Ticks(UNSENT_SET_POINT_LIMIT))
        MarkLost(drive, "no set-point sent for 100 ms");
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
    if (!TryBeginExchange(lock, lists))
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
