/*
 * Loads robot programs from XML into a list of commands and steps through them once per control
 * cycle. A load reads a file and its sub-programs into a separate list and installs it under the
 * exclusive side of m_ProgramMutex. Start sets the current command and the run flag;
 * GetNextPosition then runs logic commands directly and moves along the path generator's path for
 * motion commands, and HandleResult turns results into the next position. Pause keeps that
 * position for a later Start, while Stop and the end of a run clear it. Position and run flags are
 * atomics, so they can be read without the list lock.
 */
#include "programs/IPO.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <tinyxml2.h>

#include "foundation/CycleNotices.h"
#include "foundation/Filesystem.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/RobotState.h"
#include "path/PathGenerator.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/Command.h"
#include "programs/CommandSub.h"
#include "programs/CycleThread.h"
#include "programs/ProgramElementTable.h"
#include "programs/ProgramHeader.h"
#include "programs/ProgramLinker.h"
#include "programs/ProgramMemory.h"
#include "foundation/ThreadName.h"

namespace Velkor::Programs {

namespace {

using SharedTry = std::shared_lock<ProgramListLock>;

template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// A line of a fixed format with numbers and C texts that the control cycle
// writes in steady operation (a lap, a sub-program, a step): on the cycle it
// is handed over and written off the cycle.
template <typename... Args>
void CycleLogLine(Logging::LogLevel level, const char* format, const Args&... args)
{
    if (CycleThread::IsCurrent())
        CycleNotices::PostLog(level, format, args...);
    else
        LogLine(level, format, args...);
}

// The display and server message, handed over likewise on the cycle.
void DisplayMessage(const char* text)
{
    if (CycleThread::IsCurrent())
        CycleNotices::PostDisplayMessage(text);
    else
        StateSingleton::DisplayAndServerSetMessage(text);
}

// The joint counts of a command while no kinematic is known (a new Command's).
constexpr int DEFAULT_ROBOT_JOINTS = 6;
constexpr int DEFAULT_EXTERNAL_JOINTS = 3;

// Relies on PLAN and STEP_ERROR being the lowest and highest reason. Stop replaces a value outside
// this span with PROGRAM.
bool IsKnownReason(IPO::StopReason reason) { return reason >= IPO::PLAN && reason <= IPO::STEP_ERROR; }

} // namespace

// Path and step errors share one word, so a receiver of the text cannot tell the two apart. A
// value without a case falls through to PROGRAM.
const char* IPO::StopReasonToString(StopReason reason)
{
    switch (reason) {
    case PLAN:
        return "PLAN";
    case USER:
        return "USER";
    case PLC:
        return "PLC";
    case MODBUS:
        return "MODBUS";
    case PROGRAM:
        return "PROGRAM";
    case REPLAY_STEP:
        return "REPLAY_STEP";
    case SHUTDOWN:
        return "SHUTDOWN";
    case REFERENCING:
        return "REFERENCING";
    case ERROR:
        return "ERROR";
    case PATHGEN_ERROR:
    case STEP_ERROR:
        return "PATHGEN_ERROR";
    }
    return "PROGRAM";
}

// The interpreter begins as its own main interpreter, the one that SetupAndAddCommand links into
// the commands it sets up.
IPO::IPO(IpoType type) : m_Type(type), m_MainIpo(this), m_ProgramStartTime(Clock::now()) {}

// The start time is taken again from the new clock, since the difference between time points of
// two clocks would be no duration. Null selects the built-in clock.
void IPO::SetClock(ClockFunction clock)
{
    m_Clock.store(clock);
    m_ProgramStartTime.store(Now());
}

IPO::Clock::time_point IPO::Now() const
{
    const ClockFunction clock = m_Clock.load();
    return clock != nullptr ? clock() : Clock::now();
}

// The helpers are detached and cannot be joined, so their counter is polled until it reaches 0. A
// load that still waits for its turn can hold up the destruction until its deadline.
IPO::~IPO()
{
    // The start-at and loader threads work on this object until they end.
    while (m_RunningHelpers.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string IPO::GetName() const
{
    switch (m_Type) {
    case LOGIC:
        return "LogicIPO";
    case MOVE_TO:
        return "MoveToIPO";
    default:
        return "IPO";
    }
}

// The helper is counted before its thread exists, so a destructor that runs right after this call
// already waits for it. If the thread cannot be created, the count is taken back and the exception
// goes on to the caller.
template <typename Body>
void IPO::StartHelper(const char* what, Body body)
{
    m_RunningHelpers.fetch_add(1);
    try {
        // An exception that left the thread function would terminate the process, so it ends in
        // the log. The lambda is mutable because a body may own a promise that it sets. The text
        // in what is held by pointer and must outlive the thread; the callers pass literals.
        std::thread([this, what, body = std::move(body)]() mutable {
            try {
                body();
            } catch (const std::exception& e) {
                LogLine(Logging::ERROR, "%s: %s failed: %s", GetName(), what, e.what());
            } catch (...) {
                LogLine(Logging::ERROR, "%s: %s failed: unknown exception", GetName(), what);
            }
            // The thread's last access to this interpreter.
            m_RunningHelpers.fetch_sub(1);
        }).detach();
    } catch (...) {
        m_RunningHelpers.fetch_sub(1);
        throw;
    }
}

// Reports an event to the registered receiver. When a changer holds the list or the index is
// outside it, the event still goes out, with an empty file name.
void IPO::SendCRIServerCallback(CRIEventType event, int command, int program, const std::string& text)
{
    const ResultCallback callback = m_ResultCallback.load();
    if (callback == nullptr)
        return;
    // A named object like fileName, so that the choice in the call yields a reference. A temporary
    // in its place would force a copy of the name.
    static const std::string noName;
    // The name is handed over from the list, which stays shared for the call:
    // the report copies nothing.
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    const bool named = list.owns_lock() && IsProgramIndex(program);
    callback(event, command, program, named ? m_Programs[static_cast<std::size_t>(program)].fileName : noName, text);
}

// The callbacks capture the pointer, so the memory has to outlive this interpreter or be detached
// with null first. A move-to interpreter gets no callback, which makes its NotifyRunState calls do
// nothing.
void IPO::SetMemory(ProgramMemory* memory)
{
    m_Memory = memory;
    m_RunStateCallback = nullptr;
    if (memory == nullptr)
        return;
    if (m_Type == MOTION)
        m_RunStateCallback = [memory](bool running) { memory->OnProgramRunStateChanged(running); };
    else if (m_Type == LOGIC)
        m_RunStateCallback = [memory](bool running) { memory->OnLogicProgramRunStateChanged(running); };
}

// Leaves the current command alone; EndOfRun sets it to 0 before calling this for another pass.
void IPO::SetReplayRunning(bool running)
{
    m_Running.store(running);
    NotifyRunState(running);
}

void IPO::UpdateRunstate() { NotifyRunState(m_Running.load()); }

// Resumes at the current command if there is one, otherwise initialises the commands and begins at
// command 0. The first check that fails decides the answer: list busy, stop under way, no program,
// already running. announce is called once these have passed, so a refusal by them announces
// nothing.
IPO::StartResult IPO::Start(const std::function<void()>& announce, const ProgramOffsets::Values* offsetsAtTop)
{
    // One start at a time, from whatever client; the cycle (a PLC trigger)
    // never waits: a start under way starts the program for it too.
    std::unique_lock start(m_StartMutex, std::defer_lock);
    if (CycleThread::IsCurrent()) {
        if (!start.try_lock())
            return ALREADY_RUNNING;
    } else {
        start.lock();
    }
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock()) {
        LogLine(Logging::ERROR, "IPO: Cannot start while loading!");
        return LIST_BUSY;
    }
    // Read before the stopping flag. In the other order a stop that began and ended between the
    // two reads would go unnoticed; this way it changes the generation that is compared again
    // further down.
    const std::uint32_t generation = m_StopGeneration.load();
    if (m_Stopping.load()) {
        LogLine(Logging::ERROR, "%s: Cannot start while the program is being stopped", GetName());
        return STOPPING;
    }
    if (m_Programs.empty() || m_Programs[0].commands.empty()) {
        ReportNoProgram();
        return NO_PROGRAM;
    }
    if (m_Running.load())
        return ALREADY_RUNNING;
    if (announce)
        announce();
    const RobotProgram& main = m_Programs[0];
    const int commandCount = static_cast<int>(main.commands.size());

    // A pause keeps the current command, while a stop or the end of a run sets it to -1, so its
    // sign tells a resume from a fresh start. A resume initialises nothing: a paused time wait,
    // for example, keeps its elapsed time.
    const int current = m_CurrentCommand.load();
    if (current >= 0) {
        if (m_Type == MOTION) {
            LogLine(Logging::INFO, "IPO: Resuming program at point %d of %d", current + 1, commandCount);
            SendCRIServerCallback(EXECACK, current, m_ActiveProgram.load(), "");
            StateSingleton::DisplayAndServerSetMessage("Starting/Resuming robot program");
        }
    } else {
        // Only a start from the first command takes new offsets: the
        // program's first move is not yet under way.
        if (offsetsAtTop != nullptr)
            OffsetSet(offsetsAtTop->joint, offsetsAtTop->cart);
        const Command* first = main.commands[0].get();
        LogLine(Logging::INFO, "%s: Starting program with %d points and %d subprograms, first: %s", GetName(),
                commandCount, static_cast<int>(m_Programs.size()) - 1,
                first != nullptr ? first->GetCommandName() : std::string());
        // Sub-programs are initialised as well, so that nothing of an earlier run is left in them,
        // such as a wait that was broken off.
        for (const RobotProgram& program : m_Programs)
            for (const std::shared_ptr<Command>& command : program.commands)
                if (command)
                    command->Init();
        m_RestartDelayMs.store(0);
        m_CurrentCommand.store(0);
        // Command 0 counts as reported because its acknowledgement goes out below for the
        // interpreters that send one. Acknowledge would otherwise send it a second time.
        m_ReportedCommand.store(0);
        m_ReportedProgram.store(0);
        // Matches no command index, so NeedsPath asks for a plan at the first motion command.
        m_PathStartCommand.store(-1);
        m_ProgramStartTime.store(Now());
        SetPathUnavailable();
        if (m_Type != LOGIC) {
            SendCRIServerCallback(EXECACK, 0, m_ActiveProgram.load(), "");
            StateSingleton::m_Instance.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
        }
        if (m_Type == MOTION)
            StateSingleton::DisplayAndServerSetMessage("Starting/Resuming robot program");
    }

    // A stop that began after the look above wins: the run flag is set only
    // when no stop began meanwhile, and taken back when one began while it was
    // being set, so the flag never stays set without a current command.
    if (m_Stopping.load() || m_StopGeneration.load() != generation) {
        m_CurrentCommand.store(-1);
        LogLine(Logging::ERROR, "%s: Cannot start while the program is being stopped", GetName());
        return STOPPING;
    }
    m_Running.store(true);
    if (m_Stopping.load() || m_StopGeneration.load() != generation) {
        m_Running.store(false);
        m_CurrentCommand.store(-1);
        LogLine(Logging::ERROR, "%s: Cannot start while the program is being stopped", GetName());
        return STOPPING;
    }
    // The run-state variable shows the run from its start, also when the
    // program begins with motion commands. A pause or stop that cleared the
    // flag meanwhile has reported false before this or reports it after; the
    // second look leaves the variable at the last state either way.
    NotifyRunState(true);
    if (!m_Running.load())
        NotifyRunState(false);
    return STARTED;
}

// Shared by the refusal in Start and by callers that find out about the missing program
// beforehand.
void IPO::ReportNoProgram()
{
    StateSingleton::DisplayAndServerSetMessage(NO_PROGRAM_TEXT);
    LogLine(Logging::ERROR, "%s:    Cannot start, no Program loaded", GetName());
}

// True is a definite finding. False can also mean that a changer holds the list at the moment, so
// it does not prove that a program is there.
bool IPO::HasNoProgram()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    return list.owns_lock() && (m_Programs.empty() || m_Programs[0].commands.empty());
}

// Covers the causes of LIST_BUSY and STOPPING in Start, together with loads that are still in the
// load order. The answer is a snapshot and may be outdated when the caller acts on it.
bool IPO::IsStartHeldUp()
{
    if (m_LoadOrder.Busy())
        return true;
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    return !list.owns_lock() || m_Stopping.load();
}

bool IPO::AwaitStartable(std::chrono::steady_clock::time_point deadline)
{
    return AwaitStartableFrom(m_LoadOrder.Mark(), deadline);
}

// The braces are evaluated from left to right, so Settled is read before Mark. A load that ends
// between the two reads thus counts as not yet ended, and AwaitStartable looks at how it went.
IPO::StartAsked IPO::AskStart() const { return {m_LoadOrder.Settled(), m_LoadOrder.Mark()}; }

// With loadsAsked 3 and loadsEnded 2, for example, the outcome of ticket 2 decides between
// STARTABLE and BEHIND_FAILED_LOAD. If both are 3, the load had ended before the start was asked
// for, and its outcome plays no part.
IPO::StartWait IPO::AwaitStartable(std::chrono::steady_clock::time_point deadline, const StartAsked& asked)
{
    if (!AwaitStartableFrom(asked.loadsAsked, deadline))
        return WAIT_TIMED_OUT;
    // The last load asked for before the start had not ended when the start
    // was asked: the start is of that load's program, and there is none.
    if (asked.loadsAsked > asked.loadsEnded && m_LoadOrder.Failed(asked.loadsAsked - 1))
        return BEHIND_FAILED_LOAD;
    return STARTABLE;
}

// Waits in two stages under one deadline, first for the loads before mark and then for the list
// and a stop under way. The second stage looks at least once, even when the first used up the
// time.
bool IPO::AwaitStartableFrom(LoadOrder::Ticket mark, std::chrono::steady_clock::time_point deadline)
{
    // Loads asked for later do not hold the start up; one of them that has
    // the list already does, like any changer.
    if (!m_LoadOrder.AwaitLoadsBefore(mark, deadline))
        return false;
    for (;;) {
        {
            // The lock is only a probe and is let go before returning or sleeping. Start takes it
            // anew and can still find the list busy.
            const SharedTry list(m_ProgramMutex, std::try_to_lock);
            if (list.owns_lock() && !m_Stopping.load())
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Another changer (a start-at position, a built command) or a stop
        // holds the interpreter for a moment only.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Sets the start position at once when the file is in the list, otherwise loads it as main program
// and finishes in a helper thread. A list that is busy counts as not containing the file. Throws
// while a program runs or when the load could not begin.
void IPO::StartAt(const std::string& file, int command)
{
    LogLine(Logging::INFO, "Start at command requested: program '%s', command %d", file, command);
    if (m_Running.load()) {
        LogLine(Logging::ERROR, "Can not set start command while program is running");
        throw std::runtime_error("program is running");
    }
    int loaded = -1;
    if (const SharedTry list(m_ProgramMutex, std::try_to_lock); list.owns_lock()) {
        for (std::size_t i = 0; i < m_Programs.size(); ++i)
            if (m_Programs[i].fileName == file) {
                loaded = static_cast<int>(i);
                break;
            }
    }
    if (loaded >= 0) {
        StartAtInternal(loaded, command);
        return;
    }
    // An answer of 0 says that the load has begun, not that the file could be read. A failed read
    // shows later, when StartAtInternal finds an empty list.
    if (LoadProgramAsync(file, true) != 0)
        throw std::runtime_error("could not load program");
    // The loader holds the list now; StartAtInternal waits until it is done.
    StartHelper("start at command", [this, command] {
        SetThreadName(ThreadNames::PROGRAM_START);
        StartAtInternal(0, command);
    });
}

// Prepares a position from which a later Start resumes. A missing program is only logged, while a
// command index outside the program stops the interpreter with an error.
void IPO::StartAtInternal(int programIndex, int command)
{
    const std::unique_lock list(m_ProgramMutex);
    if (m_Programs.empty() || programIndex < 0 || programIndex >= static_cast<int>(m_Programs.size())) {
        LogLine(Logging::ERROR, "could not set start command, program not loaded");
        return;
    }
    // A later Start resumes only if a current command is set, so an interpreter without one first
    // has to come into the paused state.
    if (!m_Running.load() && m_CurrentCommand.load() < 0) {
        Start();
        Pause(USER);
    }
    RobotProgram& program = m_Programs[static_cast<std::size_t>(programIndex)];
    if (programIndex != m_ActiveProgram.load()) {
        // Its end ends the run, like the end of the main program.
        program.parentProgram = 0;
        // ReturnFromSubPrograms reads -2 as a caller that has ended too, so it goes on to EndOfRun
        // instead of continuing in program 0.
        program.returnCommand = -2;
        m_ActiveProgram.store(programIndex);
    }
    if (command >= 0 && command < static_cast<int>(program.commands.size())) {
        m_CurrentCommand.store(command);
    } else {
        const std::string text = "Could not set start command, command index is not in program";
        LogLine(Logging::ERROR, text);
        Stop(ERROR, text);
    }
}

// Clears the run flag but keeps program and command for a resume. Nothing happens during a stop,
// which would otherwise be reported as a pause, or when there is neither a run nor a position.
// Only the motion interpreter reports and logs the pause.
void IPO::Pause(StopReason reason)
{
    if (m_Stopping.load() || (!m_Running.load() && m_CurrentCommand.load() < 0))
        return;
    if (m_Type == MOTION) {
        m_LastStopReason.store(reason);
        std::string text = "ERROR";
        bool message = true;
        switch (reason) {
        case USER:
        case PLC:
        case MODBUS:
        case PROGRAM:
            text = StopReasonToString(reason);
            break;
        // These two send the event without a reason word but still show the message. Reasons
        // without a case do the opposite: the event says ERROR and no message is shown.
        case REPLAY_STEP:
        case SHUTDOWN:
            text.clear();
            break;
        default:
            message = false;
            break;
        }
        SendCRIServerCallback(EXECPAUSE, m_CurrentCommand.load(), m_ActiveProgram.load(), text);
        if (message)
            DisplayMessage("Pausing Program");
        CycleLogLine(Logging::INFO, "IPO:    Pausing Program");
    }
    m_Running.store(false);
    NotifyRunState(false);
}

// Ends the run and clears the position. The generation is raised before the run flag falls, so
// that Start and the deferred path steps notice a stop even after it is over. The event is sent
// while program and command still name the place of the stop.
void IPO::Stop(StopReason reason, const std::string& text, bool reported)
{
    // Of two concurrent stops exactly one goes on; GetRunState answers
    // stopped from here on.
    if (m_Stopping.exchange(true))
        return;
    // Nothing runs and nothing is paused, so the flag is given back without raising the
    // generation: this call leaves no stop behind for others to notice.
    if (!m_Running.load() && m_CurrentCommand.load() < 0) {
        m_Stopping.store(false);
        return;
    }
    m_StopGeneration.fetch_add(1);
    if (!IsKnownReason(reason))
        reason = PROGRAM;
    m_LastStopReason.store(reason);

    const std::string word = StopReasonToString(reason);
    CRIEventType event = EXECEND;
    bool message = true;
    switch (reason) {
    case REPLAY_STEP:
        message = false;
        break;
    case ERROR:
    case PATHGEN_ERROR:
    case STEP_ERROR:
        event = EXECERROR;
        message = false;
        break;
    default:
        break;
    }
    // A caller that has already sent an EXECERROR for the failure, such as ReportStepError, sets
    // reported so that the same failure is not sent twice.
    if (!reported)
        SendCRIServerCallback(event, m_CurrentCommand.load(), m_ActiveProgram.load(), text.empty() ? word : text);
    if (message)
        StateSingleton::DisplayAndServerSetMessage("Stopping Program");
    if (text.empty())
        LogLine(Logging::INFO, "IPO:    Stopping Program by %s", word);
    else
        LogLine(Logging::INFO, "IPO:    Stopping Program by %s, reason: %s", word, text);

    m_Running.store(false);
    NotifyRunState(false);
    // Lets a step that is running on the cycle finish before the position is
    // reset. On the cycle thread no step can run meanwhile.
    if (!CycleThread::IsCurrent()) {
        std::this_thread::sleep_for(STOP_SETTLE_TIME);
        m_StopSleeps.fetch_add(1);
    }
    m_ActiveProgram.store(0);
    m_CurrentCommand.store(-1);
    m_Stopping.store(false);
}

// m_StopOnError chooses between ending the run and a pause that can be resumed. The error callback
// comes after the state has changed, and after a pause it gets false whatever the caller passed as
// stopped.
void IPO::ErrorState(StopReason reason, bool stopped, const std::string& text, bool reported)
{
    if (m_StopOnError.load()) {
        Stop(reason, text, reported);
        if (m_ErrorCallback != nullptr)
            m_ErrorCallback(m_ErrorCallbackUserData, this, stopped);
    } else {
        Pause(reason);
        if (m_ErrorCallback != nullptr)
            m_ErrorCallback(m_ErrorCallbackUserData, this, false);
    }
}

// Empties the list and clears the position, or changes nothing when the list cannot be had. A
// move-to interpreter leaves the program memory as it is, so its requests do not clear any
// variables.
void IPO::DeleteAll()
{
    std::unique_lock list(m_ProgramMutex, std::defer_lock);
    if (CycleThread::IsCurrent()) {
        // The cycle never waits: with readers inside the programs stay for its next attempt.
        const ProgramListLock::TryResult result = m_ProgramMutex.TryLockWithoutWaiting();
        if (result == ProgramListLock::TryResult::ReadersInside)
            return;
        if (result == ProgramListLock::TryResult::Acquired)
            list = std::unique_lock(m_ProgramMutex, std::adopt_lock);
    } else {
        list.try_lock();
    }
    if (!list.owns_lock()) {
        LogLine(Logging::ERROR, "IPO: Could not delete programs, another program is being loaded");
        return;
    }
    if (m_Type != MOVE_TO)
        LogLine(Logging::INFO, "IPO:    Deleting All Programs");
    m_Running.store(false);
    NotifyRunState(false);
    // The run flag and the position are cleared before the list, so that GetRunState, which takes
    // no lock, shows stopped by the time the programs go.
    m_CurrentCommand.store(-1);
    m_Programs.clear();
    if (m_Type != MOVE_TO && m_Memory != nullptr)
        m_Memory->Clear();
    m_ActiveProgram.store(0);
    m_MainProgramFile.clear();
    // Set to an empty text, not to no value. RunLoad therefore copies the former content before a
    // load and puts it back when the load fails.
    m_ProjectProgramFile = std::string();
}

// Acts only in a pause. Without a path NeedsPath becomes true after the next start, and the
// current motion command is planned again from the robot state of that cycle.
void IPO::RestartCommand()
{
    if (!m_Running.load() && m_CurrentCommand.load() >= 0)
        SetPathUnavailable();
}

IPO::RunState IPO::GetRunState() const
{
    if (m_Running.load())
        return RUNNING;
    // The stopping flag is set before the run flag clears and cleared after
    // the position is reset, so a stop never shows as a pause.
    if (m_Stopping.load() || m_CurrentCommand.load() < 0)
        return STOPPED;
    return PAUSED;
}

// This and the file name and count getters below do not wait: while the list is being changed they
// answer as if no program were loaded.
bool IPO::IsProgramLoaded()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    return list.owns_lock() && !m_Programs.empty();
}

IPO::Clock::duration IPO::GetLastProgramDuration() const { return m_LastProgramDuration.load(); }

std::string IPO::getMainProgramFile()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    return list.owns_lock() ? ProgramFileName(0) : std::string();
}

std::string IPO::getActiveProgramFile()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    return list.owns_lock() ? ProgramFileName(m_ActiveProgram.load()) : std::string();
}

int IPO::getActiveProgramCommandCount()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    const int active = m_ActiveProgram.load();
    if (!list.owns_lock() || active < 0 || active >= static_cast<int>(m_Programs.size()))
        return 0;
    return static_cast<int>(m_Programs[static_cast<std::size_t>(active)].commands.size());
}

int IPO::getCurrentCommand() const { return m_CurrentCommand.load(); }

// Counts, index and names come from the list under one lock and so belong together, though the
// current command can move on meanwhile. On false the summary is untouched, and without withNames
// its name fields keep their former content.
bool IPO::TryGetProgramListSummary(ProgramListSummary& summary, bool withNames)
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock())
        return false;
    const int active = m_ActiveProgram.load();
    summary.programCount = static_cast<int>(m_Programs.size());
    summary.activeCommandCount = active >= 0 && active < summary.programCount
                                     ? static_cast<int>(m_Programs[static_cast<std::size_t>(active)].commands.size())
                                     : 0;
    summary.activeProgram = active;
    summary.currentCommand = m_CurrentCommand.load();
    if (withNames) {
        summary.mainProgramFile = m_MainProgramFile;
        summary.subProgramFiles.clear();
        for (std::size_t i = 1; i < m_Programs.size(); ++i)
            summary.subProgramFiles.push_back(m_Programs[i].fileName);
    }
    return true;
}

// ---- program files ----

IPO::LoadPlace IPO::TakeLoadPlace()
{
    // The deadline runs from here and includes the time spent waiting for the turn. A place taken
    // must be given back, by RunLoad or GiveUpLoadPlace, or later loads would wait behind it.
    return {m_LoadOrder.Enter(), LoadOrder::Clock::now() + m_LoadWait.load()};
}

void IPO::GiveUpLoadPlace(const LoadPlace& place) { m_LoadOrder.Leave(place.ticket); }

IPO::LoadOutcome IPO::LoadProgramInPlace(const LoadPlace& place, const std::string& name, bool quiet,
                                         bool replacing)
{
    return RunLoad(place, name, quiet, replacing, nullptr);
}

// The place is taken on the calling thread, so the order of the calls decides and not the
// scheduling of the helper threads. The loader writes failure without a lock, so it may be read
// only once the future is ready.
std::shared_future<IPO::LoadOutcome> IPO::RequestLoad(const std::string& name, bool quiet, bool replacing,
                                                      std::shared_ptr<std::string> failure)
{
    const LoadPlace place = TakeLoadPlace();
    std::promise<LoadOutcome> ended;
    std::shared_future<LoadOutcome> outcome = ended.get_future().share();
    try {
        StartHelper("loading a program", [this, place, name, quiet, replacing, failure,
                                          ended = std::move(ended)]() mutable {
            SetThreadName(ThreadNames::PROGRAM_LOADER);
            ended.set_value(RunLoad(place, name, quiet, replacing, nullptr, failure.get()));
        });
    } catch (...) {
        // No thread has taken over the place, so it has to be given back here.
        GiveUpLoadPlace(place);
        throw;
    }
    return outcome;
}

// Waits until the loader has begun or refused, not until the file is read. 0 means begun, 1 that
// other loads kept it waiting too long and 2 that the name contains a blank. An exception before
// the answer reaches the caller through the future.
int IPO::LoadProgramAsync(const std::string& name, bool quiet)
{
    // The cycle waits for no turn; its caller asks again later.
    const bool cycle = CycleThread::IsCurrent();
    if (cycle && m_LoadOrder.Busy())
        return 1;
    LoadPlace place = TakeLoadPlace();
    if (cycle)
        place.deadline = LoadOrder::Clock::now(); // a load that came in between is not waited for
    std::promise<int> answer;
    std::future<int> future = answer.get_future();
    try {
        StartHelper("loading a program", [this, place, name, quiet, answer = std::move(answer)]() mutable {
            SetThreadName(ThreadNames::PROGRAM_LOADER);
            RunLoad(place, name, quiet, false, &answer);
        });
    } catch (...) {
        GiveUpLoadPlace(place);
        throw;
    }
    return future.get();
}

// The load runs on the calling thread, so the answer is there on return. As in LoadProgramAsync, 0
// only says that the load got under way; whether a program is loaded has to be asked separately.
int IPO::LoadProgramSynchronous(const std::string& name, bool quiet)
{
    std::promise<int> answer;
    std::future<int> future = answer.get_future();
    RunLoad(TakeLoadPlace(), name, quiet, false, &answer);
    return future.get();
}

void IPO::LoadProgramInvoke(std::string name, bool quiet, std::promise<int> answer)
{
    RunLoad(TakeLoadPlace(), name, quiet, false, &answer);
}

bool IPO::RefuseBlankName(const std::string& name) const
{
    if (name.find(' ') == std::string::npos)
        return false;
    LogLine(Logging::ERROR, "IPO: Cannot load \"%s\" program, whitespace in filename not allowed!", name);
    StateSingleton::DisplayAndServerSetMessage("Cannot load, whitespace in filename not allowed!");
    return true;
}

// A held notice runs when the load ends, after the function that made it has returned. Notices
// therefore have to capture copies and not references.
void IPO::LoadNotice(std::function<void()> notice)
{
    if (m_HoldingLoadNotices)
        m_LoadNotices.push_back(std::move(notice));
    else
        notice();
}

void IPO::LoadMessage(const std::string& text)
{
    LoadNotice([text] { StateSingleton::DisplayAndServerSetMessage(text); });
}

// Checks the name, waits for its turn, takes the list, answers the requester, reads into a list of
// its own and installs that. With replacing the list is taken only after a good read, so an
// unreadable file leaves the loaded program alone; without it a failed read leaves the interpreter
// empty. begun and failure may be null.
IPO::LoadOutcome IPO::RunLoad(const LoadPlace& place, const std::string& name, bool quiet, bool replacing,
                              std::promise<int>* begun, std::string* failure)
{
    // The turn is held from when it came until the list is let go, so that a
    // start that waited for this load then finds the list free.
    struct Turn {
        IPO& ipo;
        LoadOrder::Ticket ticket;
        bool held = true;
        bool loaded = false;
        void Leave()
        {
            // The exchange turns a second call into a no-op, which the destructor relies on after
            // an early Leave.
            if (std::exchange(held, false))
                ipo.m_LoadOrder.Leave(ticket, loaded);
        }
        // The turn is declared before the list lock and the held notices and is thus destroyed
        // after them: the notices go out first, then the list is freed, then the turn is passed
        // on.
        ~Turn() { Leave(); }
    } turn{*this, place.ticket};
    bool answered = false;
    // A promise can be set only once. The flag lets later paths call this again, such as a
    // replacing load that was answered with 0 and then fails to get the list.
    const auto answer = [&](int value) {
        if (std::exchange(answered, true))
            return;
        if (begun != nullptr)
            begun->set_value(value);
    };
    const auto failed = [&](const std::string& reason) {
        if (failure != nullptr)
            *failure = reason;
    };
    const auto timedOut = [&] {
        LogLine(Logging::ERROR, "IPO: Tried to load program %s but another program is still being loaded", name);
        StateSingleton::DisplayAndServerSetMessage("Cannot load while loading!");
        failed("Cannot load while loading!");
        answer(1);
        return LOAD_TIMED_OUT;
    };
    LoadOutcome outcome = LOAD_FAILED;
    try {
        if (RefuseBlankName(name)) {
            // Given back before the answer, so that a requester that reacts at once no longer
            // finds this load in the order.
            turn.Leave();
            failed("Cannot load, whitespace in filename not allowed!");
            answer(2);
            return LOAD_BAD_NAME;
        }
        if (!m_LoadOrder.AwaitTurn(place.ticket, place.deadline)) {
            turn.held = false; // given up by the wait
            return timedOut();
        }
        // Another changer (a builder, a start-at position, a move request)
        // holds the list for a moment only; readers are waited for inside
        // try_lock (they leave after bounded work).
        std::unique_lock list(m_ProgramMutex, std::defer_lock);
        // Retries every millisecond, with at least one attempt even if the deadline has already
        // passed.
        const auto takeList = [&](LoadOrder::Clock::time_point deadline) {
            while (!list.try_lock()) {
                if (LoadOrder::Clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        };
        // A user's load reads its file while the loaded program stays loaded
        // (and runs on); the others hold the list from their turn on.
        if (!replacing && !takeList(place.deadline))
            return timedOut();
        answer(0);

        // What the load tells its users goes out once its outcome counts for
        // starts, however the load ends.
        struct HeldNotices {
            IPO& ipo;
            const Turn& turn;
            HeldNotices(IPO& owner, const Turn& loadTurn) : ipo(owner), turn(loadTurn)
            {
                ipo.m_HoldingLoadNotices = true;
                ipo.m_LoadNotices.clear();
                ipo.m_LoadFailure.clear();
            }
            HeldNotices(const HeldNotices&) = delete;
            HeldNotices& operator=(const HeldNotices&) = delete;
            ~HeldNotices()
            {
                // Holding ends first, so a notice that leads to another one sends it directly. The
                // outcome is settled before anyone is told, and each notice has its own catch
                // because an exception that left this destructor would terminate the process and
                // lose the remaining ones.
                ipo.m_HoldingLoadNotices = false;
                ipo.m_LoadOrder.Settle(turn.ticket, turn.loaded);
                for (const std::function<void()>& notice : std::exchange(ipo.m_LoadNotices, {}))
                    try {
                        notice();
                    } catch (const std::exception& e) {
                        LogLine(Logging::ERROR, "%s: Telling a load's outcome failed: %s", ipo.GetName(),
                                e.what());
                    }
            }
        } held(*this, turn);
        // What the project names stays unless a load succeeds.
        std::optional<std::string> named;
        // A replacing load does not hold the list yet and must not read the member. It also
        // returns before named is used.
        if (list.owns_lock())
            named = m_ProjectProgramFile;
        std::vector<RobotProgram> programs;
        const int result = LoadXMLFile(programs, 0, name, quiet, -1);
        // A file that can be read but yields no commands counts as failed, so an installed main
        // program has at least one command for Start to begin with.
        const bool loaded = result == 0 && !programs.empty() && !programs[0].commands.empty();
        if (!loaded)
            failed("Error in loading: "
                   + (m_LoadFailure.empty() ? std::string("no commands in program") : m_LoadFailure));
        if (replacing) {
            if (!loaded)
                return LOAD_FAILED; // logged and shown by the loader; nothing changed
            if (!takeList(LoadOrder::Clock::now() + m_LoadWait.load()))
                return timedOut();
            // The old program is stopped only now that its successor is ready. The list is already
            // held, so no other thread can start the old program between the stop and the
            // exchange.
            if (m_ReplaceStop)
                m_ReplaceStop();
            else
                Stop(USER, "");
            DeleteAll();
            OffsetReset();
        } else if (!m_Programs.empty()) {
            DeleteAll();
        }
        if (!loaded) {
            DeleteAll();
            m_ProjectProgramFile = named;
            return LOAD_FAILED;
        }
        m_Programs = std::move(programs);
        m_MainProgramFile = name;
        m_ProjectProgramFile = name;
        outcome = LOADED;
        // Set after everything is installed. HeldNotices passes this flag to Settle, so an
        // exception further up makes the load count as failed.
        turn.loaded = true;
    } catch (...) {
        // Before the answer the requester gets the exception; after it the
        // requester is gone, so it is logged.
        if (!answered && begun != nullptr) {
            answered = true;
            begun->set_exception(std::current_exception());
            return LOAD_FAILED;
        }
        std::string text = "unknown exception";
        // Throwing the current exception again is the way to reach its text inside a catch-all.
        // One that is not derived from std::exception keeps this default.
        try {
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        LogLine(Logging::ERROR, "%s: Loading program %s failed: %s", GetName(), name, text);
    }
    return outcome;
}

int IPO::LoadXMLFile(int programIndex, const std::string& fileName, bool quiet, int parentIndex)
{
    return LoadXMLFile(m_Programs, programIndex, fileName, quiet, parentIndex);
}

// Reads one file and appends it to programs. AddSubProgram calls it again for files not yet
// listed, so indices follow the order in which files are first met. Failures are logged, told to
// the users and answered with -3; they can leave a partly read program behind, which RunLoad drops
// together with its list.
int IPO::LoadXMLFile(std::vector<RobotProgram>& programs, int programIndex, const std::string& fileName, bool quiet,
                     int parentIndex)
{
    try {
        if (fileName.size() <= 3) {
            const std::string text = GetName() + " - Empty filename to load!";
            LogLine(Logging::ERROR, text);
            LoadMessage(text);
            throw std::runtime_error("Empty filename!");
        }
        const std::filesystem::path relative(fileName);
        const std::filesystem::path path = StateSingleton::m_Instance.m_RootPath / m_ProgramsDirectory / relative;
        LogLine(Logging::INFO, " ");
        LogLine(Logging::INFO, "%s: Starting to read program from %s", GetName(), path.string());

        // Programs are read from the programs folder only: an absolute name or
        // a ".." component counts as not found.
        bool outside = relative.has_root_path();
        for (const std::filesystem::path& part : relative)
            outside = outside || part == "..";
        std::string content;
        const Filesystem::ReadStatus status =
            outside ? Filesystem::ReadStatus::Missing : Filesystem::ReadRegularFile(path.string(), content);
        if (status == Filesystem::ReadStatus::Missing || status == Filesystem::ReadStatus::NotRegular) {
            const std::string text = GetName() + " - Program not found: " + fileName;
            LogLine(Logging::ERROR, text);
            LoadMessage(text);
            throw std::runtime_error("Program file " + fileName + " not found!");
        }
        if (status == Filesystem::ReadStatus::Ok && content.empty()) {
            const std::string text = "File empty: " + fileName;
            LogLine(Logging::ERROR, text);
            LoadMessage(text);
            throw std::runtime_error("Program file " + fileName + " empty!");
        }

        RobotProgram program;
        program.fileName = fileName;
        // Recorded before any element is read, because a nested Sub element is checked against the
        // ancestors of the program that contains it.
        if (parentIndex >= 0)
            program.ancestors.insert(parentIndex);
        // Owns the elements handed to ReadXML and is gone when this function returns, so a command
        // has to copy what it keeps.
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        if (status != Filesystem::ReadStatus::Ok ||
            document.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) {
            LogLine(Logging::ERROR, "XML parsing failed!");
            LoadMessage("XML parsing failed!");
            throw std::runtime_error("XML parsing failed!");
        }
        // Listed before its elements are read, so that the sub-programs it calls get higher
        // indices and can refer back to it.
        programs.push_back(std::move(program));
        // An index is kept instead of a reference, because loading a sub-program grows the vector
        // and can move its elements.
        const int index = static_cast<int>(programs.size()) - 1;

        tinyxml2::XMLElement* root = document.FirstChildElement("Program");
        tinyxml2::XMLElement* element = root != nullptr ? root->FirstChildElement() : nullptr;
        if (element == nullptr)
            throw std::runtime_error("No entries in program");
        ProgramLinker linker(quiet);
        for (; element != nullptr; element = element->NextSiblingElement())
            AddElement(programs, index, element, quiet, linker);
        linker.Finish();

        const RobotProgram& loaded = programs[static_cast<std::size_t>(index)];
        LogLine(Logging::INFO, "%s: Program: %s (%d of %d) with %d points", GetName(), fileName, index,
                static_cast<int>(programs.size()), static_cast<int>(loaded.commands.size()));
        LogLine(Logging::INFO, " ");
        if (m_Type == MOTION)
            LoadMessage("Program loaded: " + fileName);
        return 0;
    } catch (const std::exception& e) {
        LogLine(Logging::ERROR, "Could not parse program " + fileName + ": " + e.what());
        LoadMessage("Error in loading");
        // Named from the list being read, which may be no list of the interpreter's yet.
        const ResultCallback callback = m_ResultCallback.load();
        // A file refused before it was listed has no entry at programIndex and sends no event of
        // its own. For a sub-program the calling program then fails too and reports. The number of
        // commands read so far stands for the command index: after five commands the event carries
        // 5.
        if (callback != nullptr && programIndex >= 0 && programIndex < static_cast<int>(programs.size())) {
            const RobotProgram& failed = programs[static_cast<std::size_t>(programIndex)];
            LoadNotice([callback, count = static_cast<int>(failed.commands.size()), programIndex,
                        file = failed.fileName, text = std::string(e.what())] {
                callback(EXECERROR, count, programIndex, file, text);
            });
        }
        // The innermost refusal (a sub-program's) says why.
        if (m_LoadFailure.empty())
            m_LoadFailure = e.what();
        return -3;
    }
}

// Looks up the element name and adds what the table says. An unknown name, a row without a creator
// or a command that reads as invalid throws, which fails the whole file in LoadXMLFile.
void IPO::AddElement(std::vector<RobotProgram>& programs, int programIndex, tinyxml2::XMLElement* element, bool quiet,
                     ProgramLinker& linker)
{
    const std::string name = element->Name();
    ProgramElementTable::Row row;
    const bool known = ProgramElementTable::Find(name, row);
    const auto refuse = [&name] {
        throw std::runtime_error(
            StringUtils::FormatBounded(256, "Unknown or invalid command '%s' in program", name.c_str()));
    };
    if (!known)
        refuse();
    // Not valid after AddSubProgram, which can grow programs and move its elements. That case
    // therefore returns without touching it again.
    auto& commands = programs[static_cast<std::size_t>(programIndex)].commands;
    switch (row.kind) {
    case ProgramElementTable::Kind::Header:
        CheckHeaderConsistency(element, quiet);
        return;
    case ProgramElementTable::Kind::Sub:
        AddSubProgram(programs, programIndex, element, quiet, linker);
        return;
    case ProgramElementTable::Kind::BlockClose:
        linker.CloseBlock(name, commands);
        return;
    case ProgramElementTable::Kind::BlockOpen: {
        // Block commands get the memory link only.
        const std::shared_ptr<Command> command = row.creator ? row.creator(*this) : nullptr;
        if (!command)
            refuse();
        ReadCommand(*command, element, quiet);
        command->m_Memory = m_Memory;
        if (!command->m_Valid)
            refuse();
        commands.push_back(command);
        linker.OpenBlock(name, commands);
        return;
    }
    case ProgramElementTable::Kind::Command: {
        const std::shared_ptr<Command> command = row.creator ? row.creator(*this) : nullptr;
        if (!command)
            refuse();
        const bool added = SetupAndAddCommand(programs, programIndex, command, element, quiet);
        // The array passed here is a temporary that ends with the statement, so the command has to
        // copy the values.
        if (row.jointMaxVelocities)
            command->InitJointMaxVelocities(JointMaxVelocities().data());
        // Caps what ReadXML took from the file: with a limit of 250 a velocity of 500 becomes 250,
        // while 100 stays. It therefore has to come after the reading.
        if (row.velocityLimit)
            command->m_CartVelocity = std::min(command->m_CartVelocity, static_cast<float>(MaxCartVelocity()));
        // Replaces the link to the main interpreter that SetupAndAddCommand has just set.
        // CommandStoreData, for one, depends on the loading interpreter to tell whether its
        // variable is static.
        if (row.loaderLink)
            command->m_Ipo = this;
        if (!added)
            refuse();
        linker.LinkCommand(commands);
        return;
    }
    }
}

// Lists a file once, however often it is called: a further call reuses the index and adds its
// caller to the ancestors. The call command is appended after its target has been read.
void IPO::AddSubProgram(std::vector<RobotProgram>& programs, int programIndex, tinyxml2::XMLElement* element,
                        bool quiet, ProgramLinker& linker)
{
    const auto sub = std::make_shared<CommandSub>();
    ReadCommand(*sub, element, quiet);
    if (!sub->m_Valid)
        throw std::runtime_error("Unknown or invalid command 'Sub' in program");
    // Named relative to the calling program's folder; programs are listed,
    // looked up and compared for call loops by this folder-qualified name.
    const std::filesystem::path caller(programs[static_cast<std::size_t>(programIndex)].fileName);
    // A caller cell/main.xml with File tools/grip.xml gives cell/tools/grip.xml where '/' is the
    // path separator.
    const std::string name = (caller.parent_path() / sub->m_FileName).string();
    // A program stores a single way back (parentProgram and returnCommand). A call that led to
    // itself again would overwrite it, and the return would never reach the first caller.
    if (programs[static_cast<std::size_t>(programIndex)].IsAncestor(name, programs))
        throw std::runtime_error("Sub program loop");
    // The main program is an entry of the list as well, so a limit of 10 lets the list grow to
    // eleven entries.
    if (static_cast<int>(programs.size()) > m_MaxPrograms)
        throw std::runtime_error("Max number of programs reached");

    int target = -1;
    for (std::size_t i = 0; i < programs.size(); ++i)
        if (programs[i].fileName == name) {
            target = static_cast<int>(i);
            break;
        }
    if (target >= 0) {
        programs[static_cast<std::size_t>(target)].ancestors.insert(programIndex);
    } else {
        target = static_cast<int>(programs.size());
        if (LoadXMLFile(programs, target, name, quiet, programIndex) != 0)
            throw std::logic_error("Loading sub program failed");
    }
    // EnterSubProgram continues at command 0 of the target, so that command has to exist.
    if (programs[static_cast<std::size_t>(target)].commands.empty())
        throw std::runtime_error("No commands in sub program");

    sub->m_TargetProgram = target;
    sub->m_Memory = m_Memory;
    // Fetched only now, because loading the sub-program may have moved the programs in memory.
    auto& commands = programs[static_cast<std::size_t>(programIndex)].commands;
    commands.push_back(sub);
    linker.LinkCommand(commands);
}

// An invalid command is answered with false and not added; the caller turns that into the error
// for the element.
bool IPO::SetupAndAddCommand(std::vector<RobotProgram>& programs, int programIndex,
                             const std::shared_ptr<Command>& command, tinyxml2::XMLElement* element, bool quiet)
{
    ReadCommand(*command, element, quiet);
    command->m_Ipo = m_MainIpo;
    command->m_Memory = m_Memory;
    if (!command->m_Valid)
        return false;
    programs.at(static_cast<std::size_t>(programIndex)).commands.push_back(command);
    return true;
}

// The joint counts come first so that ReadXML can rely on them while it reads the element.
void IPO::ReadCommand(Command& command, tinyxml2::XMLElement* element, bool quiet) const
{
    command.m_NrRobotJoints = GetNrRobotJoints();
    command.m_NrExternalJoints = GetNrExternalJoints();
    command.ReadXML(element, quiet);
}

int IPO::WriteXMLFile(int, const char*) const
{
    LogLine(Logging::ERROR, "IPO: Writing program not implemented!");
    return 0;
}

// Gathers the data of robot and program and leaves the judgement to Decide, whose refusal text, if
// not empty, ends the load with an exception. quiet suppresses log lines but not a refusal. A
// header without robot information is accepted unchecked.
void IPO::CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet)
{
    if (flagIgnoreConsistencyCheck.load()) {
        LogLine(Logging::WARN,
                "IPO: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)");
        return;
    }
    const ProgramHeader program(*header);
    const std::string robotName = StateSingleton::m_Instance.m_RobotName;
    const std::string robotType = ProgramHeader::ReducedType(StateSingleton::GetRobotTypeNonTemporary());
    const std::string gripper = StateSingleton::GetRobotGripperNonTemporary();
    const int velocitySetting = m_VelocitySetting.load();
    if (program.versionUnreadable)
        LogLine(Logging::ERROR, "Could not parse software version number in program");
    if (program.IsWithoutRobotInformation()) {
        if (!quiet) {
            LogLine(Logging::WARN, "Information on robot name/type/gripper not found, skipping consistency check.");
            LogLine(Logging::INFO, "");
        }
        return;
    }
    if (!quiet) {
        LogLine(Logging::INFO, "");
        LogLine(Logging::INFO, "IPO.LoadProgram: Consistency check:");
        LogLine(Logging::INFO,
                "System:   Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" "
                "sw version=\"V980-%d-xxx\"",
                robotName, robotType, gripper, velocitySetting, ProgramHeader::VERSION);
        LogLine(Logging::INFO,
                "Program:  Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"%s\"",
                program.robotName, ProgramHeader::ReducedType(program.robotType), program.gripper,
                program.velocitySetting, program.software);
        LogLine(Logging::INFO, "");
    }
    std::string display;
    std::string refusal;
    program.Decide(robotName, robotType, gripper, velocitySetting, display, refusal);
    if (!refusal.empty()) {
        LoadMessage(display);
        throw std::runtime_error(refusal);
    }
    if (!quiet) {
        LogLine(Logging::INFO, "Consistency verified.");
        LogLine(Logging::INFO, "");
    }
}

void IPO::SetKinematicJointCounts(int robotJoints, int externalJoints)
{
    m_KinematicRobotJoints.store(robotJoints);
    m_KinematicExternalJoints.store(externalJoints);
}

// Counts told by SetKinematicJointCounts come before those of the path generator's kinematic, and
// the default is used when neither is there. A negative value means not told, so 0 is a count of
// its own.
int IPO::GetNrRobotJoints() const
{
    if (const int told = m_KinematicRobotJoints.load(); told >= 0)
        return told;
    if (m_PathGenerator && m_PathGenerator->kinematic)
        return static_cast<int>(m_PathGenerator->kinematic->nrOfJoints);
    return DEFAULT_ROBOT_JOINTS;
}

int IPO::GetNrExternalJoints() const
{
    if (const int told = m_KinematicExternalJoints.load(); told >= 0)
        return told;
    if (m_PathGenerator && m_PathGenerator->kinematic)
        return m_PathGenerator->kinematic->nrOfExternalAxes;
    return DEFAULT_EXTERNAL_JOINTS;
}

// ---- the cycle step ----

namespace {

// The classes whose abort condition InterpolateLogic tests.
bool IsMotionCommandName(const std::string& name)
{
    // A motion class missing from this list makes InterpolateLogic log an error and answer -1 each
    // cycle, without testing its abort condition.
    return name == "CommandJoint" || name == "CommandLinear" || name == "CommandCircular" ||
           name == "CommandRelative" || name == "CommandJointToCart";
}

// Path time in µs that one cycle advances at this override: cycle x override
// in single precision, then x 1000 / 100 in double, truncated. An override
// below 0 or not a number counts as 0; the result stays far from overflow.
std::int64_t PathTimeStepUs(int cycleMs, float overridePercent)
{
    constexpr double MAX_STEP_US = 1e15; // about 31 years of path time per cycle
    const float percent = overridePercent >= 0.0f && std::isfinite(overridePercent) ? overridePercent : 0.0f;
    // A cycle of 10 ms at 50 percent gives 10 x 50 x 1000 / 100 = 5000 µs, half the cycle time.
    const double step = static_cast<double>(static_cast<float>(cycleMs) * percent) * 1000.0 / 100.0;
    if (!(step > 0.0))
        return 0;
    return static_cast<std::int64_t>(std::min(step, MAX_STEP_US));
}

} // namespace

// One control cycle: leftovers of steps taken beside an append come first, then the current
// command, then the plan for a motion command just reached. Logic commands run in LogicLoop; a
// motion command first tests its abort condition and then moves along the path. The answer is 0
// except for the logic interpreter, which passes on that of LogicLoop.
int IPO::GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    if (m_Memory != nullptr)
        m_Memory->CompletePendingRunStates();
    // Only a changer of the list (a load, DeleteAll, a builder) makes the
    // cycle skip a step; readers on other threads never do.
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock()) {
        FollowPathBesideAppend(cycleMs, overridePercent, state);
        return 0;
    }
    // FollowPathBesideAppend may only continue a path that the last full step was following, so
    // each full step has to earn the flag again.
    m_FollowingPath = false;
    if (HandleDeferredPathStep()) {
        if (NeedsPath())
            PreparePath(state);
        return 0;
    }

    // Rest after a short pass of a repeated program. It counts down by cycle times, so 25 ms take
    // three cycles of 10 ms. The start time moves along with it, which keeps the rest out of the
    // measured duration.
    if (const int delay = m_RestartDelayMs.load(); delay > 0) {
        m_RestartDelayMs.store(delay - cycleMs);
        m_ProgramStartTime.store(Now());
        return 0;
    }
    if (!m_Running.load())
        return 0;

    if (m_Type == LOGIC) {
        try {
            return LogicLoop(cycleMs, overridePercent, state);
        } catch (const std::exception& error) {
            ReportStepError(StepErrorSource::LOGIC_INTERPRETER, error);
            return 0;
        }
    }

    if (RequireCommand(m_ActiveProgram.load(), m_CurrentCommand.load())->GetCommandType() == PathCommand::Logic) {
        try {
            LogicLoop(cycleMs, overridePercent, state);
        } catch (const std::exception& error) {
            ReportStepError(StepErrorSource::LOGIC_COMMAND, error);
        }
    } else {
        try {
            // -1 means that the motion goes on. Another result leaves the command at once, and no
            // set-point is taken from the path in this cycle.
            int result = InterpolateLogic(cycleMs, overridePercent, state);
            if (result == -1) {
                result = FollowPath(cycleMs, overridePercent, state);
                const PathGenerator* generator = m_PathGenerator.get();
                // A finished motion, a path still being computed or a pause taken inside
                // FollowPath leaves the flag off.
                m_FollowingPath = result == -1 && generator != nullptr && generator->pathAvailable.load() &&
                                  m_Running.load();
            }
            HandleResult(result);
        } catch (const std::exception& error) {
            ReportStepError(StepErrorSource::MOTION_COMMAND, error);
        }
    }

    // Comes after the result has moved the position, so that planning for the command just reached
    // begins in the same cycle.
    if (NeedsPath())
        PreparePath(state);
    return 0;
}

// Runs logic commands one after another within the cycle until one is not combinable, a motion
// command or the end comes up, or step mode is on. The limit per cycle keeps an endless loop of
// logic commands from blocking the cycle. Returns 1 when it stopped at a Cartesian command.
int IPO::LogicLoop(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    for (int executed = 1;; ++executed) {
        if (m_Type != LOGIC)
            m_PathStartCommand.store(0); // a motion command reached from here plans anew
        // Taken before the step, because HandleResult may move on, and IsCombinable has to be
        // asked of the command that ran.
        const std::shared_ptr<Command> command = FindCommand(m_ActiveProgram.load(), m_CurrentCommand.load());
        const int result = Interpolate(cycleMs, overridePercent, state); // throws without a command
        HandleResult(result);
        // After the end of a pass EndOfRun may have gone back to command 0, and going on would
        // begin the next pass in the same cycle, before its rest. A return from a sub-program into
        // the main program ends the cycle here too.
        if ((result == -2 && m_ActiveProgram.load() == 0) || m_ReplayMode.load() == STEP)
            break;
        if (!command->IsCombinable())
            break;
        const int active = m_ActiveProgram.load();
        if (!IsProgramIndex(active) || m_Programs[static_cast<std::size_t>(active)].commands.empty())
            throw std::runtime_error("no command in program");
        const std::shared_ptr<Command> next = FindCommand(active, m_CurrentCommand.load());
        if (next == nullptr || next->GetCommandType() != PathCommand::Logic)
            break;
        if (executed >= MAX_LOGIC_COMMANDS_PER_CYCLE)
            break;
    }
    const std::shared_ptr<Command> stoppedAt = FindCommand(m_ActiveProgram.load(), m_CurrentCommand.load());
    return stoppedAt != nullptr && stoppedAt->GetCommandType() == PathCommand::Cartesian ? 1 : 0;
}

// Reading also clears the code, so an error is handed out once; 0 means that there is none.
int IPO::TakePathKinematicError()
{
    return m_PathKinematicError.exchange(0);
}

// Takes the set-point for this cycle from the path and returns the generator's result, where -1
// means staying on the path. Without a generator, after a path error or while the plan is being
// computed, the set-point is left as it is.
int IPO::FollowPath(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    PathGenerator* generator = m_PathGenerator.get();
    if (generator == nullptr)
        return -1;
    if (generator->pathError.load()) {
        m_PathKinematicError = generator->GetErrorCode();
        // The planning thread has sent the failure's EXECERROR already
        // (through the error callback, when there is one).
        ErrorState(PATHGEN_ERROR, true, generator->GetErrorText(), static_cast<bool>(generator->errorCallback));
        // Taken back once the error has been handled; otherwise a later start would report the
        // same failure again.
        generator->pathError.store(false);
        return -1;
    }
    if (!generator->pathAvailable.load())
        return -1; // no set-point while the path is computed

    int commandIndex = m_CurrentCommand.load();
    std::int64_t advancedUs = 0;
    // The generator writes back commandIndex and advancedUs. A path can span several planned
    // commands, so the index may move on although the result is still -1.
    const int result = generator->GetJointPosition(m_PathTimeUs, m_PathTimeTargetUs, cycleMs, *state,
                                                   m_VelocityLimit, state->jointsSetPoint.data(), commandIndex,
                                                   advancedUs);
    // Pauses before TakePathStep stores the new index, so the pause event still names the command
    // just completed.
    if (commandIndex != m_CurrentCommand.load() && m_ReplayMode.load() == STEP) {
        Pause(REPLAY_STEP);
        SetPathUnavailable();
    }
    TakePathStep(commandIndex, advancedUs, cycleMs, overridePercent);
    return result;
}

// The time moves by the advance the generator reports, not to the target it was given. From 15000
// µs an advance of 5000 gives 20000, and 10 ms at 100 percent set the next target to 30000. The
// next call uses that target, so an override change takes effect one cycle later.
void IPO::TakePathStep(int commandIndex, std::int64_t advancedUs, int cycleMs, float overridePercent)
{
    m_CurrentCommand.store(commandIndex);
    m_PathStartCommand.store(commandIndex);
    m_PathTimeUs += advancedUs;
    m_PathTimeTargetUs = m_PathTimeUs + PathTimeStepUs(cycleMs, overridePercent);
}

// Keeps the robot moving while another thread appends to the list. It works with the generator and
// the position alone and does not read m_Programs. Acknowledgements, a step pause and a result
// need the list and are left to HandleDeferredPathStep.
void IPO::FollowPathBesideAppend(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    PathGenerator* generator = m_PathGenerator.get();
    // A stored result or step pause has to be handled by a full step before the path may go on,
    // and a full array has no room for another acknowledgement.
    if (!m_FollowingPath || m_DeferredPathResult != NO_DEFERRED_RESULT || m_DeferredStepPause ||
        m_DeferredAckCount == m_DeferredAcks.size() || generator == nullptr || !m_Running.load() ||
        m_Stopping.load() || m_RestartDelayMs.load() > 0 || generator->pathError.load() ||
        generator->computing.load() || !generator->pathAvailable.load())
        return;
    if (!m_ProgramMutex.TryFollowBesideAppend())
        return; // another kind of changer: the step waits for the next tick
    // Ends the stay beside the append on each way out, including the early returns and the catch.
    struct Follower {
        ProgramListLock& lock;
        ~Follower() { lock.EndFollowBesideAppend(); }
    } const follower{m_ProgramMutex};
    // Renewed while no acknowledgement is stored and kept from the first one on, so that
    // HandleDeferredPathStep can recognise a stop or list change since then.
    if (m_DeferredAckCount == 0) {
        m_DeferredStopGeneration = m_StopGeneration.load();
        m_DeferredListChanges = m_ProgramMutex.FullChanges();
    }
    const int before = m_CurrentCommand.load();
    int commandIndex = before;
    std::int64_t advancedUs = 0;
    // The generator writes into a copy, so a step dropped because of an error or a stop leaves the
    // robot's set-point unchanged.
    std::array<float, 9> joints = state->jointsSetPoint;
    int result = -1;
    try {
        result = generator->GetJointPosition(m_PathTimeUs, m_PathTimeTargetUs, cycleMs, *state, m_VelocityLimit,
                                             joints.data(), commandIndex, advancedUs);
    } catch (const std::exception&) {
        return; // the next full step meets it again and reports it
    }
    // A stop that began meanwhile keeps its position: the step is dropped.
    if (m_StopGeneration.load() != m_DeferredStopGeneration || m_CurrentCommand.load() != before)
        return;
    state->jointsSetPoint = joints;
    TakePathStep(commandIndex, advancedUs, cycleMs, overridePercent);
    if (commandIndex != before) {
        // Each command reached is acknowledged by the next full step, in order.
        m_DeferredAcks[m_DeferredAckCount++] = commandIndex;
        if (m_ReplayMode.load() == STEP)
            m_DeferredStepPause = true;
    }
    if (result != -1)
        m_DeferredPathResult = result;
}

// Takes the leftovers out first, so that outdated ones are dropped instead of being met again.
// True means that they have used up this cycle; mere acknowledgements return false and the cycle
// goes on as usual.
bool IPO::HandleDeferredPathStep()
{
    const int result = std::exchange(m_DeferredPathResult, NO_DEFERRED_RESULT);
    const bool pause = std::exchange(m_DeferredStepPause, false);
    const std::size_t acks = std::exchange(m_DeferredAckCount, 0);
    if (result == NO_DEFERRED_RESULT && !pause && acks == 0)
        return false;
    // A stop or another change of the list since those steps: nothing of them is left to do.
    if (m_StopGeneration.load() != m_DeferredStopGeneration ||
        m_ProgramMutex.FullChanges() != m_DeferredListChanges || m_CurrentCommand.load() < 0)
        return false;
    for (std::size_t i = 0; i < acks; ++i)
        AcknowledgeCommand(m_DeferredAcks[i]);
    if (pause) {
        Pause(REPLAY_STEP);
        SetPathUnavailable();
    }
    if (result == NO_DEFERRED_RESULT)
        return pause;
    try {
        HandleResult(result);
    } catch (const std::exception& error) {
        ReportStepError(StepErrorSource::MOTION_COMMAND, error);
    }
    return true;
}

// A plan is due when the current motion command is not the one the path has reached, or when there
// is no path. While one is being computed the answer is false, so the same plan is not begun
// twice.
bool IPO::NeedsPath() const
{
    const int current = m_CurrentCommand.load();
    const std::shared_ptr<Command> command = FindCommand(m_ActiveProgram.load(), current);
    const PathGenerator* generator = m_PathGenerator.get();
    return command != nullptr && m_Running.load() && generator != nullptr && !generator->computing.load() &&
           command->GetCommandType() != PathCommand::Logic &&
           (current != m_PathStartCommand.load() || !generator->pathAvailable.load());
}

int IPO::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    const std::shared_ptr<Command> command = RequireCurrentCommand("Interpolate", 256);
    NotifyRunState(m_Running.load());
    return command->Interpolate(cycleMs, overridePercent, state);
}

int IPO::InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    const std::shared_ptr<Command> command = RequireCurrentCommand("InterpolateLogic", 128);
    if (!IsMotionCommandName(command->GetCommandName())) {
        LogLine(Logging::ERROR, "IPO: Unknown command '%s' in InterpolateLogic!", command->GetCommandName());
        return -1;
    }
    return command->InterpolateLogic(cycleMs, overridePercent, state);
}

// A result of 0 or more is the next command, -2 ends the program and -11 or less enters a
// sub-program: -13 enters program 3. The remaining negative values, among them -1, leave the
// position as it is.
void IPO::HandleResult(int result)
{
    // Has to come before the result is looked at: storing a successor after the stop would leave a
    // position without a run, which GetRunState shows as a pause.
    if (m_Type == LOGIC && m_CurrentCommand.load() < 0) {
        // Stopped during the step, for example by a Stop command.
        LogLine(Logging::INFO, "Logic-IPO: Program stopped by command");
        m_ActiveProgram.store(0);
        if (EndOfRun())
            Acknowledge();
        return;
    }
    if (result >= 0) {
        m_CurrentCommand.store(result);
        // The new position is already stored here, so the pause event names the command at which
        // the next start goes on.
        if (m_ReplayMode.load() == STEP) {
            SetPathUnavailable();
            Pause(REPLAY_STEP);
        }
    } else if (result == -2) {
        // False means that the run is over, so there is no command left to acknowledge.
        if (!ReturnFromSubPrograms())
            return;
    } else if (result <= -11) {
        EnterSubProgram(-10 - result);
    }
    Acknowledge();
}

// Suppose command 4 of the main program calls A, 5 follows it, and the last command of A calls B.
// The end of B leads back to A with return command -2, so the loop returns once more and continues
// at 5. True means that there is a command to go on with.
bool IPO::ReturnFromSubPrograms()
{
    // Each level whose call was its caller's last command returns further,
    // at most once per program of the list.
    for (std::size_t level = 0; m_ActiveProgram.load() != 0; ++level) {
        const int active = m_ActiveProgram.load();
        if (!IsProgramIndex(active) || level >= m_Programs.size())
            throw std::out_of_range("invalid sub-program index");
        const RobotProgram& program = m_Programs[static_cast<std::size_t>(active)];
        if (!IsProgramIndex(program.parentProgram))
            throw std::out_of_range("invalid parent program index");
        m_CurrentCommand.store(program.returnCommand);
        m_ActiveProgram.store(program.parentProgram);
        ResetPath();
        if (m_CurrentCommand.load() != -2) {
            // Step mode pauses once, where the caller goes on (never at -2).
            if (m_ReplayMode.load() == STEP)
                Pause(REPLAY_STEP);
            return true;
        }
    }
    return EndOfRun();
}

// The checks come before the first write, so a failed call leaves the position on the calling
// command, which ReportStepError then names.
void IPO::EnterSubProgram(int program)
{
    const int caller = m_ActiveProgram.load();
    const std::shared_ptr<Command> call = FindCommand(caller, m_CurrentCommand.load());
    if (!IsProgramIndex(program) || call == nullptr)
        throw std::out_of_range("invalid sub-program index");
    RobotProgram& sub = m_Programs[static_cast<std::size_t>(program)];
    // Written by the cycle under the shared side: no other reader uses them.
    sub.parentProgram = caller;
    sub.returnCommand = call->m_Successor[0];
    m_ActiveProgram.store(program);
    m_CurrentCommand.store(0);
    ResetPath();
    if (m_Type == MOTION)
        CycleLogLine(Logging::INFO, "IPO - changing from program %d (%s) command %d to program %d (%s)", caller,
                     m_Programs[static_cast<std::size_t>(caller)].fileName.c_str(), sub.returnCommand, program,
                     sub.fileName.c_str());
}

// In repeat mode goes back to command 0 and returns true; otherwise clears position and run flag
// and returns false. The duration of the pass is kept in both cases. The logic interpreter ends
// without an event or a message.
bool IPO::EndOfRun()
{
    const Clock::time_point now = Now();
    // The clock can be exchanged, so the start time could lie after now; the lower bound keeps the
    // duration from becoming negative.
    const Clock::duration elapsed = std::max(now - m_ProgramStartTime.load(), Clock::duration::zero());
    // The run flag is tested as well, so a program that was stopped or paused by its last command
    // is not started again.
    if (m_ReplayMode.load() == REPEAT && m_Running.load()) {
        m_CurrentCommand.store(0);
        ResetPath();
        SetReplayRunning(true);
        if (m_Type == MOTION) {
            DisplayMessage("Program done, restarting");
            CycleLogLine(Logging::INFO, "IPO: Program done, restarting");
            StateSingleton::m_Instance.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
        }
        // Makes up the time missing to the minimum, so that a very short program does not restart
        // in each cycle. The cast truncates, so a remainder below 1 ms gives no rest.
        if (elapsed < MIN_REPEAT_PASS) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(MIN_REPEAT_PASS - elapsed);
            m_RestartDelayMs.store(static_cast<int>(rest.count()));
        }
        m_LastProgramDuration.store(elapsed);
        m_ProgramStartTime.store(now);
        return true;
    }
    m_CurrentCommand.store(-1);
    ResetPath();
    m_Running.store(false);
    NotifyRunState(false);
    m_LastStopReason.store(PLAN);
    m_LastProgramDuration.store(elapsed);
    // The position is already cleared, so the events below carry command -1.
    if (m_Type == MOTION) {
        SendCRIServerCallback(EXECEND, m_CurrentCommand.load(), m_ActiveProgram.load(), "PLAN");
        StateSingleton::DisplayAndServerSetMessage("Program done");
        LogLine(Logging::INFO, "IPO: Program done");
        LogLine(Logging::INFO, " ");
    } else if (m_Type == MOVE_TO) {
        SendCRIServerCallback(EXECEND, m_CurrentCommand.load(), m_ActiveProgram.load(), "PLAN");
        LogLine(Logging::INFO, "IPO: MoveTo done");
    }
    return false;
}

void IPO::Acknowledge() { AcknowledgeCommand(m_CurrentCommand.load()); }

// A command that stays current over many cycles is acknowledged once, when command or program
// first differs from the last report. The logic interpreter keeps the record without sending
// anything.
void IPO::AcknowledgeCommand(int current)
{
    const int active = m_ActiveProgram.load();
    if (current < 0 || active < 0 || (current == m_ReportedCommand.load() && active == m_ReportedProgram.load()))
        return;
    m_ReportedCommand.store(current);
    m_ReportedProgram.store(active);
    if (m_Type != LOGIC)
        SendCRIServerCallback(EXECACK, current, active, "");
}

// Needed at each change of program: m_PathStartCommand holds a command index without its program,
// so command 3 of the caller and of the sub-program would look the same to NeedsPath.
void IPO::ResetPath()
{
    SetPathUnavailable();
    m_PathStartCommand.store(-1);
    m_PathTimeUs = 0;
    m_PathTimeTargetUs = 0;
}

// The texts are collected before ErrorState, because a stop clears the position they name. The
// single EXECERROR is sent here, and ErrorState is told so.
void IPO::ReportStepError(StepErrorSource source, const std::exception& error)
{
    const int active = m_ActiveProgram.load();
    const int current = m_CurrentCommand.load();
    // Commands are shown counted from 1: index 4 in a program of 12 commands reads as 5 / 12.
    const std::string number = std::to_string(current + 1);
    std::string place;
    if (IsProgramIndex(active)) {
        const RobotProgram& program = m_Programs[static_cast<std::size_t>(active)];
        place = "in program '" + program.fileName + "', command " + number + " / " +
                std::to_string(program.commands.size());
    } else {
        place = "in [program index out of range], command " + number;
    }
    const std::string text = error.what();
    const std::string message =
        source == StepErrorSource::MOTION_COMMAND ? "PathGen Error " + place : "IPO Error " + place + ": " + text;
    const std::shared_ptr<Command> command = FindCommand(active, current);
    const std::string failedIn = command != nullptr ? "\tFailed in: " + command->ToString() : std::string();

    const bool interpreterOfTheRobot = source != StepErrorSource::LOGIC_INTERPRETER;
    if (interpreterOfTheRobot)
        LogLine(Logging::ERROR, "");
    LogLine(Logging::ERROR, message);
    if (!failedIn.empty())
        LogLine(Logging::ERROR, failedIn);
    if (interpreterOfTheRobot)
        LogLine(Logging::ERROR, "");
    // For a logic command of the robot's own program the event carries the full message with its
    // place; otherwise it carries just the error text, beside the indices.
    SendCRIServerCallback(EXECERROR, current, active, source == StepErrorSource::LOGIC_COMMAND ? message : text);
    if (interpreterOfTheRobot)
        StateSingleton::DisplayAndServerSetMessage(message);
    else
        StateSingleton::ServerSetMessage(message);
    ErrorState(STEP_ERROR, true, text, true); // its EXECERROR is the one above

}

// Hands the generator the current motion command and the ones that follow it smoothly, then starts
// the planning thread. The cycle takes no set-point until the path is available.
void IPO::PreparePath(DataTypes::RobotState* state)
{
    const int active = m_ActiveProgram.load();
    const int current = m_CurrentCommand.load();
    m_PathStartCommand.store(current);
    const std::shared_ptr<Command> first = RequireCommand(active, current);
    PathGenerator* generator = m_PathGenerator.get();
    if (generator == nullptr)
        throw std::logic_error("IPO: no path generator");

    int next = first->m_Successor[0];
    generator->SetFirstCmd(first, state, current, next);
    const Command* previous = first.get();
    // A lookAhead of 3 adds at most two further commands. Planning ahead stops at a logic command,
    // after a command without smoothing and in step mode. It also stops at successor 0, so a jump
    // back to the first command is not planned across.
    for (int count = 1; count < generator->lookAhead && next > 0 && m_ReplayMode.load() != STEP; ++count) {
        const std::shared_ptr<Command> command = RequireCommand(active, next);
        if (command->GetCommandType() == PathCommand::Logic || !(previous->m_SmoothingPercent > 0.0f))
            break;
        generator->SetNextCmd(command, next, command->m_Successor[0]);
        previous = command.get();
        next = command->m_Successor[0];
    }
    generator->ComputePathStartThread();
    // The new path counts its own time from 0.
    m_PathTimeUs = 0;
    m_PathTimeTargetUs = 0;
}

// Has to come before InitJointMaxValues, which passes limits only to a generator that exists. A
// new generator needs that call again.
void IPO::InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead)
{
    if (type == PATHGEN_01_JOINT)
        Log::addWarn(
            "Deprecated path generator 01Joint requested. This is no longer supported, using 02Linear instead");
    auto generator = std::make_unique<PathGenerator_02Linear>(smoothDistCart, smoothDistJoint, lookAhead);
    // Runs on the planning thread; the step learns of the error from the flag.
    generator->errorCallback = [this](const std::string& text) {
        SendCRIServerCallback(EXECERROR, m_CurrentCommand.load(), m_ActiveProgram.load(), text);
    };
    // Installed with its error callback already in place. The assignment destroys the former
    // generator, so no cycle step may be using it at this moment.
    m_PathGenerator = std::move(generator);
}

// Keeps the limits that the loader gives to new commands and passes the full set to the path
// generator. The velocity and acceleration arrays must have an entry for each of the nine joints.
void IPO::InitJointMaxValues(const float* jointVel, const float* jointAcc, const float* jointJerk, float cartVel,
                             float cartAcc, float cartJerk, double oriVel, double oriAcc, double oriJerk)
{
    {
        // This lock is let go before the generator's is taken, so a loader that asks for limits
        // does not have to wait for a plan under way.
        const std::lock_guard limits(m_LimitsMutex);
        for (std::size_t i = 0; i < m_JointMaxVelocities.size(); ++i) {
            m_JointMaxVelocities[i] = jointVel[i];
            m_JointMaxAccelerations[i] = jointAcc[i];
        }
        m_MaxCartVelocity = cartVel;
    }
    if (m_PathGenerator == nullptr)
        return;
    // A plan that runs keeps the limits it began with; the next one takes these.
    const std::lock_guard plan(m_PathGenerator->mutex);
    const StateSingleton& shared = StateSingleton::m_Instance;
    m_PathGenerator->Init(shared.m_PathOptimize.load(), shared.m_PathSlicingMS.load(), m_Type != MOTION);
    m_PathGenerator->InitVelAcc(jointVel, jointAcc, jointJerk, cartVel, cartAcc, cartJerk, oriVel, oriAcc, oriJerk);
}

std::array<double, 9> IPO::JointMaxVelocities() const
{
    const std::lock_guard limits(m_LimitsMutex);
    return m_JointMaxVelocities;
}

double IPO::MaxCartVelocity() const
{
    const std::lock_guard limits(m_LimitsMutex);
    return m_MaxCartVelocity;
}

void IPO::SetVelocityLimit(double limit) { m_VelocityLimit = limit; }

void IPO::VelocityLimitDisable() { m_VelocityLimit = -1.0; }

void IPO::PrintCommands(int programIndex)
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock()) {
        LogLine(Logging::ERROR, "IPO: Cannot print commands while the program list is being changed");
        return;
    }
    if (!IsProgramIndex(programIndex))
        throw std::out_of_range(StringUtils::FormatBounded(64, "IPO: no program %d to print", programIndex));
    LogLine(Logging::INFO, "PrintCommands: ");
    for (const std::shared_ptr<Command>& command : m_Programs[static_cast<std::size_t>(programIndex)].commands)
        if (command != nullptr)
            LogLine(Logging::INFO, "IPO: cmd %s", command->ToString());
}

// Adds operation and indices to the error of RequireCommand, since its own text does not say where
// the position was wrong. The type stays out_of_range, and textCapacity bounds the length.
std::shared_ptr<Command> IPO::RequireCurrentCommand(const char* operation, std::size_t textCapacity) const
{
    const int active = m_ActiveProgram.load();
    const int current = m_CurrentCommand.load();
    try {
        return RequireCommand(active, current);
    } catch (const std::out_of_range& error) {
        throw std::out_of_range(StringUtils::FormatBounded(
            textCapacity, "IPO-Error: Invalid command index in %s: activeProgram=%d, currentPoint=%d: %s", operation,
            active, current, error.what()));
    }
}

bool IPO::IsProgramIndex(int program) const
{
    return program >= 0 && program < static_cast<int>(m_Programs.size());
}

// Answers null for an index outside the list, such as -1 after a stop. As with RequireCommand, the
// caller has to hold the list; the pointer returned keeps the command alive beyond that.
std::shared_ptr<Command> IPO::FindCommand(int program, int command) const
{
    if (!IsProgramIndex(program))
        return nullptr;
    const std::vector<std::shared_ptr<Command>>& commands = m_Programs[static_cast<std::size_t>(program)].commands;
    if (command < 0 || command >= static_cast<int>(commands.size()))
        return nullptr;
    return commands[static_cast<std::size_t>(command)];
}

// A negative index becomes a huge number in the cast, so at() refuses it like any other index past
// the end.
std::shared_ptr<Command> IPO::RequireCommand(int program, int command) const
{
    std::shared_ptr<Command> found =
        m_Programs.at(static_cast<std::size_t>(program)).commands.at(static_cast<std::size_t>(command));
    if (found == nullptr)
        throw std::out_of_range("no command at this index");
    return found;
}

void IPO::NotifyRunState(bool running)
{
    if (m_RunStateCallback)
        m_RunStateCallback(running);
}

std::string IPO::ProgramFileName(int program) const
{
    if (program < 0 || program >= static_cast<int>(m_Programs.size()))
        return {};
    return m_Programs[static_cast<std::size_t>(program)].fileName;
}

void IPO::SetPathUnavailable()
{
    if (m_PathGenerator)
        m_PathGenerator->SetPathUnavailable();
}

} // namespace Velkor::Programs
