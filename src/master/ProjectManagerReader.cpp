// Reading the project file: ProjectManager::ReadProjectFile and its sections.
#include "master/ProjectManagerReader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/Filesystem.h"
#include "foundation/XmlFile.h"
#include "kinematics/ExternalAxis.h"
#include "master/DOutTargetState.h"
#include "master/PLCInterfaceTrigger.h"
#include "master/RobotMaster.h"
#include "master/StartupConfig.h"
#include "master/XmlAttributes.h"

namespace Velkor {

namespace {

using tinyxml2::XMLElement;
using namespace XmlAttributes;

// Callers hand std::string objects straight to %s, which a plain printf-style call could not take,
// so formatted lines with such arguments have to go through this helper and the log's own
// formatting.
template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// A failure of the project file: the line at its level, the serious-failure
// reason, operation mode 1; returns the result.
int ReadFailure(int result, Logging::LogLevel level, const std::string& line, const std::string& reason)
{
    Log::instance()->addInternal(level, line);
    StateSingleton::SetSeriousFailReason(reason);
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
    // Handing the number back lets a caller log, store the reason, switch the mode and leave in a
    // single return statement. ReadExternalAxes drops the number and reports false instead, which
    // Read turns into 6.
    return result;
}

// Turns the backslashes of a path into forward slashes on its own copy of the text, so "Arms\R1"
// comes back as "Arms/R1". ConfigureMaster depends on this, because it splits the robot type at
// "/" only.
std::string WithSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The number of a numbered entry (DOut, DIn, GlobalSignals): "Number" as a
// whole decimal integer. -1 when the attribute is missing, is no whole number
// ("3.7", "1e3", "") or is not below count.
int EntryNumber(const XMLElement* entry, int count)
{
    int number = -1;
    if (StringUtils::QueryIntegerAttribute(*entry, "Number", number) != StringUtils::IntegerRead::Read)
        return -1;
    // The callers use the result as an array index, so this range check is what keeps them inside
    // the array. With a count of 64, the numbers 0 to 63 pass, while 64 and -5 both come back as
    // -1.
    return number >= 0 && number < count ? number : -1;
}

// The Name of each numbered entry `entry` of parent into names (the empty
// name without one); the caller holds the settings mutex.
template <std::size_t N>
void ReadEntryNames(const XMLElement* parent, const char* entry, std::array<std::string, N>& names)
{
    // Walks the sibling elements in file order, so when two entries carry the same number the
    // later name replaces the earlier one. Slots that no entry mentions keep what they held
    // before.
    for (const XMLElement* element = parent->FirstChildElement(entry); element != nullptr;
         element = element->NextSiblingElement(entry)) {
        // The bound comes from the array's own size, so it cannot drift from the storage: 64 for
        // the inputs, 100 for the global signals.
        const int number = EntryNumber(element, static_cast<int>(N));
        if (number >= 0)
            names[static_cast<std::size_t>(number)] = Text(element, "Name");
    }
}

// The blank-separated pieces of a home position, each read as a float from
// its start (no number gives 0; NaN and infinite too). Returns the number of
// pieces; slots past them stay 0, pieces past the slots are counted only.
template <std::size_t N>
int HomePositionPieces(const std::string& text, std::array<double, N>& home)
{
    // Example: "0 -20  90" has pieces starting at 0, 2 and 7. They fill slots 0 to 2 with 0, -20
    // and 90, the double blank is stepped over one character at a time, and the result is 3.
    int count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        // The last piece has no blank after it, so find returns npos and min cuts that down to the
        // text's length. The character at this position is not a blank, so the end lies beyond it
        // and the loop moves forward on each pass.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (static_cast<std::size_t>(count) < N) {
            // strtof stops at the first character that does not belong to the number, so "12abc"
            // reads as 12 and "abc" as 0. A value too large for a float, such as "1e99", becomes
            // infinite and is stored as 0 by the next line.
            const float value = std::strtof(text.substr(at, end - at).c_str(), nullptr);
            home[static_cast<std::size_t>(count)] = std::isfinite(value) ? value : 0.0;
        }
        // Counted outside the slot check, so the result can exceed the array: eleven pieces for
        // nine slots return 11 with nine values stored. Do not use the count as an index limit
        // without clamping it.
        ++count;
        at = end;
    }
    return count;
}

} // namespace

// Works in three stages: check and complete the path, load the XML and keep its text as the base
// for saves, then let a Reader walk the sections. A failure in an early stage returns before the
// robot master has been touched.
int ProjectManager::ReadProjectFile(const std::shared_ptr<RobotMaster>& master)
{
    // Thrown before anything else happens, so a null master leaves the path, the failure reason
    // and the operation mode unchanged.
    if (!master)
        throw std::invalid_argument("ProjectManager: no robot master to read the project into");
    if (m_projectFile.empty())
        return ReadFailure(1, Logging::FATAL, "Project: empty project file name", "4 project file not found");
    // front() needs a non-empty string, which the check above guarantees. The colon test also
    // refuses paths that begin with a drive letter, such as "C:/x.prj".
    if (m_projectFile.front() == '/' || m_projectFile.find(':') != std::string::npos)
        return ReadFailure(1, Logging::ERROR, "Project: no or absolute path to project file given!",
                           "4 invalid project file name");
    // From here on the member holds the joined path, which the temporary-file cleanup, the load
    // and the later saves use. With an absolute root folder, a second call would therefore be
    // refused by the check above with result 1.
    m_projectFile = (StateSingleton::m_Instance.m_RootPath / m_projectFile).string();
    // What a save that was cut off left beside the file.
    Filesystem::RemoveStaleTemporaries(m_projectFile, TEMPORARY_SUFFIX);

    // The first argument has entities such as &amp; decoded, the second keeps the white space
    // inside text as it stands, so the text printed from this document below does not collapse it.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, m_projectFile);
    // Only a file that is absent or cannot be opened counts as failure 1. Other load errors,
    // malformed XML among them, fall through to the next check and give 2.
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED)
        return ReadFailure(1, Logging::FATAL, "Project: Could not find project file " + m_projectFile,
                           "4 project file not found");
    if (loaded != tinyxml2::XML_SUCCESS)
        return ReadFailure(2, Logging::FATAL, "Project: Could not parse xml project file correctly: " + m_projectFile,
                           "5 .prj not valid");
    // FirstChildElement looks at elements only, so an XML declaration or a comment ahead of the
    // root does not get in the way.
    XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr)
        return ReadFailure(3, Logging::FATAL, "Project: Line \"ProjectFile\" not found in project file!",
                           "6 .prj file not complete");

    {
        // The base of a save that finds the file gone.
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        // Taken after the printing and released at the end of this block, so the save mutex is not
        // held while the sections are read and the neighbours are called.
        const std::lock_guard save(m_mutex);
        // CStrSize counts the terminating zero, hence the minus one. The max keeps a size of 0
        // from turning into -1, which the cast to an unsigned type would make an enormous length.
        m_lastProjectText.assign(printer.CStr(), static_cast<std::size_t>(std::max(printer.CStrSize() - 1, 0)));
    }
    // The Reader works on pointers into the document, so the document has to outlive this call. It
    // does, being a local variable of this function.
    const int result = Reader(*this, *master, root).Read();
    // Set only once all sections are through, because saving depends on this flag. After a failure
    // it is false, and a half-read project cannot overwrite the file on disk.
    m_projectRead = result == 0;
    return result;
}

// Keeps references and a bare pointer and owns none of them, so a Reader must not outlive the
// manager, the master or the XML document it was built with.
ProjectManager::Reader::Reader(ProjectManager& manager, RobotMaster& master, XMLElement* root)
    : m_manager(manager), m_master(master), m_root(root)
{
}

// The order of the calls matters. ReadRobot and ReadVirtualBox only collect values that
// ConfigureMaster then applies, and ConfigureMaster has to initialise the master before external
// axes and DIO modules are added to it. Only the robot and the external axes can make the read
// fail; the other sections fall back on defaults or earlier values.
int ProjectManager::Reader::Read()
{
    ReadInfo();
    if (const int failure = ReadRobot(); failure != 0)
        return failure;
    ReadProgram();
    ReadVirtualBox();
    ConfigureMaster();
    // ReadExternalAxes has already logged the failure and stored its reason, so only the number is
    // left to return. What the earlier sections put into the master and the state stays there.
    if (!ReadExternalAxes())
        return 6;
    ReadDIOModules();
    ReadOutputs();
    ReadInputs();
    ReadPLCInterface();
    ReadReferencing();
    ReadPLCTriggers();
    ReadOperationModes();
    ReadCameras();
    LogPLCInterface();
    // ReadEnvironment and its helpers use the element without testing it for null, so this check
    // has to stay in front of the call.
    if (m_root->FirstChildElement("Environment") != nullptr) {
        ReadEnvironment();
        ReadApps();
    }
    return 0;
}

void ProjectManager::Reader::ReadInfo()
{
    const XMLElement* info = m_root->FirstChildElement("Info");
    if (info == nullptr)
        return;
    // Name and author are changed together under the settings mutex, since getters on other
    // threads copy them. An attribute that is missing leaves its member as it was.
    const std::lock_guard lock(m_manager.m_settingsMutex);
    if (const char* name = info->Attribute("Name"))
        m_manager.m_projectRobotName = name;
    if (const char* author = info->Attribute("Author"))
        m_manager.m_configAuthor = author;
}

// The element, its name and its type are mandatory and checked in that order, before anything is
// stored, so a failure here leaves the robot name and type in the state singleton unchanged.
int ProjectManager::Reader::ReadRobot()
{
    const XMLElement* robot = m_root->FirstChildElement("Robot");
    if (robot == nullptr)
        return ReadFailure(4, Logging::FATAL, "Project: Line \"Robot\" not found in project file!",
                           "7 .prj file not complete");
    const char* name = robot->Attribute("Name");
    if (name == nullptr)
        return ReadFailure(5, Logging::FATAL, "Project: Attribute \"Name\" not found in line Robot of project file!",
                           "8 .prj file not complete");
    const char* type = robot->Attribute("Type");
    if (type == nullptr)
        return ReadFailure(6, Logging::FATAL, "Project: Attribute \"Type\" not found in line Robot of project file!",
                           "9 .prj file not complete");
    m_robotName = name;
    m_robotType = WithSlashes(type);
    // The tool is optional: without the attribute the string stays empty, a warning is logged, and
    // the empty text is still passed on as the gripper below.
    std::string tool;
    if (const char* text = robot->Attribute("Tool"))
        tool = text;
    else
        Log::addWarn("Project: Attribute \"Tool\" not found - gripper not available!");

    StateSingleton& state = StateSingleton::m_Instance;
    state.m_RobotName = m_robotName;
    state.m_RobotType = m_robotType;
    state.SetRobotGripper(tool);

    if (const char* home = robot->Attribute("Homepos")) {
        // The count tells ConfigureMaster whether there is a home position at all. A missing or
        // blank attribute leaves nothing to apply, while a short list such as "0 -20 90" is
        // applied with the remaining slots at 0.
        m_homePositionCount = HomePositionPieces(home, m_homePosition);
        const auto& h = m_homePosition;
        LogLine(Logging::INFO, "Project: Read %d home position values: %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f",
                m_homePositionCount, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]);
    }
    Log::addInfo("");
    Log::addInfo("*************************** ROBOT TYPE "
                 "******************************************************************");
    LogLine(Logging::INFO, "Project:    robotName: %s, robotType: %s, gripper: %s", m_robotName, m_robotType, tool);
    return 0;
}

void ProjectManager::Reader::ReadProgram()
{
    // Without the element the method leaves at once, so the manager's initial values stay in
    // force: an override of 40, single play and empty program names.
    const XMLElement* program = m_root->FirstChildElement("Program");
    if (program == nullptr) {
        Log::addWarn("Project: Line \"Program\" not found in project file!");
        return;
    }
    if (const char* file = program->Attribute("File"))
        m_manager.m_programFile = WithSlashes(file);
    else
        Log::addWarn("Project: Attribute \"File\" not found in line Program of project file!");

    // The word override has a special meaning only in member function and class declarations, so
    // it is a legal variable name here.
    float override = 0.0f;
    // Values slightly below zero are clamped, while -1 and below count as not given. So -0.5
    // becomes 0, 150 becomes 100, and -1 or a failed read gives 40 with a warning.
    if (QueryFinite(program, "Override", override) && override > -1.0f) {
        m_manager.m_overridePercent = std::clamp(override, 0.0f, 100.0f);
    } else {
        m_manager.m_overridePercent = 40.0f;
        Log::addWarn("Project: Attribute \"Override\" not found in line Program of project file!");
    }
    bool repeat = false;
    QueryBool(program, "Repeat", repeat);
    m_manager.m_programRepeat = repeat;
    // Any whole number other than 0 switches m_StopOnError on. A missing attribute, or one that
    // does not convert, counts as 0 and switches it off.
    m_master.m_ipo.m_StopOnError = QueryIntAttribOrDefault(program, "DefaultState", 0) != 0;
    LogLine(Logging::INFO,
            repeat ? "Project: Program:       %s  override %.1lf  mode: repeat"
                   : "Project: Program:       %s  override %.1lf  mode: single play",
            m_manager.m_programFile, static_cast<double>(m_manager.m_overridePercent));

    // A missing logic program only causes a warning. The name then stays as it was, and the log
    // line below prints it either way.
    if (const char* logic = program->Attribute("FileLogic"))
        m_manager.m_logicFile = WithSlashes(logic);
    else
        Log::addWarn("Project: Attribute \"FileLogic\" not found in line Program of project file!");
    LogLine(Logging::INFO, "Project: Logic program: %s", m_manager.m_logicFile);
    Log::addInfo("");
}

void ProjectManager::Reader::ReadVirtualBox()
{
    const XMLElement* box = m_root->FirstChildElement("VirtualBox");
    if (box == nullptr)
        return;
    m_boxActive = FlagText(box, "active");
    // The order must match m_box: minima at even indexes and maxima at odd ones, because
    // ConfigureMaster picks the corners by index. The loop runs over the size of m_box, so this
    // list must have at least as many names.
    const char* names[] = {"xMin", "xMax", "yMin", "yMax", "zMin", "zMax"};
    for (std::size_t i = 0; i < m_box.size(); ++i)
        QueryFinite(box, names[i], m_box[i]);
}

void ProjectManager::Reader::ConfigureMaster()
{
    // The configuration file carries the name of its own folder: the type "Arms/R1" leads to
    // "Arms/R1/R1.xml".
    const std::string configFile = m_robotType + "/" + StringUtils::SplitGetLast(m_robotType, "/") + ".xml";
    m_master.Init(m_robotName, m_robotType, configFile);
    // Applied after Init, and only when the project listed at least one value, so a project
    // without a home position does not push nine zeros into the master.
    if (m_homePositionCount > 0)
        m_master.SetHomePos(m_homePosition.data());

    // Held to the end of the method, so that the box's switch and corners are changed, and the
    // kinematic handed over, as a single step for others that take this mutex.
    const std::lock_guard lock(m_master.m_kinematicMutex);
    Kinematic::RobotKinematic& kinematic = *m_master.ConfigurationKinematic();
    kinematic.virtualBoxActive = m_boxActive;
    // Indexes 0, 2 and 4 are xMin, yMin and zMin; the odd ones on the next line are the maxima.
    kinematic.virtualBoxMin = DataTypes::Vector3(m_box[0], m_box[2], m_box[4]);
    kinematic.virtualBoxMax = DataTypes::Vector3(m_box[1], m_box[3], m_box[5]);
    // Has to come last: the box values must be complete in the configuration kinematic before it
    // is handed over.
    m_master.HandOverKinematic();
}

// Returns false only for an axis without a type. Axes listed before that one have already been
// given to the master by then. Having no external axis at all is a normal case and returns true.
bool ProjectManager::Reader::ReadExternalAxes()
{
    using Hardware::ExternalAxis;
    const XMLElement* element = m_root->FirstChildElement("ExternalAxis");
    if (element == nullptr)
        Log::addInfo("Project: No external axis found in project file!");
    for (; element != nullptr; element = element->NextSiblingElement("ExternalAxis")) {
        const char* type = element->Attribute("Type");
        if (type == nullptr) {
            ReadFailure(6, Logging::FATAL, "Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
                        "10 .prj file not complete");
            return false;
        }
        // A fresh object for each element, so an attribute that is missing falls back to the
        // default of ExternalAxis and not to the value of the previous axis.
        ExternalAxis axis;
        axis.Type = WithSlashes(type);
        QueryInt(element, "Number", axis.Number);
        if (const char* mode = element->Attribute("MotionMode"))
            axis.MotionMode = ExternalAxis::MotionModeFromString(mode);
        if (const char* kinematic = element->Attribute("Kinematic"))
            axis.Kinematic = ExternalAxis::KinematicFromString(kinematic);
        QueryInt(element, "ID", axis.ID);
        QueryFinite(element, "GearScale", axis.GearScale);
        QueryFinite(element, "Min", axis.Min);
        QueryFinite(element, "Max", axis.Max);
        // The master takes a negative limit as 0.
        QueryFinite(element, "VelMax", axis.VelMax);
        QueryFinite(element, "Acc", axis.Acc);
        QueryFinite(element, "AccInc", axis.AccInc);
        QueryInt(element, "DirectionAngleToY", axis.DirectionAngleToY);
        QueryFinite(element, "lz0", axis.lz0);
        QueryFinite(element, "Dir", axis.Dir);
        QueryFinite(element, "Offset", axis.Offset);
        try {
            // Only std::invalid_argument is caught and logged, after which the loop goes on with
            // the next axis. Any other exception leaves ReadProjectFile before the project is
            // marked as read.
            m_master.SetExternalAxis(axis);
        } catch (const std::invalid_argument& e) {
            // The protocol's line says why; the rest of the project goes on.
            LogLine(Logging::ERROR, "Project: External axis %d not added: %s", axis.Number, e.what());
        }
    }
    Log::addInfo("");
    Log::addInfo("");
    return true;
}

void ProjectManager::Reader::ReadDIOModules()
{
    const XMLElement* element = m_root->FirstChildElement("DIOModule");
    if (element == nullptr)
        Log::addWarn("Project: Line \"DIOModule\" not found in project file!");
    for (; element != nullptr; element = element->NextSiblingElement("DIOModule")) {
        // The default of -1 puts a missing or unreadable ID in the same branch as a negative one:
        // an error is logged and the next module is tried. An ID of 0 is accepted.
        const int id = QueryIntAttribOrDefault(element, "ID", -1);
        if (id >= 0)
            m_master.InitDIOModule(id);
        else
            Log::addError("Project: CAN ID not found in DIOModule tag!");
    }
}

void ProjectManager::Reader::ReadOutputs()
{
    for (const XMLElement* element = m_root->FirstChildElement("DOut"); element != nullptr;
         element = element->NextSiblingElement("DOut")) {
        // An entry without a usable number is skipped as a whole, its reset and error states
        // included. If a number occurs twice, the later entry wins for each attribute it carries,
        // and its name replaces the earlier one in any case.
        const int number = EntryNumber(element, OUTPUT_COUNT);
        if (number < 0)
            continue;
        const auto channel = static_cast<std::size_t>(number);
        {
            // The inner block keeps the settings mutex to the name alone; the reset and error
            // states belong to the master and are set after it has been released.
            const std::lock_guard lock(m_manager.m_settingsMutex);
            m_manager.m_outputNames[channel] = Text(element, "Name");
        }
        if (const char* state = element->Attribute("ResetState"))
            m_master.m_dOutOnReset[channel] = DOutTargetStateFromString(state);
        if (const char* state = element->Attribute("ErrorState"))
            m_master.m_dOutOnError[channel] = DOutTargetStateFromString(state);
    }
}

void ProjectManager::Reader::ReadInputs()
{
    // Taken here for the whole loop because ReadEntryNames does no locking of its own.
    const std::lock_guard lock(m_manager.m_settingsMutex);
    ReadEntryNames(m_root, "DIn", m_manager.m_inputNames);
}

void ProjectManager::Reader::ReadPLCInterface()
{
    StateSingleton& state = StateSingleton::m_Instance;
    const XMLElement* plc = m_root->FirstChildElement("PLCInterface");
    // Both pointers stay null when the PLCInterface element is missing. The queries at the end
    // accept a null element and then return their default, so the signal numbers are set on every
    // path.
    const XMLElement* in = nullptr;
    const XMLElement* out = nullptr;
    if (plc == nullptr) {
        Log::addWarn("Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!");
    } else {
        bool active = false;
        bool autoConnect = false;
        QueryBool(plc, "Active", active);
        QueryBool(plc, "AutoConnect", autoConnect);
        // Has to be stored before the sections are looked up, because a section that is missing
        // sets it back to false. In the other order, the project's own value would switch an
        // incomplete interface on again.
        state.m_PLCInterfaceActive = active;
        state.m_PLCInterfaceAutoConnect = autoConnect;

        // The section's element, or its warning and the interface switched off.
        auto section = [&](const char* name) -> const XMLElement* {
            // The sections are looked up below the root: they are siblings of PLCInterface, not
            // its children.
            const XMLElement* element = m_root->FirstChildElement(name);
            if (element == nullptr) {
                LogLine(Logging::WARN,
                        "Project: Line \"%s\" not found in project file! PLCInterface is not active!", name);
                state.m_PLCInterfaceActive = false;
            }
            return element;
        };
        in = section("PLCInterfaceIn");
        out = section("PLCInterfaceOut");
        if (const XMLElement* sequence = section("PLCInterfaceRefSequence")) {
            // Reads numbered attributes, JointToRef0 and RefDelay0 for the first slot and so on. A
            // missing joint entry becomes -1 and a missing delay 5. If the whole section is
            // absent, both arrays keep their earlier values.
            for (int i = 0; i < StateSingleton::JOINT_COUNT; ++i) {
                const auto slot = static_cast<std::size_t>(i);
                state.m_PLCJointToRef[slot] =
                    QueryIntAttribOrDefault(sequence, ("JointToRef" + std::to_string(i)).c_str(), -1);
                state.m_PLCRefDelay[slot] =
                    QueryIntAttribOrDefault(sequence, ("RefDelay" + std::to_string(i)).c_str(), 5);
            }
        }
    }
    // A section that is missing leaves its signals unused (-1), so that a
    // save writes them so and no output or input is taken by accident.
    state.m_PLCInRequestReferenceNumber = QueryIntAttribOrDefault(in, "RequestReferenceNumber", -1);
    state.m_PLCInEnableNumber = QueryIntAttribOrDefault(in, "EnableNumber", -1);
    state.m_PLCInPlayNumber = QueryIntAttribOrDefault(in, "PlayNumber", -1);
    state.m_PLCInPauseNumber = QueryIntAttribOrDefault(in, "PauseNumber", -1);
    state.m_PLCInStartMissionNumber = QueryIntAttribOrDefault(in, "StartMissionNumber", -1);
    state.m_PLCInShutdownNumber = QueryIntAttribOrDefault(in, "ShutdownNumber", -1);
    state.m_PLCInAltStartNumber = QueryIntAttribOrDefault(in, "AltStartNumber", -1);
    state.m_PLCInAltStopNumber = QueryIntAttribOrDefault(in, "AltStopNumber", -1);
    state.m_PLCInAddJointNumber = QueryIntAttribOrDefault(in, "AddJointNumber", -1);
    state.m_PLCInAddLinearNumber = QueryIntAttribOrDefault(in, "AddLinearNumber", -1);
    // From here on the numbers come from the output section, so a missing input section does not
    // affect them, nor the other way round.
    state.m_PLCOutNoFaultNumber = QueryIntAttribOrDefault(out, "NoFaultNumber", -1);
    state.m_PLCOutRobotIsReferenced = QueryIntAttribOrDefault(out, "RobotIsReferenced", -1);
    state.m_PLCOutMissionRunningNumber = QueryIntAttribOrDefault(out, "MissionRunningNumber", -1);
    state.m_PLCOutFaultNumber = QueryIntAttribOrDefault(out, "FaultNumber", -1);
    state.m_PLCOutProgramNotRunningNumber = QueryIntAttribOrDefault(out, "ProgramNotRunningNumber", -1);
    state.m_PLCOutProgramRunningNumber = QueryIntAttribOrDefault(out, "ProgramRunningNumber", -1);
}

void ProjectManager::Reader::ReadReferencing()
{
    const XMLElement* referencing = m_root->FirstChildElement("Referencing");
    if (referencing == nullptr)
        return;
    // The two defaults differ: without the attributes the reset before referencing is on and the
    // program afterwards is off. Without the Referencing element the method has already returned
    // and the master keeps its own settings.
    bool resetBeforeRefAll = true;
    bool programAfterRefAll = false;
    QueryBool(referencing, "ResetBeforeRefAll", resetBeforeRefAll);
    QueryBool(referencing, "ProgramAfterRefAll", programAfterRefAll);
    const std::string program = Text(referencing, "Program");
    m_master.m_enableBeforeRefAll = resetBeforeRefAll;
    m_master.SetReferencingProgram(program, programAfterRefAll);
    LogLine(Logging::INFO, "Project: Referencing: reset before ref all: %d, program after ref all: %d, program: \"%s\"",
            resetBeforeRefAll, programAfterRefAll, program);
}

void ProjectManager::Reader::ReadPLCTriggers()
{
    using PLCTrigger::PLCInterfaceTrigger;
    const XMLElement* element = m_root->FirstChildElement("PLCTrigger");
    if (element == nullptr)
        return;
    for (; element != nullptr; element = element->NextSiblingElement("PLCTrigger")) {
        // A trigger counts as active unless the attribute says otherwise. The checks below can
        // only switch it off, never on again, so a single wrong attribute is enough to disable it.
        bool active = true;
        QueryBool(element, "Active", active);
        auto signalType = PLCInterfaceTrigger::DIn;
        int channel = -1;
        const bool din = element->Attribute("DIn") != nullptr;
        const bool gsig = element->Attribute("GSig") != nullptr;
        // With both sources given, neither is preferred: the channel stays at -1 and the trigger
        // is disabled.
        if (din && gsig) {
            active = false;
            Log::addError("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger.");
        } else if (din) {
            channel = QueryIntAttribOrDefault(element, "DIn", -1);
        } else if (gsig) {
            signalType = PLCInterfaceTrigger::GSig;
            channel = QueryIntAttribOrDefault(element, "GSig", -1);
        }
        auto targetType = PLCInterfaceTrigger::Program;
        if (const char* type = element->Attribute("Type")) {
            // Compared in lower case, so "Mission" and "MISSION" are accepted alike.
            const std::string word = StringUtils::ToLower(type);
            if (word == "mission") {
                targetType = PLCInterfaceTrigger::Mission;
            } else if (word != "program") {
                active = false;
                Log::addError("Error in Project: PLCTrigger type is invalid! Disabling trigger.");
            }
        } else {
            active = false;
            Log::addWarn("Error in Project: PLCTrigger type not defined! Disabling trigger.");
        }
        const char* name = element->Attribute("Name");
        if (name == nullptr) {
            active = false;
            Log::addWarn("Error in Project: PLCTrigger program not defined! Disabling trigger.");
        }
        // Disabled triggers are added as well, so they appear in the list logged below. A missing
        // name is passed as empty text, because a std::string must not be built from a null
        // pointer.
        m_master.AddPLCTrigger(
            PLCInterfaceTrigger(active, signalType, channel, targetType, name != nullptr ? name : ""));
    }
    const std::vector<PLCInterfaceTrigger> triggers = m_master.GetPLCTriggers();
    LogLine(Logging::INFO, "Project: %d PLC triggers loaded:", static_cast<int>(triggers.size()));
    for (std::size_t i = 0; i < triggers.size(); ++i)
        LogLine(Logging::INFO, "   Trigger %d: %s", static_cast<int>(i), triggers[i].ToString());
}

void ProjectManager::Reader::ReadOperationModes()
{
    const XMLElement* modes = m_root->FirstChildElement("OperationModes");
    if (modes == nullptr) {
        Log::addWarn("Project: Line \"OperationModes\" not found in project file! OperationModes is not active!");
        return;
    }
    auto warn = [](const char* attribute) {
        LogLine(Logging::WARN,
                "RobotMaster: attribute \"%s\" not found in line \"OperationModes\" of robot ini file!", attribute);
    };
    StateSingleton& state = StateSingleton::m_Instance;
    // A negative limit means "off" to the interpreters: not a manual-mode limit.
    float maxVelocity = state.m_ManualMaxVelMMPerSec;
    // The value is read into a local variable first, so a refused one never reaches the state. A
    // limit of -5 leaves the old limit standing and logs the warning, while 0 is accepted.
    if (QueryFinite(modes, "ManualMaxVelMMPerSec", maxVelocity) && maxVelocity >= 0.0f)
        state.m_ManualMaxVelMMPerSec = maxVelocity;
    else
        warn("ManualMaxVelMMPerSec");
    // Unlike the velocity, this value and the next two are read straight into the state, with no
    // range check of their own; a failed read only adds a warning.
    if (!QueryInt(modes, "DInOpModeAuto", state.m_DInOpModeAuto))
        warn("DInOpModeAuto");
    if (!QueryInt(modes, "DInEnableMotionInManualMode", state.m_DInEnableMotionInManualMode))
        warn("DInEnableMotionInManualMode");
    if (!QueryBool(modes, "Active", state.m_OpModesActive))
        warn("Active");
}

void ProjectManager::Reader::ReadCameras()
{
    XMLElement* cameras = m_root->FirstChildElement("Cameras");
    if (cameras == nullptr) {
        Log::addWarn("Project: Line \"Cameras\" not found in project file! Cameras not active!");
        return;
    }
    std::shared_ptr<Camera::ICameraManager> cameraManager;
    {
        // Only the pointer is copied under the mutex, and Read runs after its release. The mutex
        // is not recursive, so a camera manager that queued a save from inside Read would
        // otherwise lock up. The copy also keeps the manager alive during the call.
        const std::lock_guard lock(m_manager.m_settingsMutex);
        cameraManager = m_manager.m_cameraManager;
    }
    cameraManager->Read(cameras);
}

void ProjectManager::Reader::LogPLCInterface() const
{
    const StateSingleton& s = StateSingleton::m_Instance;
    // The values are atomics, which cannot be copied, so load() takes out plain numbers for the
    // formatter. Each is loaded on its own, so the lines are no common snapshot of the state.
    LogLine(Logging::INFO, "PLC-Interface: Active = %d", s.m_PLCInterfaceActive.load());
    LogLine(Logging::INFO, "PLC-Interface: Inputs:  Enable=%d, Reference=%d, Play=%d, Pause=%d",
            s.m_PLCInEnableNumber.load(), s.m_PLCInRequestReferenceNumber.load(), s.m_PLCInPlayNumber.load(),
            s.m_PLCInPauseNumber.load());
    LogLine(Logging::INFO, "PLC-Interface: Inputs: AltStart=%d, AltStop=%d", s.m_PLCInAltStartNumber.load(),
            s.m_PLCInAltStopNumber.load());
    LogLine(Logging::INFO, "PLC-Interface: Inputs: AddJoint=%d, AddLinear=%d", s.m_PLCInAddJointNumber.load(),
            s.m_PLCInAddLinearNumber.load());
    LogLine(Logging::INFO, "PLC-Interface: Outputs: Fault=%d, NoFault=%d, Running=%d, NotRunning=%d, Referenced=%d",
            s.m_PLCOutFaultNumber.load(), s.m_PLCOutNoFaultNumber.load(), s.m_PLCOutProgramRunningNumber.load(),
            s.m_PLCOutProgramNotRunningNumber.load(), s.m_PLCOutRobotIsReferenced.load());
    LogLine(Logging::INFO, "PLC-Interface: Outputs: PltfMissionRunning=%d", s.m_PLCOutMissionRunningNumber.load());
    const auto& joint = s.m_PLCJointToRef;
    // The format names nine slots, as does the delay line below, so both have to be adapted if the
    // number of joints changes.
    LogLine(Logging::INFO, "PLC-Interface: RefSequence: %d %d %d %d %d %d %d %d %d", joint[0].load(), joint[1].load(),
            joint[2].load(), joint[3].load(), joint[4].load(), joint[5].load(), joint[6].load(), joint[7].load(),
            joint[8].load());
    const auto& delay = s.m_PLCRefDelay;
    LogLine(Logging::INFO, "PLC-Interface: RefDelay: %d %d %d %d %d %d %d %d %d", delay[0].load(), delay[1].load(),
            delay[2].load(), delay[3].load(), delay[4].load(), delay[5].load(), delay[6].load(), delay[7].load(),
            delay[8].load());
}

void ProjectManager::Reader::ReadEnvironment()
{
    const XMLElement* environment = m_root->FirstChildElement("Environment");
    {
        // The block must end before the helpers below run: ReadGroundPlate locks the same mutex,
        // which is not recursive, and would wait for itself forever.
        const std::lock_guard lock(m_manager.m_settingsMutex);
        ReadEntryNames(environment, "GlobalSignals", m_manager.m_gsigNames);
        if (const XMLElement* interaction = environment->FirstChildElement("InteractionElements"))
            QueryBool(interaction, "GripperButton", m_manager.m_showGripperButtons);
    }
    ReadGroundPlate(environment);
    ReadModbusServer(environment);
    ReadCloud(environment);
}

void ProjectManager::Reader::ReadGroundPlate(const XMLElement* environment)
{
    const XMLElement* plate = environment->FirstChildElement("GroundPlate");
    if (plate == nullptr) {
        Log::addWarn("Project: Line \"GroundPlate\" not found in project file! Wrong values may get set when saving!");
        return;
    }
    const std::lock_guard lock(m_manager.m_settingsMutex);
    // A corner whose attribute is missing keeps its earlier value, at start-up 0. The values are
    // taken as they come, without checking that a minimum lies below its maximum.
    GroundPlate& ground = m_manager.m_groundPlate;
    QueryFinite(plate, "xMin", ground.xMin);
    QueryFinite(plate, "xMax", ground.xMax);
    QueryFinite(plate, "yMin", ground.yMin);
    QueryFinite(plate, "yMax", ground.yMax);
}

void ProjectManager::Reader::ReadModbusServer(const XMLElement* environment)
{
    const XMLElement* modbus = environment->FirstChildElement("ModbusServer");
    if (modbus == nullptr) {
        Log::addWarn("Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!");
        return;
    }
    const bool enabled = FlagText(modbus, "Active");
    // Only the flag is stored here; this method configures the server but does not start it.
    m_manager.m_modbusEnabled = enabled;
    const int maxConnections =
        QueryIntAttribOrDefault(modbus, "MaxConnections", static_cast<int>(Modbus::IModbusServer::DEFAULT_MAX_CONNECTIONS));
    const std::shared_ptr<Modbus::IModbusServer> server = m_manager.GetModbusServer();
    // The server refuses a number outside the port range itself.
    int port = Modbus::IModbusServer::DEFAULT_PORT;
    // Missing and wrong are treated differently: without the attribute the server gets the default
    // port, while text that is no usable whole number, such as "abc", is logged and leaves the
    // port the server already has.
    const StringUtils::IntegerRead portRead = StringUtils::QueryIntegerAttribute(*modbus, "Port", port);
    if (portRead == StringUtils::IntegerRead::Read || portRead == StringUtils::IntegerRead::Missing)
        server->SetPort(port);
    else
        LogLine(Logging::ERROR, "Project: ModbusServer Port \"%s\" is no port number from %d to %d, keeping port %d",
                Text(modbus, "Port"), Configuration::StartupConfig::MIN_PORT,
                Configuration::StartupConfig::MAX_PORT, server->GetPort());
    // The sign is tested before the cast, since -1 as a 32-bit unsigned would allow 4294967295
    // connections. A negative number gives the default instead, and 0 is passed on as it is.
    server->SetMaxConnections(maxConnections >= 0 ? static_cast<unsigned>(maxConnections)
                                                  : Modbus::IModbusServer::DEFAULT_MAX_CONNECTIONS);
    Log::addInfo(enabled ? "Project: ModbusServer enabled" : "Project: ModbusServer not enabled");
}

void ProjectManager::Reader::ReadCloud(const XMLElement* environment)
{
    const XMLElement* cloud = environment->FirstChildElement("Cloud");
    if (cloud == nullptr) {
        Log::addWarn("Project: Line \"Cloud\" not found in project file! Cloud connection is disabled!");
        return;
    }
    const char* credentials = cloud->Attribute("Credentials");
    const char* clientId = cloud->Attribute("ClientID");
    const char* robotName = cloud->Attribute("RobotName");
    const char* robotOwner = cloud->Attribute("RobotOwner");
    // All four attributes have to be present, though they may be empty. If one is missing the
    // method leaves before the first setter, so the client is never given a mix of new and old
    // values.
    if (credentials == nullptr || clientId == nullptr || robotName == nullptr || robotOwner == nullptr) {
        Log::addError("Project: Line \"Cloud\" is incomplete! Cloud connection is disabled!");
        return;
    }
    const bool enabled = FlagText(cloud, "Active");
    const std::string environmentCamera = Text(cloud, "CameraEnvironmentName");
    const std::string workareaCamera = Text(cloud, "CameraWorkareaName");
    LogLine(Logging::INFO,
            "Project: Cloud connection: enabled='%s', clientID='%s', robotName='%s', robotOwner='%s', cam "
            "environment='%s', cam workarea='%s'",
            enabled ? "true" : "false", clientId, robotName, robotOwner, environmentCamera, workareaCamera);
    const std::shared_ptr<Cloud::ICloudClient> client = m_manager.GetCloud();
    client->SetClientId(clientId);
    // Passed on exactly as it stands in the file; nothing is decrypted here, and the log line
    // above leaves it out.
    client->SetEncryptedCredentials(credentials);
    client->SetRobotName(robotName);
    client->SetRobotOwner(robotOwner);
    // Comes after the ID, the credentials and the names, so a client that reacts to being enabled
    // already has them.
    client->SetEnabled(enabled);
    client->SetCameraEnvironment(environmentCamera);
    client->SetCameraWorkarea(workareaCamera);
}

void ProjectManager::Reader::ReadApps()
{
    const XMLElement* apps = m_root->FirstChildElement("Apps");
    const std::lock_guard lock(m_manager.m_settingsMutex);
    // Cleared before the section is checked, so a project without "Apps" ends with an empty table
    // and not with earlier entries.
    m_manager.m_apps.clear();
    if (apps == nullptr) {
        Log::addWarn("Project: Line \"Apps\" not found in project file! Apps are disabled!");
        return;
    }
    for (const XMLElement* app = apps->FirstChildElement("App"); app != nullptr;
         app = app->NextSiblingElement("App")) {
        const char* name = app->Attribute("Name");
        // An app without a name has no key for the table and is skipped without a message.
        if (name == nullptr)
            continue;
        // Both switches start as false for each app, so a missing attribute means off and nothing
        // carries over from the app before.
        AppConfigEntries entries;
        QueryBool(app, "Enabled", entries.enabled);
        QueryBool(app, "Splitscreen", entries.splitscreen);
        // Assigning through the key means that a name listed twice keeps the settings of its last
        // entry.
        m_manager.m_apps[name] = entries;
    }
}

} // namespace Velkor
