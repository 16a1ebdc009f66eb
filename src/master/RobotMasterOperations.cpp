// The robot master's operations on the robot hardware for its callers: reset,
// enabling and disabling, aligning, zeroing, home position, brake, zero-torque
// mode, the outputs' target states on reset and on error, and the master's
// own words in the error text.
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "foundation/RealTimeSection.h"
#include "foundation/StateSingleton.h"
#include "master/CycleHold.h"
#include "master/MotionStop.h"
#include "master/RobotMaster.h"
#include "programs/CycleThread.h"
#include "foundation/ThreadName.h"

namespace Velkor {

namespace {

// How often a reset that starts the bus again looks whether the start has ended.
constexpr auto BUS_START_LOOK = std::chrono::milliseconds(10);

// Error texts under which the modules are powered and the brake may open.
bool BrakeMayOpen(const std::string& errorText)
{
    return errorText == "NoError" || errorText == "operation_enabled" || errorText == "Homing";
}

} // namespace

// ---------------------------------------------------------------------------
// Reset, enable, align, zero

bool RobotMaster::RefusedInSeriousFailure(const char* operation) const
{
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::SeriousFail)
        return false;
    Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Can not %s, serious failure: %s", operation,
                                 StateSingleton::m_Instance.GetSeriousFailReason().c_str());
    return true;
}

bool RobotMaster::EndProtocolFailure()
{
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::SeriousFail || !m_protocol ||
        Programs::CycleThread::IsCurrent())
        return false;
    const std::string reason = StateSingleton::m_Instance.GetSeriousFailReason();
    if (!m_protocol->EndsWithReset(reason))
        return false;
    Log::instance()->addInternal(Logging::INFO, "RobotMaster: Reset ends the serious failure %s, the bus starts again",
                                 reason.c_str());
    // The link closes first, its modules stopped (the main loop may be at it already).
    m_protocol->Disconnect();
    m_disconnectRequested = false;
    StateSingleton::SetSeriousFailReason("");
    StateSingleton::m_Instance.m_OperationMode.store(operationMode::Normal);
    // On the protocol's own thread, as at start-up (a connect the main loop
    // began meanwhile is the one awaited).
    m_protocol->StartConnect(std::chrono::milliseconds(0));
    while (m_protocol->Connecting())
        std::this_thread::sleep_for(BUS_START_LOOK);
    // The bus start heard the other master again: the failure stands.
    return StateSingleton::m_Instance.m_OperationMode.load() != operationMode::SeriousFail;
}

bool RobotMaster::Reset()
{
    // The cycle stands in a serious failure: nothing would take the reset
    // over, unless the failure is the bus's own and the reset takes it back.
    if (!EndProtocolFailure() && RefusedInSeriousFailure("reset"))
        return false;
    // A jog held through an error stop moves once it has been released; an
    // error stop waits no more.
    int gate = JOG_AWAITS_RESET;
    m_jogGate.compare_exchange_strong(gate, JOG_AWAITS_RELEASE);
    m_motionGate.Clear();
    if (HandToCycleOperations(CycleOperationWorker::Operation::Reset))
        return true;
    const bool done = ResetHeld();
    // Answered once the cycle has read back what the reset left.
    AwaitStateReadBack(false);
    return done;
}

bool RobotMaster::ResetHeld()
{
    // At the bus's pace however the machine is loaded (off the cycle).
    const RealTimeSection pace;
    // The errors the reset's own walk brings about stop no motion for good:
    // none is latched while it runs, and it ends with none latched.
    struct UnderWay {
        RobotMaster& master;
        explicit UnderWay(RobotMaster& m) : master(m) { ++master.m_resetsUnderWay; }
        ~UnderWay()
        {
            master.m_motionGate.Clear();
            int gate = JOG_AWAITS_RESET;
            master.m_jogGate.compare_exchange_strong(gate, JOG_AWAITS_RELEASE);
            --master.m_resetsUnderWay;
        }
    } const underWay(*this);
    Log::addInfo("RobotMaster: Resetting Joints");
    // Every motion source stops; a moving set-point is braked to a
    // standstill first, so that the hold below freezes a robot at rest.
    const MotionStop stop(*this);
    const bool moving = !IsSetPointStanding();
    if (moving)
        stop.WaitTaken();
    StopMotionSources();
    if (moving)
        stop.WaitStanding();
    bool modulesFree = true;
    const Hardware::HardwareProtocol::ModuleLock cycleOperations = HoldOperationsOnCycle(modulesFree);
    // The modules may lose power with the error reset: the brake closes first.
    ApplyBrakeBeforeDisable();

    const CycleHold hold(*this);
    CycleHold::Sleep(20);
    StopReferencingAll();

    if (modulesFree)
        m_protocol->ResetError();
    else
        Log::addError("RobotMaster: Module errors not reset, the modules are busy with another operation");

    // Velocity-mode external axes stop where they are; all others hold the
    // joints measured now, after the modules' reset. The cycle never waits
    // for the module lists: while they are busy every external axis holds its
    // measured position too.
    std::array<bool, EXTERNAL_AXES> velocityMode{};
    if (modulesFree) {
        const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->LockModules();
        for (unsigned k = 0; k < m_protocol->GetExternalAxisCount(); ++k) {
            const std::shared_ptr<Hardware::AxisModule> axis = m_protocol->GetExternalAxis(k);
            if (static_cast<unsigned>(axis->m_ExternalNumber) < EXTERNAL_AXES)
                velocityMode[static_cast<std::size_t>(axis->m_ExternalNumber)] =
                    axis->m_ControlMode.load() == Hardware::AxisModule::VELOCITY_CONTROL;
        }
    }
    RequestJogRampReset(true, true);
    {
        // The cycle's kinematic, outside the cycle's steps.
        const std::unique_lock state = LockWorkingState();
        m_protocol->GetJoints(&m_state);
        std::array<float, JOINT_SLOTS> targets{};
        for (int j = 0; j < JOINT_SLOTS; ++j)
            targets[j] = j >= EXTERNAL_SLOT && velocityMode[j - EXTERNAL_SLOT] ? 0.0f : m_state.jointsCurrent[j];
        m_state.jointsSetPoint = targets;
        MarkSetPointRestarted();
        RestartKinematicAt(targets, "Reset");
        // The tool continues from where its axis stands; without one from its last position.
        m_kinematic->tool.SetHWPosition(m_protocol->GetToolAxisCount() != 0 ? m_state.toolCurrent[0]
                                                                            : m_state.toolSetPoint[0]);
    }
    DOutResetOnReset();
    Log::addInfo("RobotMaster: Resetting DOuts on reset");
    CycleHold::Sleep(1);
    // Done only when every module reports the state the reset leaves it in.
    return !modulesFree || m_protocol->OperationFailure().empty();
}

bool RobotMaster::EnableMotors(bool enable)
{
    if (!enable) {
        // Motion is refused from here until the next Enable, whatever the
        // modules make of the disable (and while the worker has yet to run it).
        m_motionGate.SetSwitchedOff(true);
        if (HandToCycleOperations(CycleOperationWorker::Operation::Disable))
            return true;
        // At the bus's pace however the machine is loaded (off the cycle).
        const RealTimeSection pace;
        Log::addInfo("RobotMaster: Disabling Motors");
        ResetVelocitiesFromAnyThread();
        ApplyBrakeBeforeDisable();
        {
            const CycleHold hold(*this);
            CycleHold::Sleep(20);
            m_protocol->EnableMotors(false);
            CycleHold::Sleep(1);
        }
        // Answered once the cycle has read back what the modules made of it.
        AwaitStateReadBack(false);
        // Refused motion stays refused; the answer tells whether the modules followed.
        return m_protocol->OperationFailure().empty();
    }

    if (RefusedInSeriousFailure("enable motors")) {
        m_motionGate.SetSwitchedOff(true);
        return false;
    }
    if (HandToCycleOperations(CycleOperationWorker::Operation::Enable))
        return true;
    // At the bus's pace however the machine is loaded (off the cycle).
    const RealTimeSection pace;
    // Enabling during motion stops every motion source and brakes the
    // set-point to a standstill before the modules are walked.
    std::optional<MotionStop> stop;
    if (!IsSetPointStanding()) {
        stop.emplace(*this);
        stop->WaitTaken();
        StopMotionSources();
        stop->WaitStanding();
    }
    bool enabled = false;
    {
        const CycleHold hold(*this);
        CycleHold::Sleep(20);
        if (EmergencyStopDetected()) {
            Log::addWarn("RobotMaster: Can not enable motors, e-stop is detected!");
        } else {
            Log::addInfo("RobotMaster: Enabling Motors");
            m_protocol->EnableMotors(true);
            // A refused enable stays refused: modules that become ready later
            // wait for the next enable.
            enabled = !m_protocol->EnableRefused() && m_protocol->OperationFailure().empty();
            m_motionGate.SetSwitchedOff(!enabled);
            if (enabled) {
                SetBrake(true, false);
                m_ipo.RestartCommand();
            }
        }
        CycleHold::Sleep(1);
    }
    // Answered once the state the motion gate and the start checks judge by
    // shows the motors enabled (modules that report their state with the
    // cycle's exchange report it a few cycles on): a Move, a program start
    // or a jog sent on the answer runs.
    AwaitStateReadBack(enabled);
    return enabled;
}

void RobotMaster::SwitchOffDrives()
{
    m_motionGate.SetSwitchedOff(true);
    Log::addInfo("RobotMaster: Switching off the drives");
    ResetVelocitiesFromAnyThread();
    ApplyBrakeBeforeDisable();
    const CycleHold hold(*this);
    CycleHold::Sleep(20);
    m_protocol->SwitchOffDrives();
    CycleHold::Sleep(1);
}

bool RobotMaster::StopDevicesForExit(std::chrono::milliseconds bound)
{
    if (!m_protocol)
        return true;
    Log::addInfo("RobotMaster: Stopping the drives before the end");
    // A program or Move under way ends by the end of the controller (its
    // client is told EXECEND with the reason SHUTDOWN), before the motors
    // go off: the cycle would otherwise end it as a hardware error.
    StopProgram(Programs::IPO::SHUTDOWN);
    m_motionGate.SetSwitchedOff(true);
    ResetVelocitiesFromAnyThread();
    ApplyBrakeBeforeDisable();
    // No new set-point from here to the end; the held cycle keeps the bus's clock.
    HoldCycle();
    // On a thread of its own: a stop the bus holds up cannot hold the end
    // beyond the bound. The master outlives it (the process ends after it).
    Hardware::HardwareProtocol* const protocol = m_protocol.get();
    std::packaged_task<void()> stop([protocol] {
        SetThreadName(ThreadNames::MOTOR_STOP);
        protocol->StopAndClose("the controller ends");
    });
    std::future<void> stopped = stop.get_future();
    std::thread(std::move(stop)).detach();
    if (stopped.wait_for(bound) != std::future_status::ready) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "RobotMaster: The drives were not stopped within %lld ms, the end goes on",
                                     static_cast<long long>(bound.count()));
        return false;
    }
    try {
        stopped.get();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "RobotMaster: Stopping the drives failed: %s", e.what());
        return false;
    }
    return true;
}

void RobotMaster::AlignMotors()
{
    const CycleHold hold(*this);
    StateSingleton::DisplayAndServerSetMessage("Aligning Motors");
    CycleHold::Sleep(50);
    m_protocol->AlignMotors();
    CycleHold::Sleep(50);
}

bool RobotMaster::ResetAllJointsToZero()
{
    StateSingleton::DisplayAndServerSetMessage("Set Joints to Zero..");
    bool modulesFree = true;
    const Hardware::HardwareProtocol::ModuleLock cycleOperations = HoldOperationsOnCycle(modulesFree);
    if (!modulesFree) {
        // Zeroing a part of the axes would leave the targets apart from the positions.
        Log::addError("RobotMaster: Joints not set to zero, the modules are busy with another operation");
        return false;
    }
    ApplyBrakeBeforeDisable();

    const CycleHold hold(*this);
    CycleHold::Sleep(20);
    // The motors stay off until the caller enables them again.
    m_motionGate.SetSwitchedOff(true);
    m_protocol->EnableMotors(false);
    CycleHold::Sleep(2);

    // Only a joint whose module confirmed its zero reads 0 from now on: the
    // target of one that refused stays where that joint stands.
    std::array<bool, JOINT_SLOTS> zeroedSlots{};
    bool zeroed = true;
    const unsigned failuresBefore = m_protocol->SetToZeroFailures();
    {
        // No configuration change comes between the runs; the cycle's
        // exchange (it needs the module lists) goes on through them.
        const Hardware::HardwareProtocol::ModuleLock operations = m_protocol->LockOperations();
        // Each axis with the joint slot its zero is for (none past the slots).
        std::vector<std::pair<std::shared_ptr<Hardware::AxisModule>, unsigned>> axes;
        {
            const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->LockModules();
            for (unsigned k = 0; k < m_protocol->GetRobotAxisCount(); ++k)
                axes.emplace_back(m_protocol->GetRobotAxis(k), k < EXTERNAL_SLOT ? k : JOINT_SLOTS);
            for (unsigned n = 0; n < m_protocol->GetExternalAxisCount(); ++n)
                axes.emplace_back(m_protocol->GetExternalAxis(n), EXTERNAL_SLOT + n);
        }
        for (const auto& [axis, slot] : axes) {
            const unsigned failuresBeforeAxis = m_protocol->SetToZeroFailures();
            m_protocol->SetToZeroPos(axis);
            const bool confirmed = m_protocol->SetToZeroFailures() == failuresBeforeAxis;
            zeroed = zeroed && confirmed;
            if (slot < JOINT_SLOTS)
                zeroedSlots[slot] = confirmed;
        }
        m_protocol->SetPlatformJointsToZeroPos();
        zeroed = zeroed && m_protocol->SetToZeroFailures() == failuresBefore;
    }
    std::array<float, JOINT_SLOTS> targets{};
    {
        const std::unique_lock state = LockWorkingState();
        for (std::size_t j = 0; j < JOINT_SLOTS; ++j)
            targets[j] = zeroedSlots[j] ? 0.0f : m_state.jointsSetPoint[j];
        m_state.jointsSetPoint = targets;
        m_state.platformSetPoint.fill(0.0f);
        if (zeroed) {
            m_state.pose(0, 3) = 0.0f;
            m_state.pose(1, 3) = 0.0f;
            m_state.angleA = 0.0f;
        }
        MarkSetPointRestarted();
    }
    // The cycle reads its set-point back from the kinematic and the jog
    // ramps: both start from these targets too, or the next cycle would send
    // the old set-point again (a step at the next Enable).
    RequestJogRampReset(true, true);
    {
        // The cycle's kinematic, outside the cycle's steps.
        const std::unique_lock state = LockWorkingState();
        RestartKinematicAt(targets, "SetJointsToZero");
    }
    if (!zeroed)
        Log::addError("RobotMaster: Not every joint was set to zero, the others keep their positions");

    m_protocol->ResetError();
    CycleHold::Sleep(1);
    return zeroed;
}

void RobotMaster::RestartKinematicAt(const std::array<float, JOINT_SLOTS>& joints, const char* operation)
{
    m_kinematic->ResetLastJoints(joints);
    try {
        m_kinematic->SetJoints(joints, false);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Error: Could not set joints during %s: %s", operation, e.what());
    }
}

Hardware::HardwareProtocol::ModuleLock RobotMaster::HoldOperationsOnCycle(bool& free) const
{
    if (!Programs::CycleThread::IsCurrent()) {
        free = true;
        return {};
    }
    Hardware::HardwareProtocol::ModuleLock operations = m_protocol->TryLockOperations();
    free = operations.owns_lock();
    return operations;
}

void RobotMaster::SetHomePos(const double* home)
{
    std::array<float, JOINT_SLOTS> joints{};
    for (int j = 0; j < JOINT_SLOTS; ++j)
        joints[j] = static_cast<float>(home[j]);

    DataTypes::RobotState pose;
    {
        // The cycle's kinematic, outside the cycle's steps.
        const std::unique_lock state = LockWorkingState();
        // The inverse kinematics starts from home, in the kinematic's internal form.
        RestartKinematicAt(joints, "SetHomePos");
        m_kinematic->GetPosition(pose);
    }
    pose.UpdateABC();

    // The working state keeps user joints and the kinematic's own pose, the
    // pair that the cycle sends and that reproduces home as a target.
    const std::unique_lock state = LockWorkingState();
    m_state.jointsSetPoint = joints;
    MarkSetPointRestarted();
    m_state.pose = pose.pose;
    m_state.angleA = pose.angleA;
    m_state.angleB = pose.angleB;
    m_state.angleC = pose.angleC;
}

// ---------------------------------------------------------------------------
// Brake

void RobotMaster::SetBrake(bool release, bool immediately)
{
    const int brake = m_brakeDOut.load();
    if (brake < 0 || brake >= DIGITAL_IO_COUNT)
        return;
    const bool released = OutputIsHigh(brake);
    if (!release) {
        if (released)
            Log::addInfo("Enabling brake");
        else
            Log::addDebug("Brake is already enabled");
        DriveToolFromOutput(brake, false);
        SetOutput(brake, false);
    } else if (immediately) {
        if (released)
            Log::addDebug("Brake is already released");
        else
            Log::addInfo("Releasing brake");
        DriveToolFromOutput(brake, true);
        SetOutput(brake, true);
    } else {
        if (released)
            Log::addDebug("Brake is already released (delayed)");
        else
            Log::addInfo("Releasing brake (delayed)");
        // The time first: the cycle reads it only after it has seen the flag.
        m_brakeReleaseTime.store(StateSingleton::m_Instance.Now(), std::memory_order_relaxed);
        m_brakeReleasePending.store(true, std::memory_order_release);
    }
}

bool RobotMaster::OutputIsHigh(int channel)
{
    if (Programs::CycleThread::IsCurrent())
        return m_state.digitalOutputs[static_cast<std::size_t>(channel)];
    return m_outputHandOver.Level(channel);
}

void RobotMaster::SetOutput(int channel, bool high)
{
    if (!Programs::CycleThread::IsCurrent()) {
        m_outputHandOver.Request(channel, high);
        return;
    }
    m_outputHandOver.Drop(channel); // an earlier request of another thread is overtaken
    m_state.digitalOutputs[static_cast<std::size_t>(channel)] = high;
}

std::unique_lock<std::mutex> RobotMaster::LockWorkingState()
{
    if (Programs::CycleThread::IsCurrent())
        return {}; // the cycle owns it
    return std::unique_lock(m_workingStateMutex);
}

bool RobotMaster::BrakeApplied()
{
    const int brake = m_brakeDOut.load();
    return brake >= 0 && brake < DIGITAL_IO_COUNT && !OutputIsHigh(brake);
}

void RobotMaster::ApplyBrakeBeforeDisable()
{
    SetBrake(false, false);
    if (Programs::CycleThread::IsCurrent()) {
        // The cycle cannot wait for a cycle: the outputs with the brake
        // applied go to the modules now, ahead of the disable or reset frames.
        m_protocol->SetDigitalOutputs(m_state.digitalOutputs);
        m_protocol->SendDigitalOutputsNow();
        return;
    }
    // Without a brake output no cycle has anything to carry ahead of the
    // modules' power going.
    const int brake = m_brakeDOut.load();
    if (brake < 0 || brake >= DIGITAL_IO_COUNT)
        return;
    WaitForOutputsSent();
}

void RobotMaster::WaitForOutputsSent()
{
    // A held cycle sends nothing, and the cycle cannot wait for itself.
    if (Programs::CycleThread::IsCurrent() || IsCycleHeld())
        return;
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(std::max(1, m_cycleTimeMS));
    constexpr auto slack = std::chrono::milliseconds(10);
    const Clock::time_point now = Clock::now();
    const Clock::time_point lastSent{Clock::duration(m_lastSetPointTime.load())};
    if (now - lastSent > 3 * period + slack)
        return; // no cycle is running
    // The first cycle to start from now on takes the outputs in; the set-points
    // of the one after carry them to the modules.
    const std::uint64_t carrier = m_cycleStarts.load() + 2;
    const Clock::time_point deadline = now + 2 * period + slack;
    while (m_lastSetPointCycle.load() < carrier && Clock::now() < deadline && !IsCycleHeld())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---------------------------------------------------------------------------
// Zero torque

void RobotMaster::SetZeroTorqueMode(bool on)
{
    const std::lock_guard lock(m_zeroTorqueMutex);
    if (on == m_zeroTorqueActive.load())
        return;
    if (!IsZeroTorqueAllowed()) {
        Log::addInfo("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
        return;
    }
    Log::addInfo(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    {
        const Hardware::HardwareProtocol::ModuleLock modules = m_protocol->LockModules();
        const unsigned axes = std::min<unsigned>(m_protocol->GetAllAxisCount(), ZERO_TORQUE_FLAGS);
        for (unsigned j = 0; j < axes; ++j)
            if (m_zeroTorqueAllowed[j])
                m_protocol->GetAxis(j)->m_ControlMode =
                    on ? Hardware::AxisModule::ZERO_TORQUE_CONTROL : Hardware::AxisModule::POSITION_CONTROL;
    }
    m_zeroTorqueActive = on;
}

bool RobotMaster::IsZeroTorqueAllowed() const
{
    return std::find(m_zeroTorqueAllowed.begin(), m_zeroTorqueAllowed.end(), true) != m_zeroTorqueAllowed.end();
}

// ---------------------------------------------------------------------------
// Emergency stop, outputs on reset and on error

bool RobotMaster::EmergencyStopDetected() const
{
    const int input = m_eStopDIn.load();
    return input >= 0 && input < DIGITAL_IO_COUNT && !m_eStopActive.load() && !m_simulation;
}

void RobotMaster::AddRMErrorCodes(std::string& errorText)
{
    if (!EmergencyStopDetected() || errorText.find("ESTOP") != std::string::npos)
        return;
    if (errorText == "NoError")
        errorText = "ESTOP";
    else
        errorText += "_ESTOP";
}

void RobotMaster::DOutResetOnReset()
{
    ApplyOutputTargetStates(m_dOutOnReset);
    SetBrake(false, false);
}

void RobotMaster::DOutResetOnError(bool applyBrake)
{
    ApplyOutputTargetStates(m_dOutOnError);
    if (applyBrake)
        SetBrake(false, false);
}

void RobotMaster::ApplyOutputTargetStates(const std::array<std::atomic<DOutTargetState>, DIGITAL_IO_COUNT>& states)
{
    for (int channel = 0; channel < DIGITAL_IO_COUNT; ++channel) {
        const DOutTargetState state = states[static_cast<std::size_t>(channel)].load();
        if (state == DOutTargetState::NoChange)
            continue;
        DriveToolFromOutput(channel, state == DOutTargetState::True);
        SetOutput(channel, state == DOutTargetState::True);
    }
}

// ---------------------------------------------------------------------------
// Cycle steps of the brake and the emergency stop

void RobotMaster::ReleaseBrakeWhenDue()
{
    if (!m_brakeReleasePending.load(std::memory_order_acquire))
        return;
    const auto requested = m_brakeReleaseTime.load(std::memory_order_relaxed);
    const auto delay = std::chrono::milliseconds(m_brakeDelayMS.load());
    if (m_cycleStart - requested <= delay)
        return;
    // The modules' state of this cycle: the working state's text is the last
    // cycle's and may predate a disable.
    std::string errorText = m_protocol->GetErrorShort();
    AddMasterErrorWords(errorText);
    if (BrakeMayOpen(errorText)) {
        SetBrake(true, true);
        m_brakeReleasePending.store(false);
    }
}

void RobotMaster::WatchEmergencyStop()
{
    const int input = m_eStopDIn.load();
    if (input < 0 || input >= DIGITAL_IO_COUNT)
        return;
    const bool level = m_state.digitalInputs[static_cast<std::size_t>(input)];
    if (level == m_eStopActive.load())
        return;
    m_eStopActive = level;
    if (!level) {
        Log::addInfo("RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!");
        DOutResetOnError(true);
    }
}

} // namespace Velkor
