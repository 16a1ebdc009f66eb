/*
 * Runs a program on the robot and then references all joints again, as a state machine that Run
 * advances one step per call. A start sets the first state, Start for a robot already referenced
 * or WaitReferencingDone at the end of a reference sequence; both paths meet in RunProgram, go on
 * to ReferenceAll and return to NotStarted, while failures pass through Error. The Enter methods
 * do a state's entry actions once and the Step methods poll for its end. A run borrows the
 * interpreter's replay mode and loaded program, and EnterNotStarted gives both back, if need be
 * over later ticks through m_CleanupPending.
 */
#include "master/ReferencingWithProgram.h"

#include <exception>
#include <shared_mutex>
#include <utility>

#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"

namespace Velkor {

using Programs::IPO;

namespace {

// The main program's file of the interpreter, empty without programs; false
// while a changer holds the list (nothing is read then).
bool TryLoadedProgram(IPO& ipo, std::string& file)
{
    // Tried instead of awaited, because the callers run inside Run on the timer thread and can ask
    // again at the next tick.
    const std::shared_lock<Programs::ProgramListLock> list(ipo.m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock())
        return false;
    // The stored file name counts only while the list has entries; with an empty list the result
    // is empty whatever the field still holds.
    file = ipo.m_Programs.empty() ? std::string() : ipo.m_MainProgramFile;
    return true;
}

} // namespace

ReferencingWithProgram::ReferencingWithProgram(RobotMaster& master) : m_Master(master) {}

const char* ReferencingWithProgram::StateToString(int state)
{
    switch (state) {
    case static_cast<int>(State::NotStarted):
        return "NotStarted";
    case static_cast<int>(State::WaitReferencingDone):
        return "WaitReferencingDone";
    case static_cast<int>(State::WaitReferenced):
        return "WaitReferenced";
    case static_cast<int>(State::ResetLag):
        return "ResetLag";
    case static_cast<int>(State::Start):
        return "Start";
    case static_cast<int>(State::RunProgram):
        return "RunProgram";
    case static_cast<int>(State::ReferenceAll):
        return "ReferenceAll";
    case static_cast<int>(State::Error):
        return "Error";
    default:
        return "unknown";
    }
}

void ReferencingWithProgram::SetProgramName(const std::string& name)
{
    const std::lock_guard lock(m_Mutex);
    m_ProgramName = name;
}

std::string ReferencingWithProgram::GetProgramName() const
{
    const std::lock_guard lock(m_Mutex);
    return m_ProgramName;
}

unsigned ReferencingWithProgram::GetCombinedErrorCode()
{
    Hardware::HardwareProtocol& protocol = *m_Master.m_protocol;
    // Held over both loops, so the counts and the axis pointers stay valid while they are used.
    // The OR loses which axis had which bit: 0x0004 on one axis and 0x0010 on another give 0x0014,
    // just like one axis with both.
    const Hardware::HardwareProtocol::ModuleLock modules = protocol.LockModules();
    unsigned code = 0;
    for (unsigned i = 0; i < protocol.GetRobotAxisCount(); ++i)
        code |= static_cast<unsigned>(protocol.GetRobotAxis(i)->m_ErrorCode.load());
    for (unsigned n = 0; n < protocol.GetExternalAxisCount(); ++n)
        code |= static_cast<unsigned>(protocol.GetExternalAxis(n)->m_ErrorCode.load());
    return code;
}

bool ReferencingWithProgram::AreMotorsEnabled() { return m_Master.MotorsEnabled(); }

// ---------------------------------------------------------------------------
// Reporting

void ReferencingWithProgram::SetState(State state)
{
    // TimeInState measures from here, so entering a state restarts its timeouts. The caller holds
    // m_Mutex.
    m_StateEntered = StateSingleton::m_Instance.Now();
    m_State.store(static_cast<int>(state));
    Log::addError(std::string("Referencing with program: changed state to ") + StateToString(static_cast<int>(state)));
}

std::string ReferencingWithProgram::LogErrorStart(const std::string& reason)
{
    std::string text = "Could not start referencing program: " + reason;
    Log::addError(text);
    StateSingleton::ServerSetMessage("ErrorMsg " + text);
    return text;
}

void ReferencingWithProgram::LogError(const std::string& reason)
{
    Log::addError(std::string("Error while referencing with program (state ") + StateToString(m_State.load()) +
                  "): " + reason);
    StateSingleton::ServerSetMessage("ErrorMsg Error while referencing with program: " + reason);
}

void ReferencingWithProgram::Fail(const std::string& reason)
{
    // Reported first, because LogError names the current state and EnterError changes it to Error.
    LogError(reason);
    EnterError();
}

ReferencingWithProgram::Clock::duration ReferencingWithProgram::TimeInState() const
{
    return StateSingleton::m_Instance.Now() - m_StateEntered;
}

// ---------------------------------------------------------------------------
// Entries

std::string ReferencingWithProgram::Start()
{
    // Read before m_Mutex is taken: waiting for the module lists while holding the mutex would
    // make Run skip its ticks for that time. The code is therefore slightly older than the checks
    // below.
    const unsigned code = GetCombinedErrorCode();
    const std::lock_guard lock(m_Mutex);
    Hardware::HardwareProtocol& protocol = *m_Master.m_protocol;
    // A pending cleanup counts as running, since a new run would overwrite m_PreviousProgram
    // before that program has been brought back.
    if (IsRunning() || m_CleanupPending.load())
        return LogErrorStart("the process is already running");
    if (protocol.IsReferencing())
        return LogErrorStart("referencing is in progress");
    if (!protocol.IsReferenced())
        return LogErrorStart("not referenced yet");
    if (m_ProgramName.empty())
        return LogErrorStart("no referencing program set");
    // Stricter than the start at the end of referencing: REFERENCED_MOTORS_OFF is refused here
    // too, because State::Start has no step that resets the axes and enables the motors.
    if (code != 0)
        return LogErrorStart("motors not enabled");
    Log::addInfo("Starting referencing with program \"" + m_ProgramName + "\"...");
    // A cancel meant for an earlier run must not end this one at its first step.
    m_AbortRequested = false;
    SetState(State::Start);
    return {};
}

void ReferencingWithProgram::StartWhileReferencing()
{
    const std::unique_lock lock(m_Mutex, std::try_to_lock);
    const Hardware::HardwareProtocol::ModuleLock modules = m_Master.m_protocol->TryLockModules();
    if (!lock.owns_lock() || !modules.owns_lock()) {
        m_StartRequested = true; // the cycle tries again next tick
        return;
    }
    // Dropped before the checks, so a refused start is reported once and not repeated each tick.
    m_StartRequested = false;
    StartWhileReferencingLocked();
}

void ReferencingWithProgram::StartWhileReferencingLocked()
{
    const unsigned code = GetCombinedErrorCode();
    if (IsRunning() || m_CleanupPending.load()) {
        LogErrorStart("the process is already running");
    } else if (m_ProgramName.empty()) {
        LogErrorStart("no referencing program set");
    } else if (code != 0 && code != REFERENCED_MOTORS_OFF) {
        LogErrorStart("motors not enabled");
    } else {
        Log::addInfo("Starting referencing with program \"" + m_ProgramName + "\"...");
        m_AbortRequested = false;
        SetState(State::WaitReferencingDone);
    }
}

void ReferencingWithProgram::Abort()
{
    const std::lock_guard lock(m_Mutex);
    if (!IsRunning())
        return;
    Log::addInfo("Aborting referencing with program...");
    // Only a flag: the motors are still on when this returns and go off when Run takes the flag
    // and enters Error.
    m_AbortRequested = true;
}

// ---------------------------------------------------------------------------
// The step

void ReferencingWithProgram::Run()
{
    const std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const Hardware::HardwareProtocol::ModuleLock modules = m_Master.m_protocol->TryLockModules();
    if (!modules.owns_lock())
        return; // the module lists are being changed: next tick
    try {
        // Retried only between runs, as the step of an active run needs the program this would
        // remove.
        if (m_CleanupPending.load() && !IsRunning() && TryRemoveReferencingProgram())
            m_CleanupPending = false;
        // The exchange comes first in the condition, so a request that arrives after the run has
        // ended is used up and does not linger.
        if (m_AbortRequested.exchange(false) && IsRunning()) {
            LogError("aborted");
            EnterError();
        }
        // After an abort this step already sees Error and goes on to NotStarted within the same
        // tick.
        Step();
    } catch (const std::exception& e) {
        LogError(std::string("Exception occured: ") + e.what());
        // An exception from the cleanup retry above finds no run to end; m_CleanupPending is still
        // set then, so the next Run tries again.
        if (IsRunning())
            EnterError();
    }
}

void ReferencingWithProgram::Step()
{
    Hardware::HardwareProtocol& protocol = *m_Master.m_protocol;
    switch (GetState()) {
    case State::NotStarted:
        break;
    case State::WaitReferencingDone:
        if (!protocol.IsReferencing())
            SetState(State::WaitReferenced);
        break;
    case State::WaitReferenced: {
        // Three ways on: 0 with a referenced robot goes straight to the program, exactly 0x0014
        // goes through ResetLag first, and a different code ends the run. Without an error but not
        // yet referenced, the state waits.
        const unsigned code = GetCombinedErrorCode();
        if (code != 0 && code != REFERENCED_MOTORS_OFF)
            Fail("motors not enabled");
        else if (protocol.IsReferenced())
            code == REFERENCED_MOTORS_OFF ? EnterResetLag() : EnterRunProgram();
        break;
    }
    case State::ResetLag: {
        if (m_Master.CycleOperationsPending() != 0)
            break; // the reset and enable asked for on entry still run
        // Up to 2.5 s even motors that report enabled are not believed. After that, enabled motors
        // start the program, and motors still off after 5 s fail the run; at 3 s with motors off
        // it simply waits.
        const Clock::duration t = TimeInState();
        if (t > ENABLE_SETTLE_TIME && AreMotorsEnabled())
            EnterRunProgram();
        else if (t > ENABLE_TIMEOUT)
            Fail("could not enable motors");
        break;
    }
    case State::Start:
        if (AreMotorsEnabled())
            EnterRunProgram();
        else
            Fail("motors not enabled");
        break;
    case State::RunProgram:
        StepRunProgram();
        break;
    case State::ReferenceAll:
        // Right after the request the robot may still count as referenced from the earlier
        // sequence, so the result is not asked for until the request has had time to take effect.
        if (TimeInState() <= REFERENCE_ALL_SETTLE_TIME || m_Master.CycleOperationsPending() != 0)
            break;
        // The motors-off bits are masked out: 0x0014 leaves 0 and the wait goes on, while 0x0015
        // leaves 0x0001 and fails the run.
        if ((GetCombinedErrorCode() & ~REFERENCED_MOTORS_OFF) != 0) {
            DataTypes::RobotState published;
            m_Master.UpdateRobotState(published);
            Fail("referencing failed with hardware error " + published.errorText);
        } else if (protocol.IsReferenced()) {
            Log::addInfo("Referencing with program finished");
            EnterNotStarted();
        }
        break;
    case State::Error:
        EnterNotStarted();
        break;
    default:
        Fail("unknown state");
        break;
    }
}

void ReferencingWithProgram::StepRunProgram()
{
    IPO& ipo = m_Master.m_ipo;
    if (m_LoadDeferred) {
        // Returns even when the load has now been requested; its outcome is judged from the next
        // tick on.
        m_LoadDeferred = !TryLoadReferencingProgram();
        return;
    }
    // The program is loaded and started on the master's loader thread: its
    // outcome counts only once that is done.
    if (m_Master.m_loadAndStartPending.load()) {
        // The load itself is not cancelled. TryRemoveReferencingProgram waits until it has ended
        // before it clears the program.
        if (StateSingleton::m_Instance.Now() - m_LoadRequested > LOAD_TIMEOUT)
            Fail("failed to load referencing program");
        return;
    }
    if (ipo.m_Running.load()) {
        // In REPEAT the program would start over instead of ending, and this state waits for its
        // end.
        if (ipo.m_ReplayMode.load() == IPO::REPEAT)
            Fail("replay mode was changed");
        return;
    }
    std::string loaded;
    if (!TryLoadedProgram(ipo, loaded))
        return; // the list is being changed: next tick
    // Checked from the general to the particular: something is loaded, it is the right program, it
    // was started. Only then does m_LastStopReason below describe this run and not an earlier
    // program.
    if (loaded.empty()) {
        Fail("failed to load referencing program");
    } else if (loaded != m_ProgramName) {
        Fail("failed to load referencing program, wrong program \"" + loaded + "\" in IPO");
    } else if (!m_Master.m_loadAndStartStarted.load()) {
        Fail("error during program execution"); // the start checks refused it
    } else {
        switch (ipo.m_LastStopReason.load()) {
        case IPO::USER:
            Fail("program was stopped by user");
            break;
        case IPO::PLAN:
        case IPO::REFERENCING:
            EnterReferenceAll();
            break;
        default:
            Fail("error during program execution");
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Entering states

void ReferencingWithProgram::EnterError()
{
    SetState(State::Error);
    m_Master.EnableMotors(false);
}

void ReferencingWithProgram::EnterResetLag()
{
    // Set before the two requests, so ENABLE_SETTLE_TIME and ENABLE_TIMEOUT include the time they
    // take.
    SetState(State::ResetLag);
    m_Master.Reset();
    m_Master.EnableMotors(true);
}

void ReferencingWithProgram::EnterReferenceAll()
{
    SetState(State::ReferenceAll);
    m_Master.ReferenceAllJoints(false);
}

void ReferencingWithProgram::EnterRunProgram()
{
    SetState(State::RunProgram);
    IPO& ipo = m_Master.m_ipo;
    // Both interpreters that could be moving the robot are stopped before the new program is
    // requested.
    if (ipo.m_Running.load())
        ipo.Stop(IPO::REFERENCING, "");
    if (m_Master.m_moveToIpo.m_Running.load())
        m_Master.m_moveToIpo.Stop(IPO::REFERENCING, "");
    // Saved before SINGLE is forced on, which makes the program end by itself. The flag tells
    // EnterNotStarted that there is a mode to restore; a run that failed before this point has
    // none.
    m_SavedReplayMode = ipo.m_ReplayMode.load();
    m_ReplayModeSaved = true;
    ipo.m_ReplayMode = IPO::SINGLE;
    m_LoadDeferred = !TryLoadReferencingProgram();
}

bool ReferencingWithProgram::TryLoadReferencingProgram()
{
    // The previous program's name must be read before the load replaces the list; false leaves the
    // later fields untouched.
    if (!TryLoadedProgram(m_Master.m_ipo, m_PreviousProgram))
        return false;
    // LOAD_TIMEOUT counts from here, so ticks lost to a busy program list are not charged to the
    // load.
    m_LoadRequested = StateSingleton::m_Instance.Now();
    m_ProgramReplaced = true;
    m_Master.LoadProgramAndStartAsync(m_ProgramName, IPO::REFERENCING);
    return true;
}

void ReferencingWithProgram::EnterNotStarted()
{
    // IsRunning turns false here, before m_CleanupPending is decided; m_Mutex, held by Run, keeps
    // a new Start out in between.
    SetState(State::NotStarted);
    // A run that ended before its program was loaded leaves the motion
    // program and the replay mode as they were.
    if (std::exchange(m_ReplayModeSaved, false))
        m_Master.m_ipo.m_ReplayMode = m_SavedReplayMode;
    m_LoadDeferred = false;
    if (std::exchange(m_ProgramReplaced, false))
        m_CleanupPending = !TryRemoveReferencingProgram();
}

// Written to be called repeatedly: a return of false keeps m_PreviousProgram, so the next call can
// begin again from whatever the list then holds.
bool ReferencingWithProgram::TryRemoveReferencingProgram()
{
    // A load of the referencing program that outlasted the run ends first.
    if (m_Master.m_loadAndStartPending.load())
        return false;
    IPO& ipo = m_Master.m_ipo;
    std::string loaded;
    if (!TryLoadedProgram(ipo, loaded))
        return false; // a changer is inside
    if (ipo.m_Running.load() && loaded == m_ProgramName)
        ipo.Stop(IPO::REFERENCING, "");
    if (!loaded.empty())
        ipo.DeleteAll(); // kept while readers are inside: checked below
    if (!m_PreviousProgram.empty()) {
        // The previous program replaces the list whatever DeleteAll managed.
        if (ipo.LoadProgramAsync(m_PreviousProgram, true) == 1)
            return false; // another load is in progress: again next tick
        m_PreviousProgram.clear();
        return true;
    }
    // With no previous program to load, success means the list is really seen empty; if DeleteAll
    // was held off by readers, the result is false and the removal is repeated.
    return TryLoadedProgram(ipo, loaded) && loaded.empty();
}

} // namespace Velkor
