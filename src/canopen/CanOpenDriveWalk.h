#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/HardwareProtocolCANopen.h"

namespace Velkor::Hardware {

// One drive's walk through the CiA 402 device states, from the state it
// reports to a target, one transition at a time. The walk begins from the
// state the drive answers for (an SDO read, which comes after every request
// the drive had before it, control words and an operation's writes alike);
// a slow drive that owes no answer and reports by PDO begins from its next
// PDO, which shows the same. Each step's control word(s) are written once; the next
// step comes once the drive reports it followed, by whichever comes first:
// its transmit PDO 1, which brings its status word every SYNC, or its answer
// to a status-word read. A drive that answers within a cycle time, or
// without PDOs, is asked at once (its read goes out right after the control
// word, one request in flight). A slow drive that reports by PDO is asked
// by SDO only when its PDO has not shown the step a few cycles after it
// took the control word (one that follows late), so its slow read never
// holds the next step back.
// A step the drive does not follow within the step time (the protocol's
// state-step time unless the walk's options say otherwise), or a status
// word it does not answer for, ends the walk (logged with the node and the
// state it reports; Failure names both the state it reports and the one
// asked). Quick stop active is left by disable voltage unless the target
// is operation enabled. Nothing here waits: Advance looks once and returns;
// RunAll advances several drives' walks side by side, waiting on their
// answers and reports.
//
// Threads: the operation's own (never the control cycle). The drive's state
// and answer count are written by the CAN receive thread (atomics).
class CanOpenDriveWalk {
public:
    using ControlWordStatus = HardwareProtocolCANopen::ControlWordStatus;
    enum class Result {
        Running,
        // The drive reports the target (or the state the target's transition
        // leaves it in, see Options; walking down, switched on or below).
        Reached,
        // Not followed, not answered, no transition, or more than six steps: logged.
        Failed,
    };

    struct Options {
        // The bound of each step and of the first answer; zero: the
        // protocol's state-step time.
        std::chrono::milliseconds stepTime{0};
        // Reached only once the drive reports the target itself: a step the
        // drive followed to another state (a newer-firmware drive leaves
        // interpolation for switch on disabled when asked for switched on)
        // is walked on from there. Otherwise the state that step's
        // transition leaves the drive in counts as the target.
        bool reportedTarget = false;
    };

    // A drive that answered without having followed yet is asked again this
    // much later at the earliest (its server is not flooded meanwhile).
    static constexpr std::chrono::milliseconds ASK_AGAIN_AFTER{5};
    // A drive reporting by PDO is asked by SDO once its PDO has not shown a
    // step this many cycles after it took the step's control word (at once
    // when it refused the word or left it unanswered). Its PDO counts as
    // reporting while its last status word by PDO is at most REPORT_CYCLES
    // cycles old.
    static constexpr int REPORT_CYCLES = 3;

    CanOpenDriveWalk(HardwareProtocolCANopen& protocol, std::shared_ptr<AxisModuleCanOpen> drive);

    // To `target` from the state the drive reports now (asked for first).
    void Begin(ControlWordStatus target, Options options);
    void Begin(ControlWordStatus target) { Begin(target, Options{}); }
    // To switched on or below from the state it reports now: out of
    // operation enabled or quick stop; a control word enabling it that it
    // has not followed yet is taken back (nothing awaited for that). A
    // drive it takes out of operation enabled gets the INFO line
    // "CANopen: Joint <node>: <why>" first, when `why` is given.
    void BeginDown(const char* why = nullptr);
    // One look at the drive: the next step when it followed the last one.
    // Never waits.
    Result Advance();
    Result GetResult() const { return m_Result; }
    // The state the drive reported when the walk began; fault until it answered.
    ControlWordStatus StartedFrom() const { return m_From; }
    // Why a walk that failed did: "joint 0x03 reports switched_on, asked for
    // operation_enabled", "joint 0x03 did not answer for its state, asked
    // for operation_enabled" (a lost drive or one not set up: as the
    // protocol reports it). Empty for a walk that did not fail.
    std::string Failure() const;
    const std::shared_ptr<AxisModuleCanOpen>& Drive() const { return m_Drive; }

    // Advances the walks side by side until each has ended, waiting for the
    // drives' answers in between (never longer than one step time per
    // step). True when every walk reached its target.
    static bool RunAll(HardwareProtocolCANopen& protocol, std::vector<CanOpenDriveWalk>& walks);
    // One walk, run to its end (RunAll of one).
    // `from` (when given) receives the state the drive reported first (StartedFrom).
    static bool Run(HardwareProtocolCANopen& protocol, const std::shared_ptr<AxisModuleCanOpen>& drive,
                    ControlWordStatus target, Options options, ControlWordStatus* from = nullptr);
    static bool Run(HardwareProtocolCANopen& protocol, const std::shared_ptr<AxisModuleCanOpen>& drive,
                    ControlWordStatus target)
    {
        return Run(protocol, drive, target, Options{});
    }
    static bool RunDown(HardwareProtocolCANopen& protocol, const std::shared_ptr<AxisModuleCanOpen>& drive);

    // Whether a drive reporting `reported` followed `controlWord`, the last
    // control word written to it.
    static bool Follows(unsigned controlWord, ControlWordStatus reported);

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Reading, Confirming, Done };

    // A status word request; its answer is the next one counted.
    void Ask();
    bool Answered() const;
    // Whether the step's status word is to be asked for by SDO now (see REPORT_CYCLES).
    bool AskForStep(Clock::time_point now);
    // The drive answered its last request within a cycle time.
    bool Prompt() const;
    std::chrono::milliseconds Cycles(int cycles) const;
    // The next transition from `current` toward the target, written.
    void Step(ControlWordStatus current);
    // Awaits the drive's following of `written` (the step to `to`; `last`
    // ends the walk), `words` control words written after the drive had
    // `confirmations` of them confirmed: from its next report (its status
    // word asked for as AskForStep says).
    void Confirm(ControlWordStatus to, bool last, unsigned written, std::uint32_t confirmations, unsigned words);
    // The decision of a walk down from the state `current`.
    void Down(ControlWordStatus current);
    void End(Result result);
    // Ends the walk failed, its Failure from the state the drive reports
    // (`unanswered`: it answered for none).
    void Fail(bool unanswered);
    // The step was not followed within its bound: said with what the drive reports.
    void FailStep();
    // The drive can not answer any more (it stopped answering, its heartbeat
    // says it is NMT-stopped, or the link closed): said so at once, with
    // what it last reported.
    void FailDeaf();
    const char* DeafText() const;
    bool NmtStopped() const;
    std::chrono::milliseconds StepTime() const;

    HardwareProtocolCANopen& m_Protocol;
    std::shared_ptr<AxisModuleCanOpen> m_Drive;
    bool m_Down = false;
    const char* m_Why = nullptr;
    Options m_Options;
    ControlWordStatus m_From = HardwareProtocolCANopen::fault;
    int m_Steps = 0;
    ControlWordStatus m_Target = HardwareProtocolCANopen::switched_on;
    Phase m_Phase = Phase::Done;
    Result m_Result = Result::Reached;
    ControlWordStatus m_To = HardwareProtocolCANopen::switched_on; // the step's state
    bool m_Last = true;                                               // the step ends the walk
    unsigned m_Written = 0;                                           // the step's control word
    std::uint32_t m_AnswersBefore = 0;
    Clock::time_point m_Asked{};
    Clock::time_point m_StepSince{};
    // The step: the drive's status reports and control-word confirmations
    // when its word was written, when the drive was seen to take it, and
    // whether its status word was asked for by SDO.
    std::uint32_t m_ReportsAtStep = 0;
    std::uint32_t m_ConfirmationsAtStep = 0;
    unsigned m_WordsAtStep = 1;
    Clock::time_point m_TakenAt{};
    bool m_AskedForStep = false;
    // The walk begins from the drive's transmit PDO (it owed no answer).
    bool m_ReadByPdo = false;
    std::string m_Failure;
};

} // namespace Velkor::Hardware
