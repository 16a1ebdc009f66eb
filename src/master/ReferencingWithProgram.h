#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "programs/IPO.h"

namespace Velkor {

class RobotMaster;

// Referencing with a program: the configured referencing program runs, then
// the robot references all its joints again from where the program left it.
// A small state machine owned by the robot master (m_referencingWithProgram).
//
// Entries: Start for a referenced robot (CRI, Modbus threads, through
// RobotMaster::ReferenceAllWithProgram), StartWhileReferencing at the end of
// the cycle's reference-all sequence (timer thread). The control cycle calls
// Run once per tick while IsRunning (or while the end of a run still has to
// remove the referencing program). Failures are logged and sent to every CRI
// client as "ErrorMsg" server messages.
//
// Threads: m_mutex serialises Start, StartWhileReferencing, Run, Abort and the
// program name. Start and Abort (other threads) wait for it; on the timer
// thread Run and StartWhileReferencing only try it, and Run also tries the
// protocol's module lists: busy, Run skips the tick and a start at the end of
// referencing stays requested (IsStartRequested) for the next tick. The
// master's operations that Run calls (Reset, EnableMotors,
// ReferenceAllJoints) hold the cycle and sleep on the timer thread. Times come
// from the state singleton's clock (StateSingleton::Now).
class ReferencingWithProgram {
public:
    enum class State : int {
        NotStarted = 0,
        WaitReferencingDone = 1,
        WaitReferenced = 2,
        ResetLag = 3,
        Start = 4,
        RunProgram = 5,
        ReferenceAll = 6,
        Error = 7,
    };

    // The bits of axes that were referenced with their motors off:
    // MotorNotEnabled | PositionLag.
    static constexpr unsigned REFERENCED_MOTORS_OFF = 0x0014;
    static constexpr std::chrono::seconds ENABLE_TIMEOUT{5};
    static constexpr std::chrono::milliseconds ENABLE_SETTLE_TIME{2500};
    static constexpr std::chrono::milliseconds REFERENCE_ALL_SETTLE_TIME{500};
    // Longest wait for the referencing program's load and start.
    static constexpr std::chrono::seconds LOAD_TIMEOUT{10};

    explicit ReferencingWithProgram(RobotMaster& master);
    ReferencingWithProgram(const ReferencingWithProgram&) = delete;
    ReferencingWithProgram& operator=(const ReferencingWithProgram&) = delete;

    // The referencing program's file name (below the programs folder). Not on
    // the timer thread (waits for the mutex).
    void SetProgramName(const std::string& name);
    std::string GetProgramName() const;

    // Start for a referenced robot; refusals are logged and sent to clients.
    // Empty when it started, else the refusal's text. Not on the timer thread.
    std::string Start();
    // Start at the end of a reference-all sequence. Timer thread: while the
    // mutex or the module lists are busy the start stays requested.
    void StartWhileReferencing();
    // One step; timer thread.
    void Run();
    // Cancels at the next Run. Any thread but the timer's.
    void Abort();

    // The state is not NotStarted. Lock-free.
    bool IsRunning() const { return m_State.load() != static_cast<int>(State::NotStarted); }
    // A start at the end of referencing waits for the next tick. Lock-free.
    bool IsStartRequested() const { return m_StartRequested.load(); }
    // The end of a run has still to remove the referencing program. Lock-free.
    bool IsCleanupPending() const { return m_CleanupPending.load(); }
    State GetState() const { return static_cast<State>(m_State.load()); }

    // The bitwise OR of the error codes of the robot and external axes. Takes
    // the module lists (on the timer thread only inside Run).
    unsigned GetCombinedErrorCode();
    // The master's MotorsEnabled.
    bool AreMotorsEnabled();
    // "NotStarted", ... "Error"; "unknown" for any other value.
    static const char* StateToString(int state);

private:
    using Clock = std::chrono::steady_clock;

    void SetState(State state);
    // Logs and sends the refusal; its text.
    std::string LogErrorStart(const std::string& reason);
    void LogError(const std::string& reason);
    // LogError, then Error with the motors disabled.
    void Fail(const std::string& reason);
    void Step();
    void StepRunProgram();
    void EnterNotStarted();
    void EnterResetLag();
    void EnterRunProgram();
    void EnterReferenceAll();
    void EnterError();
    // Steps 4 and 5 of entering RunProgram: the previous program is noted and
    // the referencing program loaded and started. False while the program
    // list is busy (tried again at the next Run).
    bool TryLoadReferencingProgram();
    // The end of a run: the referencing program goes, the previous program
    // comes back. False while the list or a load is busy (tried again).
    bool TryRemoveReferencingProgram();
    Clock::duration TimeInState() const;
    // The rest of StartWhileReferencing under the mutex and the module lists.
    void StartWhileReferencingLocked();

    RobotMaster& m_Master;
    std::string m_ProgramName;     // guarded by m_Mutex
    std::string m_PreviousProgram; // guarded by m_Mutex
    Programs::IPO::ReplayMode m_SavedReplayMode = Programs::IPO::SINGLE; // guarded by m_Mutex
    std::atomic<int> m_State{static_cast<int>(State::NotStarted)};
    mutable std::mutex m_Mutex;
    std::atomic<bool> m_AbortRequested{false};
    Clock::time_point m_StateEntered{}; // guarded by m_Mutex
    Clock::time_point m_LoadRequested{}; // guarded by m_Mutex
    bool m_LoadDeferred = false;          // guarded by m_Mutex
    bool m_ReplayModeSaved = false;       // RunProgram changed the replay mode; guarded by m_Mutex
    bool m_ProgramReplaced = false;       // the referencing program was requested; guarded by m_Mutex
    std::atomic<bool> m_StartRequested{false};
    std::atomic<bool> m_CleanupPending{false};
};

} // namespace Velkor
