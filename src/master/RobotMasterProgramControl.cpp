// Program control by the robot master: start with its checks, pause, stop,
// error reaction, the cycle's run-state watch, loading and starting on loader
// threads, deletion, and the interpreters' error callback.
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/CycleNotices.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"
#include "foundation/ThreadName.h"

namespace Velkor {

using Programs::IPO;

namespace {

// A refusal of the interpreter's own, shown as the checks' refusals are; on
// the control cycle (the PLC interface) handed over.
void ShowStartRefusal(const char* text)
{
    if (Programs::CycleThread::IsCurrent())
        CycleNotices::PostDisplayMessage(text);
    else
        StateSingleton::DisplayAndServerSetMessage(text);
}

// A refused start: its message shown (as ShowStartRefusal does) and its text
// kept for the caller that asked for it.
void RefuseStart(const char* text, std::string* refusal)
{
    if (refusal != nullptr)
        *refusal = text;
    ShowStartRefusal(text);
}

// A start the master's checks refuse: shown at once, and kept likewise.
void RefuseByCheck(const char* text, std::string* refusal)
{
    if (refusal != nullptr)
        *refusal = text;
    StateSingleton::DisplayAndServerSetMessage(text);
}

// Ends the pending load-and-start of the motion interpreter, however it ends.
struct LoadAndStartDone {
    std::atomic<bool>& pending;
    ~LoadAndStartDone() { pending = false; }
};

// Hands a held-up start to a starter thread (one at a time; a further
// request while one waits joins it).
void DeferStart(RobotMaster& master, const IPO::StartAsked& asked)
{
    if (master.m_deferredStartWaiting.exchange(true))
        return; // the starter waiting already starts it
    // The starter keeps the master alive until it is done.
    std::shared_ptr<RobotMaster> self = master.weak_from_this().lock();
    try {
        if (!self)
            throw std::runtime_error("the master is not shared");
        std::thread([self, asked] {
            SetThreadName(ThreadNames::PROGRAM_START);
            try {
                self->m_ipo.AwaitStartable(std::chrono::steady_clock::now() + self->m_ipo.m_LoadWait.load());
                // A request from here on asks for a start of its own.
                self->m_deferredStartWaiting = false;
                self->StartProgram({asked, {}});
            } catch (const std::exception& e) {
                self->m_deferredStartWaiting = false;
                Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Starting the program failed: %s",
                                             e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        master.m_deferredStartWaiting = false;
        Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Starting the program failed: %s", e.what());
        if (!Programs::CycleThread::IsCurrent())
            master.StartProgram({asked, {}}); // waits on the caller's thread instead
    }
}

} // namespace

void IPOErrorFunc(void* userData, Programs::IPO* ipo, bool stopped)
{
    if (userData != nullptr)
        static_cast<RobotMaster*>(userData)->IPOError(ipo, stopped);
}

void RobotMaster::IPOError(Programs::IPO* /*ipo*/, bool stopped)
{
    if (!stopped)
        return;
    Log::addInfo("RobotMaster: Resetting DOuts on error (IPOError)");
    DOutResetOnError(false);
}

// ---------------------------------------------------------------------------
// Start, pause, stop

bool RobotMaster::StartProgram(const ProgramStart& request)
{
    const IPO::StartAsked asked = request.asked.value_or(m_ipo.AskStart());
    if (Programs::CycleThread::IsCurrent()) {
        // The cycle never waits: a load under way is waited for by a starter.
        if (m_ipo.IsStartHeldUp()) {
            DeferStart(*this, asked);
            return false;
        }
        return StartProgramChecked(request.offsetsAtTop ? &*request.offsetsAtTop : nullptr, request.refusal);
    }
    // A load asked for just before (LoadProgram and StartProgram in one
    // write, a PLC's load coil and then its run coil) is waited for: the
    // start is of the program being loaded.
    switch (m_ipo.AwaitStartable(std::chrono::steady_clock::now() + m_ipo.m_LoadWait.load(), asked)) {
    case IPO::STARTABLE:
        break;
    case IPO::WAIT_TIMED_OUT:
        Log::addError("IPO: Cannot start while loading!");
        RefuseStart("Cannot start while loading!", request.refusal);
        return false;
    case IPO::BEHIND_FAILED_LOAD:
        // The load's own messages have told every client why.
        Log::addError("RobotMaster: Not starting, the program load asked for before the start failed");
        if (request.refusal != nullptr)
            *request.refusal = "Not starting, the program load asked for before the start failed";
        return false;
    }
    return StartProgramChecked(request.offsetsAtTop ? &*request.offsetsAtTop : nullptr, request.refusal);
}

void RobotMaster::StartProgramWhenLoaded(std::optional<IPO::StartAsked> asked)
{
    if (!asked)
        asked = m_ipo.AskStart();
    if (!m_ipo.IsStartHeldUp()) {
        StartProgram({asked, {}});
        return;
    }
    DeferStart(*this, *asked);
}

bool RobotMaster::StartProgramChecked(const Programs::ProgramOffsets::Values* offsetsAtTop, std::string* refusal)
{
    // Nothing starts while the motion gate refuses for a serious failure or
    // an error stop.
    const MotionGate::Refusal gate = MotionRefusal();
    if (gate.reason == MotionGate::Reason::SeriousFailure) {
        RefusedInSeriousFailure("start program");
        RefuseByCheck("Cannot start, serious failure!", refusal);
        return false;
    }
    if (gate.reason == MotionGate::Reason::ErrorStop) {
        Log::instance()->addInternal(Logging::ERROR, "Can not start program: %s", gate.text);
        const std::string message = "Cannot start, " + gate.text + "!";
        RefuseStart(message.c_str(), refusal);
        return false;
    }
    // The motors as the state a start is judged on shows them (the gate's
    // read-back of the same words; a Disable shows in them from its first tick).
    const std::string errorText = ErrorTextNow();
    bool referenced = true;
    bool enabled = true;
    if (m_protocol->GetConnectionStatus()) {
        referenced = !m_protocol->m_ReferencingMandatory.load() || m_protocol->IsReferenced();
        enabled = m_debugMode.load() || errorText == "NoError" || errorText == "operation_enabled";
    }

    if (BrakeApplied()) {
        Log::addError("Can not start program while brake is enabled");
        RefuseByCheck("Cannot start, brake not released!", refusal);
        return false;
    }
    if (IsReferencingAll() || m_protocol->IsReferencing()) {
        Log::addError("Can not start program while referencing");
        RefuseByCheck("Cannot start, referencing!", refusal);
        return false;
    }
    if (!enabled) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "Can not start program, not enabled and not in simulation/debug mode. Error "
                                     "state: %s",
                                     errorText);
        RefuseByCheck("Cannot start, not enabled!", refusal);
        return false;
    }
    if (!referenced) {
        Log::addError("Can not start program, not referenced");
        RefuseByCheck("Cannot start, not referenced!", refusal);
        return false;
    }

    // Nothing to start (a load that failed): said without announcing a start.
    if (m_ipo.HasNoProgram()) {
        m_ipo.ReportNoProgram();
        if (refusal != nullptr)
            *refusal = IPO::NO_PROGRAM_TEXT;
        return false;
    }
    // A program that runs already is left as it runs, without a word.
    if (m_ipo.GetRunState() == IPO::RUNNING)
        return true;
    m_moveToIpo.Stop(IPO::USER, "");
    // Announced only by the start that starts or resumes the program.
    const auto announce = [this] {
        StateSingleton::DisplayAndServerSetMessage("Starting Program");
        Log::addInfo("Starting Program");
        if (m_ipo.GetRunState() == IPO::PAUSED)
            RequestVelocityStep(VelocityStep::Restore);
    };
    switch (m_ipo.Start(announce, offsetsAtTop)) {
    case IPO::STARTED:
    case IPO::ALREADY_RUNNING:
        return true;
    case IPO::LIST_BUSY:
        RefuseStart("Cannot start while loading!", refusal);
        return false;
    case IPO::STOPPING:
        RefuseStart("Cannot start while the program is being stopped", refusal);
        return false;
    case IPO::NO_PROGRAM:
        if (refusal != nullptr)
            *refusal = IPO::NO_PROGRAM_TEXT; // shown by the interpreter
        return false;
    }
    return false;
}

void RobotMaster::PauseProgram(IPO::StopReason reason)
{
    // Serialised with the cycle's run-state watch, which only tries the lock.
    std::unique_lock watch(m_runStateMutex, std::defer_lock);
    if (!Programs::CycleThread::IsCurrent())
        watch.lock();
    PauseWatched(reason, m_ipo.GetRunState() == IPO::RUNNING);
}

void RobotMaster::PauseWatched(IPO::StopReason reason, bool wasRunning)
{
    if (wasRunning) {
        RequestVelocityStep(VelocityStep::Save);
        m_lastRunState = IPO::PAUSED; // the run-state watch does not pause again
    }
    m_ipo.Pause(reason);
    m_moveToIpo.Stop(reason, "");
    ResetVelocitiesFromAnyThread();
}

void RobotMaster::StopProgram(IPO::StopReason reason, const std::string& text)
{
    m_ipo.Stop(reason, text);
    m_moveToIpo.Stop(reason, "");
    ResetVelocitiesFromAnyThread();
}

void RobotMaster::StopLogicProgram(IPO::StopReason reason, const std::string& text)
{
    m_logicIpo.Stop(reason, text);
    m_moveToIpo.Stop(reason, "");
    ResetVelocitiesFromAnyThread();
}

void RobotMaster::ErrorStateProgram(IPO::StopReason reason, bool stopped, const std::string& text)
{
    m_ipo.ErrorState(reason, stopped, text);
    ResetVelocitiesFromAnyThread();
}

void RobotMaster::CheckRunStateChanged()
{
    const std::unique_lock watch(m_runStateMutex, std::try_to_lock);
    if (!watch.owns_lock())
        return; // a pause is being made: the next cycle looks again
    const IPO::RunState now = m_ipo.GetRunState();
    const IPO::RunState last = m_lastRunState.load();
    if (now == last)
        return;
    // A program that paused itself ran until now: its external-axis
    // velocities are kept for the restart.
    if (last == IPO::RUNNING && now == IPO::PAUSED)
        PauseWatched(IPO::PROGRAM, true);
    m_lastRunState = now;
}

// ---------------------------------------------------------------------------
// Loading and starting

RobotMaster::ProgramLoad RobotMaster::LoadProgram(const std::string& name, LoadWait wait, std::string* failure)
{
    std::shared_future<IPO::LoadOutcome> outcome;
    std::shared_ptr<std::string> reason;
    if (wait == LoadWait::UntilEnded && failure != nullptr)
        reason = std::make_shared<std::string>();
    switch (m_ipo.LoadDirectoryOrProgram(name, &outcome, reason)) {
    case -1:
        return ProgramLoad::Folder;
    case 0:
        break;
    default:
        // A blank in the name: nothing changed.
        if (failure != nullptr)
            *failure = "Cannot load, whitespace in filename not allowed!";
        return ProgramLoad::Failed;
    }
    // The program that runs goes on until the new one has loaded; the
    // interpreter stops it then (m_ReplaceStop).
    if (wait == LoadWait::None)
        return ProgramLoad::Queued;
    if (outcome.get() == IPO::LOADED)
        return ProgramLoad::Loaded;
    if (reason != nullptr)
        *failure = *reason;
    return ProgramLoad::Failed;
}

void RobotMaster::LoadProgramAndStartAsync(const std::string& name, IPO::StopReason reason)
{
    StopProgram(reason);
    // Pending before the thread exists, so that no observer sees a gap.
    m_loadAndStartStarted = false;
    m_loadAndStartPending = true;
    if (!StartLoader(name, false, m_ipo.TakeLoadPlace()))
        m_loadAndStartPending = false;
}

void RobotMaster::ReplaceProgramAndStartAsync(const std::string& name)
{
    m_loadAndStartStarted = false;
    m_loadAndStartPending = true;
    if (!StartLoader(name, false, m_ipo.TakeLoadPlace(), true))
        m_loadAndStartPending = false;
}

int RobotMaster::LoadProgramAndStart(const std::string& name)
{
    const LoadAndStartDone done{m_loadAndStartPending};
    return LoadAndStart(m_ipo, name, false, m_ipo.TakeLoadPlace());
}

void RobotMaster::LoadLogicProgramAndStartAsync(const std::string& name, IPO::StopReason reason)
{
    StopLogicProgram(reason);
    m_logicIpo.OffsetReset();
    StartLoader(name, true, m_logicIpo.TakeLoadPlace());
}

RobotMaster::ProgramLoad RobotMaster::LoadLogicProgram(const std::string& name, std::string* failure)
{
    // The running logic program goes on until the new one has loaded; then
    // it is stopped, its offsets reset (m_ReplaceStop, the replacing load)
    // and the new one runs over and over.
    const auto reason = std::make_shared<std::string>();
    if (m_logicIpo.RequestLoad(name, false, true, reason).get() != IPO::LOADED) {
        if (failure != nullptr)
            *failure = *reason;
        return ProgramLoad::Failed;
    }
    m_logicIpo.m_ReplayMode = IPO::REPEAT;
    m_logicIpo.Start();
    return ProgramLoad::Loaded;
}

int RobotMaster::LoadLogicProgramAndStart(const std::string& name)
{
    return LoadAndStart(m_logicIpo, name, true, m_logicIpo.TakeLoadPlace());
}

int RobotMaster::LoadAndStart(IPO& ipo, const std::string& name, bool logic, const IPO::LoadPlace& place,
                              bool replacing)
{
    switch (ipo.LoadProgramInPlace(place, name, false, replacing)) {
    case IPO::LOADED:
        break;
    case IPO::LOAD_FAILED:
        Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Could not load program '%s'", name);
        return 0;
    case IPO::LOAD_TIMED_OUT:
        Log::addError("RobotMaster: Failed to load and start program");
        return 1;
    case IPO::LOAD_BAD_NAME:
        Log::addError("RobotMaster: Failed to load and start program");
        return 2;
    }
    if (logic) {
        // Logic programs run over and over, without the checks of a motion program.
        m_logicIpo.m_ReplayMode = IPO::REPEAT;
        m_logicIpo.Start();
    } else {
        m_loadAndStartStarted = StartProgramChecked();
    }
    return 0;
}

bool RobotMaster::StartLoader(const std::string& name, bool logic, const IPO::LoadPlace& place, bool replacing)
{
    IPO& ipo = logic ? m_logicIpo : m_ipo;
    // The loader keeps the master alive until it is done.
    std::shared_ptr<RobotMaster> self = weak_from_this().lock();
    if (!self) {
        ipo.GiveUpLoadPlace(place);
        Log::instance()->addInternal(Logging::ERROR,
                                     "RobotMaster: Failed to load and start program '%s': the master is not shared",
                                     name);
        return false;
    }
    try {
        std::thread([self = std::move(self), name, logic, place, replacing] {
            SetThreadName(ThreadNames::PROGRAM_LOADER);
            try {
                if (logic) {
                    self->LoadAndStart(self->m_logicIpo, name, true, place, replacing);
                } else {
                    const LoadAndStartDone done{self->m_loadAndStartPending};
                    self->LoadAndStart(self->m_ipo, name, false, place, replacing);
                }
            } catch (const std::exception& e) {
                Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Loading and starting '%s' failed: %s",
                                             name, e.what());
            } catch (...) {
                Log::instance()->addInternal(Logging::ERROR,
                                             "RobotMaster: Loading and starting '%s' failed: unknown exception", name);
            }
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        ipo.GiveUpLoadPlace(place);
        Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Failed to load and start program '%s': %s", name,
                                     e.what());
    }
    return false;
}

void RobotMaster::DeleteProgram() { m_ipo.DeleteAll(); }

void RobotMaster::DeleteLogicProgram() { m_logicIpo.DeleteAll(); }

// ---------------------------------------------------------------------------
// Hand-over of the working state's velocities

void RobotMaster::ResetVelocitiesFromAnyThread()
{
    if (Programs::CycleThread::IsCurrent()) {
        ResetVelocities();
        return;
    }
    m_externalVelocitySource.load()->ResetExternalJointVelocities();
    RequestVelocityStep(VelocityStep::Reset);
}

void RobotMaster::RequestVelocityStep(VelocityStep step)
{
    if (Programs::CycleThread::IsCurrent()) {
        ApplyVelocityStep(step);
        return;
    }
    if (m_velocitySteps.Post(static_cast<unsigned>(step)))
        return;
    // The cycle has not taken the changes for a while (held, or not
    // running): with the working state held they are applied here, in
    // order, this one last. None is lost.
    const std::unique_lock state = LockWorkingState();
    TakeVelocitySteps();
    ApplyVelocityStep(step);
}

void RobotMaster::TakeVelocitySteps()
{
    m_velocitySteps.TakeAll([this](unsigned step) { ApplyVelocityStep(static_cast<VelocityStep>(step)); });
}

void RobotMaster::ApplyVelocityStep(VelocityStep step)
{
    std::array<float, JOINT_SLOTS>& velocities = m_state.jointVelocitiesSetPoint;
    // The saved external-axis velocities are slots 6 to 8 of the spare block after the velocities.
    std::array<float, JOINT_SLOTS>& saved = m_state.reservedAfterJointVelocities;
    switch (step) {
    case VelocityStep::Reset:
        velocities.fill(0.0f);
        break;
    case VelocityStep::Save:
        for (int j = EXTERNAL_SLOT; j < JOINT_SLOTS; ++j)
            saved[j] = velocities[j];
        break;
    case VelocityStep::Restore:
        for (int j = EXTERNAL_SLOT; j < JOINT_SLOTS; ++j) {
            velocities[j] = saved[j];
            saved[j] = 0.0f;
        }
        break;
    }
}

std::string RobotMaster::ErrorTextNow() const
{
    if (Programs::CycleThread::IsCurrent())
        return m_state.errorText;
    const std::lock_guard lock(m_stateLock);
    return m_publishedState.errorText;
}

} // namespace Velkor
