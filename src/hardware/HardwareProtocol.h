#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/CanId.h"
#include "foundation/JointErrorCode.h"
#include "foundation/RobotState.h"
#include "hardware/AxisModule.h"
#include "hardware/CANInterface.h"
#include "hardware/CANopenDriveStatus.h"
#include "hardware/DigitalIOModule.h"
#include "hardware/HardwareModule.h"
#include "kinematics/ExternalAxis.h"

namespace Velkor::Hardware {

// The one interface through which the controller drives the robot's motor
// modules and digital I/O modules, whatever bus carries them.
//
// Indices: one running axis index covers the robot axes, then the external,
// tool and platform axes, each group in list order; the module index goes on
// with the digital I/O modules. Reports cover the first 16 modules.
//
// Locking: the module lists of every implementation are guarded by the one
// recursive mutex m_ModuleMutex held here. Implementations take it in every
// add, remove and accessor, for the list edit or look-up only; an operation
// that waits for the modules (enabling, reset, referencing) runs under the
// operation mutex (LockOperations) and holds the module mutex never across
// a wait. The
// operations of the control cycle only try it and skip the tick when another
// thread holds it: SetJoints, GetJoints, the report walks below (outputs then
// stay as the caller passed them), IsReferenced and IsReferencing (which then
// repeat their last answer), GetError/GetErrorShort, and the Try... lookups.
// A caller that needs a consistent view across several calls (count, then
// accessor) holds LockModules() or, in the cycle, TryLockModules().
//
// The order of the virtual operations is part of the interface; every
// implementation follows it.
class HardwareProtocol {
public:
    using ModuleLock = std::unique_lock<std::recursive_mutex>;

    static constexpr unsigned REPORT_SIZE = 16;       // entries of the per-module reports
    static constexpr unsigned DIGITAL_IO_COUNT = 64;  // digital inputs and outputs
    static constexpr unsigned JOINT_SLOTS = 9;        // joint vector of the robot state
    static constexpr unsigned EXTERNAL_SLOT = 6;      // first joint slot of the external axes
    static constexpr unsigned MAX_EXTERNAL_AXES = 3;  // external slots 6..8
    static constexpr unsigned MAX_TOOL_AXES = 3;      // tool values of the robot state
    static constexpr unsigned MAX_PLATFORM_AXES = 4;  // platform values of the robot state
    // Platform axis i: identifier and gear scale.
    static constexpr std::array<int, MAX_PLATFORM_AXES> PLATFORM_IDS{0xA0, 0xB0, 0xC0, 0xD0};
    static constexpr std::array<double, MAX_PLATFORM_AXES> PLATFORM_GEAR_SCALES{500.0, -500.0, -500.0, 500.0};
    // The digital I/O module at list position n serves the signals from 20 + 10 n on.
    static constexpr int FIRST_DIO_NUMBER = 20;
    static constexpr int DIO_NUMBER_STEP = 10;

    // Stores the link; every status member takes its initial value.
    explicit HardwareProtocol(std::shared_ptr<CANInterface> link);
    HardwareProtocol(const HardwareProtocol&) = delete;
    HardwareProtocol& operator=(const HardwareProtocol&) = delete;

    // ---- virtual operations, in slot order ----
    virtual ~HardwareProtocol();

    // Accessors: an index at or above the group's count raises std::out_of_range.
    virtual std::shared_ptr<AxisModule> GetRobotAxis(unsigned index) = 0;
    virtual std::shared_ptr<AxisModule> GetExternalAxis(unsigned index); // "external axes are not supported"
    virtual std::shared_ptr<AxisModule> GetToolAxis(unsigned index);     // "tool axes are not supported"
    virtual std::shared_ptr<AxisModule> GetPlatformAxis(unsigned index); // "platform axes are not supported"
    virtual std::shared_ptr<DigitalIOModule> GetDigitalIOModule(unsigned index) = 0;
    virtual unsigned GetRobotAxisCount() const = 0;
    virtual unsigned GetExternalAxisCount() const;   // 0
    virtual unsigned GetToolAxisCount() const;       // 0
    virtual unsigned GetPlatformAxisCount() const;   // 0
    virtual unsigned GetDigitalIOModuleCount() const; // 0

    // Reads the robot configuration file. A configuration fault is reported as
    // a serious-failure reason, never thrown.
    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& configFile);

    // External axes are filed under their number (the record's Number, 0 to
    // 2 for E1 to E3, joint slot 6 + the number), kept in number order: an add
    // for a number present updates or replaces that axis, any other adds it;
    // `index` is not used. An axis the protocol can not drive (a number
    // outside 0 to 2, a gear scale of 0 or not finite, an identifier out of
    // the protocol's range or used by another module) is refused as a whole:
    // logged at ERROR and thrown as std::invalid_argument with that text,
    // nothing changed. RemoveExternalJoint takes the axis with that number,
    // -1 the highest-numbered one; a number not present removes nothing.
    // For the other groups index -1 appends (add) or takes the last element (remove).
    virtual void AddExternalJoint(const ExternalAxis& axis, int index);
    virtual void AddTool(CanId id, float gearScale, float gearZero, int index);
    virtual void AddPlatform(int count);
    virtual void AddDIOModule(CanId id, int index);
    virtual void RemoveExternalJoint(int index);
    virtual void RemoveTool(int index);
    virtual void RemoveDIOModule(int index);
    // Makes the digital I/O module list equal to the given identifiers, in
    // order, keeping the longest matching prefix. Holds the module mutex across
    // the whole change.
    virtual void SetDIOModules(const std::vector<int>& canIds);

    virtual void Connect();
    virtual void Disconnect();
    virtual bool GetConnectionStatus() const = 0;

    // Long and short error text; the base leaves both untouched.
    virtual void GetError(std::string& text, std::string& shortText);
    // Error text per module index; entries without a module stay as passed.
    virtual void GetErrors(std::array<std::string, REPORT_SIZE>& texts);
    // Error code per module index; entries without a module read ModuleDead.
    virtual void GetErrorCodes(std::array<JointErrorCode, REPORT_SIZE>& codes);
    // Current per axis index in mA, truncated toward zero; 0 without an axis.
    virtual void GetCurrents(std::array<int, REPORT_SIZE>& currents);
    // Board and motor temperature per axis index; 0 without an axis.
    virtual void GetTemperatures(std::array<float, REPORT_SIZE>& board, std::array<float, REPORT_SIZE>& motor);
    virtual void ResetError();
    virtual void AlignMotors();
    virtual void ReferenceSingleJoint(std::shared_ptr<AxisModule> axis);
    // References the joints named by the PLC interface's reference sequence,
    // then waits 20 ms and resets the errors.
    virtual void ReferenceReset();
    virtual void EnableMotors(bool enable);
    // Whether the last EnableMotors(true) run on its caller's thread was
    // refused (the modules were not ready for it and stay disabled); false
    // here, for protocols that never refuse. Any thread.
    virtual bool EnableRefused() const;
    // How many SetToZeroPos calls did not set their joint to zero (the drive
    // refused or did not confirm it) since construction; 0 here, for
    // protocols that never report it. Any thread.
    virtual unsigned SetToZeroFailures() const;
    virtual bool IsMotorsEnabled(); // false
    virtual void SendSync();
    // Sends the set-point of the state (target joints, joint velocities,
    // override, tool and platform targets). Never blocks.
    virtual void SetJoints(const DataTypes::RobotState& state);
    // Writes the measured joints (robot axes from slot 0, external axes from
    // slot 6), tool and platform positions. Never blocks.
    virtual void GetJoints(DataTypes::RobotState* state);
    virtual void SetToZeroPos(std::shared_ptr<AxisModule> axis);
    virtual void SetPlatformJointsToZeroPos();
    virtual void RestartMotorController(std::shared_ptr<AxisModule> axis);
    virtual void RestartModules();
    virtual float GetSupplyVoltage(); // m_SupplyVoltage in millivolts
    virtual float GetFrequency();     // 0
    virtual void SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs) = 0;
    virtual void GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const = 0;
    virtual bool GetZeroContact(int axis); // false
    virtual bool GetCalibFlag(int axis);   // false
    // Transmits the digital outputs set last at once instead of with the next
    // cycle's set-points. Never blocks; the base does nothing.
    virtual void SendDigitalOutputsNow();
    // Whether this is the CANopen protocol (the hardware report adds its
    // drives' lines); the base answers false.
    virtual bool IsCANopen() const;
    // The drive status of an axis module that is a CANopen drive; empty for
    // any other module. The base answers empty. Main thread (the hardware
    // report); reads the module's atomics only.
    virtual std::optional<CANopenDriveStatus> GetCANopenDriveStatus(const AxisModule& axis) const;
    // The last step of the orderly shutdown: every motor module left without
    // power to move (CANopen: each drive walked to switched on or below,
    // whatever its firmware). Blocks its caller; the base does nothing.
    virtual void SwitchOffDrives();
    // Starts Connect, `delay` from now, on a thread of the protocol's own
    // where the bus start takes long (its caller must not wait for the
    // nodes); here it waits `delay` and connects on the caller. Never
    // throws; a failure shows in GetConnectionStatus.
    virtual void StartConnect(std::chrono::milliseconds delay);
    // A connect started by StartConnect is still under way. Any thread.
    virtual bool Connecting() const;
    // A serious failure of this reason is one of the protocol's own that a
    // reset ends: the link closes (its modules stopped first) and the bus is
    // started anew. The base answers false. Any thread.
    virtual bool EndsWithReset(const std::string& seriousFailReason) const;
    // The exchange of a tick while an operation holds the master's cycle
    // (no new set-point): here SendSync. A protocol whose drives must hear
    // from the master every period keeps its whole exchange going, each
    // drive held where it stands. Control cycle; never blocks or allocates.
    virtual void ExchangeWhileHeld();
    // Why the last EnableMotors, ResetError or SwitchOffDrives run on its
    // caller's thread left a module short of the state asked for, naming it
    // and what it reports ("joint 0x04 reports operation_enabled"); empty
    // when every module reports that state, and here, for protocols that do
    // not tell. Any thread.
    virtual std::string OperationFailure() const;
    // The way out of every end (the process's end, a serious failure): every
    // module stopped as far as the protocol can stop it while the bus keeps
    // its clock (the cycle's exchange and the master's heartbeat go on),
    // then the link closed; `why` names the end in its lines. Blocks its
    // caller, bounded by the protocol's own stop steps; never on the cycle.
    // Here: EnableMotors(false), then Disconnect.
    virtual void StopAndClose(const char* why);
    // StopAndClose started on a thread of the protocol's own, within the
    // tick (true; again while it is under way, nothing more); false where
    // the protocol has none, and then the caller runs StopAndClose off the
    // cycle. Any thread, the cycle included: never blocks. Here: false.
    virtual bool PostStopAndClose(const char* why);

    // ---- common operations ----
    // GetAxis and GetModule wait for the module lists; the cycle calls them
    // only while it holds TryLockModules().

    // The axis with that axis index; std::out_of_range "axis index out of range" past the last.
    std::shared_ptr<AxisModule> GetAxis(unsigned index);
    // The module with that module index (axes, then digital I/O modules); the same error past the last.
    std::shared_ptr<HardwareModule> GetModule(unsigned index);
    // Robot + external + tool + platform axes.
    unsigned GetAllAxisCount() const;
    // Any axis referencing now.
    bool IsReferencing();
    // Every robot and external axis referenced (true without axes).
    bool IsReferenced();
    // Referenced flag per robot then external axis (first 16) and their conjunction.
    void GetReferenceStatus(std::array<bool, REPORT_SIZE>& referenced, bool& all);
    // The short text of GetError. The two texts are kept per thread, so the
    // cycle's call reuses their storage; the reference stays valid until the
    // next call on the same thread (copy it into a string that keeps its
    // capacity, and the cycle allocates nothing).
    const std::string& GetErrorShort();

    // Cycle forms of the external-axis lookup: false, with the output
    // untouched, while another thread holds the module lists. An index past
    // the list raises as GetExternalAxis does.
    bool TryGetExternalAxisCount(unsigned& count);
    bool TryGetExternalAxis(unsigned index, std::shared_ptr<AxisModule>& axis);
    // The external axis with that number (0 to 2 for E1 to E3); null when the
    // protocol has none. Waits for the module lists: the cycle calls it only
    // while it holds TryLockModules().
    std::shared_ptr<AxisModule> FindExternalAxis(int number);

    // Module identifiers: the robot axes, external axes and digital I/O
    // modules of a protocol each carry an identifier of their own. The name
    // of the module other than `except` that carries `id` ("robot axis A2",
    // "external axis E1", "digital IO module 1"); empty when none does. The
    // caller holds the module lists.
    std::string ModuleUsingId(CanId id, const HardwareModule* except);

    // The velocity limit of each joint slot (joint units per second, robot
    // joints from slot 0, external axes from slot 6; 0: not known), as the
    // master configures its kinematic and external axes. The master sets them
    // before its cycle starts; a protocol may bound what it sends a drive by
    // them. Any thread; lock-free.
    void SetJointVelocityLimits(const std::array<double, JOINT_SLOTS>& limits);
    double GetJointVelocityLimit(std::size_t slot) const;

    // The module mutex, for a consistent view across several calls.
    ModuleLock LockModules() const;
    // The same without waiting; check owns_lock().
    ModuleLock TryLockModules() const;
    // The operation mutex: the protocol's operations on the modules (bus
    // start, set-ups, enabling, reset, referencing, set to zero) and the
    // configuration changes run one at a time under it; they hold the module
    // mutex only for their list edits, and may wait for the bus under this
    // one. The control cycle never takes it. Recursive; any other thread.
    ModuleLock LockOperations() const;
    // The same without waiting; check owns_lock().
    ModuleLock TryLockOperations() const;

    // ---- status ----
    std::shared_ptr<CANInterface> m_CanInterface; // set by the constructor, not changed afterwards
    std::string m_RobotName;                      // written by Init
    std::string m_RobotType;                      // written by Init; folder of the robot's files
    std::atomic<std::int32_t> m_SupplyVoltage{0}; // mV
    std::atomic<std::int32_t> m_TotalCurrent{0};  // mA
    std::atomic<std::int32_t> m_EStopBits{0};
    std::atomic<bool> m_Aligned{false};
    std::atomic<bool> m_Referenced{false};
    std::atomic<bool> m_ReferencingMandatory{true}; // programs start only on a referenced robot
    std::atomic<bool> m_AxesReady{false};
    // Counts the times a module moved where the master's set-point does not
    // follow (a drive's own homing run): at each new count the cycle restarts
    // its set-point from the measured joints before it sends the next one.
    // Stays 0 for protocols whose modules never do. Any thread.
    std::atomic<std::uint64_t> m_SetPointRestarts{0};
    // The master's cycle says before each exchange whether the robot is in
    // motion (a program, a move request or a jog runs, or the set-point has
    // not stood still yet). Cycle thread.
    std::atomic<bool> m_MotionRuns{false};
    // The protocol's own reader of the bus has fallen too far behind while
    // the robot was in motion: what the modules report now is not heard, so
    // the master stops the motion as a program stop does and holds the stop
    // until this clears. Stays false for protocols that do not tell. Written
    // by the protocol on the cycle; any thread reads.
    std::atomic<bool> m_ReaderLate{false};
    // How often m_ReaderLate has been raised since the protocol was made
    // (each spell once). Written with it; any thread reads.
    std::atomic<std::uint64_t> m_ReaderLateSpells{0};

protected:
    // A fault of the robot configuration: logs the text at FATAL, stores the
    // serious-failure reason and switches to serious failure.
    static void ReportConfigFault(const std::string& text, const std::string& reason);
    // Control mode of an axis built from an external-axis record: position 0,
    // torque 1, velocity 3; any other motion mode position.
    static std::int32_t ExternalControlMode(ExternalAxis::JointMode mode);
    // "position", "torque", "velocity"; empty for any other motion mode.
    static const char* ExternalControlModeText(ExternalAxis::JointMode mode);
    // List position of a remove: a negative index takes the last element; an
    // index past the end the last one when `pastEndIsLast`, else none (-1).
    // -1 for an empty list.
    static long RemoveListPosition(int index, std::size_t size, bool pastEndIsLast);

    // Refuses an external-axis record the protocol can not drive (number
    // outside 0 to 2; with `gearScaleUsed` a gear scale of 0 or not finite,
    // by which the bus protocols divide every measured position): logs
    // "<prefix>: External Joint ... refused: ..." at ERROR and throws it as
    // std::invalid_argument.
    static void CheckExternalAxisRecord(const ExternalAxis& record, const char* prefix, bool gearScaleUsed);
    // Logs `text` at ERROR and throws it as std::invalid_argument.
    [[noreturn]] static void RefuseExternalAxis(const std::string& text);
    // Refuses an identifier that another module than `except` carries
    // (caller holds the module lists): "<prefix>: CAN ID <id> of <what> is
    // already used by <module>" at ERROR and returns that text; empty when
    // the identifier is free.
    std::string RefuseTakenId(CanId id, const HardwareModule* except, const char* prefix, const std::string& what);
    // Checks robot joint j's identifier against the joints before it: logs
    // "<prefix>: Joint%d and Joint%d have the same CAN ID %s" at ERROR and
    // returns false when one of them has it.
    template <typename AxisList>
    static bool JointIdUnique(const AxisList& axes, int j, CanId id, const char* prefix)
    {
        for (int other = 0; other < j; ++other) {
            if (axes[static_cast<std::size_t>(other)]->m_CanId == id) {
                LogJointIdTwice(prefix, other, j, id);
                return false;
            }
        }
        return true;
    }
    static void LogJointIdTwice(const char* prefix, int first, int second, CanId id);

    // External axes in number order: the list position of the axis with that
    // number, -1 when there is none.
    template <typename List>
    static long ExternalPosition(const List& list, int number)
    {
        for (std::size_t n = 0; n < list.size(); ++n)
            if (list[n]->m_ExternalNumber == number)
                return static_cast<long>(n);
        return -1;
    }
    // The list position a new axis with that number takes (before the first higher number).
    template <typename List>
    static std::size_t ExternalInsertPosition(const List& list, int number)
    {
        std::size_t n = 0;
        while (n < list.size() && list[n]->m_ExternalNumber < number)
            ++n;
        return n;
    }
    // The list position a RemoveExternalJoint(index) takes: -1 the last, else
    // the axis with that number; -1 when there is none.
    template <typename List>
    static long ExternalRemovePosition(const List& list, int index)
    {
        if (list.empty())
            return -1;
        return index < 0 ? static_cast<long>(list.size()) - 1 : ExternalPosition(list, index);
    }

    // The element at a list position; past the end std::out_of_range whose
    // text is `error` followed by the standard library's range-check text.
    template <typename List>
    static auto ListModuleAt(const List& list, unsigned index, const char* error)
    {
        try {
            return list.at(index);
        } catch (const std::out_of_range& e) {
            throw std::out_of_range(std::string(error) + e.what());
        }
    }

    // Measured positions of the four axis lists into the state: robot axis i
    // into joint slot i, external axis n into slot 6 + n, tool and platform
    // axes into their values; axes past the record's slots are left out.
    template <typename AxisList>
    static void CopyMeasuredJoints(const AxisList& robot, const AxisList& external, const AxisList& tool,
                                   const AxisList& platform, DataTypes::RobotState& state)
    {
        for (std::size_t i = 0; i < robot.size() && i < JOINT_SLOTS; ++i)
            state.jointsCurrent[i] = static_cast<float>(robot[i]->m_MeasuredPosition.load());
        for (const auto& axis : external)
            if (static_cast<unsigned>(axis->m_ExternalNumber) < MAX_EXTERNAL_AXES)
                state.jointsCurrent[EXTERNAL_SLOT + static_cast<unsigned>(axis->m_ExternalNumber)] =
                    static_cast<float>(axis->m_MeasuredPosition.load());
        for (std::size_t n = 0; n < tool.size() && n < MAX_TOOL_AXES; ++n)
            state.toolCurrent[n] = static_cast<float>(tool[n]->m_MeasuredPosition.load());
        for (std::size_t n = 0; n < platform.size() && n < MAX_PLATFORM_AXES; ++n)
            state.platformCurrent[n] = static_cast<float>(platform[n]->m_MeasuredPosition.load());
    }

    // Guards the module lists of the implementation (see the class comment).
    mutable std::recursive_mutex m_ModuleMutex;
    // Serializes the operations (see LockOperations); taken before the module mutex.
    mutable std::recursive_mutex m_OperationMutex;

private:
    // Same as GetAxis/GetModule for a caller that holds the module mutex.
    std::shared_ptr<AxisModule> AxisAt(unsigned index);
    std::shared_ptr<HardwareModule> ModuleAt(unsigned index);

    // Last answers, repeated while the module lists are busy.
    std::atomic<bool> m_LastReferencing{false};
    std::atomic<bool> m_LastReferenced{false};
    std::array<std::atomic<double>, JOINT_SLOTS> m_JointVelocityLimits{};
};

} // namespace Velkor::Hardware
