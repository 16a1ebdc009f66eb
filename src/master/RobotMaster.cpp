/*
 * Builds the robot's working parts and keeps joint limits and external axes consistent across the
 * kinematic, the hardware protocol, three interpreters and the control cycle. The constructor
 * wires them up, Init replaces kinematic and protocol according to the configuration file, and
 * FinishInit clones the kinematic for its users, starts the timer and gives up the construction
 * hold, in that order. From then on the cycle owns m_kinematic, while changes go into
 * m_configKinematic and are handed over to the cycle. Where these locks nest, the order is
 * m_solveKinematicMutex, m_externalAxesMutex, m_kinematicMutex.
 */
#include "master/RobotMaster.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "kinematics/CreateKinematic.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "master/ProtocolBuilders.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"

namespace Velkor {

namespace {

template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// One format per title, so both lists must keep the same length: 1 time, 6 pose values and a
// target and an actual value for 6 axes make 19.
std::vector<std::string> PositionLogFormats() { return std::vector<std::string>(19, "%f"); }

std::vector<std::string> PositionLogTitles()
{
    return {"time (s)",  "X (mm)",    "Y (mm)",    "Z (mm)",    "A (degrees)", "B (degrees)", "C (degrees)",
            "A1 target", "A1 actual", "A2 target", "A2 actual", "A3 target",   "A3 actual",   "A4 target",
            "A4 actual", "A5 target", "A5 actual", "A6 target", "A6 actual"};
}

// The cast turns a negative number into a very large one, so a single comparison rejects both ends
// of the range.
bool ValidExternalAxisNumber(int number) { return static_cast<unsigned>(number) < RobotMaster::EXTERNAL_AXES; }

} // namespace

// Only 2 survives; 0, -1 and unknown values become 0, which the constructor reports as 24V.
int ValidateVelocitySetting(int velocitySetting) { return velocitySetting == 2 ? 2 : 0; }

RobotMaster::RobotMaster(int velocitySetting, bool simulation)
    : m_simulation(simulation),
      m_velocitySetting(ValidateVelocitySetting(velocitySetting)),
      m_positionLogger(PositionLogFormats(), PositionLogTitles(), ';', true),
      m_protocol(std::make_unique<Hardware::HardwareProtocolSimulation>(nullptr)),
      m_kinematic(std::make_unique<Kinematic::RobotKinematicCartesian1Axis>()),
      m_jogFrame(UserFramesSingleton::m_EmptyFrame)
{
    // Judged by the raw argument, because m_velocitySetting has already turned unknown values into
    // 0 and could no longer tell them apart for the warning.
    if (velocitySetting == 2)
        LogLine(Logging::INFO, "            Configured for 48V (VelocitySetting %d)", velocitySetting);
    else if (velocitySetting == 0 || velocitySetting == -1)
        LogLine(Logging::INFO, "            Configured for 24V (VelocitySetting %d)", velocitySetting);
    else
        LogLine(Logging::WARN, "            Configured for 24V (unknown VelocitySetting %d)", velocitySetting);

    // Both links hand out this object, and the destructor takes them back before anything else.
    UserFramesSingleton::Instance().SetRobotMaster(*this);
    Programs::RobotKinematicSource::Link(*this);

    for (Programs::IPO* ipo : {&m_ipo, &m_logicIpo, &m_moveToIpo}) {
        // The callback is a plain function, so the object travels beside it as user data.
        ipo->m_ErrorCallback = &IPOErrorFunc;
        ipo->m_ErrorCallbackUserData = this;
        ipo->m_VelocitySetting = m_velocitySetting;
        ipo->SetMemory(&m_programMemory);
    }
    m_logicIpo.m_MainIpo = &m_ipo;
    // A user's load stops what it replaces as a user's stop does.
    m_ipo.m_ReplaceStop = [this] { StopProgram(Programs::IPO::USER); };
    // m_moveToIpo gets no such stop function; only the main and the logic interpreter do.
    m_logicIpo.m_ReplaceStop = [this] { StopLogicProgram(Programs::IPO::USER); };
    m_moveToIpo.m_ReplayMode = Programs::IPO::SINGLE;
    for (std::size_t channel = 0; channel < DIGITAL_IO_COUNT; ++channel) {
        m_dOutOnReset[channel] = DOutTargetState::NoChange;
        m_dOutOnError[channel] = DOutTargetState::NoChange;
    }

    // The timer thread marks itself as the cycle thread once, at its first call.
    // Each call is judged for lateness from its own start.
    m_timer = Timer::Create([this, marked = false]() mutable {
        // The timer is only created here. StartMainLoop starts it, after PrepareCycle has set up
        // what a tick uses.
        if (!marked) {
            Programs::CycleThread::SetCurrent(true);
            marked = true;
        }
        m_cycleLateness.Judge(CycleLateness::Clock::now(),
                              std::chrono::nanoseconds(m_timer->m_Period.load(std::memory_order_relaxed)));
        tick();
    });
}

RobotMaster::~RobotMaster()
{
    // First, before any lock of ours: no "#tool" lookup reaches us any more.
    UserFramesSingleton::Instance().UnlinkRobotMaster(*this);
    Programs::RobotKinematicSource::Unlink(*this);
    // A user's load still under way stops the program through us once it
    // has loaded (m_ReplaceStop): it ends while everything it uses is here.
    while (m_ipo.HasRunningHelpers() || m_logicIpo.HasRunningHelpers())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // From here on users go before what they use: the timer first, then the operations it asks
    // for, then the log, and the protocol last. The hold is not released again, so the cycle stays
    // held to the end.
    HoldCycle();
    if (m_timer)
        m_timer->Stop();
    // No cycle asks for operations any more; the one running ends first.
    m_cycleOperations.Stop();
    StopPositionLogging(); // every line taken is written
    if (m_protocol)
        m_protocol->Disconnect();
}

// ---------------------------------------------------------------------------
// Hold of the cycle

void RobotMaster::HoldCycle()
{
    // Holds nest, and only the step from 0 to 1 counts as a begun hold, as only the step from 1 to
    // 0 in ReleaseCycle counts as an ended one. Two nested holds and their releases raise each
    // counter by 1, not 2.
    if (m_holdCycle.fetch_add(1) == 0)
        m_holdsBegun.fetch_add(1);
}

void RobotMaster::ReleaseCycle()
{
    // A compare-exchange loop instead of a plain subtraction keeps the count from falling below 0.
    // At -1 the next HoldCycle would only bring it back to 0, and IsCycleHeld would report no
    // hold. A failed exchange reloads holds, so the check runs on the new value.
    int holds = m_holdCycle.load();
    do {
        if (holds <= 0) {
            Log::addError("RobotMaster: Release of the cycle without a hold, ignored");
            return;
        }
    } while (!m_holdCycle.compare_exchange_weak(holds, holds - 1));
    if (holds == 1)
        m_holdsEnded.fetch_add(1);
}

void RobotMaster::ServeDisconnectRequest()
{
    // The exchange takes the request exactly once; one that arrives while this one is being served
    // stays set for the next call.
    if (!m_disconnectRequested.exchange(false))
        return;
    if (m_protocol->GetConnectionStatus())
        m_protocol->StopAndClose(SERIOUS_FAILURE_END);
}

bool RobotMaster::IsCycleHeld() const { return m_holdCycle.load() > 0; }

// ---------------------------------------------------------------------------
// Serious failures

void RobotMaster::RaiseSeriousFailure(const std::string& reason)
{
    // The reason is stored before the mode, so whoever sees SeriousFail finds the matching reason
    // already there.
    StateSingleton::SetSeriousFailReason(reason);
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
}

// ---------------------------------------------------------------------------
// Initialisation

void RobotMaster::Init(const std::string& robotName, const std::string& robotType, const std::string& configFile)
{
    // Each part needs the one before it: the file names the kinematic and protocol types, the
    // kinematic is built next, and the protocol is initialised last. A failure in BuildKinematic
    // or BuildProtocol returns early, with a serious failure raised and the earlier objects still
    // in place, so the pointers stay usable.
    m_robotName = robotName;
    m_robotType = robotType;
    const std::string path = (StateSingleton::m_Instance.m_RootPath / ROBOTS_FOLDER / configFile).string();

    int result = 0;
    if (!Filesystem::LeavesFolder(configFile)) {
        result = ReadConfigFile(path);
    } else {
        // Nothing outside the robots folder is read: such a name counts as a missing file.
        m_robotConfigFile = path;
        result = ConfigFault(2, "RobotMaster: could not find robot ini file: " + path, "31 Robot Ini file not found");
    }

    // Repeats the constructor's assignment with the value in force after the file was read. It
    // stands before the error return so that the interpreters have their path generators set up
    // even without a usable configuration.
    for (Programs::IPO* ipo : {&m_ipo, &m_logicIpo, &m_moveToIpo})
        ipo->m_VelocitySetting = m_velocitySetting;
    for (Programs::IPO* ipo : {&m_ipo, &m_logicIpo, &m_moveToIpo})
        ipo->InitPathGen(m_pathGeneratorType, m_smoothDistCart, m_smoothDistJoint, m_lookAhead);

    // Without a valid configuration the type names mean nothing, so a fixed kinematic and the
    // fallback protocol are installed and later calls still find both objects.
    if (result != 0) {
        {
            const std::lock_guard lock(m_kinematicMutex);
            m_kinematic = std::make_unique<Kinematic::RobotKinematicArticulatedArm4Axis>();
        }
        m_protocol = FallbackProtocol();
        return;
    }

    LogLine(Logging::INFO, "RobotMaster: %d ms cycle time", m_cycleTimeMS);
    // Both ramps depend on the cycle time, so they are set up only once the configuration has been
    // read.
    m_jogRampJoint.Init(m_jogAccelActive, m_cycleTimeMS, m_jogAccelPerJoint.data(), m_jogFastDecelPerJoint.data());
    m_jogRampCart.Init(m_jogAccelActive, m_cycleTimeMS, m_jogAccelCart, m_jogFastDecelCart, m_jogAccelOri,
                       m_jogFastDecelOri);

    if (!BuildKinematic(robotName, robotType, path))
        return;
    if (!BuildProtocol(path))
        return;
    m_protocol->Init(m_robotName, m_robotType, path);

    Log::addInfo(" ");
    LogLine(Logging::INFO, "Velkor DebugMode: %s", m_debugMode ? "On" : "Off");
    Log::addInfo("Set to true to run without or with partial hardware. Tag \"DebugMode\" in line \"Velkor\", robot "
                 "ini file.");
    Log::addInfo(" ");
    InitGripper(StateSingleton::m_Instance.GetRobotGripperCopy());

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        const std::lock_guard lock(m_kinematicMutex);
        // The kinematic and the set point start from the same all-zero joints; if only one were
        // reset, the first cycle would begin with two different positions.
        m_kinematic->joints.fill(0.0f);
        m_kinematic->cycleTimeMs = static_cast<double>(m_cycleTimeMS);
        m_state.jointsSetPoint.fill(0.0f);
        for (int j = 0; j < JOINT_SLOTS; ++j)
            m_maxJointVelocity[j] = m_kinematic->maxJointVelocities[j];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool RobotMaster::BuildKinematic(const std::string& robotName, const std::string& robotType,
                                 const std::string& path)
{
    // For "Parallel2Axis" nothing is created: the object already in m_kinematic is initialised in
    // place, under the lock because others may be using it.
    const bool keepCurrent = m_kinematicType == "Parallel2Axis";
    std::unique_ptr<Kinematic::RobotKinematic> kinematic;
    if (!keepCurrent) {
        kinematic = Kinematic::CreateKinematic(m_kinematicType);
        if (!kinematic) {
            LogLine(Logging::ERROR, "RobotMaster: could not recognize robot type %s", m_kinematicType);
            RaiseSeriousFailure("10 robot type unknown");
            return false;
        }
    }
    try {
        if (keepCurrent) {
            const std::lock_guard lock(m_kinematicMutex);
            m_kinematic->Init(robotName, robotType, path, m_velocitySetting);
            ++m_configVersion;
        } else {
            // Initialised aside: a kinematic that fails its Init never replaces the current one.
            kinematic->Init(robotName, robotType, path, m_velocitySetting);
            const std::lock_guard lock(m_kinematicMutex);
            m_kinematic = std::move(kinematic);
            // Raised under the same lock as the exchange, so a version read under that lock
            // belongs to the kinematic seen with it.
            ++m_configVersion;
        }
    } catch (const std::exception& e) {
        LogLine(Logging::ERROR, "RobotMaster: could not initialise the kinematic %s: %s", m_kinematicType,
                e.what());
        RaiseSeriousFailure(e.what());
        return false;
    }
    return true;
}

bool RobotMaster::BuildProtocol(const std::string& /*path*/)
{
    std::unique_ptr<Hardware::HardwareProtocol> protocol;
    // In simulation the configured type is not looked at, so an unknown type fails only with real
    // hardware.
    if (m_simulation)
        protocol = std::make_unique<Hardware::HardwareProtocolSimulation>(nullptr);
    else
        protocol = ProtocolBuilders::Build(m_protocolType);
    if (!protocol) {
        LogLine(Logging::ERROR, "RobotMaster: could not recognize protocol type %s", m_protocolType);
        RaiseSeriousFailure("11 protocol type unknown");
        return false;
    }
    // Replaced only after a successful build; on failure the master keeps the protocol it had.
    m_protocol = std::move(protocol);
    return true;
}

std::unique_ptr<Hardware::HardwareProtocol> RobotMaster::FallbackProtocol() const
{
    if (!m_simulation) {
        // Build gives null when no KelmCAN builder is registered. The simulation below then takes
        // over, so the result is not null.
        if (auto protocol = ProtocolBuilders::Build(ProtocolBuilders::Family::KelmCAN, 2, "KelmCANV2"))
            return protocol;
    }
    return std::make_unique<Hardware::HardwareProtocolSimulation>(nullptr);
}

void RobotMaster::FinishInit()
{
    // The timer starts only after the clones exist, and the hold goes last, so ticks that come
    // before the release still find the cycle held.
    PrepareCycle();
    StartMainLoop();
    ReleaseConstructionHold();
}

void RobotMaster::FinishInitWithoutTimer()
{
    PrepareCycle();
    ReleaseConstructionHold();
}

void RobotMaster::ReleaseConstructionHold()
{
    // The flag lets only the first call release. A second FinishInit would otherwise give up a
    // hold that someone else has taken.
    if (!m_constructionHoldReleased.exchange(true))
        ReleaseCycle();
}

void RobotMaster::PrepareCycle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        const std::lock_guard lock(m_kinematicMutex);
        // Thrown, not exited: the end of the process stops the drives first.
        if (!m_kinematic)
            throw std::logic_error("RobotMaster: Kinematic not initialized!");
    }

    StateSingleton& shared = StateSingleton::m_Instance;
    // Copied from the singleton once, at start-up; a later change there does not reach these
    // members through this method.
    m_opModesActive = shared.m_OpModesActive;
    m_manualModeMaxVel = shared.m_ManualMaxVelMMPerSec;
    m_opModeDInEnableManualMotion = shared.m_DInEnableMotionInManualMode;
    m_opModeDInAuto = shared.m_DInOpModeAuto;
    if (m_opModesActive)
        LogLine(Logging::INFO,
                "RobotMaster: OperationModes: Active=%d ManualModeMaxVel=%.2f [mm/s]   DInCh-Auto: %d  "
                "DInCh-EnableManualMotion: %d",
                m_opModesActive.load(), m_manualModeMaxVel, m_opModeDInAuto, m_opModeDInEnableManualMotion);

    // m_configKinematic is still null on the first preparation, so the limits are applied directly
    // instead of being handed over to a cycle that is not running yet.
    SyncJointVelData();

    {
        const std::lock_guard copyLock(m_solveKinematicMutex);
        const std::lock_guard lock(m_kinematicMutex);
        for (Programs::IPO* ipo : {&m_ipo, &m_logicIpo, &m_moveToIpo}) {
            // Each user gets a kinematic of its own, so planning in one interpreter does not
            // disturb the joints another one is working on. An interpreter without a path
            // generator still learns the joint counts.
            if (ipo->m_PathGenerator)
                ipo->m_PathGenerator->kinematic.reset(m_kinematic->clone());
            ipo->SetKinematicJointCounts(static_cast<int>(m_kinematic->nrOfJoints), m_kinematic->nrOfExternalAxes);
        }
        m_memoryKinematic.reset(m_kinematic->clone());
        m_solveKinematic.reset(m_kinematic->clone());
        // From here on the cycle owns m_kinematic; the configuration lives on in its own copy.
        m_configKinematic.reset(m_kinematic->clone());
    }
    // The program memory receives a bare pointer, so m_memoryKinematic has to stay alive for as
    // long as the memory uses it.
    m_programMemory.Initialize(m_memoryKinematic.get(),
                               [this](Programs::ProgramMemory::JointArray& joints) { return SeedJoints(joints); });
}

bool RobotMaster::SeedJoints(Programs::ProgramMemory::JointArray& joints)
{
    // m_state belongs to the cycle thread, which reads it without a lock. Other threads get the
    // published copy, and only if its lock is free: false means busy and leaves joints unchanged,
    // so the caller can try again.
    if (Programs::CycleThread::IsCurrent()) {
        joints = m_state.jointsSetPoint;
        return true;
    }
    const std::unique_lock lock(m_stateLock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    joints = m_publishedState.jointsSetPoint;
    return true;
}

void RobotMaster::SetCycleObserver(CycleObserver* observer)
{
    // Release order makes what was written while setting up the observer visible to a thread that
    // loads the pointer with acquire order.
    m_cycleObserver.store(observer, std::memory_order_release);
    if (m_timer)
        m_timer->m_Observer.store(observer, std::memory_order_release);
}

void RobotMaster::StartMainLoop()
{
    // Simulation takes precedence: m_preciseTiming has an effect only with real hardware.
    if (m_simulation)
        m_timer->m_Precision = Timer::Simulation;
    else
        m_timer->m_Precision = m_preciseTiming ? Timer::BusyWaitTimeSlot : Timer::Normal;
    m_timer->Start();
}

void RobotMaster::UpdateTimingMode()
{
    // 0 means choose by protocol type, so m_protocolType must be set before this runs. Only the
    // first 7 characters count: "CANopen_CSP" gives mode 1, "KelmCANV3" gives mode 2. A preset 1
    // or 2 is kept and other values raise a serious failure.
    if (m_timingMode == 0)
        m_timingMode = m_protocolType.compare(0, 7, "CANopen") == 0 ? 1 : 2;
    if (m_timingMode == 1) {
        Log::addInfo("RobotMaster: Timing mode: Mode 1");
    } else if (m_timingMode == 2) {
        Log::addInfo("RobotMaster: Timing mode: Mode 2");
    } else {
        Log::addError("RobotMaster: Timing mode: unknown mode");
        RaiseSeriousFailure("00 invalid timing");
    }
}

void RobotMaster::SyncJointVelData()
{
    // One distribution at a time: the last one reads the last change.
    const std::lock_guard sync(m_limitsSyncMutex);
    // Local copies, so that m_kinematicMutex is free again before the interpreters are served:
    // that part may wait for a running plan, and nobody else should wait for the kinematic
    // meanwhile.
    std::array<float, JOINT_SLOTS> velocities{};
    std::array<float, JOINT_SLOTS> accelerations{};
    std::array<float, JOINT_SLOTS> accelerationIncs{};
    bool running = false;
    int robotJoints = 0;
    int externalJoints = 0;
    {
        const std::lock_guard lock(m_kinematicMutex);
        // The one source: the kinematic files each defined external axis's
        // own limits in its slot (AddExternalAxis) and leaves a removed
        // axis's slot at 0, so that nothing may move it.
        const Kinematic::RobotKinematic* configuration = ConfigurationKinematic();
        if (configuration == nullptr)
            return;
        const Kinematic::RobotKinematic& kinematic = *configuration;
        velocities = kinematic.maxJointVelocities;
        accelerations = kinematic.maxJointAccelerations;
        accelerationIncs = kinematic.maxJointAccelerationIncs;
        // These members are read again further down without m_kinematicMutex; m_limitsSyncMutex
        // keeps another call from changing them in between.
        m_maxCartVelocity = kinematic.velTrans;
        m_maxCartAcceleration = kinematic.accLin;
        m_maxCartAccelerationInc = kinematic.accLinInc;
        m_maxOriVelocity = kinematic.velOri;
        m_maxOriAcceleration = kinematic.accOri;
        m_maxOriAccelerationInc = kinematic.accOriInc;
        // Before FinishInit no cycle runs: its limits are set here. From then
        // on the cycle takes them with the kinematic they belong to.
        running = m_configKinematic != nullptr;
        if (running)
            HandOverKinematic();
        else
            ApplyCycleLimits(kinematic);
        robotJoints = static_cast<int>(kinematic.nrOfJoints);
        externalJoints = kinematic.nrOfExternalAxes;
    }
    // Each interpreter takes them under its path generator's lock: a plan
    // that runs finishes with the limits it began with. A program loaded from
    // now on knows the axes (the cycle tells the same counts at its next tick).
    for (Programs::IPO* ipo : {&m_ipo, &m_logicIpo, &m_moveToIpo}) {
        if (running)
            ipo->SetKinematicJointCounts(robotJoints, externalJoints);
        ipo->InitJointMaxValues(velocities.data(), accelerations.data(), accelerationIncs.data(),
                                static_cast<float>(m_maxCartVelocity), static_cast<float>(m_maxCartAcceleration),
                                static_cast<float>(m_maxCartAccelerationInc), m_maxOriVelocity,
                                m_maxOriAcceleration, m_maxOriAccelerationInc);
    }
}

void RobotMaster::ApplyCycleLimits(const Kinematic::RobotKinematic& kinematic)
{
    // Stops get the same velocity and acceleration limits as ordinary motion. A removed external
    // axis has 0 in its slot, and that 0 reaches the protocol too.
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        m_maxJointVelocity[j] = kinematic.maxJointVelocities[j];
        m_maxJointAcceleration[j] = kinematic.maxJointAccelerations[j];
        m_maxJointAccelerationInc[j] = kinematic.maxJointAccelerationIncs[j];
        m_stopAcceleration[j] = kinematic.maxJointAccelerations[j];
        m_stopVelocity[j] = kinematic.maxJointVelocities[j];
    }
    // The protocol bounds what it sends each drive by its joint's limit.
    if (m_protocol)
        m_protocol->SetJointVelocityLimits(m_maxJointVelocity);
}

void RobotMaster::EnableDebugMode(bool enable)
{
    LogLine(Logging::INFO, "Enabling debug mode: %s", TrueFalse(enable));
    m_debugMode = enable;
}

void RobotMaster::SetReferencingMandatory(bool mandatory)
{
    LogLine(Logging::INFO, "Setting referencing mandatory: %s", TrueFalse(mandatory));
    // The flag lives in the protocol object, so a value set before Init replaces that object does
    // not carry over.
    m_protocol->m_ReferencingMandatory = mandatory;
}

void RobotMaster::SetVariableJoints(double lengthX0, double lengthY0, double lengthZ)
{
    const std::lock_guard lock(m_configFileMutex);
    // The lengths are changed as a set under the lock, so GetVariableJoints does not mix values
    // from two calls.
    m_variableJoints = {lengthX0, lengthY0, lengthZ};
}

std::array<double, 3> RobotMaster::GetVariableJoints()
{
    const std::lock_guard lock(m_configFileMutex);
    return m_variableJoints;
}

void RobotMaster::InitDIOModule(int canId) { m_protocol->AddDIOModule(Hardware::CanId(canId), -1); }

// ---------------------------------------------------------------------------
// External axes

void RobotMaster::SetExternalAxis(const Hardware::ExternalAxis& requested)
{
    // A negative limit would reverse the motion: the limits are magnitudes.
    Hardware::ExternalAxis axis = requested;
    for (double* limit : {&axis.VelMax, &axis.Acc, &axis.AccInc})
        if (*limit < 0.0)
            *limit = 0.0;
    const int n = axis.Number;
    if (!ValidExternalAxisNumber(n)) {
        Log::addError("RobotMaster: External axis number out of range");
        return;
    }
    {
        const std::lock_guard copyLock(m_solveKinematicMutex); // no solve on the kinematic while it changes
        const std::lock_guard lock(m_externalAxesMutex);
        const bool defined = m_externalAxisDefined[n].load();
        // Setting an axis to what it already is ends here, without touching the protocol or
        // distributing the limits again.
        if (defined && m_externalAxes[n] == axis)
            return;
        LogLine(Logging::INFO, defined ? "Changing external axis: %s" : "Adding external axis: %s", axis.ToString());
        // The protocol first: an axis it refuses (its text is thrown) is refused
        // as a whole, and the master keeps what it had.
        m_protocol->AddExternalJoint(axis, n);
        m_externalAxes[n] = axis;
        // The cycle reads only these two; they follow the record.
        m_externalAxisMotionMode[n] = static_cast<int>(axis.MotionMode);
        // Set after the motion mode, so a cycle that sees a newly added axis as defined also finds
        // its mode.
        m_externalAxisDefined[n] = true;

        const std::lock_guard kinematicLock(m_kinematicMutex);
        ConfigurationKinematic()->AddExternalAxis(axis);
        m_solveKinematic.reset(ConfigurationKinematic()->clone());
    }
    // Called once the locks above are released, because it takes m_kinematicMutex itself and may
    // wait for a running plan.
    SyncJointVelData();
}

void RobotMaster::RemoveExternalAxis(int number)
{
    if (!ValidExternalAxisNumber(number))
        throw std::out_of_range("external axis number out of range");
    {
        const std::lock_guard copyLock(m_solveKinematicMutex); // no solve on the kinematic while it changes
        const std::lock_guard lock(m_externalAxesMutex);
        // Removing an axis that is not defined does nothing, whereas a number outside the range
        // throws.
        if (!m_externalAxisDefined[number].load())
            return;
        LogLine(Logging::INFO, "Removing external axis %d", number);
        // The reverse of adding: the flag goes first, so the cycle can stop using the axis before
        // the protocol drops it.
        m_externalAxisDefined[number] = false;
        m_protocol->RemoveExternalJoint(number);
        const std::lock_guard kinematicLock(m_kinematicMutex);
        ConfigurationKinematic()->RemoveExternalAxis(static_cast<unsigned>(number));
        m_solveKinematic.reset(ConfigurationKinematic()->clone());
    }
    SyncJointVelData();
}

void RobotMaster::ClearExternalAxes()
{
    Log::addInfo("Clearing external axes");
    {
        const std::lock_guard copyLock(m_solveKinematicMutex); // no solve on the kinematic while it changes
        const std::lock_guard lock(m_externalAxesMutex);
        // Every flag is cleared before the first removal, so the cycle does not find some axes
        // defined while others are already going.
        for (std::atomic<bool>& defined : m_externalAxisDefined)
            defined = false;
        // By number, from E3 down; the protocol only for the axes it has.
        for (int n = EXTERNAL_AXES - 1; n >= 0; --n) {
            if (m_protocol->FindExternalAxis(n))
                m_protocol->RemoveExternalJoint(n);
            const std::lock_guard kinematicLock(m_kinematicMutex);
            // Done for each number, defined or not, which leaves no limits behind in an external
            // slot.
            ConfigurationKinematic()->RemoveExternalAxis(static_cast<unsigned>(n));
        }
        const std::lock_guard kinematicLock(m_kinematicMutex);
        // One clone after the loop is enough, as m_solveKinematicMutex keeps solvers out until all
        // the axes are gone.
        m_solveKinematic.reset(ConfigurationKinematic()->clone());
    }
    SyncJointVelData();
}

Hardware::ExternalAxis RobotMaster::GetExternalAxis(int number) const
{
    if (!ValidExternalAxisNumber(number))
        throw std::out_of_range("external axis number out of range");
    const std::lock_guard lock(m_externalAxesMutex);
    // Checked under the lock that also guards the record, so the returned copy is of an axis
    // defined at that moment. The two exceptions let a caller tell an impossible number from an
    // axis that is merely absent.
    if (!m_externalAxisDefined[number].load())
        throw std::invalid_argument("external axis " + std::to_string(number) + " is not defined");
    return m_externalAxes[number];
}

int RobotMaster::GetExternalAxisCount() const
{
    int count = 0;
    // The flags are read one by one without the mutex, so a count taken during a change may
    // include only part of it.
    for (const std::atomic<bool>& defined : m_externalAxisDefined)
        count += defined.load() ? 1 : 0;
    return count;
}

void RobotMaster::InitExternalJoints()
{
    {
        const std::lock_guard copyLock(m_solveKinematicMutex); // no solve on the kinematic while it changes
        const std::lock_guard lock(m_externalAxesMutex);
        // Passes the axes the master already has on record to the current protocol and enters them
        // in the kinematic. Numbers without a defined axis are skipped.
        for (int n = 0; n < EXTERNAL_AXES; ++n) {
            if (!m_externalAxisDefined[n].load())
                continue;
            // Only std::invalid_argument counts as a refusal: that axis is dropped from the master
            // and the kinematic, and the loop goes on with the others. The log names it from 1 up,
            // so n = 0 appears as E1.
            try {
                m_protocol->AddExternalJoint(m_externalAxes[n], -1);
            } catch (const std::invalid_argument& e) {
                // Refused by this protocol: the axis is not kept.
                LogLine(Logging::ERROR, "RobotMaster: External axis E%d removed: %s", n + 1, e.what());
                m_externalAxisDefined[n] = false;
                const std::lock_guard kinematicLock(m_kinematicMutex);
                ConfigurationKinematic()->RemoveExternalAxis(static_cast<unsigned>(n));
                continue;
            }
            const std::lock_guard kinematicLock(m_kinematicMutex);
            ConfigurationKinematic()->AddExternalAxis(m_externalAxes[n]);
        }
        const std::lock_guard kinematicLock(m_kinematicMutex);
        m_solveKinematic.reset(ConfigurationKinematic()->clone());
    }
    SyncJointVelData();
}

bool RobotMaster::IsExternalAxisDefined(int number) const
{
    // The range check comes first and guards the array access.
    return ValidExternalAxisNumber(number) && m_externalAxisDefined[number].load();
}

Hardware::ExternalAxis::JointMode RobotMaster::GetExternalAxisMotionMode(int number) const
{
    // Answers a bad number with Position where GetExternalAxis would throw, and does not check
    // whether the axis is defined.
    if (!ValidExternalAxisNumber(number))
        return Hardware::ExternalAxis::Position;
    return static_cast<Hardware::ExternalAxis::JointMode>(m_externalAxisMotionMode[number].load());
}

// ---------------------------------------------------------------------------
// Configuration of the kinematic

Kinematic::RobotKinematic* RobotMaster::ConfigurationKinematic()
{
    // Until PrepareCycle has made the configuration copy, the configuration is m_kinematic itself.
    // Callers hold m_kinematicMutex for as long as they use the pointer.
    return m_configKinematic ? m_configKinematic.get() : m_kinematic.get();
}

void RobotMaster::HandOverKinematic()
{
    // The version also rises when there is nothing to post yet. m_kinematic is not touched here,
    // because a running cycle uses it and takes over the posted one itself.
    ++m_configVersion;
    if (m_configKinematic)
        m_kinematicHandOver.Post(*m_configKinematic);
}

// ---------------------------------------------------------------------------
// Tool pose for the user frames

DataTypes::Matrix44 RobotMaster::GetCurrentToolPose()
{
    // The cycle thread reads its own state directly. Other threads get the pose last published
    // and, unlike in SeedJoints, wait for the lock, since there is no way to report that it is
    // busy.
    if (Programs::CycleThread::IsCurrent())
        return m_state.pose;
    const std::lock_guard lock(m_stateLock);
    return m_publishedState.pose;
}

} // namespace Velkor
