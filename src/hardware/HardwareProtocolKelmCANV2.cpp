/*
 * Drives axis and digital I/O modules over a CAN link. A cyclic call sends a set-point frame to
 * the modules and then evaluates the newest buffered answers; other calls change the module lists,
 * send commands or report the error state. List changes are made on the member lists under the
 * module lock and then published as a snapshot, which the receive callback and the status report
 * read without that lock. The cyclic calls only try the lock and skip their turn while a command
 * or configuration change holds it. Init comes first, then Connect, which opens the link and pings
 * the modules.
 */
#include "hardware/HardwareProtocolKelmCANV2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/TimerLinux.h"
#include "foundation/XmlFile.h"
#include "hardware/KelmCANV2Frames.h"
#include "hardware/SystemShutdownHook.h"

namespace Velkor::Hardware {

namespace {

using Frames = KelmCANV2Frames;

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

// A float attribute that is present, a number and finite.
bool QueryFiniteFloat(const tinyxml2::XMLElement& element, const char* name, float& value)
{
    // Reads into a local first, so `value` keeps its content when the attribute is missing or not
    // finite. The TempScale and TempZero reads in ReadConfig rely on this: they preload the
    // module's default and ignore the result.
    float read = 0.0f;
    if (element.QueryFloatAttribute(name, &read) != tinyxml2::XML_SUCCESS || !std::isfinite(read))
        return false;
    value = read;
    return true;
}

// An int attribute, `fallback` when missing or no whole number of the int range.
int QueryInt(const tinyxml2::XMLElement& element, const char* name, int fallback)
{
    int value = fallback;
    StringUtils::QueryIntegerAttribute(element, name, value);
    return value;
}

// Index at or past the end of a list of that size: append.
bool Appends(int index, std::size_t size)
{
    // With three entries, -1 and 3 mean append, while 0 to 2 address an existing entry.
    return index < 0 || static_cast<std::size_t>(index) >= size;
}

// The reporters of the rate-limited lines of the CAN receive thread ("...
// repeated N times"); defined with the texts further down.
void ReportEvents(const LogRateLimiter::Key* kind, std::uint64_t repeats);
void ReportExtendedErrors(const LogRateLimiter::Key* kind, std::uint64_t repeats);
void ReportDrops(const LogRateLimiter::Key* kind, std::uint64_t repeats);

// Series of unknown events: one per CAN identifier and one for all others.
constexpr std::size_t UNKNOWN_EVENT_SERIES_COUNT = 2048 + 1;

} // namespace

// ---- the snapshot ----

unsigned HardwareProtocolKelmCANV2::ModuleLists::AxisCount() const
{
    return static_cast<unsigned>(robot.size() + external.size() + tool.size() + platform.size());
}

unsigned HardwareProtocolKelmCANV2::ModuleLists::ModuleCount() const
{
    return AxisCount() + static_cast<unsigned>(dio.size());
}

// Treats the four axis lists as one, in the order robot, external, tool, platform, by taking the
// size of each passed list off the index. With 6 robot and 2 external axes, index 7 becomes 1 in
// the external list. An index past the last axis gives null, and I/O modules can not be reached
// this way.
std::shared_ptr<AxisModuleCanV2> HardwareProtocolKelmCANV2::ModuleLists::AxisAt(unsigned index) const
{
    for (const AxisList* list : {&robot, &external, &tool, &platform}) {
        if (index < list->size())
            return (*list)[index];
        index -= static_cast<unsigned>(list->size());
    }
    return nullptr;
}

// ---- construction ----

HardwareProtocolKelmCANV2::HardwareProtocolKelmCANV2(std::shared_ptr<CANInterface> link, int version)
    : HardwareProtocol(std::move(link)), m_Version(version), m_Lists(std::make_shared<const ModuleLists>()),
      m_LastUnknownErrors(UNKNOWN_EVENT_SERIES_COUNT), m_EventLog(&ReportEvents),
      m_ExtendedErrorLog(&ReportExtendedErrors), m_DropLog(&ReportDrops),
      m_Sleep([](std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); })
{
    // The link was moved into the base class, so the member is tested and not the parameter.
    // Throwing here also keeps the destructor from running, which uses the link without a check.
    if (!m_CanInterface)
        throw std::invalid_argument("KelmCANv2: no CAN link given");
    // Every module frame carries data: a frame without is none of ours.
    m_CanInterface->SetPassDataLessFrames(false);
    // 3 is the value GetError accepts without adding the EStop bit, so no emergency stop is
    // reported before the first main-board frame has been read.
    m_EStopBits = 3;
    // CheckReferencingStatus logs changes only. Starting at true makes axes that are not
    // referenced or not ready show up in the log at the first check.
    m_Referenced = true;
    m_ReferencingMandatory = true;
    m_AxesReady = true;
}

HardwareProtocolKelmCANV2::~HardwareProtocolKelmCANV2()
{
    // Returns when no call into this object runs; another owner's callback stays.
    m_CanInterface->SetReceiveCallback(nullptr, this);
}

// Replaces the wait behind Pause only; the gaps between cyclic frames in WaitCycleGap stay a busy
// wait. The assignment takes no lock, so it belongs before the first command of another thread.
void HardwareProtocolKelmCANV2::SetSleepFunction(SleepFunction sleep)
{
    m_Sleep = std::move(sleep);
}

// The mutex is held just for copying the pointer. The caller then owns a share of the snapshot and
// can walk its lists at leisure, even when Publish replaces it meanwhile.
std::shared_ptr<const HardwareProtocolKelmCANV2::ModuleLists> HardwareProtocolKelmCANV2::GetModuleLists() const
{
    std::lock_guard lock(m_ListsMutex);
    return m_Lists;
}

// Variant of GetModuleLists that does not wait: when another thread holds the mutex it returns
// false and leaves `lists` as it was. GetError uses it and then falls back to the last reported
// code.
bool HardwareProtocolKelmCANV2::TryGetModuleLists(std::shared_ptr<const ModuleLists>& lists) const
{
    std::unique_lock lock(m_ListsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    lists = m_Lists;
    return true;
}

// Makes the member lists visible to readers without the module lock; call it with that lock held,
// after each change of a list. The lists are copied but the modules in them are shared, so a
// changed field of a module needs no publishing, while an added, replaced or removed module does.
void HardwareProtocolKelmCANV2::Publish()
{
    // Built before the mutex is taken, so readers do not wait for the allocation and the copying
    // of the lists.
    std::shared_ptr<const ModuleLists> lists = std::make_shared<const ModuleLists>(
        ModuleLists{m_RobotAxes, m_ExternalAxes, m_ToolAxes, m_PlatformAxes, m_DIOModules});
    // The counts are stored one by one ahead of the swap. A reader without the module lock can
    // briefly see a new count beside the old snapshot, so code that needs both to agree should
    // take the sizes from one snapshot.
    m_RobotAxisCount = static_cast<unsigned>(m_RobotAxes.size());
    m_ExternalAxisCount = static_cast<unsigned>(m_ExternalAxes.size());
    m_ToolAxisCount = static_cast<unsigned>(m_ToolAxes.size());
    m_PlatformAxisCount = static_cast<unsigned>(m_PlatformAxes.size());
    m_DIOModuleCount = static_cast<unsigned>(m_DIOModules.size());
    {
        std::lock_guard lock(m_ListsMutex);
        m_Lists.swap(lists);
    }
    // The old snapshot goes here, outside the mutex (or with its last reader).
}

void HardwareProtocolKelmCANV2::Send(const CanMessage& frame)
{
    m_CanInterface->WriteMessage(frame);
}

// Used between command frames. Callers hold the module lock meanwhile, so SetJoints skips its
// cycles for the whole duration.
void HardwareProtocolKelmCANV2::Pause(std::chrono::microseconds duration)
{
    m_Sleep(duration);
}

// ---- accessors ----

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetRobotAxis(unsigned index)
{
    // The temporary snapshot lives until the end of this expression and keeps the list valid while
    // it is searched. The index counts within the robot list alone, unlike the one of AxisAt,
    // which runs across the axis lists.
    return ListModuleAt(GetModuleLists()->robot, index, "tried to access invalid robot axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetExternalAxis(unsigned index)
{
    return ListModuleAt(GetModuleLists()->external, index, "tried to access invalid external axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetToolAxis(unsigned index)
{
    return ListModuleAt(GetModuleLists()->tool, index, "tried to access invalid tool axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetPlatformAxis(unsigned index)
{
    return ListModuleAt(GetModuleLists()->platform, index, "tried to access invalid platform axis number: ");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolKelmCANV2::GetDigitalIOModule(unsigned index)
{
    return ListModuleAt(GetModuleLists()->dio, index, "tried to access invalid digital IO module number: ");
}

// Returns the number stored by the last Publish without taking a lock, so it can be asked at any
// time, also while a command holds the module lock.
unsigned HardwareProtocolKelmCANV2::GetRobotAxisCount() const
{
    return m_RobotAxisCount.load();
}

unsigned HardwareProtocolKelmCANV2::GetExternalAxisCount() const
{
    return m_ExternalAxisCount.load();
}

unsigned HardwareProtocolKelmCANV2::GetToolAxisCount() const
{
    return m_ToolAxisCount.load();
}

unsigned HardwareProtocolKelmCANV2::GetPlatformAxisCount() const
{
    return m_PlatformAxisCount.load();
}

unsigned HardwareProtocolKelmCANV2::GetDigitalIOModuleCount() const
{
    return m_DIOModuleCount.load();
}

// ---- configuration ----

void HardwareProtocolKelmCANV2::Init(const std::string& robotName, const std::string& robotType,
                                     const std::string& configFile)
{
    m_RobotName = robotName;
    m_RobotType = robotType;
    ReadConfigFile(configFile);
    // Registered after the configuration was read, so the callback finds the new modules in the
    // snapshot, and also after a faulty configuration. `this` is the owner the destructor names
    // again to withdraw the callback.
    m_CanInterface->SetReceiveCallback([this](const CanMessage& frame) { return ReceiveCallback(frame); }, this);
}

// Loads the XML document and hands it to ReadConfig. When loading fails, the serious-fail state is
// set and the present module lists stay as they are, because ReadConfig is not reached.
void HardwareProtocolKelmCANV2::ReadConfigFile(const std::string& path)
{
    Log::addInfo(m_Version == 3 ? "Reading robot config file for HardwareProtocol KelmCAN-V3..."
                                : "Reading robot config file for HardwareProtocol KelmCAN-V2...");
    // The file itself is missing or unreadable: logged at ERROR, not FATAL.
    auto fault = [](const std::string& text, const char* reason) {
        Log::addError(text);
        // The reason is set ahead of the mode, so that whoever sees SeriousFail can already read
        // why.
        StateSingleton::SetSeriousFailReason(reason);
        StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
    };
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, path);
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED)
        return fault("File " + path + " not available! Aborting read()", "61 Robot ini file not found");
    if (loaded != tinyxml2::XML_SUCCESS)
        return fault("KelmCANv2: could not read ini correctly: " + path, "62 Robot ini file not valid");
    ReadConfig(document);
}

// Works from the top down and stops at the first mandatory item that is missing; values taken over
// before that, such as the gap, stay in force. Up to and including the joint count a fault leaves
// the old robot axes in place. After it the newly built list replaces them, even when only some of
// its joints could be read.
void HardwareProtocolKelmCANV2::ReadConfig(tinyxml2::XMLDocument& document)
{
    const ModuleLock lock = LockModules();

    const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) {
        ReportConfigFault("KelmCANv2: line Robot not found in robot ini file!", "63 Robot ini file not complete");
        return;
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        ReportConfigFault("KelmCANv2: line BusConfiguration not found in robot ini file!",
                          "64 Robot ini file not complete");
        return;
    }
    // The gap is a busy wait per frame inside the control cycle: at most 1 s.
    float gap = -1.0f;
    if (!QueryFiniteFloat(*bus, "GapMS", gap) || gap < 0.0f || gap > MAX_GAP_MS) {
        // A missing, a negative and a too large gap all end here with the same text. Zero is
        // accepted and means no gap.
        ReportConfigFault("KelmCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!",
                          "65 Robot ini file not complete");
        return;
    }
    m_GapMS = gap;
    LogInfo("KelmCANv2: GapMS: %.1f", gap);
    // Without this attribute the value is 0, which switches the comparison in CheckTotalGap off.
    m_CycleTimeMS = QueryInt(*bus, "CycleTimeMS", 0);

    int dumpSize = QueryInt(*bus, "CanDumpSize", 0);
    // A negative size would turn into a huge number in the unsigned cast below, so it is replaced
    // by 0.
    if (dumpSize < 0) {
        LogError("KelmCANv2: CanDumpSize %d is negative, the CAN dump stays off", dumpSize);
        dumpSize = 0;
    }
    m_CanInterface->SetCanDumpSize(static_cast<unsigned>(dumpSize));

    const tinyxml2::XMLElement* joints = bus->FirstChildElement("Joints");
    if (joints == nullptr) {
        ReportConfigFault("KelmCANv2: line Joints not found in robot ini file!", "66 Robot ini file not complete");
        return;
    }
    // The robot state has nine joint slots: more robot axes can not be driven.
    const int count = QueryInt(*joints, "NrOfJoints", -1);
    // The fallback -1 makes a missing count a fault, while an explicit 0 passes and gives a robot
    // without axes of its own.
    if (count < 0 || count > static_cast<int>(JOINT_SLOTS)) {
        ReportConfigFault("KelmCANv2: attribute NrOfJoints not found in line Joints of robot ini file!",
                          "67 Robot ini file not complete");
        return;
    }

    // The new axes are built aside, complete with their identifiers, and
    // replace the old ones from here on, also when a joint is faulty.
    AxisList axes;
    // Every axis starts with the identifier 16 * j, so axis 2 has 32 (0x20) until its own element
    // supplies one. When a faulty joint ends the loop below early, the axes behind it keep these
    // start values.
    for (int j = 0; j < count; ++j)
        axes.push_back(std::make_shared<AxisModuleCanV2>(CanId(16 * j)));
    // Moves the new list into the member, so `axes` must not be used afterwards. It runs once on
    // each path: through `fault` for a faulty joint or directly after the loop. Publish has to
    // precede CheckTotalGap, which counts the published modules.
    auto install = [&] {
        m_RobotAxes = std::move(axes);
        Publish();
        LogSharedJointSlots();
        CheckTotalGap();
    };
    // Installs the axes as far as they were read and then reports, so the module lists are already
    // consistent when the fault becomes known. The callers return its void result to leave
    // ReadConfig at the same time.
    auto fault = [&](const char* text, const char* reason) {
        install();
        ReportConfigFault(text, reason);
    };

    LogInfo("Protocol KelmCANV2: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleCanV2& axis = *axes[static_cast<std::size_t>(j)];
        // The elements Joint0, Joint1 and so on are looked up directly below BusConfiguration,
        // beside Joints and not inside it.
        const std::string name = "Joint" + std::to_string(j);
        const tinyxml2::XMLElement* joint = bus->FirstChildElement(name.c_str());
        if (joint == nullptr)
            return fault("KelmCANv2: joint definition not found!", "68 Robot ini file not complete");
        const int id = QueryInt(*joint, "ID", -1);
        if (id < 0)
            return fault("KelmCANv2: joint ID not found!", "69 Robot ini file not complete");
        // Two axes on one identifier would both take every set-point and
        // their answers could not be told apart.
        if (!JointIdUnique(axes, j, CanId(id), "KelmCANv2"))
            return fault("KelmCANv2: joint ID not found!", "69 Robot ini file not complete");
        axis.m_CanId = CanId(id);
        // An identifier outside the range is only logged here and the axis stays in the list.
        // LastFrame decides in the cycle whether its answers can be looked up.
        CheckModuleId(axis.m_CanId);

        float gearScale = 0.0f;
        if (!QueryFiniteFloat(*joint, "GearScale", gearScale))
            return fault("KelmCANv2: joint GearScale not found!", "70 Robot ini file not complete");
        axis.m_GearScale = gearScale;
        float gearZero = 0.0f;
        if (!QueryFiniteFloat(*joint, "GearZero", gearZero))
            return fault("KelmCANv2: joint GearZero not found!", "71 Robot ini file not complete");
        axis.m_GearZero = gearZero;

        // From here on a missing number no longer ends the reading. GearPlay, GearPlayInc and the
        // two current values become 0 with a log line, each at its own severity, while the
        // temperature values silently keep the defaults of the module. A GearPlay of 0 keeps
        // CompensateGearPlay from tracking the direction of travel.
        float value = 0.0f;
        if (!QueryFiniteFloat(*joint, "GearPlay", value))
            Log::addFatal("KelmCANv2: joint GearPlay not found!");
        axis.m_GearPlay = value;
        value = 0.0f;
        if (!QueryFiniteFloat(*joint, "GearPlayInc", value))
            Log::addError("KelmCANv2: joint GearPlayInc not found!");
        axis.m_GearPlayInc = value;
        value = axis.m_TempScale;
        QueryFiniteFloat(*joint, "TempScale", value);
        axis.m_TempScale = value;
        value = axis.m_TempZero;
        QueryFiniteFloat(*joint, "TempZero", value);
        axis.m_TempZero = value;
        value = 0.0f;
        if (!QueryFiniteFloat(*joint, "CurrentScale", value))
            Log::addWarn("KelmCANv2: joint CurrentScale not found!");
        axis.m_CurrentScale = value;
        value = 0.0f;
        if (!QueryFiniteFloat(*joint, "CurrentZero", value))
            Log::addWarn("KelmCANv2: joint CurrentZero not found!");
        axis.m_CurrentZero = value;
        // When false, which is the default, a module that does not report ready neither gets the
        // NotReady error in ReadAxisResponse nor holds back the ready state in
        // CheckReferencingStatus.
        axis.m_CheckReady = StringUtils::ParseBool(joint->Attribute("CheckReady"), false);

        LogInfo("   Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - GearPlayInc %.3lf - "
                "TempScale %.3lf - TempZero %.3lf - CurrentScale %.3lf - CurrentZero %.3lf",
                j, axis.m_CanId.to_string(), axis.m_GearScale.load(), axis.m_GearZero.load(), axis.m_GearPlay.load(),
                axis.m_GearPlayInc.load(), axis.m_TempScale.load(), axis.m_TempZero.load(),
                axis.m_CurrentScale.load(), axis.m_CurrentZero.load());
    }
    // The axes are live from here on; a fault in the Referencing element below no longer takes
    // them back.
    install();

    const tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        ReportConfigFault("KelmCANv2: line Referencing not found in robot ini file!",
                          "72 Robot ini file not complete");
        return;
    }
    const bool mandatory = StringUtils::ParseBool(referencing->Attribute("Mandatory"), true);
    m_ReferencingMandatory = mandatory;
    Log::addInfo(mandatory ? "KelmCANv2: Referencing mandatory: true" : "KelmCANv2: Referencing mandatory: false");
}

// External axes take their set-points from the slots 6 upwards, so robot axes beyond the sixth
// meet them there: with seven robot axes, robot axis 6 and the external axis with number 0 both
// follow slot 6. The overlap is logged, not prevented.
void HardwareProtocolKelmCANV2::LogSharedJointSlots() const
{
    if (m_RobotAxes.size() > EXTERNAL_SLOT && !m_ExternalAxes.empty())
        LogError("KelmCANv2: %d robot axes and %d external axes share the joint slots 6 to 8",
                 static_cast<int>(m_RobotAxes.size()), static_cast<int>(m_ExternalAxes.size()));
}

// Keeps ID+3 inside the 11-bit range of standard CAN identifiers: 0x7FC + 3 = 0x7FF. It only logs;
// AddExternalJoint tests the same bounds itself in order to refuse the axis.
void HardwareProtocolKelmCANV2::CheckModuleId(CanId id) const
{
    if (id.GetId() < 0 || id.GetId() > MAX_MODULE_ID)
        LogError("KelmCANv2: CAN ID %s lies outside 0x00 to 0x7FC: the module's answers on ID+1 to ID+3 can not be "
                 "read",
                 id.to_string());
}

// Compares the gaps of one cycle with the cycle time: 8 modules with 3.0 ms each need 24 ms and
// would exceed a cycle of 20 ms. It counts the published snapshot, so Publish has to run first.
void HardwareProtocolKelmCANV2::CheckTotalGap()
{
    const unsigned modules = GetModuleLists()->ModuleCount();
    const double total = static_cast<double>(modules) * static_cast<double>(m_GapMS.load());
    const bool exceeds = m_CycleTimeMS > 0 && total > static_cast<double>(m_CycleTimeMS);
    if (exceeds && !m_GapWarned)
        Log::instance()->addInternal(Logging::WARN,
                                     "KelmCANv2: %u modules x GapMS %.1f ms = %.1f ms of gaps per cycle exceed the "
                                     "cycle time of %d ms",
                                     modules, m_GapMS.load(), total, m_CycleTimeMS);
    // Remembers the result, so the warning comes when the limit is first exceeded and not again
    // with each further module. It can come again after a check that found the total within the
    // limit.
    m_GapWarned = exceeds;
}

// ---- run-time changes ----

void HardwareProtocolKelmCANV2::AddExternalJoint(const ExternalAxis& record, int /*index*/)
{
    // The list index passed by the caller is ignored: the axis number in the record decides
    // whether an axis is added, updated or replaced.
    CheckExternalAxisRecord(record, "KelmCANv2", true);
    const int number = record.Number;
    // Up to the lock everything happens on a new module that nobody else can see, so the lists and
    // the motors are not touched while the record is still being examined.
    auto axis = std::make_shared<AxisModuleCanV2>(CanId(record.ID));
    axis->m_ExternalNumber = number;
    axis->m_ControlMode = ExternalControlMode(record.MotionMode);
    axis->m_GearScale = record.GearScale;
    axis->m_MaxVelocity = record.VelMax;
    axis->m_GearZero = 0.0;
    // A new module counts as dead until ReadAxisResponse has decoded its first answer and replaced
    // this code.
    axis->m_ErrorCode = BusDead;
    const char* type = ExternalControlModeText(record.MotionMode);
    const std::string idText = axis->m_CanId.to_string();
    if (axis->m_CanId.GetId() < 0 || axis->m_CanId.GetId() > MAX_MODULE_ID)
        RefuseExternalAxis("KelmCANv2: External Joint " + std::to_string(number) + " refused: CAN ID " + idText +
                           " lies outside 0x00 to 0x7FC");

    const ModuleLock lock = LockModules();
    // Number and list position are different things. The position, negative when the number is not
    // in the list yet, is only used to find the entry, while SetJoints derives the set-point slot
    // from the number.
    const long position = ExternalPosition(m_ExternalAxes, number);
    const AxisModuleCanV2* present = position < 0 ? nullptr : m_ExternalAxes[static_cast<std::size_t>(position)].get();
    if (std::string taken = RefuseTakenId(axis->m_CanId, present, "KelmCANv2", "External Joint " + std::to_string(number));
        !taken.empty())
        throw std::invalid_argument(taken);
    // Comes after the identifier check on purpose: a refused axis throws above and leaves the
    // motors as they are.
    DisableIfEnabled("Disabling motors due to configuration change");
    if (present == nullptr) {
        LogInfo("   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, idText, record.GearScale, type);
        m_ExternalAxes.insert(m_ExternalAxes.begin() +
                                  static_cast<std::ptrdiff_t>(ExternalInsertPosition(m_ExternalAxes, number)),
                              std::move(axis));
    } else {
        AxisModuleCanV2& module = *m_ExternalAxes[static_cast<std::size_t>(position)];
        // Same number and same identifier: the existing module is adjusted in place and keeps its
        // measured values and state. No Publish is needed, because the snapshots share this very
        // object. A different identifier gets a fresh module instead, as the old state belongs to
        // other hardware.
        if (module.m_CanId == axis->m_CanId) {
            LogInfo("   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, idText,
                    record.GearScale, type);
            module.m_ControlMode = axis->m_ControlMode.load();
            module.m_GearScale = axis->m_GearScale.load();
            module.m_MaxVelocity = axis->m_MaxVelocity.load();
            return;
        }
        LogInfo("   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, idText,
                record.GearScale, type);
        m_ExternalAxes[static_cast<std::size_t>(position)] = std::move(axis);
    }
    Publish();
    LogSharedJointSlots();
    CheckTotalGap();
}

// Has three outcomes: an index outside the list appends a gripper axis, the index of an axis with
// the same identifier updates its scale and zero, and the index of an axis with another identifier
// replaces the module. Only the first and the last change the list and reach Publish.
void HardwareProtocolKelmCANV2::AddTool(CanId id, float gearScale, float gearZero, int index)
{
    auto axis = std::make_shared<AxisModuleCanV2>(id);
    axis->m_GearScale = static_cast<double>(gearScale);
    axis->m_GearZero = static_cast<double>(gearZero);
    axis->m_ControlMode = AxisModule::POSITION_CONTROL;
    axis->m_ErrorCode = BusDead;
    const std::string idText = id.to_string();

    const ModuleLock lock = LockModules();
    const bool append = Appends(index, m_ToolAxes.size());
    // SetJoints serves no more than MAX_TOOL_AXES gripper axes, so a further one is turned away
    // here before the motors are disabled. Replacing stays possible with a full list.
    if (append && m_ToolAxes.size() >= MAX_TOOL_AXES) {
        LogError("KelmCANv2: can not add more than 3 gripper joints, gripper joint with CAN ID %s not added", idText);
        return;
    }
    if (append) {
        CheckModuleId(id);
        DisableIfEnabled("Disabling motors due to configuration change");
        LogInfo("   Gripper Joint: CAN ID %s - GearScale %.3lf - GearZero %.3lf", idText, gearScale, gearZero);
        m_ToolAxes.push_back(std::move(axis));
    } else {
        const auto position = static_cast<std::size_t>(index);
        AxisModuleCanV2& present = *m_ToolAxes[position];
        if (present.m_CanId == id) {
            // Adding an axis again with unchanged values is no change, so the motors stay enabled.
            // The exact comparison works because both sides were widened from the same float
            // argument.
            if (present.m_GearScale.load() == axis->m_GearScale.load() &&
                present.m_GearZero.load() == axis->m_GearZero.load())
                return;
            DisableIfEnabled("Disabling motors due to configuration change");
            LogInfo("   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index, idText,
                    gearScale, gearZero);
            // Changed in place: readers of the current snapshot see the new values without a
            // Publish.
            present.m_GearScale = axis->m_GearScale.load();
            present.m_GearZero = axis->m_GearZero.load();
            return;
        }
        CheckModuleId(id);
        DisableIfEnabled("Disabling motors due to configuration change");
        LogInfo("   Replacing Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index, idText,
                gearScale, gearZero);
        m_ToolAxes[position] = std::move(axis);
    }
    Publish();
    CheckTotalGap();
}

// Replaces the whole platform instead of extending it, so calling it twice with 4 leaves four
// axes. A count of 0 or less removes the platform. A count above the limit throws when the old
// axes are already gone.
void HardwareProtocolKelmCANV2::AddPlatform(int count)
{
    const ModuleLock lock = LockModules();
    DisableIfEnabled("Disabling motors due to configuration change");
    m_PlatformAxes.clear();
    // Published before the limit is tested, so that the snapshot matches the emptied member list
    // also when the exception leaves the method.
    Publish();
    if (count > static_cast<int>(MAX_PLATFORM_AXES))
        throw std::out_of_range("Can not add more than 4 platform axes");
    for (int i = 0; i < count; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        auto axis = std::make_shared<AxisModuleCanV2>(CanId(PLATFORM_IDS[slot]));
        axis->m_GearScale = PLATFORM_GEAR_SCALES[slot];
        axis->m_GearZero = 0.0;
        LogInfo("   Platform Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", i, axis->m_CanId.to_string(),
                axis->m_GearScale.load(), axis->m_GearZero.load());
        m_PlatformAxes.push_back(std::move(axis));
    }
    // Published once with the complete set, so readers see either no platform axis or all of them.
    Publish();
    CheckTotalGap();
}

// An index outside the list appends, another one replaces the module there. The position in the
// list decides which signal numbers a module carries, so the order of additions matters to the
// user of the signals.
void HardwareProtocolKelmCANV2::AddDIOModule(CanId id, int index)
{
    const ModuleLock lock = LockModules();
    if (Appends(index, m_DIOModules.size())) {
        // A non-empty text means the identifier was refused. The call then just ends with list and
        // motors unchanged, where AddExternalJoint turns the same result into an exception.
        if (!RefuseTakenId(id, nullptr, "KelmCANv2", "DIO module").empty())
            return;
        CheckModuleId(id);
        DisableIfEnabled("Disabling motors due to configuration change");
        LogInfo("KelmCANv2: Adding DIO module with CAN ID %s.", id.to_string());
        m_DIOModules.push_back(std::make_shared<DigitalIOModuleCanV2>(id));
    } else {
        const auto position = static_cast<std::size_t>(index);
        const CanId old = m_DIOModules[position]->m_CanId;
        // With the identifier unchanged the module and its state are kept and the motors are not
        // disabled; the renumbering and publishing below then give the same result again.
        if (old != id) {
            if (!RefuseTakenId(id, m_DIOModules[position].get(), "KelmCANv2", "DIO module").empty())
                return;
            CheckModuleId(id);
            DisableIfEnabled("Disabling motors due to configuration change");
            LogInfo("KelmCANv2: Replacing DIO module %d, CAN ID old: %s new: %s", index + 1, old.to_string(),
                    id.to_string());
            m_DIOModules[position] = std::make_shared<DigitalIOModuleCanV2>(id);
        }
    }
    // Numbered before publishing, so a reader of the new snapshot does not meet a module without
    // its signal numbers.
    ReconfigureDIONumbers();
    Publish();
    CheckTotalGap();
}

// When the index leads to no entry the position is negative and the call ends before the motors
// are disabled. The total gap is not checked again, since a removal can only shorten it.
void HardwareProtocolKelmCANV2::RemoveDIOModule(int index)
{
    const ModuleLock lock = LockModules();
    const long position = RemoveListPosition(index, m_DIOModules.size(), true);
    if (position < 0)
        return;
    DisableIfEnabled("Disabling motors due to configuration change");
    LogInfo("KelmCANv2: Removing DIO module with ID %s",
            m_DIOModules[static_cast<std::size_t>(position)]->m_CanId.to_string());
    m_DIOModules.erase(m_DIOModules.begin() + position);
    // The modules behind the removed one move up a place, and with it their signal numbers drop by
    // one DIO_NUMBER_STEP.
    ReconfigureDIONumbers();
    Publish();
}

// Follows the same order as RemoveDIOModule: find the entry, stop the motors, erase, publish. The
// gripper axes behind it move up and from then on follow the tool set-point one place lower.
void HardwareProtocolKelmCANV2::RemoveTool(int index)
{
    const ModuleLock lock = LockModules();
    const long position = RemoveListPosition(index, m_ToolAxes.size(), true);
    if (position < 0)
        return;
    DisableIfEnabled("Disabling motors due to configuration change");
    LogInfo("Removing external axis with ID %s", m_ToolAxes[static_cast<std::size_t>(position)]->m_CanId.to_string());
    m_ToolAxes.erase(m_ToolAxes.begin() + position);
    Publish();
}

// The position is looked up in the axis list itself and not merely from its size. The remaining
// external axes keep their slots, because those depend on m_ExternalNumber and not on the place in
// the list.
void HardwareProtocolKelmCANV2::RemoveExternalJoint(int index)
{
    const ModuleLock lock = LockModules();
    const long position = ExternalRemovePosition(m_ExternalAxes, index);
    if (position < 0)
        return;
    DisableIfEnabled("Disabling motors due to configuration change");
    LogInfo("KelmCANv2: Removing external axis with ID %s",
            m_ExternalAxes[static_cast<std::size_t>(position)]->m_CanId.to_string());
    m_ExternalAxes.erase(m_ExternalAxes.begin() + position);
    Publish();
}

// Gives the module at place n the first signal FIRST_DIO_NUMBER + n * DIO_NUMBER_STEP, the same
// for inputs and outputs. FirstSignalOfModule repeats this formula for the actual transfer, so
// both have to change together.
void HardwareProtocolKelmCANV2::ReconfigureDIONumbers()
{
    // Callers already hold this lock and take it here a second time; the module lock therefore has
    // to be recursive.
    const ModuleLock lock = LockModules();
    for (std::size_t n = 0; n < m_DIOModules.size(); ++n) {
        const int first = FIRST_DIO_NUMBER + DIO_NUMBER_STEP * static_cast<int>(n);
        m_DIOModules[n]->m_FirstInput = first;
        m_DIOModules[n]->m_FirstOutput = first;
    }
}

// ---- connecting ----

void HardwareProtocolKelmCANV2::Connect()
{
    Log::addInfo("KelmCANv2: Connecting...");
    // Stays false until GetError finds an acceptable state. Until then CompensateGearPlay returns
    // set-points without the gear-play offset.
    m_HardwareOk = false;
    // A link that is already open is kept, and its modules are pinged again. A failed attempt is
    // only logged, so callers learn the result from GetConnectionStatus.
    if (!m_CanInterface->IsConnected())
        m_CanInterface->Connect();
    if (!m_CanInterface->IsConnected()) {
        Log::addInfo("KelmCANv2: No connection!");
        return;
    }
    Log::addInfo("KelmCANv2: Connection succeeded");
    PingModules();
}

void HardwareProtocolKelmCANV2::PingModules()
{
    const ModuleLock lock = LockModules();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    LogInfo("KelmCANv2: Sending Ping to %d modules...", static_cast<int>(lists->ModuleCount()));
    lists->ForEachModule([&](const auto& module) {
        // The pause comes before each ping and not after it, so the first frame after connecting
        // is held back as well.
        Pause(Frames::PING_PAUSE);
        Send(Frames::Ping(module->m_CanId));
    });
}

void HardwareProtocolKelmCANV2::Disconnect()
{
    // Cleared whether or not the link was open. SetJoints ends up here too, after too many cycles
    // without an answer.
    m_HardwareOk = false;
    if (m_CanInterface->IsConnected())
        m_CanInterface->Disconnect();
}

bool HardwareProtocolKelmCANV2::GetConnectionStatus() const
{
    return m_CanInterface->IsConnected();
}

// ---- module commands ----

void HardwareProtocolKelmCANV2::EnableMotors(bool enable)
{
    // Covers axes and I/O modules, one frame and one pause each, with the module lock held
    // throughout; SetJoints sends no set-points in that time. DisableIfEnabled calls this with the
    // lock already held.
    const ModuleLock lock = LockModules();
    GetModuleLists()->ForEachModule([&](const auto& module) {
        Send(enable ? Frames::EnableMotor(module->m_CanId) : Frames::DisableMotor(module->m_CanId));
        Pause(Frames::COMMAND_PAUSE);
    });
}

// True only if every axis and every I/O module is enabled and no axis runs in zero-torque mode.
// One exception is enough for false, and so is a configuration without axes, even if I/O modules
// are present.
bool HardwareProtocolKelmCANV2::IsMotorsEnabled()
{
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (lists->AxisCount() == 0)
        return false;
    bool enabled = true;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanV2>& axis) {
        enabled = enabled && axis->is_enabled() && axis->m_ControlMode.load() != AxisModule::ZERO_TORQUE_CONTROL;
    });
    for (const auto& module : lists->dio)
        enabled = enabled && module->is_enabled();
    return enabled;
}

// Called before configuration changes. It sends disable frames only if IsMotorsEnabled reports the
// complete set as enabled, so repeated changes do not cost a round of frames and pauses each.
void HardwareProtocolKelmCANV2::DisableIfEnabled(const std::string& reason)
{
    if (!IsMotorsEnabled())
        return;
    Log::addInfo(reason);
    EnableMotors(false);
}

// Sends a reset to all modules and ends a referencing mark on the axes. The stored error codes are
// not cleared here; the next decoded answers replace them.
void HardwareProtocolKelmCANV2::ResetError()
{
    const ModuleLock lock = LockModules();
    GetModuleLists()->ForEachModule([&](const auto& module) {
        // The lambda is compiled once for axis modules and once for I/O modules. Only the axes
        // have the referencing flag, so the branch must disappear at compile time for the others;
        // a plain `if` would not compile.
        if constexpr (std::is_base_of_v<AxisModule, typename std::decay_t<decltype(module)>::element_type>)
            module->m_IsReferencing = false;
        Send(Frames::ResetError(module->m_CanId));
        Pause(Frames::COMMAND_PAUSE);
    });
}

// Aligns robot and external axes one after the other; gripper and platform axes are left out. With
// the two-second pause, six axes take more than 12 seconds, during which the lock is held and
// SetJoints skips its cycles.
void HardwareProtocolKelmCANV2::AlignMotors()
{
    const ModuleLock lock = LockModules();
    Log::addInfo("KelmCANv2: Starting to align motors");
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (std::size_t i = 0; i < lists->robot.size(); ++i) {
        Log::addInfo("KelmCANv2: Aligning robot axis motor " + std::to_string(i));
        AlignMotor(lists->robot[i]);
        Pause(std::chrono::seconds(2));
    }
    for (std::size_t n = 0; n < lists->external.size(); ++n) {
        Log::addInfo("KelmCANv2: Aligning external axis motor " + std::to_string(n));
        AlignMotor(lists->external[n]);
        Pause(std::chrono::seconds(2));
    }
}

// Sends the command twice with a pause between, the same pattern as referencing, zeroing and
// restarting use.
void HardwareProtocolKelmCANV2::AlignMotor(const std::shared_ptr<AxisModuleCanV2>& axis)
{
    const ModuleLock lock = LockModules();
    Send(Frames::AlignMotor(axis->m_CanId));
    Pause(Frames::ALIGN_PAUSE);
    Send(Frames::AlignMotor(axis->m_CanId));
}

void HardwareProtocolKelmCANV2::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    const auto module = std::dynamic_pointer_cast<AxisModuleCanV2>(axis);
    if (!module) {
        Log::addError("KelmCANv2: Could not reference axis: wrong module type");
        return;
    }
    // Any error bit blocks the referencing, and that includes BusDead and ModuleDead: an axis that
    // has not answered yet can not be referenced.
    const auto code = static_cast<std::uint32_t>(module->m_ErrorCode.load());
    if (code != 0) {
        LogError("KelmCANv2: Can not reference joint with ID %s, error code %d", module->m_CanId.to_string(),
                 static_cast<int>(code));
        return;
    }
    LogInfo("KelmCANv2: Starting to reference joint with ID %s", module->m_CanId.to_string());
    // Set before the first frame goes out. ReadAxisResponse clears it when the answer reports the
    // axis as referenced or the axis runs in velocity mode, and ResetError clears it as well.
    module->m_IsReferencing = true;

    const ModuleLock lock = LockModules();
    Send(Frames::StartReferencing(module->m_CanId));
    Pause(Frames::COMMAND_PAUSE);
    Send(Frames::StartReferencing(module->m_CanId));
    Pause(Frames::COMMAND_PAUSE);
}

void HardwareProtocolKelmCANV2::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    const ModuleLock lock = LockModules();
    // Null and modules of another type both give an empty pointer and end the call without a log
    // line, whereas ReferenceSingleJoint logs them as an error.
    const auto module = std::dynamic_pointer_cast<AxisModuleCanV2>(axis);
    if (!module)
        return;
    const std::string id = module->m_CanId.to_string();
    LogInfo("KelmCANv2: Setting joint with ID %s to zero...", id);
    if (!m_CanInterface->IsConnected()) {
        LogError("KelmCANv2: Could not set joint with ID %s to zero: not connected", id);
        return;
    }
    Send(Frames::SetToZero(module->m_CanId));
    Pause(Frames::ZERO_FIRST_PAUSE);
    Send(Frames::SetToZero(module->m_CanId));
    Pause(Frames::ZERO_SECOND_PAUSE);
}

void HardwareProtocolKelmCANV2::SetPlatformJointsToZeroPos()
{
    const ModuleLock lock = LockModules();
    Log::addInfo("KelmCANv2: Setting platform joints to zero pos...");
    if (!m_CanInterface->IsConnected()) {
        Log::addError("KelmCANv2: Could not set platform to zero: not connected");
        return;
    }
    // The module lock keeps Publish from replacing the snapshot during the pauses, so the platform
    // list stays alive for the whole loop although no pointer to the snapshot is kept here.
    for (const std::shared_ptr<AxisModuleCanV2>& axis : GetModuleLists()->platform) {
        Send(Frames::SetToZero(axis->m_CanId));
        Pause(Frames::ZERO_FIRST_PAUSE);
        Send(Frames::SetToZero(axis->m_CanId));
        Pause(Frames::ZERO_SECOND_PAUSE);
    }
}

// The index runs across the axis lists as in AxisAt: with six robot axes, 6 is the first external
// axis. An index past the end is ignored, and I/O modules have no index here.
void HardwareProtocolKelmCANV2::RestartMotorController(unsigned index)
{
    const ModuleLock lock = LockModules();
    if (!m_CanInterface->IsConnected()) {
        Log::addError("KelmCANv2: Can not restart motor controller before connecting.");
        return;
    }
    const std::shared_ptr<AxisModuleCanV2> axis = GetModuleLists()->AxisAt(index);
    if (!axis)
        return;
    Send(Frames::RestartMotorController(axis->m_CanId));
    Pause(Frames::RESTART_PAUSE);
    Send(Frames::RestartMotorController(axis->m_CanId));
    LogInfo("KelmCANv2: Sent restart request to motor controller %d", static_cast<int>(index));
}

// The reset goes to axes and I/O modules, the restart to the axes alone. The lock is taken first,
// so no control cycle slips in between the two steps or between two axes; the called methods take
// it again.
void HardwareProtocolKelmCANV2::RestartModules()
{
    const ModuleLock lock = LockModules();
    ResetError();
    const unsigned axes = GetModuleLists()->AxisCount();
    for (unsigned i = 0; i < axes; ++i)
        RestartMotorController(i);
}

// ---- cyclic exchange ----

bool HardwareProtocolKelmCANV2::LastFrame(CanV2Module& module, int id, CanMessage& frame)
{
    // The identifier comes from adding an offset to the module's own, so it can leave the range of
    // the receive buffer. The test keeps it from being used for a lookup; the callers treat the
    // false like a frame that was not received.
    if (id < 0 || static_cast<unsigned>(id) >= m_CanInterface->GetMessageBufferSize()) {
        // The exchange returns the former value, so the line is written once per module and not in
        // every cycle.
        if (!module.m_LookupErrorLogged.exchange(true))
            LogError("KelmCANv2: the answers of the module with CAN ID %s lie outside the CAN identifiers: it counts "
                     "as dead",
                     module.m_CanId.to_string());
        return false;
    }
    return m_CanInterface->GetLastMessage(CanId(id), frame);
}

// One control cycle: set-points go out first, then the newest buffered answers are read without
// waiting for them, so an answer may still belong to the previous cycle. A disconnected link or a
// held module lock makes the call do nothing.
void HardwareProtocolKelmCANV2::SetJoints(const DataTypes::RobotState& state)
{
    if (!m_CanInterface->IsConnected())
        return;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return; // a command or a configuration change runs: this cycle sends and reads nothing

    // Advanced once per cycle, so all frames of a cycle carry the same counter value.
    // SendDigitalOutputsNow reuses it without advancing.
    m_FrameCounter = Frames::NextCounter(m_FrameCounter.load());
    const double overridePercent = state.velocityOverride;
    for (std::size_t i = 0; i < m_RobotAxes.size() && i < JOINT_SLOTS; ++i) {
        AxisModuleCanV2& axis = *m_RobotAxes[i];
        WriteAxis(axis, state.jointsSetPoint[i], state.jointVelocitiesSetPoint[i], overridePercent);
    }
    for (const std::shared_ptr<AxisModuleCanV2>& axis : m_ExternalAxes) {
        // The external axis with number 2 uses slot 6 + 2 = 8, the last of the nine; with number 3
        // it would be outside and gets no set-point.
        const auto slot = EXTERNAL_SLOT + static_cast<unsigned>(axis->m_ExternalNumber);
        if (slot < JOINT_SLOTS)
            WriteAxis(*axis, state.jointsSetPoint[slot], state.jointVelocitiesSetPoint[slot], overridePercent);
    }
    // Gripper and platform axes are always driven by position, without gear-play compensation and
    // without looking at their control mode.
    for (std::size_t n = 0; n < m_ToolAxes.size() && n < MAX_TOOL_AXES; ++n)
        WriteAxisPosition(*m_ToolAxes[n], state.toolSetPoint[n]);
    for (std::size_t n = 0; n < m_PlatformAxes.size() && n < MAX_PLATFORM_AXES; ++n)
        WriteAxisPosition(*m_PlatformAxes[n], state.platformSetPoint[n]);
    for (const std::shared_ptr<DigitalIOModuleCanV2>& module : m_DIOModules)
        WriteDigitalOutputs(*module);

    // Counts the modules with a usable answer in this cycle. One answer from any module is enough
    // to keep the connection.
    int fresh = 0;
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes})
        for (const std::shared_ptr<AxisModuleCanV2>& axis : *list) {
            fresh += ReadAxisResponse(*axis) ? 1 : 0;
            axis->KeepCrashStop();
        }
    for (const std::shared_ptr<DigitalIOModuleCanV2>& module : m_DIOModules)
        fresh += ReadDigitalIOResponse(*module) ? 1 : 0;

    // 100 cycles in a row without an answer are tolerated, the next one closes the link. Cycles
    // skipped for the lock do not count, because they return above. With empty module lists no
    // answer can come, so the link is closed the same way.
    if (fresh > 0) {
        m_CyclesWithoutResponse = 0;
    } else if (++m_CyclesWithoutResponse > 100) {
        Disconnect(); // the main loop connects again
        m_CyclesWithoutResponse = 0;
    }

    // The counter runs from 1 to 101: the referencing status is checked at 10, 20 and so on up to
    // 100, and at 101 the counter restarts and the temperatures are read.
    if (++m_CycleCount % 10 == 0)
        CheckReferencingStatus();
    if (m_CycleCount > 100) {
        m_CycleCount = 0;
        ReadTemp();
    }
    ReadMainDIO();
    ReadShutdownMessage();
}

void HardwareProtocolKelmCANV2::WriteAxis(AxisModuleCanV2& axis, double position, double velocity,
                                          double overridePercent)
{
    // Loaded once, so the check of the set-point, the log text and the switch below agree even if
    // the mode is changed from outside in between.
    const std::int32_t mode = axis.m_ControlMode.load();
    // Looks only at the values the mode uses: a velocity that is not a number does not disturb an
    // axis in position control, and the other modes need neither value.
    const bool finite = mode == AxisModule::POSITION_CONTROL   ? std::isfinite(position)
                        : mode == AxisModule::VELOCITY_CONTROL ? std::isfinite(velocity) &&
                                                                     std::isfinite(overridePercent)
                                                               : true;
    // Logs the first bad set-point of a series; the next good one resets the flag, so a later
    // series is logged again.
    if (!finite && !axis.m_SetPointErrorLogged.exchange(true))
        LogError(mode == AxisModule::POSITION_CONTROL
                     ? "KelmCANv2: set-point of the axis with CAN ID %s is not a number: it keeps its last position"
                     : "KelmCANv2: velocity or override of the axis with CAN ID %s is not a number: it stops",
                 axis.m_CanId.to_string());
    else if (finite)
        axis.m_SetPointErrorLogged = false;

    switch (mode) {
    case AxisModule::POSITION_CONTROL:
        // The last commanded position already contains the gear-play offset, so it is sent as it
        // is and not compensated a second time.
        WriteAxisPosition(axis, finite ? static_cast<float>(CompensateGearPlay(axis, position))
                                       : axis.m_CommandedPosition.load());
        break;
    case AxisModule::TORQUE_CONTROL:
    case AxisModule::ZERO_TORQUE_CONTROL:
        // Both torque modes are served alike with a frame that holds no torque value. An unknown
        // mode sends nothing at all.
        WriteAxisTorque(axis, 0.0);
        break;
    case AxisModule::VELOCITY_CONTROL:
        WriteAxisVelocity(axis, finite ? velocity : 0.0, finite ? overridePercent : 0.0);
        break;
    default:
        break;
    }
}

// Adds an offset that depends on the direction of travel, to take up the play in the gear. After a
// reversal the offset does not jump but moves by GearPlayInc per call: with a play of 0.5 and a
// step of 0.1 it goes from -0.5 to +0.5 in about ten cycles. Call it once per cycle, since each
// call moves the offset one step.
double HardwareProtocolKelmCANV2::CompensateGearPlay(AxisModuleCanV2& axis, double position)
{
    if (axis.m_ControlMode.load() != AxisModule::POSITION_CONTROL)
        return position;
    const float play = axis.m_GearPlay.load();
    // A play of 0.05 or less leaves direction, turning point and offset as they are.
    if (play > 0.05f) {
        const float step = axis.m_GearPlayInc.load();
        float extreme = axis.m_GearPlayExtreme.load();
        float offset = axis.m_GearPlayOffset.load();
        bool up = axis.m_GearPlayUp.load();
        // The direction flips only when the target leaves the furthest point reached by more than
        // 0.01. Moving up with an extreme of 10.0, a target of 9.995 changes nothing, while 9.98
        // turns the direction to down. Without this margin, noise in the set-point would make the
        // offset run back and forth.
        if (!up && position > static_cast<double>(extreme + 0.01f))
            up = true;
        else if (up && position < static_cast<double>(extreme - 0.01f))
            up = false;
        // The extreme follows the target only in the current direction of travel, so it marks the
        // point from which a reversal is measured. The offset advances also at standstill, until
        // it reaches the play.
        if (up) {
            if (position > static_cast<double>(extreme))
                extreme = static_cast<float>(position);
            offset = std::min(offset + step, play);
        } else {
            if (position < static_cast<double>(extreme))
                extreme = static_cast<float>(position);
            offset = std::max(offset - step, -play);
        }
        axis.m_GearPlayExtreme = extreme;
        axis.m_GearPlayOffset = offset;
        axis.m_GearPlayUp = up;
    }
    // The tracking above runs in any case, but the offset is applied only while GetError considers
    // the hardware in order.
    return m_HardwareOk.load() ? position + static_cast<double>(axis.m_GearPlayOffset.load()) : position;
}

void HardwareProtocolKelmCANV2::WriteAxisPosition(AxisModuleCanV2& axis, double position)
{
    // A tool or platform target that is not a number keeps the last position.
    if (!std::isfinite(position))
        position = axis.m_CommandedPosition.load();
    // Keeps exactly what is sent. It is the fallback for a later target that is not a number and
    // the position SendDigitalOutputsNow repeats.
    axis.m_CommandedPosition = position;
    // The frame also carries the output word, which is how the outputs assigned to robot axes 0
    // and 3 reach their modules.
    Send(Frames::PositionSetPoint(axis.m_CanId, axis.m_GearScale.load(), axis.m_GearZero.load(), position,
                                  axis.m_CommandedVelocity.load(), m_FrameCounter.load(), axis.m_OutputWord.load()));
    WaitCycleGap();
}

void HardwareProtocolKelmCANV2::WriteAxisVelocity(AxisModuleCanV2& axis, double velocity, double overridePercent)
{
    // The sign of the configured limit does not matter: with a negative value the bounds of the
    // clamp below would otherwise be swapped.
    const double limit = std::fabs(axis.m_MaxVelocity.load());
    // The limit applies before the override: a request of 150 with a limit of 100 and an override
    // of 50 percent gives 50, not 75.
    double commanded = overridePercent * std::min(std::max(velocity, -limit), limit) / 100.0;
    // A product that is not finite, after an overflow for instance, is sent as standstill.
    if (!std::isfinite(commanded))
        commanded = 0.0;
    axis.m_CommandedVelocity = commanded;
    Send(Frames::VelocitySetPoint(axis.m_CanId, axis.m_GearScale.load(), commanded, m_FrameCounter.load()));
    WaitCycleGap();
}

// The torque argument is not used; the frame is built from the identifier and the cycle counter
// alone.
void HardwareProtocolKelmCANV2::WriteAxisTorque(AxisModuleCanV2& axis, double)
{
    Send(Frames::TorqueSetPoint(axis.m_CanId, m_FrameCounter.load()));
    WaitCycleGap();
}

void HardwareProtocolKelmCANV2::WriteDigitalOutputs(DigitalIOModuleCanV2& module)
{
    Send(Frames::OutputSetPoint(module.m_CanId, m_FrameCounter.load(), module.m_OutputWord.load()));
    WaitCycleGap();
}

// Called after each cyclic frame to space the frames on the bus. The thread spins for the time,
// which is why ReadConfig limits the gap and CheckTotalGap watches the sum. A result of 0 skips
// the wait.
void HardwareProtocolKelmCANV2::WaitCycleGap()
{
    if (const unsigned micros = Frames::GapMicros(m_GapMS.load()))
        waitMicrosBusy(micros);
}

// Tells whether the last well-formed answer still counts, independent of the newest frame in the
// buffer. The time is stored as a plain tick count of the CAN clock and is turned back into a time
// point here; NEVER marks a module that has not answered yet.
bool HardwareProtocolKelmCANV2::HasFreshResponse(const CanV2Module& module)
{
    const std::int64_t ticks = module.m_LastResponseTicks.load();
    return ticks != CanV2Module::NEVER &&
           Frames::IsResponseFresh(CanMessage::Clock::now() - CanMessage::time_point(CanMessage::Clock::duration(ticks)));
}

// Transfers the newest answer into the axis and returns true if there was one that is fresh and
// well formed. A frame counts as long as it is fresh, so one answer may serve several cycles.
// Without a usable frame the measured values stay and only the error code may change.
bool HardwareProtocolKelmCANV2::ReadAxisResponse(AxisModuleCanV2& axis)
{
    CanMessage frame;
    const bool fresh = LastFrame(axis, axis.m_CanId.GetId() + Frames::RESPONSE_OFFSET, frame) &&
                       Frames::IsResponseFresh(frame.GetDurationSince());
    std::optional<Frames::AxisResponse> decoded;
    if (fresh)
        decoded = Frames::DecodeAxisResponse(frame, axis.m_GearScale.load(), axis.m_GearZero.load(),
                                             axis.m_CurrentScale.load(), axis.m_CurrentZero.load(),
                                             axis.m_OneByteCurrent.load());
    if (!decoded) {
        // A newest frame of the wrong length (logged on reception) leaves the
        // module as its last well-formed answer left it, while that counts.
        if (!fresh || !HasFreshResponse(axis))
            axis.m_ErrorCode = m_CanInterface->IsConnected() ? ModuleDead : BusDead;
        return false;
    }
    const Frames::AxisResponse& response = *decoded;
    // The time of reception and not the current time, so reading the same frame again does not
    // make it younger.
    axis.m_LastResponseTicks = frame.GetTime().time_since_epoch().count();
    std::string shortText;
    std::string longText;
    // The long text comes before the short one in this call; only the short text is stored with
    // the axis.
    DecodeErrorCode(response.errorFlags, longText, shortText);
    // Replaces whatever code stood there, including a ModuleDead or BusDead from the time without
    // answers, so an axis recovers with its first good frame.
    axis.m_ErrorCode = static_cast<JointErrorCode>(response.errorFlags);
    axis.SetErrorText(std::move(shortText));

    // The decoder leaves the position out when it can not be computed with the gear scale. The
    // axis then keeps its last position, which is logged once, while the other values of the frame
    // are still taken over.
    if (response.position) {
        axis.m_MeasuredPosition = *response.position;
    } else if (!axis.m_PositionErrorLogged.exchange(true)) {
        LogError("KelmCANv2: the position of the axis with CAN ID %s can not be read with gear scale %.3lf: it "
                 "keeps its last position",
                 axis.m_CanId.to_string(), axis.m_GearScale.load());
    }
    axis.m_Current = response.current;
    // Handed to the decoder again with the next frame, so the result of one answer influences how
    // the current of the following one is read.
    axis.m_OneByteCurrent = response.oneByteCurrent;
    axis.m_AuxValue = 0.0;
    axis.m_IsAligned = response.aligned;
    axis.m_IsReady = response.ready;
    axis.m_InputWord = response.status;
    // An axis in velocity control counts as referenced whatever its answer says, so it does not
    // hold back the common state in CheckReferencingStatus.
    if (response.referenced || axis.m_ControlMode.load() == AxisModule::VELOCITY_CONTROL) {
        axis.m_IsReferenced = true;
        axis.m_IsReferencing = false;
    } else {
        axis.m_IsReferenced = false;
    }
    // Applied last and only if the module reports no error itself, so NotReady does not hide the
    // real error bits.
    if (response.errorFlags == 0 && axis.m_CheckReady.load() && !response.ready)
        axis.m_ErrorCode = NotReady;
    return true;
}

bool HardwareProtocolKelmCANV2::ReadDigitalIOResponse(DigitalIOModuleCanV2& module)
{
    CanMessage frame;
    const bool fresh = LastFrame(module, module.m_CanId.GetId() + Frames::RESPONSE_OFFSET, frame) &&
                       Frames::IsResponseFresh(frame.GetDurationSince());
    const std::optional<Frames::IOResponse> decoded =
        fresh ? Frames::DecodeIOResponse(frame) : std::optional<Frames::IOResponse>();
    if (!decoded) {
        // Follows the rule for axes: a fresh frame that could not be decoded leaves the module
        // alone while its last good answer still counts. Otherwise the link state decides between
        // ModuleDead and BusDead.
        if (!fresh || !HasFreshResponse(module))
            module.m_ErrorCode = m_CanInterface->IsConnected() ? ModuleDead : BusDead;
        return false;
    }
    const Frames::IOResponse& response = *decoded;
    module.m_LastResponseTicks = frame.GetTime().time_since_epoch().count();
    std::string shortText;
    std::string longText;
    DecodeErrorCode(response.errorFlags, longText, shortText);
    module.m_ErrorCode = static_cast<JointErrorCode>(response.errorFlags);
    module.SetErrorText(std::move(shortText));
    module.m_InputWord = response.inputs;
    return true;
}

// A missing or outdated frame leaves supply voltage, total current and emergency-stop bits at
// their last values; GetError evaluates the bits.
void HardwareProtocolKelmCANV2::ReadMainDIO()
{
    CanMessage frame;
    if (!m_CanInterface->GetLastMessage(CanId(Frames::MAIN_BOARD_ID), frame) ||
        !Frames::IsResponseFresh(frame.GetDurationSince()))
        return;
    const std::optional<Frames::MainBoardStatus> status = Frames::DecodeMainBoard(frame);
    if (!status)
        return; // the wrong length: the last values stay
    m_SupplyVoltage = status->supplyMillivolts;
    m_TotalCurrent = status->totalCurrentMilliamps;
    m_EStopBits = status->eStopBits;
}

// Unlike the answers, a temperature frame is used whatever its age. -1 marks an axis for which no
// frame was found or none could be decoded, while a frame of the wrong length keeps the earlier
// temperatures.
void HardwareProtocolKelmCANV2::ReadTemp()
{
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes, &m_ToolAxes, &m_PlatformAxes}) {
        for (const std::shared_ptr<AxisModuleCanV2>& axis : *list) {
            CanMessage frame;
            std::optional<Frames::Temperatures> temperatures;
            const bool found = LastFrame(*axis, axis->m_CanId.GetId() + Frames::TEMPERATURE_OFFSET, frame);
            if (found && !Frames::FitsLength(frame, Frames::TEMPERATURE_LENGTH))
                continue; // the wrong length: the last temperatures stay
            if (found)
                temperatures = Frames::DecodeTemperatures(frame, axis->m_TempScale.load(), axis->m_TempZero.load());
            axis->m_MotorTemperature = temperatures ? temperatures->motor : -1.0f;
            axis->m_BoardTemperature = temperatures ? temperatures->board : -1.0f;
        }
    }
}

// Combines the flags of robot and external axes; gripper and platform axes do not count. One axis
// without the property is enough for false, and with no axes at all every state is true.
void HardwareProtocolKelmCANV2::CheckReferencingStatus()
{
    bool ready = true;
    bool aligned = true;
    bool referenced = true;
    for (const AxisList* list : {&m_RobotAxes, &m_ExternalAxes}) {
        for (const std::shared_ptr<AxisModuleCanV2>& axis : *list) {
            // An axis without CheckReady passes whatever it reports; only with the check switched
            // on does its ready flag matter.
            ready = ready && (!axis->m_CheckReady.load() || axis->m_IsReady.load());
            aligned = aligned && axis->m_IsAligned.load();
            referenced = referenced && axis->m_IsReferenced.load();
        }
    }
    // The exchange stores the new state and returns the old one, so a line is logged only on a
    // change. GetError turns a false ready state into the MotorNotEnabled bit.
    if (m_AxesReady.exchange(ready) != ready)
        Log::addInfo(ready ? "KelmCANv2: axes are ready now" : "KelmCANv2: axes are NOT ready");
    if (m_Aligned.exchange(aligned) != aligned)
        Log::addInfo(aligned ? "KelmCANv2: robot is aligned now" : "KelmCANv2: robot is NOT aligned");
    if (m_Referenced.exchange(referenced) != referenced)
        Log::addInfo(referenced ? "KelmCANv2: robot is referenced now" : "KelmCANv2: robot is NOT referenced");
}

// Accepts a shutdown only as a sequence of two requests. Stage 1 opens a window that is counted
// down once per cycle, and stage 2 takes effect only inside it. Runs each cycle, because the
// cycles are the clock of the window.
void HardwareProtocolKelmCANV2::ReadShutdownMessage()
{
    // Counted down before the frame is examined: set to 100 by stage 1, the window is still open
    // in the 99th following cycle and closed in the 100th. A stage 1 frame that is still fresh
    // opens it anew each cycle.
    if (m_ShutdownCountdown > 0)
        --m_ShutdownCountdown;
    CanMessage frame;
    if (!m_CanInterface->GetLastMessage(CanId(Frames::SHUTDOWN_ID), frame) ||
        !Frames::IsShutdownFresh(frame.GetDurationSince()))
        return;
    switch (Frames::DecodeShutdown(frame)) {
    case Frames::ShutdownRequest::None:
        return;
    case Frames::ShutdownRequest::Stage1:
        m_ShutdownStage = 13;
        m_ShutdownCountdown = 100;
        Log::addInfo("KelmCANv2: Shutdown request stage 1");
        return;
    case Frames::ShutdownRequest::Stage2:
        // Stage 2 without stage 1 before it, or after the window has closed, ends in the error
        // line at the bottom.
        if (m_ShutdownCountdown > 0 && m_ShutdownStage == 13) {
            // Clears the sequence, so the same frame, still in the buffer in the next cycle, does
            // not post a second request.
            m_ShutdownStage = 0;
            Log::addInfo("KelmCANv2: Shutdown request stage 2 final");
            // Posts the request; the main loop shuts the controller down.
            SystemShutdownHook::Request();
            return;
        }
        break;
    case Frames::ShutdownRequest::Other:
        break;
    }
    Log::addInfo("KelmCANv2: Shutdown request - error in sequence");
}

void HardwareProtocolKelmCANV2::GetJoints(DataTypes::RobotState* state)
{
    if (state == nullptr)
        return;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return; // the lists are being changed: the state keeps its values this cycle
    // Reads the member lists directly, which is allowed only because the module lock is held here.
    CopyMeasuredJoints(m_RobotAxes, m_ExternalAxes, m_ToolAxes, m_PlatformAxes, *state);
}

namespace {

// I/O modules from this list position on carry no signals.
constexpr std::size_t MAX_DIO_SIGNAL_MODULES = 5;
// Signals per output word; inputs per input word.
constexpr int OUTPUTS_PER_WORD = 10;
constexpr int INPUTS_PER_WORD = 8;
// First output carried by robot axis 0 and robot axis 3.
constexpr int FIRST_OUTPUT_AXIS0 = 0;
constexpr int FIRST_OUTPUT_AXIS3 = 10;

// Packs ten outputs into a word, bit k standing for output first + k. With first = 10 and the
// outputs 10 and 12 switched on, the word is 5. Numbers past the end of the array count as
// switched off.
std::uint64_t OutputWord(const std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT>& outputs, int first)
{
    std::uint64_t word = 0;
    for (int k = 0; k < OUTPUTS_PER_WORD; ++k) {
        const int number = first + k;
        if (number < static_cast<int>(outputs.size()) && outputs[static_cast<std::size_t>(number)])
            word |= std::uint64_t{1} << k;
    }
    return word;
}

// Gives the number of the first signal for a place in the I/O list, with the formula of
// ReconfigureDIONumbers.
int FirstSignalOfModule(std::size_t position)
{
    return HardwareProtocol::FIRST_DIO_NUMBER + HardwareProtocol::DIO_NUMBER_STEP * static_cast<int>(position);
}

} // namespace

// Only stores the words in the modules; SetJoints sends them with its next cycle, or
// SendDigitalOutputsNow does so at once. When the lock is taken the old words stay until the next
// call.
void HardwareProtocolKelmCANV2::SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs)
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    if (!m_RobotAxes.empty())
        m_RobotAxes[0]->m_OutputWord = OutputWord(outputs, FIRST_OUTPUT_AXIS0);
    if (m_RobotAxes.size() >= 4)
        m_RobotAxes[3]->m_OutputWord = OutputWord(outputs, FIRST_OUTPUT_AXIS3);
    // Modules past the signal limit get 0 explicitly, so a module that has moved to such a place
    // does not keep outputs from before.
    for (std::size_t j = 0; j < m_DIOModules.size(); ++j)
        m_DIOModules[j]->m_OutputWord = j < MAX_DIO_SIGNAL_MODULES ? OutputWord(outputs, FirstSignalOfModule(j)) : 0;
}

void HardwareProtocolKelmCANV2::GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const
{
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    // Cleared only once the lock is held: when it is taken by others, the caller's array keeps the
    // inputs of the previous call. Afterwards every number without an I/O module behind it reads
    // false.
    inputs.fill(false);
    for (std::size_t j = 0; j < m_DIOModules.size() && j < MAX_DIO_SIGNAL_MODULES; ++j) {
        // Loaded once, so the eight inputs of a module come from the same answer. A word of 5 sets
        // the first and the third input of the module.
        const std::uint64_t word = m_DIOModules[j]->m_InputWord.load();
        for (int b = 0; b < INPUTS_PER_WORD; ++b) {
            const int number = FirstSignalOfModule(j) + b;
            if (number < static_cast<int>(inputs.size()))
                inputs[static_cast<std::size_t>(number)] = ((word >> b) & 1u) != 0;
        }
    }
}

// Sends the stored outputs outside the regular cycle. For the two robot axes that carry outputs
// this means repeating the last commanded position, so their target does not change.
void HardwareProtocolKelmCANV2::SendDigitalOutputsNow()
{
    if (!m_CanInterface->IsConnected())
        return;
    const ModuleLock lock = TryLockModules();
    if (!lock.owns_lock())
        return;
    for (std::size_t i : {std::size_t{0}, std::size_t{3}}) {
        // The places are in ascending order: if axis 0 is missing there is no axis 3 either.
        if (i >= m_RobotAxes.size())
            break;
        AxisModuleCanV2& axis = *m_RobotAxes[i];
        // Only the position set-point carries the output byte.
        if (axis.m_ControlMode.load() == AxisModule::POSITION_CONTROL)
            WriteAxisPosition(axis, axis.m_CommandedPosition.load());
    }
    for (const std::shared_ptr<DigitalIOModuleCanV2>& module : m_DIOModules)
        WriteDigitalOutputs(*module);
}

// ---- status report ----

namespace {

// Links one error bit with its wording for the status line and its short mark. The texts begin
// with their own separator, because DecodeErrorCode simply joins them.
struct ErrorBitText {
    std::uint32_t bit;
    const char* longText;
    const char* shortText;
};

// The order here is the order in the composed texts. A bit without an entry adds nothing to them.
constexpr std::array<ErrorBitText, 11> ERROR_BIT_TEXTS{{
    {0x0001, " - temp", "TEMP"},
    {0x0002, " - estop / low supply", "_ESTOP"},
    {0x0004, " - motor not enabled", "_MNE"},
    {0x0008, " - comm watch dog", "_COM"},
    {0x0010, " - position lag", "_LAG"},
    {0x0020, " - encoder error", "_ENC"},
    {0x0040, " - over current", "_OC"},
    {0x0080, " - driver/svm", "_DRV"},
    {0x0100, " - bus dead", "_BUS"},
    {0x0200, " - module dead", "_DEAD"},
    {0x1000, " - not ready", "_NOTREADY"},
}};

constexpr const char* NO_ERROR_LONG = "no error";
constexpr const char* NO_ERROR_SHORT = "NoError";
constexpr int TOLERATED_REPORTS = 4; // consecutive error reports masked as "no error"
constexpr auto LOW_SUPPLY_LOG_INTERVAL = std::chrono::seconds(10);

} // namespace

// Joins the texts of all set bits: 0x0006 gives " - estop / low supply - motor not enabled" and
// "_ESTOP_MNE". Both strings are overwritten, not extended. GetError compares the long text to
// recognise the error-free case, so its wording is more than display.
void HardwareProtocolKelmCANV2::DecodeErrorCode(int code, std::string& longText, std::string& shortText)
{
    longText.clear();
    shortText.clear();
    for (const ErrorBitText& entry : ERROR_BIT_TEXTS) {
        if ((static_cast<std::uint32_t>(code) & entry.bit) == 0)
            continue;
        longText += entry.longText;
        shortText += entry.shortText;
    }
    // Reached for code 0 and for a code whose bits are all missing from the table.
    if (longText.empty()) {
        longText.assign(NO_ERROR_LONG);
        shortText.assign(NO_ERROR_SHORT);
    }
}

// Rebuilds the texts from the code of the last report, for callers that could not get the status
// lock. REPORT_NOT_CONNECTED is kept apart, as it is no combination of error bits.
void HardwareProtocolKelmCANV2::StatusTexts(std::int64_t reported, std::string& text, std::string& shortText)
{
    // One buffer per thread: it can be used without a lock and keeps its memory between calls.
    thread_local std::string longText;
    if (reported == REPORT_NOT_CONNECTED) {
        longText.assign("not connected");
        shortText.assign("NotConnected");
    } else {
        DecodeErrorCode(static_cast<int>(reported), longText, shortText);
    }
    text.assign("Status: ");
    text += longText;
}

// Forms the common error state from all modules and is more than a query: each call advances the
// error counter and can change m_HardwareOk, the LED and the log. The number of calls therefore
// determines how long an error is tolerated. Only one thread does this at a time; others get the
// last report without waiting.
void HardwareProtocolKelmCANV2::GetError(std::string& text, std::string& shortText)
{
    std::unique_lock status(m_StatusMutex, std::try_to_lock);
    std::shared_ptr<const ModuleLists> lists;
    if (!status.owns_lock() || !TryGetModuleLists(lists))
        return StatusTexts(m_LastReportedCode.load(), text, shortText); // another thread reports right now

    m_HardwareOk = false;
    std::uint32_t code = 0;
    std::int64_t reported = REPORT_NOT_CONNECTED;
    // A lost connection is reported at once, without the tolerance below, and leaves the error
    // counter as it is.
    if (!m_CanInterface->IsConnected()) {
        m_StatusLong.assign("not connected");
        shortText.assign("NotConnected");
    } else {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::int64_t interval =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(LOW_SUPPLY_LOG_INTERVAL).count();
        int index = 0;
        lists->ForEachModule([&](const auto& module) {
            ++index;
            const auto bits = static_cast<std::uint32_t>(module->m_ErrorCode.load());
            code |= bits;
            // The return leaves only the lambda, so the remaining modules are still visited.
            // Modules with the EStop bit are logged at most once per interval, each with its own
            // time.
            if ((bits & EStop) == 0)
                return;
            const std::int64_t last = module->m_LastLowSupplyLog.load();
            if (last == CanV2Module::NEVER || now - last > interval) {
                module->m_LastLowSupplyLog = now;
                LogInfo("KelmCANv2: low supply in module %d", index);
            }
        });
        // These two conditions concern the whole system and belong to no module, so they are added
        // to the combined code here.
        if (!m_AxesReady.load())
            code |= MotorNotEnabled;
        if (m_EStopBits.load() != 3)
            code |= EStop;
        DecodeErrorCode(static_cast<int>(code), m_StatusLong, shortText);
        reported = code;

        const bool noError = m_StatusLong == NO_ERROR_LONG;
        // Short disturbances are masked. The first four faulty reports in a row raise the counter
        // to 1 to 4 and still read "no error"; the fifth raises it to 5 and shows the error. It
        // stays at 5 then, and a single clean report sets it back to 0.
        if (noError) {
            cntHWError = 0;
        } else if (cntHWError <= TOLERATED_REPORTS) {
            ++cntHWError;
            LogInfo("KelmCANv2: allowing NoError, cntHWError: %d/%d - Error: %s", cntHWError, TOLERATED_REPORTS + 1,
                    m_StatusLong);
            // Requested with the first faulty report, although that one is still masked, so the
            // dump covers the frames around the start of the disturbance.
            if (cntHWError == 1)
                m_CanInterface->RequestCanDump(); // written by the main loop, not in this cycle
        }
        if (noError || cntHWError <= TOLERATED_REPORTS) {
            m_StatusLong.assign(NO_ERROR_LONG);
            shortText.assign(NO_ERROR_SHORT);
            // A tolerated error counts as healthy hardware, and the stored code becomes 0 too, so
            // threads served by StatusTexts report the same as this one.
            m_HardwareOk = true;
            reported = 0;
        }
    }

    // Compares the masked text, so a tolerated disturbance causes neither a status line nor an LED
    // frame. The codes are listed in module order, the same order the low-supply line counts in.
    if (m_StatusLong != m_LastStatusText) {
        std::string codes;
        if (code != 0) {
            codes = ", codes:";
            lists->ForEachModule([&](const auto& module) {
                codes += " " + std::to_string(static_cast<std::uint32_t>(module->m_ErrorCode.load()));
            });
        }
        LogInfo("CAN status changed: %s, cntHWError: %d%s", m_StatusLong, cntHWError, codes);
        SetLED(static_cast<int>(code));
        m_LastStatusText = m_StatusLong;
    }
    // Published at the end for the callers that found the status lock taken.
    m_LastReportedCode = reported;
    text.assign("Status: ");
    text += m_StatusLong;
}

// Green without an error, orange if disabled motors are the only one, red for the rest. BusDead is
// taken out first, so together with MotorNotEnabled it still gives orange.
void HardwareProtocolKelmCANV2::SetLED(int code)
{
    const auto bits = static_cast<std::uint32_t>(code) & ~static_cast<std::uint32_t>(BusDead);
    if (bits == 0)
        SetLED(0, 150, 0);
    else if (bits == static_cast<std::uint32_t>(MotorNotEnabled))
        SetLED(220, 95, 0);
    else
        SetLED(150, 0, 0);
}

void HardwareProtocolKelmCANV2::SetLED(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    Send(Frames::Led(red, green, blue));
}

// ---- received frames (CAN receive thread) ----

namespace {

struct HardwareType {
    int code;
    const char* name;
};

constexpr std::array<HardwareType, 12> HARDWARE_TYPES{{
    {0, "generic module"},
    {10, "robot base module"},
    {13, "mobile platform interface"},
    {66, "motor controller A"},
    {80, "motor controller B"},
    {81, "motor controller C"},
    {82, "motor controller D"},
    {83, "motor controller E"},
    {137, "boot loader A"},
    {138, "boot loader B"},
    {139, "boot loader C"},
    {140, "boot loader D"},
}};

// The name is used in the line that sums up repetitions, the format in the full line of a single
// event.
struct EventText {
    std::uint8_t code;
    const char* name;
    const char* format;
};

// HandleEvent passes the same four arguments to each format: the identifier as text, the axis
// number and the two values of the event. A new entry has to keep these placeholders in this
// order.
constexpr std::array<EventText, 10> EVENT_TEXTS{{
    {0x70, "I2TEvent", "KelmCANv2: I2TEvent on ID %s (axis %d)! actIntegrator: %d - Max: %d"},
    {0x71, "TempBoard", "KelmCANv2: TempBoard on ID %s (axis %d)! acttemp : %d - Max: %d"},
    {0x72, "TempMotor", "KelmCANv2: TempMotor on ID %s (axis %d)! acttemp : %d - Max: %d"},
    {0x73, "SupplyVoltage", "KelmCANv2: SupplyVoltage on ID %s (axis %d)! actSupplyVoltage : %d - VoltageMin: %d"},
    {0x74, "Vel", "KelmCANv2: Vel on ID %s (axis %d)! actVel  : %d - MaxVel: %d"},
    {0x75, "OvercurrentEvent",
     "KelmCANv2: OvercurrentEvent on ID %s (axis %d)! MeasuredCurrent: %d mA - AllowedCurrent: %d mA"},
    {0x76, "ComWDT", "KelmCANv2: ComWDT on ID %s (axis %d)! 0: %d - 0: %d"},
    {0x77, "LAG", "KelmCANv2: LAG on ID %s (axis %d)! actPos : %d - cmdPos: %d"},
    {0x78, "Encoder", "KelmCANv2: Encoder on ID %s (axis %d)! actPass : %d - 0x7E: %d"},
    {0x79, "DriverLowAlign", "KelmCANv2: DriverLowAlign on ID %s (axis %d)! actCurrent : %d - threshold: %d"},
}};

// Places a text at a bit of the extended error frame. The rate limiter knows it under byte * 8 +
// bit, so byte 3, bit 6 is 30; ReportExtendedErrors searches the table for that number.
struct ExtendedErrorText {
    int byte;
    int bit;
    const char* group;
    const char* text;
};

// Logged as "<group> on axis <n> (0x<byte>): <text>".
constexpr const char* EXTENDED_ERROR_FORMAT = "%s on axis %d (0x%2x): %s";

constexpr std::array<ExtendedErrorText, 14> EXTENDED_ERROR_TEXTS{{
    {1, 0, "Extended motor error", "Motor not connected"},
    {1, 1, "Extended motor error", "Over current in single phase"},
    {1, 2, "Extended motor error", "Over current in RMS"},
    {2, 0, "Extended ADC error", "ADC offset"},
    {3, 0, "Extended Daxon error", "Check sum error (COM error)"},
    {3, 1, "Extended Daxon error", "Absolute encoder out of range"},
    {3, 2, "Extended Daxon error", "Absolute encoder calibration logic error"},
    {3, 3, "Extended Daxon error", "Absolute encoder calibration is corrupt"},
    {3, 6, "Extended Daxon error", "Absolute encoder contact A failed"},
    {3, 7, "Extended Daxon error", "Absolute encoder contact B failed"},
    {4, 0, "Extended control error", "Max velocity exceeded"},
    {4, 1, "Extended control error", "Could not read all parameters"},
    {4, 2, "Extended control error", "Could not reach alignment current"},
    {4, 3, "Extended control error", "No free rotation after alignment"},
}};

// The kinds of received frames whose length is checked, with their least length.
enum FrameKind : int { AXIS_RESPONSE, IO_RESPONSE, MAIN_BOARD, TEMPERATURES, SHUTDOWN, START_UP, EVENT, EXTENDED_ERROR };

struct FrameKindText {
    const char* name;
    unsigned length;
};

// Indexed by FrameKind, so the entries must stay in the order of the enumeration.
constexpr std::array<FrameKindText, 8> FRAME_KINDS{{
    {"axis response", Frames::RESPONSE_LENGTH},
    {"I/O module response", Frames::RESPONSE_LENGTH},
    {"main-board status", Frames::MAIN_BOARD_LENGTH},
    {"temperature frame", Frames::TEMPERATURE_LENGTH},
    {"shutdown request", Frames::SHUTDOWN_LENGTH},
    {"start-up message", Frames::START_UP_LENGTH},
    {"event", Frames::EVENT_LENGTH},
    {"extended error information", Frames::EXTENDED_ERROR_LENGTH},
}};

// Unknown events of one series more than this apart open a new series.
constexpr auto UNKNOWN_EVENT_SERIES = std::chrono::nanoseconds(9'999'999'999);

// Thins out the lines of a long series: the counts 1 to 9 are logged, then 10, 20 up to 90, and
// from 100 on every hundredth.
bool LogRepetition(std::uint32_t count)
{
    return count <= 9 || (count <= 99 && count % 10 == 0) || count % 100 == 0;
}

// The formats use %llu, while uint64_t is unsigned long on 64-bit Linux; the cast makes argument
// and format agree.
unsigned long long Repeats(std::uint64_t repeats)
{
    return static_cast<unsigned long long>(repeats);
}

// Called by the rate limiter with the key given to Admit in HandleEvent, so source is the CAN
// identifier and code the event code. A null key stands for the events that are counted together
// without a kind of their own.
void ReportEvents(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    if (kind == nullptr) {
        LogError("KelmCANv2: %llu further module events of other kinds not logged", Repeats(repeats));
        return;
    }
    const CanId id(static_cast<int>(kind->source));
    for (const EventText& known : EVENT_TEXTS)
        if (known.code == kind->code)
            LogError("KelmCANv2: %s on ID %s (axis %d): repeated %llu times", known.name, id.to_string(),
                     Frames::AxisNumber(id), Repeats(repeats));
}

// Here the source of the key is the axis number counted from 1, not a CAN identifier as in the
// other two reporters.
void ReportExtendedErrors(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    if (kind == nullptr) {
        LogError("KelmCANv2: %llu further extended error lines of other axes or bits not logged", Repeats(repeats));
        return;
    }
    for (const ExtendedErrorText& entry : EXTENDED_ERROR_TEXTS)
        if (entry.byte * 8 + entry.bit == kind->code)
            LogError("%s on axis %d: %s: repeated %llu times", entry.group, static_cast<int>(kind->source), entry.text,
                     Repeats(repeats));
}

void ReportDrops(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    if (kind == nullptr) {
        Log::instance()->addInternal(Logging::WARN, "KelmCANv2: %llu further frames of the wrong length dropped",
                                     Repeats(repeats));
        return;
    }
    // The code of the key is used as an index into FRAME_KINDS, so both ends are tested before the
    // cast.
    if (kind->code < 0 || static_cast<std::size_t>(kind->code) >= FRAME_KINDS.size())
        return;
    Log::instance()->addInternal(Logging::WARN, "KelmCANv2: %s on ID %s dropped: repeated %llu times",
                                 FRAME_KINDS[static_cast<std::size_t>(kind->code)].name,
                                 CanId(static_cast<int>(kind->source)).to_string(), Repeats(repeats));
}

} // namespace

const char* HardwareProtocolKelmCANV2::HardwareTypeName(int code)
{
    for (const HardwareType& type : HARDWARE_TYPES)
        if (type.code == code)
            return type.name;
    return "unknown";
}

// Runs on the CAN receive thread. It works with the published snapshot and does not take the
// module lock, because commands hold that lock through pauses of up to seconds and reception would
// stall for as long.
bool HardwareProtocolKelmCANV2::ReceiveCallback(const CanMessage& frame)
{
    // Counts of rate-limited lines go out as frames pass.
    m_EventLog.Flush(frame.GetTime());
    m_ExtendedErrorLog.Flush(frame.GetTime());
    m_DropLog.Flush(frame.GetTime());

    // Checked only in normal operation: once the mode is SeriousFail, further frames of this sort
    // are not reported again. A command whose identifier belongs to none of our modules is
    // ignored.
    if (Frames::IsForeignCommand(frame) &&
        StateSingleton::m_Instance.m_OperationMode.load() == operationMode::Normal) {
        // Modules answer on M+1: a command on M comes from another bus master.
        GetModuleLists()->ForEachModule([&](const auto& module) {
            if (module->m_CanId != frame.GetId())
                return;
            Log::addError("ERROR - alien CAN command detected - ABORT!");
            StateSingleton::SetSeriousFailReason("79 alien CAN msg");
            StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
        });
    }
    // Start-up messages and events are told apart first and check their length themselves; the
    // remaining frames go through the common length check.
    if (Frames::IsStartUp(frame)) {
        ParseStartUpMessage(frame);
    } else if (Frames::IsEvent(frame)) {
        HandleEvent(frame);
    } else {
        if (Frames::IsExtendedError(frame))
            ParseAdvancedErrorInfo(frame);
        CheckBufferedFrameLength(frame);
    }
    return true;
}

// Logs a frame whose length does not fit its kind. The limiter counts per identifier and kind, so
// one faulty module does not suppress the lines of another.
void HardwareProtocolKelmCANV2::DropFrame(const CanMessage& frame, int kind)
{
    if (!m_DropLog.Admit({frame.GetId().GetId(), kind}, frame.GetTime()))
        return;
    const FrameKindText& text = FRAME_KINDS[static_cast<std::size_t>(kind)];
    // A kind that needs the full length has just one valid value, so the text names no range.
    if (text.length == CanMessage::MAX_LENGTH)
        Log::instance()->addInternal(Logging::WARN, "KelmCANv2: %s on ID %s dropped: length %u, expected %u",
                                     text.name, frame.GetId().to_string(), frame.GetLength(), text.length);
    else
        Log::instance()->addInternal(Logging::WARN, "KelmCANv2: %s on ID %s dropped: length %u, expected %u to %u",
                                     text.name, frame.GetId().to_string(), frame.GetLength(), text.length,
                                     CanMessage::MAX_LENGTH);
}

// Reports frames that the cycle would pass over silently for their length. It runs on reception,
// so a short frame is noticed even if a newer one replaces it in the buffer before the next cycle.
void HardwareProtocolKelmCANV2::CheckBufferedFrameLength(const CanMessage& frame)
{
    // Every kind the cycle reads fits eight bytes; well-formed traffic ends here.
    if (Frames::FitsLength(frame, CanMessage::MAX_LENGTH))
        return;
    const int id = frame.GetId().GetId();
    if (id == Frames::MAIN_BOARD_ID) {
        DropFrame(frame, MAIN_BOARD);
        return;
    }
    if (id == Frames::SHUTDOWN_ID) {
        // A shutdown request may be shorter than eight bytes, so having failed the test above is
        // not enough; its own least length decides.
        if (!Frames::FitsLength(frame, Frames::SHUTDOWN_LENGTH))
            DropFrame(frame, SHUTDOWN);
        return;
    }
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    int kind = -1;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanV2>& axis) {
        // The return leaves only the lambda and not the iteration, so this test lets the first
        // match win. Axes are searched before I/O modules.
        if (kind >= 0)
            return;
        if (axis->m_CanId.GetId() + Frames::RESPONSE_OFFSET == id)
            kind = AXIS_RESPONSE;
        else if (axis->m_CanId.GetId() + Frames::TEMPERATURE_OFFSET == id)
            kind = TEMPERATURES;
    });
    for (const std::shared_ptr<DigitalIOModuleCanV2>& module : lists->dio)
        if (kind < 0 && module->m_CanId.GetId() + Frames::RESPONSE_OFFSET == id)
            kind = IO_RESPONSE;
    // Frames on identifiers that no configured module answers on are not our concern and stay
    // unreported.
    if (kind >= 0)
        DropFrame(frame, kind);
}

// Only logs what a starting module says about itself; neither its state nor the lists change.
// Hardware codes outside the table appear as "unknown".
void HardwareProtocolKelmCANV2::ParseStartUpMessage(const CanMessage& frame)
{
    const std::optional<Frames::StartUp> startUp = Frames::DecodeStartUp(frame);
    if (!startUp) {
        DropFrame(frame, START_UP);
        return;
    }
    LogInfo("KelmCANv2: Received startup message on ID %s (axis %d?): HW-ID '0x%X' '%s', version %d.%d (0x%X)",
            frame.GetId().to_string(), Frames::AxisNumber(frame.GetId()), static_cast<unsigned>(startUp->hardwareType),
            HardwareTypeName(startUp->hardwareType), static_cast<int>(startUp->major),
            static_cast<int>(startUp->minor), static_cast<unsigned>(startUp->version));
}

// Known codes are logged with their own text through the common rate limiter, unknown ones through
// the series kept per identifier.
void HardwareProtocolKelmCANV2::HandleEvent(const CanMessage& frame)
{
    const std::optional<Frames::Event> event = Frames::DecodeEvent(frame);
    if (!event) {
        DropFrame(frame, EVENT);
        return;
    }
    for (const EventText& known : EVENT_TEXTS) {
        if (known.code == event->code) {
            if (m_EventLog.Admit({frame.GetId().GetId(), event->code}, frame.GetTime()))
                LogError(known.format, frame.GetId().to_string(), Frames::AxisNumber(frame.GetId()),
                         static_cast<int>(event->first), static_cast<int>(event->second));
            // Leaves also when the limiter refused the line; otherwise a suppressed known event
            // would be treated as an unknown one.
            return;
        }
    }
    HandleUnknownEvent(frame, event->code, event->first, event->second);
}

void HardwareProtocolKelmCANV2::HandleUnknownEvent(const CanMessage& frame, std::uint8_t code, std::uint16_t first,
                                                   std::uint16_t second)
{
    const CanId id = frame.GetId();
    // A valid identifier is its own index, so 0x123 uses entry 291. All others share the last
    // entry, which keeps the access inside the list.
    LastUnknownErrorData& series =
        m_LastUnknownErrors[id.IsValid() ? static_cast<std::size_t>(id.GetId()) : m_LastUnknownErrors.size() - 1];
    // A series ends with another code or when it has become too old. Its time is that of the first
    // frame and is not moved by repetitions, so a steady stream opens a new series, with a full
    // line, about every ten seconds.
    if (!series.m_Time || series.m_Code != code || frame.GetTime() - *series.m_Time > UNKNOWN_EVENT_SERIES) {
        series.m_Code = code;
        series.m_FirstValue = static_cast<std::int16_t>(first);
        series.m_SecondValue = static_cast<std::int16_t>(second);
        series.m_Time = frame.GetTime();
        series.m_Count = 1;
        LogError("KelmCANv2: unknown error message 0x%02X from ID %s (axis %d)! word1: %d - word2: %d",
                 static_cast<unsigned>(code), id.to_string(), Frames::AxisNumber(id),
                 static_cast<int>(series.m_FirstValue), static_cast<int>(series.m_SecondValue));
        return;
    }
    // Stops at the largest value instead of wrapping to 0, which would start the dense logging of
    // the first repetitions again.
    if (series.m_Count < UINT32_MAX)
        ++series.m_Count;
    if (LogRepetition(series.m_Count))
        LogError("KelmCANv2: unknown error message %d from ID %s (axis %d)! word1: %d - word2: %d (repeated %d times, "
                 "omitting further messages)",
                 static_cast<int>(code), id.to_string(), Frames::AxisNumber(id), static_cast<int>(first),
                 static_cast<int>(second), static_cast<int>(series.m_Count));
}

// Finds the axis that sent the frame and logs the error bits that are new since its last one.
// Frames that belong to no configured axis are ignored.
void HardwareProtocolKelmCANV2::ParseAdvancedErrorInfo(const CanMessage& frame)
{
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    std::shared_ptr<AxisModuleCanV2> axis;
    int number = 0;
    const unsigned count = lists->AxisCount();
    for (unsigned index = 0; index < count && !axis; ++index) {
        const std::shared_ptr<AxisModuleCanV2> candidate = lists->AxisAt(index);
        if (candidate->m_CanId.GetId() + Frames::EXTENDED_ERROR_OFFSET == frame.GetId().GetId()) {
            axis = candidate;
            // Counted from 1 across the axis lists: after six robot axes, the first external axis
            // is number 7.
            number = static_cast<int>(index) + 1;
        }
    }
    if (!axis)
        return;
    const std::optional<std::uint64_t> bytes = Frames::DecodeExtendedError(frame);
    if (!bytes) {
        DropFrame(frame, EXTENDED_ERROR);
        return;
    }
    const std::uint64_t last = axis->m_LastExtendedError.load();
    for (const ExtendedErrorText& entry : EXTENDED_ERROR_TEXTS) {
        // Byte n of the frame sits at the bits from 8 * n upwards: byte 3 is reached by shifting
        // 24 places.
        const unsigned byte = static_cast<unsigned>(*bytes >> (8 * entry.byte)) & 0xFFu;
        const unsigned lastByte = static_cast<unsigned>(last >> (8 * entry.byte)) & 0xFFu;
        const unsigned mask = 1u << entry.bit;
        // Only a change from 0 to 1 is logged: if the byte goes from 0x02 to 0x06, bit 2 gets a
        // line and bit 1 does not. The limiter is asked last, so unchanged bits are not counted as
        // repetitions.
        if ((byte & mask) != 0 && (lastByte & mask) == 0 &&
            m_ExtendedErrorLog.Admit({number, entry.byte * 8 + entry.bit}, frame.GetTime()))
            LogError(EXTENDED_ERROR_FORMAT, entry.group, number, byte, entry.text);
    }
    // Stored even if the limiter held a line back. A bit that disappears and returns counts as new
    // again.
    axis->m_LastExtendedError = *bytes;
}

} // namespace Velkor::Hardware
