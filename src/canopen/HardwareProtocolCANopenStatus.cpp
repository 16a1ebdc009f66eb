// Status polling of the drives and the error reports.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "canopen/CanOpenDrive.h"
#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;

// The owner's judgement of a drive it drives (a single contrary report
// passes) holds while the cycle supervises the drive: in a serious failure
// the cycle drives and judges nothing, its last judgement goes stale, and
// the drive shows as it reports (walked down, say).
bool TakenAsEnabledNow(const AxisModuleCanOpen& drive)
{
    return drive.Owner().TakenAsEnabled() &&
           StateSingleton::m_Instance.m_OperationMode.load() != operationMode::SeriousFail;
}

constexpr auto REQUEST_PAUSE = 3ms;
constexpr auto PROFILE_REQUEST_PAUSE = 5ms;
constexpr int POLL_PERIOD = 120;

} // namespace

// ---- polls ----

void HardwareProtocolCANopen::RequestStatusWord()
{
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        sdo.RequestSDO(drive->m_CanId, 0x6041, 0x00);
        Pause(REQUEST_PAUSE);
    });
}

void HardwareProtocolCANopen::RequestControlWord()
{
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        sdo.RequestSDO(drive->m_CanId, 0x6040, 0x00);
        Pause(REQUEST_PAUSE);
    });
}

void HardwareProtocolCANopen::RequestActualProfiles()
{
    // A drive whose transmit PDO 1 brings its mode display every cycle is
    // not asked (a slow drive's other requests would wait for it).
    const auto now = std::chrono::steady_clock::now();
    bool asked = false;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (ReportsByPdo(*drive, now))
            return;
        sdo.RequestSDO(drive->m_CanId, 0x6061, 0x00);
        asked = true;
    });
    if (asked)
        Pause(PROFILE_REQUEST_PAUSE);
}

bool HardwareProtocolCANopen::ReportsByPdo(const AxisModuleCanOpen& drive, std::chrono::steady_clock::time_point now,
                                           int cycles) const
{
    const std::int64_t at = drive.pdoStatusAt.load();
    const auto age = std::chrono::milliseconds(std::max(CycleTimeMS.load(), 1) * cycles);
    return UsePDOs.load() && at != 0 &&
           now.time_since_epoch().count() - at <=
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(age).count();
}

void HardwareProtocolCANopen::RequestPosition()
{
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        RequestPosition(drive);
        WaitCycleGap();
    });
}

void HardwareProtocolCANopen::RequestPosition(const std::shared_ptr<const AxisModuleCanOpen>& drive)
{
    if (drive->m_CanId.GetId() > 0)
        sdo.RequestSDO(drive->m_CanId, 0x6064, 0x00);
}

void HardwareProtocolCANopen::RequestTemperatures()
{
    GetModuleLists()->ForEachAxis(
        [&](const std::shared_ptr<AxisModuleCanOpen>& drive) { sdo.RequestSDO(drive->m_CanId, 0x4014, 0x03); });
}

void HardwareProtocolCANopen::RequestCurrents()
{
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        // I_d and I_q in closed loop, I_a and I_b in open loop.
        const int first = (drive->motorDriveSubmode.load() & 0x1u) != 0 ? 0x01 : 0x03;
        sdo.RequestSDO(drive->m_CanId, 0x2039, first);
        sdo.RequestSDO(drive->m_CanId, 0x2039, first + 1);
    });
}

void HardwareProtocolCANopen::ReadVoltagePower()
{
    const bool request = !UsePDOs.load();
    double sum = 0.0;
    int count = 0;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (request)
            sdo.RequestSDO(drive->m_CanId, 0x4014, 0x01);
        const double voltage = drive->m_SupplyVoltage.load();
        if (voltage > static_cast<double>(0.1f)) {
            sum += voltage;
            ++count;
        }
    });
    m_SupplyVoltage = count > 0 ? static_cast<std::int32_t>(sum / count * 1000.0) : 0;
}

void HardwareProtocolCANopen::RequestErrorsErrorCount()
{
    // A drive busy with an operation's requests is asked at the next round:
    // the poll does not hold them back (a slow drive serves one at a time).
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (!sdo.Busy(drive->m_CanId.GetId()))
            sdo.RequestSDO(drive->m_CanId, 0x1003, 0x00);
    });
}

void HardwareProtocolCANopen::RequestErrorsErrorRegister()
{
    GetModuleLists()->ForEachAxis(
        [&](const std::shared_ptr<AxisModuleCanOpen>& drive) { sdo.RequestSDO(drive->m_CanId, 0x1001, 0x00); });
}

void HardwareProtocolCANopen::PollStatus()
{
    const bool pdos = UsePDOs.load();
    if (!pdos) {
        // One drive's status word per exchange, the drives in turn.
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        const std::size_t axes = lists->robot.size() + lists->external.size();
        if (axes > 0) {
            statusRequestIndex %= static_cast<unsigned>(axes);
            const std::size_t n = statusRequestIndex++;
            RequestStatusWord(n < lists->robot.size() ? lists->robot[n] : lists->external[n - lists->robot.size()]);
        }
    }
    ++pollCounter;
    if (!pdos) {
        switch (pollCounter) {
        case 20:
            RequestPosition();
            break;
        case 40:
            RequestTemperatures();
            break;
        case 60:
            RequestCurrents();
            break;
        case 80:
            RequestErrorsErrorCount();
            break;
        case 100:
            RequestErrorsErrorRegister();
            break;
        default:
            break;
        }
    } else if (pollCounter == 80) {
        RequestErrorsErrorCount();
    }
    if (pollCounter > POLL_PERIOD) {
        pollCounter = 0;
        ReadVoltagePower();
    }
}

// ---- reports ----

bool HardwareProtocolCANopen::IsDead(const AxisModuleCanOpen& drive)
{
    return (drive.m_ErrorCode.load() & (BusDead | ModuleDead)) != JointErrorCode{} || drive.lost.load() ||
           drive.Owner().Unreported();
}

bool HardwareProtocolCANopen::ReportsFault(const AxisModuleCanOpen& drive)
{
    const AxisModuleCanOpen::DriveState state = drive.driveState.load();
    return (state == AxisModuleCanOpen::Fault || state == AxisModuleCanOpen::FaultReactionActive) &&
           (drive.m_ErrorCode.load() & (BusDead | ModuleDead)) == JointErrorCode{} && drive.statusWord.load() != 0 &&
           !drive.Owner().Unreported() && !drive.restartedSinceReport.load() && !drive.answeredTwice.load();
}

void HardwareProtocolCANopen::StandingEmergencyText(const AxisModuleCanOpen& drive, char* text, std::size_t size)
{
    if (size == 0)
        return;
    text[0] = '\0';
    const std::uint32_t emergency = drive.standingEmergency.load();
    if (emergency == 0)
        return;
    const auto code = static_cast<std::uint16_t>(emergency);
    std::snprintf(text, size, ", emergency 0x%04X (%s)", static_cast<unsigned>(code),
                  HardwareProtocolCANopenSDO::ParseErrorCode(code).c_str());
}

bool HardwareProtocolCANopen::EnabledButNotReady(const AxisModuleCanOpen& drive) const
{
    // In operation enabled, but not a drive the master can drive: not set
    // up (a set-up under way), restarted since, stopped by NMT, or powered
    // while the motors are off and being walked down.
    return !IsSetUp(drive) || drive.restartedSinceReport.load() || drive.Owner().StoppedByNmt() ||
           drive.Owner().PoweredAgainst(m_PowerPolicy.load());
}

JointErrorCode HardwareProtocolCANopen::TranslateJointErrorCode(const std::shared_ptr<const AxisModuleCanOpen>& drive) const
{
    // A silent drive's last status word and register say nothing about it
    // now; but one stopped by NMT that still reports itself enabled, and one
    // that reports a fault, are shown as they report.
    if (ShownDead(*drive) && GetConnectionStatus() && !drive->Owner().StillEnabledAfterStop())
        return ModuleDead;
    const AxisModuleCanOpen::CANopenProfile profile = drive->profile.load();
    if (profile == AxisModuleCanOpen::None || profile == AxisModuleCanOpen::Homing)
        return MotorNotEnabled;
    if (!GetConnectionStatus())
        return BusDead;
    JointErrorCode code{};
    const std::uint16_t w = drive->statusWord.load();
    if (w == 0) {
        code = ModuleDead;
    } else {
        // A drive the cycle drives and takes as enabled (see GetError) has no state error.
        if (TakenAsEnabledNow(*drive))
            code = JointErrorCode{};
        else if ((w & 0x4F) == 0x00)
            code = MotorNotEnabled | DriverError;
        else if ((w & 0x4F) == 0x40)
            code = MotorNotEnabled;
        else if ((w & 0x6D) == 0x21)
            code = MotorNotEnabled;
        else if ((w & 0x6F) == 0x27)
            code = EnabledButNotReady(*drive) ? NotReady : JointErrorCode{};
        else if ((w & 0x6F) == 0x07)
            code = EStop | MotorNotEnabled;
        else if ((w & 0x4F) == 0x08 || (w & 0x4F) == 0x0F)
            code = MotorNotEnabled | DriverError;
        if ((profile == AxisModuleCanOpen::Position || profile == AxisModuleCanOpen::CSP) && (w & 0x2000) != 0)
            code |= PositionLag;
    }
    std::uint8_t reg = drive->errorRegister.load();
    // An emergency the drive has not taken back stands with its register
    // (a driver error when that names nothing).
    if (const std::uint32_t emergency = drive->standingEmergency.load(); emergency != 0) {
        const auto emergencyRegister = static_cast<std::uint8_t>(emergency >> 16);
        reg |= emergencyRegister;
        if ((emergencyRegister & 0xBF) == 0)
            code |= DriverError;
    }
    if ((reg & 0x01) != 0)
        code |= DriverError;
    if ((reg & 0x02) != 0)
        code |= Overcurrent;
    if ((reg & 0x04) != 0)
        code |= DriverError;
    if ((reg & 0x08) != 0)
        code |= Overtemp;
    if ((reg & 0x10) != 0)
        code |= ComWatchdog;
    if ((reg & 0x20) != 0)
        code |= DriverError;
    if ((reg & 0x80) != 0)
        code |= DriverError;
    return code;
}

void HardwareProtocolCANopen::GetErrorCodes(std::array<JointErrorCode, REPORT_SIZE>& codes)
{
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    unsigned j = 0;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (j < REPORT_SIZE)
            codes[j++] = TranslateJointErrorCode(drive);
    });
    for (const auto& module : lists->dio)
        if (j < REPORT_SIZE)
            codes[j++] = module->m_ErrorCode.load();
}

void HardwareProtocolCANopen::GetError(std::string& text, std::string& shortText)
{
    auto set = [&](const char* longText, const char* shortValue) {
        text = longText;
        shortText = shortValue;
    };
    if (!GetConnectionStatus())
        return set("not connected", "NotConnected");
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    const bool hasAxes = !lists->robot.empty() || !lists->external.empty();
    if (!hasAxes && lists->dio.empty())
        return set("not inited", "NotInited");

    AxisModuleCanOpen::DriveState worstState = AxisModuleCanOpen::Unknown;
    bool worstFound = false;
    ControlWordStatus worstStatus = operation_enabled;
    bool homing = false;
    bool homingFailed = false;
    bool worstDead = false;
    // An external axis added on a running bus counts from its first answer:
    // until then its set-up speaks for it (a set-up that fails marks it
    // lost), not a dead module that would stop the robot it joins.
    const auto joining = [&lists](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const CanOpenModule::SetupState setup = drive->setupState.load();
        const bool underWay = setup == CanOpenModule::SetupState::NotSetUp ||
                              setup == CanOpenModule::SetupState::SettingUp ||
                              setup == CanOpenModule::SetupState::AwaitingPosition;
        return underWay && !drive->lost.load() && !drive->answeredTwice.load() && drive->statusWord.load() == 0 &&
               std::find(lists->external.begin(), lists->external.end(), drive) != lists->external.end();
    };
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (joining(drive))
            return;
        // A dead drive is as bad as a drive in fault, whatever it said last;
        // a drive lost reporting a fault is shown in its fault. One the
        // cycle drives shows as its owner takes it: a single contrary report
        // stops nothing (the owner acts on the second).
        const bool dead = ShownDead(*drive);
        const AxisModuleCanOpen::DriveState state =
            TakenAsEnabledNow(*drive) ? AxisModuleCanOpen::OperationEnabled : drive->driveState.load();
        ControlWordStatus status = dead ? fault : ControlWordStatusOf(state);
        const AxisModuleCanOpen::CANopenProfile profile = drive->profile.load();
        bool driveHoming = profile == AxisModuleCanOpen::Homing || profile == AxisModuleCanOpen::HomingSetToZero;
        // A drive being referenced passes through the lower states on its way
        // into homing mode (a newer-firmware drive even through
        // switch_on_disabled): that walk is its homing, not an error the
        // master must react to. A fault, a dead drive and a failed homing
        // run are still reported.
        const bool failed = drive->homingState.load() == AxisModuleCanOpen::HOMING_FAILED;
        if (drive->m_IsReferencing.load() && status != fault && !failed) {
            status = operation_enabled;
            driveHoming = true;
        }
        homingFailed = homingFailed || failed;
        if (!worstFound || status <= worstStatus) {
            worstFound = true;
            worstState = state;
            worstStatus = status;
            worstDead = dead;
        }
        homing = homing || driveHoming;
    });
    if (worstFound) {
        m_WorstMissingLogged = false;
        // A failed homing run (until the next reset or run) is an error even
        // where every drive is enabled (and a homing profile says "homing").
        if (worstStatus == operation_enabled && homingFailed)
            return set("homing error", "HomingError");
        if (worstStatus == operation_enabled && homing)
            return set("homing", "Homing");
        if (worstStatus == fault) {
            if (worstDead || worstState == AxisModuleCanOpen::Unknown)
                return set("module dead", "DEAD");
            const char* name = AxisModuleCanOpen::DriveStateName(worstState);
            return set(name, name);
        }
    }
    for (const auto& module : lists->dio) {
        const JointErrorCode code = module->m_ErrorCode.load();
        if ((code & BusDead) != JointErrorCode{})
            return set("bus dead", "BUS");
        if ((code & ModuleDead) != JointErrorCode{})
            return set("dio module dead", "DEAD");
    }
    if (!worstFound) {
        // Once until a call finds a worst drive again: the cycle asks every tick.
        if (!m_WorstMissingLogged.exchange(true))
            Log::addError("CANopen: Invalid value of 'worstIdx', no modules configured?");
        return set("module dead", "DEAD");
    }
    const char* name = AxisModuleCanOpen::DriveStateName(worstState);
    set(name, name);
}

} // namespace Velkor::Hardware
