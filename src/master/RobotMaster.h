#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/CSVLogger.h"
#include "foundation/CycleObserver.h"
#include "foundation/HandOverRing.h"
#include "foundation/IToolPoseSource.h"
#include "foundation/LogRateLimiter.h"
#include "foundation/PriorityInheritanceMutex.h"
#include "foundation/PublicationSignal.h"
#include "foundation/RobotState.h"
#include "foundation/Timer.h"
#include "foundation/UserFrame.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/AxisType.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"
#include "master/CycleLateness.h"
#include "master/CycleOperationWorker.h"
#include "master/CycleRequestQueue.h"
#include "master/ExternalJointVelocitySource.h"
#include "master/JogAccelControlCart.h"
#include "master/JogAccelControlJoint.h"
#include "master/KinematicHandOver.h"
#include "master/MotionType.h"
#include "master/LevelHandOver.h"
#include "master/MotionGate.h"
#include "master/DOutTargetState.h"
#include "master/PLCInterfaceTrigger.h"
#include "master/ReferencingWithProgram.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
#include "programs/RobotKinematicSource.h"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

namespace Velkor {

// 2 for 2 (48 V motor supply), 0 for every other value (24 V).
int ValidateVelocitySetting(int velocitySetting);

// Error callback of the three interpreters; userData is the robot master.
void IPOErrorFunc(void* userData, Programs::IPO* ipo, bool stopped);

// Whether any of the nine jog values asks for motion (magnitude above 0.001).
bool IsJogRequested(std::array<float, 9> values);

// "NoError", "operation_enabled" or "Homing": error texts of powered modules
// without a fault.
bool IsEnabledErrorText(const std::string& text);

// The one object through which the controller drives the robot: it owns the
// hardware protocol, the kinematic, the program memory, the three
// interpreters, the cycle timer and the run-time robot state, runs the control
// cycle tick() on the timer thread and offers the robot's operations to the
// console, the project manager and the servers.
//
// Life: constructed with a simulated placeholder protocol and a Cartesian1Axis
// kinematic, the cycle held and the timer stopped; Init builds the real
// kinematic and protocol from the robot configuration file; FinishInit hands
// out the kinematic copies, starts the timer and releases the hold. One
// master per process, held by a shared pointer; never copied or moved.
//
// Threads:
//  - m_kinematic belongs to the control cycle. Until FinishInit it is also
//    the configuration that other threads read and change under
//    m_kinematicMutex; FinishInit gives the configuration its own copy,
//    m_configKinematic, and from then on other threads read and change only
//    that one (ConfigurationKinematic, under m_kinematicMutex, which the cycle
//    never takes). A change is handed to the cycle by HandOverKinematic: the
//    cycle swaps fresh copies of the configuration into itself, the three
//    path generators, the program memory and the solve copy at a tick
//    boundary. The robot operations that move the cycle's kinematic (Reset,
//    SetHomePos) hold the working state, which excludes the cycle's steps;
//    tool targets of other threads are requests the cycle takes.
//  - m_holdCycle counts holds; while it is above 0 the cycle does not talk to
//    the hardware. Construction holds once, FinishInit releases that hold,
//    the destructor takes one again; the robot operations nest their own.
//  - The external-axis records are written and copied under
//    m_externalAxesMutex, which the cycle never takes; the cycle reads only
//    the per-axis atomic defined flag and motion mode, published after the
//    record.
//  - m_publishedState is guarded by m_stateLock, a priority-inheritance
//    mutex that every thread holds only to copy (a part of) the record: a
//    holder the machine's load keeps off the processor runs at the cycle's
//    priority while the cycle waits, so the cycle's publication waits a copy
//    at most; one held longer (a fault) costs the cycle PUBLISH_WAIT_LIMIT
//    and the publication goes out with the next tick. Waiting for a
//    publication takes no lock (m_newStateSignal): the cycle shares none
//    with the threads that wait.
//  - The robot configuration file is written by one writer at a time
//    (m_configFileMutex).
//  - The robot operations that the cycle asks for itself (Reset,
//    EnableMotors, ReferenceAllJoints, each joint of the reference-all
//    sequence) run on the thread of
//    m_cycleOperations, which starts with the master and stops in its
//    destructor once the timer has stopped.
//  - Other threads hand values to the cycle without making it wait: jog
//    values, watchdog, override and motion mode are atomics; a ramp reset and
//    the external-axis velocities of SetVelocities are requests that the
//    cycle applies at the step that uses them.
class RobotMaster : public IToolPoseSource,
                    public Programs::RobotKinematicSource,
                    public std::enable_shared_from_this<RobotMaster> {
public:
    static constexpr int JOINT_SLOTS = 9;
    static constexpr int EXTERNAL_AXES = 3;
    static constexpr int EXTERNAL_SLOT = 6;
    static constexpr int ZERO_TORQUE_FLAGS = 16;
    static constexpr int DIGITAL_IO_COUNT = 64;
    // The longest cycle time the robot configuration may give: a longer one
    // would hold off the exit (five cycles) and the jog watchdog for minutes.
    static constexpr int MAX_CYCLE_TIME_MS = 1000;
    static constexpr int GLOBAL_SIGNAL_COUNT =
        static_cast<int>(std::tuple_size_v<decltype(DataTypes::RobotState::globalSignals)>);
    // Folder of the robot configuration files below the state singleton's root.
    static constexpr const char* ROBOTS_FOLDER = "Data/Robots/";

    // Builds the placeholder protocol and kinematic, the program memory and
    // the three interpreters, reports the velocity setting, links the master
    // to the user-frame registry and creates the (stopped) cycle timer. No
    // thread is started, the hardware is not touched. Main thread.
    RobotMaster(int velocitySetting, bool simulation);
    // Unlinks the master from the user-frame registry, holds the cycle, stops
    // the timer, disconnects the protocol; then the members go in reverse
    // order. Main thread.
    ~RobotMaster() override;
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // ---- initialisation (main thread, before the cycle runs) ----
    // Reads the robot configuration file "Data/Robots/<configFile>" below the
    // state singleton's root, builds and initialises the kinematic and the
    // protocol, the path generation of the three interpreters. Failures are
    // serious failures (reason and operation mode 1), never thrown.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& configFile);
    // Copies the operation-mode settings, distributes the limits, gives the
    // path generators and the program memory their kinematic copies, starts
    // the timer and releases the construction hold. Without a kinematic it
    // throws std::logic_error "RobotMaster: Kinematic not initialized!".
    void FinishInit();
    // FinishInit without starting the timer, for tests that call tick()
    // themselves: the hold is released all the same.
    void FinishInitWithoutTimer();
    // Sets the timer's precision (Simulation, BusyWaitTimeSlot with precise
    // timing, else Normal) and starts it.
    void StartMainLoop();
    // Decides and reports m_timingMode from the protocol type when it is 0.
    void UpdateTimingMode();
    // The one distribution of the joint and cartesian limits, from their one
    // source, the configuration of the kinematic (which files each defined
    // external axis's own VelMax, Acc and AccInc in slots 6 to 8 and leaves a
    // removed axis's slot at 0). Before FinishInit it sets the cycle's limits
    // (m_maxJoint*, the stop limits, the protocol's joint velocity limits) at
    // once; afterwards it hands the kinematic over, and the cycle takes its
    // limits with it at a tick boundary (ApplyCycleLimits). The three
    // interpreters are told at once, each under its path generator's lock.
    // Every change of the external axes runs it. Any thread but the cycle's;
    // blocks while a plan runs; allocates.
    void SyncJointVelData();
    void EnableDebugMode(bool enable);
    void SetReferencingMandatory(bool mandatory);
    // Length X0, length Y0, length Z of the gantry kinematics (mm).
    void SetVariableJoints(double lengthX0, double lengthY0, double lengthZ);
    // The three lengths as last set (under the file writer's mutex); any thread.
    std::array<double, 3> GetVariableJoints();
    void InitDIOModule(int canId);

    // ---- robot configuration file ----
    // Reads the master's sections; 0 or the number of the first fault (2 to
    // 9), which is then a serious failure. Stores the path first.
    int ReadConfigFile(const std::string& path);
    // Rewrites brake, emergency stop, joint limits and gantry lengths of the
    // file at m_robotConfigFile, atomically; any thread.
    void UpdateConfigurationFile();
    // Rewrites the file at once (CRI after a configuration change).
    void QueueUpdateRobotFile();
    // The periodic save hook of the main loop: nothing is ever pending.
    void UpdateConfiguration();

    // ---- external axes (main thread, CRI threads) ----
    // Defines or replaces the axis of the record's number (0 to 2: E1 to E3,
    // joint slot 6 + the number); each axis stands on its own, E2 needs no E1.
    // A negative VelMax, Acc or AccInc is taken as 0. An axis the protocol
    // refuses is not kept: the protocol's std::invalid_argument reaches the
    // caller and the master keeps what it had. Each change of the axes
    // (these four operations) brings every limit up to date (SyncJointVelData).
    void SetExternalAxis(const Hardware::ExternalAxis& requested);
    // std::out_of_range outside 0 to 2; an undefined axis is left alone.
    void RemoveExternalAxis(int number);
    void ClearExternalAxes();
    // A copy of the record of a defined axis. std::out_of_range "external
    // axis number out of range" outside 0 to 2, std::invalid_argument
    // "external axis <n> is not defined" for an undefined one.
    Hardware::ExternalAxis GetExternalAxis(int number) const;
    // Number of defined axes (0 to 3), wherever they stand. Lock-free.
    int GetExternalAxisCount() const;
    // Hands the defined axes to the protocol and the kinematic again; an axis
    // the protocol refuses is logged and no longer defined.
    void InitExternalJoints();
    // Whether axis n (0 to 2) is defined, and its motion mode; lock-free, for the cycle.
    bool IsExternalAxisDefined(int number) const;
    Hardware::ExternalAxis::JointMode GetExternalAxisMotionMode(int number) const;

    // ---- control cycle ----
    // One control cycle; timer thread only (or a thread marked as the cycle
    // thread while the timer does not run). Never waits but for the
    // publication's exclusive state lock, never throws.
    void tick();
    // The stop and close the cycle asked for in a serious failure of a
    // protocol that has no thread of its own for it (the cycle never waits
    // for the protocol's receive thread): the protocol's StopAndClose when
    // asked and still connected. Main loop, every pass; may block for it.
    void ServeDisconnectRequest();
    // The hardware's part of every way out of the process (a signal, the
    // console's exit, a shutdown, a fatal start-up, an exception out of the
    // main loop): the program and a Move end with the reason SHUTDOWN, the
    // motors off as the master says, the brake closed, the
    // cycle held (no new set-point; the bus keeps its clock), then the
    // protocol's StopAndClose, waited for at most `bound`: false, said at
    // ERROR, when it did not end within it (it goes on meanwhile; the
    // master must outlive it). The cycle stays held. Main thread; blocks.
    bool StopDevicesForExit(std::chrono::milliseconds bound);
    // How long the end of the process waits for the drives' stop.
    static constexpr std::chrono::milliseconds EXIT_STOP_BOUND{3000};
    // Copies the published state (state lock held only for the copy) and
    // returns its publication count. Any thread.
    std::uint64_t UpdateRobotState(DataTypes::RobotState& state) const;
    // The target joints of the published state (state lock held only for
    // the copy). Any thread but the cycle's.
    std::array<float, JOINT_SLOTS> PublishedTargetJoints() const;
    // Returns after the next publication (or a spurious wake-up); no time-out.
    // Any thread but the cycle's.
    void WaitForNewRobotState();
    // The bounded wait of state streams: returns the publication count at
    // once when a state newer than lastSeen is published, else after the next
    // publication or NEW_STATE_WAIT_BOUND. Any thread but the cycle's.
    static constexpr std::chrono::milliseconds NEW_STATE_WAIT_BOUND{100};
    std::uint64_t WaitForNewRobotState(std::uint64_t lastSeen);
    // Step 33 of the cycle, its only publication: the working state becomes
    // the published state under the state lock (waited for at most
    // PUBLISH_WAIT_LIMIT, else the next tick publishes), and every waiter
    // is woken. Cycle thread.
    void PublishState();
    // Installs `observer` on the timer and on the publication (null removes
    // it; see CycleObserver for its lifetime and what it may do). Any thread.
    void SetCycleObserver(CycleObserver* observer);

    // ---- jogging ----
    // Nine jog values in percent, clamped to -100..100 (a non-finite one is
    // 0); re-arms the jog watchdog. Main loop; lock-free.
    void SetJogValues(const std::array<float, 9>& values);
    // The watchdog step: counts the watchdog down, at 0 decays the values by
    // 0.05 toward 0. Cycle thread.
    void CheckJogValues();
    // A program or a move-to motion runs, or a jog value asks for motion. Any thread.
    bool IsMoving() const;
    // The nine joint velocities of the working state become 0 and the
    // external velocity source is reset. Cycle thread.
    void ResetVelocities();
    // Pause and start of a program keep the external axes' velocities: while
    // the motion program runs they are saved, while it is paused they come
    // back. Cycle thread, or while the cycle is held.
    void StoreProgramVelocities();
    void RestoreProgramVelocities();
    // Velocities of E1 to E3 (units/s), each clamped to plus or minus its
    // limit; only while the motors are enabled and no program runs, else
    // ignored. Handed to the cycle, which applies them at its next start. Any thread.
    void SetVelocities(float e1, float e2, float e3);
    // The three external-axis velocities of the published state. Any thread.
    void GetVelocities(float& e1, float& e2, float& e3) const;
    // Stores the mode; the ramp of the new mode is reset before the next jog step.
    void SetMotionMode(MotionType mode);
    // ROBOT-JOINT, ROBOT-CART-BASE, ROBOT-CART-TOOL, PLATFORM and round again.
    void ToggleMotionMode();
    // Asks the cycle to reset the joint and/or cartesian ramp before its next jog step.
    void RequestJogRampReset(bool joint, bool cart);
    // The source of the external axes' velocities in velocity mode (not
    // owned; it must outlive the master); nullptr restores the default.
    void SetExternalJointVelocitySource(ExternalJointVelocitySource* source);
    // Called by the cycle every tick with the program memory (the app
    // manager's pending variable writes). Set it before FinishInit. It runs
    // on the control cycle: it must never wait (the memory's Try operations
    // only, keeping a write that found the memory busy for the next tick) and
    // must not allocate while nothing is queued.
    void SetProgramMemoryUpdateHook(std::function<void(Programs::ProgramMemory&)> hook);

    // The seed of the program memory's inverse kinematics: the target joints
    // of the working state on the cycle thread, else of the published state;
    // false while the cycle publishes (the state lock is only tried).
    bool SeedJoints(Programs::ProgramMemory::JointArray& joints);

    // ---- IToolPoseSource ----
    // The working pose on the cycle thread (no lock), else the published pose
    // under the shared state lock.
    DataTypes::Matrix44 GetCurrentToolPose() override;

    // ---- Programs::RobotKinematicSource ----
    // Solves on m_solveKinematic, a clone of the kinematic that stands at the
    // robot's target joints first (the working state's on the cycle thread,
    // else the published state's, waiting for the shared state lock). The
    // clone is made again wherever the kinematic's configuration changes
    // (FinishInit, the external-axis operations), under
    // m_solveKinematicMutex, which the change holds from before it touches
    // the kinematic: off the cycle a solve waits for a refresh, on the cycle
    // it only tries the mutex and answers false while busy.
    bool SolveJoints(const DataTypes::Matrix44& pose, JointArray& joints, Seed seed) override;

    // ---- configuration of the kinematic (any thread but the cycle's) ----
    // The kinematic whose configuration the other threads read and change;
    // the caller holds m_kinematicMutex. Null without a kinematic.
    Kinematic::RobotKinematic* ConfigurationKinematic();
    // After a change of ConfigurationKinematic, with m_kinematicMutex still
    // held: hands a copy of it to the cycle, which takes it at its next tick
    // boundary into every copy at once. Before FinishInit nothing is handed
    // over (FinishInit copies the configuration itself). Allocates.
    void HandOverKinematic();
    // Counts the changes of the configuration, for the clones other threads
    // keep: a clone made at another count is out of date. m_kinematicMutex held.
    std::uint64_t ConfigurationVersion() const { return m_configVersion; }

    // ---- hold of the cycle ----
    // Takes one hold: the cycle stops talking to the hardware from its next start.
    void HoldCycle();
    // Releases one hold; a release without a hold is logged (ERROR) and
    // changes nothing, so the count never goes below zero.
    void ReleaseCycle();
    bool IsCycleHeld() const;
    // How often the cycle went from free to held (overlapping holds count
    // once): what an operation held can be told without sampling. Any thread.
    std::uint64_t CycleHoldsBegun() const { return m_holdsBegun.load(); }

    // ---- stop of every motion source (Reset and Enable during motion) ----
    // Takes one motion stop: from its next tick on, and as long as any stop
    // is taken, the cycle steps no motion program, move-to request or jog. It
    // brakes the set-point from its last step to a standstill, every joint
    // within its acceleration limit and all of them together (on the line the
    // robot was moving along), then keeps it still while exchanging with the
    // hardware as usual. Returns the number of the last tick begun, for
    // WaitForMotionStop. Any thread; lock-free.
    std::uint64_t BeginMotionStop();
    // Releases one stop; a release without a stop changes nothing.
    void EndMotionStop();
    // Waits until a tick begun after `begun` has run under the motion stop;
    // with `standing` until such a tick has kept the set-point still for
    // STANDING_TICKS ticks. Waits on the publications; gives up when the
    // cycle runs no steps for three cycle times (held, or no timer), so it
    // never waits for a cycle that does not come. Returns at once on the
    // cycle's thread. Any thread.
    void WaitForMotionStop(std::uint64_t begun, bool standing);
    // The set-point has stood still in all nine slots for the last
    // STANDING_TICKS ticks (true before the first tick). Any thread; lock-free.
    bool IsSetPointStanding() const { return m_setPointStanding.load(); }
    // Ticks a stopped set-point stands before a stop counts as done: the
    // modules' reports of the last set-points have come in by then.
    static constexpr int STANDING_TICKS = 3;
    // The master has switched the motors off (Disable, zeroing) and not on
    // again since: it refuses motion whatever the modules report. Any thread.
    bool AreMotorsSwitchedOff() const { return m_motionGate.SwitchedOff(); }
    // The protocol's answer, unless the master has switched the motors off.
    bool MotorsEnabled();
    // After a hardware error or a lost drive stopped a motion nothing moves
    // until a Reset: "" when no such stop waits for its Reset, else the
    // refusal of a motion request, naming the error ("Hardware error DEAD
    // (joint A4) stopped the motion, reset first"). Any thread: off the
    // cycle it takes the shared state lock for a copy. Allocates.
    std::string ErrorStopRefusal() const;
    // Why a motion request (a Move, a program start, a move coil) is
    // refused now, with the client's reason; Reason::None when it may start
    // (see MotionGate). Any thread; allocates, never waits for the cycle.
    MotionGate::Refusal MotionRefusal() const { return m_motionGate.Check(); }
    // Operations the cycle has asked for that have not finished yet (see
    // HandToCycleOperations). Any thread; lock-free.
    std::size_t CycleOperationsPending() const { return m_cycleOperations.Pending(); }

    // ---- PLC triggers (project reader and CRI threads; never the cycle) ----
    // Copies the trigger into the next entry of the storage; with ten in use
    // logs "Can not add more than 10 PLC triggers" (INFO) and adds nothing.
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger);
    // No trigger in use any more; the entries stay for reuse.
    void ClearPLCTriggers();
    // Copies of the triggers in use, in order.
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const;

    // ---- referencing program (project reader and CRI threads) ----
    // Logs and keeps the program that follows referencing and whether it
    // runs after referencing all joints.
    void SetReferencingProgram(const std::string& program, bool runAfterRefAll);
    std::string GetReferencingProgram() const;

    // ---- robot operations (console, CRI, Modbus, PLC interface, shutdown) ----
    // The operations that drive the hardware take one hold of the cycle for
    // their protocol calls and sleep around them, so they block their caller
    // for about 20 to 100 ms; a protocol exception reaches the caller with the
    // hold released. Refusals are told by log lines and display messages.
    // Reset and SetHomePos hold the working state for the cycle's kinematic.

    // Stops or pauses the motion program (USER), clears the velocities and
    // closes the brake; then, held: stops the reference-all sequence, makes
    // the targets the measured joints (a velocity-mode external axis 0),
    // resets the jog ramps and the kinematic's seed, resets the module
    // errors, reads the joints and applies the outputs' on-reset states.
    // Asked for by the cycle (tick), Reset, EnableMotors and
    // ReferenceAllJoints run on the master's worker thread
    // (HandToCycleOperations), so the cycle never holds itself or sleeps. On a thread marked as the cycle's between ticks the module
    // lists are only tried: while they are busy every external axis holds its
    // measured position and the module errors are not reset (ERROR line).
    // In a serious failure (the cycle stands, the bus may be closed) it is
    // refused with an ERROR line. False when refused or when a module does
    // not report the state the reset leaves it in (the protocol's
    // OperationFailure names it); true when done or handed to the worker.
    bool Reset();
    // Enabling (held): refused with a warning while the emergency stop is
    // detected, with an ERROR line in a serious failure, and refused when
    // the hardware protocol refuses it (a module not ready); else enables
    // the modules and asks for the delayed brake release. A refused enable
    // leaves the motors off until an enable succeeds. Disabling: clears the
    // velocities, closes the brake and lets a running cycle send it (about
    // two cycle times), then (held) disables the modules. False when
    // refused or when a module does not report the state asked for (the
    // protocol's OperationFailure names it); true when done or handed to
    // the worker.
    bool EnableMotors(bool enable);
    // The end of the orderly shutdown: closes the brake, then (held) leaves
    // every motor module without power to move (HardwareProtocol::
    // SwitchOffDrives); the motors stay off. Blocks; never on the cycle.
    void SwitchOffDrives();
    void AlignMotors();
    // Closes the brake, disables the modules, makes their present positions
    // zero and zeroes the targets, x, y and A; a joint whose module did not
    // confirm its zero keeps its target (and x, y, A stay). The motors stay disabled. On
    // the cycle's thread the module lists are only tried: while they are
    // busy nothing is done but an ERROR line. False when a joint was not set
    // to zero (the protocol named it) or nothing was done.
    bool ResetAllJointsToZero();
    // Nine joint values: the targets and the kinematic's seed become home and
    // the working pose follows them. No hold, no hardware call: for the
    // project reader, while the cycle is held.
    void SetHomePos(const double* home);
    // Drives the brake output m_brakeDOut (nothing without one): applied
    // (release false), released at once, or released by the cycle once
    // m_brakeDelayMS has passed and the error text allows it. Never waits.
    void SetBrake(bool release, bool immediately);
    void SetZeroTorqueMode(bool on);
    bool IsZeroTorqueAllowed() const;
    // Only with the motors enabled: resets and enables first when
    // m_enableBeforeRefAll, then has the cycle reference the joints of the
    // state singleton's reference sequence one by one.
    void ReferenceAllJoints(bool withProgram);
    void ReferenceJointsReset();
    // Refused while the brake is applied; stops program and move-to motion first.
    void ReferenceJoint(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name);
    // Nothing for an index past the kind's axes or an unknown kind.
    void ReferenceJoint(Kinematic::AxisType kind, unsigned index);
    // The sequence's numbering: robot axes, then external axis index minus
    // the robot and tool axis counts.
    void ReferenceJoint(int index);
    // The console's numbering: 0 to 5 robot axes, 6 to 8 external axes.
    void ReferenceJointAlt(int index);
    // A reference-all sequence runs or is about to start.
    bool IsReferencingAll() const;
    // While the emergency stop is detected (never in simulation) "ESTOP"
    // enters the error text. Cycle thread.
    void AddRMErrorCodes(std::string& errorText);
    // The outputs take their on-reset (on-error) target states; on reset, and
    // on error when asked, the brake is applied. Any thread.
    void DOutResetOnReset();
    void DOutResetOnError(bool applyBrake);

    // ---- position log "positionLog.csv" (console, CRI) ----
    // The cycle only copies each tick's values into a fixed ring; a writer
    // thread, running while logging is on, opens the file, formats the lines
    // and writes them. Any thread but the cycle's; both wait for the writer.
    // Ends a running log as StopPositionLogging does, then starts the writer
    // and asks the cycle for a fresh log, whose time column starts at 0.
    void StartPositionLogging();
    // Ends the log: the cycle takes no more lines, the writer writes every
    // line taken so far, closes the file and ends; records the ring had no
    // room for are counted in one WARN. Nothing when no log runs.
    void StopPositionLogging();

    // ---- digital outputs, simulated inputs, global signals (console, CRI,
    // Modbus; any thread but the cycle's) ----
    // Each hands the level to the cycle, which takes it at its next start;
    // a channel out of range is ignored. Lock-free, never waits.
    // Output 0 to 63. (Driving a digital gripper from its open/close output
    // comes with the tool.)
    void SetManualDOut(int channel, bool value);
    // Input 0 to 63, only in simulation: otherwise the WARN line "Tried to
    // set digital input. This is only allowed in simulation mode." and no
    // change. The value stays while the protocol reports no inputs.
    void SetSimulatedDIn(int channel, bool value);
    // Signal 0 to 99.
    void SetGlobalSignal(int number, bool value);

    // ---- program control (console, CRI, Modbus, PLC interface, shutdown) ----
    // Loads and starts of the motion program follow one another in the order
    // asked for: a load waits for the loads asked for before it, a start for
    // the loads asked for before it, each at most the interpreter's load wait
    // (IPO::m_LoadWait, 15 s) from its request.

    // What a user's load came to.
    enum class ProgramLoad {
        Loaded,  // the program is loaded
        Failed,  // refused or failed: nothing changed;
                 // the reason has been logged and shown as a display and server message
        Folder,  // the name ends in "/": only the browser's folder changed
        Queued,  // (LoadWait::None) the load has taken its place in line
    };
    enum class LoadWait {
        UntilEnded, // returns once the load has ended (a CRI reader)
        None,       // returns at once (the console, the Modbus server)
    };
    // A user's load of the motion program (CRI, console, Modbus): a name
    // ending in "/" changes the browser's folder; any other is loaded in
    // line while the program that is loaded stays loaded and running; once
    // the new one has loaded, the program and move-to motion stop and it
    // replaces the program, the offsets reset. A load that fails changes
    // nothing. Not on the control cycle.
    // failure, when given, receives why a load that waited failed.
    ProgramLoad LoadProgram(const std::string& name, LoadWait wait, std::string* failure = nullptr);
    // Starts the motion program unless the brake, referencing, the enabling
    // or the referenced state forbids it (first failing check told), or no
    // program is loaded ("No Program loaded", before any "Starting Program").
    // Off the control cycle it first waits, at most the load wait, for the
    // loads asked for before it (and while another changer or a stop holds
    // the interpreter for a moment); when that does not end in time the start
    // is refused with "Cannot start while loading!". True when the program
    // runs now; every refusal has been logged and shown as a display and
    // server message (the checks', "No Program loaded", the two of the wait).
    // A start that was asked while the last load before it was waiting or
    // under way is of that load's program: when the load failed it is not
    // run (its failure is the answer; logged). Never waits on the control
    // cycle (PLC interface): there a start held up by a load is handed to
    // a starter thread, as StartProgramWhenLoaded does, and false returned.
    // request.offsetsAtTop become the program offsets when the start is
    // from the first command; a resume or a running program keeps them.
    struct ProgramStart {
        // When the start was asked (IPO::AskStart then); none: now.
        std::optional<Programs::IPO::StartAsked> asked;
        std::optional<Programs::ProgramOffsets::Values> offsetsAtTop;
        // Receives why a refused start was refused (the text of its message,
        // or that the load before it failed); none: not asked for.
        std::string* refusal = nullptr;
    };
    bool StartProgram(const ProgramStart& request);
    bool StartProgram() { return StartProgram(ProgramStart {}); }
    // StartProgram for callers whose thread serves others meanwhile (the main
    // loop's console and display commands, the Modbus server): while a load
    // is under way a starter thread waits for it and starts, and this returns
    // at once; a further request while one waits joins it. Otherwise the
    // start runs on the caller's thread. asked as for StartProgram.
    void StartProgramWhenLoaded(std::optional<Programs::IPO::StartAsked> asked = {});
    // A starter thread of StartProgramWhenLoaded waits (until it starts).
    std::atomic<bool> m_deferredStartWaiting{false};
    void PauseProgram(Programs::IPO::StopReason reason);
    // Stops the program (and move-to motion); text, when given, says why in
    // its EXECEND or EXECERROR and the log instead of the reason's word.
    void StopProgram(Programs::IPO::StopReason reason, const std::string& text = {});
    void StopLogicProgram(Programs::IPO::StopReason reason, const std::string& text = {});
    void ErrorStateProgram(Programs::IPO::StopReason reason, bool stopped, const std::string& text);
    // The cycle's run-state watch: a program that paused itself gets
    // PauseProgram(PROGRAM) once. Cycle thread; never waits.
    void CheckRunStateChanged();
    // Stop, take the load's place in line, then load and start on a detached
    // loader thread that keeps the master alive (it must be held by a shared
    // pointer). Returns at once; the control cycle may call it.
    void LoadProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason);
    // A PLC trigger's program: loaded in line on a detached loader thread
    // while the program that runs goes on; once it has loaded it replaces
    // that program (stopped then, EXECEND) and is started. A load that fails
    // changes nothing; the interpreter has told why. Returns at once; the
    // control cycle may call it.
    void ReplaceProgramAndStartAsync(const std::string& name);
    // Loads on the calling thread, then starts; the interpreter's load answer.
    int LoadProgramAndStart(const std::string& name);
    void LoadLogicProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason);
    // A user's load of the logic program (CRI), on the caller's thread: the
    // file is read while the logic program that runs goes on; only a program
    // that loaded replaces it (stopped, offsets reset) and is started to run
    // over and over. Loaded or Failed (nothing changed; the reason has been
    // logged and shown). Not on the control cycle.
    ProgramLoad LoadLogicProgram(const std::string& name, std::string* failure = nullptr);
    int LoadLogicProgramAndStart(const std::string& name);
    void DeleteProgram();
    void DeleteLogicProgram();
    // The interpreters' error callback: a stopped program resets the outputs
    // to their on-error states, brake untouched.
    void IPOError(Programs::IPO* ipo, bool stopped);

    // States of m_referencingAll.
    static constexpr int REFERENCING_ALL_IDLE = 0;
    static constexpr int REFERENCING_ALL_RUNNING = 1;
    static constexpr int REFERENCING_ALL_RESTART = 2; // the cycle starts from the first entry

    // ---- members, in declaration order ----
    std::string m_robotName;
    std::string m_robotType;
    std::string m_kinematicType = "Delta";
    std::string m_protocolType = "KelmCAN";
    std::string m_robotConfigFile;
    std::shared_ptr<Timer> m_timer;
    // Says when the timer started a cycle late; the timer thread's only.
    CycleLateness m_cycleLateness;
    bool m_simulation;
    int m_velocitySetting;
    std::atomic<int> m_jogWatchdog{0};
    bool m_jogBlockedReported = false;
    float m_jogVelocityJoint = 1.0f;
    std::array<float, 3> m_jogVelocityCart{100.0f, 100.0f, 100.0f};
    std::array<float, 3> m_jogVelocityOri{30.0f, 30.0f, 30.0f};
    // The cycle's joint limits, from its kinematic (ApplyCycleLimits): set by
    // SyncJointVelData before FinishInit, by the cycle afterwards. Other
    // threads read the configuration's limits instead.
    std::array<double, JOINT_SLOTS> m_maxJointVelocity{};
    std::array<double, JOINT_SLOTS> m_maxJointAcceleration{};
    std::array<double, JOINT_SLOTS> m_maxJointAccelerationInc{};
    // The cartesian limits as last distributed; under m_limitsSyncMutex.
    double m_maxCartVelocity = 0.0;
    double m_maxCartAcceleration = 0.0;
    double m_maxCartAccelerationInc = 0.0;
    double m_maxOriVelocity = 0.0;
    double m_maxOriAcceleration = 0.0;
    double m_maxOriAccelerationInc = 0.0;
    std::array<Hardware::ExternalAxis, EXTERNAL_AXES> m_externalAxes; // guarded by m_externalAxesMutex
    std::array<std::atomic<bool>, EXTERNAL_AXES> m_externalAxisDefined{};
    std::vector<bool> m_zeroTorqueAllowed = std::vector<bool>(ZERO_TORQUE_FLAGS, false);
    std::atomic<bool> m_zeroTorqueActive{false};
    JogAccelControlJoint m_jogRampJoint;
    JogAccelControlCart m_jogRampCart;
    bool m_jogAccelActive = false;
    float m_jogAccelJoint = 90.0f;      // deg/s²
    float m_jogFastDecelJoint = 360.0f; // deg/s²
    float m_jogAccelCart = 500.0f;      // mm/s²
    float m_jogFastDecelCart = 1500.0f; // mm/s²
    float m_jogAccelOri = 45.0f;        // deg/s²
    float m_jogFastDecelOri = 180.0f;   // deg/s²
    // Filled from the scalars whenever AccelerationJog is read; until then the scalar defaults.
    std::array<float, JOINT_SLOTS> m_jogAccelPerJoint{90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 90.0f};
    std::array<float, JOINT_SLOTS> m_jogFastDecelPerJoint{360.0f, 360.0f, 360.0f, 360.0f, 360.0f,
                                                          360.0f, 360.0f, 360.0f, 360.0f};
    std::array<float, 3> m_lastTcpPosition{};
    float m_tcpSpeed = 0.0f;
    std::array<double, 3> m_variableJoints{}; // guarded by m_configFileMutex
    // Read by the CRI server's threads.
    std::atomic<bool> m_opModesActive{false};
    std::atomic<int> m_opMode{2}; // 0 not limited, 1 velocity limited, 2 no motion
    float m_manualModeMaxVel = 250.0f;
    int m_opModeDInEnableManualMotion = -1;
    int m_opModeDInAuto = -1;
    bool m_speedLimitReportArmed = true;
    static constexpr unsigned MAX_PLC_TRIGGERS = 10;
    // Reserved for all triggers at construction, so adding never moves it;
    // entries from m_plcTriggerCount on are kept for reuse. Both guarded by
    // m_plcTriggerMutex.
    std::vector<PLCTrigger::PLCInterfaceTrigger> m_plcTriggers = [] {
        std::vector<PLCTrigger::PLCInterfaceTrigger> storage;
        storage.reserve(MAX_PLC_TRIGGERS);
        return storage;
    }();
    unsigned int m_plcTriggerCount = 0;
    // A trigger's invalid channel is said once, then counted once a minute
    // (kinds: trigger index and channel; control cycle).
    static void ReportInvalidPLCChannel(const LogRateLimiter::Key* kind, std::uint64_t repeats);
    LogRateLimiter m_plcTriggerLog{&RobotMaster::ReportInvalidPLCChannel, MAX_PLC_TRIGGERS, std::chrono::minutes(1)};
    Programs::IPO::PathGenType m_pathGeneratorType = Programs::IPO::PATHGEN_01_JOINT; // "02Linear": PATHGEN_02_LINEAR
    int m_lookAhead = 3;
    float m_smoothDistCart = 100.0f;
    float m_smoothDistJoint = 10.0f;
    DataTypes::RobotState m_state;
    DataTypes::RobotState m_logicState;
    mutable PriorityInheritanceMutex m_stateLock{"the published state's lock"};
    PublicationSignal m_newStateSignal; // after each publication
    // The longest the cycle waits for m_stateLock before it leaves its
    // publication to the next tick (a copy takes microseconds).
    static constexpr std::chrono::microseconds PUBLISH_WAIT_LIMIT{500};
    DataTypes::RobotState m_publishedState;
    std::uint64_t m_publicationCount = 0; // publications so far; guarded by m_stateLock
    // The number of the tick whose read-back (step 29) the working state and
    // the published state hold: the cycle's, and the published one under m_stateLock.
    std::uint64_t m_readBackCycle = 0;
    std::uint64_t m_publishedReadBackCycle = 0;
    std::atomic<CycleObserver*> m_cycleObserver{nullptr}; // told of each publication; null for none
    std::atomic<Programs::IPO::RunState> m_lastRunState{Programs::IPO::STOPPED};
    std::atomic<bool> m_debugMode{false};
    std::string m_displayPort = "/dev/ttyO1";
    bool m_ignoreConsistencyCheck = false;
    std::string m_functionButtonRefAll = "refall";
    int m_cycleTimeMS = 200;
    // Share of the last 50 cycles' nominal time that they spent working (1 is
    // 100 %); written every 50th cycle, read by the console and the servers.
    std::atomic<float> m_cycleLoad{0.0f};
    float m_cycleBusyTime = 0.0f; // µs the cycles worked since the last statistics; cycle thread
    // Time of the last statistics run; empty before the first. Cycle thread.
    std::optional<std::chrono::steady_clock::time_point> m_lastStatisticsTime;
    int m_timingMode = 0;
    bool m_preciseTiming = false;
    std::atomic<int> m_holdCycle{1};
    std::atomic<std::uint64_t> m_holdsBegun{0};
    // How often the last hold of the cycle was released: an operation of the
    // master has talked to the hardware (see MotionBlocked).
    std::atomic<std::uint64_t> m_holdsEnded{0};
    std::array<bool, 7> m_plcLastInputs{true, true, true, true, true, true, true};
    int m_connectedCycles = 0;
    // Written by the operations and the cycle; see REFERENCING_ALL_IDLE.
    std::atomic<int> m_referencingAll{REFERENCING_ALL_IDLE};
    bool m_wasReferencing = false;
    // The cycle start of the sequence's last step; empty before the first
    // one, when the first entry's delay counts as passed.
    std::optional<std::chrono::steady_clock::time_point> m_referencingAllStepTime; // cycle thread
    int m_referencingAllJoint = 0; // cycle thread
    int m_referencingAllWait = 0;  // cycle thread
    // The sequence's last joint is with m_cycleOperations. Cycle thread.
    bool m_referencingAllJointPosted = false;
    std::atomic<bool> m_runReferencingProgramAfterRefAll{false};
    std::atomic<bool> m_referencingProgramPending{false};
    std::atomic<bool> m_enableBeforeRefAll{true};
    std::atomic<bool> m_positionLogging{false};
    std::string m_positionLogFile = "positionLog.csv";
    std::chrono::steady_clock::time_point m_positionLogStart{}; // cycle thread
    Logging::CSVLogger m_positionLogger;                          // writer thread
    // One line of the position log as the cycle takes it.
    struct PositionLogRecord {
        std::int64_t microseconds = 0; // since the log's first line
        bool opensFile = false;        // the first line of a new log
        std::array<float, 6> pose{};   // X, Y, Z (mm), A, B, C (degrees)
        std::array<float, 12> joints{}; // A1 target, A1 actual, ..., A6 actual
    };
    // Far more lines than the cycle takes between two passes of the writer.
    static constexpr std::size_t POSITION_LOG_CAPACITY = 1024;
    HandOverRing<PositionLogRecord, POSITION_LOG_CAPACITY> m_positionLog;
    // Counts the starts; the cycle begins a new log when it sees a new number.
    std::atomic<std::uint64_t> m_positionLogSession{0};
    std::uint64_t m_positionLogSessionTaken = 0; // cycle thread
    // Set by the cycle while it checks m_positionLogging and posts a line, so
    // that the end of a log waits for a line being posted.
    std::atomic<bool> m_positionLogPosting{false};
    std::mutex m_positionLogControlMutex; // serialises the starts and stops
    std::thread m_positionLogWriter;
    std::mutex m_positionLogWakeMutex;
    std::condition_variable m_positionLogWake;
    bool m_positionLogWriterEnd = false; // guarded by m_positionLogWakeMutex
    std::unique_ptr<Hardware::HardwareProtocol> m_protocol;
    // The cycle's kinematic (see the class comment).
    std::unique_ptr<Kinematic::RobotKinematic> m_kinematic;
    // The configuration from FinishInit on; guarded by m_kinematicMutex.
    std::unique_ptr<Kinematic::RobotKinematic> m_configKinematic;
    KinematicHandOver m_kinematicHandOver;
    std::uint64_t m_configVersion = 0; // guarded by m_kinematicMutex
    std::unique_ptr<Kinematic::RobotKinematic> m_memoryKinematic;
    // The JointToCart commands' copy of m_kinematic; guarded by
    // m_solveKinematicMutex, taken before m_externalAxesMutex and m_kinematicMutex.
    std::mutex m_solveKinematicMutex;
    std::unique_ptr<Kinematic::RobotKinematic> m_solveKinematic;
    Programs::ProgramMemory m_programMemory;
    Programs::IPO m_ipo{Programs::IPO::MOTION};
    Programs::IPO m_logicIpo{Programs::IPO::LOGIC};
    Programs::IPO m_moveToIpo{Programs::IPO::MOVE_TO};
    std::array<std::atomic<float>, JOINT_SLOTS> m_jogValues{};
    std::atomic<float> m_override{100.0f};
    std::atomic<MotionType> m_motionMode{ROBOT_JOINT};
    std::atomic<bool> m_brakeReleasePending{false};
    // Stored before m_brakeReleasePending is set; the cycle reads it after the flag.
    std::atomic<std::chrono::steady_clock::time_point> m_brakeReleaseTime{};
    // Written directly by the CRI server before it has the file rewritten.
    std::atomic<int> m_brakeDelayMS{500};
    std::atomic<int> m_brakeDOut{-1};
    std::atomic<int> m_eStopDIn{-1};
    std::atomic<bool> m_eStopActive{false};
    // What each output does on a reset and on an error (NoChange from
    // construction); written by the project reader and the CRI server.
    std::array<std::atomic<DOutTargetState>, DIGITAL_IO_COUNT> m_dOutOnReset;
    std::array<std::atomic<DOutTargetState>, DIGITAL_IO_COUNT> m_dOutOnError;
    int m_statisticsCounter = 0;
    // The statistics' memory per joint slot: target at the previous run, last
    // turning point, moving upwards. Cycle thread.
    std::array<float, JOINT_SLOTS> m_statisticsLastPosition{};
    std::array<float, JOINT_SLOTS> m_statisticsTurningPoint{};
    std::array<bool, JOINT_SLOTS> m_statisticsRising{};

    // Guards the configuration of the kinematic (see the class comment).
    std::mutex m_kinematicMutex;
    // JogBias of the robot configuration, for the front-panel display; empty
    // when the file gives none or one outside MIN_JOG_BIAS..MAX_JOG_BIAS.
    std::optional<int> m_jogBias;
    // Guards m_plcTriggers and m_plcTriggerCount: writers hold it, the cycle
    // only tries it and leaves the triggers alone for that tick.
    mutable std::mutex m_plcTriggerMutex;


    // ---- referencing with a program ----
    // Clears m_referencingProgramPending and starts the referencing with a
    // program for a referenced robot (refusals go to the log and the
    // clients). CRI, Modbus; not the timer thread. Empty when it started,
    // else the refusal's text.
    std::string ReferenceAllWithProgram();
    // The sequence; the cycle steps it (step 16).
    ReferencingWithProgram m_referencingWithProgram{*this};
    // The load-and-start of the motion interpreter's loader thread: pending
    // from before the thread starts until LoadProgramAndStart returns;
    // started tells whether that one passed the start checks.
    std::atomic<bool> m_loadAndStartPending{false};
    std::atomic<bool> m_loadAndStartStarted{false};

    // ---- tool (gripper) ----
    // Loads the tool of that name from "Data/Tools" (an empty name: no tool)
    // unless it is the current one, removes the loaded motion program, stops
    // a move request, and hands the tool to the kinematic, each of its copies
    // and the hardware (a bus tool's axis module). File faults are serious
    // failures. Main thread, CRI threads; never the timer thread.
    void InitGripper(const std::string& name);
    // The tool's target (0 to 100, a non-finite value ignored), only while
    // all three interpreters are stopped; otherwise nothing. Any thread.
    void SetGripperPosition(float value);
    // Open/close output of a digital tool, -1 for any other tool.
    std::atomic<int> m_toolOpenCloseChannel{-1};
    // One tool change at a time, so that every copy ends with the same tool.
    std::mutex m_toolChangeMutex;

private:
    // Steps 1 to 6 of FinishInit: operation modes, limits, kinematic copies.
    void PrepareCycle();
    // Releases the hold of construction (once).
    void ReleaseConstructionHold();
    // On the cycle's thread the protocol's operation mutex is tried once and
    // held for a whole operation: the protocol's own operations take it again
    // on this thread (the lock is recursive) and so never wait; free says
    // whether it could be had. Elsewhere nothing is held and free is true
    // (the operations lock as they go).
    Hardware::HardwareProtocol::ModuleLock HoldOperationsOnCycle(bool& free) const;
    // Steps 4 to 30 of the cycle; may throw.
    void CycleSteps();
    // The tick of a held cycle: the outputs out, the protocol's held
    // exchange, the inputs in with the emergency stop and the PLC inputs
    // evaluated. May throw; never blocks.
    void HeldExchange();
    // The start of the cycle's steps: a configuration handed over since the
    // last tick replaces every copy of the kinematic, unless one of them is
    // in use (a plan, a solve, a store operation): then the next tick tries
    // again. Never waits or allocates.
    void TakeKinematicHandOver();
    // Copies the joint limits of `kinematic` into the cycle's limits and the
    // protocol's joint velocity limits: the cycle at a tick boundary, or
    // SyncJointVelData before the cycle runs. Never waits or allocates.
    void ApplyCycleLimits(const Kinematic::RobotKinematic& kinematic);
    // Serialises SyncJointVelData; taken before every other lock of the master.
    std::mutex m_limitsSyncMutex;
    // Steps 5, 6, 21 (set-point source) and their kinematic read-back.
    void FollowZeroTorque();
    void ComputeSetPoint(bool referencedEnough);
    // One interpreter step of the motion or move-to interpreter.
    void StepMotionInterpreter(Programs::IPO& ipo);
    // Jogging, case D of the cycle.
    void JogJoints();
    void JogCartesian(MotionType mode);
    // Scales the ramped joint velocities down to the manual-mode limit.
    void LimitJointJogSpeed(double* velocities);
    // Velocity j (6 to 8) of an external axis in velocity mode from the
    // external source, clamped to its limit; whether the source had a value.
    bool TakeExternalVelocity(int slot);
    // Jogging is velocity limited (manual operation mode).
    bool IsVelocityLimited() const;
    // A hardware or brake gate of step 20 holds; the gate's reactions ran.
    bool MotionBlocked();
    // The step-29 read-back and the protocol's reports.
    void ReadBack();
    // The error text (with the master's words) and the modules' error codes
    // into the working state; while an error stop waits for its Reset, a
    // text without a fault (and codes without one) read as the stop's.
    void ReadBackErrors();
    // Cycle: a hardware error has stopped a motion (not the master's own
    // switching off): the stop is kept, with its error text, codes and
    // refusal, until a Reset.
    void LatchErrorStop(const std::string& error);
    // The answer of Reset and EnableMotors promises the next moment: returns
    // once a tick begun after the call has read the hardware back and
    // published it (with `enabled`, once that state also shows the motors
    // enabled), so that the motion gate and the start checks judge a motion
    // requested from now on by the state the operation left. Bounded: gives
    // up after ANSWER_STATE_WAIT, or when no cycle runs its steps for three
    // cycle times and a slack (held, or no timer). Returns at once on the
    // cycle's thread. Any other thread; waits on the publications.
    void AwaitStateReadBack(bool enabled);
    // Reset's own steps, off the cycle (on it Reset hands them to the worker).
    bool ResetHeld();
    static constexpr std::chrono::milliseconds ANSWER_STATE_WAIT{1000};
    // In a serious failure: a running program or move request ends at once
    // with its error (EXECERROR) naming the failure; a jog then held waits for
    // the next Reset and its release. Cycle.
    void EndMotionInSeriousFailure();
    // While the protocol's reader of the bus is late (HardwareProtocol::
    // m_ReaderLate): the motion is stopped as a program stop stops it,
    // braked along its path under a motion stop of the cycle's own; a
    // program or move request running meanwhile ends with its error
    // (EXECERROR) naming the late reader, a held jog moves again only once
    // released. The stop ends once the reader has caught up and the
    // set-point stands. Cycle.
    void StopForLateReader();
    // Whether the robot is in motion for the protocol's watch of its reader:
    // a program, move request or jog runs, or the set-point has not stood
    // still yet. Cycle.
    bool InMotion() const;
    // The jog after an error stop (see m_jogGate): true while it may not
    // move; a jog value back at zero opens it once a Reset has run. Cycle.
    bool JogGateClosed(bool jogRequested);
    // In a serious failure: the error text and codes read back into the
    // published state, which is not published anew (no waiter wakes).
    void ShowErrorsInSeriousFailure();
    // In a serious failure, while the link is open: the held exchange (SYNC
    // and each drive held where it stands) and the protocol's stop and close
    // started (PostStopAndClose), or asked of the main loop. Cycle.
    void ExchangeInSeriousFailure();
    // The end named in the protocol's lines of the serious failure's close.
    static constexpr const char* SERIOUS_FAILURE_END = "a serious failure";
    // The nine jog values now.
    std::array<float, JOINT_SLOTS> JogValues() const;

    // A serious failure: the reason to the state singleton, then operation mode 1.
    static void RaiseSeriousFailure(const std::string& reason);
    // Fault n of ReadConfigFile: the FATAL line, the reason; returns n.
    static int ConfigFault(int number, const std::string& line, const std::string& reason);
    // The sections of ReadConfigFile after the mandatory ones.
    void ReadBrake(const tinyxml2::XMLElement* robot);
    void ReadEStopMonitoring(const tinyxml2::XMLElement* robot);
    void ReadSettings(const tinyxml2::XMLElement* robot);
    void ReadPathGeneration(const tinyxml2::XMLElement* robot);
    void ReadVelocities(const tinyxml2::XMLElement* robot);
    void ReadAccelerationJog(const tinyxml2::XMLElement* robot);
    void ReadZeroTorque(const tinyxml2::XMLElement* robot);
    void ReadVariableJoints(const tinyxml2::XMLElement* robot);
    // Steps 9 to 12 of Init: kinematic and protocol; false after a failure.
    bool BuildKinematic(const std::string& robotName, const std::string& robotType, const std::string& path);
    bool BuildProtocol(const std::string& path);
    // The protocol of Init's fallback after a configuration fault.
    std::unique_ptr<Hardware::HardwareProtocol> FallbackProtocol() const;

    std::atomic<bool> m_constructionHoldReleased{false};
    // Set by the cycle in a serious failure, served by ServeDisconnectRequest.
    std::atomic<bool> m_disconnectRequested{false};
    // Cycle start of the running tick (the state singleton's clock).
    std::chrono::steady_clock::time_point m_cycleStart{};
    // Requests of other threads for the cycle.
    static constexpr int RESET_JOINT_RAMP = 1;
    static constexpr int RESET_CART_RAMP = 2;
    std::atomic<int> m_jogRampResetRequest{0};
    std::array<std::atomic<float>, EXTERNAL_AXES> m_requestedExternalVelocities{};
    std::atomic<bool> m_externalVelocitiesPending{false};
    ExternalJointVelocitySource m_noExternalVelocities;
    std::atomic<ExternalJointVelocitySource*> m_externalVelocitySource{&m_noExternalVelocities};
    std::function<void(Programs::ProgramMemory&)> m_programMemoryUpdateHook;
    // The user frame of the base jog; kept while the registry is busy.
    DataTypes::UserFrame m_jogFrame;
    // Guards the external-axis records; the cycle never takes it.
    mutable std::mutex m_externalAxesMutex;
    std::array<std::atomic<int>, EXTERNAL_AXES> m_externalAxisMotionMode{};
    // One writer of the robot configuration file at a time.
    std::mutex m_configFileMutex;

    // ---- robot operations and program control ----
    // Changes of the working state's velocities that other threads hand to
    // the cycle, applied in order at the start of its next exchange.
    enum class VelocityStep : unsigned {
        Reset = 1,   // all nine velocities 0
        Save = 2,    // E1 to E3 into the saved velocities
        Restore = 3, // the saved velocities back, the saved ones 0
    };
    // ResetVelocities on the cycle thread; elsewhere the external source is
    // reset at once and the working state's velocities by the cycle.
    void ResetVelocitiesFromAnyThread();
    // On the cycle applied at once; elsewhere handed to the cycle, which
    // applies it at its next tick (held or not). Never lost: when the
    // hand-over is full (the cycle stands), the waiting changes and this one
    // are applied here, in order, with the working state held (it may wait
    // for it).
    void RequestVelocityStep(VelocityStep step);
    void ApplyVelocityStep(VelocityStep step);
    // The velocity steps posted since the last take, in order: the cycle,
    // or a poster holding the working state.
    void TakeVelocitySteps();
    // The brake output is configured and low.
    bool BrakeApplied();
    // Level of an output as the cycle will send it next; any thread.
    bool OutputIsHigh(int channel);
    // Hands an output level to the cycle; any thread, never waits.
    void SetOutput(int channel, bool high);
    // The working state for a holding operation's writes: m_workingStateMutex,
    // or nothing on the cycle thread, which owns the state.
    std::unique_lock<std::mutex> LockWorkingState();
    // With the working state held (LockWorkingState): its last joints and its joints become
    // `joints`; a kinematic refusal is logged as "Error: Could not set joints
    // during <operation>: <text>" and the operation goes on.
    void RestartKinematicAt(const std::array<float, JOINT_SLOTS>& joints, const char* operation);
    // Applies the brake and lets a running cycle transmit it before the
    // modules lose power: returns once a cycle that started after the write
    // has sent its set-points, after about two cycle times at most, or at
    // once while the cycle is held, when none runs or when the robot has no
    // brake output. On the cycle thread it
    // hands the working state's outputs to the protocol and has them sent at
    // once (SendDigitalOutputsNow), never waiting for a cycle.
    void ApplyBrakeBeforeDisable();
    void WaitForOutputsSent();
    bool EmergencyStopDetected() const;
    void ApplyOutputTargetStates(const std::array<std::atomic<DOutTargetState>, DIGITAL_IO_COUNT>& states);
    void StopMotionForReferencing();
    void StopReferencingAll();
    // Cycle steps 15 (reference-all sequence), 17 (delayed brake release)
    // and 26 (emergency-stop input).
    void StepReferencingAll();
    // ReferenceJoint(axis, name) and ReferenceJoint(int), with the brake
    // check left to a caller that has made it (the cycle's sequence).
    void ReferenceAxis(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name, bool checkBrake);
    void ReferenceSequenceJoint(int index, bool checkBrake);
    // The sequence's end: idle (unless restarted meanwhile), and the
    // referencing program's start when one is pending.
    void EndReferencingAll();
    void ReleaseBrakeWhenDue();
    void WatchEmergencyStop();
    // Cycle steps 7 (position log), 14 (operation modes), 18 (a new error
    // text), 24 (PLC interface outputs), 27 (PLC interface inputs), 28 (PLC
    // triggers) and the statistics of step 32. Cycle thread.
    void WritePositionLog();
    // The position log's writer thread, and its end (m_positionLogControlMutex held).
    void RunPositionLogWriter();
    void EndPositionLog();
    void UpdateOperationMode();
    void HandleErrorText();
    void WritePLCOutputs();
    void EvaluatePLCInputs();
    void EvaluatePLCTriggers();
    // stateOwned: the tick holds m_workingStateMutex.
    void RunStatistics(bool stateOwned);
    // One PLC interface input's rising edge (index into m_plcLastInputs).
    void ActOnPLCInput(std::size_t input);
    // A reset asked for by an operation-mode change that waits for the module lists.
    bool m_opModeResetPending = false;
    // PauseProgram's steps; the caller is serialised with the run-state watch.
    void PauseWatched(Programs::IPO::StopReason reason, bool wasRunning);
    // replacing: the program loaded stays (and runs) until the new one has
    // loaded (IPO::LoadProgramInPlace).
    int LoadAndStart(Programs::IPO& ipo, const std::string& name, bool logic, const Programs::IPO::LoadPlace& place,
                     bool replacing = false);
    // False when no loader thread could be started (logged; the place is given up).
    bool StartLoader(const std::string& name, bool logic, const Programs::IPO::LoadPlace& place,
                     bool replacing = false);
    // StartProgram without the wait: the checks, then the interpreter's
    // Start; whether the program runs now.
    // refusal, when given, receives the text of a refusal's message.
    bool StartProgramChecked(const Programs::ProgramOffsets::Values* offsetsAtTop = nullptr,
                             std::string* refusal = nullptr);
    // The tool's share of the operations: run state 1 of all three interpreters.
    bool AllInterpretersStopped() const;
    // A new target of the tool (0 to 100, taken at once): on the cycle thread
    // it is set at once, from other threads it is a request the cycle takes
    // at its next start. channel -1: any tool; else only a digital tool whose
    // open/close output it is.
    void RequestToolTarget(float value, int channel);
    // Cycle: the tool target requested since the last tick.
    void TakeToolTargetRequest();
    void ApplyToolTarget(float value, int channel);
    // A digital tool's open/close output is set by hand or by a reset: the
    // tool follows (100 high, 0 low) while all interpreters are stopped.
    void DriveToolFromOutput(int channel, bool high);
    // Cycle steps 21 (a program's gripper value becomes the target), 23 (the
    // tool's step) and 24 (a digital tool's outputs); the cycle holds the kinematic.
    void TakeToolTarget();
    void StepTool();
    void WriteGripperOutputs();
    // The error text of the working state on the cycle thread, else of the published state.
    std::string ErrorTextNow() const;

    // Held by the cycle's exchange and publication (it only tries it: busy,
    // the tick is skipped or the last record published again) and by the
    // operations of other threads while they write the working state.
    std::mutex m_workingStateMutex;
    LevelHandOver<DIGITAL_IO_COUNT> m_outputHandOver;
    LevelHandOver<DIGITAL_IO_COUNT> m_simulatedInputHandOver;
    LevelHandOver<GLOBAL_SIGNAL_COUNT> m_globalSignalHandOver;
    std::mutex m_zeroTorqueMutex;
    // Serialises PauseProgram with the cycle's run-state watch (which only tries it).
    std::mutex m_runStateMutex;
    CycleRequestQueue m_velocitySteps;
    // Exchanges of the cycle: ticks started, the number of the last tick that
    // sent its set-points and when (steady clock, ns since its epoch).
    std::atomic<std::uint64_t> m_cycleStarts{0};
    std::atomic<std::uint64_t> m_lastSetPointCycle{0};
    std::atomic<std::int64_t> m_lastSetPointTime{0};
    // The tool target requested by other threads: bit 63 set while one
    // waits, bits 32 to 62 the channel + 1, bits 0 to 31 the value's bits.
    std::atomic<std::uint64_t> m_toolTargetRequest{0};

    // ---- motion stop (see BeginMotionStop) ----
    // Cycle: the braking step of a motion stop in place of the set-point
    // sources (step 21).
    void BrakeToStandstill();
    // Cycle, after the read-back: the step from the set-point sent to the new
    // one, standstill and the motion stop's progress.
    void TrackSetPointStep(const std::array<float, JOINT_SLOTS>& sent, bool stopping, std::uint64_t cycleNumber);
    // The operations that restart the set-point elsewhere (reset, zeroing,
    // home position) say so: the cycle does not take the jump for a motion step.
    void MarkSetPointRestarted() { m_setPointRestarted.store(true); }
    // Cycle: the set-point becomes the measured joints (a module moved by
    // itself, see HardwareProtocol::m_SetPointRestarts), with the kinematic,
    // the jog ramps and a paused motion restarting from there.
    void RestartSetPointAtMeasured();
    // Stops the motion program (its error state, USER), the move-to request
    // and the jog ramps, clears the velocities. Any thread.
    void StopMotionSources();
    // On the cycle's thread: hands `operation` to m_cycleOperations and
    // returns true. For a Reset or Enable while the set-point moves the cycle
    // takes a motion stop, which the worker releases once the operation has
    // run (the operation itself waits for the standstill, as it does for any
    // caller).
    // Between ticks (a thread that drives tick() itself) an operation of a
    // standing robot with nothing handed over before it runs in place: false.
    // Elsewhere false. A full queue drops the operation with an ERROR line.
    // Never waits or allocates.
    bool HandToCycleOperations(CycleOperationWorker::Operation operation, bool withProgram = false);
    // In a serious failure: logs that `operation` can not run, with the reason; true then.
    bool RefusedInSeriousFailure(const char* operation) const;
    // A serious failure the protocol's own, that a reset ends (another
    // master's frame on the bus): the link closes (its drives stopped first),
    // the failure is cleared and the bus started anew; true then, unless the
    // start heard the other master again (the failure stands). Blocks until
    // the bus start has ended; never on the cycle.
    bool EndProtocolFailure();
    // The worker's side: runs the operation as any caller's call would, then
    // releases the motion stop the cycle took for it.
    void RunCycleOperation(const CycleOperationWorker::Request& request);
    void FinishCycleOperation(const CycleOperationWorker::Request& request);
    // Makes the protocol's short error text the master's: while the master
    // has switched the motors off, drives that still report
    // "operation_enabled" read "switched_on", as drives that followed the
    // disable do; an error stop that waits for its Reset shows its own
    // error (and, given `codes`, its joint codes) in their place; then the
    // master's own words (AddRMErrorCodes). In place. True when the text
    // before the stop's showed the drives enabled without an error. Cycle thread.
    bool AddMasterErrorWords(std::string& errorText, MotionGate::ErrorCodes* codes = nullptr);
    // Its first part: the text of drives that followed the disable.
    void AddSwitchedOffWords(std::string& errorText) const;
    std::atomic<int> m_motionStops{0};
    // Numbers of the last tick that ran under a motion stop, and of the last
    // one that had kept the set-point still for STANDING_TICKS ticks.
    std::atomic<std::uint64_t> m_motionStopCycle{0};
    std::atomic<std::uint64_t> m_motionStoodCycle{0};
    std::atomic<bool> m_setPointStanding{true};
    std::atomic<bool> m_setPointRestarted{false};
    // The protocol's m_SetPointRestarts the cycle last restarted its set-point for (cycle thread).
    std::uint64_t m_setPointRestartsSeen = 0;
    // Why motion is refused now: the error stop that waits for its Reset
    // (latched by the cycle, cleared by Reset), the motors the master
    // switched off, the drives' last read-back.
    MotionGate m_motionGate;
    // Resets under way (ResetHeld): the cycle latches no error stop meanwhile.
    std::atomic<int> m_resetsUnderWay{0};
    // The last read-back found the modules without a fault and showed the
    // latched stop's text in its place: the cycle drives as on a clean
    // read-back (the motion requests are refused until the Reset, and a
    // held jog waits for it), so that set-points follow the drives as they
    // report again and none is stepped.
    std::atomic<bool> m_errorStopMasksClean{false};
    // Cycle: a motion stopped by a hardware error holds its set-point at the
    // reported joints until the error is gone (MotionBlocked).
    bool m_errorStopHeld = false;
    // Cycle: the last tick's hardware gate found no error (an error that
    // arises then stops a motion under way, one that stood already refuses it).
    bool m_hardwareGateOpen = false;
    // Cycle: m_holdsEnded as the hardware gate and the read-back last saw
    // it. An operation's hold ended since closes the gate, in both places
    // (the gate may judge a read-back from before the operation): what its
    // hardware calls left (a reset's drives not enabled, an enable's walk)
    // is the master's own doing, not a drive's, until a read-back after it
    // without an error.
    std::uint64_t m_holdsEndedSeen = 0;
    std::uint64_t m_holdsEndedReadBack = 0;
    void CloseHardwareGateAfterHold(std::uint64_t& seen);
    // A jog held through an error stop does not resume by itself: the cycle
    // closes the gate when an error stop ends a motion or a held jog
    // (JOG_AWAITS_RESET; a late reader JOG_AWAITS_RELEASE), Reset moves it on
    // to JOG_AWAITS_RELEASE, and a tick that sees every jog value at zero
    // opens it. Cycle and Reset's thread.
    static constexpr int JOG_OPEN = 0;
    static constexpr int JOG_AWAITS_RESET = 1;
    static constexpr int JOG_AWAITS_RELEASE = 2;
    std::atomic<int> m_jogGate{JOG_OPEN};
    // Cycle: the motion stop StopForLateReader holds.
    bool m_lateReaderStop = false;
    // Cycle: the last set-point step per slot and the ticks it has stood.
    std::array<float, JOINT_SLOTS> m_setPointStep{};
    int m_standingTicks = STANDING_TICKS;
    // The joints' acceleration limits (per s²) for the braking, copied with
    // the other limits; the cycle reads them lock-free.
    std::array<std::atomic<float>, JOINT_SLOTS> m_stopAcceleration{};
    // The velocity limits (per s) likewise: a step faster than these is a
    // jump to a new set-point (start-up, a configuration), not motion.
    std::array<std::atomic<float>, JOINT_SLOTS> m_stopVelocity{};
    // Cycle thread: tick() runs (the operations it asks for are handed over).
    bool m_inCycleSteps = false;
    // Runs the operations the cycle asks for; last, so that it stops first.
    // The destructor stops it once the timer has stopped.
    CycleOperationWorker m_cycleOperations{[this](const CycleOperationWorker::Request& request) {
                                               RunCycleOperation(request);
                                           },
                                           [this](const CycleOperationWorker::Request& request) {
                                               FinishCycleOperation(request);
                                           }};
};

} // namespace Velkor
