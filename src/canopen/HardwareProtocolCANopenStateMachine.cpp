// The CiA 402 device-control state machine: transitions, walks, enabling.
#include <algorithm>
#include <chrono>

#include "canopen/CanOpenDrive.h"
#include "canopen/CanOpenDriveWalk.h"
#include "canopen/CanOpenLog.h"
#include "canopen/CiA402ControlWords.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"
#include "foundation/TimerLinux.h"
#include "programs/CycleThread.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CanOpenLog::Error;
using CanOpenLog::Info;

constexpr auto SETUP_WAIT_STEP = 10ms;
// The longest wait for a status word between two looks at the link.
constexpr auto ANSWER_LOOK = 5ms;
// Steps between the requests of a waiting drive's position and mode display.
constexpr int SETUP_ASK_STEPS = 10;
// The longest wait of a stop between two looks at its drives (their
// transmit PDOs report without an answer to wake it).
constexpr auto STOP_LOOK = 5ms;

using namespace CiA402;

} // namespace

const char* HardwareProtocolCANopen::AskedDown(const AxisModuleCanOpen& /*drive*/)
{
    return "switched_on";
}

const char* HardwareProtocolCANopen::AskedEnabled(const AxisModuleCanOpen& /*drive*/)
{
    return "operation_enabled";
}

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
    ChangeControlWord(drive, 0xFFFFu, value);
}

bool HardwareProtocolCANopen::ChangeControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned clear,
                                                unsigned set, bool tryOnly)
{
    std::unique_lock lock(drive->controlWordMutex, std::defer_lock);
    if (tryOnly) {
        if (!lock.try_lock())
            return false;
    } else {
        lock.lock();
    }
    const unsigned value = (drive->controlWord.load() & ~clear & 0xFFFFu) | set;
    // Stored before the write: the drive's answer to it may be read (and
    // judged against the control word) before this thread goes on.
    drive->controlWord = static_cast<std::uint16_t>(value);
    sdo.SendSDO(drive->m_CanId, 0x6040, 0x00, value);
    return true;
}

void HardwareProtocolCANopen::RequestStatusWord(const std::shared_ptr<const AxisModuleCanOpen>& drive)
{
    sdo.RequestSDO(drive->m_CanId, 0x6041, 0x00);
}

bool HardwareProtocolCANopen::ReadStateFresh(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const std::uint32_t before = drive->statusWordAnswers.load();
    {
        const HardwareProtocolCANopenSDO::FirstRequests first;
        RequestStatusWord(drive);
    }
    if (AwaitStatusWord(*drive, before, std::chrono::steady_clock::now() + GetStateStepTime()))
        return true;
    CanOpenLog::Error("CANopen: Joint %s did not answer for its status word, its state stays as last reported",
                      drive->m_CanId.to_string());
    return false;
}

void HardwareProtocolCANopen::ReadStatesFresh(const std::vector<CanOpenDriveWalk>& walks)
{
    std::vector<std::uint32_t> before;
    {
        const HardwareProtocolCANopenSDO::FirstRequests first;
        for (const CanOpenDriveWalk& walk : walks) {
            before.push_back(walk.Drive()->statusWordAnswers.load());
            RequestStatusWord(walk.Drive());
        }
    }
    const auto until = std::chrono::steady_clock::now() + GetStateStepTime();
    for (std::size_t k = 0; k < walks.size(); ++k)
        AwaitStatusWord(*walks[k].Drive(), before[k], until);
}

bool HardwareProtocolCANopen::SetControlWordApplyState(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                                       ControlWordStatus from, ControlWordStatus to,
                                                       unsigned* written)
{
    Info("CANopen: Joint %d: Changing state from %s to %s", drive->m_CanId.GetId(), ControlWordStatusToString(from),
         ControlWordStatusToString(to));
    const std::string node = drive->m_CanId.to_string();
    bool valid = true;
    const auto send = [&](unsigned value) {
        SendControlWord(drive, value);
        if (written != nullptr)
            *written = value;
    };
    switch (to) {
    case switch_on_disabled:
        if (from == fault) {
            Info("CANopen: Joint %s: Fault reset from status word 0x%02X", node,
                 static_cast<unsigned>(drive->statusWord.load()));
            // The drive's SDO server takes them one after the other: the
            // reset bit rises after the first is taken.
            send(DISABLE_VOLTAGE);
            send(FAULT_RESET);
        } else {
            send(DISABLE_VOLTAGE);
        }
        break;
    case ready_to_switch_on:
        valid = from == switch_on_disabled || from == switched_on || from == operation_enabled;
        if (valid)
            send(SHUTDOWN);
        break;
    case switched_on:
        if (from == operation_enabled && !IsOlderFirmware(*drive) && drive->profile.load() == AxisModuleCanOpen::IPO)
            send(DISABLE_VOLTAGE);
        else if (from == ready_to_switch_on || from == operation_enabled)
            send(SWITCH_ON);
        else
            valid = false;
        break;
    case operation_enabled:
        if (from == switched_on) {
            send(ENABLE_OPERATION);
        } else if (from == quick_stop_active) {
            send(QUICK_STOP_RESET);
            Info("CANopen: Joint %s: Quick stop reset via operation_enabled from status word 0x%02X", node,
                 static_cast<unsigned>(drive->statusWord.load()));
            send(ENABLE_OPERATION);
        } else {
            valid = false;
        }
        break;
    default:
        valid = from == operation_enabled;
        if (valid)
            send(QUICK_STOP);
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

bool HardwareProtocolCANopen::SetControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus target)
{
    return CanOpenDriveWalk::Run(*this, drive, target);
}

std::uint64_t HardwareProtocolCANopen::StatusAnswersSeen() const
{
    const std::lock_guard lock(m_AnswerMutex);
    return m_StatusAnswers;
}

void HardwareProtocolCANopen::AwaitStatusAnswer(std::uint64_t seen, std::chrono::steady_clock::time_point until)
{
    // The requests the spacing held back go out from here as their time
    // comes, not only at the cycle's next tick: a walk steps as fast as its
    // drive answers, whatever the cycle time.
    for (;;) {
        sdo.ServeQueues();
        const auto look = std::min(until, std::chrono::steady_clock::now() + HardwareProtocolCANopenSDO::REQUEST_SPACING);
        std::unique_lock lock(m_AnswerMutex);
        if (m_AnswerArrived.wait_until(lock, look, [&] { return m_StatusAnswers != seen; }) ||
            std::chrono::steady_clock::now() >= until)
            return;
    }
}

bool HardwareProtocolCANopen::AwaitStatusWord(const AxisModuleCanOpen& drive, std::uint32_t before,
                                              std::chrono::steady_clock::time_point until)
{
    // A closed link brings no answer, nor does a drive that left its set-up
    // unanswered (until it is set up again).
    while (LinkUsable() && !drive.setupCheck.Silent() && std::chrono::steady_clock::now() < until) {
        const std::uint64_t seen = StatusAnswersSeen();
        if (drive.statusWordAnswers.load() != before)
            return true;
        AwaitStatusAnswer(seen, std::min(until, std::chrono::steady_clock::now() + ANSWER_LOOK));
    }
    return drive.statusWordAnswers.load() != before;
}

void HardwareProtocolCANopen::TakeStatusAnswer()
{
    {
        const std::lock_guard lock(m_AnswerMutex);
        ++m_StatusAnswers;
    }
    m_AnswerArrived.notify_all();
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
    const ModuleLock operation = LockOperations();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (!enable) {
        // Every drive but the maker's newer-firmware ones leaves operation
        // enabled for switched on, and is held there until the next Enable.
        // One that restarted since its last report is walked down whatever
        // kind it seems: its set-up, which tells the kinds apart, starts anew.
        m_PowerPolicy = PowerPolicy::HoldStandard;
        m_MotorsOn = false;
        const auto staysEnabled = [](const AxisModuleCanOpen& drive) {
            return IsMakersNewerDrive(drive) && !drive.restartedSinceReport.load();
        };
        std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
        lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            if (drive->m_CanId.GetId() > 0 && !staysEnabled(*drive))
                drives.push_back(drive);
        });
        StopDrives(drives);
        JudgeOperation(
            *lists, [&](const AxisModuleCanOpen& drive) { return staysEnabled(drive) || IsOff(drive); }, AskedDown);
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
    // Each drive as it reports, all side by side: one that does not follow
    // leaves the robot off. So does one that reports an error on the way (an
    // emergency, a fault), whatever state it reports at the end.
    std::vector<CanOpenDriveWalk> walks;
    std::vector<std::uint32_t> reportsBefore;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() <= 0)
            return;
        reportsBefore.push_back(drive->errorReports.load());
        walks.emplace_back(*this, drive).Begin(operation_enabled);
    });
    if (CanOpenDriveWalk::RunAll(*this, walks)) {
        // Its answer comes after every report the drive sent before it.
        ReadStatesFresh(walks);
        std::shared_ptr<AxisModuleCanOpen> reporting;
        for (std::size_t k = 0; k < walks.size() && !reporting; ++k)
            if (walks[k].Drive()->errorReports.load() != reportsBefore[k])
                reporting = walks[k].Drive();
        if (!reporting) {
            m_MotorsOn = true;
            JudgeOperation(
                *lists,
                [](const AxisModuleCanOpen& drive) {
                    return IsSetUp(drive) && drive.driveState.load() == AxisModuleCanOpen::OperationEnabled;
                },
                AskedEnabled);
            return;
        }
        const std::string report = AxisModuleCanOpen::ErrorReportText(reporting->lastErrorReport.load());
        SetOperationFailure("joint " + reporting->m_CanId.to_string() + " " + report);
        m_EnableRefused = true;
        Error("CANopen: Joint %s %s while it was enabled: motors stay disabled", reporting->m_CanId.to_string(),
              report);
        WalkAllDown(*lists);
        return;
    }
    const CanOpenDriveWalk* refusedWalk = nullptr;
    for (const CanOpenDriveWalk& walk : walks)
        if (refusedWalk == nullptr && walk.GetResult() != CanOpenDriveWalk::Result::Reached)
            refusedWalk = &walk;
    const std::shared_ptr<AxisModuleCanOpen> refused = refusedWalk->Drive();
    SetOperationFailure(refusedWalk->Failure());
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

bool HardwareProtocolCANopen::StopDrives(const std::vector<std::shared_ptr<AxisModuleCanOpen>>& drives,
                                         const char* why)
{
    const std::chrono::milliseconds stepTime = GetStateStepTime();
    std::vector<CanOpenDriveWalk> walks;
    walks.reserve(drives.size());
    bool reached = true;
    for (const std::shared_ptr<AxisModuleCanOpen>& drive : drives) {
        // One an earlier stop left NMT-stopped hears nothing: walked again it
        // would only hold the operation for a step time and be stopped again.
        if (drive->Owner().OutOfReach()) {
            reached = false;
            continue;
        }
        walks.emplace_back(*this, drive).BeginDown(why);
        drive->Owner().BeginStop(stepTime);
    }
    // Side by side: each walk until its stop has ended (an NMT stop ends it
    // whatever the walk still awaits).
    std::vector<bool> stopping(walks.size(), true);
    for (;;) {
        const std::uint64_t seen = StatusAnswersSeen();
        bool running = false;
        for (std::size_t i = 0; i < walks.size(); ++i) {
            if (!stopping[i])
                continue;
            stopping[i] = walks[i].Drive()->Owner().AdvanceStop(*this, walks[i].Advance());
            running = running || stopping[i];
        }
        if (!running)
            break;
        AwaitStatusAnswer(seen, std::chrono::steady_clock::now() + STOP_LOOK);
    }
    return reached && std::all_of(walks.begin(), walks.end(), [](const CanOpenDriveWalk& walk) {
        return walk.GetResult() == CanOpenDriveWalk::Result::Reached;
    });
}

void HardwareProtocolCANopen::SetStillEnabledRepeat(std::chrono::milliseconds repeat)
{
    m_StillEnabledRepeatMs = std::max<std::int64_t>(repeat.count(), 1);
}

void HardwareProtocolCANopen::WalkAllDown(const ModuleLists& lists)
{
    m_PowerPolicy = PowerPolicy::HoldAll;
    m_MotorsOn = false;
    std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0)
            drives.push_back(drive);
    });
    StopDrives(drives);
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
    m_SwitchedOffForGood = true;
    const ModuleLock operation = LockOperations();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    WalkAllDown(*lists);
    JudgeOperation(*lists, [](const AxisModuleCanOpen& drive) { return IsOff(drive); }, AskedDown);
}

bool HardwareProtocolCANopen::IsOff(const AxisModuleCanOpen& drive)
{
    // One its stop left stopped by NMT switches off by its abort-connection
    // option, unless it has none or reports itself enabled since; one that
    // restarted since its last report is not known to be off, whatever it
    // reported before (its set-up forgets that, it does not switch it off).
    if (drive.restartedSinceReport.load())
        return false;
    return drive.driveState.load() != AxisModuleCanOpen::OperationEnabled ||
           (drive.Owner().StoppedByNmt() && !drive.Owner().StillEnabledAfterStop());
}

void HardwareProtocolCANopen::HoldDownUnwanted(const ModuleLists& lists)
{
    const PowerPolicy policy = m_PowerPolicy.load();
    if (policy == PowerPolicy::Allow || m_HoldDownPosted.load())
        return;
    bool unwanted = false;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        unwanted = unwanted || drive->Owner().PoweredAgainst(policy);
    });
    if (unwanted && !m_HoldDownPosted.exchange(true) && !PostHoldDownFromCycle())
        m_HoldDownPosted = false; // asked again next tick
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
    const ModuleLock operation = LockOperations();
    std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        // An Enable or reset since it was asked for rules.
        if (m_PowerPolicy.load() == PowerPolicy::Allow || !drive->Owner().PoweredAgainst(policy))
            return;
        // A drive whose homing run the master started and saw end is no drive acting by itself.
        const AxisModuleCanOpen::CANopenProfile profile = drive->profile.load();
        if (profile == AxisModuleCanOpen::Homing || profile == AxisModuleCanOpen::HomingSetToZero)
            Info("CANopen: Joint %s ended its homing run, switching it off: the motors are off",
                 drive->m_CanId.to_string());
        else if (drive->restartedSinceReport.load())
            Error("CANopen: Joint %s restarted and has not reported its state since, switching it off: the motors "
                  "are off",
                  drive->m_CanId.to_string());
        else
            Error("CANopen: Joint %s reports operation_enabled while the motors are off, switching it off",
                  drive->m_CanId.to_string());
        drives.push_back(drive);
    });
    // Side by side: one that does not follow holds up no other.
    StopDrives(drives);
}

std::string HardwareProtocolCANopen::Reports(const AxisModuleCanOpen& drive, const char* asked)
{
    const std::string joint = "joint " + drive.m_CanId.to_string();
    // Stopped by NMT and still enabled by its last report, it is named by that.
    const bool stopped = drive.Owner().StoppedByNmt();
    if (drive.answeredTwice.load())
        return joint + " answered twice (two nodes may share ID " + std::to_string(drive.m_CanId.GetId()) + ")";
    // Booted since its last report: what it reported before is of no use.
    const bool restarted = drive.restartedSinceReport.load();
    if (restarted && !stopped)
        return joint + " restarted and has not reported its state since (" +
               (IsSetUp(drive) ? std::string("set up") : SetUpText(drive)) + ")";
    // A drive that reports itself enabled is named so, not only by why it is not driven.
    const std::string enabled = drive.driveState.load() == AxisModuleCanOpen::OperationEnabled && !stopped
                                    ? " and still reports operation_enabled, it is walked down"
                                    : "";
    // A failed set-up is named by its object, whether or not it lost the drive.
    if (drive.lost.load() && !stopped && drive.setupState.load() != CanOpenModule::SetupState::Failed)
        return joint + " is lost" + enabled;
    if (!IsSetUp(drive) && !stopped)
        return joint + " is not set up (" + SetUpText(drive) + ")" + enabled;
    // The state it reports is not the fault: its NMT stop, and that it did not switch off, are.
    if (stopped && restarted)
        return joint + " restarted and has not reported its state since, it is stopped by NMT, a reset sets it up "
                       "again";
    // One that takes an abort-connection option switches off by it.
    if (stopped && !drive.Owner().StillEnabledAfterStop())
        return joint + " is stopped by NMT, a reset sets it up again";
    if (stopped)
        return joint + " is stopped by NMT and still reports operation_enabled (it did not switch off), a reset "
                       "sets it up again";
    std::string text = joint + " reports " + AxisModuleCanOpen::DriveStateName(drive.driveState.load());
    if (asked != nullptr)
        text += std::string(", asked for ") + asked;
    return text;
}

void HardwareProtocolCANopen::JudgeOperation(const ModuleLists& lists,
                                             const std::function<bool(const AxisModuleCanOpen&)>& reached,
                                             AskedState asked)
{
    std::string failure;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (failure.empty() && drive->m_CanId.GetId() > 0 && !reached(*drive))
            failure = Reports(*drive, asked != nullptr ? asked(*drive) : nullptr);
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

void HardwareProtocolCANopen::NoteWalkFailed(const std::string& failure)
{
    if (m_WalkFailed.exchange(true))
        return;
    const std::lock_guard lock(m_FailureMutex);
    m_WalkFailure = failure;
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
