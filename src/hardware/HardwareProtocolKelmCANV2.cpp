#include "hardware/HardwareProtocolKelmCANV2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlFile.h"
#include "hardware/KelmCANV2Frames.h"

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
    float read = 0.0f;
    if (element.QueryFloatAttribute(name, &read) != tinyxml2::XML_SUCCESS || !std::isfinite(read))
        return false;
    value = read;
    return true;
}

// An int attribute, `fallback` when missing or not a number.
int QueryInt(const tinyxml2::XMLElement& element, const char* name, int fallback)
{
    int value = fallback;
    element.QueryIntAttribute(name, &value);
    return value;
}

// Index at or past the end of a list of that size: append.
bool Appends(int index, std::size_t size)
{
    return index < 0 || static_cast<std::size_t>(index) >= size;
}

template <typename List>
auto ModuleAtPosition(const List& list, unsigned index, const char* error)
{
    try {
        return list.at(index);
    } catch (const std::out_of_range& e) {
        throw std::out_of_range(std::string(error) + e.what());
    }
}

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
      m_Sleep([](std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); })
{
    if (!m_CanInterface)
        throw std::invalid_argument("KelmCANv2: no CAN link given");
    m_EStopBits = 3;
    m_Referenced = true;
    m_ReferencingMandatory = true;
    m_AxesReady = true;
}

HardwareProtocolKelmCANV2::~HardwareProtocolKelmCANV2()
{
    // Returns when no call into this object runs; another owner's callback stays.
    m_CanInterface->SetReceiveCallback(nullptr, this);
}

void HardwareProtocolKelmCANV2::SetSleepFunction(SleepFunction sleep)
{
    m_Sleep = std::move(sleep);
}

std::shared_ptr<const HardwareProtocolKelmCANV2::ModuleLists> HardwareProtocolKelmCANV2::GetModuleLists() const
{
    std::lock_guard lock(m_ListsMutex);
    return m_Lists;
}

bool HardwareProtocolKelmCANV2::TryGetModuleLists(std::shared_ptr<const ModuleLists>& lists) const
{
    std::unique_lock lock(m_ListsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    lists = m_Lists;
    return true;
}

void HardwareProtocolKelmCANV2::Publish()
{
    std::shared_ptr<const ModuleLists> lists = std::make_shared<const ModuleLists>(
        ModuleLists{m_RobotAxes, m_ExternalAxes, m_ToolAxes, m_PlatformAxes, m_DIOModules});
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

void HardwareProtocolKelmCANV2::Pause(std::chrono::microseconds duration)
{
    m_Sleep(duration);
}

// ---- accessors ----

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetRobotAxis(unsigned index)
{
    return ModuleAtPosition(GetModuleLists()->robot, index, "tried to access invalid robot axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetExternalAxis(unsigned index)
{
    return ModuleAtPosition(GetModuleLists()->external, index, "tried to access invalid external axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetToolAxis(unsigned index)
{
    return ModuleAtPosition(GetModuleLists()->tool, index, "tried to access invalid tool axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolKelmCANV2::GetPlatformAxis(unsigned index)
{
    return ModuleAtPosition(GetModuleLists()->platform, index, "tried to access invalid platform axis number: ");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolKelmCANV2::GetDigitalIOModule(unsigned index)
{
    return ModuleAtPosition(GetModuleLists()->dio, index, "tried to access invalid digital IO module number: ");
}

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
    m_CanInterface->SetReceiveCallback([this](const CanMessage& frame) { return ReceiveCallback(frame); }, this);
}

void HardwareProtocolKelmCANV2::ReadConfigFile(const std::string& path)
{
    Log::addInfo(m_Version == 3 ? "Reading robot config file for HardwareProtocol KelmCAN-V3..."
                                : "Reading robot config file for HardwareProtocol KelmCAN-V2...");
    // The file itself is missing or unreadable: logged at ERROR, not FATAL.
    auto fault = [](const std::string& text, const char* reason) {
        Log::addError(text);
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
        ReportConfigFault("KelmCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!",
                          "65 Robot ini file not complete");
        return;
    }
    m_GapMS = gap;
    LogInfo("KelmCANv2: GapMS: %.1f", gap);
    m_CycleTimeMS = QueryInt(*bus, "CycleTimeMS", 0);

    int dumpSize = QueryInt(*bus, "CanDumpSize", 0);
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
    if (count < 0 || count > static_cast<int>(JOINT_SLOTS)) {
        ReportConfigFault("KelmCANv2: attribute NrOfJoints not found in line Joints of robot ini file!",
                          "67 Robot ini file not complete");
        return;
    }

    // The new axes are built aside, complete with their identifiers, and
    // replace the old ones from here on, also when a joint is faulty.
    AxisList axes;
    for (int j = 0; j < count; ++j)
        axes.push_back(std::make_shared<AxisModuleCanV2>(CanId(16 * j)));
    auto install = [&] {
        m_RobotAxes = std::move(axes);
        Publish();
        LogSharedJointSlots();
        CheckTotalGap();
    };
    auto fault = [&](const char* text, const char* reason) {
        install();
        ReportConfigFault(text, reason);
    };

    LogInfo("Protocol KelmCANV2: %d joints:", count);
    for (int j = 0; j < count; ++j) {
        AxisModuleCanV2& axis = *axes[static_cast<std::size_t>(j)];
        const std::string name = "Joint" + std::to_string(j);
        const tinyxml2::XMLElement* joint = bus->FirstChildElement(name.c_str());
        if (joint == nullptr)
            return fault("KelmCANv2: joint definition not found!", "68 Robot ini file not complete");
        const int id = QueryInt(*joint, "ID", -1);
        if (id < 0)
            return fault("KelmCANv2: joint ID not found!", "69 Robot ini file not complete");
        axis.m_CanId = CanId(id);
        CheckModuleId(axis.m_CanId);

        float gearScale = 0.0f;
        if (!QueryFiniteFloat(*joint, "GearScale", gearScale))
            return fault("KelmCANv2: joint GearScale not found!", "70 Robot ini file not complete");
        axis.m_GearScale = gearScale;
        float gearZero = 0.0f;
        if (!QueryFiniteFloat(*joint, "GearZero", gearZero))
            return fault("KelmCANv2: joint GearZero not found!", "71 Robot ini file not complete");
        axis.m_GearZero = gearZero;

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
        axis.m_CheckReady = StringUtils::ParseBool(joint->Attribute("CheckReady"), false);

        LogInfo("   Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - GearPlayInc %.3lf - "
                "TempScale %.3lf - TempZero %.3lf - CurrentScale %.3lf - CurrentZero %.3lf",
                j, axis.m_CanId.to_string(), axis.m_GearScale.load(), axis.m_GearZero.load(), axis.m_GearPlay.load(),
                axis.m_GearPlayInc.load(), axis.m_TempScale.load(), axis.m_TempZero.load(),
                axis.m_CurrentScale.load(), axis.m_CurrentZero.load());
    }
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

void HardwareProtocolKelmCANV2::LogSharedJointSlots() const
{
    if (m_RobotAxes.size() > EXTERNAL_SLOT && !m_ExternalAxes.empty())
        LogError("KelmCANv2: %d robot axes and %d external axes share the joint slots 6 to 8",
                 static_cast<int>(m_RobotAxes.size()), static_cast<int>(m_ExternalAxes.size()));
}

void HardwareProtocolKelmCANV2::CheckModuleId(CanId id) const
{
    if (id.GetId() < 0 || id.GetId() > MAX_MODULE_ID)
        LogError("KelmCANv2: CAN ID %s lies outside 0x00 to 0x7FC: the module's answers on ID+1 to ID+3 can not be "
                 "read",
                 id.to_string());
}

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
    m_GapWarned = exceeds;
}

// ---- run-time changes ----

void HardwareProtocolKelmCANV2::AddExternalJoint(const ExternalAxis& record, int index)
{
    auto axis = std::make_shared<AxisModuleCanV2>(CanId(record.ID));
    axis->m_ControlMode = ExternalControlMode(record.MotionMode);
    axis->m_GearScale = record.GearScale;
    axis->m_MaxVelocity = record.VelMax;
    axis->m_GearZero = 0.0;
    axis->m_ErrorCode = BusDead;
    const char* type = ExternalControlModeText(record.MotionMode);
    const std::string idText = axis->m_CanId.to_string();

    const ModuleLock lock = LockModules();
    const bool append = Appends(index, m_ExternalAxes.size());
    if (append && m_ExternalAxes.size() >= MAX_EXTERNAL_AXES) {
        LogError("KelmCANv2: can not add more than 3 external axes, external axis with CAN ID %s not added", idText);
        return;
    }
    CheckModuleId(axis->m_CanId);
    DisableIfEnabled("Disabling motors due to configuration change");
    if (append) {
        LogInfo("   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", static_cast<int>(m_ExternalAxes.size()),
                idText, record.GearScale, type);
        m_ExternalAxes.push_back(std::move(axis));
    } else {
        const auto position = static_cast<std::size_t>(index);
        AxisModuleCanV2& present = *m_ExternalAxes[position];
        if (present.m_CanId == axis->m_CanId) {
            LogInfo("   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", index, idText,
                    record.GearScale, type);
            present.m_ControlMode = axis->m_ControlMode.load();
            present.m_GearScale = axis->m_GearScale.load();
            return;
        }
        LogInfo("   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", index, idText,
                record.GearScale, type);
        m_ExternalAxes[position] = std::move(axis);
    }
    Publish();
    LogSharedJointSlots();
    CheckTotalGap();
}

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
            if (present.m_GearScale.load() == axis->m_GearScale.load() &&
                present.m_GearZero.load() == axis->m_GearZero.load())
                return;
            DisableIfEnabled("Disabling motors due to configuration change");
            LogInfo("   Updating Gripper Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf", index, idText,
                    gearScale, gearZero);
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

void HardwareProtocolKelmCANV2::AddPlatform(int count)
{
    const ModuleLock lock = LockModules();
    DisableIfEnabled("Disabling motors due to configuration change");
    m_PlatformAxes.clear();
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
    Publish();
    CheckTotalGap();
}

void HardwareProtocolKelmCANV2::AddDIOModule(CanId id, int index)
{
    const ModuleLock lock = LockModules();
    if (Appends(index, m_DIOModules.size())) {
        CheckModuleId(id);
        DisableIfEnabled("Disabling motors due to configuration change");
        LogInfo("KelmCANv2: Adding DIO module with CAN ID %s.", id.to_string());
        m_DIOModules.push_back(std::make_shared<DigitalIOModuleCanV2>(id));
    } else {
        const auto position = static_cast<std::size_t>(index);
        const CanId old = m_DIOModules[position]->m_CanId;
        if (old != id) {
            CheckModuleId(id);
            DisableIfEnabled("Disabling motors due to configuration change");
            LogInfo("KelmCANv2: Replacing DIO module %d, CAN ID old: %s new: %s", index + 1, old.to_string(),
                    id.to_string());
            m_DIOModules[position] = std::make_shared<DigitalIOModuleCanV2>(id);
        }
    }
    ReconfigureDIONumbers();
    Publish();
    CheckTotalGap();
}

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
    ReconfigureDIONumbers();
    Publish();
}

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

void HardwareProtocolKelmCANV2::RemoveExternalJoint(int index)
{
    const ModuleLock lock = LockModules();
    const long position = RemoveListPosition(index, m_ExternalAxes.size(), false);
    if (position < 0)
        return;
    DisableIfEnabled("Disabling motors due to configuration change");
    LogInfo("KelmCANv2: Removing external axis with ID %s",
            m_ExternalAxes[static_cast<std::size_t>(position)]->m_CanId.to_string());
    m_ExternalAxes.erase(m_ExternalAxes.begin() + position);
    Publish();
}

void HardwareProtocolKelmCANV2::ReconfigureDIONumbers()
{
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
    m_HardwareOk = false;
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
        Pause(Frames::PING_PAUSE);
        Send(Frames::Ping(module->m_CanId));
    });
}

void HardwareProtocolKelmCANV2::Disconnect()
{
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
    const ModuleLock lock = LockModules();
    GetModuleLists()->ForEachModule([&](const auto& module) {
        Send(enable ? Frames::EnableMotor(module->m_CanId) : Frames::DisableMotor(module->m_CanId));
        Pause(Frames::COMMAND_PAUSE);
    });
}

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

void HardwareProtocolKelmCANV2::DisableIfEnabled(const std::string& reason)
{
    if (!IsMotorsEnabled())
        return;
    Log::addInfo(reason);
    EnableMotors(false);
}

void HardwareProtocolKelmCANV2::ResetError()
{
    const ModuleLock lock = LockModules();
    GetModuleLists()->ForEachModule([&](const auto& module) {
        if constexpr (std::is_base_of_v<AxisModule, typename std::decay_t<decltype(module)>::element_type>)
            module->m_IsReferencing = false;
        Send(Frames::ResetError(module->m_CanId));
        Pause(Frames::COMMAND_PAUSE);
    });
}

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
    const auto code = static_cast<std::uint32_t>(module->m_ErrorCode.load());
    if (code != 0) {
        LogError("KelmCANv2: Can not reference joint with ID %s, error code %d", module->m_CanId.to_string(),
                 static_cast<int>(code));
        return;
    }
    LogInfo("KelmCANv2: Starting to reference joint with ID %s", module->m_CanId.to_string());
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
    for (const std::shared_ptr<AxisModuleCanV2>& axis : GetModuleLists()->platform) {
        Send(Frames::SetToZero(axis->m_CanId));
        Pause(Frames::ZERO_FIRST_PAUSE);
        Send(Frames::SetToZero(axis->m_CanId));
        Pause(Frames::ZERO_SECOND_PAUSE);
    }
}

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

void HardwareProtocolKelmCANV2::RestartModules()
{
    const ModuleLock lock = LockModules();
    ResetError();
    const unsigned axes = GetModuleLists()->AxisCount();
    for (unsigned i = 0; i < axes; ++i)
        RestartMotorController(i);
}

// ---- cyclic exchange ----

void HardwareProtocolKelmCANV2::SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>&)
{
}

void HardwareProtocolKelmCANV2::GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>&) const
{
}

// ---- received frames ----

bool HardwareProtocolKelmCANV2::ReceiveCallback(const CanMessage&)
{
    return true;
}

} // namespace Velkor::Hardware
