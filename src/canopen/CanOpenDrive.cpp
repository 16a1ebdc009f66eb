#include "canopen/CanOpenDrive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "canopen/CanOpenLog.h"
#include "canopen/CiA402ControlWords.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Hardware {

namespace {

// How long each step of an interpolation start may take before it starts again.
constexpr auto INTERPOLATION_START_TIME = 2 * HardwareProtocolCANopenSDO::ANSWER_TIME;
using CiA402::HALT;
using CiA402::NEW_SET_POINT;
// Kinds of refused set-point frame.
constexpr int REFUSED_POSITION = 1;
constexpr int REFUSED_VELOCITY = 2;
// Reports in a row in which a driven drive may say another state before it
// is lost (its report may overtake the master's own control word to it by
// one), and in which its position may lie beyond its following window.
constexpr int LEFT_ENABLED_LIMIT = 2;
// A step without bound (far beyond 32 bits, and far from overflowing a sum).
constexpr std::int64_t UNBOUNDED_STEP = std::int64_t{1} << 40;
// NMT state stopped, as the master keeps it once it sent the stop.
constexpr std::int16_t NMT_STOPPED = CanOpenModule::NMT_STOPPED;
// A transmit PDO 1 later than this after the drive's NMT stop was sent by a
// drive that did not stop (one on its way meanwhile is no sign of that).
constexpr auto AFTER_STOP_MARGIN = std::chrono::milliseconds(100);

std::int64_t ClockTicks(std::chrono::nanoseconds duration)
{
    return std::chrono::duration_cast<CANInterface::Clock::duration>(duration).count();
}

// The operation mode the drive shows: its last mode display when that is
// the shown profile's (a display by SDO answer keeps only the profile).
int ShownMode(const AxisModuleCanOpen& drive, AxisModuleCanOpen::CANopenProfile shown)
{
    const int raw = drive.modeDisplay.load();
    if (HardwareProtocolCANopenSDO::ProfileOfMode(static_cast<std::uint8_t>(raw)) == shown)
        return raw;
    return HardwareProtocolCANopenSDO::ModeOfProfile(shown);
}

} // namespace

// ---- the start of a tick ----

bool CanOpenDrive::PoweredAgainst(PowerPolicy policy) const
{
    return policy != PowerPolicy::Allow && m_Drive.m_CanId.GetId() > 0 &&
           m_Drive.driveState.load() == AxisModuleCanOpen::OperationEnabled &&
           !HardwareProtocolCANopen::HomingRunUnderWay(m_Drive) && !StoppedByNmt() &&
           (policy == PowerPolicy::HoldAll || !HardwareProtocolCANopen::IsMakersNewerDrive(m_Drive));
}

bool CanOpenDrive::Supervise(HardwareProtocolCANopen& protocol, std::int64_t now)
{
    AxisModuleCanOpen& d = m_Drive;
    const Profile expected = d.profile.load();
    const bool asked = (d.controlWord.load() & CiA402::ENABLE_COMMAND_MASK) == CiA402::ENABLE_COMMAND;
    // Driven only while the master asks for operation enabled: its own
    // walks (disable, reset, homing, a failed enable) lower that first.
    // Each report counts once, however many ticks read it (or none).
    const std::uint32_t reports = d.statusReports.load();
    const bool reported = reports != std::exchange(m_StatusReportsSeen, reports);
    // A mode display that came on the bus before the drive confirmed the
    // master's last mode write tells nothing of that write (the cycle may
    // first read it afterwards): the drive is seen through anew from its
    // next report.
    const bool modeAnswered = d.modeShownAt.load() > d.modeTakenAt.load();
    if (d.m_CanId.GetId() <= 0 || !AxisModuleCanOpen::Drives(expected) || !asked || d.lost.load() ||
        d.setupState.load() != CanOpenModule::SetupState::Ready || !modeAnswered) {
        m_Driven = false;
        m_LeftEnabledReports = 0;
    } else {
        const std::uint16_t statusWord = d.statusWord.load();
        const bool enabled = (statusWord & AxisModuleCanOpen::STATE_MASK) == AxisModuleCanOpen::OPERATION_ENABLED;
        const Profile shown = d.actualProfile.load();
        char why[224];
        why[0] = '\0';
        bool fault = false;
        if (!m_Driven) {
            // An enable or a reset has not yet been seen through.
            m_Driven = enabled && shown == expected;
            m_LeftEnabledReports = 0;
        } else if (shown != expected) {
            std::snprintf(why, sizeof why, "it switched to operation mode %d", ShownMode(d, shown));
        } else if (!enabled) {
            if (reported && ++m_LeftEnabledReports >= LEFT_ENABLED_LIMIT) {
                // A fault names the drive's own error report, where it sent one.
                const AxisModuleCanOpen::DriveState state = AxisModuleCanOpen::DecodeStatusWord(statusWord);
                fault = state == AxisModuleCanOpen::Fault || state == AxisModuleCanOpen::FaultReactionActive;
                char emergency[128] = "";
                if (fault)
                    HardwareProtocolCANopen::StandingEmergencyText(d, emergency, sizeof emergency);
                std::snprintf(why, sizeof why, "it left operation enabled, reports %s (status word 0x%04X)%s",
                              AxisModuleCanOpen::DriveStateName(state), static_cast<unsigned>(statusWord), emergency);
            }
        } else {
            m_LeftEnabledReports = 0;
        }
        if (why[0] != '\0') {
            m_Driven = false;
            m_LeftEnabledReports = 0;
            HardwareProtocolCANopen::MarkLost(d, why);
            if (fault)
                protocol.SayDriveFault(d, why);
        }
    }
    m_TakenAsEnabled = m_Driven;

    // A lost drive is halted at once, never left in operation enabled.
    if (d.m_CanId.GetId() <= 0 || !d.lost.load()) {
        m_HaltedAt = 0;
        return false;
    }
    // Nothing more switches off a drive its stop left stopped by NMT.
    if (m_HaltPending.load() || StoppedByNmt())
        return false;
    // Once per loss; again only for a drive that reports itself enabled since.
    const bool enabledAgain = m_HaltedAt != 0 && d.driveState.load() == AxisModuleCanOpen::OperationEnabled &&
                              d.lastTransmitPdo1.load() > m_HaltedAt;
    if (m_HaltedAt != 0 && !enabledAgain)
        return false;
    m_HaltedAt = now;
    m_HaltPending = true;
    return true;
}

// ---- the escalating stop ----

void CanOpenDrive::BeginStop(std::chrono::milliseconds stepTime)
{
    m_StopSince = std::chrono::steady_clock::now();
    m_StopStepTime = stepTime;
    m_Stop = Stop::ControlWord;
}

void CanOpenDrive::EndStop(Stop how)
{
    m_Stop = how;
}

bool CanOpenDrive::AdvanceStop(HardwareProtocolCANopen& protocol, CanOpenDriveWalk::Result walk)
{
    using Result = CanOpenDriveWalk::Result;
    if (m_Stop.load() != Stop::ControlWord)
        return false;
    // As the drive reports now (its transmit PDO 1 or an SDO answer): a
    // drive that never reported, or booted and is set up anew, is not in
    // operation enabled by its reports.
    const bool enabled = m_Drive.driveState.load() == AxisModuleCanOpen::OperationEnabled;
    if (walk == Result::Reached || (walk == Result::Failed && !enabled)) {
        EndStop(Stop::Ended);
        return false;
    }
    // Below operation enabled (out of quick stop, say) its walk goes on,
    // bounded by itself; in operation enabled it has one step time.
    if (walk == Result::Running && (!enabled || std::chrono::steady_clock::now() - m_StopSince < m_StopStepTime))
        return true;

    const CanId node = m_Drive.m_CanId;
    // Its last report may be of before a restart: then it is not known to be enabled.
    const bool restarted = m_Drive.restartedSinceReport.load();
    if (restarted)
        CanOpenLog::Error("CANopen: Joint %s restarted and has not reported its state since, stopping it by NMT: the "
                          "master cannot tell whether it switched off",
                          node.to_string());
    else
        CanOpenLog::Error("CANopen: Joint %s did not switch off by its control word, stopping it by NMT",
                          node.to_string());
    m_AnswersAtNmtStop = m_Drive.statusWordAnswers.load();
    m_NmtStoppedAt = StateSingleton::m_Instance.Now().time_since_epoch().count();
    m_TakesAbortConnection = protocol.TakesAbortConnection(m_Drive);
    // It takes no set-point and no SDO now (lost before the heartbeat that
    // says it stopped can come): the next reset sets it up again, from
    // pre-operational.
    HardwareProtocolCANopen::MarkLost(m_Drive, "stopped by NMT");
    protocol.SendNMT(node, HardwareProtocolCANopen::ENTER_STOP);
    m_Drive.nmtState = NMT_STOPPED;
    EndStop(Stop::StoppedByNmt);
    // One that takes an abort-connection option switches off by itself.
    if (!m_TakesAbortConnection.load() && !restarted)
        SayStillEnabled();
    return false;
}

bool CanOpenDrive::StoppedByNmt() const
{
    return m_Stop.load() == Stop::StoppedByNmt && m_Drive.driveState.load() == AxisModuleCanOpen::OperationEnabled;
}

bool CanOpenDrive::OutOfReach() const
{
    return StoppedByNmt() && m_Drive.nmtState.load() == NMT_STOPPED;
}

bool CanOpenDrive::StillEnabledAfterStop() const
{
    // A drive that restarted since its last report is not known to be enabled.
    if (!StoppedByNmt() || m_Drive.restartedSinceReport.load())
        return false;
    if (!m_TakesAbortConnection.load())
        return true;
    return m_Drive.lastTransmitPdo1.load() > m_NmtStoppedAt.load() + ClockTicks(AFTER_STOP_MARGIN);
}

void CanOpenDrive::TakeRestart()
{
    Stop stopped = Stop::StoppedByNmt;
    m_Stop.compare_exchange_strong(stopped, Stop::Ended);
}

void CanOpenDrive::SayStillEnabled() const
{
    CanOpenLog::Error("CANopen: Joint %s still reports operation_enabled after its NMT stop, the master cannot "
                      "switch it off",
                      m_Drive.m_CanId.to_string());
}

void CanOpenDrive::NameStillEnabled(std::int64_t now, std::int64_t repeat)
{
    if (m_Stop.load() != Stop::StoppedByNmt) {
        m_StillEnabledSaidAt = 0;
        return;
    }
    // Reported out of operation enabled: over (an operation's new stop may have begun meanwhile).
    if (m_Drive.driveState.load() != AxisModuleCanOpen::OperationEnabled) {
        Stop stopped = Stop::StoppedByNmt;
        m_Stop.compare_exchange_strong(stopped, Stop::Ended);
        m_StillEnabledSaidAt = 0;
        return;
    }
    if (!StillEnabledAfterStop())
        return;
    if (m_StillEnabledSaidAt == 0) {
        // The stop said it already of a drive without the option; one with
        // it that reports itself enabled since is said now.
        m_StillEnabledSaidAt = m_NmtStoppedAt.load();
        if (!m_TakesAbortConnection.load())
            return;
    } else if (now - m_StillEnabledSaidAt < repeat) {
        return;
    }
    m_StillEnabledSaidAt = now;
    SayStillEnabled();
}

// ---- the set-point of a tick ----

bool CanOpenDrive::TakeTarget(const DataTypes::RobotState& state, int slot, Profile robotProfile,
                              std::int64_t cycleMotion, std::int64_t followingWindow, std::uint64_t exchange)
{
    AxisModuleCanOpen& d = m_Drive;
    if (d.m_CanId.GetId() <= 0)
        return true;
    if (slot >= 0)
        d.m_CommandedPosition = static_cast<double>(state.jointsSetPoint[static_cast<std::size_t>(slot)]);
    std::int32_t command = 0;
    if (d.CommandedIncrements(command)) {
        // Ticks the cycle could not exchange in (another thread held the
        // modules) moved the path on all the same: its motion is that of
        // one tick, never of the gap.
        const std::uint64_t ticks = exchange > m_CommandExchange ? exchange - m_CommandExchange : 1;
        const std::int64_t motion = m_Command == NO_INCREMENTS ? 0 : std::llabs(command - m_Command);
        m_PathMotion = (motion + static_cast<std::int64_t>(ticks) - 1) / static_cast<std::int64_t>(ticks);
        m_Command = command;
        m_CommandExchange = exchange;
    } else {
        m_PathMotion = 0;
        m_Command = NO_INCREMENTS;
    }
    m_CycleMotion = cycleMotion;
    m_FollowingWindow = followingWindow;

    const Profile driveProfile = d.profile.load();
    const std::int32_t mode = d.m_ControlMode.load();
    // Alive and reporting; enabled as it reports, or as the supervision
    // takes it (one contrary report is let pass).
    const bool alive = (d.m_ErrorCode.load() & (BusDead | ModuleDead)) == JointErrorCode{} && !d.lost.load() &&
                       !m_Unreported.load();
    const bool enabled =
        (d.statusWord.load() & AxisModuleCanOpen::STATE_MASK) == AxisModuleCanOpen::OPERATION_ENABLED || m_Driven;
    if (!alive || !enabled || !HardwareProtocolCANopen::IsSetUp(d))
        return false;
    if (mode == AxisModule::POSITION_CONTROL && driveProfile != robotProfile)
        return false;
    if (mode == AxisModule::VELOCITY_CONTROL && driveProfile != AxisModuleCanOpen::Velocity &&
        driveProfile != AxisModuleCanOpen::CSV)
        return false;
    return true;
}

void CanOpenDrive::RestartDelivery(std::uint32_t entry)
{
    m_Delivery = {};
    m_Delivery.entry = entry;
    m_InterpolationStart = {};
    m_OutsideWindowReports = 0;
    m_TakenCount = 0;
    KeepCrashSetPoint();
}

void CanOpenDrive::Rest()
{
    RestartDelivery(m_Delivery.entry);
}

void CanOpenDrive::Renew()
{
    const std::uint32_t entries = m_Drive.enabledEntries.load();
    if (m_Delivery.entry != entries)
        RestartDelivery(entries);
}

void CanOpenDrive::Deliver(HardwareProtocolCANopen& protocol, const DataTypes::RobotState& state, int velocitySlot,
                           bool pdos)
{
    Renew();
    SendSetPoint(protocol, state, velocitySlot, pdos);
}

void CanOpenDrive::SendSetPoint(HardwareProtocolCANopen& protocol, const DataTypes::RobotState& state,
                                int velocitySlot, bool pdos)
{
    AxisModuleCanOpen& d = m_Drive;
    const CanId node = d.m_CanId;
    switch (d.profile.load()) {
    case AxisModuleCanOpen::Position: {
        if (pdos)
            return; // a profile-position drive takes no set-point by PDO
        std::int32_t increments = 0;
        if (!d.CommandedIncrements(increments))
            return;
        // From the last control word any walk wrote; while one writes it,
        // the set-point goes at a later tick.
        const std::unique_lock control(d.controlWordMutex, std::try_to_lock);
        if (!control.owns_lock())
            return;
        const auto cleared = static_cast<std::uint16_t>(d.controlWord.load() & ~(NEW_SET_POINT | HALT));
        d.controlWord = cleared;
        protocol.WriteObject(node, 0x6040, 0x00, cleared);
        protocol.WriteObject(node, 0x607A, 0x00, static_cast<std::uint32_t>(increments));
        d.controlWord = static_cast<std::uint16_t>(cleared | NEW_SET_POINT);
        protocol.WriteObject(node, 0x6040, 0x00, cleared | NEW_SET_POINT);
        return;
    }
    case AxisModuleCanOpen::IPO:
    case AxisModuleCanOpen::CSP: {
        std::int32_t increments = 0;
        if (!d.CommandedIncrements(increments))
            return;
        const bool ipo = d.profile.load() == AxisModuleCanOpen::IPO;
        // An interpolating drive follows only while it reports interpolation
        // active with the new-set-point bit alone written.
        const bool running = !ipo || ((d.statusWord.load() & 0x1000) != 0 &&
                                      (d.controlWord.load() & (NEW_SET_POINT | HALT)) == NEW_SET_POINT);
        if (!running) {
            StartInterpolation(protocol);
            if (pdos)
                HoldPositionPdo(protocol, increments);
            return;
        }
        m_InterpolationStart = {};
        if (pdos)
            SendPositionPdo(protocol, increments);
        else
            protocol.WriteObject(node, ipo ? 0x60C1 : 0x607A, ipo ? 0x01 : 0x00,
                                 static_cast<std::uint32_t>(increments));
        return;
    }
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::CSV: {
        double velocity = 0.0;
        if (velocitySlot >= 0) {
            const double limit = std::fabs(d.m_MaxVelocity.load());
            const double target = state.jointVelocitiesSetPoint[static_cast<std::size_t>(velocitySlot)];
            velocity = std::clamp(target, -limit, limit) * state.velocityOverride / 100.0;
        }
        d.m_CommandedVelocity = velocity;
        if (pdos) {
            if (!protocol.pdo.SendVelPDO(d, velocity)) {
                m_Delivery.refusedFrame = REFUSED_VELOCITY;
                m_Delivery.refusedValue = velocity;
            }
            return;
        }
        std::int32_t value = 0;
        if (HardwareProtocolCANopenPDO::ToInt32(velocity, value))
            protocol.WriteObject(node, 0x60FF, 0x00, static_cast<std::uint32_t>(value));
        return;
    }
    default:
        return;
    }
}

void CanOpenDrive::SendPositionPdo(HardwareProtocolCANopen& protocol, std::int32_t increments)
{
    SetPointDelivery& delivery = m_Delivery;
    const std::int64_t target = increments;
    if (delivery.delivered == NO_INCREMENTS) {
        // A fresh delivery starts where the drive reports it stands, never
        // where a path it did not follow has got to meanwhile, nor where an
        // older report had it: until a report after its last set-point has
        // been read, it is sent none.
        const std::int64_t standing = StandingPosition();
        if (standing == NO_INCREMENTS)
            return;
        delivery.delivered = standing;
        delivery.missedStep = CatchUpStep();
        delivery.behind = true;
    }
    std::int64_t setPoint = target;
    if (delivery.behind && delivery.delivered != NO_INCREMENTS) {
        // The drive stands at the last set-point it took: it goes on from
        // there by at most one cycle's motion until it is back on the path.
        std::int64_t allowed = std::max(m_PathMotion, delivery.missedStep);
        // Neither the path nor the drive moved before: one cycle's motion of
        // its joint (none known: no bound).
        if (allowed == 0)
            allowed = m_CycleMotion > 0 ? m_CycleMotion : UNBOUNDED_STEP;
        setPoint = std::clamp(target, delivery.delivered - allowed, delivery.delivered + allowed);
    }
    const bool sent = protocol.pdo.SendPosPDO(m_Drive, static_cast<double>(setPoint));
    delivery.motion = m_PathMotion;
    if (sent) {
        delivery.unsynced = setPoint;
    } else {
        // One cycle's motion of the path, however many set-points the gap
        // has missed: the drive must not make up the gap in one step.
        if (delivery.delivered != NO_INCREMENTS) {
            delivery.missedStep = std::max<std::int64_t>(
                delivery.missedStep,
                std::llabs(target - (delivery.previousTarget == NO_INCREMENTS ? delivery.delivered
                                                                              : delivery.previousTarget)));
            delivery.behind = true;
        }
        delivery.refusedFrame = REFUSED_POSITION;
        delivery.refusedValue = static_cast<double>(setPoint);
    }
    delivery.previousTarget = target;
}

std::int64_t CanOpenDrive::CatchUpStep() const
{
    return m_CycleMotion > 0 ? std::min(m_FollowedMotion, m_CycleMotion) : m_FollowedMotion;
}

void CanOpenDrive::JudgeFollowing(std::uint64_t sync)
{
    // The position the report gives is the drive's at the SYNC it answers,
    // whichever that is: it is judged against the set-point it had then.
    const std::int64_t reported = m_Drive.measuredIncrements.load();
    std::int64_t setPoint = 0;
    if (m_FollowingWindow <= 0 || reported == NO_INCREMENTS || !SetPointAt(sync, setPoint))
        return;
    if (std::llabs(setPoint - reported) <= m_FollowingWindow) {
        m_OutsideWindowReports = 0;
        return;
    }
    // A single report far off (a glitch) stops nothing: the second in a row counts.
    if (++m_OutsideWindowReports < LEFT_ENABLED_LIMIT)
        return;
    m_OutsideWindowReports = 0;
    char why[160];
    std::snprintf(why, sizeof why,
                  "it does not follow: its set-point lies %lld increments from the position it reports, beyond its "
                  "following window of %lld",
                  static_cast<long long>(std::llabs(setPoint - reported)), static_cast<long long>(m_FollowingWindow));
    HardwareProtocolCANopen::MarkLost(m_Drive, why);
}

std::int64_t CanOpenDrive::StandingPosition() const
{
    // A report of the SYNC that applied its last set-point may show the
    // drive still on its way there: one of a later SYNC shows where it stands.
    if (m_SetPointSync != 0 && m_AnsweredSync <= m_SetPointSync)
        return NO_INCREMENTS;
    return m_Drive.measuredIncrements.load();
}

void CanOpenDrive::NoteTaken(std::uint64_t sync, std::int64_t setPoint)
{
    m_Taken[m_TakenNext] = Taken{sync, setPoint};
    m_TakenNext = (m_TakenNext + 1) % TAKEN_KEPT;
    m_TakenCount = std::min(m_TakenCount + 1, TAKEN_KEPT);
}

bool CanOpenDrive::SetPointAt(std::uint64_t sync, std::int64_t& setPoint) const
{
    // The newest set-point taken at or before that SYNC, if the delivery
    // had begun by then and the record reaches back that far.
    for (std::size_t i = 1; i <= m_TakenCount; ++i) {
        const Taken& taken = m_Taken[(m_TakenNext + TAKEN_KEPT - i) % TAKEN_KEPT];
        if (taken.sync <= sync) {
            setPoint = taken.setPoint;
            return true;
        }
    }
    return false;
}

void CanOpenDrive::StartInterpolation(HardwareProtocolCANopen& protocol)
{
    AxisModuleCanOpen& d = m_Drive;
    InterpolationStart& start = m_InterpolationStart;
    const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
    const std::uint32_t confirmations = d.controlWordConfirmations.load();
    // Each step is bounded: a control word not taken, or an interpolation
    // the drive does not report active, starts it again.
    if (start.phase != InterpolationStart::Idle && now - start.since > ClockTicks(INTERPOLATION_START_TIME))
        start.phase = InterpolationStart::Idle;
    // From the last control word any walk wrote; while one writes it, this
    // step waits for a later tick.
    const std::unique_lock lock(d.controlWordMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    unsigned control = d.controlWord.load();
    switch (start.phase) {
    case InterpolationStart::Idle:
        control &= ~(NEW_SET_POINT | HALT);
        start.phase = InterpolationStart::Clearing;
        break;
    case InterpolationStart::Clearing:
        if (confirmations == start.confirmed)
            return;
        control = (control & ~HALT) | NEW_SET_POINT;
        start.phase = InterpolationStart::Setting;
        break;
    default:
        return; // status bit 12 awaited
    }
    start.since = now;
    start.confirmed = confirmations;
    d.controlWord = static_cast<std::uint16_t>(control);
    protocol.WriteObject(d.m_CanId, 0x6040, 0x00, control);
}

void CanOpenDrive::HoldPositionPdo(HardwareProtocolCANopen& protocol, std::int32_t increments)
{
    // The drive stands where it is until its interpolation runs; then it is
    // led to the path one cycle's motion at a time (SendPositionPdo).
    SetPointDelivery& delivery = m_Delivery;
    const std::int64_t target = increments;
    if (delivery.delivered == NO_INCREMENTS) {
        const std::int64_t standing = StandingPosition();
        if (standing == NO_INCREMENTS)
            return;
        delivery.delivered = standing;
        delivery.missedStep = CatchUpStep();
    }
    if (delivery.previousTarget != NO_INCREMENTS)
        delivery.missedStep = std::max<std::int64_t>(delivery.missedStep, std::llabs(target - delivery.previousTarget));
    delivery.previousTarget = target;
    delivery.behind = true;
    protocol.pdo.SendPosPDO(m_Drive, static_cast<double>(delivery.delivered));
}

bool CanOpenDrive::CanBeHeld() const
{
    return m_Drive.m_CanId.GetId() <= 0 || HardwareProtocolCANopen::IsSetUp(m_Drive);
}

void CanOpenDrive::HoldTick(HardwareProtocolCANopen& protocol, bool driven)
{
    AxisModuleCanOpen& d = m_Drive;
    // The operation that holds the cycle may move the master's targets: the
    // path's motion is measured afresh from the next tick on, and the drive
    // is led to them from the set-point it took.
    m_Command = NO_INCREMENTS;
    m_PathMotion = 0;
    if (!driven || m_Unreported.load()) {
        Rest();
        return;
    }
    if (d.m_CanId.GetId() <= 0)
        return;
    switch (d.profile.load()) {
    case AxisModuleCanOpen::IPO:
    case AxisModuleCanOpen::CSP: {
        // In operation enabled it stays at the set-point it took; below it
        // is sent none, and its next delivery starts anew from the drive.
        if (d.driveState.load() != AxisModuleCanOpen::OperationEnabled) {
            Rest();
            return;
        }
        // A drive that entered operation enabled again since its delivery
        // began (within one held tick, say) is held where it reports it
        // stands, never at a set-point it took before.
        Renew();
        std::int64_t hold = m_Delivery.delivered;
        if (hold == NO_INCREMENTS)
            hold = StandingPosition();
        if (hold == NO_INCREMENTS)
            return;
        if (m_Delivery.delivered != NO_INCREMENTS && !m_Delivery.behind) {
            m_Delivery.behind = true;
            m_Delivery.missedStep = CatchUpStep();
        }
        if (protocol.pdo.SendPosPDO(d, static_cast<double>(hold)))
            m_Delivery.unsynced = hold;
        return;
    }
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::CSV:
        if (d.driveState.load() != AxisModuleCanOpen::OperationEnabled)
            return;
        d.m_CommandedVelocity = 0.0;
        protocol.pdo.SendVelPDO(d, 0.0);
        return;
    default:
        return;
    }
}

bool CanOpenDrive::RetryRefused(HardwareProtocolCANopen& protocol)
{
    SetPointDelivery& delivery = m_Delivery;
    if (delivery.refusedFrame == 0)
        return false;
    if (delivery.refusedFrame == REFUSED_VELOCITY) {
        if (protocol.pdo.SendVelPDO(m_Drive, delivery.refusedValue))
            delivery.refusedFrame = 0;
    } else if (protocol.pdo.SendPosPDO(m_Drive, delivery.refusedValue)) {
        delivery.unsynced = static_cast<std::int64_t>(delivery.refusedValue);
        delivery.refusedFrame = 0;
    }
    return delivery.refusedFrame != 0;
}

void CanOpenDrive::EndDelivery(std::int64_t now)
{
    SetPointDelivery& delivery = m_Delivery;
    const bool sent = delivery.refusedFrame == 0;
    delivery.refusedFrame = 0;
    if (sent) {
        delivery.missed = 0;
        delivery.unsentSince = 0;
        return;
    }
    // The drive bridges a short gap from the last set-point it took; without
    // any for longer it has no path.
    ++delivery.missed;
    if (delivery.unsentSince == 0)
        delivery.unsentSince = now;
    else if (now - delivery.unsentSince >= ClockTicks(UNSENT_SET_POINT_LIMIT))
        HardwareProtocolCANopen::MarkLost(m_Drive, "no set-point sent for 100 ms");
}

void CanOpenDrive::TakeSync(bool synced, std::uint64_t sync)
{
    SetPointDelivery& delivery = m_Delivery;
    if (synced) {
        if (delivery.unsynced != NO_INCREMENTS) {
            delivery.delivered = delivery.unsynced;
            m_SetPointSync = sync;
            NoteTaken(sync, delivery.unsynced);
            // Back on the path of this tick (a set-point of an earlier
            // tick that waited in the drive is behind it).
            if (delivery.unsynced == delivery.previousTarget) {
                delivery.missedStep = 0;
                delivery.behind = false;
                m_FollowedMotion = delivery.motion;
            }
        } else if (delivery.delivered != NO_INCREMENTS) {
            // No set-point since the last SYNC (the cycle could not send
            // one): the drive stood at this one, a cycle's motion further
            // behind the path.
            delivery.missedStep = std::max(delivery.missedStep, delivery.motion);
            if (delivery.missedStep != 0)
                delivery.behind = true;
        }
        delivery.unsynced = NO_INCREMENTS;
    } else if (delivery.delivered != NO_INCREMENTS) {
        // The set-point sent waits in the drive: it stands a cycle's
        // motion further behind the path.
        delivery.missedStep = std::max(delivery.missedStep, delivery.motion);
        if (delivery.missedStep != 0)
            delivery.behind = true;
    }
    KeepCrashSetPoint();
}

// ---- the crash stop ----

void CanOpenDrive::KeepCrashStop(bool pdos)
{
    const int node = m_Drive.m_CanId.GetId();
    const Profile profile = m_Drive.profile.load();
    if (node == m_CrashNode && profile == m_CrashProfile && pdos == m_CrashPdos)
        return;
    m_CrashNode = node;
    m_CrashProfile = profile;
    m_CrashPdos = pdos;
    m_CrashSetPointReady = false;
    m_CrashStop.Clear(CrashStop::SET_POINT);
    if (node < HardwareProtocolCANopen::MIN_NODE_ID || node > HardwareProtocolCANopen::MAX_NODE_ID) {
        m_CrashStop.Release();
        return;
    }
    const auto id = static_cast<std::uint32_t>(node);
    // An expedited download of two bytes to 0x6040:00.
    const std::uint8_t quickStop[8] = {0x2B, 0x40, 0x60, 0x00, static_cast<std::uint8_t>(CiA402::QUICK_STOP),
                                       static_cast<std::uint8_t>(CiA402::QUICK_STOP >> 8), 0x00, 0x00};
    m_CrashStop.Set(CrashStop::COMMAND, 0x600 + id, 8, quickStop);
    const std::uint8_t stop[2] = {HardwareProtocolCANopen::ENTER_STOP, static_cast<std::uint8_t>(node)};
    m_CrashStop.Set(CrashStop::NMT_STOP, 0x000, 2, stop);
    // Every receive PDO the master maps applies at SYNC.
    if (pdos && AxisModuleCanOpen::Drives(profile) && profile != Profile::Position)
        m_CrashStop.Set(CrashStop::SYNC, 0x080, 0, nullptr);
    else
        m_CrashStop.Clear(CrashStop::SYNC);
    KeepCrashSetPoint();
}

void CanOpenDrive::KeepCrashSetPoint()
{
    if (!m_CrashStop.Claimed())
        return;
    const bool velocity = m_CrashProfile == Profile::Velocity || m_CrashProfile == Profile::CSV;
    const bool position = m_CrashProfile == Profile::IPO || m_CrashProfile == Profile::CSP;
    std::int32_t setPoint = 0;
    bool ready = m_CrashPdos && velocity;
    if (m_CrashPdos && position && m_Delivery.delivered != NO_INCREMENTS)
        ready = HardwareProtocolCANopenPDO::ToInt32(static_cast<double>(m_Delivery.delivered), setPoint);
    if (!ready) {
        if (std::exchange(m_CrashSetPointReady, false))
            m_CrashStop.Clear(CrashStop::SET_POINT);
        return;
    }
    const auto raw = static_cast<std::uint32_t>(setPoint);
    if (m_CrashSetPointReady) {
        m_CrashStop.SetData(CrashStop::SET_POINT, raw);
        return;
    }
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
                                   static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
    m_CrashStop.Set(CrashStop::SET_POINT, 0x200 + static_cast<std::uint32_t>(m_CrashNode), 4, bytes);
    m_CrashSetPointReady = true;
}

bool CanOpenDrive::CountReports(HardwareProtocolCANopen& protocol, const CanOpenSyncRecord& syncs,
                                std::uint64_t closed, bool pdos, int limit)
{
    const AxisModuleCanOpen& d = m_Drive;
    // The SYNC the newest report answers, by when it came on the bus.
    const std::int64_t at = d.pdoStatusAt.load();
    bool fresh = false;
    if (at != m_ReportAt) {
        m_ReportAt = at;
        const std::uint64_t answered = syncs.AnsweredBy(at);
        fresh = answered > m_AnsweredSync;
        m_AnsweredSync = std::max(m_AnsweredSync, answered);
    }
    // Watched while the cycle may drive it by PDO: set up, in a profile
    // whose transmit PDO 1 reports it at its SYNCs.
    const Profile profile = d.profile.load();
    const bool watched = pdos && d.m_CanId.GetId() > 0 && HardwareProtocolCANopen::IsSetUp(d) &&
                         (profile == AxisModuleCanOpen::IPO || profile == AxisModuleCanOpen::CSP ||
                          profile == AxisModuleCanOpen::Velocity);
    if (!watched) {
        // The SYNCs until it is watched again count for nothing.
        m_CountFrom = syncs.Newest();
        m_Unreported = false;
        return false;
    }
    if (fresh)
        JudgeFollowing(m_AnsweredSync);
    const std::uint64_t from = std::max(m_AnsweredSync, m_CountFrom);
    const std::uint64_t missed = closed > from ? closed - from : 0;
    if (missed >= static_cast<std::uint64_t>(std::max(limit, 1))) {
        if (!m_Unreported.exchange(true))
            protocol.SayReportsMissed(d, static_cast<int>(std::min<std::uint64_t>(missed, CanOpenSyncRecord::CAPACITY)));
        return false;
    }
    if (!m_Unreported.exchange(false))
        return false;
    protocol.SayReportsBack(d);
    return true;
}

} // namespace Velkor::Hardware
