// The robot master's stop of every motion source: the braking of a moving
// set-point to a standstill in the cycle, the waits of the operations that
// need a standing robot (Reset, Enable), and those operations handed to the
// master's worker thread when the cycle itself asks for them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "foundation/Log.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"

namespace Velkor {

namespace {

// How long a wait for the motion stop goes on while the cycle runs no steps,
// beyond three cycle times: a loaded machine may delay a tick this much.
constexpr auto CYCLE_SILENCE_SLACK = std::chrono::milliseconds(200);
// Share of a joint's velocity limit up to which a set-point step is motion.
constexpr double MOTION_STEP_TOLERANCE = 1.5;
// A set-point step up to this (degrees or millimetres) is a standstill.
constexpr float STANDSTILL_STEP = 1e-4f;

} // namespace

std::uint64_t RobotMaster::BeginMotionStop()
{
    m_motionStops.fetch_add(1);
    return m_cycleStarts.load();
}

void RobotMaster::EndMotionStop()
{
    int stops = m_motionStops.load();
    while (stops > 0 && !m_motionStops.compare_exchange_weak(stops, stops - 1)) {
    }
}

void RobotMaster::WaitForMotionStop(std::uint64_t begun, bool standing)
{
    if (Programs::CycleThread::IsCurrent())
        return;
    using Clock = std::chrono::steady_clock;
    const std::atomic<std::uint64_t>& reached = standing ? m_motionStoodCycle : m_motionStopCycle;
    const auto silenceLimit = 3 * std::chrono::milliseconds(std::max(1, m_cycleTimeMS)) + CYCLE_SILENCE_SLACK;
    std::uint64_t starts = m_cycleStarts.load();
    Clock::time_point progress = Clock::now();
    std::uint64_t seen = 0;
    while (reached.load() <= begun) {
        seen = WaitForNewRobotState(seen);
        const std::uint64_t now = m_cycleStarts.load();
        if (now != starts) {
            starts = now;
            progress = Clock::now();
        } else if (Clock::now() - progress > silenceLimit) {
            return; // no cycle drives the robot: nothing moves
        }
    }
}

void RobotMaster::AwaitStateReadBack(bool enabled)
{
    if (Programs::CycleThread::IsCurrent())
        return;
    using Clock = std::chrono::steady_clock;
    // A tick that begins from here on reads back after the operation.
    const std::uint64_t after = m_cycleStarts.load();
    const auto period = std::chrono::milliseconds(std::max(1, m_cycleTimeMS));
    const auto silenceLimit = 3 * period + CYCLE_SILENCE_SLACK;
    const Clock::time_point end = Clock::now() + ANSWER_STATE_WAIT;
    // The signal is read with the published record: a publication after
    // this look ends the wait below at once.
    std::uint32_t seen = 0;
    const auto shown = [&] {
        std::uint64_t readBack = 0;
        bool enabledShown = false;
        {
            const std::lock_guard lock(m_stateLock);
            seen = m_newStateSignal.Current();
            readBack = m_publishedReadBackCycle;
            const std::string& error = m_publishedState.errorText;
            enabledShown = error == "NoError" || error == "operation_enabled";
        }
        // An error stop shows its own error until its Reset: nothing more to wait for.
        return readBack > after && (!enabled || m_debugMode.load() || m_motionGate.Latched() || enabledShown);
    };
    // An enable shows once the modules report it themselves: the motor-module
    // bus tolerates a few "motor not enabled" reports in its state text, and a
    // Move started on them would have the rest of that tolerance only.
    // (Asked without the state lock: the protocol takes its module lock.)
    const auto reported = [&] { return !enabled || m_debugMode.load() || m_protocol->IsMotorsEnabled(); };
    std::uint64_t starts = after;
    Clock::time_point progress = Clock::now();
    while (!(shown() && reported())) {
        const Clock::time_point now = Clock::now();
        if (const std::uint64_t started = m_cycleStarts.load(); started != starts) {
            starts = started;
            progress = now;
        } else if (now - progress > silenceLimit) {
            return; // no cycle runs its steps (held, or no timer): none judges a motion either
        }
        if (now >= end)
            return;
        m_newStateSignal.WaitFor(seen, period);
    }
}

bool RobotMaster::MotorsEnabled() { return !m_motionGate.SwitchedOff() && m_protocol->IsMotorsEnabled(); }

void RobotMaster::StopMotionSources()
{
    m_ipo.ErrorState(Programs::IPO::USER, false, "");
    m_moveToIpo.Stop(Programs::IPO::USER, "");
    RequestJogRampReset(true, true);
    ResetVelocitiesFromAnyThread();
}

// ---------------------------------------------------------------------------
// Cycle

void RobotMaster::BrakeToStandstill()
{
    // Each joint needs |step| / (a dt²) ticks to stand at its limit a; all of
    // them take the slowest one's time, so the set-point keeps its direction.
    const double dt = static_cast<double>(m_cycleTimeMS) / 1000.0;
    double ticks = 0.0;
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        const double step = std::fabs(static_cast<double>(m_setPointStep[j]));
        if (step == 0.0)
            continue;
        const double perTick = static_cast<double>(m_stopAcceleration[j].load()) * dt * dt;
        ticks = std::max(ticks, perTick > 0.0 && std::isfinite(perTick) ? step / perTick : 1.0);
    }
    if (ticks <= 1.0)
        return; // within one tick's braking: the set-point stands from here
    const double keep = 1.0 - 1.0 / ticks;
    Kinematic::JointArray joints{};
    for (int j = 0; j < JOINT_SLOTS; ++j)
        joints[j] = static_cast<float>(m_state.jointsSetPoint[j] + m_setPointStep[j] * keep);
    try {
        m_kinematic->SetJoints(joints, true);
    } catch (const Kinematic::KinematicException& e) {
        m_state.kinematicState = e.GetErrorCode(); // at a limit: it stands where it was
    }
}

void RobotMaster::TrackSetPointStep(const std::array<float, JOINT_SLOTS>& sent, bool stopping,
                                    std::uint64_t cycleNumber)
{
    // A set-point restarted by an operation, following the hand in zero
    // torque mode, or further than a joint moves in a tick is no motion to brake.
    const double tick = static_cast<double>(m_cycleTimeMS) / 1000.0;
    bool restarted = m_setPointRestarted.exchange(false) || m_zeroTorqueActive.load();
    for (int j = 0; j < JOINT_SLOTS && !restarted; ++j) {
        const double step = std::fabs(static_cast<double>(m_state.jointsSetPoint[j]) - sent[j]);
        restarted = !std::isfinite(step) ||
                    step > MOTION_STEP_TOLERANCE * static_cast<double>(m_stopVelocity[j].load()) * tick;
    }
    bool standing = true;
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        const float step = restarted ? 0.0f : m_state.jointsSetPoint[j] - sent[j];
        // The kinematic's round trips move a still set-point by rounding only.
        m_setPointStep[j] = std::fabs(step) > STANDSTILL_STEP ? step : 0.0f;
        standing = standing && m_setPointStep[j] == 0.0f;
    }
    m_standingTicks = standing ? std::min(m_standingTicks + 1, STANDING_TICKS) : 0;
    m_setPointStanding.store(m_standingTicks >= STANDING_TICKS);
    if (!stopping)
        return;
    m_motionStopCycle.store(cycleNumber);
    if (m_standingTicks >= STANDING_TICKS)
        m_motionStoodCycle.store(cycleNumber);
}

bool RobotMaster::HandToCycleOperations(CycleOperationWorker::Operation operation, bool withProgram)
{
    if (!Programs::CycleThread::IsCurrent())
        return false;
    const bool moving = m_standingTicks < STANDING_TICKS;
    if (!m_inCycleSteps && !moving && m_cycleOperations.Pending() == 0)
        return false;
    // Reset and Enable stop every motion source: from the next tick on the
    // set-point brakes, whenever the worker begins.
    const bool stop = moving && (operation == CycleOperationWorker::Operation::Reset ||
                                 operation == CycleOperationWorker::Operation::Enable);
    if (stop)
        BeginMotionStop();
    if (!m_cycleOperations.Post({operation, stop, withProgram})) {
        if (stop)
            EndMotionStop();
        Log::addError("RobotMaster: Too many operations of the control cycle wait to run, one dropped");
    }
    return true;
}

void RobotMaster::RunCycleOperation(const CycleOperationWorker::Request& request)
{
    switch (request.operation) {
    case CycleOperationWorker::Operation::Reset:
        Reset();
        break;
    case CycleOperationWorker::Operation::Enable:
        EnableMotors(true);
        break;
    case CycleOperationWorker::Operation::Disable:
        EnableMotors(false);
        break;
    case CycleOperationWorker::Operation::ReferenceAll:
        ReferenceAllJoints(request.withProgram);
        break;
    case CycleOperationWorker::Operation::ReferenceJoint:
        // The cycle found the brake released when it handed the joint over;
        // the outputs this thread sees may still be those of the tick before.
        ReferenceSequenceJoint(request.joint, false);
        break;
    }
}

void RobotMaster::FinishCycleOperation(const CycleOperationWorker::Request& request)
{
    if (request.motionStopTaken)
        EndMotionStop();
}

void RobotMaster::AddSwitchedOffWords(std::string& errorText) const
{
    if (m_motionGate.SwitchedOff() && errorText == "operation_enabled")
        errorText = "switched_on";
}

bool RobotMaster::AddMasterErrorWords(std::string& errorText, MotionGate::ErrorCodes* codes)
{
    AddSwitchedOffWords(errorText);
    const bool clean = errorText == "NoError" || errorText == "operation_enabled";
    // An error stop stands until its Reset, whatever the modules report
    // meanwhile (a Disable, an Enable, a drive that reports again): its
    // error and codes are shown in their place.
    MotionGate::ErrorCodes ignored{};
    const bool stopped = m_motionGate.ShowStop(errorText, codes != nullptr ? *codes : ignored);
    m_errorStopMasksClean.store(stopped && clean, std::memory_order_relaxed);
    AddRMErrorCodes(errorText);
    return clean;
}

} // namespace Velkor
