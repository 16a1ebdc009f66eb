// The CiA 402 device-control state machine: transitions, walks, enabling.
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
// Waiting for a status word asked for: at most this many pauses of this length.
constexpr int FRESH_STATE_POLLS = 20;
constexpr auto FRESH_STATE_PAUSE = 5ms;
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
    for (int poll = 0; poll < FRESH_STATE_POLLS; ++poll) {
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

void HardwareProtocolCANopen::SetControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus target)
{
    ControlWordStatus current = ControlWordStatusOf(drive->driveState.load());
    const std::string node = drive->m_CanId.to_string();
    if (current == target) {
        Info("CANopen: Joint %s: Ignoring requested state change from %s to %s", node,
             ControlWordStatusToString(target), ControlWordStatusToString(target));
        return;
    }
    Info("CANopen: Joint %s: Requested state change from %s to %s", node, ControlWordStatusToString(current),
         ControlWordStatusToString(target));
    if (target == quick_stop_active && current != operation_enabled) {
        Info("CANopen: Requested invalid state change from %s to %s", ControlWordStatusToString(current),
             ControlWordStatusToString(quick_stop_active));
        return;
    }
    bool done = false;
    while (!done) {
        auto step = [&](ControlWordStatus to) {
            const bool valid = SetControlWordApplyState(drive, current, to);
            current = to;
            return valid;
        };
        switch (current) {
        case fault:
            done = !step(switch_on_disabled) || target == switch_on_disabled;
            break;
        case quick_stop_active:
            done = !step(operation_enabled) || target == operation_enabled;
            break;
        case switch_on_disabled:
            if (target == switched_on || target == operation_enabled) {
                done = !step(ready_to_switch_on);
            } else {
                step(target);
                done = true;
            }
            break;
        case ready_to_switch_on:
            if (target == operation_enabled) {
                done = !step(switched_on);
            } else {
                step(target);
                done = true;
            }
            break;
        default:
            step(target);
            done = true;
            break;
        }
        Pause(STEP_PAUSE);
    }
    RequestStatusWord(drive);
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
    if (enable && !GetConnectionStatus()) {
        Error("CANopen: The bus is not connected, motors stay disabled");
        m_EnableRefused = true;
        return;
    }
    // No drive is enabled while one of them is not set up: its set-points
    // would not reach it, or reach it as something else.
    if (enable) {
        m_EnableRefused = !WaitForSetUps(*lists);
        if (m_EnableRefused.load()) {
            HoldDrivesDown(*lists);
            return;
        }
    }
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() <= 0)
            return;
        if (enable) {
            SetControlWord(drive, operation_enabled);
            return;
        }
        // A disable never raises a drive's state: an older-firmware drive
        // leaves operation enabled for switched on, a newer one stays.
        if (IsOlderFirmware(*drive) && ControlWordStatusOf(drive->driveState.load()) == operation_enabled)
            SetControlWord(drive, switched_on);
    });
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
