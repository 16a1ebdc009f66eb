// The robot master's sections of the robot configuration file: the reader
// ReadConfigFile with its faults 2 to 9 and the writer UpdateConfigurationFile.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlFile.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "master/DisplayJogBias.h"
#include "master/RobotMaster.h"
#include "master/XmlAttributes.h"
#include "path/PathGenerator.h"

namespace Velkor {

namespace {

using tinyxml2::XMLElement;

// Callers pass std::string values to %s as well as C strings, as the writer does with its path.
// Handing these arguments on to a C varargs function instead would break those calls.
template <typename... Args>
void LogLine(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// A missing attribute does not stop the read: the caller goes on with the value it already holds,
// whether that is a default or the member's current setting.
void WarnMissingAttribute(const char* attribute, const char* line)
{
    LogLine(Logging::WARN, "RobotMaster: attribute \"%s\" not found in line \"%s\" of robot ini file!", attribute,
            line);
}

using XmlAttributes::QueryBool;
using XmlAttributes::QueryFinite;
using XmlAttributes::QueryInt;
using XmlAttributes::SetNumber;

// A float setting of a section: read, or its WARN line.
void ReadFloatSetting(const XMLElement* element, const char* name, const char* line, float& value)
{
    // The value is passed by reference, so the caller must fill it first with what applies when
    // the attribute is absent.
    if (!QueryFinite(element, name, value))
        WarnMissingAttribute(name, line);
}

// A blending distance: a negative one keeps the current value.
void ReadDistance(const XMLElement* element, const char* name, float& value)
{
    // The query works on a copy, so a rejected number never reaches the setting. With value at 5
    // and -2 in the file, the warning shows both and value stays 5; a 0 is accepted.
    float distance = value;
    if (!QueryFinite(element, name, distance)) {
        WarnMissingAttribute(name, "PathGeneration");
    } else if (distance < 0.0f) {
        LogLine(Logging::WARN, "RobotMaster: %s %.2f in line \"PathGeneration\" is negative, keeping %.2f", name,
                distance, value);
    } else {
        value = distance;
    }
}

// Finds the section or appends an empty one as the last child of robot, so the writer can set
// attributes without a null check. The document owns the new element, and only the first section
// of that name is used.
XMLElement* ChildOrNew(tinyxml2::XMLDocument& document, XMLElement* robot, const char* name)
{
    XMLElement* element = robot->FirstChildElement(name);
    if (element == nullptr) {
        element = document.NewElement(name);
        robot->InsertEndChild(element);
    }
    return element;
}

} // namespace

// Logs the detailed line, raises the failure with the shorter reason and hands the number back, so
// a caller can fail in one return statement. The reason text starts with the fault number plus 29:
// fault 2 carries "31", fault 9 carries "38".
int RobotMaster::ConfigFault(int number, const std::string& line, const std::string& reason)
{
    Log::addFatal(line);
    RaiseSeriousFailure(reason);
    return number;
}

// Returns 0 on success, or the number of the first fault, which ends the read at once. Members set
// before that point keep their new values: fault 8 leaves the new protocol and cycle time in
// place. Only the bus and kinematic entries checked here can fail; the Read methods called at the
// end fall back on defaults or current values.
int RobotMaster::ReadConfigFile(const std::string& path)
{
    // Stored before the file is loaded, so UpdateConfigurationFile aims at this path even when the
    // read fails.
    m_robotConfigFile = path;
    // What a rewrite that was cut off left beside the file.
    Filesystem::RemoveStaleTemporaries(path);

    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(document, path);
    // A file that is absent and one that cannot be opened share fault 2; every other load error
    // counts as unreadable XML and gives fault 3.
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED)
        return ConfigFault(2, "RobotMaster: could not find robot ini file: " + path, "31 Robot Ini file not found");
    if (loaded != tinyxml2::XML_SUCCESS)
        return ConfigFault(3, "RobotMaster: could not read robot ini file XML code correctly: " + path,
                           "32 Robot Ini file not valid");

    const XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr)
        return ConfigFault(4, "RobotMaster: line Robot not found in robot ini file!", "33 Robot Ini file not complete");
    const XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr)
        return ConfigFault(5, "RobotMaster: line BusConfiguration not found in robot ini file!",
                           "34 Robot Ini file not complete");
    const char* protocol = bus->Attribute("Protocol");
    // The protocol member gets a definite value even on this fault, so it does not keep one from
    // an earlier read.
    if (protocol == nullptr) {
        m_protocolType = "KelmCANV2";
        return ConfigFault(6, "RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!",
                           "35 Robot Ini file not complete");
    }
    m_protocolType = protocol;

    // Starting from 0 lets the range check below catch an absent attribute as well: 0 is under 1
    // and ends in fault 7.
    int cycleTime = 0;
    QueryInt(bus, "CycleTimeMS", cycleTime);
    // A cycle that is too long also ends in fault 7, whose text speaks of a missing attribute, so
    // this extra line records the actual number and the limit.
    if (cycleTime > MAX_CYCLE_TIME_MS)
        LogLine(Logging::ERROR, "RobotMaster: CycleTimeMS %d lies above the longest cycle of %d ms", cycleTime,
                MAX_CYCLE_TIME_MS);
    if (cycleTime < 1 || cycleTime > MAX_CYCLE_TIME_MS)
        return ConfigFault(7,
                           "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                           "36 Robot Ini file not complete");
    m_cycleTimeMS = cycleTime;
    // Milliseconds become nanoseconds: a cycle of 10 gives 10,000,000. The cast comes before the
    // multiplication because the product of two 32-bit ints would overflow from 2148 ms on.
    m_timer->m_Period = static_cast<std::int64_t>(cycleTime) * 1000000;

    int timingMode = 0;
    QueryInt(bus, "TimingMode", timingMode);
    // Modes other than 1 and 2 fall back to 0, so a 3 in the file acts like a missing attribute.
    // The member must be set before UpdateTimingMode is called.
    m_timingMode = timingMode == 1 || timingMode == 2 ? timingMode : 0;
    UpdateTimingMode();

    // Without the attribute the current setting stays. When it is present, only "true" in any
    // letter case or "1" switches precise timing on; a text such as "yes" switches it off.
    if (const char* precise = bus->Attribute("PreciseTiming")) {
        const std::string text = StringUtils::ToLower(precise);
        m_preciseTiming = text == "true" || text == "1";
        if (m_preciseTiming)
            Log::addInfo("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");
    }

    const XMLElement* kinematic = robot->FirstChildElement("Kinematic");
    if (kinematic == nullptr)
        return ConfigFault(8, "RobotMaster: line Kinematic not found in robot ini file!",
                           "37 Robot Ini file not complete");
    const char* type = kinematic->Attribute("Type");
    if (type == nullptr)
        return ConfigFault(9, "RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
                           "38 Robot Ini file not complete");
    // Must be set before ReadVariableJoints runs, since that method picks its attribute names by
    // this type.
    m_kinematicType = type;
    // -1 means no brake output. ReadBrake sets a channel only after all its checks pass, so this
    // reset makes each of its early returns end without a brake, even if an earlier read had
    // configured one.
    m_brakeDOut = -1;

    ReadBrake(robot);
    ReadEStopMonitoring(robot);
    ReadSettings(robot);
    ReadPathGeneration(robot);
    ReadVelocities(robot);
    ReadAccelerationJog(robot);
    ReadZeroTorque(robot);
    ReadVariableJoints(robot);
    return 0;
}

// Leaves m_brakeDOut at the -1 set by the caller unless the section is present, active and names a
// channel from 0 to DIGITAL_IO_COUNT - 1.
void RobotMaster::ReadBrake(const XMLElement* robot)
{
    const XMLElement* brake = robot->FirstChildElement("Brake");
    if (brake == nullptr) {
        Log::addWarn("RobotMaster: line \"Brake\" not found in robot ini file!");
        return;
    }
    bool active = false;
    // A missing attribute is logged as an error and then treated as inactive, because active
    // starts as false.
    if (!QueryBool(brake, "Active", active))
        Log::addError("RobotMaster: attribute \"Active\" not found in line \"Brake\" of robot ini file!");
    if (!active) {
        Log::addInfo("RobotMaster: Brake NOT activated.");
        return;
    }
    int delay = m_brakeDelayMS;
    QueryInt(brake, "DelayMS", delay);
    // The delay is stored before the channel is checked, so it takes effect even when the brake is
    // then refused for its channel.
    m_brakeDelayMS = delay;
    int channel = -1;
    QueryInt(brake, "DOutChannel", channel);
    if (channel < 0) {
        Log::addError("RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" not found in line \"Brake\" of "
                      "robot ini file!");
        return;
    }
    // A channel past the outputs would never be driven: the brake would stay closed.
    if (channel >= DIGITAL_IO_COUNT) {
        LogLine(Logging::ERROR,
                "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" %d in line \"Brake\" of robot ini file "
                "lies outside 0 to %d",
                channel, DIGITAL_IO_COUNT - 1);
        return;
    }
    m_brakeDOut = channel;
    // Channels count from 0 in the file and in the member but from 1 in the log: DOutChannel 20 is
    // reported as DOut 21.
    LogLine(Logging::INFO, "RobotMaster: Brake activated on DOut %d with delay %d ms", channel + 1, delay);
}

// A missing section turns monitoring off. A section without DInChannel keeps the channel already
// in m_eStopDIn, because the query starts from that value.
void RobotMaster::ReadEStopMonitoring(const XMLElement* robot)
{
    const XMLElement* eStop = robot->FirstChildElement("EStopMonitoring");
    int channel = -1;
    if (eStop != nullptr) {
        channel = m_eStopDIn;
        QueryInt(eStop, "DInChannel", channel);
    }
    if (channel >= 0 && channel < DIGITAL_IO_COUNT) {
        m_eStopDIn = channel;
        LogLine(Logging::INFO, "RobotMaster: EStop monitoring enabled, using DIn %d", channel + 1);
    } else {
        // Negative and too large channels both end as -1. UpdateConfigurationFile writes that -1
        // back, so monitoring also stays off at the next read.
        m_eStopDIn = -1;
    }
}

void RobotMaster::ReadSettings(const XMLElement* robot)
{
    // The section is accepted under two names, with "Velkor" taking precedence if both exist.
    // Warnings name "Velkor" in either case.
    const XMLElement* settings = robot->FirstChildElement("Velkor");
    if (settings == nullptr)
        settings = robot->FirstChildElement("Tamrix");
    // Reset ahead of the early return, so a file without the section ends with debug mode off. The
    // other settings of this method keep their values in that case.
    m_debugMode = false;
    if (settings == nullptr) {
        Log::addWarn("RobotMaster: line \"Velkor\" not found in robot ini file!");
        return;
    }

    bool debugMode = false;
    if (!QueryBool(settings, "DebugMode", debugMode))
        WarnMissingAttribute("DebugMode", "Velkor");
    m_debugMode = debugMode;

    if (const char* port = settings->Attribute("DisplayPort"))
        m_displayPort = port;
    else
        WarnMissingAttribute("DisplayPort", "Velkor");

    // JogBias is optional, so its absence is silent, unlike the other settings here. A value that
    // does not parse or is out of range is reported and m_jogBias stays unchanged.
    if (settings->Attribute("JogBias") != nullptr) {
        int jogBias = 0;
        if (!QueryInt(settings, "JogBias", jogBias))
            Log::addWarn("RobotMaster: Could not parse JogBias value");
        else if (jogBias < MIN_JOG_BIAS || jogBias > MAX_JOG_BIAS)
            LogLine(Logging::WARN, "RobotMaster: JogBias %d is outside %d to %d, the display keeps its dead zone",
                    jogBias, MIN_JOG_BIAS, MAX_JOG_BIAS);
        else
            m_jogBias = jogBias;
    }

    if (const char* button = settings->Attribute("FunctionButtonRefAll")) {
        m_functionButtonRefAll = button;
        LogLine(Logging::INFO, "RobotMaster: FunctionButtonRefAll set to: %s", m_functionButtonRefAll);
    } else {
        Log::addWarn("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, alignmotors)  not found in "
                     "line \"Velkor\" of robot ini file. Preset: refall.");
    }

    // The preset must come before the query, because the query writes straight into the member and
    // a missing attribute has to end as false.
    m_ignoreConsistencyCheck = false;
    if (QueryBool(settings, "IgnoreConsistencyCheck", m_ignoreConsistencyCheck))
        Log::addInfo(m_ignoreConsistencyCheck ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                                              : "RobotMaster: flagIgnoreConsistencyCheck set to false");
    else
        Log::addWarn("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not found in line \"Velkor\" "
                     "of robot ini file! Preset: false");
    // The interpolator holds its own copy of the flag, so both must be updated together; this line
    // runs whether or not the attribute was found.
    m_ipo.flagIgnoreConsistencyCheck = m_ignoreConsistencyCheck;
}

// Settings fall back in two ways. Optimize and SlicingMS return to true and 50 whenever they are
// missing, while look-ahead, generator type and blending distances keep their current values.
void RobotMaster::ReadPathGeneration(const XMLElement* robot)
{
    bool optimize = true;
    int slicing = 50;
    const XMLElement* path = robot->FirstChildElement("PathGeneration");
    if (path != nullptr) {
        if (!QueryBool(path, "Optimize", optimize))
            WarnMissingAttribute("Optimize", "PathGeneration");
        if (!QueryInt(path, "SlicingMS", slicing))
            WarnMissingAttribute("SlicingMS", "PathGeneration");

        // The local copy keeps a rejected number out of the member. Both 0 and MAX_LOOK_AHEAD
        // itself are accepted.
        int lookAhead = m_lookAhead;
        if (!QueryInt(path, "LookAhead", lookAhead))
            WarnMissingAttribute("LookAhead", "PathGeneration");
        else if (lookAhead < 0 || lookAhead > Programs::PathGenerator::MAX_LOOK_AHEAD)
            LogLine(Logging::WARN, "RobotMaster: LookAhead %d in line \"PathGeneration\" is outside 0 to %d, keeping %d",
                    lookAhead, Programs::PathGenerator::MAX_LOOK_AHEAD, m_lookAhead);
        else
            m_lookAhead = lookAhead;

        // The comparison is exact and case-sensitive: only "02Linear" selects the linear
        // generator, and any other text, "02linear" included, selects the joint generator.
        if (const char* generator = path->Attribute("GeneratorType"))
            m_pathGeneratorType = std::strcmp(generator, "02Linear") == 0 ? Programs::IPO::PATHGEN_02_LINEAR
                                                                          : Programs::IPO::PATHGEN_01_JOINT;
        else
            WarnMissingAttribute("GeneratorType", "PathGeneration");

        ReadDistance(path, "SmoothDistCart", m_smoothDistCart);
        ReadDistance(path, "SmoothDistJoint", m_smoothDistJoint);
    } else {
        Log::addWarn("RobotMaster: line \"PathGeneration\" not found in robot ini file!");
    }
    // Written even when the section is missing, so the shared state does not keep values from an
    // earlier read.
    StateSingleton::m_Instance.m_PathOptimize = optimize;
    StateSingleton::m_Instance.m_PathSlicingMS = slicing;
}

void RobotMaster::ReadVelocities(const XMLElement* robot)
{
    // These defaults apply to each attribute separately: a section holding only JogCart="100"
    // gives 100, 45 and 1. Since they are locals, a new read returns to them instead of keeping
    // the previous velocities.
    float jogCart = 200.0f;
    float jogOri = 45.0f;
    float jogJoint = 1.0f;
    if (const XMLElement* velocities = robot->FirstChildElement("Velocities")) {
        ReadFloatSetting(velocities, "JogCart", "Velocities", jogCart);
        ReadFloatSetting(velocities, "JogOri", "Velocities", jogOri);
        ReadFloatSetting(velocities, "JogJoint", "Velocities", jogJoint);
    } else {
        Log::addWarn("RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.");
    }
    // One number from the file serves all the axes of its array.
    m_jogVelocityCart.fill(jogCart);
    m_jogVelocityOri.fill(jogOri);
    m_jogVelocityJoint = jogJoint;
    LogLine(Logging::INFO, "RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f", jogCart, jogOri,
            jogJoint);
}

void RobotMaster::ReadAccelerationJog(const XMLElement* robot)
{
    const XMLElement* jog = robot->FirstChildElement("AccelerationJog");
    if (jog == nullptr) {
        Log::addWarn("RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.");
        return;
    }
    const char* line = "AccelerationJog";
    ReadFloatSetting(jog, "AccelJogJointDegPerSec2", line, m_jogAccelJoint);
    ReadFloatSetting(jog, "FastDecelJogJointDegPerSec2", line, m_jogFastDecelJoint);
    ReadFloatSetting(jog, "AccelJogCartMMPerSec2", line, m_jogAccelCart);
    ReadFloatSetting(jog, "FastDecelJogCartMMPerSec2", line, m_jogFastDecelCart);
    ReadFloatSetting(jog, "AccelJogCartDegPerSec2", line, m_jogAccelOri);
    ReadFloatSetting(jog, "FastDecelJogCartDegPerSec2", line, m_jogFastDecelOri);

    // The general joint values fill every slot first, and the per-joint attributes then replace
    // single slots. The order matters: filling afterwards would wipe those out. With
    // AccelJogJointDegPerSec2 at 30 and AJJA2 at 10, slot 2 gets 10 and the others 30.
    m_jogAccelPerJoint.fill(m_jogAccelJoint);
    m_jogFastDecelPerJoint.fill(m_jogFastDecelJoint);
    static constexpr const char* JOINT_NAMES[JOINT_SLOTS] = {"A0", "A1", "A2", "A3", "A4", "A5", "E0", "E1", "E2"};
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        // Per-joint attributes are optional, so a missing one gives no warning and the slot keeps
        // the general value. The names start at A0, and E0 to E2 fill slots 6 to 8.
        QueryFinite(jog, ("AJJ" + std::string(JOINT_NAMES[j])).c_str(), m_jogAccelPerJoint[j]);
        QueryFinite(jog, ("DJJ" + std::string(JOINT_NAMES[j])).c_str(), m_jogFastDecelPerJoint[j]);
    }

    // Active is read last and does not gate the values above: they are stored even when the
    // mechanism is off, and only the summary line is skipped.
    if (!QueryBool(jog, "Active", m_jogAccelActive))
        WarnMissingAttribute("Active", line);
    if (m_jogAccelActive)
        LogLine(Logging::INFO,
                "RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f [deg/s2], Cart=%.2f/%.2f "
                "[mm/s2], CartOri=%.2f/%.2f [deg/s2]",
                m_jogAccelActive, m_jogAccelJoint, m_jogFastDecelJoint, m_jogAccelCart, m_jogFastDecelCart,
                m_jogAccelOri, m_jogFastDecelOri);
}

void RobotMaster::ReadZeroTorque(const XMLElement* robot)
{
    const XMLElement* zeroTorque = robot->FirstChildElement("ZeroTorque");
    if (zeroTorque == nullptr) {
        Log::addWarn("RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode.");
        return;
    }
    bool any = false;
    for (int n = 1; n <= ZERO_TORQUE_FLAGS; ++n) {
        // Numbering starts at A1 here, so A1 belongs to slot 0, whereas AJJA0 is the name for slot
        // 0 in AccelerationJog. Only "true" in any letter case grants permission; "1" or a missing
        // attribute withdraws it.
        const char* text = zeroTorque->Attribute(("A" + std::to_string(n)).c_str());
        const bool allowed = text != nullptr && StringUtils::ToLower(text) == "true";
        m_zeroTorqueAllowed[n - 1] = allowed;
        any = any || allowed;
    }
    if (!any) {
        Log::addInfo("RobotMaster: Zero Torque not enabled for any joint");
        return;
    }
    std::string line = "RobotMaster: Zero Torque mode enabled for joints:";
    // Prints one digit per joint slot, so permission for A2 alone starts the list with " 0 1 0".
    for (int j = 0; j < JOINT_SLOTS; ++j)
        line += m_zeroTorqueAllowed[j] ? " 1" : " 0";
    Log::addInfo(line);
}

// The section is optional and its absence is silent. Kinematic types not listed here ignore it,
// and a missing length leaves its slot as it was.
void RobotMaster::ReadVariableJoints(const XMLElement* robot)
{
    const XMLElement* variable = robot->FirstChildElement("VariableJoints");
    if (variable == nullptr)
        return;
    // UpdateConfigurationFile reads m_variableJoints under the same mutex, so it cannot save a
    // half-read set of lengths.
    const std::lock_guard lock(m_configFileMutex);
    if (m_kinematicType == "Cartesian2AxisLine") {
        QueryFinite(variable, "LengthX0", m_variableJoints[0]);
        // Slot 2 holds the Z length for each type that has one, though the attribute is LengthZ2
        // here and LengthZ3 for three axes. The writer uses the same pairs, so the two must change
        // together.
        QueryFinite(variable, "LengthZ2", m_variableJoints[2]);
    } else if (m_kinematicType == "Cartesian2AxisPlane") {
        QueryFinite(variable, "LengthX0", m_variableJoints[0]);
        QueryFinite(variable, "LengthY0", m_variableJoints[1]);
    } else if (m_kinematicType == "Cartesian3Axis" || m_kinematicType == "Cartesian") {
        QueryFinite(variable, "LengthX0", m_variableJoints[0]);
        QueryFinite(variable, "LengthY0", m_variableJoints[1]);
        QueryFinite(variable, "LengthZ3", m_variableJoints[2]);
    }
}

// ---------------------------------------------------------------------------
// Writer

void RobotMaster::UpdateConfigurationFile()
{
    // One writer at a time: two rewrites never interleave their load and save.
    const std::lock_guard fileLock(m_configFileMutex);
    // The file is loaded afresh and only the robot master's and kinematic's entries are changed,
    // so other elements in it survive the rewrite.
    const std::string path = m_robotConfigFile;

    tinyxml2::XMLDocument document;
    if (Filesystem::LoadXmlFile(document, path) != tinyxml2::XML_SUCCESS) {
        Log::addError("RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " +
                      path);
        return;
    }
    XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) {
        Log::addError("RobotMaster: line Robot not found in robot configuration file, not updating configuration!");
        return;
    }

    Kinematic::LimitArray limits{};
    unsigned int joints = 0;
    enum class Gantry { None, Line, Plane, ThreeAxis } gantry = Gantry::None;
    {
        // The kinematic is used only inside this block. Limits, joint count and gantry kind are
        // copied out, so the kinematic mutex is free again before the slow printing and file
        // writing. It is taken while the file mutex is held; code needing both must keep that
        // order to avoid a deadlock.
        const std::lock_guard lock(m_kinematicMutex);
        Kinematic::RobotKinematic* kinematic = ConfigurationKinematic();
        kinematic->UpdateConfigurationFile(&document, robot);
        kinematic->GetMinMaxValues(limits);
        joints = kinematic->nrOfJoints;
        // The gantry kind comes from the object's class, not from m_kinematicType as in the
        // reader. For other kinematics it stays None and the lengths are not written.
        if (dynamic_cast<const Kinematic::RobotKinematicCartesian2AxisLine*>(kinematic))
            gantry = Gantry::Line;
        else if (dynamic_cast<const Kinematic::RobotKinematicCartesian2AxisPlane*>(kinematic))
            gantry = Gantry::Plane;
        else if (dynamic_cast<const Kinematic::RobotKinematicCartesian3Axis*>(kinematic))
            gantry = Gantry::ThreeAxis;
    }

    // Read once, so Active and DOutChannel describe the same state even if the member changes
    // meanwhile. Without a brake they become False and -1, which ReadBrake takes as inactive.
    const int brakeOut = m_brakeDOut;
    XMLElement* brake = ChildOrNew(document, robot, "Brake");
    brake->SetAttribute("Active", brakeOut >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", brakeOut);
    brake->SetAttribute("DelayMS", m_brakeDelayMS.load());

    XMLElement* eStop = robot->FirstChildElement("EStopMonitoring");
    if (eStop == nullptr) {
        eStop = document.NewElement("EStopMonitoring");
        // A new section goes directly behind Brake. This relies on brake already being a child of
        // robot, which ChildOrNew guarantees.
        robot->InsertAfterChild(brake, eStop);
    }
    eStop->SetAttribute("DInChannel", m_eStopDIn.load());

    XMLElement* minMax = ChildOrNew(document, robot, "SoftwareMinMax");
    // At most six joints are written, named from A1: with four joints the attributes run from
    // A1Min to A4Max. Attributes for further joints already in the file are left alone.
    for (unsigned int j = 0; j < std::min(joints, 6u); ++j) {
        const std::string name = "A" + std::to_string(j + 1);
        SetNumber(minMax, (name + "Min").c_str(), limits[j][0]);
        SetNumber(minMax, (name + "Max").c_str(), limits[j][1]);
    }

    // Lengths are updated only where the file already has the section; it is never created here.
    if (XMLElement* variable = robot->FirstChildElement("VariableJoints")) {
        if (gantry == Gantry::Line) {
            SetNumber(variable, "LengthX0", m_variableJoints[0]);
            SetNumber(variable, "LengthZ2", m_variableJoints[2]);
        } else if (gantry == Gantry::Plane) {
            SetNumber(variable, "LengthX0", m_variableJoints[0]);
            SetNumber(variable, "LengthY0", m_variableJoints[1]);
        } else if (gantry == Gantry::ThreeAxis) {
            SetNumber(variable, "LengthX0", m_variableJoints[0]);
            SetNumber(variable, "LengthY0", m_variableJoints[1]);
            SetNumber(variable, "LengthZ3", m_variableJoints[2]);
        }
    }

    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the terminating null, which must not end up in the file, hence the minus
    // one. The view points into the printer's buffer, so printer has to outlive the write below.
    const std::string_view content(printer.CStr(), static_cast<std::size_t>(std::max(printer.CStrSize() - 1, 0)));
    // The parser takes some malformed files (text after the root element) that
    // it cannot read again once printed; such a file is left as it is.
    tinyxml2::XMLDocument check;
    // The read-back also requires the Robot element, without which ReadConfigFile would stop with
    // fault 4.
    if (check.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS ||
        check.FirstChildElement("Robot") == nullptr) {
        LogLine(Logging::ERROR, "RobotMaster: robot configuration file %s not updated: the updated file would not "
                                "read back", path);
        return;
    }
    try {
        // A failed write arrives as an exception and ends here. The method returns nothing, so the
        // log line is the only sign callers get.
        Filesystem::WriteFileAtomic(path, content);
    } catch (const std::exception& e) {
        LogLine(Logging::ERROR, "RobotMaster: robot configuration file %s not updated: %s", path, e.what());
        return;
    }
    LogLine(Logging::INFO, "RobotMaster: robot configuration file %s updated", path);
}

// Runs the whole update on the calling thread: the caller waits for both mutexes and the file
// write before this returns.
void RobotMaster::QueueUpdateRobotFile() { UpdateConfigurationFile(); }

void RobotMaster::UpdateConfiguration() {}

} // namespace Velkor
