#include "canopen/CanOpenDriveWalk.h"

#include <optional>
#include <string>

#include "canopen/CanOpenLog.h"
#include "canopen/CiA402ControlWords.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CW = HardwareProtocolCANopen;

using namespace CiA402;
// The longest wait of RunAll between two looks when no answer comes.
constexpr auto LOOK_AT_LEAST_EVERY = 5ms;
// Transitions of one walk at most (fault to operation enabled takes four):
// a drive that keeps answering with states off the way ends it.
constexpr int MAX_STEPS = 6;

} // namespace

CanOpenDriveWalk::CanOpenDriveWalk(HardwareProtocolCANopen& protocol, std::shared_ptr<AxisModuleCanOpen> drive)
    : m_Protocol(protocol), m_Drive(std::move(drive))
{
}

bool CanOpenDriveWalk::Follows(unsigned controlWord, ControlWordStatus reported)
{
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

void CanOpenDriveWalk::Begin(ControlWordStatus target, Options options)
{
    m_Failure.clear();
    m_Down = false;
    m_Why = nullptr;
    m_Options = options;
    m_From = CW::fault;
    m_Steps = 0;
    m_Target = target;
    m_Result = Result::Running;
    m_Phase = Phase::Reading;
    m_StepSince = Clock::now();
    // A drive that owes no answer has taken everything asked of it: its next
    // transmit PDO shows the state after all of it, as a read would. Its
    // status word is read only when that does not come.
    // (Settled first: a report counted after it came after every answer.)
    m_AskedForStep = false;
    m_ReadByPdo = !Prompt() && m_Protocol.sdo.Settled(m_Drive->m_CanId.GetId()) &&
                  m_Protocol.ReportsByPdo(*m_Drive, m_StepSince, REPORT_CYCLES);
    m_ReportsAtStep = m_Drive->statusReports.load();
    if (!m_ReadByPdo)
        Ask();
}

void CanOpenDriveWalk::BeginDown(const char* why)
{
    Begin(CW::switched_on);
    m_Down = true;
    m_Why = why;
}

std::chrono::milliseconds CanOpenDriveWalk::StepTime() const
{
    return m_Options.stepTime.count() > 0 ? m_Options.stepTime : m_Protocol.GetStateStepTime();
}

void CanOpenDriveWalk::Ask()
{
    // The walk's requests go ahead of the polls and uploads waiting for the drive.
    const HardwareProtocolCANopenSDO::FirstRequests first;
    m_AnswersBefore = m_Drive->statusWordAnswers.load();
    m_Asked = Clock::now();
    m_AskedForStep = true;
    m_Protocol.RequestStatusWord(m_Drive);
}

bool CanOpenDriveWalk::Answered() const
{
    return m_Drive->statusWordAnswers.load() != m_AnswersBefore;
}

std::chrono::milliseconds CanOpenDriveWalk::Cycles(int cycles) const
{
    return std::max(std::chrono::milliseconds(std::max(m_Protocol.CycleTimeMS.load(), 1) * cycles), ASK_AGAIN_AFTER);
}

bool CanOpenDriveWalk::Prompt() const
{
    const std::optional<std::chrono::microseconds> answer = m_Protocol.sdo.AnswerTime(m_Drive->m_CanId.GetId());
    return answer.has_value() && *answer <= Cycles(1);
}

bool CanOpenDriveWalk::AskForStep(Clock::time_point now)
{
    // A prompt drive's answer to a read comes before its next PDO: it is
    // asked at once (the read goes out right after its control word).
    if (Prompt() || !m_Protocol.ReportsByPdo(*m_Drive, now, REPORT_CYCLES))
        return true;
    const auto taken = [&] {
        return m_Drive->controlWordConfirmations.load() - m_ConfirmationsAtStep >= m_WordsAtStep;
    };
    // Looked at first: a word no longer owed has its confirmation counted
    // right after its answer freed the node, or never.
    const bool owed = m_Protocol.sdo.Owes(m_Drive->m_CanId.GetId(), 0x6040, 0x00);
    if (!taken()) {
        // On its way to the drive (behind its other requests), or refused
        // or unanswered: then the drive is asked what it made of it.
        return !owed && !taken();
    }
    // The drive took the step's control word: its next transmit PDO shows
    // what it made of it, and it is asked by SDO only when that does not come.
    if (m_TakenAt == Clock::time_point{})
        m_TakenAt = now;
    return now - m_TakenAt >= Cycles(REPORT_CYCLES);
}

void CanOpenDriveWalk::End(Result result)
{
    m_Result = result;
    m_Phase = Phase::Done;
    if (result == Result::Failed)
        m_Protocol.NoteWalkFailed(Failure());
}

void CanOpenDriveWalk::Fail(bool unanswered)
{
    const std::string joint = "joint " + m_Drive->m_CanId.to_string();
    const char* asked = CW::ControlWordStatusToString(m_Target);
    const AxisModuleCanOpen::DriveState state = m_Drive->driveState.load();
    if (unanswered)
        m_Failure = joint + " did not answer for its state, asked for " + asked;
    else if (CW::ControlWordStatusOf(state) != m_Target)
        m_Failure = joint + " reports " + AxisModuleCanOpen::DriveStateName(state) + ", asked for " + asked;
    else
        m_Failure = joint + " did not report " + asked + " within " + std::to_string(StepTime().count()) + " ms";
    End(Result::Failed);
}

std::string CanOpenDriveWalk::Failure() const
{
    if (m_Result != Result::Failed)
        return {};
    if (m_Drive->lost.load() || !HardwareProtocolCANopen::IsSetUp(*m_Drive))
        return HardwareProtocolCANopen::Reports(*m_Drive);
    return m_Failure;
}

CanOpenDriveWalk::Result CanOpenDriveWalk::Advance()
{
    if (m_Phase == Phase::Done)
        return m_Result;
    // No step further up once the bus is to close: the stop before the
    // close waits for the operation this walk belongs to.
    if (!m_Down && m_Protocol.CloseAsked()) {
        m_Failure = "joint " + m_Drive->m_CanId.to_string() + " was not walked to " +
                    CW::ControlWordStatusToString(m_Target) + ": the bus closes";
        End(Result::Failed);
        return m_Result;
    }
    const Clock::time_point now = Clock::now();
    const std::chrono::milliseconds bound = StepTime();
    // A closed link brings no answer, nor does a drive that left its set-up
    // unanswered (until it is set up again), nor one whose heartbeat says it
    // is NMT-stopped (it takes no SDO and sends no PDO).
    const bool deaf = !m_Protocol.LinkUsable() || m_Drive->setupCheck.Silent() || NmtStopped();
    // The count first: a report counted shows its state (or a later one).
    const std::uint32_t reports = m_Drive->statusReports.load();
    const ControlWordStatus reported = CW::ControlWordStatusOf(m_Drive->driveState.load());

    if (m_Phase == Phase::Reading) {
        // The walk begins from the drive's answer, which comes after every
        // request the drive had before it (an operation's writes among
        // them), or from its PDO when it owed nothing.
        if ((m_AskedForStep && Answered()) || (m_ReadByPdo && reports != m_ReportsAtStep)) {
            m_From = reported;
        } else {
            if (m_ReadByPdo && !m_AskedForStep && now - m_StepSince >= Cycles(REPORT_CYCLES))
                Ask();
            if (!deaf && now - m_StepSince < bound)
                return m_Result;
            if (deaf)
                CanOpenLog::Error("CANopen: Joint %s %s before it answered for its status word, it last reported %s",
                                  m_Drive->m_CanId.to_string(), DeafText(),
                                  AxisModuleCanOpen::DriveStateName(m_Drive->driveState.load()));
            else
                CanOpenLog::Error("CANopen: Joint %s did not answer for its status word, its state stays as last reported",
                                  m_Drive->m_CanId.to_string());
            // A walk down acts on the state last reported all the same.
            if (!m_Down) {
                Fail(true);
                return m_Result;
            }
        }
        if (m_Down) {
            Down(reported);
            return m_Result;
        }
        const std::string node = m_Drive->m_CanId.to_string();
        if (reported == m_Target) {
            CanOpenLog::Info("CANopen: Joint %s: Ignoring requested state change from %s to %s", node,
                             CW::ControlWordStatusToString(m_Target), CW::ControlWordStatusToString(m_Target));
            End(Result::Reached);
            return m_Result;
        }
        CanOpenLog::Info("CANopen: Joint %s: Requested state change from %s to %s", node,
                         CW::ControlWordStatusToString(reported), CW::ControlWordStatusToString(m_Target));
        if (m_Target == CW::quick_stop_active && reported != CW::operation_enabled) {
            CanOpenLog::Info("CANopen: Requested invalid state change from %s to %s",
                             CW::ControlWordStatusToString(reported), CW::ControlWordStatusToString(m_Target));
            m_Failure = "joint " + node + " reports " + CW::ControlWordStatusToString(reported) + ", asked for " +
                        CW::ControlWordStatusToString(m_Target);
            m_Result = Result::Failed;
            m_Phase = Phase::Done;
            return m_Result;
        }
        // A fault is said as the drive reports it before the walk resets it.
        const AxisModuleCanOpen::DriveState state = m_Drive->driveState.load();
        if (state == AxisModuleCanOpen::Fault || state == AxisModuleCanOpen::FaultReactionActive)
            CanOpenLog::Error("CANopen: Joint %s reports %s (status word 0x%04X, error register 0x%02X), resetting it",
                              node, AxisModuleCanOpen::DriveStateName(state),
                              static_cast<unsigned>(m_Drive->statusWord.load()),
                              static_cast<unsigned>(m_Drive->errorRegister.load()));
        Step(reported);
        return m_Result;
    }

    // Confirming: each step from what the drive reports since its control
    // word, by its transmit PDO or its answer to a read, whichever comes first.
    if (reports != m_ReportsAtStep && Follows(m_Written, reported)) {
        if (reported == m_Target || (m_Last && !m_Options.reportedTarget))
            End(Result::Reached);
        else
            Step(reported);
        return m_Result;
    }
    if (deaf) {
        FailDeaf();
        return m_Result;
    }
    if (now - m_StepSince >= bound) {
        FailStep();
        return m_Result;
    }
    if (!m_AskedForStep) {
        if (AskForStep(now))
            Ask();
        return m_Result;
    }
    // One request at a time: the next once this one is answered (a little
    // later), or after a quarter of the bound when it was lost.
    if ((Answered() && now - m_Asked >= ASK_AGAIN_AFTER) || now - m_Asked >= bound / 4)
        Ask();
    return m_Result;
}

void CanOpenDriveWalk::Step(ControlWordStatus current)
{
    if (++m_Steps > MAX_STEPS) {
        CanOpenLog::Error("CANopen: Joint %s could not be walked to %s, it reports %s", m_Drive->m_CanId.to_string(),
                          CW::ControlWordStatusToString(m_Target),
                          AxisModuleCanOpen::DriveStateName(m_Drive->driveState.load()));
        Fail(false);
        return;
    }
    ControlWordStatus to = m_Target;
    bool last = true;
    switch (current) {
    case CW::fault:
        to = CW::switch_on_disabled;
        last = m_Target == CW::switch_on_disabled;
        break;
    case CW::quick_stop_active:
        // Back up only when asked up: below, by disable voltage (never
        // through operation enabled).
        to = m_Target == CW::operation_enabled ? CW::operation_enabled : CW::switch_on_disabled;
        last = m_Target == to;
        break;
    case CW::switch_on_disabled:
        if (m_Target == CW::switched_on || m_Target == CW::operation_enabled) {
            to = CW::ready_to_switch_on;
            last = false;
        }
        break;
    case CW::ready_to_switch_on:
        if (m_Target == CW::operation_enabled) {
            to = CW::switched_on;
            last = false;
        }
        break;
    default:
        break;
    }
    bool valid = false;
    unsigned written = 0;
    const std::uint32_t confirmations = m_Drive->controlWordConfirmations.load();
    {
        const HardwareProtocolCANopenSDO::FirstRequests first;
        valid = m_Protocol.SetControlWordApplyState(m_Drive, current, to, &written);
    }
    if (!valid) {
        m_Protocol.RequestStatusWord(m_Drive);
        m_Failure = "joint " + m_Drive->m_CanId.to_string() + " reports " + CW::ControlWordStatusToString(current) +
                    ", asked for " + CW::ControlWordStatusToString(m_Target);
        m_Result = Result::Failed;
        m_Phase = Phase::Done;
        return;
    }
    // The fault reset and the quick-stop reset are two words.
    const bool twoWords = (current == CW::fault && to == CW::switch_on_disabled) ||
                          (current == CW::quick_stop_active && to == CW::operation_enabled);
    Confirm(to, last, written, confirmations, twoWords ? 2u : 1u);
}

void CanOpenDriveWalk::Confirm(ControlWordStatus to, bool last, unsigned written, std::uint32_t confirmations,
                               unsigned words)
{
    m_To = to;
    m_Last = last;
    m_Written = written;
    m_Phase = Phase::Confirming;
    m_StepSince = Clock::now();
    m_ReportsAtStep = m_Drive->statusReports.load();
    m_ConfirmationsAtStep = confirmations;
    m_WordsAtStep = words;
    m_TakenAt = {};
    m_AskedForStep = false;
    if (AskForStep(m_StepSince))
        Ask();
}

void CanOpenDriveWalk::Down(ControlWordStatus current)
{
    const std::string node = m_Drive->m_CanId.to_string();
    if (current == CW::quick_stop_active) {
        // Quick stop active leaves only by disable voltage (or back up).
        CanOpenLog::Info("CANopen: Joint %s: Disabling voltage from quick stop", node);
        const std::uint32_t confirmations = m_Drive->controlWordConfirmations.load();
        {
            const HardwareProtocolCANopenSDO::FirstRequests first;
            m_Protocol.SendControlWord(m_Drive, DISABLE_VOLTAGE);
        }
        m_Target = CW::switch_on_disabled;
        Confirm(CW::switch_on_disabled, true, DISABLE_VOLTAGE, confirmations, 1);
        return;
    }
    if (current == CW::operation_enabled) {
        m_Target = CW::switched_on;
        if (m_Why != nullptr)
            CanOpenLog::Info("CANopen: Joint %s: %s", node, m_Why);
        CanOpenLog::Info("CANopen: Joint %s: Requested state change from %s to %s", node,
                         CW::ControlWordStatusToString(current), CW::ControlWordStatusToString(m_Target));
        Step(current);
        return;
    }
    // An enable it has not followed yet (it follows late) is taken back.
    if ((m_Drive->controlWord.load() & ENABLE_COMMAND_MASK) == ENABLE_COMMAND) {
        CanOpenLog::Info("CANopen: Joint %s: Taking back its enable, it reports %s", node,
                         AxisModuleCanOpen::DriveStateName(m_Drive->driveState.load()));
        const HardwareProtocolCANopenSDO::FirstRequests first;
        m_Protocol.SendControlWord(m_Drive,
                                   current == CW::switched_on || current == CW::ready_to_switch_on ? SWITCH_ON : SHUTDOWN);
    }
    m_Result = Result::Reached;
    m_Phase = Phase::Done;
}

bool CanOpenDriveWalk::NmtStopped() const
{
    return m_Drive->nmtState.load() == CanOpenModule::NMT_STOPPED;
}

const char* CanOpenDriveWalk::DeafText() const
{
    if (!m_Protocol.LinkUsable())
        return "was cut off by the link's close";
    return NmtStopped() ? "reports NMT state STOPPED (it takes no SDO)" : "stopped answering";
}

void CanOpenDriveWalk::FailDeaf()
{
    // Said as it is, at once: no bound passed.
    const char* state = AxisModuleCanOpen::DriveStateName(m_Drive->driveState.load());
    CanOpenLog::Error("CANopen: Joint %s %s before it followed control word 0x%04X to %s, it last reported %s",
                      m_Drive->m_CanId.to_string(), DeafText(), m_Written, CW::ControlWordStatusToString(m_To), state);
    m_Failure = "joint " + m_Drive->m_CanId.to_string() + " " + DeafText() + " (it last reported " + state +
                "), asked for " + CW::ControlWordStatusToString(m_Target);
    End(Result::Failed);
}

void CanOpenDriveWalk::FailStep()
{
    CanOpenLog::Error("CANopen: Joint %s did not follow control word 0x%04X to %s within %d ms, it reports %s",
                      m_Drive->m_CanId.to_string(), m_Written, CW::ControlWordStatusToString(m_To),
                      static_cast<int>(StepTime().count()),
                      AxisModuleCanOpen::DriveStateName(m_Drive->driveState.load()));
    Fail(false);
}

bool CanOpenDriveWalk::RunAll(HardwareProtocolCANopen& protocol, std::vector<CanOpenDriveWalk>& walks)
{
    for (;;) {
        const std::uint64_t seen = protocol.StatusAnswersSeen();
        bool running = false;
        for (CanOpenDriveWalk& walk : walks)
            running = walk.Advance() == Result::Running || running;
        if (!running)
            break;
        protocol.AwaitStatusAnswer(seen, Clock::now() + LOOK_AT_LEAST_EVERY);
    }
    bool reached = true;
    for (const CanOpenDriveWalk& walk : walks)
        reached = reached && walk.GetResult() == Result::Reached;
    return reached;
}

bool CanOpenDriveWalk::Run(HardwareProtocolCANopen& protocol, const std::shared_ptr<AxisModuleCanOpen>& drive,
                           ControlWordStatus target, Options options, ControlWordStatus* from)
{
    std::vector<CanOpenDriveWalk> walks{CanOpenDriveWalk(protocol, drive)};
    walks.front().Begin(target, options);
    const bool reached = RunAll(protocol, walks);
    if (from != nullptr)
        *from = walks.front().StartedFrom();
    return reached;
}

bool CanOpenDriveWalk::RunDown(HardwareProtocolCANopen& protocol, const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    std::vector<CanOpenDriveWalk> walks{CanOpenDriveWalk(protocol, drive)};
    walks.front().BeginDown();
    return RunAll(protocol, walks);
}

} // namespace Velkor::Hardware
