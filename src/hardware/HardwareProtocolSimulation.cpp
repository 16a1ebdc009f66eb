/*
 * Stands in for a robot's motor and I/O modules without sending any frame: in position control the
 * set-point that SetJoints receives becomes the measured position that GetJoints hands back.
 * Configuration runs from Init through ReadConfigFile to ReadConfig, which builds the robot axes;
 * the Add and Remove methods manage the other modules. List changes hold the recursive module
 * lock, while the cyclic methods and GetError only try it and do without when it is taken. The
 * error codes of the axes double as the enable state, which EnableMotors writes and
 * IsMotorsEnabled reads. SetJoints has no effect until Connect has been called.
 */
#include "hardware/HardwareProtocolSimulation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StateSingleton.h"
#include "foundation/XmlFile.h"
#include "hardware/CANInterfaceSimulation.h"

namespace Velkor::Hardware {

namespace {

constexpr unsigned LINK_BUFFER_SIZE = 2048;

// Callers pass std::string objects for %s, so the arguments must keep their types all the way to
// addInternal; a C-style variadic function could not portably take them.
template <typename... Args>
void LogInfo(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::INFO, format, args...);
}

template <typename... Args>
void LogError(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::ERROR, format, args...);
}

// A new simulated axis: no error, referenced.
std::shared_ptr<AxisModuleSimulation> MakeReadyAxis(CanId id)
{
    auto axis = std::make_shared<AxisModuleSimulation>(id);
    // A default code is what MotorsEnabledLocked takes as enabled, so adding such an axis does not
    // by itself switch the reported motor state to off.
    axis->m_ErrorCode = JointErrorCode{};
    axis->m_IsReferenced = true;
    return axis;
}

} // namespace

// The link handed in is ignored, even a null one: the base always gets its own simulated link, so
// the caller's link sees no calls from this object.
HardwareProtocolSimulation::HardwareProtocolSimulation(std::shared_ptr<CANInterface>)
    : HardwareProtocol(std::make_shared<CANInterfaceSimulation>(LINK_BUFFER_SIZE))
{
}

HardwareProtocolSimulation::~HardwareProtocolSimulation()
{
    // During destruction this call resolves to this class's own Disconnect, which does nothing
    // when the link is already down.
    Disconnect();
}

// ---- accessors ----

namespace {

// Returns a copy of the shared pointer, so the module stays alive for the caller even if the list
// drops it later. The caller must hold the module lock during the call. With six entries, index 5
// is the last valid one and 6 throws std::out_of_range.
template <typename List>
auto ModuleAtPosition(const List& list, unsigned index, const char* error)
{
    if (index >= list.size())
        throw std::out_of_range(error);
    return list[index];
}

} // namespace

// Waits for the module lock, as the other four module accessors do, so it can block while a list
// is being rebuilt.
std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetRobotAxis(unsigned index)
{
    const ModuleLock lock = LockModules();
    return ModuleAtPosition(m_RobotAxes, index, "tried to access invalid robot axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetExternalAxis(unsigned index)
{
    const ModuleLock lock = LockModules();
    return ModuleAtPosition(m_ExternalAxes, index, "tried to access invalid external axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetToolAxis(unsigned index)
{
    const ModuleLock lock = LockModules();
    return ModuleAtPosition(m_ToolAxes, index, "tried to access invalid tool axis number");
}

std::shared_ptr<AxisModule> HardwareProtocolSimulation::GetPlatformAxis(unsigned index)
{
    const ModuleLock lock = LockModules();
    return ModuleAtPosition(m_PlatformAxes, index, "tried to access invalid platform axis number");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolSimulation::GetDigitalIOModule(unsigned index)
{
    const ModuleLock lock = LockModules();
    return ModuleAtPosition(m_DIOModules, index, "tried to access invalid digital IO module number");
}

// The counts come from atomics and need no lock. A list may change between reading a count and
// fetching a module, so an index below the count can still throw in the accessor.
unsigned HardwareProtocolSimulation::GetRobotAxisCount() const
{
    return m_RobotAxisCount.load();
}

unsigned HardwareProtocolSimulation::GetExternalAxisCount() const
{
    return m_ExternalAxisCount.load();
}

unsigned HardwareProtocolSimulation::GetToolAxisCount() const
{
    return m_ToolAxisCount.load();
}

unsigned HardwareProtocolSimulation::GetPlatformAxisCount() const
{
    return m_PlatformAxisCount.load();
}

unsigned HardwareProtocolSimulation::GetDigitalIOModuleCount() const
{
    return m_DIOModuleCount.load();
}

// Must run under the module lock after every change of a list's length; replacing an entry in
// place does not need it. The five values are stored one after another, so a reader without the
// lock may see some old and some new.
void HardwareProtocolSimulation::UpdateCounts()
{
    m_RobotAxisCount = static_cast<unsigned>(m_RobotAxes.size());
    m_ExternalAxisCount = static_cast<unsigned>(m_ExternalAxes.size());
    m_ToolAxisCount = static_cast<unsigned>(m_ToolAxes.size());
    m_PlatformAxisCount = static_cast<unsigned>(m_PlatformAxes.size());
    m_DIOModuleCount = static_cast<unsigned>(m_DIOModules.size());
}

// ---- configuration ----

void HardwareProtocolSimulation::Init(const std::string& robotName, const std::string& robotType,
                                      const std::string& configFile)
{
    // Name and type are stored first and therefore stay set even when reading the configuration
    // fails.
    m_RobotName = robotName;
    m_RobotType = robotType;
    ReadConfigFile(configFile);
}

void HardwareProtocolSimulation::ReadConfigFile(const std::string& path)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, path);
    // A missing file and one that cannot be opened share fault 61; every other load failure, such
    // as malformed XML, becomes fault 62. In both cases ReadConfig is not reached and the present
    // axes stay.
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED) {
        ReportConfigFault("File " + path + " not available! Aborting read()", "61 Robot ini file not found");
        return;
    }
    if (loaded != tinyxml2::XML_SUCCESS) {
        ReportConfigFault("Simulation: could not read ini correctly: " + path, "62 Robot ini file not valid");
        return;
    }
    ReadConfig(document);
}

// Works in two phases. Faults 63 to 67 return before anything is built and leave the old robot
// axes in place; faults 68 and 69 come later and still install the new list. Example: with
// NrOfJoints 6 and Joint3 missing, six axes are installed, 0 to 2 with their configured
// identifiers and 3 to 5 with the provisional ones.
void HardwareProtocolSimulation::ReadConfig(tinyxml2::XMLDocument& document)
{
    const ModuleLock lock = LockModules();

    const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) {
        ReportConfigFault("Simulation: line Robot not found in robot ini file!", "63 Robot ini file not complete");
        return;
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        ReportConfigFault("Simulation: line BusConfiguration not found in robot ini file!",
                          "64 Robot ini file not complete");
        return;
    }
    const tinyxml2::XMLElement* joints = bus->FirstChildElement("Joints");
    if (joints == nullptr) {
        ReportConfigFault("Simulation: line Joints not found in robot ini file!", "66 Robot ini file not complete");
        return;
    }
    // The start value -1 lies outside the accepted range, so a count that stays unset ends as
    // fault 67. Zero is accepted and installs an empty robot axis list.
    int count = -1;
    StringUtils::QueryIntegerAttribute(*joints, "NrOfJoints", count);
    // The robot state has nine joint slots: more robot axes cannot be driven.
    if (count < 0 || count > static_cast<int>(JOINT_SLOTS)) {
        ReportConfigFault("Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
                          "67 Robot ini file not complete");
        return;
    }

    // The new axes are built aside and replace the old ones in every case from
    // here on, also when a joint element is faulty.
    AxisList axes;
    for (int j = 0; j < count; ++j) {
        // The index serves as a provisional identifier until the joint's own element has been read
        // below.
        auto axis = std::make_shared<AxisModuleSimulation>(CanId(j));
        axis->m_IsReferenced = true;
        axes.push_back(std::move(axis));
    }
    // Runs once on each way out, because the move empties the local list. On a fault it runs
    // before the report, so the new axes and counts are already in place by then.
    auto install = [&] {
        m_RobotAxes = std::move(axes);
        UpdateCounts();
        WarnSharedJointSlots();
    };

    LogInfo("Protocol Simulation: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleSimulation& axis = *axes[static_cast<std::size_t>(j)];
        // Cleared axis by axis, so after a fault the axes behind the faulty joint keep the code
        // they were constructed with.
        axis.m_ErrorCode = JointErrorCode{};
        const std::string name = "Joint" + std::to_string(j);
        const tinyxml2::XMLElement* joint = bus->FirstChildElement(name.c_str());
        if (joint == nullptr) {
            install();
            ReportConfigFault("Simulation: joint definition not found!", "68 Robot ini file not complete");
            return;
        }
        int id = -1;
        StringUtils::QueryIntegerAttribute(*joint, "ID", id);
        if (id < 0) {
            install();
            ReportConfigFault("Simulation: joint ID not found!", "69 Robot ini file not complete");
            return;
        }
        // Checked before the identifier is stored. At this point only the axes before j hold
        // configured identifiers; those from j on still hold their index. A refused identifier
        // gives the same fault 69 as a missing one.
        if (!JointIdUnique(axes, j, CanId(id), "Simulation")) {
            install();
            ReportConfigFault("Simulation: joint ID not found!", "69 Robot ini file not complete");
            return;
        }
        axis.m_CanId = CanId(id);
        LogInfo("   Joint %d: CAN ID %s", j, axis.m_CanId.to_string());
    }
    install();
}

// External axis number n uses joint slot EXTERNAL_SLOT + n, so a seventh robot axis and external
// axis 0 would both be driven from slot 6. This only logs and refuses nothing, and it does not
// look at which external numbers are present. Callers already hold the module lock, which works
// because the mutex is recursive.
void HardwareProtocolSimulation::WarnSharedJointSlots()
{
    const ModuleLock lock = LockModules();
    if (m_RobotAxes.size() > EXTERNAL_SLOT && !m_ExternalAxes.empty())
        LogError("Simulation: %d robot axes and %d external axes share the joint slots 6 to 8",
                 static_cast<int>(m_RobotAxes.size()), static_cast<int>(m_ExternalAxes.size()));
}

// The axis number in the record decides the place; the index argument is ignored. A new number
// inserts an axis, a known number with the same identifier updates the axis in place, and a known
// number with another identifier replaces it. A refused identifier throws std::invalid_argument
// with the list unchanged.
void HardwareProtocolSimulation::AddExternalJoint(const ExternalAxis& record, int /*index*/)
{
    // No gear scale is used here; identifiers are checked as on the bus.
    CheckExternalAxisRecord(record, "Simulation", false);
    // Built before the lock is taken; the branches below either put this object into the list or
    // copy its settings into the present one.
    auto axis = MakeReadyAxis(CanId(record.ID));
    axis->m_ExternalNumber = record.Number;
    axis->m_ControlMode = ExternalControlMode(record.MotionMode);
    axis->m_MaxVelocity = record.VelMax;
    axis->m_GearScale = record.GearScale;
    const char* modeText = ExternalControlModeText(record.MotionMode);
    const std::string idText = axis->m_CanId.to_string();
    const int number = record.Number;

    const ModuleLock lock = LockModules();
    // A negative position means that no external axis has this number yet.
    const long position = ExternalPosition(m_ExternalAxes, number);
    const AxisModuleSimulation* present = position < 0 ? nullptr : m_ExternalAxes[static_cast<std::size_t>(position)].get();
    if (std::string taken = RefuseTakenId(axis->m_CanId, present, "Simulation", "External Joint " + std::to_string(number));
        !taken.empty())
        throw std::invalid_argument(taken);
    if (present == nullptr) {
        LogInfo("   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, idText, record.GearScale,
                modeText);
        // Inserting can shift the axes behind it, so list positions of external axes are not
        // stable; SetJoints therefore finds their slots by number.
        m_ExternalAxes.insert(m_ExternalAxes.begin() +
                                  static_cast<std::ptrdiff_t>(ExternalInsertPosition(m_ExternalAxes, number)),
                              std::move(axis));
        UpdateCounts();
        WarnSharedJointSlots();
        return;
    }
    AxisModuleSimulation& module = *m_ExternalAxes[static_cast<std::size_t>(position)];
    // Keeping the object preserves its position, referenced flag and error code, and pointers held
    // elsewhere still refer to the active axis. Only the three settings are taken over.
    if (module.m_CanId == axis->m_CanId) {
        LogInfo("   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, idText,
                record.GearScale, modeText);
        module.m_ControlMode = axis->m_ControlMode.load();
        module.m_GearScale = axis->m_GearScale.load();
        module.m_MaxVelocity = axis->m_MaxVelocity.load();
        return;
    }
    LogInfo("   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, idText, record.GearScale,
            modeText);
    // The new object starts referenced and without error. Anyone still holding the old pointer has
    // an axis that ReferenceAxis will refuse. The length is unchanged, so the counts need no
    // update.
    m_ExternalAxes[static_cast<std::size_t>(position)] = std::move(axis);
    WarnSharedJointSlots();
}

// An index outside the list appends, an index inside it updates or replaces. Example: with two
// tools, index -1, 2 or 7 adds a third; with three tools the same call only logs an error and
// changes nothing.
void HardwareProtocolSimulation::AddTool(CanId id, float gearScale, float gearZero, int index)
{
    auto axis = MakeReadyAxis(id);
    axis->m_GearScale = static_cast<double>(gearScale);
    axis->m_GearZero = static_cast<double>(gearZero);
    const std::string idText = id.to_string();

    const ModuleLock lock = LockModules();
    if (index < 0 || static_cast<std::size_t>(index) >= m_ToolAxes.size()) {
        if (m_ToolAxes.size() >= MAX_TOOL_AXES) {
            LogError("Simulation: can not add more than 3 gripper joints, gripper joint with CAN ID %s not added",
                     idText);
            return;
        }
        LogInfo("   Gripper Joint: CAN ID %s - GearScale %.3lf - GearZero %.3lf", idText, gearScale, gearZero);
        m_ToolAxes.push_back(std::move(axis));
        UpdateCounts();
        return;
    }
    AxisModuleSimulation& present = *m_ToolAxes[static_cast<std::size_t>(index)];
    if (present.m_CanId == id) {
        // Repeating a call with the same values neither logs nor writes. Both sides were widened
        // from float to double in the same way, so equal inputs compare equal.
        if (present.m_GearScale.load() != axis->m_GearScale.load() ||
            present.m_GearZero.load() != axis->m_GearZero.load()) {
            LogInfo("   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index, idText,
                    gearScale, gearZero);
            present.m_GearScale = axis->m_GearScale.load();
            present.m_GearZero = axis->m_GearZero.load();
        }
        return;
    }
    LogInfo("   Replacing Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index, idText, gearScale,
            gearZero);
    m_ToolAxes[static_cast<std::size_t>(index)] = std::move(axis);
}

// The platform axes are always rebuilt from nothing, so pointers from before refer to axes no
// longer in use. Zero or a negative count leaves the list empty. A count of 3 takes the first
// three entries of the identifier and gear scale tables.
void HardwareProtocolSimulation::AddPlatform(int count)
{
    const ModuleLock lock = LockModules();
    m_PlatformAxes.clear();
    // Published before the range check, so that after the exception the count reads 0 and matches
    // the emptied list.
    UpdateCounts();
    if (count > static_cast<int>(MAX_PLATFORM_AXES))
        throw std::out_of_range("Can not add more than 4 platform axes");
    for (int j = 0; j < count; ++j) {
        const auto slot = static_cast<std::size_t>(j);
        auto axis = MakeReadyAxis(CanId(PLATFORM_IDS[slot]));
        axis->m_GearScale = PLATFORM_GEAR_SCALES[slot];
        axis->m_GearZero = 0.0;
        LogInfo("   Platform Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", j, axis->m_CanId.to_string(),
                axis->m_GearScale.load(), axis->m_GearZero.load());
        m_PlatformAxes.push_back(std::move(axis));
    }
    UpdateCounts();
}

// Appends for an index outside the list, otherwise replaces the module there unless it already has
// this identifier. A refused identifier returns quietly to the caller, unlike in AddExternalJoint,
// which throws.
void HardwareProtocolSimulation::AddDIOModule(CanId id, int index)
{
    const ModuleLock lock = LockModules();
    // Creation is deferred, so a module is built only once the identifier has been accepted.
    auto makeModule = [&] {
        auto module = std::make_shared<DigitalIOModuleSimulation>(id);
        module->m_ErrorCode = JointErrorCode{};
        return module;
    };
    if (index < 0 || static_cast<std::size_t>(index) >= m_DIOModules.size()) {
        if (!RefuseTakenId(id, nullptr, "Simulation", "DIO module").empty())
            return;
        LogInfo("Simulation: Adding DIO module with CAN ID %s.", id.to_string());
        m_DIOModules.push_back(makeModule());
        UpdateCounts();
    } else {
        const auto position = static_cast<std::size_t>(index);
        const CanId old = m_DIOModules[position]->m_CanId;
        if (old != id) {
            if (!RefuseTakenId(id, m_DIOModules[position].get(), "Simulation", "DIO module").empty())
                return;
            LogInfo("Simulation: Replacing DIO module %d, CAN ID old: %s new: %s", index + 1, old.to_string(),
                    id.to_string());
            m_DIOModules[position] = makeModule();
        }
    }
    // A new module has no valid channel numbers until this has run, whether it was appended or put
    // in another's place.
    ReconfigureDIONumbers();
}

void HardwareProtocolSimulation::RemoveExternalJoint(int index)
{
    const ModuleLock lock = LockModules();
    // Translates the given index into a list position; a negative result means there is nothing to
    // remove and the call ends without a message.
    const long position = ExternalRemovePosition(m_ExternalAxes, index);
    if (position < 0)
        return;
    const auto at = static_cast<std::size_t>(position);
    // Logged before erasing, since the identifier is read from the entry itself.
    LogInfo("Simulation: Removing external axis with ID %s", m_ExternalAxes[at]->m_CanId.to_string());
    m_ExternalAxes.erase(m_ExternalAxes.begin() + position);
    UpdateCounts();
}

void HardwareProtocolSimulation::RemoveTool(int index)
{
    const ModuleLock lock = LockModules();
    const long position = RemoveListPosition(index, m_ToolAxes.size(), true);
    if (position < 0)
        return;
    const auto at = static_cast<std::size_t>(position);
    LogInfo("Removing external axis with ID %s", m_ToolAxes[at]->m_CanId.to_string());
    // Later tools move down one position, and SetJoints pairs tools with set-points by position,
    // so they follow a different entry of toolSetPoint from the next cycle on.
    m_ToolAxes.erase(m_ToolAxes.begin() + position);
    UpdateCounts();
}

void HardwareProtocolSimulation::RemoveDIOModule(int index)
{
    const ModuleLock lock = LockModules();
    const long position = RemoveListPosition(index, m_DIOModules.size(), true);
    if (position < 0)
        return;
    const auto at = static_cast<std::size_t>(position);
    LogInfo("Simulation: Removing DIO module with ID %s", m_DIOModules[at]->m_CanId.to_string());
    m_DIOModules.erase(m_DIOModules.begin() + position);
    UpdateCounts();
    // The modules behind the gap moved down and must be renumbered: with first number 20 and step
    // 10, removing the first module turns the next one's 30 into 20.
    ReconfigureDIONumbers();
}

// The numbers depend only on the list position, and inputs and outputs of a module start at the
// same number. This must run after every change of the module list's order or members.
void HardwareProtocolSimulation::ReconfigureDIONumbers()
{
    const ModuleLock lock = LockModules();
    for (std::size_t j = 0; j < m_DIOModules.size(); ++j) {
        const int first = FIRST_DIO_NUMBER + DIO_NUMBER_STEP * static_cast<int>(j);
        m_DIOModules[j]->m_FirstInput = first;
        m_DIOModules[j]->m_FirstOutput = first;
    }
}

// ---- link ----

void HardwareProtocolSimulation::Connect()
{
    // A second call while connected is a no-op, so the message is logged once per connection.
    if (m_CanInterface->IsConnected())
        return;
    Log::addInfo("Simulation: connected");
    m_CanInterface->Connect();
}

void HardwareProtocolSimulation::Disconnect()
{
    if (!m_CanInterface->IsConnected())
        return;
    Log::addInfo("Simulation: disconnected");
    m_CanInterface->Disconnect();
}

bool HardwareProtocolSimulation::GetConnectionStatus() const
{
    return m_CanInterface->IsConnected();
}

// ---- errors and enabling ----

void HardwareProtocolSimulation::GetError(std::string& text, std::string& shortText)
{
    if (!GetConnectionStatus()) {
        text = "not connected";
        shortText = "NotConnected";
        return;
    }
    // The last known state serves as fallback when the lock is taken, so a status report never
    // waits for a list change.
    bool enabled = m_LastMotorsEnabled.load();
    if (const ModuleLock lock = TryLockModules(); lock.owns_lock()) {
        enabled = MotorsEnabledLocked();
        m_LastMotorsEnabled = enabled;
    }
    if (enabled) {
        text = "no error";
        shortText = "NoError";
    } else {
        // While connected only two answers exist: whatever code an axis carries, it is reported as
        // a motor that is not enabled.
        text = "motor not enabled";
        shortText = "MNE";
    }
}

// Leaves the axes in the not-enabled state instead of free of any code, so EnableMotors(true) is
// needed before IsMotorsEnabled is true again. I/O modules are not touched.
void HardwareProtocolSimulation::ResetError()
{
    Log::addInfo("Simulation: resetting errors");
    const ModuleLock lock = LockModules();
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
        for (const auto& axis : *list)
            axis->m_ErrorCode = MotorNotEnabled;
}

// Enabling overwrites whatever code an axis had, so no earlier ResetError is required.
void HardwareProtocolSimulation::EnableMotors(bool enable)
{
    Log::addInfo(enable ? "Simulation: enabling motors" : "Simulation: disabling motors");
    const ModuleLock lock = LockModules();
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
        for (const auto& axis : *list)
            axis->m_ErrorCode = enable ? JointErrorCode{} : MotorNotEnabled;
}

// Waits for the lock, unlike GetError, and stores the result that GetError falls back on.
bool HardwareProtocolSimulation::IsMotorsEnabled()
{
    const ModuleLock lock = LockModules();
    const bool enabled = MotorsEnabledLocked();
    m_LastMotorsEnabled = enabled;
    return enabled;
}

// The caller must hold the module lock. A single axis with a code makes the result false; with no
// axes at all it is true. I/O modules do not count.
bool HardwareProtocolSimulation::MotorsEnabledLocked() const
{
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
        for (const auto& axis : *list)
            if (axis->m_ErrorCode.load() != JointErrorCode{})
                return false;
    return true;
}

// ---- referencing ----

const HardwareProtocolSimulation::AxisList* HardwareProtocolSimulation::FindAxisList(const AxisModule* axis) const
{
    // Compares object addresses, not identifiers: an axis that was replaced is not found, even if
    // its successor has the same number.
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
        for (const auto& candidate : *list)
            if (static_cast<const AxisModule*>(candidate.get()) == axis)
                return list;
    return nullptr;
}

// Shared by ReferenceSingleJoint and SetToZeroPos, which differ only in the log text; that text
// must contain one %s for the identifier. Null or an axis outside the present lists is logged and
// changes nothing. Referencing completes at once, with no movement to wait for.
void HardwareProtocolSimulation::ReferenceAxis(const std::shared_ptr<AxisModule>& axis, const char* text)
{
    const ModuleLock lock = LockModules();
    if (!axis) {
        Log::addError("Simulation: no axis given to reference or to set to 0, nothing changed");
        return;
    }
    if (FindAxisList(axis.get()) == nullptr) {
        // The identifier belongs to CanModule, not to the AxisModule pointer at hand, hence the
        // cast. For a foreign axis it may yield null, and then -1 is logged.
        const auto* canModule = dynamic_cast<const CanModule*>(axis.get());
        LogError("Simulation: axis with ID %s is not a module of the simulated hardware, nothing changed",
                 canModule != nullptr ? canModule->m_CanId.to_string() : std::string("-1"));
        return;
    }
    LogInfo(text, dynamic_cast<const CanModule&>(*axis).m_CanId.to_string());
    // In position control this zero lasts only until the next SetJoints, which overwrites it with
    // the set-point, so the set-points must start from 0 as well.
    axis->m_MeasuredPosition = 0.0;
    axis->m_IsReferenced = true;
    axis->m_IsReferencing = false;
    // Comes after the flag is set, since this axis may be the last one missing for the whole robot
    // to count as referenced.
    CheckReferencingStatus();
}

void HardwareProtocolSimulation::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    ReferenceAxis(axis, "Simulation: referencing axis with ID %s");
}

void HardwareProtocolSimulation::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    ReferenceAxis(axis, "Simulation: setting axis with ID %s to 0");
}

void HardwareProtocolSimulation::SetPlatformJointsToZeroPos()
{
    // Only the measured positions change; the referenced flags stay as they are, and the next
    // SetJoints writes the platform set-points over the zeros.
    const ModuleLock lock = LockModules();
    for (const auto& axis : m_PlatformAxes)
        axis->m_MeasuredPosition = 0.0;
}

// Logs and stores only a change of the overall state, so repeated calls are silent. Tool and
// platform axes do not count, and with neither robot nor external axes the state is referenced.
void HardwareProtocolSimulation::CheckReferencingStatus()
{
    const ModuleLock lock = LockModules();
    bool all = true;
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes})
        for (const auto& axis : *list)
            all = all && axis->m_IsReferenced.load();
    if (all == m_RobotReferenced)
        return;
    Log::addInfo(all ? "Simulation: robot is referenced now" : "Simulation: robot is NOT referenced");
    m_RobotReferenced = all;
}

// ---- cyclic exchange ----

void HardwareProtocolSimulation::SetJoints(const DataTypes::RobotState& state)
{
    if (!GetConnectionStatus())
        return;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return; // the lists are being changed: this tick sends nothing
    const auto overridePercent = static_cast<double>(state.velocityOverride);
    // The limit keeps the index inside the set-point arrays of the state.
    const std::size_t robot = std::min<std::size_t>(m_RobotAxes.size(), JOINT_SLOTS);
    for (std::size_t j = 0; j < robot; ++j)
        WriteAxis(*m_RobotAxes[j], state.jointsSetPoint[j], state.jointVelocitiesSetPoint[j], overridePercent);
    for (const auto& axis : m_ExternalAxes) {
        // With external slots starting at 6 of nine, axis number 2 reads slot 8, while number 3
        // would give 9 and is passed over.
        const auto slot = EXTERNAL_SLOT + static_cast<unsigned>(axis->m_ExternalNumber);
        if (slot < JOINT_SLOTS)
            WriteAxis(*axis, state.jointsSetPoint[slot], state.jointVelocitiesSetPoint[slot], overridePercent);
    }
    const std::size_t tools = std::min<std::size_t>(m_ToolAxes.size(), MAX_TOOL_AXES);
    for (std::size_t i = 0; i < tools; ++i) {
        // Tool and platform axes take the position directly, whatever their control mode, because
        // WriteAxis is not used for them.
        m_ToolAxes[i]->m_CommandedPosition = state.toolSetPoint[i];
        m_ToolAxes[i]->m_MeasuredPosition = state.toolSetPoint[i];
    }
    const std::size_t platform = std::min<std::size_t>(m_PlatformAxes.size(), MAX_PLATFORM_AXES);
    for (std::size_t i = 0; i < platform; ++i) {
        m_PlatformAxes[i]->m_CommandedPosition = state.platformSetPoint[i];
        m_PlatformAxes[i]->m_MeasuredPosition = state.platformSetPoint[i];
    }
}

void HardwareProtocolSimulation::GetJoints(DataTypes::RobotState* state)
{
    // A null state is ignored. The connection is not checked, so the last positions are still
    // delivered after a disconnect.
    if (state == nullptr)
        return;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return; // the lists are being changed: the state keeps its values this tick
    CopyMeasuredJoints(m_RobotAxes, m_ExternalAxes, m_ToolAxes, m_PlatformAxes, *state);
}

// The axis's own control mode picks which of the two set-points is used; the other one is dropped.
void HardwareProtocolSimulation::WriteAxis(AxisModule& axis, double position, double velocity,
                                           double overridePercent)
{
    switch (axis.m_ControlMode.load()) {
    case AxisModule::POSITION_CONTROL:
        WriteAxisPosition(axis, position);
        break;
    case AxisModule::VELOCITY_CONTROL:
        WriteAxisVelocity(axis, velocity, overridePercent);
        break;
    default:
        break; // torque control: nothing to simulate
    }
}

// Writing both values makes the axis arrive immediately, so there is never a following error
// between command and measurement.
void HardwareProtocolSimulation::WriteAxisPosition(AxisModule& axis, double position)
{
    axis.m_CommandedPosition = position;
    axis.m_MeasuredPosition = position;
}

// Limits first and applies the override afterwards: velocity 50 with a maximum of 30 and an
// override of 50 percent gives 30 and then 15, whereas the reverse order would give 25. The
// absolute value lets a negative maximum serve as a limit in both directions. The measured
// position is not advanced here.
void HardwareProtocolSimulation::WriteAxisVelocity(AxisModule& axis, double velocity, double overridePercent)
{
    const double limit = std::fabs(axis.m_MaxVelocity.load());
    const double limited = std::min(std::max(velocity, -limit), limit);
    axis.m_CommandedVelocity = overridePercent * limited / 100.0;
}

// ---- digital I/O (the robot master simulates the inputs itself) ----

void HardwareProtocolSimulation::SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>&)
{
}

// The array is left exactly as the caller passed it.
void HardwareProtocolSimulation::GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>&) const
{
}

} // namespace Velkor::Hardware
