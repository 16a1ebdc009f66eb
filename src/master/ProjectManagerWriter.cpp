// Writing the project file: the in-place update of the document that a save
// prints (ProjectManager::UpdateProjectFile).
#include "master/ProjectManagerWriter.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "hardware/CanModule.h"
#include "kinematics/ExternalAxis.h"
#include "master/DOutTargetState.h"
#include "master/PLCInterfaceTrigger.h"
#include "master/RobotMaster.h"
#include "master/XmlAttributes.h"

namespace Velkor {

namespace {

using tinyxml2::XMLElement;
using XmlAttributes::SetNumber;

template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// Booleans have two spellings in the project file: this one for Repeat, the virtual box, the PLC
// triggers, the gripper button, Modbus and the cloud; LowerCase for PLCInterface, Referencing and
// the apps.
const char* Capitalised(bool value)
{
    return value ? "True" : "False";
}

const char* LowerCase(bool value)
{
    return value ? "true" : "false";
}

// The main program of an interpreter as the project names it: its file when
// a program is loaded; else the last that loaded (a load that failed leaves
// the project as it was), empty after a deletion; nothing (the project keeps
// what it names) while a load or deletion holds the program list (the cycle
// and the loader are never waited for) and before any load succeeded, so that
// a program that failed at start-up is tried again at the next.
std::optional<std::string> LoadedProgram(Programs::IPO& ipo)
{
    // Only tried, so a save gives up here at once. The caller then sees nullopt and leaves the
    // attribute in the document as it is.
    const std::shared_lock list(ipo.m_ProgramMutex, std::try_to_lock);
    if (!list.owns_lock())
        return std::nullopt;
    // The string is copied into the return value before the lock is released, so a load that
    // starts right afterwards cannot change it under the caller.
    return ipo.m_Programs.empty() ? ipo.m_ProjectProgramFile : ipo.m_MainProgramFile;
}

} // namespace

// The root must belong to the document: new elements are created by the document and then linked
// below the root, and tinyxml2 does not link a node of another document.
ProjectManager::Writer::Writer(tinyxml2::XMLDocument& document, XMLElement* root, SettingsSnapshot settings,
                               RobotMaster& master)
    : m_document(document), m_root(root), m_settings(std::move(settings)), m_master(master)
{
}

// Each section finds or creates its elements below the root and leaves m_previous on the last one
// it handled, which is where the next section inserts what is missing. The order of the calls is
// therefore the order of newly created elements in the file, and it also keeps m_previous from
// pointing at an element that a later RemoveAll deletes. The sections from WriteCameras on do not
// use m_previous and add at the end of their parent.
void ProjectManager::Writer::Write()
{
    WriteInfoAndRobot();
    WriteProgram();
    WriteVirtualBox();
    WriteExternalAxes();
    WriteDIOModules();
    WriteOutputs();
    WriteInputs();
    WritePLCInterface();
    WritePLCTriggers();
    WriteReferencing();
    WriteCameras();
    WriteEnvironment();
    WriteApps();
}

// Returns the first child of the root with this name, or a new one placed right behind m_previous.
// With Robot and Program present but no VirtualBox, for example, the new VirtualBox lands directly
// after Program. An element that exists is not moved and keeps attributes that the caller does not
// set; further elements of the same name are left alone.
XMLElement* ProjectManager::Writer::Single(const char* name)
{
    XMLElement* element = m_root->FirstChildElement(name);
    if (element == nullptr) {
        element = m_document.NewElement(name);
        if (m_previous != nullptr)
            m_root->InsertAfterChild(m_previous, element);
        else
            m_root->InsertFirstChild(element);
    }
    m_previous = element;
    return element;
}

// Adds another element of a repeated section behind the last one, so the list comes out in the
// order of the calls. Unlike Single it has no fallback for a null m_previous: a section that uses
// Single must have run before.
XMLElement* ProjectManager::Writer::Append(const char* name)
{
    XMLElement* element = m_document.NewElement(name);
    m_root->InsertAfterChild(m_previous, element);
    m_previous = element;
    return element;
}

// The counterpart of Single for any parent: a missing element goes to the end, and m_previous
// stays untouched.
XMLElement* ProjectManager::Writer::ChildOrNew(XMLElement* parent, const char* name)
{
    XMLElement* element = parent->FirstChildElement(name);
    if (element == nullptr) {
        element = m_document.NewElement(name);
        parent->InsertEndChild(element);
    }
    return element;
}

// Asks for the first match again after each deletion, because the deleted element can no longer
// lead to its sibling. The elements are freed, so no pointer to one of them, m_previous included,
// may be used afterwards.
void ProjectManager::Writer::RemoveAll(XMLElement* parent, const char* name)
{
    while (XMLElement* element = parent->FirstChildElement(name))
        parent->DeleteChild(element);
}

void ProjectManager::Writer::WriteInfoAndRobot()
{
    XMLElement* info = Single("Info");
    info->SetAttribute("Name", m_settings.projectRobotName.c_str());
    info->SetAttribute("Author", m_settings.configAuthor.c_str());
    // A missing Robot goes first, like a missing Info.
    m_previous = nullptr;
    XMLElement* robot = Single("Robot");
    robot->SetAttribute("Tool", StateSingleton::m_Instance.GetRobotGripperCopy().c_str());
}

void ProjectManager::Writer::WriteProgram()
{
    XMLElement* program = Single("Program");
    // Three outcomes: a name replaces the attribute, an empty string clears it, and nullopt keeps
    // what the project names. Only if there is nothing to keep is an empty File added, so the
    // attribute exists in either case.
    if (const std::optional<std::string> file = LoadedProgram(m_master.m_ipo))
        program->SetAttribute("File", file->c_str());
    else if (program->Attribute("File") == nullptr)
        program->SetAttribute("File", "");
    // Loaded once, so that the file and the log line below show the same value.
    const float override = m_master.m_override.load();
    SetNumber(program, "Override", override);
    const Programs::IPO::ReplayMode replayMode = m_master.m_ipo.m_ReplayMode.load();
    // Only REPEAT becomes True; every other replay mode is saved as False.
    program->SetAttribute("Repeat", Capitalised(replayMode == Programs::IPO::REPEAT));
    program->SetAttribute("DefaultState", m_master.m_ipo.m_StopOnError.load() ? 1 : 0);
    if (const std::optional<std::string> logic = LoadedProgram(m_master.m_logicIpo))
        program->SetAttribute("FileLogic", logic->c_str());
    else if (program->Attribute("FileLogic") == nullptr)
        program->SetAttribute("FileLogic", "");

    // Read back from the element instead of taken from LoadedProgram, so the log also names the
    // right file when the existing attribute was kept.
    const std::string written = XmlAttributes::Text(program, "File");
    if (!written.empty())
        LogLine(Logging::INFO, "ProjectManager: Robot program set to %s, override %.1lf, repeat %d", written,
                static_cast<double>(override), static_cast<int>(replayMode));
    else
        Log::addInfo("ProjectManager: No robot program file set");
}

void ProjectManager::Writer::WriteVirtualBox()
{
    bool active = false;
    DataTypes::Vector3 min;
    DataTypes::Vector3 max;
    {
        // The flag and both corners are copied under one lock so that they belong together; the
        // document is updated after the lock is released.
        const std::lock_guard lock(m_master.m_kinematicMutex);
        const Kinematic::RobotKinematic& kinematic = *m_master.ConfigurationKinematic();
        active = kinematic.virtualBoxActive;
        min = kinematic.virtualBoxMin;
        max = kinematic.virtualBoxMax;
    }
    XMLElement* box = Single("VirtualBox");
    box->SetAttribute("active", Capitalised(active));
    SetNumber(box, "xMin", min[0]);
    SetNumber(box, "xMax", max[0]);
    SetNumber(box, "yMin", min[1]);
    SetNumber(box, "yMax", max[1]);
    SetNumber(box, "zMin", min[2]);
    SetNumber(box, "zMax", max[2]);
}

void ProjectManager::Writer::WriteExternalAxes()
{
    using Hardware::ExternalAxis;
    // The axes are rebuilt from scratch, so attributes not written below do not survive a save.
    // m_previous is the VirtualBox element here, which this removal does not touch.
    RemoveAll(m_root, "ExternalAxis");
    // Every defined axis under its number, E2 also without E1.
    for (int n = 0; n < RobotMaster::EXTERNAL_AXES; ++n) {
        ExternalAxis axis;
        try {
            // Fetched before the element is created: a throw skips this number without leaving an
            // empty ExternalAxis in the document.
            axis = m_master.GetExternalAxis(n);
        } catch (const std::exception&) {
            continue; // not defined, or removed by a client meanwhile
        }
        XMLElement* element = Append("ExternalAxis");
        element->SetAttribute("Type", axis.Type.c_str());
        element->SetAttribute("Kinematic", ExternalAxis::KinematicToString(axis.Kinematic).c_str());
        element->SetAttribute("Number", axis.Number);
        element->SetAttribute("ID", axis.ID);
        element->SetAttribute("MotionMode", ExternalAxis::MotionModeToString(axis.MotionMode).c_str());
        SetNumber(element, "GearScale", axis.GearScale);
        SetNumber(element, "Min", axis.Min);
        SetNumber(element, "Max", axis.Max);
        SetNumber(element, "VelMax", axis.VelMax);
        SetNumber(element, "Acc", axis.Acc);
        SetNumber(element, "AccInc", axis.AccInc);
        element->SetAttribute("DirectionAngleToY", axis.DirectionAngleToY);
        SetNumber(element, "lz0", axis.lz0);
        SetNumber(element, "Dir", axis.Dir);
        SetNumber(element, "Offset", axis.Offset);
    }
}

// Pairs modules and existing elements by position and reuses the elements, so their other
// attributes survive. With three elements and modules of ID 5, 0 and 7, the first gets 5, the
// second is deleted and the third gets 7. Modules beyond the existing elements get new ones.
void ProjectManager::Writer::WriteDIOModules()
{
    // Collected before anything changes, since deleting or appending during the walk would disturb
    // the sibling chain. Deleting one element leaves the other pointers valid.
    std::vector<XMLElement*> existing;
    for (XMLElement* element = m_root->FirstChildElement("DIOModule"); element != nullptr;
         element = element->NextSiblingElement("DIOModule"))
        existing.push_back(element);

    std::size_t next = 0;
    Hardware::HardwareProtocol& protocol = *m_master.m_protocol;
    {
        // Held over the whole loop, so that the count and the indices refer to the same module
        // list.
        const Hardware::HardwareProtocol::ModuleLock modules = protocol.LockModules();
        for (unsigned index = 0; index < protocol.GetDigitalIOModuleCount(); ++index) {
            const std::shared_ptr<Hardware::DigitalIOModule> module = protocol.GetDigitalIOModule(index);
            // The first module that is not a CanModule ends the pairing; elements not paired by
            // then are removed after the loop.
            const auto* canModule = dynamic_cast<const Hardware::CanModule*>(module.get());
            if (canModule == nullptr)
                break;
            // The element is used up even if the module turns out to have ID 0, which keeps later
            // modules aligned with their own elements.
            XMLElement* element = next < existing.size() ? existing[next++] : nullptr;
            const int id = canModule->m_CanId.GetId();
            if (id != 0) {
                if (element == nullptr)
                    element = Append("DIOModule");
                else
                    m_previous = element;
                element->SetAttribute("ID", id);
            } else if (element != nullptr) {
                m_root->DeleteChild(element);
            }
        }
    }
    // Elements left without a module, for instance the last two when three exist and one module
    // remains.
    for (; next < existing.size(); ++next)
        m_root->DeleteChild(existing[next]);
}

void ProjectManager::Writer::WriteOutputs()
{
    RemoveAll(m_root, "DOut");
    for (int n = 0; n < OUTPUT_COUNT; ++n) {
        const auto channel = static_cast<std::size_t>(n);
        const std::string& name = m_settings.outputNames[channel];
        const DOutTargetState onReset = m_master.m_dOutOnReset[channel];
        const DOutTargetState onError = m_master.m_dOutOnError[channel];
        // An output is left out only if it has neither a name nor a reaction. An unnamed output
        // with a reset or error state is still written, with an empty Name, or that state would be
        // lost.
        if (name.empty() && onReset == DOutTargetState::NoChange && onError == DOutTargetState::NoChange)
            continue;
        XMLElement* element = Append("DOut");
        element->SetAttribute("Number", n);
        element->SetAttribute("Name", name.c_str());
        element->SetAttribute("ResetState", DOutTargetStateToString(onReset).c_str());
        element->SetAttribute("ErrorState", DOutTargetStateToString(onError).c_str());
    }
}

void ProjectManager::Writer::WriteInputs()
{
    RemoveAll(m_root, "DIn");
    // Number is the zero-based channel, so skipping unnamed inputs leaves gaps in the numbers but
    // does not shift the others.
    for (int n = 0; n < INPUT_COUNT; ++n) {
        const std::string& name = m_settings.inputNames[static_cast<std::size_t>(n)];
        if (name.empty())
            continue;
        XMLElement* element = Append("DIn");
        element->SetAttribute("Number", n);
        element->SetAttribute("Name", name.c_str());
    }
}

// Three sibling elements below the root, not nested ones; when missing, each is inserted right
// behind the one before.
void ProjectManager::Writer::WritePLCInterface()
{
    const StateSingleton& s = StateSingleton::m_Instance;
    XMLElement* plc = Single("PLCInterface");
    plc->SetAttribute("Active", LowerCase(s.m_PLCInterfaceActive.load()));
    plc->SetAttribute("AutoConnect", LowerCase(s.m_PLCInterfaceAutoConnect.load()));

    XMLElement* in = Single("PLCInterfaceIn");
    in->SetAttribute("EnableNumber", s.m_PLCInEnableNumber.load());
    in->SetAttribute("PlayNumber", s.m_PLCInPlayNumber.load());
    in->SetAttribute("PauseNumber", s.m_PLCInPauseNumber.load());
    in->SetAttribute("AltStartNumber", s.m_PLCInAltStartNumber.load());
    in->SetAttribute("AltStopNumber", s.m_PLCInAltStopNumber.load());
    in->SetAttribute("RequestReferenceNumber", s.m_PLCInRequestReferenceNumber.load());
    in->SetAttribute("ShutdownNumber", s.m_PLCInShutdownNumber.load());
    in->SetAttribute("AddJointNumber", s.m_PLCInAddJointNumber.load());
    in->SetAttribute("AddLinearNumber", s.m_PLCInAddLinearNumber.load());
    in->SetAttribute("StartMissionNumber", s.m_PLCInStartMissionNumber.load());

    XMLElement* out = Single("PLCInterfaceOut");
    out->SetAttribute("NoFaultNumber", s.m_PLCOutNoFaultNumber.load());
    out->SetAttribute("FaultNumber", s.m_PLCOutFaultNumber.load());
    out->SetAttribute("ProgramRunningNumber", s.m_PLCOutProgramRunningNumber.load());
    out->SetAttribute("ProgramNotRunningNumber", s.m_PLCOutProgramNotRunningNumber.load());
    out->SetAttribute("RobotIsReferenced", s.m_PLCOutRobotIsReferenced.load());
    out->SetAttribute("MissionRunningNumber", s.m_PLCOutMissionRunningNumber.load());
}

void ProjectManager::Writer::WritePLCTriggers()
{
    using PLCTrigger::PLCInterfaceTrigger;
    RemoveAll(m_root, "PLCTrigger");
    for (const PLCInterfaceTrigger& trigger : m_master.GetPLCTriggers()) {
        // A trigger without a file has nothing to start and is dropped from the project.
        if (trigger.FileName.empty())
            continue;
        XMLElement* element = Append("PLCTrigger");
        element->SetAttribute("Active", Capitalised(trigger.Active));
        // The attribute's name carries the signal type and its value the channel: channel 3 is
        // saved as GSig="3" or as DIn="3". Any type other than GSig is written as DIn.
        element->SetAttribute(trigger.SignalType == PLCInterfaceTrigger::GSig ? "GSig" : "DIn", trigger.Channel);
        element->SetAttribute("Type", trigger.TargetType == PLCInterfaceTrigger::Mission ? "Mission" : "Program");
        element->SetAttribute("Name", trigger.FileName.c_str());
    }
}

// The last section placed by means of m_previous.
void ProjectManager::Writer::WriteReferencing()
{
    XMLElement* referencing = Single("Referencing");
    referencing->SetAttribute("ResetBeforeRefAll", LowerCase(m_master.m_enableBeforeRefAll));
    referencing->SetAttribute("Program", m_master.GetReferencingProgram().c_str());
    referencing->SetAttribute("ProgramAfterRefAll", LowerCase(m_master.m_runReferencingProgramAfterRefAll));
}

void ProjectManager::Writer::WriteCameras()
{
    // Every Cameras element goes: a second one left behind would be read
    // next time in place of the new one.
    RemoveAll(m_root, "Cameras");
    // The document is handed over so that the new element is created in it. It goes to the end of
    // the root, so in a file that already has Environment and Apps it ends up behind them.
    m_root->InsertEndChild(m_settings.cameraManager->Write(m_document));
}

void ProjectManager::Writer::WriteEnvironment()
{
    XMLElement* environment = ChildOrNew(m_root, "Environment");

    RemoveAll(environment, "GlobalSignals");
    XMLElement* interaction = environment->FirstChildElement("InteractionElements");
    // Signals follow InteractionElements in ascending order. Without that element the first signal
    // goes to the end of Environment and the others line up behind it.
    XMLElement* previous = interaction;
    for (int n = 0; n < GSIG_COUNT; ++n) {
        const std::string& name = m_settings.gsigNames[static_cast<std::size_t>(n)];
        if (name.empty())
            continue;
        XMLElement* signal = m_document.NewElement("GlobalSignals");
        if (previous != nullptr)
            environment->InsertAfterChild(previous, signal);
        else
            environment->InsertEndChild(signal);
        previous = signal;
        signal->SetAttribute("Number", n);
        signal->SetAttribute("Name", name.c_str());
    }
    // The button setting is saved only where the project already has InteractionElements; the
    // element is not created for it.
    if (interaction != nullptr)
        interaction->SetAttribute("GripperButton", Capitalised(m_settings.showGripperButtons));

    XMLElement* plate = ChildOrNew(environment, "GroundPlate");
    SetNumber(plate, "xMin", m_settings.groundPlate.xMin);
    SetNumber(plate, "xMax", m_settings.groundPlate.xMax);
    SetNumber(plate, "yMin", m_settings.groundPlate.yMin);
    SetNumber(plate, "yMax", m_settings.groundPlate.yMax);

    // The active flag comes from the settings snapshot, while port and connection limit are asked
    // of the server during the save.
    XMLElement* modbus = ChildOrNew(environment, "ModbusServer");
    modbus->SetAttribute("Active", Capitalised(m_settings.modbusEnabled));
    modbus->SetAttribute("Port", m_settings.modbusServer->GetPort());
    modbus->SetAttribute("MaxConnections", m_settings.modbusServer->GetMaxConnections());

    const Cloud::ICloudClient& client = *m_settings.cloud;
    XMLElement* cloud = ChildOrNew(environment, "Cloud");
    cloud->SetAttribute("Active", Capitalised(client.IsEnabled()));
    cloud->SetAttribute("Credentials", client.GetEncryptedCredentials().c_str());
    cloud->SetAttribute("ClientID", client.GetClientId().c_str());
    cloud->SetAttribute("RobotName", client.GetRobotName().c_str());
    cloud->SetAttribute("RobotOwner", client.GetRobotOwner().c_str());
    cloud->SetAttribute("CameraEnvironmentName", client.GetCameraEnvironment().c_str());
    cloud->SetAttribute("CameraWorkareaName", client.GetCameraWorkarea().c_str());
}

void ProjectManager::Writer::WriteApps()
{
    // The entries are copied first and the XML is built after the walk over the manager's apps has
    // ended.
    std::vector<Apps::AppEntry> enabled;
    m_settings.appManager->ForEachEnabledApp([&enabled](const Apps::AppEntry& app) { enabled.push_back(app); });

    XMLElement* apps = ChildOrNew(m_root, "Apps");
    // Clears the old list but keeps the Apps element and its attributes. Only enabled apps are
    // added again, so an app that was disabled disappears from the project.
    apps->DeleteChildren();
    for (const Apps::AppEntry& app : enabled) {
        XMLElement* element = m_document.NewElement("App");
        element->SetAttribute("Name", app.name.c_str());
        element->SetAttribute("Enabled", LowerCase(app.enabled));
        element->SetAttribute("Splitscreen", LowerCase(app.splitscreen));
        apps->InsertEndChild(element);
    }
}

} // namespace Velkor
