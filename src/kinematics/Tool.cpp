/*
 * Turns a tool file into frames and a motion range, then tracks the gripper value cycle by cycle.
 * Init sets defaults, reads the file and derives both frames and the scale, in that order, because
 * the derived values need what was read. Faults are reported through the shared StateSingleton and
 * do not stop Init. Afterwards SetTargetValue and JogGripper change only the target, Update moves
 * joint after it, and SetHWPosition goes the other way, from a measured position back to joint.
 */
#include "kinematics/Tool.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlFile.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor {

namespace {

// Values of the file's Motion that read the motion range.
bool HasMotionRange(const std::string& motion)
{
    // The comparison is with lower-case text, so motion must have passed ToLower first.
    return motion == "rotationaltwofinger" || motion == "rotational" || motion == "linear";
}

// A channel of the file: 1-based there, 0-based here; 0 and below stay as read.
void ReadChannel(const tinyxml2::XMLElement* element, const char* attribute, int& channel)
{
    int value = 0;
    if (Kinematic::RobotKinematic::QueryIniAttribute(element, attribute, value))
        channel = value > 0 ? value - 1 : value;
}

// std::clamp lets NaN through, so both callers test for a finite value first.
float Clamp100(float value) { return std::clamp(value, 0.0f, 100.0f); }

// The inverse of frame into inverse; false when it has none in floats
// (offsets near the float range), inverse then undefined.
bool InvertFrame(const DataTypes::Matrix44& frame, DataTypes::Matrix44& inverse)
{
    try {
        inverse = frame.Inverse();
    } catch (const std::runtime_error&) {
        return false;
    }
    // A return without an exception is not enough: an overflow in the arithmetic can leave
    // infinities or NaN in the elements.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            if (!std::isfinite(inverse(row, column)))
                return false;
    return true;
}

} // namespace

std::string Tool::ConfigFilePath(const std::string& toolName)
{
    // Joins the parts without testing the name. In std::filesystem an absolute name replaces the
    // path before it and ".." climbs out of the folder, so callers ask LeavesFolder before they
    // open the result.
    return (StateSingleton::m_Instance.m_RootPath / TOOLS_FOLDER / toolName).string();
}

bool Tool::CheckConfigFileExists(const std::string& toolName)
{
    if (toolName.empty() || Filesystem::LeavesFolder(toolName))
        return false;
    Filesystem::ReadStatus status = Filesystem::ReadStatus::Ok;
    // Opening is the test itself; the descriptor has no other use and is closed again, or each
    // successful check would leak one.
    const int fd = Filesystem::OpenRegularFile(ConfigFilePath(toolName), status);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The target starts at 30 with joint at 0 and a step of 3, so ten calls of Update reach it unless
// the file sets another MotionVel. Offsets, channels, motion and interfaceProtocol are left alone.
void Tool::SetInitialValues()
{
    mode = 1;
    busId = 112;
    gearScale = -10.0f;
    gearZero = 210.0f;
    hwPosition = 0.0f;
    scale = 0.0f;
    targetValue = 30.0f;
    joint = 0.0f;
    motionVel = 3.0f;
    motionMin = 0.0f;
    motionMax = 70.0f;
}

void Tool::Fault(const std::string& text, const std::string& reason)
{
    // Fault returns normally, so a caller that must not go on has to return by itself. The reason
    // is stored before the mode changes.
    Log::addError(text);
    StateSingleton::SetSeriousFailReason(reason);
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
}

void Tool::Init(const std::string& toolName)
{
    name = toolName;
    SetInitialValues();
    const std::string path = ConfigFilePath(toolName);
    if (Filesystem::LeavesFolder(toolName)) {
        // Tool files are read from the tools folder only.
        Log::instance()->addInternal(Logging::INFO, "Tool: reading ini file \"%s\"", path);
        Fault("Tool: could not find tool ini file: " + path, "41 Tool Ini file not found");
    } else {
        ReadConfigFile(path);
    }

    // The file's OffsetA turns about x and OffsetC about z: reversed against the A, B, C of poses.
    toolFrame = DataTypes::Matrix44();
    toolFrame.SetRotationABCDeg(offsets[5], offsets[4], offsets[3]);
    toolFrame.SetTranslation(offsets[0], offsets[1], offsets[2]);
    if (!InvertFrame(toolFrame, inverseToolFrame)) {
        // Offsets so large that the frame has no inverse in floats: a fault
        // of the file (42), frames identity; the tool would turn every pose
        // into infinities.
        Fault("Tool: offsets of tool ini file out of range: " + path, "42 Tool Ini file not valid");
        // Cleared together with the frames, so that offsets, frames and the log line below agree.
        offsets = {};
        toolFrame = DataTypes::Matrix44();
        inverseToolFrame = DataTypes::Matrix44();
    }
    // In double: a range as wide as floats reach still has a finite scale.
    scale = static_cast<float>((static_cast<double>(motionMax) - static_cast<double>(motionMin)) / 100.0);
    Log::instance()->addInternal(Logging::INFO,
                                 "   Offsets: x: %.1lf  y: %.1lf  z: %.1lf  -   a: %.1lf  b: %.1lf  c: %.1lf",
                                 static_cast<double>(offsets[0]), static_cast<double>(offsets[1]),
                                 static_cast<double>(offsets[2]), static_cast<double>(offsets[3]),
                                 static_cast<double>(offsets[4]), static_cast<double>(offsets[5]));
    if (motion == "rotationaltwofinger")
        Log::instance()->addInternal(Logging::INFO,
                                     "  RotationalTwoFinger : motionVel %.1lf - motionMin %.1lf - motionMax %.1lf",
                                     static_cast<double>(motionVel), static_cast<double>(motionMin),
                                     static_cast<double>(motionMax));
}

void Tool::InitEmpty()
{
    SetInitialValues();
    toolFrame = DataTypes::Matrix44();
    inverseToolFrame = toolFrame.Inverse();
    // With scale 0, Update keeps the hardware position at motionMin, here 0, however far joint
    // moves, and SetHWPosition leaves joint and target alone.
    scale = 0.0f;
    Log::addInfo("   Offsets: x: 0.0  y: 0.0  z: 0.0  -  a: 0.0  b: 0.0  c: 0.0");
}

void Tool::ReadConfigFile(const std::string& path)
{
    Log::instance()->addInternal(Logging::INFO, "Tool: reading ini file \"%s\"", path);
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(doc, path);
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED) {
        Fault("Tool: could not find tool ini file: " + path, "41 Tool Ini file not found");
        return;
    }
    if (loaded != tinyxml2::XML_SUCCESS) {
        Fault("Tool: could not read tool ini file XML code correctly: " + path, "42 Tool Ini file not valid");
        return;
    }

    const tinyxml2::XMLElement* root = doc.FirstChildElement("Tool");
    if (root == nullptr) {
        Fault("Tool: line \"Tool\" not found in tool ini file!", "43 Tool Ini file not complete");
        return;
    }
    const tinyxml2::XMLElement* offset = root->FirstChildElement("OFFSET");
    if (offset == nullptr) {
        Fault("Tool: line \"OFFSET\" not found in .ini file!", "44 Tool Ini file not complete");
        return;
    }
    static constexpr const char* OFFSET_NAMES[6] = {"OffsetX", "OffsetY", "OffsetZ", "OffsetA", "OffsetB", "OffsetC"};
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Starts at 0 on each pass, so an absent offset becomes 0, whereas absent motion and bus
        // attributes keep the values they had.
        float value = 0.0f;
        Kinematic::RobotKinematic::QueryIniAttribute(offset, OFFSET_NAMES[i], value);
        offsets[i] = value;
    }

    const tinyxml2::XMLElement* kinematic = root->FirstChildElement("KINEMATIC");
    if (kinematic == nullptr) {
        Fault("Tool: line \"KINEMATIC\" not found in ini file!", "45 Tool Ini file not complete");
        return;
    }
    const char* motionText = kinematic->Attribute("Motion");
    if (motionText == nullptr) {
        motion = "none";
        Fault("Tool: attribute \"Motion\" not found in line \"Kinematic\" of tool file!",
              "46 Tool Ini file not complete");
        return;
    }
    motion = StringUtils::ToLower(motionText);
    if (HasMotionRange(motion)) {
        Kinematic::RobotKinematic::QueryIniAttribute(kinematic, "MotionMin", motionMin);
        Kinematic::RobotKinematic::QueryIniAttribute(kinematic, "MotionMax", motionMax);
    }
    // DIGITAL serves here as a motion kind, not a protocol; such a tool takes a velocity from the
    // file but keeps the default range.
    if (HasMotionRange(motion) || motion == DIGITAL)
        Kinematic::RobotKinematic::QueryIniAttribute(kinematic, "MotionVel", motionVel);

    const tinyxml2::XMLElement* interface = root->FirstChildElement("INTERFACE");
    if (interface == nullptr) {
        Fault("Tool: line \"INTERFACE\" not found in ini file!", "47 Tool Ini file not complete");
        return;
    }
    const char* protocolText = interface->Attribute("Protocol");
    if (protocolText == nullptr) {
        interfaceProtocol = "none";
        Fault("Tool: attribute \"Protocol\" not found in line \"INTERFACE\" of tool file!",
              "48 Tool Ini file not complete");
        return;
    }
    interfaceProtocol = StringUtils::ToLower(protocolText);
    if (interfaceProtocol == BUS) {
        Kinematic::RobotKinematic::QueryIniAttribute(interface, "BusID", busId);
        Kinematic::RobotKinematic::QueryIniAttribute(interface, "GearScale", gearScale);
        Kinematic::RobotKinematic::QueryIniAttribute(interface, "GearZero", gearZero);
    } else if (interfaceProtocol == DIGITAL) {
        ReadChannel(interface, "ChannelEnable", channelEnable);
        ReadChannel(interface, "ChannelOpenClose", channelOpenClose);
    }
}

void Tool::SetTargetValue(float value)
{
    if (std::isfinite(value))
        targetValue = Clamp100(value);
}

void Tool::Update()
{
    const float d = targetValue - joint;
    // The step's size only: a negative velocity in the file moves towards the target as well.
    const float step = std::fabs(motionVel);
    // Landing on the target when less than a step remains prevents swinging around it: from 28
    // towards 30 with step 3, joint becomes 30, not 31.
    if (step > std::fabs(d))
        joint = targetValue;
    else if (d > 0.0f)
        joint += step;
    else if (d < 0.0f)
        joint -= step;
    UpdateNoVel();
}

void Tool::UpdateNoVel()
{
    // In double, so that min + scale × value stays within the range even
    // where the range spans nearly all floats; rounding is clamped.
    const double position = static_cast<double>(motionMin) + static_cast<double>(scale) * static_cast<double>(joint);
    constexpr double LIMIT = std::numeric_limits<float>::max();
    // With a range of 0 to 70 and joint at 50 the result is 35. The clamp comes before the cast
    // because a double outside the float range has no valid conversion.
    hwPosition = static_cast<float>(std::clamp(position, -LIMIT, LIMIT));
}

void Tool::SetHWPosition(float position)
{
    if (!std::isfinite(position))
        return;
    hwPosition = position;
    // Reverses UpdateNoVel: 35 in a range of 0 to 70 gives 50. The condition rules out a division
    // by zero after InitEmpty and also skips reversed ranges. The target is set to the same value
    // so that the next Update does not move away from the measured position.
    if (scale > 0.0f) {
        joint = (position - motionMin) / scale;
        targetValue = joint;
    }
}

void Tool::JogGripper(float jog)
{
    // Counts from the target, not from joint, so repeated jogs add up while joint lags behind:
    // target 30, velocity 3 and jog 2 give 36. The sum is tested before clamping because an
    // overflow to infinity would otherwise become 100.
    const float target = motionVel * jog + targetValue;
    if (std::isfinite(target))
        targetValue = Clamp100(target);
}

} // namespace Velkor
