/*
 * Provides the behaviour shared by the bus-specific protocols: defaults for operations a protocol
 * may lack, plus lookups, reports and checks built on the counts and accessors it overrides.
 * AxisAt and ModuleAt turn one running index into a group and a position within it, and the report
 * walks go through them. The module mutex keeps counts and accessors consistent during a walk, and
 * being recursive it lets an override take it again on the same thread. Status queries only try
 * the lock and otherwise leave the outputs alone or repeat the last answer, while lookups by
 * index, number or identifier and list changes wait for it.
 */
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "hardware/CanModule.h"

namespace Velkor::Hardware {

namespace {

// A current in mA as int, truncated toward zero; values outside int are
// clamped and NaN reads 0, so a wild module value cannot break the report.
int CurrentToInt(double current)
{
    // std::clamp would hand NaN through, because its comparisons with NaN are false, and
    // converting NaN to int is undefined behaviour.
    if (std::isnan(current))
        return 0;
    constexpr double low = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<int>::max());
    // Both int limits are exact as doubles, so the clamped value fits the cast. For example,
    // -1234.9 becomes -1234 and 3e9 becomes 2147483647.
    return static_cast<int>(std::clamp(std::trunc(current), low, high));
}

} // namespace

HardwareProtocol::HardwareProtocol(std::shared_ptr<CANInterface> link) : m_CanInterface(std::move(link))
{
}

// Neither stops the motors nor disconnects: a virtual call made here would no longer reach the
// derived protocol. The link merely loses one owner.
HardwareProtocol::~HardwareProtocol() = default;

std::shared_ptr<AxisModule> HardwareProtocol::GetExternalAxis(unsigned)
{
    // Matches the base count of 0, for which every index is past the end. A protocol that
    // overrides the count must override this accessor too, or AxisAt ends up here.
    throw std::out_of_range("external axes are not supported");
}

std::shared_ptr<AxisModule> HardwareProtocol::GetToolAxis(unsigned)
{
    throw std::out_of_range("tool axes are not supported");
}

std::shared_ptr<AxisModule> HardwareProtocol::GetPlatformAxis(unsigned)
{
    throw std::out_of_range("platform axes are not supported");
}

unsigned HardwareProtocol::GetExternalAxisCount() const
{
    return 0;
}

unsigned HardwareProtocol::GetToolAxisCount() const
{
    return 0;
}

unsigned HardwareProtocol::GetPlatformAxisCount() const
{
    return 0;
}

unsigned HardwareProtocol::GetDigitalIOModuleCount() const
{
    return 0;
}

void HardwareProtocol::Init(const std::string&, const std::string&, const std::string&)
{
}

// The empty add and remove bodies make a group optional: on a protocol without it the call is
// ignored without an error, and the caller can tell only from the unchanged count.
void HardwareProtocol::AddExternalJoint(const ExternalAxis&, int)
{
}

void HardwareProtocol::AddTool(CanId, float, float, int)
{
}

void HardwareProtocol::AddPlatform(int)
{
}

void HardwareProtocol::AddDIOModule(CanId, int)
{
}

void HardwareProtocol::RemoveExternalJoint(int)
{
}

void HardwareProtocol::RemoveTool(int)
{
}

void HardwareProtocol::RemoveDIOModule(int)
{
}

// Changes only the tail that differs. With modules 10, 20, 30 and a request for 10, 40, one entry
// is kept, 30 and 20 are removed from the end, and 40 is appended. A request that is a prefix of
// the present list only removes.
void HardwareProtocol::SetDIOModules(const std::vector<int>& canIds)
{
    // Two clients must not interleave their removes and adds.
    const ModuleLock lock = LockModules();

    // Keep the longest prefix that already matches.
    std::size_t kept = 0;
    while (kept < GetDigitalIOModuleCount() && kept < canIds.size()) {
        const std::shared_ptr<DigitalIOModule> module = GetDigitalIOModule(static_cast<unsigned>(kept));
        const auto* canModule = dynamic_cast<const CanModule*>(module.get());
        // Without a CAN identifier there is nothing to compare, so the call gives up before the
        // list has been touched. An empty module list never gets to this check.
        if (canModule == nullptr) {
            Log::addError("Could not change digital IO modules via SetDIOModules(): message IDs are not supported "
                          "by the hardware protocol");
            return;
        }
        if (canModule->m_CanId != CanId(canIds[kept]))
            break;
        ++kept;
    }

    while (GetDigitalIOModuleCount() > kept) {
        const unsigned before = GetDigitalIOModuleCount();
        RemoveDIOModule(-1);
        // The removal is virtual and its base version does nothing, so progress is measured by the
        // count rather than assumed.
        if (GetDigitalIOModuleCount() >= before)
            return; // the implementation keeps its modules; do not spin
    }
    for (std::size_t k = GetDigitalIOModuleCount(); k < canIds.size(); ++k)
        AddDIOModule(CanId(canIds[k]), -1);
}

void HardwareProtocol::Connect()
{
}

void HardwareProtocol::Disconnect()
{
}

void HardwareProtocol::GetError(std::string&, std::string&)
{
}

// Walks axes first, then digital I/O modules, and stops after REPORT_SIZE entries however many
// modules exist.
void HardwareProtocol::GetErrors(std::array<std::string, REPORT_SIZE>& texts)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    const unsigned count = std::min(REPORT_SIZE, GetAllAxisCount() + GetDigitalIOModuleCount());
    for (unsigned j = 0; j < count; ++j)
        texts[j] = ModuleAt(j)->GetErrorText();
}

void HardwareProtocol::GetErrorCodes(std::array<JointErrorCode, REPORT_SIZE>& codes)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    // Filled only once the lock is held, so a busy tick keeps the caller's previous codes instead
    // of showing all modules as dead.
    codes.fill(ModuleDead);
    const unsigned count = std::min(REPORT_SIZE, GetAllAxisCount() + GetDigitalIOModuleCount());
    for (unsigned j = 0; j < count; ++j)
        codes[j] = ModuleAt(j)->m_ErrorCode.load();
}

void HardwareProtocol::GetCurrents(std::array<int, REPORT_SIZE>& currents)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    currents.fill(0);
    // Digital I/O modules are left out here because the current is read from AxisModule.
    const unsigned count = std::min(REPORT_SIZE, GetAllAxisCount());
    for (unsigned j = 0; j < count; ++j)
        currents[j] = CurrentToInt(AxisAt(j)->m_Current.load());
}

void HardwareProtocol::GetTemperatures(std::array<float, REPORT_SIZE>& board, std::array<float, REPORT_SIZE>& motor)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    board.fill(0.0f);
    motor.fill(0.0f);
    const unsigned count = std::min(REPORT_SIZE, GetAllAxisCount());
    for (unsigned j = 0; j < count; ++j) {
        // One lookup serves both readings, so board and motor temperature at index j come from the
        // same module.
        const std::shared_ptr<AxisModule> axis = AxisAt(j);
        board[j] = static_cast<float>(axis->m_BoardTemperature.load());
        motor[j] = static_cast<float>(axis->m_MotorTemperature.load());
    }
}

void HardwareProtocol::ResetError()
{
}

void HardwareProtocol::AlignMotors()
{
}

void HardwareProtocol::ReferenceSingleJoint(std::shared_ptr<AxisModule>)
{
}

// Each entry of the PLC sequence is handled in array order. Negative entries and joints past the
// last axis are skipped, and a joint listed twice is referenced twice.
void HardwareProtocol::ReferenceReset()
{
    {
        // The inner block releases this lock before the sleep; otherwise the cycle's try-locks
        // would fail for the full 20 ms and its ticks would be skipped.
        const ModuleLock lock = LockModules();
        for (const std::atomic<int>& entry : StateSingleton::m_Instance.m_PLCJointToRef) {
            const int joint = entry.load();
            // The negative test has to come first, since the cast would turn -1 into a huge
            // unsigned number.
            if (joint < 0 || static_cast<unsigned>(joint) >= GetAllAxisCount())
                continue;
            Log::instance()->addInternal(Logging::INFO, "Resetting ref status of joint %d", joint);
            ReferenceSingleJoint(AxisAt(static_cast<unsigned>(joint)));
        }
    }
    // sleep_for resumes after a signal interrupted it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ResetError();
}

void HardwareProtocol::EnableMotors(bool)
{
}

bool HardwareProtocol::EnableRefused() const
{
    return false;
}

bool HardwareProtocol::IsMotorsEnabled()
{
    return false;
}

void HardwareProtocol::SendSync()
{
}

void HardwareProtocol::ExchangeWhileHeld()
{
    // A virtual call, so a protocol that overrides only SendSync still gets its own sync sent
    // here.
    SendSync();
}

void HardwareProtocol::StartConnect(std::chrono::milliseconds delay)
{
    // The wait and the connect both run on the calling thread, so this version returns only after
    // Connect has ended.
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    try {
        Connect();
    } catch (const std::exception& e) {
        // A failed connect ends as a log entry, and the caller gets no return value to test.
        Log::addError(std::string("Connecting failed: ") + e.what());
    }
}

bool HardwareProtocol::Connecting() const
{
    return false;
}

bool HardwareProtocol::EndsWithReset(const std::string&) const
{
    return false;
}

void HardwareProtocol::SetJoints(const DataTypes::RobotState&)
{
}

void HardwareProtocol::GetJoints(DataTypes::RobotState*)
{
}

void HardwareProtocol::SetToZeroPos(std::shared_ptr<AxisModule>)
{
}

unsigned HardwareProtocol::SetToZeroFailures() const
{
    return 0;
}

void HardwareProtocol::SetPlatformJointsToZeroPos()
{
}

void HardwareProtocol::RestartMotorController(std::shared_ptr<AxisModule>)
{
}

void HardwareProtocol::RestartModules()
{
}

float HardwareProtocol::GetSupplyVoltage()
{
    // The value stays in millivolts: 24000 is returned as 24000.0, not 24.0.
    return static_cast<float>(m_SupplyVoltage.load());
}

float HardwareProtocol::GetFrequency()
{
    return 0.0f;
}

bool HardwareProtocol::GetZeroContact(int)
{
    return false;
}

bool HardwareProtocol::GetCalibFlag(int)
{
    return false;
}

bool HardwareProtocol::IsCANopen() const
{
    return false;
}

std::optional<CANopenDriveStatus> HardwareProtocol::GetCANopenDriveStatus(const AxisModule&) const
{
    return std::nullopt;
}

void HardwareProtocol::SwitchOffDrives() {}

std::string HardwareProtocol::OperationFailure() const
{
    return {};
}

void HardwareProtocol::StopAndClose(const char*)
{
    // The motors are disabled first because the command needs the link that Disconnect then
    // closes.
    EnableMotors(false);
    Disconnect();
}

bool HardwareProtocol::PostStopAndClose(const char*)
{
    return false;
}

void HardwareProtocol::SendDigitalOutputsNow()
{
}

std::shared_ptr<AxisModule> HardwareProtocol::GetAxis(unsigned index)
{
    // The lock covers the lookup only. The returned shared pointer keeps the module alive
    // afterwards, even if it is removed from the list meanwhile.
    const ModuleLock lock = LockModules();
    return AxisAt(index);
}

std::shared_ptr<HardwareModule> HardwareProtocol::GetModule(unsigned index)
{
    const ModuleLock lock = LockModules();
    return ModuleAt(index);
}

// Subtracts each group's size until the index falls inside a group. With 6 robot, 2 external and 1
// tool axes, index 7 becomes external axis 1, and index 8 becomes 2, then 0, which is tool axis 0.
// The caller must hold the module mutex, or a list could change between the count and the
// accessor.
std::shared_ptr<AxisModule> HardwareProtocol::AxisAt(unsigned index)
{
    const unsigned robot = GetRobotAxisCount();
    if (index < robot)
        return GetRobotAxis(index);
    index -= robot;
    const unsigned external = GetExternalAxisCount();
    if (index < external)
        return GetExternalAxis(index);
    index -= external;
    const unsigned tool = GetToolAxisCount();
    if (index < tool)
        return GetToolAxis(index);
    index -= tool;
    if (index < GetPlatformAxisCount())
        return GetPlatformAxis(index);
    throw std::out_of_range("axis index out of range");
}

std::shared_ptr<HardwareModule> HardwareProtocol::ModuleAt(unsigned index)
{
    const unsigned axes = GetAllAxisCount();
    if (index < axes)
        return AxisAt(index);
    // What remains is the position among the digital I/O modules: with 9 axes, module index 10 is
    // I/O module 1.
    index -= axes;
    if (index < GetDigitalIOModuleCount())
        return GetDigitalIOModule(index);
    throw std::out_of_range("axis index out of range");
}

unsigned HardwareProtocol::GetAllAxisCount() const
{
    // Takes no lock of its own, so the sum is one consistent picture only while the caller holds
    // the module mutex.
    return GetRobotAxisCount() + GetExternalAxisCount() + GetToolAxisCount() + GetPlatformAxisCount();
}

bool HardwareProtocol::IsReferencing()
{
    const ModuleLock lock = TryLockModules();
    // The remembered answer starts as false and is renewed by each walk that gets the lock.
    if (!lock.owns_lock())
        return m_LastReferencing.load();
    bool referencing = false;
    const unsigned count = GetAllAxisCount();
    // Stops at the first axis that is referencing, since one is enough for the answer.
    for (unsigned j = 0; j < count && !referencing; ++j)
        referencing = AxisAt(j)->m_IsReferencing.load();
    m_LastReferencing.store(referencing);
    return referencing;
}

bool HardwareProtocol::IsReferenced()
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return m_LastReferenced.load();
    // Starts true and is cleared by the first unreferenced axis. Tool and platform axes are not
    // consulted, so they cannot hold back the result.
    bool referenced = true;
    const unsigned robot = GetRobotAxisCount();
    for (unsigned j = 0; j < robot && referenced; ++j)
        referenced = GetRobotAxis(j)->m_IsReferenced.load();
    const unsigned external = GetExternalAxisCount();
    for (unsigned k = 0; k < external && referenced; ++k)
        referenced = GetExternalAxis(k)->m_IsReferenced.load();
    m_LastReferenced.store(referenced);
    return referenced;
}

// Flags are packed without gaps: with 4 robot axes, the first external axis is entry 4, not joint
// slot 6. Entries beyond the last visited axis keep what the caller passed.
void HardwareProtocol::GetReferenceStatus(std::array<bool, REPORT_SIZE>& referenced, bool& all)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    bool allReferenced = true;
    unsigned visited = 0;
    auto visit = [&](const std::shared_ptr<AxisModule>& axis) {
        const bool flag = axis->m_IsReferenced.load();
        // Only the array write is bounded; an axis past the sixteenth still counts towards the
        // conjunction.
        if (visited < REPORT_SIZE)
            referenced[visited] = flag;
        allReferenced = allReferenced && flag;
        ++visited;
    };
    const unsigned robot = GetRobotAxisCount();
    for (unsigned j = 0; j < robot; ++j)
        visit(GetRobotAxis(j));
    const unsigned external = GetExternalAxisCount();
    for (unsigned k = 0; k < external; ++k)
        visit(GetExternalAxis(k));
    all = allReferenced;
}

const std::string& HardwareProtocol::GetErrorShort()
{
    // The storage belongs to the thread, not to this object, so a call on another protocol object
    // from the same thread overwrites the text as well.
    thread_local std::string text;
    thread_local std::string shortText;
    // Clearing makes the result empty when GetError writes nothing, as the base version does,
    // instead of repeating an older text.
    text.clear();
    shortText.clear();
    GetError(text, shortText);
    return shortText;
}

bool HardwareProtocol::TryGetExternalAxisCount(unsigned& count)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return false;
    count = GetExternalAxisCount();
    return true;
}

// The lock ends with the call, so an index checked against an earlier count may be past the end by
// now. A caller that needs both to agree holds TryLockModules() around the two calls.
bool HardwareProtocol::TryGetExternalAxis(unsigned index, std::shared_ptr<AxisModule>& axis)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return false;
    axis = GetExternalAxis(index);
    return true;
}

void HardwareProtocol::SetJointVelocityLimits(const std::array<double, JOINT_SLOTS>& limits)
{
    // The sign is dropped and non-finite input becomes 0, the mark for an unknown limit: -45 is
    // stored as 45, infinity as 0. Slots are stored one by one, so a reader running alongside may
    // see old and new limits mixed.
    for (std::size_t slot = 0; slot < JOINT_SLOTS; ++slot)
        m_JointVelocityLimits[slot] = std::isfinite(limits[slot]) ? std::fabs(limits[slot]) : 0.0;
}

double HardwareProtocol::GetJointVelocityLimit(std::size_t slot) const
{
    // A slot past the joint vector reads as unknown instead of indexing outside the array.
    return slot < JOINT_SLOTS ? m_JointVelocityLimits[slot].load() : 0.0;
}

// Searches by axis number, which can differ from the list position: if only number 2 is
// configured, it sits at position 0 and is found with 2.
std::shared_ptr<AxisModule> HardwareProtocol::FindExternalAxis(int number)
{
    const ModuleLock lock = LockModules();
    for (unsigned n = 0; n < GetExternalAxisCount(); ++n) {
        std::shared_ptr<AxisModule> axis = GetExternalAxis(n);
        if (axis->m_ExternalNumber == number)
            return axis;
    }
    return nullptr;
}

// Checks robot axes, external axes and I/O modules in that order and names the first match. Tool
// and platform axes are not searched. The answer holds only while the caller keeps the module
// lists locked, because the lock taken here ends on return.
std::string HardwareProtocol::ModuleUsingId(CanId id, const HardwareModule* except)
{
    const ModuleLock lock = LockModules();
    auto carries = [&](const HardwareModule& module) {
        const auto* bus = dynamic_cast<const CanModule*>(&module);
        // The exception is matched by address, so a module being changed does not collide with
        // itself; a null pointer exempts none. Modules that are not CanModule never match.
        return &module != except && bus != nullptr && bus->m_CanId == id;
    };
    for (unsigned n = 0; n < GetRobotAxisCount(); ++n)
        if (carries(*GetRobotAxis(n)))
            return "robot axis A" + std::to_string(n + 1);
    for (unsigned n = 0; n < GetExternalAxisCount(); ++n) {
        const std::shared_ptr<AxisModule> axis = GetExternalAxis(n);
        // Named after the axis number, not the list position: number 2 gives E3 even if it is the
        // only external axis.
        if (carries(*axis))
            return "external axis E" + std::to_string(axis->m_ExternalNumber + 1);
    }
    for (unsigned n = 0; n < GetDigitalIOModuleCount(); ++n)
        if (carries(*GetDigitalIOModule(n)))
            return "digital IO module " + std::to_string(n + 1);
    return {};
}

void HardwareProtocol::RefuseExternalAxis(const std::string& text)
{
    Log::addError(text);
    throw std::invalid_argument(text);
}

void HardwareProtocol::CheckExternalAxisRecord(const ExternalAxis& record, const char* prefix, bool gearScaleUsed)
{
    // The cast covers both bounds in one test, since a negative number wraps to a value far above
    // 2.
    if (static_cast<unsigned>(record.Number) >= MAX_EXTERNAL_AXES)
        RefuseExternalAxis(StringUtils::FormatBounded(256, "%s: External Joint %d refused: the number lies outside 0 to 2",
                                                      prefix, record.Number));
    // Reached only with a valid number, because the refusal above throws. Zero, infinity and NaN
    // are refused; a negative scale passes.
    if (gearScaleUsed && (!std::isfinite(record.GearScale) || record.GearScale == 0.0))
        RefuseExternalAxis(StringUtils::FormatBounded(
            256, "%s: External Joint %d refused: GearScale %g is not usable", prefix, record.Number, record.GearScale));
}

// Unlike RefuseExternalAxis this does not throw, so the caller must test the returned text and
// abandon its change when it is not empty.
std::string HardwareProtocol::RefuseTakenId(CanId id, const HardwareModule* except, const char* prefix,
                                            const std::string& what)
{
    const std::string user = ModuleUsingId(id, except);
    if (user.empty())
        return {};
    // Two modules on one identifier: both would take the same frames, and
    // their answers could not be told apart.
    std::string text = StringUtils::FormatBounded(256, "%s: CAN ID %s of %s is already used by %s", prefix,
                                                  id.to_string().c_str(), what.c_str(), user.c_str());
    Log::addError(text);
    return text;
}

void HardwareProtocol::LogJointIdTwice(const char* prefix, int first, int second, CanId id)
{
    Log::addError(StringUtils::FormatBounded(128, "%s: Joint%d and Joint%d have the same CAN ID %s", prefix, first,
                                             second, id.to_string().c_str()));
}

void HardwareProtocol::ReportConfigFault(const std::string& text, const std::string& reason)
{
    Log::addFatal(text);
    // The reason is set before the mode, so code that reacts to SeriousFail can already find it.
    StateSingleton::SetSeriousFailReason(reason);
    StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
}

std::int32_t HardwareProtocol::ExternalControlMode(ExternalAxis::JointMode mode)
{
    switch (mode) {
    case ExternalAxis::Torque:
        return AxisModule::TORQUE_CONTROL;
    case ExternalAxis::Velocity:
        return AxisModule::VELOCITY_CONTROL;
    // A mode unknown here is driven as position control, whereas ExternalControlModeText returns
    // an empty text for it.
    default:
        return AxisModule::POSITION_CONTROL;
    }
}

const char* HardwareProtocol::ExternalControlModeText(ExternalAxis::JointMode mode)
{
    switch (mode) {
    case ExternalAxis::Position:
        return "position";
    case ExternalAxis::Torque:
        return "torque";
    case ExternalAxis::Velocity:
        return "velocity";
    }
    return "";
}

// With 3 elements, index -1 gives 2, and index 5 gives 2 or -1 depending on pastEndIsLast. The
// caller must check for -1 before using the result as a position.
long HardwareProtocol::RemoveListPosition(int index, std::size_t size, bool pastEndIsLast)
{
    if (index < 0)
        return static_cast<long>(size) - 1;
    if (static_cast<std::size_t>(index) >= size)
        return pastEndIsLast ? static_cast<long>(size) - 1 : -1;
    return index;
}

// The caller owns the returned lock and must keep it in a named variable; a discarded result
// unlocks at once.
HardwareProtocol::ModuleLock HardwareProtocol::LockModules() const
{
    return ModuleLock(m_ModuleMutex);
}

HardwareProtocol::ModuleLock HardwareProtocol::TryLockModules() const
{
    // Succeeds at once when the calling thread already holds the mutex, so nested use within a
    // locked section works.
    return ModuleLock(m_ModuleMutex, std::try_to_lock);
}

// When both mutexes are needed this one is taken first; two threads taking them in opposite orders
// could block each other for good.
HardwareProtocol::ModuleLock HardwareProtocol::LockOperations() const
{
    return ModuleLock(m_OperationMutex);
}

HardwareProtocol::ModuleLock HardwareProtocol::TryLockOperations() const
{
    return ModuleLock(m_OperationMutex, std::try_to_lock);
}

} // namespace Velkor::Hardware
