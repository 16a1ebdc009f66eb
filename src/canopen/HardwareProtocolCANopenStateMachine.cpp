// The CiA 402 device-control state machine: transitions, walks, enabling.
#include <algorithm>
#include <chrono>

#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"
#include "foundation/TimerLinux.h"
#include "programs/CycleThread.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CanOpenLog::Error;
using CanOpenLog::Info;

constexpr auto STEP_PAUSE = 50ms;
constexpr auto FAULT_RESET_PAUSE = 50ms;
constexpr auto QUICK_STOP_RESET_PAUSE = 100ms;
// Waiting for a status word asked for: pauses of this length.
constexpr auto FRESH_STATE_PAUSE = 5ms;
// Between two status words of a drive that has not reached its state yet.
constexpr auto STATE_POLL_PAUSE = 10ms;
constexpr auto SETUP_WAIT_STEP = 10ms;
// Steps between the requests of a waiting drive's position and mode display.
constexpr int SETUP_ASK_STEPS = 10;

constexpr unsigned DISABLE_VOLTAGE = 0x0000;
constexpr unsigned QUICK_STOP = 0x0002;
constexpr unsigned SHUTDOWN = 0x0006;
constexpr unsigned SWITCH_ON = 0x0007;
constexpr unsigned QUICK_STOP_RESET = 0x000B;
constexpr unsigned ENABLE_OPERATION = 0x000F;
constexpr unsigned FAULT_RESET = 0x0080;
// Control-word bits of a command that enables operation (switch on, enable
// voltage, quick stop off, enable operation) and the mask they are read with.
constexpr unsigned ENABLE_COMMAND = 0x000F;
constexpr unsigned ENABLE_COMMAND_MASK = 0x008F;

// Whether a drive reporting `reported` followed the control word last written to it.
bool Follows(unsigned controlWord, HardwareProtocolCANopen::ControlWordStatus reported)
{
    using CW = HardwareProtocolCANopen;
    switch (controlWord) {
    case DISABLE_VOLTAGE:
    case FAULT_RESET:
        return reported == CW::switch_on_disabled;
    case SHUTDOWN:
        return reported == CW::ready_to_switch_on;
    case SWITCH_ON:
        return reported == CW::switched_on;
    case ENABLE_OPERATION:
        return reported == CW::operation_enabled;
    case QUICK_STOP:
        // Quick stop active, or switch on disabled once the drive stopped.
        return reported == CW::quick_stop_active || reported == CW::switch_on_disabled;
    default:
        return true;
    }
}

} // namespace

const char* HardwareProtocolCANopen::ControlWordStatusToString(ControlWordStatus status)
{
    switch (status) {
    case fault:
        return "fault";
    case quick_stop_active:
        return "quick_stop_active";
    case switch_on_disabled:
        return "switch_on_disabled";
    case ready_to_switch_on:
        return "ready_to_switch_on";
    case switched_on:
        return "switched_on";
    case operation_enabled:
        return "operation_enabled";
    }
    return "unknown";
}

HardwareProtocolCANopen::ControlWordStatus HardwareProtocolCANopen::ControlWordStringToStatus(const std::string& name)
{
    for (ControlWordStatus status : {quick_stop_active, switch_on_disabled, ready_to_switch_on, switched_on,
                                     operation_enabled})
        if (name == ControlWordStatusToString(status))
            return status;
    return fault;
}

HardwareProtocolCANopen::ControlWordStatus HardwareProtocolCANopen::ControlWordStatusOf(
    AxisModuleCanOpen::DriveState state)
{
    switch (state) {
    case AxisModuleCanOpen::QuickStopActive:
        return quick_stop_active;
    case AxisModuleCanOpen::SwitchOnDisabled:
        return switch_on_disabled;
    case AxisModuleCanOpen::ReadyToSwitchOn:
        return ready_to_switch_on;
    case AxisModuleCanOpen::SwitchedOn:
        return switched_on;
    case AxisModuleCanOpen::OperationEnabled:
        return operation_enabled;
    default:
        return fault;
    }
}

bool HardwareProtocolCANopen::IsOlderFirmware(const AxisModuleCanOpen& drive)
{
    return CanOpenModule::Text(drive.softwareVersion).find("FIR-v1650") != std::string::npos;
}

void HardwareProtocolCANopen::SendControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned value)
{
    sdo.SendSDO(drive->m_CanId, 0x6040, 0x00, value);
    drive->controlWord = static_cast<std::uint16_t>(value);
}

void HardwareProtocolCANopen::RequestStatusWord(const std::shared_ptr<const AxisModuleCanOpen>& drive)
{
    sdo.RequestSDO(drive->m_CanId, 0x6041, 0x00);
}

bool HardwareProtocolCANopen::ReadStateFresh(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const std::uint32_t before = drive->statusWordAnswers.load();
    RequestStatusWord(drive);
    // A closed link brings no answer, nor does a drive that left its set-up
    // unanswered (until it is set up again).
    const auto end = std::chrono::steady_clock::now() + GetStateStepTime();
    while (LinkUsable() && !drive->setupCheck.Silent() && std::chrono::steady_clock::now() < end) {
        Pause(FRESH_STATE_PAUSE);
        if (drive->statusWordAnswers.load() != before)
            return true;
    }
    CanOpenLog::Error("CANopen: Joint %s did not answer for its status word, its state stays as last reported",
                      drive->m_CanId.to_string());
    return false;
}

bool HardwareProtocolCANopen::SetControlWordApplyState(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                                       ControlWordStatus from, ControlWordStatus to)
{
    Info("CANopen: Joint %d: Changing state from %s to %s", drive->m_CanId.GetId(), ControlWordStatusToString(from),
         ControlWordStatusToString(to));
    const std::string node = drive->m_CanId.to_string();
    bool valid = true;
    switch (to) {
    case switch_on_disabled:
        if (from == fault) {
            Info("CANopen: Joint %s: Fault reset from status word 0x%02X", node,
                 static_cast<unsigned>(drive->statusWord.load()));
            SendControlWord(drive, DISABLE_VOLTAGE);
            Pause(FAULT_RESET_PAUSE);
            SendControlWord(drive, FAULT_RESET);
            Pause(FAULT_RESET_PAUSE);
        } else {
            SendControlWord(drive, DISABLE_VOLTAGE);
        }
        break;
    case ready_to_switch_on:
        valid = from == switch_on_disabled || from == switched_on || from == operation_enabled;
        if (valid)
            SendControlWord(drive, SHUTDOWN);
        break;
    case switched_on:
        if (from == operation_enabled && !IsOlderFirmware(*drive) && drive->profile.load() == AxisModuleCanOpen::IPO)
            SendControlWord(drive, DISABLE_VOLTAGE);
        else if (from == ready_to_switch_on || from == operation_enabled)
            SendControlWord(drive, SWITCH_ON);
        else
            valid = false;
        break;
    case operation_enabled:
        if (from == switched_on) {
            SendControlWord(drive, ENABLE_OPERATION);
        } else if (from == quick_stop_active) {
            SendControlWord(drive, QUICK_STOP_RESET);
            Info("CANopen: Joint %s: Quick stop reset via operation_enabled from status word 0x%02X", node,
                 static_cast<unsigned>(drive->statusWord.load()));
            Pause(QUICK_STOP_RESET_PAUSE);
            SendControlWord(drive, ENABLE_OPERATION);
        } else {
            valid = false;
        }
        break;
    default:
        valid = from == operation_enabled;
        if (valid)
            SendControlWord(drive, QUICK_STOP);
        break;
    }
    if (!valid)
        Info("CANopen: tried invalid state change from %s to %s", ControlWordStatusToString(from),
             ControlWordStatusToString(to));
    return valid;
}

void HardwareProtocolCANopen::SetStateStepTime(std::chrono::milliseconds time)
{
    m_StateStepTimeMs = std::max<std::int64_t>(time.count(), 1);
}

std::chrono::milliseconds HardwareProtocolCANopen::GetStateStepTime() const
{
    return std::chrono::milliseconds(m_StateStepTimeMs.load());
}

bool HardwareProtocolCANopen::AwaitState(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned controlWord)
{
    using Clock = std::chrono::steady_clock;
    const auto bound = GetStateStepTime();
    const Clock::time_point end = Clock::now() + bound;
    while (LinkUsable()) {
        // One request at a time: the next only once this one is answered, or
        // after a quarter of the bound when it was lost.
        const std::uint32_t before = drive->statusWordAnswers.load();
        RequestStatusWord(drive);
        const Clock::time_point asked = Clock::now();
        while (drive->statusWordAnswers.load() == before && Clock::now() < std::min(end, asked + bound / 4) &&
               LinkUsable())
            Pause(FRESH_STATE_PAUSE);
        if (drive->statusWordAnswers.load() != before &&
            Follows(controlWord, ControlWordStatusOf(drive->driveState.load())))
            return true;
        if (Clock::now() >= end)
            return false;
        Pause(STATE_POLL_PAUSE);
    }
    return false;
}

bool HardwareProtocolCANopen::SetControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus target)
{
    const std::string node = drive->m_CanId.to_string();
    // The walk starts from the state the drive reports now, not from one it
    // reported before control words that may since have changed it; a drive
    // that does not answer would not follow either.
    if (!ReadStateFresh(drive)) {
        NoteWalkFailed(*drive);
        return false;
    }
    ControlWordStatus current = ControlWordStatusOf(drive->driveState.load());
    if (current == target) {
        Info("CANopen: Joint %s: Ignoring requested state change from %s to %s", node,
             ControlWordStatusToString(target), ControlWordStatusToString(target));
        return true;
    }
    Info("CANopen: Joint %s: Requested state change from %s to %s", node, ControlWordStatusToString(current),
         ControlWordStatusToString(target));
    // A fault is said as the drive reports it before the walk resets it.
    const AxisModuleCanOpen::DriveState reported = drive->driveState.load();
    if (reported == AxisModuleCanOpen::Fault || reported == AxisModuleCanOpen::FaultReactionActive)
        Error("CANopen: Joint %s reports %s (status word 0x%04X, error register 0x%02X), resetting it", node,
              AxisModuleCanOpen::DriveStateName(reported), static_cast<unsigned>(drive->statusWord.load()),
              static_cast<unsigned>(drive->errorRegister.load()));
    if (target == quick_stop_active && current != operation_enabled) {
        Info("CANopen: Requested invalid state change from %s to %s", ControlWordStatusToString(current),
             ControlWordStatusToString(quick_stop_active));
        return false;
    }
    for (;;) {
        ControlWordStatus to = target;
        bool last = true;
        switch (current) {
        case fault:
            to = switch_on_disabled;
            last = target == switch_on_disabled;
            break;
        case quick_stop_active:
            to = operation_enabled;
            last = target == operation_enabled;
            break;
        case switch_on_disabled:
            if (target == switched_on || target == operation_enabled) {
                to = ready_to_switch_on;
                last = false;
            }
            break;
        case ready_to_switch_on:
            if (target == operation_enabled) {
                to = switched_on;
                last = false;
            }
            break;
        default:
            break;
        }
        const bool valid = SetControlWordApplyState(drive, current, to);
        Pause(STEP_PAUSE);
        if (!valid) {
            RequestStatusWord(drive);
            return false;
        }
        // Each step from what the drive reports: the next transition only once it followed this one.
        const unsigned written = drive->controlWord.load();
        if (!AwaitState(drive, written)) {
            NoteWalkFailed(*drive);
            Error("CANopen: Joint %s did not follow control word 0x%04X to %s within %d ms, it reports %s", node,
                  written, ControlWordStatusToString(to), static_cast<int>(GetStateStepTime().count()),
                  AxisModuleCanOpen::DriveStateName(drive->driveState.load()));
            return false;
        }
        current = ControlWordStatusOf(drive->driveState.load());
        if (last)
            return true;
    }
}

void HardwareProtocolCANopen::EnableMotors(bool enable)
{
    // An older enable never overtakes a disable.
    if (!enable)
        m_Worker->CancelPendingEnables();
    // The control cycle must not wait for the walks: the worker runs them.
    if (Programs::CycleThread::IsCurrent()) {
        m_Worker->Post([this, enable] { RunEnableMotors(enable); }, enable);
        return;
    }
    RunEnableMotors(enable);
}

bool HardwareProtocolCANopen::WaitForSetUps(const ModuleLists& lists)
{
    using State = CanOpenModule::SetupState;
    const auto end = std::chrono::steady_clock::now() + ENABLE_SETUP_WAIT;
    for (int step = 0;; ++step) {
        const std::int64_t now = StateSingleton::m_Instance.Now().time_since_epoch().count();
        const bool pdos = UsePDOs.load();
        bool ready = true;
        bool underWay = false;
        lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            if (drive->m_CanId.GetId() <= 0)
                return;
            UpdateSetUp(*drive, now, pdos);
            const State state = drive->setupState.load();
            // The cycle holds its SYNCs while an operation runs: the position
            // and mode display a confirmed set-up awaits are asked for here.
            if (state == State::AwaitingPosition && step % SETUP_ASK_STEPS == 0) {
                RequestPosition(drive);
                sdo.RequestSDO(drive->m_CanId, 0x6061, 0x00);
            }
            ready = ready && IsSetUp(*drive);
            underWay = underWay || state == State::NotSetUp || state == State::SettingUp ||
                       state == State::AwaitingPosition;
        });
        if (ready)
            return true;
        if (!underWay || std::chrono::steady_clock::now() >= end)
            break;
        Pause(SETUP_WAIT_STEP);
    }
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0 && !IsSetUp(*drive))
            Error("CANopen: Joint %s is not set up (%s), motors stay disabled", drive->m_CanId.to_string(),
                  SetUpText(*drive));
    });
    return false;
}

void HardwareProtocolCANopen::RunEnableMotors(bool enable)
{
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (!enable) {
        // Every drive but the maker's newer-firmware ones leaves operation
        // enabled for switched on, and is held there until the next Enable.
        m_PowerPolicy = PowerPolicy::HoldStandard;
        m_MotorsOn = false;
        lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            if (drive->m_CanId.GetId() > 0 && !IsMakersNewerDrive(*drive))
                WalkDown(drive);
        });
        JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) {
            return IsMakersNewerDrive(drive) || drive.driveState.load() != AxisModuleCanOpen::OperationEnabled;
        });
        return;
    }
    // An Enable takes the drives over: a homing run still under way ends.
    EndHomingRuns("an Enable");
    // While the walks run, a drive in operation enabled is one of them.
    m_PowerPolicy = PowerPolicy::Allow;
    if (!GetConnectionStatus()) {
        Error("CANopen: The bus is not connected, motors stay disabled");
        SetOperationFailure("the bus is not connected");
        m_EnableRefused = true;
        m_PowerPolicy = PowerPolicy::HoldAll;
        m_MotorsOn = false;
        return;
    }
    // No drive is enabled while one of them is not set up: its set-points
    // would not reach it, or reach it as something else.
    m_EnableRefused = !WaitForSetUps(*lists);
    if (m_EnableRefused.load()) {
        JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) { return IsSetUp(drive); });
        WalkAllDown(*lists);
        return;
    }
    // Each drive as it reports: one that does not follow leaves the robot off.
    std::shared_ptr<AxisModuleCanOpen> refused;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() <= 0 || refused)
            return;
        if (!SetControlWord(drive, operation_enabled))
            refused = drive;
    });
    if (!refused) {
        m_MotorsOn = true;
        JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) {
            return IsSetUp(drive) && drive.driveState.load() == AxisModuleCanOpen::OperationEnabled;
        });
        return;
    }
    SetOperationFailure(Reports(*refused));
    m_EnableRefused = true;
    Error("CANopen: Joint %s did not enable, it reports %s: motors stay disabled", refused->m_CanId.to_string(),
          AxisModuleCanOpen::DriveStateName(refused->driveState.load()));
    WalkAllDown(*lists);
}

bool HardwareProtocolCANopen::IsMakersNewerDrive(const AxisModuleCanOpen& drive)
{
    if (IsOlderFirmware(drive))
        return false;
    std::uint32_t maker = 0;
    for (const int index : {0x2039, 0x3202, 0x3243, 0x3701, 0x4014, 0x6082})
        maker |= std::uint32_t{1} << HardwareProtocolCANopenSDO::MakerObjectBit(index);
    return (drive.missingWarned.load() & maker) == 0;
}

bool HardwareProtocolCANopen::WalkDown(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    ReadStateFresh(drive);
    const ControlWordStatus state = ControlWordStatusOf(drive->driveState.load());
    if (state == quick_stop_active) {
        // Quick stop active leaves only by disable voltage (or back up).
        Info("CANopen: Joint %s: Disabling voltage from quick stop", drive->m_CanId.to_string());
        SendControlWord(drive, DISABLE_VOLTAGE);
        Pause(STEP_PAUSE);
        if (AwaitState(drive, DISABLE_VOLTAGE))
            return true;
        Error("CANopen: Joint %s did not follow control word 0x%04X to %s within %d ms, it reports %s",
              drive->m_CanId.to_string(), DISABLE_VOLTAGE, ControlWordStatusToString(switch_on_disabled),
              static_cast<int>(GetStateStepTime().count()), AxisModuleCanOpen::DriveStateName(drive->driveState.load()));
        return false;
    }
    if (state == operation_enabled)
        return SetControlWord(drive, switched_on);
    // An enable it has not followed yet (it follows late) is taken back.
    if ((drive->controlWord.load() & ENABLE_COMMAND_MASK) == ENABLE_COMMAND) {
        Info("CANopen: Joint %s: Taking back its enable, it reports %s", drive->m_CanId.to_string(),
             AxisModuleCanOpen::DriveStateName(drive->driveState.load()));
        SendControlWord(drive, state == switched_on || state == ready_to_switch_on ? SWITCH_ON : SHUTDOWN);
    }
    return true;
}

void HardwareProtocolCANopen::WalkAllDown(const ModuleLists& lists)
{
    m_PowerPolicy = PowerPolicy::HoldAll;
    m_MotorsOn = false;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0)
            WalkDown(drive);
    });
}

void HardwareProtocolCANopen::EndResetWalks(const ModuleLists& lists, bool powered)
{
    if (powered && !m_WalkFailed.load())
        return;
    if (powered)
        Error("CANopen: A drive did not follow the reset, motors stay disabled");
    WalkAllDown(lists);
}

void HardwareProtocolCANopen::SwitchOffDrives()
{
    // The worker must not enable anything after this.
    m_Worker->CancelPendingEnables();
    m_EnableRefused = true;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    WalkAllDown(*lists);
    JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) {
        return drive.driveState.load() != AxisModuleCanOpen::OperationEnabled;
    });
}

void HardwareProtocolCANopen::HoldDownUnwanted(const ModuleLists& lists)
{
    const PowerPolicy policy = m_PowerPolicy.load();
    if (policy == PowerPolicy::Allow || m_HoldDownPosted.load())
        return;
    bool unwanted = false;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        // A drive the master references is enabled by the master's own walk.
        unwanted = unwanted ||
                   (drive->m_CanId.GetId() > 0 && drive->driveState.load() == AxisModuleCanOpen::OperationEnabled &&
                    !HomingRunUnderWay(*drive) && (policy == PowerPolicy::HoldAll || !IsMakersNewerDrive(*drive)));
    });
    if (unwanted && !m_HoldDownPosted.exchange(true))
        m_Worker->Post([this] { RunHoldDown(); }, false);
}

void HardwareProtocolCANopen::RunHoldDown()
{
    struct Done {
        std::atomic<bool>& posted;
        ~Done() { posted = false; }
    } done{m_HoldDownPosted};
    const PowerPolicy policy = m_PowerPolicy.load();
    if (policy == PowerPolicy::Allow)
        return;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        // An Enable or reset since it was asked for rules.
        if (m_PowerPolicy.load() == PowerPolicy::Allow || drive->m_CanId.GetId() <= 0 ||
            (policy == PowerPolicy::HoldStandard && IsMakersNewerDrive(*drive)) ||
            drive->driveState.load() != AxisModuleCanOpen::OperationEnabled || HomingRunUnderWay(*drive))
            return;
        // A drive whose homing run the master started and saw end is no drive acting by itself.
        const AxisModuleCanOpen::CANopenProfile profile = drive->profile.load();
        if (profile == AxisModuleCanOpen::Homing || profile == AxisModuleCanOpen::HomingSetToZero)
            Info("CANopen: Joint %s ended its homing run, switching it off: the motors are off",
                 drive->m_CanId.to_string());
        else
            Error("CANopen: Joint %s reports operation_enabled while the motors are off, switching it off",
                  drive->m_CanId.to_string());
        WalkDown(drive);
    });
}

std::string HardwareProtocolCANopen::Reports(const AxisModuleCanOpen& drive)
{
    const std::string joint = "joint " + drive.m_CanId.to_string();
    if (drive.lost.load())
        return joint + " is lost";
    if (!IsSetUp(drive))
        return joint + " is not set up (" + SetUpText(drive) + ")";
    return joint + " reports " + AxisModuleCanOpen::DriveStateName(drive.driveState.load());
}

void HardwareProtocolCANopen::JudgeOperation(const ModuleLists& lists,
                                             const std::function<bool(const AxisModuleCanOpen&)>& reached)
{
    std::string failure;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (failure.empty() && drive->m_CanId.GetId() > 0 && !reached(*drive))
            failure = Reports(*drive);
    });
    SetOperationFailure(std::move(failure));
}

void HardwareProtocolCANopen::SetOperationFailure(std::string failure)
{
    const std::lock_guard lock(m_FailureMutex);
    m_OperationFailure = std::move(failure);
}

std::string HardwareProtocolCANopen::OperationFailure() const
{
    const std::lock_guard lock(m_FailureMutex);
    return m_OperationFailure;
}

void HardwareProtocolCANopen::NoteWalkFailed(const AxisModuleCanOpen& drive)
{
    if (m_WalkFailed.exchange(true))
        return;
    std::string failure = Reports(drive);
    const std::lock_guard lock(m_FailureMutex);
    m_WalkFailure = std::move(failure);
}

bool HardwareProtocolCANopen::EnableRefused() const
{
    return m_EnableRefused.load();
}

bool HardwareProtocolCANopen::IsMotorsEnabled()
{
    // The dead marks are kept only while connected.
    if (!GetConnectionStatus())
        return false;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (lists->robot.empty() && lists->external.empty())
        return false;
    bool enabled = true;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        enabled = enabled && drive->is_enabled() && IsSetUp(*drive);
    });
    return enabled;
}

void HardwareProtocolCANopen::WaitCycleGap()
{
    const float gap = GapMS.load();
    if (gap > 0.0f)
        waitMicrosBusy(static_cast<unsigned>(gap * 1000.0f));
}

} // namespace Velkor::Hardware
