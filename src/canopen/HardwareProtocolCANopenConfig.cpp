// The CANopen part of the robot configuration file.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <tinyxml2.h>

#include "canopen/HardwareProtocolCANopen.h"
#include "canopen/CanOpenLog.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/XmlFile.h"
#include "master/XmlAttributes.h"

namespace Velkor::Hardware {

namespace {

using CanOpenLog::Info;
using CanOpenLog::Error;

// An int attribute, `fallback` when missing or not a whole number.
int QueryInt(const tinyxml2::XMLElement& element, const char* name, int fallback)
{
    int value = fallback;
    // The result is ignored on purpose: value already holds the fallback, which stands as long as
    // a failed query leaves it untouched.
    XmlAttributes::QueryInt(&element, name, value);
    return value;
}

// A present attribute that is no boolean reads false.
bool QueryBoolOrFalse(const tinyxml2::XMLElement& element, const char* name)
{
    bool value = false;
    if (!XmlAttributes::QueryBool(&element, name, value))
        return false;
    return value;
}

// The format must take exactly one int. The result is cut to 95 characters plus the terminator,
// which the joint ID messages below stay well under even with an eleven-character number.
std::string Formatted(const char* format, int value)
{
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// Has to run before the link is opened, because RunConnect uses the stored robot type to find the
// parameter file and gives that file up when the type is empty. Nothing is returned: a bad
// configuration shows only through the reported fault.
void HardwareProtocolCANopen::Init(const std::string& robotName, const std::string& robotType,
                                   const std::string& configFile)
{
    m_RobotName = robotName;
    m_RobotType = robotType;
    ReadConfigFile(configFile);
}

// Works down from Robot through BusConfiguration and its joints to Referencing, and stops at the
// first fault. Nothing is rolled back, so when Referencing is missing the bus settings and the
// robot axes are already in place.
void HardwareProtocolCANopen::ReadConfigFile(const std::string& path)
{
    Log::addInfo("Protocol CANopen: reading config file...");
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, path);
    // A file that cannot be opened or read gets reason 61. Any other load error means the content
    // could not be parsed and gets reason 62.
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
        loaded == tinyxml2::XML_ERROR_FILE_READ_ERROR)
        return ReportConfigFault("File " + path + " not available! Aborting read()", "61 Protocol Ini file not found");
    if (loaded != tinyxml2::XML_SUCCESS)
        return ReportConfigFault("ProtocolCANopen: could not read ini correctly: " + path,
                                 "62 Protocol Ini file not valid");

    const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr)
        return ReportConfigFault("ProtocolCANopen: line Robot not found in robot ini file!",
                                 "33 Robot ini file not complete");
    // The callee has already reported its fault, so this only stops. m_ReferencingMandatory then
    // keeps its earlier value.
    if (!ReadBusConfiguration(*robot))
        return;

    const tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        // Logged at ERROR, yet the robot can not run without it either.
        Log::addError("ProtocolCANopen: line Referencing not found in project file!");
        // The reason is stored before the mode because readers such as AnotherMasterHeard check
        // the mode first and the reason second. The other order could show them a new failure with
        // an old reason.
        StateSingleton::SetSeriousFailReason("72 Protocol Ini file not complete");
        StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
        return;
    }
    bool mandatory = true;
    // Only a readable false turns mandatory referencing off. A missing or malformed attribute
    // leads to true, the opposite of how UsePDOs treats a malformed value.
    if (!XmlAttributes::QueryBool(referencing, "Mandatory", mandatory))
        mandatory = true;
    m_ReferencingMandatory = mandatory;
    Log::addInfo(mandatory ? "Protocol ProtocolCANopen: Referencing mandatory: true"
                           : "Protocol ProtocolCANopen: Referencing mandatory: false");
}

// CycleTimeMS, GapMS and the joints are required, while the other attributes fall back to a
// default or to the current member value. Every false return follows a reported fault. Settings
// are stored as they are read, so those before the fault stay changed.
bool HardwareProtocolCANopen::ReadBusConfiguration(const tinyxml2::XMLElement& robot)
{
    const tinyxml2::XMLElement* bus = robot.FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        ReportConfigFault("ProtocolCANopen: line BusConfiguration not found in robot ini file!",
                          "34 Robot ini file not complete");
        return false;
    }
    const int cycleTime = QueryInt(*bus, "CycleTimeMS", 0);
    // The fallback of 0 lies below the minimum, so a missing, malformed, zero or negative cycle
    // time ends in the same fault.
    if (cycleTime < 1) {
        ReportConfigFault("ProtocolCANopen: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                          "36 Robot ini file not complete");
        return false;
    }
    CycleTimeMS = cycleTime;
    Info("ProtocolCANopen: cycletime: %d ms", cycleTime);

    // Both gaps are waits inside the control cycle: at most 1 s each.
    float gap = -1.0f;
    // The start value of -1 makes a missing attribute fail the range check below. A gap of 0 is
    // accepted, and so is exactly MAX_GAP_MS.
    XmlAttributes::QueryFinite(bus, "GapMS", gap);
    if (gap < 0.0f || gap > MAX_GAP_MS) {
        ReportConfigFault("ProtocolCANopen: attribute GapMS not found in line BusConfiguration of robot ini file!",
                          "65 Protocol Ini file not complete");
        return false;
    }
    GapMS = gap;
    // Unlike GapMS this one is optional: a missing or out-of-range value leaves SyncGapMS as it
    // is. The warning prints that value cut to whole milliseconds, so 2.5 shows as 2.
    float syncGap = -1.0f;
    XmlAttributes::QueryFinite(bus, "SyncGapMS", syncGap);
    if (syncGap >= 0.0f && syncGap <= MAX_GAP_MS)
        SyncGapMS = syncGap;
    else
        Log::instance()->addInternal(Logging::WARN,
                                     "ProtocolCANopen: attribute SyncGapMS not found in line BusConfiguration of "
                                     "robot ini file! Using default value %d ms.",
                                     static_cast<int>(SyncGapMS.load()));
    Info("ProtocolCANopen: GapMS: %.1f SyncGapMS: %.1f", GapMS.load(), SyncGapMS.load());

    // When absent, the member keeps its value. When it ends up false, InitDigitalIO maps no PDOs
    // and SetUpNode switches the node to operational itself.
    if (bus->Attribute("UsePDOs") == nullptr)
        Log::addWarn("ProtocolCANopen: attribute UsePDOs not found in line BusConfiguration of robot ini file!");
    else
        UsePDOs = QueryBoolOrFalse(*bus, "UsePDOs");
    // A homing run's bound: long enough for a real run over the whole axis.
    std::chrono::milliseconds homingLimit = DEFAULT_HOMING_RUN_LIMIT;
    if (bus->Attribute("HomingTimeS") != nullptr) {
        int homingTime = 0;
        XmlAttributes::QueryInt(bus, "HomingTimeS", homingTime);
        // Zero, negative and malformed values keep the default with a warning, while an absent
        // attribute keeps it silently. The seconds convert exactly, so 90 becomes 90000 ms.
        if (homingTime > 0)
            homingLimit = std::chrono::seconds(homingTime);
        else
            Log::instance()->addInternal(Logging::WARN,
                                         "ProtocolCANopen: attribute HomingTimeS of line BusConfiguration is no "
                                         "positive number of seconds, a homing run may take %d s",
                                         static_cast<int>(DEFAULT_HOMING_RUN_LIMIT.count()));
    }
    SetHomingRunLimit(homingLimit);
    // How closely the cycle watches the drives it drives.
    int missedReports = DEFAULT_MISSED_REPORT_LIMIT;
    if (bus->Attribute("MissedReportLimit") != nullptr &&
        (!XmlAttributes::QueryInt(bus, "MissedReportLimit", missedReports) || missedReports < 1)) {
        // The default is restored because a refused number may already be in the variable. A value
        // of 0 parses well, and the setter would then raise it to 1 instead of using the default.
        missedReports = DEFAULT_MISSED_REPORT_LIMIT;
        Log::instance()->addInternal(Logging::WARN,
                                     "ProtocolCANopen: attribute MissedReportLimit of line BusConfiguration is no "
                                     "whole number of 1 or more, a drive may miss %d SYNCs",
                                     DEFAULT_MISSED_REPORT_LIMIT);
    }
    SetMissedReportLimit(missedReports);
    double window = DEFAULT_FOLLOWING_WINDOW_CYCLES;
    // Writing the test as !(window > 0.0) refuses NaN too. The reset below matters because the
    // setter ignores a bad value and would keep the previous window instead of the default.
    if (bus->Attribute("FollowingWindowCycles") != nullptr &&
        (!XmlAttributes::QueryFinite(bus, "FollowingWindowCycles", window) || !(window > 0.0))) {
        window = DEFAULT_FOLLOWING_WINDOW_CYCLES;
        Log::instance()->addInternal(Logging::WARN,
                                     "ProtocolCANopen: attribute FollowingWindowCycles of line BusConfiguration is "
                                     "no number above 0, the following window is %.1f cycles' motion",
                                     DEFAULT_FOLLOWING_WINDOW_CYCLES);
    }
    SetFollowingWindowCycles(window);
    if (bus->Attribute("AllowAlienMessages") != nullptr)
        AllowAlienMessages = QueryBoolOrFalse(*bus, "AllowAlienMessages");
    // Tests the member and not the attribute, so the warnings also appear when it was already set.
    // While it is set, RunConnect skips listening for another master before it starts the bus.
    if (AllowAlienMessages.load()) {
        Log::addWarn("ProtocolCANopen: WARNING: Alien CAN message check is disabled!");
        Log::addWarn("Use parameter 'AllowAlienMessages' in line 'BusConfiguration' only for debugging!");
    }
    return ReadJoints(*bus);
}

// Clamps instead of refusing: 0 or -3 becomes 1.
void HardwareProtocolCANopen::SetMissedReportLimit(int syncs)
{
    m_MissedReportLimit = std::max(syncs, 1);
}

// A zero, negative, NaN or infinite value is ignored and the previous window stays.
void HardwareProtocolCANopen::SetFollowingWindowCycles(double cycles)
{
    if (cycles > 0.0 && std::isfinite(cycles))
        m_FollowingWindowCycles = cycles;
}

// Reads all joints into plain values first and builds the drives from them afterwards, so that
// robotAxes[j] belongs to element Jointj. A missing Joints line or a bad count leaves the old axes
// alone; any later fault still replaces them.
bool HardwareProtocolCANopen::ReadJoints(const tinyxml2::XMLElement& bus)
{
    const tinyxml2::XMLElement* joints = bus.FirstChildElement("Joints");
    if (joints == nullptr) {
        ReportConfigFault("ProtocolCANopen: line Joints not found in robot ini file!",
                          "66 Protocol Ini file not complete");
        return false;
    }
    // The robot state has six robot joint slots.
    const int count = QueryInt(*joints, "NrOfJoints", -1);
    // The fallback of -1 turns a missing count into a fault, while 0 is valid and leaves the robot
    // without axes.
    if (count < 0 || count > MAX_ROBOT_JOINTS) {
        ReportConfigFault("ProtocolCANopen: attribute NrOfJoints not found in line Joints of project file!",
                          "67 Protocol Ini file not complete");
        return false;
    }
    Info("Protocol CANopen: %d joints:", count);

    // The drives are built once their node IDs are known, so a published
    // module never changes its node ID; after a failure at joint j the joints
    // from j on get the node ID j + 1.
    struct JointValues {
        int id = 0;
        // These defaults reach the drives of joints that were never read. If Joint2 of four is
        // missing, joints 2 and 3 get the IDs 3 and 4, scale 100 and zero 0. The scale must not be
        // 0, since positions are divided by it.
        double gearScale = 100.0;
        double gearZero = 0.0;
    };
    std::vector<JointValues> values(static_cast<std::size_t>(count));
    for (int j = 0; j < count; ++j)
        values[static_cast<std::size_t>(j)].id = j + 1;

    // Held until the method returns, so the duplicate check against external axes and I/O nodes
    // and the replacement of the robot axes see the same lists.
    const ModuleLock lock = LockModules();
    // Creates new drive objects instead of changing the old ones. Whoever still holds a shared
    // pointer to an old axis keeps that object with its old node ID.
    auto install = [&] {
        robotAxes.clear();
        for (const JointValues& joint : values) {
            auto axis = std::make_shared<AxisModuleCanOpen>(CanId(joint.id));
            axis->m_MeasuredPosition = 0.0;
            axis->homingState = 0;
            axis->SetErrorText("na");
            axis->m_ErrorCode = ModuleDead;
            axis->m_GearScale = joint.gearScale;
            axis->m_GearZero = joint.gearZero;
            robotAxes.push_back(std::move(axis));
        }
        // Must follow the loop, because the set of node IDs changes with the list.
        UpdateIdMap();
    };
    // Installs the drives before reporting, so robotAxes has count entries even after a fault. It
    // returns false so that callers can leave with one statement.
    auto fail = [&](const std::string& text, const char* reason) {
        install();
        ReportConfigFault(text, reason);
        return false;
    };

    for (int j = 0; j < count; ++j) {
        JointValues& joint = values[static_cast<std::size_t>(j)];
        // Numbering starts at 0, and the elements are looked up beside Joints in BusConfiguration,
        // not inside it. Three joints are Joint0 to Joint2.
        const std::string name = "Joint" + std::to_string(j);
        const tinyxml2::XMLElement* element = bus.FirstChildElement(name.c_str());
        if (element == nullptr)
            return fail("ProtocolCANopen: joint definition not found!", "68 Protocol Ini file not complete");
        const int id = QueryInt(*element, "ID", -1);
        // A missing, malformed or negative ID counts as not found, whereas 0 or 128 gets the
        // out-of-range message below.
        if (id < 0)
            return fail("ProtocolCANopen: joint ID not found!", "69 Protocol Ini file not complete");
        if (id < MIN_NODE_ID || id > MAX_NODE_ID)
            return fail(Formatted("ProtocolCANopen: joint ID %d out of range (1..127)!", id),
                        "69 Protocol Ini file invalid");
        // The robot axes are replaced; the external axes and I/O nodes stay.
        bool twice = false;
        for (const auto& axis : externalAxes)
            twice = twice || axis->m_CanId.GetId() == id;
        for (const auto& module : dioModules)
            twice = twice || module->m_CanId.GetId() == id;
        // Only joints already read are compared, since later ones still hold their provisional j +
        // 1. Otherwise Joint0 with ID 2 would clash with the provisional 2 of Joint1.
        for (int other = 0; other < j; ++other)
            twice = twice || values[static_cast<std::size_t>(other)].id == id;
        if (twice)
            return fail(Formatted("ProtocolCANopen: joint ID %d used twice!", id), "69 Protocol Ini file invalid");
        // Stored before the gear values are read, so a fault in one of those still installs this
        // joint with its configured ID.
        joint.id = id;

        // Every measured position is divided by the gear scale.
        double gearScale = 0.0;
        // A negative scale is accepted. On a fault the local value is dropped and the joint keeps
        // its default of 100.
        if (!XmlAttributes::QueryFinite(element, "GearScale", gearScale) || gearScale == 0.0)
            return fail("ProtocolCANopen: joint GearScale not found!", "70 Protocol Ini file not complete");
        joint.gearScale = gearScale;
        double gearZero = 0.0;
        // Zero is a valid offset here, so only a failed query is a fault.
        if (!XmlAttributes::QueryFinite(element, "GearZero", gearZero))
            return fail("ProtocolCANopen: joint GearZero not found!", "71 Protocol Ini file not complete");
        joint.gearZero = gearZero;
        Info("   Joint %d: CAN ID %s - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - GearPlayInc %.3lf", j,
                CanId(id).to_string(), gearScale, gearZero, 0.0, 0.0);
    }
    install();
    return true;
}

} // namespace Velkor::Hardware
