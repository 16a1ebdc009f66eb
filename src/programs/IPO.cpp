#include "programs/IPO.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "path/PathGenerator.h"
#include "programs/Command.h"
#include "programs/CycleThread.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

namespace {

using SharedTry = std::shared_lock<ProgramListLock>;

template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

bool IsKnownReason(IPO::StopReason reason) { return reason >= IPO::PLAN && reason <= IPO::STEP_ERROR; }

} // namespace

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

IPO::IPO(IpoType type) : m_Type(type), m_MainIpo(this), m_ProgramStartTime(SystemClock::now()) {}

IPO::~IPO() = default;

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

void IPO::SendCRIServerCallback(CRIEventType event, int command, int program, const std::string& text)
{
    const ResultCallback callback = m_ResultCallback.load();
    if (callback == nullptr)
        return;
    std::string fileName;
    if (const SharedTry list(m_ProgramMutex, std::try_to_lock); list.owns_lock())
        fileName = ProgramFileName(program);
    callback(event, command, program, fileName, text);
}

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

void IPO::SetReplayRunning(bool running)
{
    m_Running.store(running);
    NotifyRunState(running);
}

void IPO::UpdateRunstate() { NotifyRunState(m_Running.load()); }

void IPO::Start()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock()) {
        LogLine(Logging::ERROR, "IPO: Cannot start while loading!");
        return;
    }
    const std::uint32_t generation = m_StopGeneration.load();
    if (m_Stopping.load()) {
        LogLine(Logging::ERROR, "%s: Cannot start while the program is being stopped", GetName());
        return;
    }
    if (m_Programs.empty() || m_Programs[0].commands.empty()) {
        StateSingleton::DisplayAndServerSetMessage("No Program loaded");
        LogLine(Logging::ERROR, "%s:    Cannot start, no Program loaded", GetName());
        return;
    }
    const RobotProgram& main = m_Programs[0];
    const int commandCount = static_cast<int>(main.commands.size());

    const int current = m_CurrentCommand.load();
    if (current >= 0) {
        if (m_Type == MOTION) {
            LogLine(Logging::INFO, "IPO: Resuming program at point %d of %d", current + 1, commandCount);
            SendCRIServerCallback(EXECACK, current, m_ActiveProgram.load(), "");
            StateSingleton::DisplayAndServerSetMessage("Starting/Resuming robot program");
        }
    } else {
        const Command* first = main.commands[0].get();
        LogLine(Logging::INFO, "%s: Starting program with %d points and %d subprograms, first: %s", GetName(),
                commandCount, static_cast<int>(m_Programs.size()) - 1,
                first != nullptr ? first->GetCommandName() : std::string());
        for (const RobotProgram& program : m_Programs)
            for (const std::shared_ptr<Command>& command : program.commands)
                if (command)
                    command->Init();
        m_RestartDelayMs.store(0);
        m_CurrentCommand.store(0);
        m_ReportedCommand.store(0);
        m_ReportedProgram.store(0);
        m_PathStartCommand.store(-1);
        m_ProgramStartTime.store(SystemClock::now());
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
        return;
    }
    m_Running.store(true);
    if (m_Stopping.load() || m_StopGeneration.load() != generation) {
        m_Running.store(false);
        m_CurrentCommand.store(-1);
        LogLine(Logging::ERROR, "%s: Cannot start while the program is being stopped", GetName());
    }
}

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
    throw std::runtime_error("could not load program");
}

void IPO::StartAtInternal(int programIndex, int command)
{
    const std::unique_lock list(m_ProgramMutex);
    if (m_Programs.empty() || programIndex < 0 || programIndex >= static_cast<int>(m_Programs.size())) {
        LogLine(Logging::ERROR, "could not set start command, program not loaded");
        return;
    }
    if (!m_Running.load() && m_CurrentCommand.load() < 0) {
        Start();
        Pause(USER);
    }
    RobotProgram& program = m_Programs[static_cast<std::size_t>(programIndex)];
    if (programIndex != m_ActiveProgram.load()) {
        // Its end ends the run, like the end of the main program.
        program.parentProgram = 0;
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
            StateSingleton::DisplayAndServerSetMessage("Pausing Program");
        LogLine(Logging::INFO, "IPO:    Pausing Program");
    }
    m_Running.store(false);
    NotifyRunState(false);
}

void IPO::Stop(StopReason reason, const std::string& text)
{
    // Of two concurrent stops exactly one goes on; GetRunState answers
    // stopped from here on.
    if (m_Stopping.exchange(true))
        return;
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

void IPO::ErrorState(StopReason reason, bool stopped, const std::string& text)
{
    if (m_StopOnError.load()) {
        Stop(reason, text);
        if (m_ErrorCallback != nullptr)
            m_ErrorCallback(m_ErrorCallbackUserData, this, stopped);
    } else {
        Pause(reason);
        if (m_ErrorCallback != nullptr)
            m_ErrorCallback(m_ErrorCallbackUserData, this, false);
    }
}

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
    m_CurrentCommand.store(-1);
    m_Programs.clear();
    if (m_Type != MOVE_TO && m_Memory != nullptr)
        m_Memory->Clear();
    m_ActiveProgram.store(0);
    m_MainProgramFile.clear();
}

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

bool IPO::IsProgramLoaded()
{
    const SharedTry list(m_ProgramMutex, std::try_to_lock);
    return list.owns_lock() && !m_Programs.empty();
}

IPO::SystemClock::duration IPO::GetLastProgramDuration() const { return m_LastProgramDuration.load(); }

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
