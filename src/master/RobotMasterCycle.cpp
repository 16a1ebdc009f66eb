// The control cycle of the robot master: tick() with its steps, and the
// hand-over of the published state to the other threads.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/CycleNotices.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"
#include "programs/ProgramListLock.h"

namespace Velkor {

namespace {

// The cycle's own lines: formatted on the stack and handed over (the cycle's
// thread never waits for the logger).
template <typename... Args>
void LogLine(Logging::LogLevel level, const char* format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

constexpr const char* POSITION_VARIABLE = "#position";

// The text a hardware error stops a motion with: "Hardware error <error>",
// followed by the joints that report an error of their own (a lost drive, an
// over-current), as " (joint A4)" or " (joints A2, E1)". A disabled or not yet
// ready joint is not named. Runs on the cycle, once per stopped motion, on the
// error codes the tick read back.
std::string HardwareErrorText(const Hardware::HardwareProtocol& protocol, const std::string& error,
                              const decltype(DataTypes::RobotState::jointErrorCodes)& codes)
{
    std::string text = "Hardware error " + error;
    const unsigned robot = protocol.GetRobotAxisCount();
    const unsigned axes = std::min<unsigned>(robot + protocol.GetExternalAxisCount(), codes.size());
    const std::uint32_t ignored = Hardware::MotorNotEnabled | Hardware::NotReady;
    unsigned named = 0;
    std::string joints;
    for (unsigned j = 0; j < axes; ++j) {
        if ((static_cast<std::uint32_t>(codes[j]) & ~ignored) == 0)
            continue;
        char name[8];
        std::snprintf(name, sizeof name, "%c%u", j < robot ? 'A' : 'E', j < robot ? j + 1 : j - robot + 1);
        joints += (named++ ? ", " : "");
        joints += name;
    }
    if (named > 0)
        text += (named == 1 ? " (joint " : " (joints ") + joints + ")";
    return text;
}

// "ROBOTMASTER LOOP EXCEPTION: %s" and "Error in Main Loop: <text>" on
// standard output, both handed over: the output's lock is shared with every
// thread that prints.
void ReportLoopException(const char* text)
{
    LogLine(Logging::ERROR, "ROBOTMASTER LOOP EXCEPTION: %s", text);
    char line[CycleNotices::TEXT_SIZE];
    std::snprintf(line, sizeof line, "Error in Main Loop: %s", text);
    CycleNotices::PostStandardOutput(line);
}

// Runs a part of the cycle; whatever it throws is reported and the cycle goes on.
template <typename Part>
void Guarded(Part&& part)
{
    try {
        part();
    } catch (const std::exception& e) {
        ReportLoopException(e.what());
    } catch (...) {
        ReportLoopException("unknown exception");
    }
}

} // namespace

void RobotMaster::tick()
{
    // Step 1: only the normal operation mode runs the cycle.
    const operationMode mode = StateSingleton::m_Instance.m_OperationMode.load(std::memory_order_acquire);
    if (mode == operationMode::SeriousFail) {
        Guarded([&] { EndMotionInSeriousFailure(); });
        Guarded([&] { ExchangeInSeriousFailure(); });
        // The cycle stands and publishes nothing, but the state that STATUS
        // sends goes on telling how the modules are (not connected once the
        // link closed), never the last enabled state.
        Guarded([&] { ShowErrorsInSeriousFailure(); });
        return;
    }
    if (mode != operationMode::Normal)
        return;

    m_cycleStart = StateSingleton::m_Instance.Now();
    // The operations that the steps ask for go to the worker thread.
    m_inCycleSteps = true;

    // An operation of another thread that writes the working state skips the tick like a hold.
    std::unique_lock working(m_workingStateMutex, std::try_to_lock);
    if (working.owns_lock() && !IsCycleHeld()) {
        Guarded([&] { CycleSteps(); });
        // Step 31: the program-variable writes that apps queued.
        Guarded([&] {
            if (m_programMemoryUpdateHook)
                m_programMemoryUpdateHook(m_programMemory);
        });
    } else if (working.owns_lock() && m_constructionHoldReleased.load()) {
        // Held by an operation: no new set-point goes out, but the bus keeps
        // its period (each drive held where it stands), the outputs the
        // operation set go out and the inputs come in, so that no drive
        // loses the bus clock and no PLC input is missed. (Before the end of
        // the initialisation the protocol is still being built.)
        Guarded([&] { HeldExchange(); });
    }

    // Step 32: the statistics every 50th cycle.
    if (++m_statisticsCounter > 49) {
        m_statisticsCounter = 0;
        Guarded([&] { RunStatistics(working.owns_lock()); });
    }
    if (working.owns_lock())
        working.unlock();

    m_inCycleSteps = false;

    Guarded([&] { PublishState(); });
    // The busy time of this tick, from its start to the end of its publication.
    const std::chrono::duration<float, std::micro> busy = StateSingleton::m_Instance.Now() - m_cycleStart;
    m_cycleBusyTime += busy.count();
}

void RobotMaster::HeldExchange()
{
    // The velocity changes of the holding operations, in order, as a tick would.
    TakeVelocitySteps();
    m_outputHandOver.Take(m_state.digitalOutputs);
    m_protocol->SetDigitalOutputs(m_state.digitalOutputs);
    m_outputHandOver.Publish(m_state.digitalOutputs);
    // The holding operation stands the robot: its exchange takes no motion.
    m_protocol->m_MotionRuns.store(false);
    if (m_protocol->GetConnectionStatus())
        m_protocol->ExchangeWhileHeld();
    m_protocol->GetDigitalInputs(m_state.digitalInputs);
    WatchEmergencyStop();
    EvaluatePLCInputs();
}

void RobotMaster::CycleSteps()
{
    const std::uint64_t cycleNumber = m_cycleStarts.fetch_add(1) + 1;
    // A configuration changed since the last tick, and a tool target of another thread.
    TakeKinematicHandOver();
    TakeToolTargetRequest();
    // Velocities that SetVelocities handed over since the last cycle.
    if (m_externalVelocitiesPending.exchange(false))
        for (int i = 0; i < EXTERNAL_AXES; ++i)
            m_state.jointVelocitiesSetPoint[EXTERNAL_SLOT + i] = m_requestedExternalVelocities[i].load();
    // Velocity changes, output, input and signal levels of the operations since the last cycle.
    TakeVelocitySteps();
    m_outputHandOver.Take(m_state.digitalOutputs);
    m_simulatedInputHandOver.Take(m_state.digitalInputs);
    m_globalSignalHandOver.Take(m_state.globalSignals);

    // A module moved by itself (a drive's homing run): the set-point
    // restarts where the joints stand before the next one goes out.
    const std::uint64_t restarts = m_protocol->m_SetPointRestarts.load();
    if (restarts != m_setPointRestartsSeen) {
        m_setPointRestartsSeen = restarts;
        RestartSetPointAtMeasured();
    }

    // Step 4: the set-point of the previous cycle out, the measured joints in.
    const std::array<float, JOINT_SLOTS> sent = m_state.jointsSetPoint;
    m_state.kinematicState = 0;
    m_protocol->m_MotionRuns.store(InMotion());
    m_protocol->SetJoints(m_state);
    m_lastSetPointCycle = cycleNumber;
    m_lastSetPointTime = std::chrono::steady_clock::now().time_since_epoch().count();
    m_protocol->GetJoints(&m_state);

    // Step 5.
    if (m_zeroTorqueActive.load())
        FollowZeroTorque();
    // Step 6: the pose of the set-point just sent.
    m_kinematic->GetPosition(m_state);
    m_state.UpdateABC();

    // Step 7.
    WritePositionLog();

    // Step 8: the motion program's fields, kept while a changer holds its list.
    {
        const std::shared_lock<Programs::ProgramListLock> list(m_ipo.m_ProgramMutex, std::try_to_lock);
        if (list.owns_lock()) {
            if (m_ipo.m_Programs.empty())
                m_state.programName.clear();
            else
                m_state.programName = m_ipo.m_Programs.front().fileName;
            m_state.programCommandCount = m_ipo.getActiveProgramCommandCount();
            m_state.programCommand = m_ipo.getCurrentCommand();
            m_state.programState = m_ipo.m_Running.load() ? 1 : (m_state.programCommand >= 0 ? 2 : 0);
        }
    }

    // Steps 9 and 10; a jog gate that waits for the jog's release sees it here.
    CheckJogValues();
    JogGateClosed(IsJogRequested(JogValues()));
    CheckRunStateChanged();

    // Step 11: skipped this tick while another thread holds the store.
    m_programMemory.TrySetVariablePos(POSITION_VARIABLE, m_state, true, Programs::StoreContentType::BOTH);

    // Steps 12 and 13.
    m_protocol->SendSync();
    m_state.velocityOverride = m_override.load();

    // Steps 14 to 18; a start at the end of referencing that found the
    // sequence busy is made again first.
    UpdateOperationMode();
    StepReferencingAll();
    if (m_referencingWithProgram.IsStartRequested())
        m_referencingWithProgram.StartWhileReferencing();
    if (m_referencingWithProgram.IsRunning() || m_referencingWithProgram.IsCleanupPending())
        m_referencingWithProgram.Run();
    ReleaseBrakeWhenDue();
    HandleErrorText();

    // Step 19.
    const bool referencedEnough = !m_protocol->GetConnectionStatus() || !m_protocol->m_ReferencingMandatory.load() ||
                                  m_protocol->IsReferenced();

    StopForLateReader();
    // Steps 20 and 21; under a motion stop the set-point brakes to a standstill instead.
    const bool stopping = m_motionStops.load() > 0;
    if (!MotionBlocked()) {
        if (stopping)
            BrakeToStandstill();
        else
            ComputeSetPoint(referencedEnough);
    }

    // Step 22: the logic program steps on a copy; only its outputs and signals come back.
    m_logicState = m_state;
    if (m_logicIpo.m_Running.load()) {
        m_logicIpo.GetNextPosition(m_cycleTimeMS, m_state.velocityOverride, &m_logicState);
        m_state.digitalOutputs = m_logicState.digitalOutputs;
        m_state.globalSignals = m_logicState.globalSignals;
    }

    // Step 23.
    StepTool();

    // Step 24: the PLC interface's and a digital tool's outputs, then the output and input exchange.
    WritePLCOutputs();
    WriteGripperOutputs();
    m_protocol->SetDigitalOutputs(m_state.digitalOutputs);
    m_outputHandOver.Publish(m_state.digitalOutputs);
    m_protocol->GetDigitalInputs(m_state.digitalInputs);

    // Step 25.
    if (m_connectedCycles <= 1 && m_protocol->GetConnectionStatus())
        ++m_connectedCycles;

    // Step 26.
    WatchEmergencyStop();

    // Steps 27 and 28.
    EvaluatePLCInputs();
    EvaluatePLCTriggers();

    // Step 29.
    ReadBack();
    m_readBackCycle = cycleNumber;
    TrackSetPointStep(sent, stopping, cycleNumber);

    // Step 30: the speed of the tool centre point.
    const DataTypes::Vector3 p = m_state.pose.GetTranslation();
    const float dx = p.x - m_lastTcpPosition[0];
    const float dy = p.y - m_lastTcpPosition[1];
    const float dz = p.z - m_lastTcpPosition[2];
    m_tcpSpeed = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0f / static_cast<float>(m_cycleTimeMS);
    m_state.cartSpeed = m_tcpSpeed;
    m_lastTcpPosition = {p.x, p.y, p.z};
}

void RobotMaster::RestartSetPointAtMeasured()
{
    m_protocol->GetJoints(&m_state);
    // An external axis in velocity control has no position to restart from.
    std::array<float, JOINT_SLOTS> targets = m_state.jointsSetPoint;
    for (int j = 0; j < JOINT_SLOTS; ++j)
        if (j < EXTERNAL_SLOT || GetExternalAxisMotionMode(j - EXTERNAL_SLOT) != Hardware::ExternalAxis::Velocity)
            targets[static_cast<std::size_t>(j)] = m_state.jointsCurrent[static_cast<std::size_t>(j)];
    m_state.jointsSetPoint = targets;
    MarkSetPointRestarted();
    RequestJogRampReset(true, true);
    RestartKinematicAt(targets, "a module's own motion");
    // A paused motion plans its path anew from there.
    m_ipo.RestartCommand();
}

void RobotMaster::TakeKinematicHandOver()
{
    m_kinematicHandOver.TryTake([this](KinematicHandOver::Set& set) {
        // Every copy at once or none: a plan, a solve or a store operation
        // that uses one of them defers the whole set to the next tick.
        Programs::IPO* const interpreters[KinematicHandOver::GENERATORS] = {&m_ipo, &m_logicIpo, &m_moveToIpo};
        std::array<std::unique_lock<std::recursive_mutex>, KinematicHandOver::GENERATORS> plans;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            Programs::PathGenerator* generator = interpreters[i]->m_PathGenerator.get();
            if (generator == nullptr)
                continue;
            plans[i] = std::unique_lock(generator->mutex, std::try_to_lock);
            if (!plans[i].owns_lock())
                return false;
        }
        const std::unique_lock solve(m_solveKinematicMutex, std::try_to_lock);
        if (!solve.owns_lock())
            return false;
        const std::unique_lock<std::mutex> memory = m_programMemory.TryLockKinematic();
        if (!memory.owns_lock())
            return false;

        // The new configuration continues from where the robot stands and
        // moves; nothing is swapped before every copy has taken its state.
        set.cycle->TakeMotionState(*m_kinematic);
        for (std::size_t i = 0; i < plans.size(); ++i) {
            Programs::PathGenerator* generator = interpreters[i]->m_PathGenerator.get();
            if (generator != nullptr && generator->kinematic)
                set.generators[i]->TakeMotionState(*generator->kinematic);
        }
        std::swap(m_kinematic, set.cycle);
        for (std::size_t i = 0; i < plans.size(); ++i) {
            if (Programs::PathGenerator* generator = interpreters[i]->m_PathGenerator.get())
                std::swap(generator->kinematic, set.generators[i]);
            interpreters[i]->SetKinematicJointCounts(static_cast<int>(m_kinematic->nrOfJoints),
                                                     m_kinematic->nrOfExternalAxes);
        }
        std::swap(m_memoryKinematic, set.memory);
        m_programMemory.RebindKinematic(m_memoryKinematic.get(), memory);
        std::swap(m_solveKinematic, set.solve);
        // The limits of the axes come with the kinematic that files them.
        ApplyCycleLimits(*m_kinematic);
        return true;
    });
}

void RobotMaster::FollowZeroTorque()
{
    // The external axes' modules are looked at under one try of the module
    // lists; while they are busy the external axes are left out this tick.
    Hardware::HardwareProtocol::ModuleLock modules;
    bool externalWanted = false;
    for (int j = EXTERNAL_SLOT; j < JOINT_SLOTS; ++j)
        externalWanted = externalWanted || m_zeroTorqueAllowed[j];
    if (externalWanted)
        modules = m_protocol->TryLockModules();

    bool copied = false;
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        if (!m_zeroTorqueAllowed[j])
            continue;
        if (j >= EXTERNAL_SLOT) {
            if (!modules.owns_lock())
                continue;
            const std::shared_ptr<Hardware::AxisModule> axis = m_protocol->FindExternalAxis(j - EXTERNAL_SLOT);
            if (axis && axis->m_ControlMode.load() == Hardware::AxisModule::VELOCITY_CONTROL)
                continue;
        }
        m_state.jointsSetPoint[j] = m_state.jointsCurrent[j];
        copied = true;
    }
    if (!copied)
        return;
    try {
        m_kinematic->SetJoints(m_state.jointsSetPoint, false);
    } catch (const Kinematic::KinematicException&) {
        // The hand-guided robot may stand where the kinematic refuses; it follows on.
    }
}

void RobotMaster::CloseHardwareGateAfterHold(std::uint64_t& seen)
{
    if (const std::uint64_t ended = m_holdsEnded.load(); ended != seen) {
        seen = ended;
        m_hardwareGateOpen = false;
    }
}

bool RobotMaster::MotionBlocked()
{
    // A disable of the master counts from its first tick, before the next read-back.
    std::string& error = m_state.errorText;
    AddSwitchedOffWords(error);
    const bool latchedOnly = m_errorStopMasksClean.load(std::memory_order_relaxed) && !m_motionGate.SwitchedOff();
    CloseHardwareGateAfterHold(m_holdsEndedSeen);
    if (!m_debugMode.load() && !latchedOnly && error != "NoError" && error != "operation_enabled") {
        // A motion stopped by an error stands where the joints last reported
        // they stood: none of the path it had gone on to meanwhile reaches a
        // drive when the drives can be driven again.
        const bool moving =
            m_ipo.m_Running.load() || m_moveToIpo.m_Running.load() || m_standingTicks < STANDING_TICKS;
        const bool stopped = moving && !std::exchange(m_errorStopHeld, true);
        if (stopped)
            RestartSetPointAtMeasured();
        // A hardware error that arises while the motors are on stops
        // everything until a Reset, whether or not the robot was moving; a
        // jog held through it moves again only once released after that
        // Reset. Not a stop of the master's own (Disable, a zeroing, what an
        // operation's hardware calls left), nor a drive's homing run or
        // zero torque. Met first during a Reset's own walk, or on a
        // motion started while the error stood: that Reset answers it, and
        // a jog held through it moves once released.
        const bool arose = std::exchange(m_hardwareGateOpen, false);
        if ((stopped || arose) && !m_motionGate.SwitchedOff()) {
            if (arose && m_resetsUnderWay.load() == 0 && error != "Homing" && !m_zeroTorqueActive.load()) {
                m_jogGate.store(JOG_AWAITS_RESET);
                if (!m_motionGate.Latched())
                    LatchErrorStop(error);
            } else if (stopped) {
                int open = JOG_OPEN;
                m_jogGate.compare_exchange_strong(open, JOG_AWAITS_RELEASE);
            }
        }
        if (m_motionGate.Latched() && !m_jogBlockedReported && IsJogRequested(JogValues())) {
            m_jogBlockedReported = true;
            CycleNotices::PostDisplayMessage(m_motionGate.JogRefusal());
        }
        if (m_ipo.m_Running.load()) {
            m_ipo.ErrorState(Programs::IPO::ERROR, true, HardwareErrorText(*m_protocol, error, m_state.jointErrorCodes));
            ResetVelocities();
        }
        if (m_moveToIpo.m_Running.load()) {
            m_moveToIpo.Stop(Programs::IPO::ERROR, HardwareErrorText(*m_protocol, error, m_state.jointErrorCodes));
            m_moveToIpo.DeleteAll();
        }
        m_state.kinematicState = 99;
        ResetVelocities();
        return true;
    }
    m_errorStopHeld = false;
    m_hardwareGateOpen = true;
    const int brake = m_brakeDOut.load();
    if (brake >= 0 && brake < DIGITAL_IO_COUNT && !m_state.digitalOutputs[static_cast<std::size_t>(brake)]) {
        if (m_ipo.GetRunState() == Programs::IPO::RUNNING) {
            m_ipo.ErrorState(Programs::IPO::ERROR, false, "Brake active");
            ResetVelocities();
        }
        if (m_moveToIpo.m_Running.load()) {
            m_moveToIpo.Stop(Programs::IPO::ERROR, "Brake active");
            m_moveToIpo.DeleteAll();
        }
        m_state.kinematicState = 98;
        ResetVelocities();
        return true;
    }
    return m_opModesActive && m_opMode == 2;
}

bool RobotMaster::InMotion() const
{
    return m_ipo.m_Running.load() || m_moveToIpo.m_Running.load() || m_standingTicks < STANDING_TICKS ||
           (m_jogGate.load() == JOG_OPEN && IsJogRequested(JogValues()));
}

void RobotMaster::StopForLateReader()
{
    const bool late = m_protocol->GetConnectionStatus() && m_protocol->m_ReaderLate.load();
    if (!late) {
        if (m_lateReaderStop && m_standingTicks >= STANDING_TICKS) {
            m_lateReaderStop = false;
            EndMotionStop();
        }
        return;
    }
    if (!m_lateReaderStop) {
        m_lateReaderStop = true;
        BeginMotionStop();
        // A jog held through it moves again only once released.
        int open = JOG_OPEN;
        m_jogGate.compare_exchange_strong(open, JOG_AWAITS_RELEASE);
    }
    // Nothing the master does not hear is driven on: a program or move
    // request that runs now ends with its error, braked along its path.
    static const std::string text = "Hardware error: the controller's CAN reader is late";
    const bool program = m_ipo.m_Running.load();
    const bool move = m_moveToIpo.m_Running.load();
    if (program)
        m_ipo.Stop(Programs::IPO::ERROR, text);
    if (move) {
        m_moveToIpo.Stop(Programs::IPO::ERROR, text);
        m_moveToIpo.DeleteAll();
    }
    if (program || move)
        ResetVelocities();
}

bool RobotMaster::JogGateClosed(bool jogRequested)
{
    // The debug mode jogs through errors as it does through their stops.
    if (m_debugMode.load())
        return false;
    int gate = m_jogGate.load();
    if (gate == JOG_AWAITS_RELEASE && !jogRequested)
        m_jogGate.compare_exchange_strong(gate, JOG_OPEN);
    return m_jogGate.load() != JOG_OPEN;
}

void RobotMaster::ComputeSetPoint(bool referencedEnough)
{
    const bool jogRequested = IsJogRequested(JogValues());
    auto refuseJog = [&](const char* message) {
        if (!m_jogBlockedReported && jogRequested) {
            m_jogBlockedReported = true;
            // Handed over: the clients' and the display's locks are not the cycle's.
            CycleNotices::PostDisplayMessage(message);
        }
    };

    if (m_ipo.m_Running.load()) {
        // A: the motion program.
        if (m_moveToIpo.IsProgramLoaded())
            m_moveToIpo.DeleteAll();
        refuseJog("Cannot jog while program is running");
        StepMotionInterpreter(m_ipo);
    } else if (m_ipo.getCurrentCommand() >= 0) {
        // B: the motion program is paused: no set-point.
        if (m_moveToIpo.IsProgramLoaded())
            m_moveToIpo.DeleteAll();
        refuseJog("Cannot jog while program is paused");
    } else if (m_moveToIpo.m_Running.load()) {
        // C: a single move request.
        refuseJog("Cannot jog while moving to position");
        StepMotionInterpreter(m_moveToIpo);
    } else if (JogGateClosed(jogRequested)) {
        // A jog held through an error stop: it moves again once released after a Reset.
        refuseJog(m_jogGate.load() == JOG_AWAITS_RESET ? "Cannot jog after an error stop, reset first"
                                                        : "Cannot jog, release the jog first");
    } else {
        // D: jogging.
        m_jogBlockedReported = false;
        const int reset = m_jogRampResetRequest.exchange(0);
        if (reset & RESET_JOINT_RAMP)
            m_jogRampJoint.Reset();
        if (reset & RESET_CART_RAMP)
            m_jogRampCart.Reset();
        const MotionType mode = m_motionMode.load();
        if (mode == ROBOT_JOINT)
            JogJoints();
        else if ((mode == ROBOT_CART_BASE || mode == ROBOT_CART_TOOL) && referencedEnough)
            JogCartesian(mode);
    }
}

void RobotMaster::StepMotionInterpreter(Programs::IPO& ipo)
{
    std::string failure;
    try {
        m_state.toolSetPoint[0] = -1.0f; // a gripper command of the step leaves 0 or more
        ipo.GetNextPosition(m_cycleTimeMS, m_state.velocityOverride, &m_state);
        m_kinematic->SetJoints(m_state.jointsSetPoint, true);
        TakeToolTarget();
        // A target the planning refused stops the program as a kinematic
        // error on the way would: its code becomes the kinematic state.
        m_state.kinematicState = ipo.TakePathKinematicError();
        return;
    } catch (const Kinematic::KinematicException& e) {
        m_state.kinematicState = e.GetErrorCode();
        failure = e.what();
    } catch (const std::exception& e) {
        LogLine(Logging::ERROR, "Error during IPO motion: %s", e.what());
        m_state.kinematicState = -1;
        failure = e.what();
    }
    ResetVelocities();
    const std::string text = "Kinematic error: " + failure;
    if (&ipo == &m_moveToIpo) {
        // The failed move request ends here, so its client gets its end.
        m_moveToIpo.Stop(Programs::IPO::ERROR, text);
        m_moveToIpo.DeleteAll();
    } else {
        m_ipo.Stop(Programs::IPO::ERROR, text);
    }
}

void RobotMaster::ReadBack()
{
    m_kinematic->GetJoints(m_state.jointsSetPoint);
    ReadBackErrors();
    m_state.supplyVoltage = m_protocol->m_SupplyVoltage.load();
    m_state.supplyCurrent = m_protocol->m_TotalCurrent.load();
    m_state.emergencyStop = std::bitset<3>(static_cast<unsigned long>(m_protocol->m_EStopBits.load()) & 7u);
    m_protocol->GetTemperatures(m_state.temperaturesBoard, m_state.temperaturesMotor);
    m_protocol->GetCurrents(m_state.jointCurrents);
    m_protocol->GetReferenceStatus(m_state.jointsReferenced, m_state.referenced);
}

void RobotMaster::ReadBackErrors()
{
    CloseHardwareGateAfterHold(m_holdsEndedReadBack);
    m_state.errorText = m_protocol->GetErrorShort();
    m_protocol->GetErrorCodes(m_state.jointErrorCodes);
    const bool clean = AddMasterErrorWords(m_state.errorText, &m_state.jointErrorCodes);
    // What a motion request is judged on from here: the drives as they
    // report, unless no link or debug mode leaves that to the cycle.
    m_motionGate.ShowReadBack(clean, m_debugMode.load() || !m_protocol->GetConnectionStatus());
}

void RobotMaster::LatchErrorStop(const std::string& error)
{
    const std::string refusal =
        HardwareErrorText(*m_protocol, error, m_state.jointErrorCodes) + " stopped the motion, reset first";
    m_motionGate.Latch(error, m_state.jointErrorCodes, refusal);
    LogLine(Logging::WARN, "RobotMaster: %s; nothing moves until a Reset", refusal);
}

std::string RobotMaster::ErrorStopRefusal() const
{
    const MotionGate::Refusal refusal = m_motionGate.Check();
    return refusal.reason == MotionGate::Reason::ErrorStop ? refusal.text : std::string();
}

void RobotMaster::ExchangeInSeriousFailure()
{
    if (!m_protocol || !m_constructionHoldReleased.load() || !m_protocol->GetConnectionStatus())
        return;
    // The bus keeps its clock, each drive held where it stands, while the
    // protocol stops the modules and closes the link.
    m_protocol->ExchangeWhileHeld();
    // A protocol without a thread of its own for it: the main loop closes it
    // (closing may wait for the protocol's receive thread, which the cycle never does).
    if (!m_protocol->PostStopAndClose(SERIOUS_FAILURE_END))
        m_disconnectRequested.store(true);
}

void RobotMaster::EndMotionInSeriousFailure()
{
    // A jog, held now or pressed while the failure stands, moves only once
    // released after the Reset that ends it, as after any error stop.
    m_jogGate.store(JOG_AWAITS_RESET);
    const bool program = m_ipo.m_Running.load();
    const bool move = m_moveToIpo.m_Running.load();
    if (!program && !move)
        return;
    // The client that started the motion hears of its end now, not at the
    // Reset that ends the failure (once per failure: nothing starts while it stands).
    const std::string text = "Serious failure " + StateSingleton::m_Instance.GetSeriousFailReason();
    if (program)
        m_ipo.ErrorState(Programs::IPO::ERROR, true, text);
    if (move) {
        m_moveToIpo.Stop(Programs::IPO::ERROR, text);
        m_moveToIpo.DeleteAll();
    }
    ResetVelocitiesFromAnyThread();
}

void RobotMaster::ShowErrorsInSeriousFailure()
{
    const std::unique_lock working(m_workingStateMutex, std::try_to_lock);
    if (!working.owns_lock())
        return;
    ReadBackErrors();
    std::unique_lock lock(m_stateLock, std::defer_lock);
    if (!lock.try_lock_for(PUBLISH_WAIT_LIMIT))
        return; // shown with the next tick
    m_publishedState.errorText = m_state.errorText;
    m_publishedState.jointErrorCodes = m_state.jointErrorCodes;
}

// ---------------------------------------------------------------------------
// Publication

void RobotMaster::PublishState()
{
    // While an operation of another thread writes the working state the last record is published again.
    const std::unique_lock working(m_workingStateMutex, std::try_to_lock);
    {
        // Every other holder copies only; one that holds the lock longer
        // leaves this publication to the next tick.
        std::unique_lock lock(m_stateLock, std::defer_lock);
        if (!lock.try_lock_for(PUBLISH_WAIT_LIMIT))
            return;
        if (working.owns_lock()) {
            m_publishedState = m_state;
            m_publishedReadBackCycle = m_readBackCycle;
        }
        ++m_publicationCount;
    }
    m_newStateSignal.Publish();
    // Only the cycle writes the published record: it reads it without the lock.
    if (CycleObserver* observer = m_cycleObserver.load(std::memory_order_acquire))
        observer->OnPublished(m_publicationCount, m_publishedState);
}

std::uint64_t RobotMaster::UpdateRobotState(DataTypes::RobotState& state) const
{
    const std::lock_guard lock(m_stateLock);
    state = m_publishedState;
    return m_publicationCount;
}

std::array<float, RobotMaster::JOINT_SLOTS> RobotMaster::PublishedTargetJoints() const
{
    const std::lock_guard lock(m_stateLock);
    return m_publishedState.jointsSetPoint;
}

void RobotMaster::WaitForNewRobotState()
{
    m_newStateSignal.WaitFor(m_newStateSignal.Current());
}

std::uint64_t RobotMaster::WaitForNewRobotState(std::uint64_t lastSeen)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + NEW_STATE_WAIT_BOUND;
    for (;;) {
        std::uint32_t seen = 0;
        {
            const std::lock_guard lock(m_stateLock);
            // The signal is read with the count: a publication after this
            // look ends the wait below at once.
            seen = m_newStateSignal.Current();
            if (m_publicationCount > lastSeen || Clock::now() >= end)
                return m_publicationCount;
        }
        m_newStateSignal.WaitFor(seen, end - Clock::now());
    }
}

} // namespace Velkor
