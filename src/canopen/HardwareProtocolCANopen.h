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
#include <string>
#include <vector>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/CanOpenHeartbeatProducer.h"
#include "canopen/CanOpenModule.h"
#include "canopen/CanOpenSyncRecord.h"
#include "canopen/CanOpenDriveWorkers.h"
#include "canopen/CanOpenWorker.h"
#include "canopen/DigitalIOModuleCanOpen.h"
#include "canopen/HardwareProtocolCANopenPDO.h"
#include "canopen/HardwareProtocolCANopenSDO.h"
#include "foundation/LogRateLimiter.h"
#include "foundation/PriorityInheritanceMutex.h"
#include "hardware/HardwareProtocol.h"

namespace tinyxml2 {
class XMLElement;
}

namespace Velkor::Hardware {

class CanOpenDriveWalk;
class CanOpenProtocolTestSeam;

// The hardware protocol that makes the controller the CANopen master of a bus
// of CiA 402 servo drives (one per joint) and CANopen digital I/O nodes.
//
// Locking: the working module lists (robotAxes, externalAxes, dioModules)
// change only under the base's recursive m_ModuleMutex. After each change
// UpdateIdMap publishes one immutable snapshot of the three lists and the
// node-ID map (GetModuleLists, behind a mutex held only to copy or swap one
// pointer). The CAN receive thread, the accessors, the counts, the reports
// and the protocol's own walks read a snapshot and never wait for a change;
// a module taken from a snapshot stays alive as long as it is held. The
// control cycle keeps its own copy of the snapshot and never waits for it.
//
// Drives: each drive has one owner on the control cycle (CanOpenDrive, its
// AxisModuleCanOpen::Owner) that decides at every tick what may be sent to
// it. A tick (SetJoints, ExchangeWhileHeld) runs the bus-wide checks, then
// each drive's owner, then the I/O images and the polls; what takes longer
// than a tick (walks, halts, set-ups, homing) is a request to the worker or
// an operation off the cycle.
//
// Node IDs: every module of the protocol has a node ID of its own (1 to
// 127); a configuration change that would give two modules one node ID is
// refused (see AddExternalJoint).
class HardwareProtocolCANopen : public HardwareProtocol {
public:
    using AxisList = std::vector<std::shared_ptr<AxisModuleCanOpen>>;
    using DIOList = std::vector<std::shared_ptr<DigitalIOModuleCanOpen>>;
    static constexpr std::size_t ID_MAP_SIZE = 128;
    using IdMap = std::array<std::shared_ptr<CanOpenModule>, ID_MAP_SIZE>;
    // The waits of bus start-up, enabling and homing; the default sleeps the calling thread.
    using SleepFunction = std::function<void(std::chrono::microseconds)>;

    // The module lists and the node-ID map at one moment; never changed once published.
    struct ModuleLists {
        AxisList robot;
        AxisList external;
        DIOList dio;
        IdMap idMap;

        // The module with that node ID, or null (any number).
        std::shared_ptr<CanOpenModule> Find(int nodeId) const;
        // Calls f(axis) for the robot axes, then the external axes.
        template <typename F>
        void ForEachAxis(F&& f) const
        {
            for (const AxisList* list : {&robot, &external})
                for (const std::shared_ptr<AxisModuleCanOpen>& axis : *list)
                    f(axis);
        }
    };

    // The drive states the master steers; lower is worse (the error report's order).
    enum ControlWordStatus : int {
        fault = 0, // also fault reaction active and every state the master can not steer
        quick_stop_active = 1,
        switch_on_disabled = 2,
        ready_to_switch_on = 3,
        switched_on = 4,
        operation_enabled = 5,
    };

    // NMT command specifiers.
    enum NMTFunction : std::uint8_t {
        ENTER_OPERATIONAL = 0x01,
        ENTER_STOP = 0x02,
        ENTER_PREOPERATIONAL = 0x80,
        RESET_NODE = 0x81,
        RESET_COMMUNICATION = 0x82,
    };

    // The serious failure another master's frame on the bus sets.
    static constexpr const char* ALIEN_FRAME_FAILURE = "79 alien CAN msg";
    static constexpr int MIN_NODE_ID = 1;
    static constexpr int MAX_NODE_ID = 127;
    // Robot joints the robot state has slots for.
    static constexpr int MAX_ROBOT_JOINTS = 6;
    // Largest GapMS and SyncGapMS: both are waits inside the control cycle.
    static constexpr float MAX_GAP_MS = 1000.0f;

    // Installs ReceiveCallback in the link; sends nothing. The link must not
    // be null (std::invalid_argument).
    HardwareProtocolCANopen(std::shared_ptr<CANInterface> link, AxisModuleCanOpen::CANopenProfile profile);
    // Clears its receive callback from the link first (another owner's
    // stays); sends nothing.
    ~HardwareProtocolCANopen() override;

    // ---- overrides, in slot order ----
    std::shared_ptr<AxisModule> GetRobotAxis(unsigned index) override;
    std::shared_ptr<AxisModule> GetExternalAxis(unsigned index) override;
    std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned index) override;
    unsigned GetRobotAxisCount() const override;
    unsigned GetExternalAxisCount() const override;
    unsigned GetDigitalIOModuleCount() const override;
    // Stores name and type, then reads the configuration file.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& configFile) override;
    // Node IDs outside 1..127, a gear scale of 0 or not finite, a fourth
    // external axis and a node ID of another module are refused (logged,
    // nothing changes); before the first Connect a node ID of another module
    // is a configuration failure. Disables enabled motors before a change.
    void AddExternalJoint(const ExternalAxis& axis, int index) override;
    void AddDIOModule(CanId id, int index) override;
    void RemoveExternalJoint(int index) override;
    void RemoveDIOModule(int index) override;
    void Connect() override;
    // Connect on the protocol's worker, `delay` from now: bus start waits
    // for every node's answers, which its caller (the main loop) must not.
    void StartConnect(std::chrono::milliseconds delay) override;
    bool Connecting() const override;
    // Another master's frame on the bus ("79 alien CAN msg"): a reset takes the bus back.
    bool EndsWithReset(const std::string& seriousFailReason) const override;
    // Stops every drive that reports operation enabled first (StopDrives),
    // then closes the link; on the cycle both are handed to the worker.
    void Disconnect() override;
    // Every drive that reports operation enabled walked down by its owner's
    // escalating stop (control word, NMT stop, named), again for each that
    // reports it before the close, whoever powered it; in a serious failure
    // every node is stopped by NMT then. The cycle's exchange, the master's
    // heartbeat and the reading of every frame go on until the link closes;
    // the line that closes it names the drives last seen off and those
    // still reporting operation enabled. No Enable queued runs after it.
    // `why` (a literal) names the end. Blocks its caller; never on the cycle.
    void StopAndClose(const char* why) override;
    // StopAndClose on the worker, ahead of the queued requests (once while
    // it is under way); true. Any thread; never blocks.
    bool PostStopAndClose(const char* why) override;
    bool GetConnectionStatus() const override;
    void GetError(std::string& text, std::string& shortText) override;
    void GetErrorCodes(std::array<JointErrorCode, REPORT_SIZE>& codes) override;
    void ResetError() override;
    // Walks the drive out of operation, sets it up for its homing method,
    // enables it and starts the run; each step waits for the state the drive
    // reports, each set-up write for its answer. A step not reached, a write
    // refused or a start the drive does not take (within 1 s) ends the
    // referencing with a line naming node and cause (homingState
    // HOMING_FAILED). Blocks its caller (handed to the worker on the cycle).
    void ReferenceSingleJoint(std::shared_ptr<AxisModule> axis) override;
    void ReferenceReset() override;
    void EnableMotors(bool enable) override;
    bool EnableRefused() const override;
    bool IsMotorsEnabled() override;
    void SendSync() override;
    // A held tick: the supervision of the exchange, each set-up drive held
    // where it stands (by PDO), the outputs, the SYNC and the polls; no
    // set-point of the master and no control word. Never blocks or allocates.
    void ExchangeWhileHeld() override;
    // The exchange of a tick with the master's set-points: the watchdogs and
    // set-ups, each drive's owner (power, supervision and halt, then the
    // set-points: every drive of the robot driven, or none), the I/O images,
    // the retries of refused set-points and the polls. Control cycle; never
    // blocks, no allocation (but a log line or a request to the worker).
    void SetJoints(const DataTypes::RobotState& state) override;
    void GetJoints(DataTypes::RobotState* state) override;
    // Runs homing method 35 on the drive and waits (asking, at most 1 s) for
    // it to report homing attained in homing mode; only then is the joint
    // referenced. Each set-up write must be answered: a refused or unanswered
    // one ends it before the drive is enabled or started (no motion), logged
    // with node and object, and counts in SetToZeroFailures. A drive that
    // stood below operation enabled is walked back to switched on. Blocks
    // its caller (handed to the worker on the cycle).
    void SetToZeroPos(std::shared_ptr<AxisModule> axis) override;
    void SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs) override;
    void GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const override;
    void SendDigitalOutputsNow() override;
    bool IsCANopen() const override;
    std::optional<CANopenDriveStatus> GetCANopenDriveStatus(const AxisModule& axis) const override;
    // Set-to-zero runs that did not set their joint to zero, since construction.
    unsigned SetToZeroFailures() const override;
    // Every drive to switched on or below, whatever its firmware (the orderly
    // shutdown); the motors stay off. Blocks its caller.
    void SwitchOffDrives() override;
    std::string OperationFailure() const override;

    // ---- configuration and state ----
    // Reads the CANopen part of the robot configuration file. Failures are
    // logged and set the serious failure; nothing is thrown.
    void ReadConfigFile(const std::string& path);
    // The lists as last published; never waits for a change. On the control
    // cycle's thread the cycle's own copy (CycleModuleLists): the cycle never
    // waits for a reader that holds the lists.
    std::shared_ptr<const ModuleLists> GetModuleLists() const;
    // Replaces the waits (tests record them). Call before use.
    void SetSleepFunction(SleepFunction sleep);

    // ---- members ----
    const AxisModuleCanOpen::CANopenProfile profile;
    HardwareProtocolCANopenSDO sdo;
    HardwareProtocolCANopenPDO pdo;
    // Working lists, under m_ModuleMutex; readers use GetModuleLists.
    AxisList robotAxes;
    AxisList externalAxes;
    DIOList dioModules;
    std::atomic<bool> UsePDOs{true};
    std::atomic<int> CycleTimeMS{20};
    std::atomic<float> GapMS{0.0f};
    std::atomic<float> SyncGapMS{0.0f};
    std::atomic<std::int64_t> lastReceiveTime{0}; // process-clock ticks at the last frame from a known node
    std::atomic<int> receiveTimeoutCount{0};
    int pollCounter = 0;              // control cycle only
    unsigned statusRequestIndex = 0;  // control cycle only
    std::atomic<bool> AllowAlienMessages{false};

private:
    friend class CanOpenDrive;
    friend class CanOpenDriveWalk;
    friend class CanOpenProtocolTestSeam;

    // ---- configuration ----
    // Rebuilds the node-ID map from the working lists and publishes them with
    // it (takes the module mutex). Of two modules with one node ID the later
    // in module order owns the entry.
    void UpdateIdMap();
    // firstInput/firstOutput of the I/O modules: 0 for the first, then each
    // previous one's plus its counts (caller holds the module mutex).
    void ReconfigureDIONumbers();
    // Switches the motors off, logging `message` at INFO first, when they are on.
    void DisableIfEnabled(const std::string& message);

    // ---- drive state machine ----
    // The names "fault" ... "operation_enabled"; "unknown" for other values.
    static const char* ControlWordStatusToString(ControlWordStatus status);
    // "fault" and "fault_reaction_active" 0, ..., "operation_enabled" 5; any other text 0.
    static ControlWordStatus ControlWordStringToStatus(const std::string& name);
    // The same for a decoded drive state (no text copied).
    static ControlWordStatus ControlWordStatusOf(AxisModuleCanOpen::DriveState state);
    // One transition by control word(s) to 0x6040; false (logged, nothing
    // sent) for a pair that is no transition. The two writes of the fault
    // reset and of the quick-stop reset go out one after the other (the
    // drive's SDO server takes them in order). Never waits. The last word
    // sent goes to *written when given.
    bool SetControlWordApplyState(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus from,
                                  ControlWordStatus to, unsigned* written = nullptr);
    // Walks the drive from the state it reports now to the target, one
    // transition at a time (CanOpenDriveWalk); each step waits (at most
    // GetStateStepTime) until the drive reports, by its answer or its
    // transmit PDO, the state its control word asks for. True when it did to the end; false,
    // with an ERROR line naming the node and the state it reports, for a
    // step it did not follow (the walk stops there) or an invalid change.
    // Blocks its caller; never on the cycle.
    bool SetControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus target);
    // Asks the drive for its status word and waits (at most GetStateStepTime)
    // for the answer, which shows every control word written before;
    // false, logged, when none came. Blocks its caller; never on the cycle.
    bool ReadStateFresh(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // SDO write of the control word; the drive keeps it in controlWord.
    // Queued and stored under the drive's controlWordMutex (waits only for
    // another writer's queueing: a control word is never an awaited
    // request); not for the cycle, which only tries it.
    void SendControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned value);
    // The same for the last control word with the bits of `clear` cleared
    // and those of `set` set, read under that mutex too.
    // `tryOnly`: the mutex is only tried (the cycle); false, nothing sent, when it is busy.
    bool ChangeControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned clear, unsigned set,
                           bool tryOnly = false);
    // "FIR-v1650" in the drive's software version.
    static bool IsOlderFirmware(const AxisModuleCanOpen& drive);
    // Busy-waits GapMS when it is above 0.
    void WaitCycleGap();
    // ReferenceSingleJoint and SetToZeroPos from their locking step on:
    // hold the module mutex throughout (sleeps included).
    void RunReferenceSingleJoint(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void RunSetToZeroPos(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // ResetError on its caller.
    void RunResetError();
    // After a bus start for nodes that answered twice: waits (bounded) until
    // each is named again or has answered the SYNCs that show it single. Blocks.
    void AwaitSingleVerdict(const std::vector<std::shared_ptr<CanOpenModule>>& modules);
    // The walks of EnableMotors, on the caller.
    void RunEnableMotors(bool enable);
    // Waits until the worker has run every queued request (tests).
    void WaitForWorker() { m_Worker->WaitIdle(); }

    // ---- status polling (SDO upload requests; answers arrive on the receive thread) ----
    void RequestStatusWord(const std::shared_ptr<const AxisModuleCanOpen>& drive);
    void RequestStatusWord();    // every axis, 3 ms after each
    void RequestControlWord();   // every axis, 3 ms after each
    void RequestActualProfiles(); // every axis not reporting by PDO (ReportsByPdo), 5 ms after the last
    // The drive's transmit PDO 1 brought its status word and mode display
    // within the last `cycles` cycle times (it reports every SYNC). Any thread.
    bool ReportsByPdo(const AxisModuleCanOpen& drive, std::chrono::steady_clock::time_point now,
                      int cycles = 3) const;
    void RequestPosition();      // every drive, GapMS busy after each axis
    void RequestPosition(const std::shared_ptr<const AxisModuleCanOpen>& drive);
    void RequestTemperatures();
    void RequestCurrents();
    // Requests the supply voltages (without PDOs) and sets m_SupplyVoltage
    // (mV) from the mean of the stored ones above 0.1 V.
    void ReadVoltagePower();
    void RequestErrorsErrorCount();
    void RequestErrorsErrorRegister();
    // The polls of one exchange (control cycle, at the end of SetJoints):
    // without PDOs one drive's status word, then by the poll counter
    // (20 positions, 40 temperatures, 60 currents, 80 error counts, 100 error
    // registers; with PDOs only 80), and after 120 the supply voltage.
    void PollStatus();

    // ---- network management ----
    // "ENTER_OPERATIONAL", ..., "UNKNOWN" for other values.
    static const char* NMTFunctionToString(int function);
    // Logs and sends the NMT frame (node 0: all nodes), then sleeps 50 ms;
    // true when the link took it. While the link closes (CloseUnderWay) only
    // a stop goes out: any other command is not sent (false, no pause).
    bool SendNMT(CanId node, NMTFunction function);
    // Writes the parameters of the robot type's "CANopenParameter.xml" to
    // the nodes and asks the drives for the homing and limit objects. A
    // missing file is logged; an unreadable one sets the serious failure.
    // `onlyNode` above 0: that node's parameters and drive alone (a node set
    // up on a running bus).
    void InitCANopenParameterFile(const std::string& robotType, int onlyNode = 0);
    // Every I/O node with a node ID (takes the module mutex).
    void InitProfileIO();
    // InitDigitalIO for a node with a node ID; takes no lock.
    void InitProfile(const std::shared_ptr<DigitalIOModuleCanOpen>& node);
    // Asks for the node's group counts and, with PDOs, maps its PDOs once
    // both counts have arrived (at most 8 groups each). Sleeps.
    void InitDigitalIO(const std::shared_ptr<DigitalIOModuleCanOpen>& node);

    // ---- set-up of nodes on a running bus ----
    // A node is driven only once its set-up is confirmed: every write its
    // motion depends on (heartbeat time, transmit PDO 1 and receive PDO 1
    // communication and mapping, operation mode) answered (an abort or no
    // answer fails it: the node is lost, logged with the node and the
    // object), then its first transmit PDO 1 (without PDOs: a position
    // answer) received after that, with the mode display showing the mode
    // set up. Until then the cycle sends no set-point and no outputs, and
    // Enable and Reset leave every drive below operation enabled, naming the
    // node. The maker's objects (transmit PDOs 2 and 3, 0x3202, 0x3243,
    // 0x3701, 0x6082) are written as well, but a drive without them is set
    // up all the same: one WARN line per object, that PDO left off.
    //
    // Each request of a set-up is bounded on its own: SDO_ANSWER_TIME for its
    // answer, then once more after sending it again; the set-up waits for it
    // before the next (a node's SDO server takes one request at a time).
    static constexpr std::chrono::milliseconds SDO_ANSWER_TIME{1000};
    // The bound of requests whose answers are not waited for one by one.
    static constexpr std::chrono::milliseconds SETUP_ANSWER_TIME = SDO_ANSWER_TIME;
    // How long a confirmed set-up may show another mode before it fails.
    static constexpr std::chrono::milliseconds MODE_DISPLAY_TIME = SDO_ANSWER_TIME;
    // The producer heartbeat time every node is set up with (0x1017), and
    // how long a node may stay without a heartbeat before it is lost.
    static constexpr std::uint32_t HEARTBEAT_TIME_MS = 1000;
    static constexpr std::chrono::nanoseconds HEARTBEAT_LIMIT{1'999'999'999};
    // How long an Enable waits (off the cycle) for set-ups under way.
    static constexpr std::chrono::milliseconds ENABLE_SETUP_WAIT{1500};
    // True when the node may be driven: set up and ready, or the protocol
    // never connected (no set-up asked for).
    static bool IsSetUp(const CanOpenModule& module);
    // Why a node is not set up ("set-up under way", "no position received
    // yet", "object 0x1A00:2 refused (abort 0x06040041)", ...).
    static std::string SetUpText(const CanOpenModule& module);
    // Sets up every node that needs it (added on a running bus, booted after
    // the bus opened); takes the module mutex. Sleeps.
    void SetUpNodes();
    // Asks the worker for SetUpNodes (any thread; never waits).
    void RequestSetUp();
    // The set-up of one node as at bus start: heartbeat time, identity and
    // parameters of a drive, its mode set-up with the PDO mapping and NMT
    // start; an I/O node's groups and PDOs. Caller holds the module mutex.
    void SetUpNode(const std::shared_ptr<CanOpenModule>& module);
    // A new set-up round of the node: its answers are checked from now on.
    void BeginSetUp(CanOpenModule& module);
    // Why the set-up failed ("object 0x1A00:2 refused (abort 0x06040041)",
    // "operation mode 7 refused (abort 0x06090030)", ...), into `text`.
    static void FailureText(const CanOpenModule& module, CanOpenSetupCheck::Verdict verdict,
                            const CanOpenSetupCheck::Object& object, char* text, std::size_t size);
    // Every set-up round under way is sent: its answers are due SETUP_ANSWER_TIME from now.
    void ArmSetUpChecks();
    // Advances the node's set-up by what has arrived (cycle, enabling);
    // `pdos`: positions come by transmit PDO 1. A failed set-up marks it
    // lost; a drive's that ends restarts the set-point (m_DriveSetUp).
    void UpdateSetUp(CanOpenModule& module, std::int64_t now, bool pdos);
    // Sets up again (on the reset's thread) every node that booted, left
    // operational or failed its set-up; lost marks are cleared first.
    void RecoverNodes();

    // ---- operating-mode set-up (caller holds the module mutex) ----
    // Every drive to its pre-mode state and set up for the protocol's
    // profile, then a 0x6061 request per drive; holds the module mutex.
    // `reenable` false (bus start) walks no drive above switched_on; true
    // (reset) walks newer-firmware drives to operation_enabled.
    void InitProfileMotors(bool reenable);
    void InitProfile(const std::shared_ptr<AxisModuleCanOpen>& drive, bool reenable);
    // The state the drive is walked to before its mode set-up (a drive that
    // shows homing mode is taken out of operation first); then the mode
    // set-up itself (InitProfile is the two).
    ControlWordStatus PreModeState(const std::shared_ptr<AxisModuleCanOpen>& drive, bool reenable);
    void InitMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // `work` for every drive with a node ID, each on its own worker
    // (CanOpenDriveWorkers: kept for the protocol's life, at real-time
    // priority), and back once all are done: the waits for one drive's
    // answers hold no other drive back. Errors thrown are logged with the
    // drive. Off the cycle; blocks its caller.
    void SideBySide(const ModuleLists& lists,
                    const std::function<void(const std::shared_ptr<AxisModuleCanOpen>&)>& work);
    void InitJointForProfilePositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForInterpolatedPositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForCyclicSynchronousPosition(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForProfileVelocityMode(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForCyclicSynchronousVelocity(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // The three transmit PDOs of a drive.
    void InitTPDOs(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // Velocity-profile drives: halt bit set, target velocity 0. `onCycle`:
    // the control word's mutex is only tried, and a drive whose word a walk
    // is writing gets its halt bit at a later tick (its target velocity 0 now).
    void HaltVelocityModeJoints(bool onCycle = false);

    // ---- homing ----
    // Homing set-ups of a drive (each object write followed by 5 ms): the
    // drive's homing method, or method 35 at the present position (limits
    // moved by the home offset). Caller holds the module mutex.
    void InitJointForHoming(const std::shared_ptr<AxisModuleCanOpen>& drive);
    void InitJointForHomingSetToZero(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // m_Referenced := every robot and external axis referenced (logged on a
    // change); clears the referencing flag of referenced axes. The cycle
    // passes the lists it exchanges with (the other form waits for the lists'
    // lock); neither allocates, the change is logged through the cycle's
    // notices.
    void CheckHomingFinished();
    void CheckHomingFinished(const ModuleLists& lists);
    // A drive whose homing run is under way (it took the start) and that
    // reports a state other than operation enabled, that was set up for
    // another mode meanwhile, or whose run outlasts GetHomingRunLimit (it is
    // then stopped: disable operation) failed it: homingState HOMING_FAILED,
    // its referencing over, logged; GetError reports "homing error" until the
    // next reset or run. A run attained and done (the drive stands at its
    // home position: homing attained and target reached; attained alone once
    // it left operation enabled or outlasts the limit) is handed to the
    // worker, which returns the drive to its operating mode
    // (ReturnFromHoming). Cycle; allocates only to log and for the request.
    void SuperviseHomingStart(const ModuleLists& lists, std::int64_t now);
    // A drive whose homing run ended referenced goes back to the mode the
    // protocol drives it in: its set-point becomes the position it reports
    // now (asked for), the master's set-point restarts from the measured
    // joints (m_SetPointRestarts), and the drive is set up for its mode as a
    // reset sets it up, enabled again while the motors are on (one that is
    // set up anew or taken over meanwhile is left alone). Logged. Worker; blocks.
    void ReturnFromHoming(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // Hands Step(drive) to the worker from the control cycle without a lock
    // or an allocation (CanOpenWorker::PostFromCycle); the worker finds the
    // drive in the module lists again (one gone meanwhile is left alone).
    // False when the hand-over was full: the cycle asks again later.
    template <void (HardwareProtocolCANopen::*Step)(const std::shared_ptr<AxisModuleCanOpen>&)>
    bool PostStepFromCycle(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // The same for RunHoldDown.
    bool PostHoldDownFromCycle();
    // The drive of the module lists at `drive`, or null.
    std::shared_ptr<AxisModuleCanOpen> FindDrive(const void* drive) const;

    // ---- homing walks and set-ups, checked (off the cycle; each blocks its caller) ----
    // The homing set-ups, each write answered before the next (see
    // WriteHomingObject): false at the first one the drive did not take,
    // which is logged with node and object; nothing is written after it.
    bool WriteHomingSetUp(const std::shared_ptr<AxisModuleCanOpen>& drive);
    bool WriteSetToZeroSetUp(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // One write of a homing set-up, awaited (SDO_ANSWER_TIME, then once more
    // after sending it again), then 5 ms. False when refused or unanswered;
    // logged unless it is one of the maker's objects (a standard drive lacks
    // them). On the cycle nothing is awaited (true).
    bool WriteHomingObject(AxisModuleCanOpen& drive, int index, int subIndex, std::uint32_t value);
    // After a homing start: waits (at most 1 s, asking) until the drive shows
    // it took it (HomingRunTaken), or for method 35 (`zero`) until the joint
    // is referenced.
    bool AwaitHomingStart(const std::shared_ptr<AxisModuleCanOpen>& drive, bool zero);
    // The drive reports a homing run under way, attained or in error: in
    // operation enabled and homing mode, not "interrupted or not started".
    static bool HomingRunTaken(const AxisModuleCanOpen& drive);
    // Ends a homing run that failed: unreferenced, referencing over, homingState HOMING_FAILED.
    static void FailHoming(AxisModuleCanOpen& drive);

    // ---- error reports ----
    // The error bits of one drive from its profile, status word and error
    // register; ModuleDead for a drive that is dead or was lost since the last
    // reset (on a connected bus).
    JointErrorCode TranslateJointErrorCode(const std::shared_ptr<const AxisModuleCanOpen>& drive) const;
    // A drive reporting operation enabled that the master does not drive as
    // such: its error code says not ready (NotReady), never no error.
    bool EnabledButNotReady(const AxisModuleCanOpen& drive) const;
    // Dead (BusDead or ModuleDead) now, lost since the last reset, or
    // driven no further for missing its reports (CanOpenDrive::Unreported).
    static bool IsDead(const AxisModuleCanOpen& drive);
    // The drive reports fault or fault reaction active and is heard: no
    // watchdog found it silent, it has not missed its reports and it has
    // reported since its last restart. Such a drive is shown as it reports
    // (its state, 0x0084), lost or not; "module dead" is kept for a drive
    // that does not answer. Any thread; atomics alone.
    static bool ReportsFault(const AxisModuleCanOpen& drive);
    // Shown as a dead module: IsDead, but for a drive that reports a fault.
    static bool ShownDead(const AxisModuleCanOpen& drive) { return IsDead(drive) && !ReportsFault(drive); }
    // The drive's own error report as a text: ", emergency 0x8611 (error in
    // position monitoring: position lag too large)" for its standing
    // emergency, empty for none. Any thread; allocates for the code's text.
    static void StandingEmergencyText(const AxisModuleCanOpen& drive, char* text, std::size_t size);
    // A drive the cycle drove was lost reporting a fault (`why`, the loss's
    // text): said to the clients and on the display, rate-limited per
    // drive. Cycle; never allocates or waits (the message is handed over).
    void SayDriveFault(const AxisModuleCanOpen& drive, const char* why);
    // Received frames dropped because they did not fit their kind (short, or
    // a position that is no number) since construction.
    std::uint64_t GetDroppedFrameCount() const { return m_DroppedFrames.load(); }

    // ---- reception ----
    // The link's protocol callback (CAN receive thread). Every frame of a
    // known node is checked against the length of its kind first; one that
    // does not fit is dropped, counted and logged (rate-limited).
    bool ReceiveCallback(const CanMessage& frame);

    // ---- state ----
    // The lists GetModuleLists gives, without waiting at all: false while a change swaps the snapshot.
    bool TryGetModuleLists(std::shared_ptr<const ModuleLists>& lists) const;
    // The cycle's: the lists as last published, from the cycle's own copy
    // while no change was published since it was taken, so that a thread
    // that reads the lists meanwhile never costs the cycle its exchange.
    // Never waits; false only while a change swaps the snapshot.
    bool CycleModuleLists(std::shared_ptr<const ModuleLists>& lists) const;

    // ---- power only while the master says so ----
public:
    // How long a drive may take to report the state a control word asks for,
    // and to answer for its status word: STATE_STEP_TIME unless set (tests).
    static constexpr std::chrono::milliseconds STATE_STEP_TIME{1000};
    // How often a drive still reporting operation enabled after its stop is
    // named again while it lasts: STILL_ENABLED_REPEAT unless set (tests).
    static constexpr std::chrono::seconds STILL_ENABLED_REPEAT{10};

private:
    void SetStateStepTime(std::chrono::milliseconds time);
    std::chrono::milliseconds GetStateStepTime() const;
    void SetStillEnabledRepeat(std::chrono::milliseconds repeat);
    // One of the maker's newer-firmware drives: no "FIR-v1650" in its version
    // and none of the maker's objects refused in its set-up (a standard
    // drive refuses them). Disable leaves these enabled; it walks all others.
    static bool IsMakersNewerDrive(const AxisModuleCanOpen& drive);
    // Status-word answers the receive thread counted so far (and transmit
    // PDOs that brought a drive a new state), and the wait (at most until
    // `until`) for one after `seen`: the walks wait on the drives' answers
    // and reports, not on pauses. While it waits, the requests the SDO
    // spacing held back go out as their time comes (ServeQueues). Any
    // thread but the cycle's; TakeStatusAnswer on the receive thread.
    std::uint64_t StatusAnswersSeen() const;
    void AwaitStatusAnswer(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    // Waits (at most until `until`) for an answer of the drive's status word
    // counted after `before` (its statusWordAnswers when it was asked for):
    // false when none came, at once while the link is closed or the drive
    // left its set-up unanswered. Blocks its caller; never on the cycle.
    bool AwaitStatusWord(const AxisModuleCanOpen& drive, std::uint32_t before,
                         std::chrono::steady_clock::time_point until);
    void TakeStatusAnswer();
    // Every drive walked down side by side (StopDrives) and the motors off for
    // every drive until the next Enable or reset (HoldDownUnwanted). Blocks
    // its caller.
    void WalkAllDown(const ModuleLists& lists);
    // The end of a reset's walks: `powered` false, or a walk of the reset not
    // followed, walks every drive down, said with the drive and its state.
    void EndResetWalks(const ModuleLists& lists, bool powered);
    // Cycle: a drive whose owner finds it in operation enabled while the
    // master has the motors off (CanOpenDrive::PoweredAgainst: after Disable
    // those Disable walks, after a refused Enable or reset every drive) is
    // stopped again on the worker (StopDrives, the drives side by side),
    // said once per stop; one its stop left stopped by NMT is named instead
    // (CanOpenDrive::NameStillEnabled). No allocation but the hand-over to
    // the worker.
    void HoldDownUnwanted(const ModuleLists& lists);

    // ---- run-time supervision ----
public:
    // The master's own node ID: its heartbeat goes out on 0x700 + it, and
    // every drive consumes it. No module may have it (see StartMasterHeartbeat).
    static constexpr int MASTER_NODE_ID = 127;

private:
    // The master's heartbeat period, and the consumer time each drive is
    // given for it (0x1016:1): the drive stops that long after the master's
    // last heartbeat.
    static constexpr std::chrono::milliseconds MASTER_HEARTBEAT_PERIOD{100};
    static constexpr std::chrono::milliseconds HEARTBEAT_CONSUMER_TIME{500};
    // What a drive does once the master's heartbeat is gone (0x6007): quick stop.
    static constexpr std::uint16_t ABORT_CONNECTION_QUICK_STOP = 3;
    // Starts the master's heartbeat (Connect, once the link is open); never
    // blocks. A module with MASTER_NODE_ID keeps it off (logged).
    void StartMasterHeartbeat();
    // Heartbeat frames the master handed to the link so far.
    std::uint64_t MasterHeartbeatsSent() const;
    // The drive's heartbeat consumer for the master and its abort-connection
    // option, at its set-up (caller holds the module mutex). Both are
    // optional: a drive that refuses them is driven all the same, with a
    // WARN line per object; it then goes on by itself when the master is gone.
    void WriteMasterSupervision(AxisModuleCanOpen& drive);
    // The communication cycle period (0x1006, microseconds: CycleTimeMS ×
    // 1000) at the drive's set-up, by which a drive watches its SYNC.
    // Optional: a drive that refuses it is driven all the same (one WARN).
    void WriteCyclePeriod(AxisModuleCanOpen& drive);
    // A lost drive is halted at once, never left in operation enabled: its
    // owner asks for it on the cycle (CanOpenDrive::Supervise), and the
    // worker stops it (StopDrives): one still reporting operation enabled
    // after its control word's step time is stopped by NMT (no SDO answer
    // needed: it acts by its abort-connection option and takes no set-point
    // until the next reset sets it up again). Worker; blocks.
    void HaltLostDrive(const std::shared_ptr<AxisModuleCanOpen>& drive);
protected:
    void Pause(std::chrono::microseconds duration);

private:
    // The frame shared by the mode set-ups: log line, PDO mapping once
    // (receive PDO 1 with `rpdoType` and `rpdoEntry`, none for entry 0, then
    // `rpdoPause`), manufacturer settings of newer-firmware drives, profile.
    void BeginModeSetup(const std::shared_ptr<AxisModuleCanOpen>& drive, const char* logText, int rpdoType,
                        std::uint32_t rpdoEntry, std::chrono::microseconds rpdoPause,
                        AxisModuleCanOpen::CANopenProfile setupProfile);
    // Maps one PDO of an I/O node: communication object 0x1400 or 0x1800
    // (its mapping 0x200 above), `groups` 8-bit entries from `firstEntry`
    // + 0x100, the COB-ID invalid while mapping.
    void MapIoPdo(CanOpenModule& node, int communication, std::uint32_t cobId, std::uint32_t type,
                  std::uint32_t firstEntry, int groups);
    // Sends one request of the node's set-up (`send`) and, while the node is
    // being set up on a connected bus (off the cycle, no failure yet), waits
    // for its answer: SDO_ANSWER_TIME, then once more after sending it again.
    // A required request left unanswered fails the set-up. Nothing when the
    // answer was not waited for.
    std::optional<CanOpenSetupCheck::Answer> SendAwaited(CanOpenModule& module, int index, int subIndex, bool required,
                                                         const std::function<void()>& send, std::uint32_t& abortCode);
    // A write of the node's set-up that must be answered (see SDO_ANSWER_TIME);
    // false when it was refused or not answered.
    bool WriteSetUp(CanOpenModule& module, int index, int subIndex, std::uint32_t value,
                    std::chrono::microseconds pause = std::chrono::microseconds{0});
    // The same with an explicit width in bytes.
    bool WriteSetUp(CanOpenModule& module, int index, int subIndex, int size, std::uint32_t value);
    // A write of the set-up that a standard drive may refuse: false, said
    // once (WARN, with `effect`), when it was refused or not answered.
    // `size` 0: the table's width. `bit`: the object's warning mark.
    bool WriteOptional(CanOpenModule& module, int index, int subIndex, int size, std::uint32_t value, unsigned bit,
                       const char* effect);
    // A write of one of the maker's objects (WriteOptional; `size` 0: the table's width).
    bool WriteMaker(AxisModuleCanOpen& drive, int index, int subIndex, int size, std::uint32_t value);
    // The interpolation time period (0x60C2:1 := CycleTimeMS, :2 := -3),
    // each a set-up request, unless the drive holds it from this set-up round.
    void WriteInterpolationPeriod(const std::shared_ptr<AxisModuleCanOpen>& drive);
    // The write of the operation mode 0x6060, which must be answered.
    bool WriteMode(AxisModuleCanOpen& drive, std::uint32_t mode,
                   std::chrono::microseconds pause = std::chrono::microseconds{0});
    // Maps one transmit PDO of a drive (communication object `pdo` 0..2):
    // disabled, type, count 0, entries, count, enabled. PDO 1 must be taken;
    // PDOs 2 and 3 carry only the maker's report values: one that is refused
    // stays off (its values read 0).
    void MapTransmitPdo(AxisModuleCanOpen& drive, int pdo, std::uint32_t cobBase, std::uint32_t type,
                        const std::vector<std::uint32_t>& entries);
    // Every drive walked down to switched on or below side by side
    // (StopDrives): a drive of the robot is not set up. Each
    // that leaves operation enabled for it is logged. Blocks its caller.
    void HoldDrivesDown(const ModuleLists& lists);
    // Asks the drive for its position and waits for the answer (bounded as
    // a set-up request, which it is: unanswered, the set-up fails). False
    // when no position came; logged.
    bool ReadPositionFresh(AxisModuleCanOpen& drive);
    // The drives a reset held below operation enabled until every set-up was
    // confirmed, walked up as the reset does (newer firmware to operation enabled).
    void EnableAfterReset(const ModuleLists& lists);
    // Name and software version of one node, one character per request, and
    // a drive's motor drive submode.
    void ReadIdentity(CanOpenModule& module);
    // Position c of the node's name and version, each unless a 0 ended it
    // before (3 ms after each request).
    void RequestIdentityCharacter(CanOpenModule& module, std::size_t c);
    // A frame only another master would send (receive thread): named with
    // its bytes, an NMT frame with its command and the nodes it addresses.
    void TakeAlienFrame(const CanMessage& frame);
    // A frame of another master (receive thread, whatever the operation
    // mode): its time kept, and a drive an SDO request or receive PDO of it
    // addresses marked as written (AxisModuleCanOpen::foreignWrite).
    void NoteForeignFrame(unsigned id);
    // Waits, until `bound`, for no frame of another master for a few cycles;
    // true when one came since `since` (steady-clock ticks). Blocks.
    bool WatchForeignFrames(std::int64_t since, std::chrono::steady_clock::time_point bound);
    std::atomic<std::int64_t> m_LastForeignFrame{0}; // steady-clock ticks; 0: none
    // A boot-up from a node (receive thread): its set-up and state are gone.
    void TakeBootUp(const std::shared_ptr<CanOpenModule>& module);
    // Another node answered as this one (`what`: how it showed, receive
    // thread): said once, the node lost and not driven until a bus start
    // finds it single (CanOpenModule::answeredTwice).
    static void TakeAnsweredTwice(CanOpenModule& module, const char* what);
    // The node's transmit PDO 1 that came on the bus at `at` (CANInterface
    // clock ticks), counted for the SYNC sent last before it. A single node
    // never sends more of them than SYNCs went out: over any run of SYNCs
    // it sends at most one each, and the frames it still owed for the SYNCs
    // before (a drive reading its SYNCs late, a SYNC held in the link's
    // queue), up to OWED_ANSWER_SYNCS of them. Frames more than SYNCs and
    // answers owed by more than SURPLUS_SYNCS are two nodes'. Receive
    // thread; lock-free, no allocation.
    void CountTransmitPdo1(CanOpenModule& module, std::int64_t at);
    // A node's two boot-ups this close together are two nodes'.
    static constexpr std::chrono::milliseconds DOUBLE_BOOT_WINDOW{250};
    // The frames beyond the SYNCs and the answers owed that still count as
    // one node's (a transmit PDO sent on an event at set-up, a SYNC held in
    // the link's queue): two nodes on one ID that owed nothing are named at the
    // (SURPLUS_SYNCS + 1)th SYNC both answered.
    static constexpr int SURPLUS_SYNCS = 12;
    // The SYNCs a node's answer may still come after (a second at a 10 ms
    // cycle): a single node that fell that far behind and catches up, at any
    // speed, is not taken for two; two nodes on one ID are named within
    // OWED_ANSWER_SYNCS + SURPLUS_SYNCS + 1 SYNCs of both answering, however
    // many answers the node owed then.
    static constexpr int OWED_ANSWER_SYNCS = 100;
    // Whether a node of the lists answered twice; false when none did.
    static bool AnyAnsweredTwice(const ModuleLists& lists);
    // Asks the walks' drives for their status words, side by side, and waits
    // (at most GetStateStepTime) for the answers: each shows what its drive
    // reported before it. Blocks its caller.
    void ReadStatesFresh(const std::vector<CanOpenDriveWalk>& walks);
    // Waits (off the cycle, at most ENABLE_SETUP_WAIT) for the set-ups under
    // way; false, each node that is not set up logged, when one is not.
    bool WaitForSetUps(const ModuleLists& lists);
    // The receive time-out of the cycle: a bus silent for its count of
    // cycles is disconnected (false: the exchange ends there).
    bool CountSilence(std::int64_t now);
    // The supervision at the start of an exchange (cycle, module mutex
    // held): SDO queues served, the watchdogs, the set-ups advanced.
    void WatchExchange(const ModuleLists& lists, std::int64_t now, bool pdos);
    // The start of an exchange: connected, no disconnect under way, the
    // module mutex tried and the lists taken (by the `cycle`, from its own
    // copy, see CycleModuleLists); false to skip it. Never waits.
    bool TryBeginExchange(ModuleLock& lock, std::shared_ptr<const ModuleLists>& lists, bool cycle);
    // The watchdogs of the cycle (time: the process clock of the state
    // singleton): a node without a transmit PDO 1 for 2 s of running SYNCs
    // (with PDOs) or whose heartbeat stopped for 2 s is dead, and a dead
    // drive or I/O node is lost until the next reset (logged once).
    void WatchModules(const ModuleLists& lists, std::int64_t now, bool pdos);
    // Marks a node lost and says so, once per loss.
    static void MarkLost(CanOpenModule& module, const char* why);
    // A received frame that does not fit its kind: counted, logged rate-limited
    // (`expected` the least length of its kind; 0 for a position that is no number).
    void DropFrame(const CanMessage& frame, int kind, unsigned expected);
    // The drop log's counts ("... dropped: repeated N times").
    static void ReportDrops(const LogRateLimiter::Key* kind, std::uint64_t repeats);
    // Sends again, within the tick, the set-points the link refused for a
    // full transmit queue (busy retries for at most SET_POINT_RETRY_WINDOW),
    // then counts each drive's delivery of the tick.
    void RetryRefusedSetPoints(const ModuleLists& lists, std::int64_t now);
    // After the tick's SYNC: with `synced` the drives apply the set-points
    // sent before it; without (none went out), they stand where they were.
    // Control cycle.
    void TakeSyncedSetPoints(const ModuleLists& lists, bool synced);
    // The I/O images of an exchange: each set-up I/O node's outputs out, and
    // without PDOs its inputs asked for; GapMS after each node.
    void ExchangeImages(const ModuleLists& lists, bool pdos);
    // The output image of one I/O node: its PDO, or 0x6200 writes without PDOs.
    void SendOutputs(const std::shared_ptr<DigitalIOModuleCanOpen>& node, bool pdos);
    // SDO write of a table object followed by `pause` (none for 0).
    void WriteObject(CanId node, int index, int subIndex, std::uint32_t value,
                     std::chrono::microseconds pause = std::chrono::microseconds{0});

    // What an add of a module with this node ID would collide with: true when
    // another module than `replaced` has it (caller holds the module mutex).
    bool NodeIdTaken(int nodeId, const CanOpenModule* replaced) const;
    // Refuses a node ID already in use (see AddExternalJoint); true when refused.
    bool RefuseDuplicate(CanId id, const CanOpenModule* replaced);
    // Reads the bus configuration and the joints; false after a failure.
    bool ReadBusConfiguration(const tinyxml2::XMLElement& robot);
    bool ReadJoints(const tinyxml2::XMLElement& bus);

    std::shared_ptr<const ModuleLists> m_Lists; // the snapshot, under m_ListsMutex
    // Held only to copy or swap the pointer. The cycle and the receive thread
    // take it (through GetRobotAxis and the like) beside ordinary threads: a
    // holder preempted by the machine's load runs at their priority meanwhile.
    mutable PriorityInheritanceMutex m_ListsMutex{"the CANopen module lists' lock"};
    std::atomic<std::uint64_t> m_ListsVersion{0}; // counts the publications (under m_ListsMutex)
    // The cycle's copy of the snapshot and the publication it is of (CycleModuleLists).
    mutable std::shared_ptr<const ModuleLists> m_CycleLists;
    mutable std::uint64_t m_CycleListsVersion = 0;
    std::atomic<unsigned> m_RobotAxisCount{0};
    std::atomic<unsigned> m_ExternalAxisCount{0};
    std::atomic<unsigned> m_DIOModuleCount{0};
    // StartConnect handed a connect to the worker that has not ended yet.
    std::atomic<bool> m_ConnectPosted{false};
    // Connect from the link's opening on (Connect without its wait for a
    // closing handed to the worker).
    void RunConnect();
    // The cycle handed the closing of the link to the worker; the exchange stops meanwhile.
    std::atomic<bool> m_DisconnectPending{false};
    // StopBeforeClosing, then the link closed with its line (one caller at
    // a time; `why` names the end, null: a plain disconnect); nothing when
    // it is closed.
    void Close(const char* why = nullptr);
    std::mutex m_CloseMutex;
    // Before the link closes, every drive reporting operation enabled is
    // stopped (StopDrives), again for those that report it meanwhile, and
    // the motors are off; with `everyNode` (a serious failure) every node
    // is stopped by NMT after that. Blocks its caller.
    void StopBeforeClosing(bool everyNode);
    // Waits (at most a few cycles) until every drive of the lists has
    // reported its state once more, by transmit PDO or SDO answer. Off the cycle.
    void AwaitFreshReports(const ModuleLists& lists);
    // The line of the close: the drives last seen off, those still
    // reporting operation enabled and those never heard.
    void SayClosing(const char* why);
    // PostStopAndClose handed a stop to the worker that has not ended yet.
    std::atomic<bool> m_StopAndClosePosted{false};
    // StopAndClose calls under way.
    std::atomic<int> m_StopsUnderWay{0};
    // Close calls under way (waiting for their turn, or closing).
    std::atomic<int> m_ClosesUnderWay{0};
    // Closes of an open link so far, each counted as its stop begins, and
    // the reason of the last asked for (its `why`, "disconnect" for none;
    // under m_FailureMutex).
    std::atomic<std::uint64_t> m_LinkCloses{0};
    const char* m_LastCloseReason = "disconnect";
    // A close began since `closes` (a count of m_LinkCloses taken as an
    // operation began), or one is asked for now (CloseAsked): the operation
    // ends, its failure the close's reason. Any thread.
    bool EndedByClose(std::uint64_t closes);
    // Keeps the reason of a close asked for (m_LastCloseReason).
    void NoteCloseReason(const char* why);
    // Connect opened the link once: opening it again, the nodes' PDOs are mapped anew.
    std::atomic<bool> m_LinkOpenedBefore{false};
    std::atomic<bool> m_ConnectRequested{false}; // Connect was called once: the project's modules are in
    std::atomic<bool> m_WorstMissingLogged{false}; // GetError found no worst drive and said so
    // The last enable found the bus closed or a drive not set up.
    std::atomic<bool> m_EnableRefused{false};
    // Set by SwitchOffDrives, the shutdown's last word to the drives: a
    // reset after it starts, sets up and asks no node (one the switch-off
    // stopped by NMT stays stopped). Any thread.
    std::atomic<bool> m_SwitchedOffForGood{false};
    // Set-to-zero runs that failed (SetToZeroFailures).
    std::atomic<unsigned> m_SetToZeroFailures{0};
    // Steady-clock ticks of the last SYNC sent, and of the first SYNC after a
    // gap (a start-up, a set-up or a held cycle kept the exchange from
    // running): the watchdogs give every node their time from there.
    std::atomic<std::int64_t> m_LastSyncTicks{0};
    std::atomic<std::int64_t> m_SyncRunSince{0};
    std::atomic<std::uint64_t> m_DroppedFrames{0};
    LogRateLimiter m_DropLog;
    SleepFunction m_Sleep;
    // Runs the enabling, reset and homing walks asked for on the control
    // cycle's thread; stopped first in the destructor.
    std::unique_ptr<CanOpenWorker> m_Worker = std::make_unique<CanOpenWorker>();
    // The drives' workers of SideBySide.
    std::unique_ptr<CanOpenDriveWorkers> m_DriveWorkers = std::make_unique<CanOpenDriveWorkers>();

    // ---- power only while the master says so ----
    enum class PowerPolicy : int {
        Allow,        // enabled or reset: drives may be in operation enabled
        HoldStandard, // disabled: every drive but the maker's newer-firmware ones held down
        HoldAll,      // a refused enable or reset, or a shutdown: every drive held down
    };
    // The worker's walk of HoldDownUnwanted.
    void RunHoldDown();
    // What a drive reports, for an operation's answer: "joint 0x04 reports
    // switched_on", "joint 0x03 is lost", "joint 0x03 is not set up (...)";
    // with the state asked of it (`asked`): "joint 0x04 reports
    // operation_enabled, asked for switched_on".
    static std::string Reports(const AxisModuleCanOpen& drive, const char* asked = nullptr);
    // Walks the drives to switched on or below side by side, each from the
    // state it reports (CanOpenDriveWalk::BeginDown, `why` its line), each
    // escalating in its owner (CanOpenDrive::BeginStop): unconfirmed within
    // one step time while it reports operation enabled, an NMT stop. Returns
    // once every drive's stop has ended: true when each walk was confirmed.
    // Blocks its caller; never on the cycle.
    bool StopDrives(const std::vector<std::shared_ptr<AxisModuleCanOpen>>& drives, const char* why = nullptr);
    // The drive switches off by itself once stopped by NMT: the master wrote
    // its abort-connection option at its set-up and the drive took it.
    bool TakesAbortConnection(const AxisModuleCanOpen& drive) const;

    // The drive is off as far as the master knows: it reports a state below
    // operation enabled, or its stop left it stopped by NMT with its
    // abort-connection option to switch it off (CanOpenDrive).
    static bool IsOff(const AxisModuleCanOpen& drive);
    // The outcome of an operation: the first drive of the robot for which
    // `reached` is false (Reports, with the state `asked` names for it when given), or none.
    using AskedState = const char* (*)(const AxisModuleCanOpen& drive);
    void JudgeOperation(const ModuleLists& lists, const std::function<bool(const AxisModuleCanOpen&)>& reached,
                        AskedState asked = nullptr);
    void SetOperationFailure(std::string failure);
    // The states operations ask of a drive: below operation enabled (a
    // walk down asks switched_on), and operation enabled.
    static const char* AskedDown(const AxisModuleCanOpen& drive);
    static const char* AskedEnabled(const AxisModuleCanOpen& drive);
    // A walk not followed (its CanOpenDriveWalk::Failure): the first since
    // the last reset began is kept for its answer.
    void NoteWalkFailed(const std::string& failure);
    mutable std::mutex m_FailureMutex;
    std::string m_OperationFailure; // under m_FailureMutex
    std::string m_WalkFailure;      // under m_FailureMutex
    std::atomic<PowerPolicy> m_PowerPolicy{PowerPolicy::Allow};
    // The motors are on as the master asked: set by an Enable every drive
    // followed, cleared by Disable, a refused Enable or reset and the
    // shutdown. A reset re-enables the drives only while it is set; while it
    // is clear a reset leaves every drive at switched on or below.
    std::atomic<bool> m_MotorsOn{false};
    std::atomic<bool> m_HoldDownPosted{false};
    // A walk (SetControlWord) was not followed since the last reset began.
    std::atomic<bool> m_WalkFailed{false};
    std::atomic<std::int64_t> m_StateStepTimeMs{STATE_STEP_TIME.count()};
    std::atomic<std::int64_t> m_StillEnabledRepeatMs{std::chrono::milliseconds(STILL_ENABLED_REPEAT).count()};
    mutable std::mutex m_AnswerMutex;
    std::condition_variable m_AnswerArrived;
    std::uint64_t m_StatusAnswers = 0; // under m_AnswerMutex
    // The master's heartbeat (started by Connect); it stops before the other members go.
    std::unique_ptr<CanOpenHeartbeatProducer> m_HeartbeatProducer =
        std::make_unique<CanOpenHeartbeatProducer>(m_CanInterface, MASTER_NODE_ID, MASTER_HEARTBEAT_PERIOD);
    std::atomic<bool> m_MasterIdTakenLogged{false};

    // ---- bounded homing runs, and the master's node ID used by another node ----
public:
    // How long a homing run may take from its start until the drive reports
    // it attained (BusConfiguration attribute "HomingTimeS", whole seconds);
    // a run that takes longer fails, named, and its drive is stopped.
    static constexpr std::chrono::seconds DEFAULT_HOMING_RUN_LIMIT{300};

private:
    void SetHomingRunLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds GetHomingRunLimit() const;
    // The system is in the serious failure of another master's frame. Any thread.
    bool AnotherMasterHeard() const;
    // Before a bus start the master listens this many cycles (at least
    // FOREIGN_LISTEN_LEAST) for another master, looking in these steps.
    static constexpr int FOREIGN_LISTEN_CYCLES = 5;
    static constexpr std::chrono::milliseconds FOREIGN_LISTEN_LEAST{50};
    static constexpr std::chrono::milliseconds FOREIGN_LISTEN_LOOK{2};
    // A heartbeat on the master's node ID is said again this often while it lasts.
    static constexpr std::chrono::seconds FOREIGN_MASTER_REPEAT{10};
    // The link is open and not about to close (the cycle found the bus silent):
    // a walk's wait for an answer ends at once otherwise. Any thread; lock-free.
    bool LinkUsable() const;
    // A stop before the close is asked for (posted or under way), or the
    // system is in a serious failure: a walk up ends at once, so that the
    // operation it holds lets the stop run. Any thread; lock-free.
    bool CloseAsked() const;
    // A stop before the close or the close itself is asked for or under way
    // (not a serious failure alone): a set-up ends at once, its writes and
    // NMT commands unsent (see SendAwaited, SendNMT). Any thread; lock-free.
    bool CloseUnderWay() const;
    // The joint is being referenced and not yet referenced: its homing run is
    // being set up or under way.
    static bool HomingRunUnderWay(const AxisModuleCanOpen& drive);
    // Ends every homing run under way (FailHoming), one ERROR line per drive
    // naming `by` (what ended it). Any thread; allocates only to log.
    void EndHomingRuns(const char* by);
    // A heartbeat on the master's own node ID that no module has: another
    // node uses it, so the drives' heartbeat consumers are fed by it and
    // cannot notice the master's death. Said at once and every
    // FOREIGN_MASTER_REPEAT while it lasts, by the frames' reception times
    // (CANInterface::Clock ticks). Receive thread; lock-free.
    void TakeForeignMasterHeartbeat(std::int64_t received);
    std::atomic<std::int64_t> m_HomingRunLimitMs{std::chrono::milliseconds(DEFAULT_HOMING_RUN_LIMIT).count()};
    std::atomic<std::int64_t> m_ForeignMasterSaidAt{0}; // ticks of the last line; 0: never
    std::atomic<std::uint64_t> m_ForeignMasterBeats{0}; // since the last line

    // ---- the reports and the following of the drives the cycle drives ----
public:
    // SYNCs in a row a drive driven by PDO may leave without its transmit
    // PDO 1 before it is driven no further (BusConfiguration attribute
    // "MissedReportLimit", 1 or more; see CanOpenDrive::CountReports).
    static constexpr int DEFAULT_MISSED_REPORT_LIMIT = 3;
    // How far a drive's set-point may lie from the position it reports, in
    // cycles' motion of its joint at the joint's velocity limit
    // (BusConfiguration attribute "FollowingWindowCycles", above 0).
    static constexpr double DEFAULT_FOLLOWING_WINDOW_CYCLES = 4.0;

private:
    void SetMissedReportLimit(int syncs);
    int GetMissedReportLimit() const { return m_MissedReportLimit.load(); }
    void SetFollowingWindowCycles(double cycles);
    double GetFollowingWindowCycles() const { return m_FollowingWindowCycles.load(); }
    // One cycle's motion of the drive's joint at its velocity limit (an
    // external axis's own m_MaxVelocity; a robot joint's
    // HardwareProtocol::GetJointVelocityLimit of state slot `slot`, else its
    // own), in increments rounded up; 0 while no limit is known. Any
    // thread; lock-free.
    std::int64_t JointCycleMotion(const AxisModuleCanOpen& drive, int slot) const;
    // Each drive's owner counts its reports against the SYNCs whose time
    // for an answer is over by what the link has read (at the start of an
    // exchange; cycle, module mutex held).
    void CountReports(const ModuleLists& lists);
    // The link's reader is late when it has left a frame unread for more
    // than `limit` cycle times (CANInterface::ReaderLateness) of the cycle's
    // own run while the robot is in motion (HardwareProtocol::m_MotionRuns);
    // it stays late until it is within that again. A run of the cycle ends
    // where the cycle itself was held longer than that (two exchanges
    // further apart): the reader's backlog counts from the next exchange
    // on, so a freeze of the whole process ends alike whichever thread
    // wakes first. Sets HardwareProtocol::m_ReaderLate,
    // says it at ERROR (rate-limited) and its end at INFO. Cycle; never
    // allocates, locks or logs there (the lines are handed over).
    void WatchReader(int limit);
    // A drive missed `syncs` SYNCs in a row without its report, or reports
    // again: said once each, at most once a second per drive and kind
    // (the repeats counted). Cycle; allocates only to log.
    void SayReportsMissed(const AxisModuleCanOpen& drive, int syncs);
    void SayReportsBack(const AxisModuleCanOpen& drive);
    static void ReportReportRepeats(const LogRateLimiter::Key* kind, std::uint64_t repeats);
    std::atomic<int> m_MissedReportLimit{DEFAULT_MISSED_REPORT_LIMIT};
    std::atomic<double> m_FollowingWindowCycles{DEFAULT_FOLLOWING_WINDOW_CYCLES};
    LogRateLimiter m_ReportLog{&ReportReportRepeats};
    // The SYNCs sent, by when each went onto the bus (SendSync); the newest
    // whose time for an answer was found over (never going back); and a
    // drive reporting again after it was driven no further since the last
    // exchange that drove the robot. The cycle's own.
    CanOpenSyncRecord m_Syncs;
    std::uint64_t m_ClosedSync = 0;
    bool m_ReportsReturned = false;
    // A drive's set-up ended (UpdateSetUp, any thread) since the last
    // exchange that drove the robot: the master's targets may have been
    // taken before it told where it stands (a reset while its set-up was
    // under way), so the robot stands a tick and its set-point restarts.
    std::atomic<bool> m_DriveSetUp{false};
    // The ERROR of the reader's present lateness was logged (its end is said then).
    bool m_ReaderLateSaid = false;
    // CANInterface::Clock ticks of the cycle's last look at the reader, and
    // of the first look of its present run (WatchReader). The cycle's own.
    std::int64_t m_ReaderWatchedAt = 0;
    std::int64_t m_ReaderRunSince = 0;
    // The cycle's ticks that asked for an exchange, whether or not it ran
    // (SetJoints, ExchangeWhileHeld). Counted by the cycle only.
    std::atomic<std::uint64_t> m_Exchanges{0};
};

template <void (HardwareProtocolCANopen::*Step)(const std::shared_ptr<AxisModuleCanOpen>&)>
bool HardwareProtocolCANopen::PostStepFromCycle(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const auto run = [](void* context, const void* subject) {
        auto& protocol = *static_cast<HardwareProtocolCANopen*>(context);
        if (const std::shared_ptr<AxisModuleCanOpen> found = protocol.FindDrive(subject))
            (protocol.*Step)(found);
    };
    return m_Worker->PostFromCycle({run, this, drive.get()});
}

} // namespace Velkor::Hardware
