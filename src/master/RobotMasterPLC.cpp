// RobotMaster: the PLC interface (status outputs, operation inputs) and the
// PLC triggers, evaluated by the control cycle on the timer thread.
#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "programs/LogFromCycle.h"

namespace Velkor {

namespace {

// The inputs in the order of m_plcLastInputs and of their evaluation.
enum PLCInput : std::size_t { ENABLE, PLAY, PAUSE, REFERENCE, SHUTDOWN, ALT_START, ALT_STOP, PLC_INPUTS };

// Logged when the emergency stop refuses an input (none for Shutdown).
constexpr std::array<const char*, PLC_INPUTS> REFUSED_BY_ESTOP{
    "PLCInterface: Enable requested but E-Stop detected",
    "PLCInterface: Play requested but E-Stop detected",
    "PLCInterface: Pause requested but E-Stop detected",
    "PLCInterface: Reference all requested but E-Stop detected",
    nullptr,
    "PLCInterface: AltStart requested but E-Stop detected",
    "PLCInterface: AltStop requested but E-Stop detected",
};

// A number outside 0 to DIGITAL_IO_COUNT - 1 marks a signal without a channel; callers skip it
// instead of indexing with it.
bool ValidChannel(int channel) { return channel >= 0 && channel < RobotMaster::DIGITAL_IO_COUNT; }

// The operation's log line (INFO) and its message to the clients; from the
// cycle handed over (the main loop writes them), never built or sent there.
void Announce(const char* logText, const char* message)
{
    Programs::LogFromCycle(Logging::INFO, "%s", logText);
    if (Programs::CycleThread::IsCurrent())
        CycleNotices::PostServerMessage(message);
    else
        StateSingleton::ServerSetMessage(message);
}

} // namespace

// Levels are recomputed from the present state on each call. While the interface is inactive
// nothing is written, so the outputs keep the level they had.
void RobotMaster::WritePLCOutputs()
{
    const StateSingleton& shared = StateSingleton::m_Instance;
    if (!shared.m_PLCInterfaceActive.load())
        return;
    const bool noFault = IsEnabledErrorText(m_state.errorText) && !EmergencyStopDetected();
    const bool running = m_ipo.m_Running.load();
    // A channel out of range drops only its own signal. When two signals share a channel, the
    // later write below wins.
    auto write = [this](int channel, bool level) {
        if (ValidChannel(channel))
            m_state.digitalOutputs[static_cast<std::size_t>(channel)] = level;
    };
    write(shared.m_PLCOutNoFaultNumber.load(), noFault);
    write(shared.m_PLCOutFaultNumber.load(), !noFault);
    write(shared.m_PLCOutProgramRunningNumber.load(), running);
    // Not the inverse of the running output: in a fault with no program running, both program
    // outputs are low.
    write(shared.m_PLCOutProgramNotRunningNumber.load(), noFault && !running);
    write(shared.m_PLCOutRobotIsReferenced.load(), m_protocol->IsReferenced());
}

// Acts on rising edges by comparing each level with the one kept from the last evaluated tick. An
// input reading 0, 1, 1, 0, 1 over five ticks acts twice, on the second and the fifth.
void RobotMaster::EvaluatePLCInputs()
{
    const StateSingleton& shared = StateSingleton::m_Instance;
    // Returning here leaves m_plcLastInputs alone, so the first tick evaluated afterwards compares
    // with the levels from before the gap.
    if (!shared.m_PLCInterfaceActive.load() || m_connectedCycles <= 1)
        return;
    // The operations read the module lists (recursively under this lock).
    // While another thread changes them the inputs wait for the next tick
    // with their last levels kept, so no edge is lost.
    const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->TryLockModules();
    if (!modules.owns_lock())
        return;
    // The order must match PLCInput: one index selects the channel here, the last level, the
    // refusal text and the action. The numbers are loaded afresh each tick, but the last level
    // belongs to the input, not to its channel.
    const std::array<int, PLC_INPUTS> channels{
        shared.m_PLCInEnableNumber.load(),   shared.m_PLCInPlayNumber.load(),
        shared.m_PLCInPauseNumber.load(),    shared.m_PLCInRequestReferenceNumber.load(),
        shared.m_PLCInShutdownNumber.load(), shared.m_PLCInAltStartNumber.load(),
        shared.m_PLCInAltStopNumber.load()};
    // Inputs that rise in the same tick are all handled, in enum order, so Enable acts before
    // Play.
    for (std::size_t input = 0; input < PLC_INPUTS; ++input) {
        const int channel = channels[input];
        if (!ValidChannel(channel))
            continue;
        const bool level = m_state.digitalInputs[static_cast<std::size_t>(channel)];
        const bool rising = level && !m_plcLastInputs[input];
        // Stored before the emergency stop is checked, so a refused edge is used up: the input has
        // to fall and rise again once the stop has cleared.
        m_plcLastInputs[input] = level;
        if (!rising)
            continue;
        // Shutdown is let through even in an emergency stop; its table entry is null and must not
        // reach the "%s" below.
        if (input != SHUTDOWN && EmergencyStopDetected()) {
            Programs::LogFromCycle(Logging::INFO, "%s", REFUSED_BY_ESTOP[input]);
            continue;
        }
        ActOnPLCInput(input);
    }
}

// Called from the input evaluation with the module lists locked. Several inputs are toggles or
// step through states, so the same edge does different things depending on the state found here.
void RobotMaster::ActOnPLCInput(std::size_t input)
{
    using Programs::IPO;
    const bool running = m_ipo.m_Running.load();
    switch (input) {
    case ENABLE:
        // With the motors on, Enable only resets. Otherwise the same clearing of the error state
        // and velocities and the same reset come first, and the motors are enabled last.
        if (MotorsEnabled()) {
            Announce("PLCInterface: Reset", "PLC: Reset");
            m_ipo.ErrorState(IPO::PLC, false, "");
            ResetVelocities();
            Reset();
        } else {
            Announce("PLCInterface: Enable", "PLC: Enable");
            m_ipo.ErrorState(IPO::PLC, false, "");
            ResetVelocities();
            Reset();
            EnableMotors(true);
        }
        break;
    case PLAY:
        if (running) {
            Announce("PLCInterface: Stop", "PLC: Stop");
            StopProgram(IPO::PLC);
        } else {
            Announce("PLCInterface: Play", "PLC: Play");
            // The announcement tells of the request only: StartProgram can still refuse. On the
            // cycle it does not wait for a load under way but leaves the start to a starter
            // thread.
            StartProgram();
        }
        break;
    case PAUSE:
        switch (m_ipo.GetRunState()) {
        case IPO::PAUSED:
            Announce("PLCInterface: Continue", "PLC: Continue");
            // StartProgram also resumes; for a paused program it restores the external-axis
            // velocities that the pause saved.
            StartProgram();
            break;
        case IPO::RUNNING:
            Announce("PLCInterface: Pause", "PLC: Pause");
            PauseProgram(IPO::PLC);
            break;
        default:
            break; // a stopped program: nothing
        }
        break;
    case REFERENCE:
        Announce("PLCInterface: Starting Reference All Joints", "PLC: RefAll");
        if (running)
            StopProgram(IPO::PLC);
        // With true the referencing program is to follow the sequence, provided it is configured
        // to run after referencing all.
        ReferenceAllJoints(true);
        break;
    case SHUTDOWN:
        Announce("PLCInterface: Shutting down the system", "PLC: Shutdown");
        if (running)
            StopProgram(IPO::PLC);
        // Only posted: the main loop runs the shutdown, which needs this cycle.
        Shutdown::ShutdownSystem(true);
        break;
    case ALT_START:
        // Each edge takes one step towards a running program. With motors off and referencing
        // mandatory but not done, the first edge resets and enables, the second references all
        // joints, and a third, once they are referenced, starts the program.
        if (!MotorsEnabled()) {
            Announce("PLCInterface: AltStart - Reset/Enable", "PLC: Reset/Enable");
            Reset();
            EnableMotors(true);
        } else if (m_protocol->m_ReferencingMandatory.load() && !m_protocol->IsReferenced()) {
            // Calling ReferenceAllJoints again would send the sequence back to its first entry, so
            // a repeated edge only reports.
            if (IsReferencingAll()) {
                Announce("PLCInterface: RefAll already running", "RefAll already running");
            } else {
                Announce("PLCInterface: AltStart - RefAll", "PLC: RefAll");
                if (running)
                    StopProgram(IPO::PLC);
                ReferenceAllJoints(true);
            }
        } else if (!running) {
            Announce("PLCInterface: AltStart - StartProgram", "PLC: Start");
            StartProgram();
        }
        break;
    case ALT_STOP:
        // The counterpart steps down one state per edge: a running program is paused, a paused one
        // stopped, and with a stopped one the robot is reset.
        switch (m_ipo.GetRunState()) {
        case IPO::RUNNING:
            Announce("PLCInterface: AltStop - Pause", "PLC: Pause");
            PauseProgram(IPO::PLC);
            break;
        case IPO::STOPPED:
            Announce("PLCInterface: AltStart - Reset", "PLC: Reset");
            Reset();
            break;
        case IPO::PAUSED:
            Announce("PLCInterface: AltStart - StopProgram", "PLC: Stop");
            StopProgram(IPO::PLC);
            break;
        }
        break;
    default:
        break;
    }
}

// Reports what the rate limiter held back. In a key, source is the trigger's index and code its
// channel, as EvaluatePLCTriggers fills them in; a null key leaves only a total to report.
void RobotMaster::ReportInvalidPLCChannel(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    if (kind == nullptr) {
        Log::instance()->addInternal(Logging::INFO, "RobotMaster: PLC-Interface - %llu more invalid trigger channels",
                                     static_cast<unsigned long long>(repeats));
        return;
    }
    Log::instance()->addInternal(Logging::INFO,
                                 "RobotMaster: PLC-Interface - Trigger %d has invalid channel %d, %llu more cycles",
                                 static_cast<int>(kind->source), static_cast<int>(kind->code),
                                 static_cast<unsigned long long>(repeats));
}

// Works on rising edges like the inputs, but each trigger carries its own last level.
void RobotMaster::EvaluatePLCTriggers()
{
    // Another thread changing the triggers holds the mutex: they wait for the
    // next tick with their last levels kept, so an edge is seen then.
    const std::unique_lock lock(m_plcTriggerMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    using Trigger = PLCTrigger::PLCInterfaceTrigger;
    // The list can be longer than the count, because clearing resets only the count; entries
    // beyond it are leftovers and must not fire.
    const std::size_t count = std::min<std::size_t>(m_plcTriggerCount, m_plcTriggers.size());
    for (std::size_t i = 0; i < count; ++i) {
        Trigger& trigger = m_plcTriggers[i];
        const int channel = trigger.Channel;
        // A negative channel is passed over silently, whereas one too high for its signal type is
        // logged below.
        if (channel < 0)
            continue;
        bool level = false;
        if (trigger.SignalType == Trigger::DIn && channel <= Trigger::MAX_DIN_CHANNEL) {
            level = m_state.digitalInputs[static_cast<std::size_t>(channel)];
        } else if (trigger.SignalType == Trigger::GSig && channel <= Trigger::MAX_GSIG_CHANNEL) {
            level = m_state.globalSignals[static_cast<std::size_t>(channel)];
        } else {
            // The key pairs index and channel, so a trigger given another bad channel is admitted
            // as a new case. An unmatched signal type ends up here too.
            if (m_plcTriggerLog.Admit({static_cast<std::int64_t>(i), channel}, std::chrono::steady_clock::now()))
                Log::instance()->addInternal(Logging::INFO,
                                             "RobotMaster: PLC-Interface - Trigger %d has invalid channel %d",
                                             static_cast<int>(i), channel);
            continue;
        }
        // Other target types are only logged when they fire.
        if (trigger.Active && level && !trigger.m_LastLevel) {
            Log::instance()->addInternal(Logging::INFO, "RobotMaster: PLC-Interface - Trigger %d detected!",
                                         static_cast<int>(i));
            // The program that runs goes on until the trigger's has loaded.
            if (trigger.TargetType == Trigger::Program)
                ReplaceProgramAndStartAsync(trigger.FileName);
        }
        // Updated for inactive triggers as well, so their level stays current although they do not
        // fire.
        trigger.m_LastLevel = level;
    }
}

} // namespace Velkor
