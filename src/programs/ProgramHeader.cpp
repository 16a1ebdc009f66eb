/*
 * Copies the Header element's attributes into plain fields and judges from them whether a program
 * fits a given robot. The constructor does all the reading; Decide works only on the stored fields
 * and on the robot data passed in. An empty name, type or gripper, or a negative velocity setting,
 * puts no condition on the robot. The first rule that refuses supplies both texts.
 */
#include "programs/ProgramHeader.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <tinyxml2.h>

namespace Velkor::Programs {

namespace {

std::string Text(const tinyxml2::XMLElement& header, const char* name)
{
    const char* text = header.Attribute(name);
    return text != nullptr ? text : "";
}

// The decimal integer at the start of text, as printf's "%d" reads it
// (leading blanks, a sign, digits), saturated to int; false without digits.
bool LeadingInt(const char* text, int& value)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    // The magnitude is capped at 2^32 after each digit, so at most 2^32 * 10 + 9 is ever formed
    // and a text of any length cannot overflow. The cap lies beyond both int limits, so the clamp
    // still saturates.
    long long magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        magnitude = std::min<long long>(magnitude * 10 + (*text - '0'), 1LL << 32);
    const long long signedValue = negative ? -magnitude : magnitude;
    value = static_cast<int>(std::clamp<long long>(signedValue, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
    return true;
}

} // namespace

ProgramHeader::ProgramHeader(const tinyxml2::XMLElement& header)
    : software(Text(header, "Software")), robotType(Text(header, "RobotType")), robotName(Text(header, "RobotName")),
      gripper(Text(header, "GripperType"))
{
    if (const char* setting = header.Attribute("VelocitySetting")) {
        // Set to 0 first because LeadingInt leaves its output alone when it finds no digits.
        velocitySetting = 0;
        LeadingInt(setting, velocitySetting);
    }
    const std::string marker = "V902-";
    // From "V902-12-003" the number read is 12, as reading stops at the next dash. Without digits
    // version keeps VERSION, so Decide does not refuse the program for its version.
    const std::size_t at = software.find(marker);
    if (at != std::string::npos && !LeadingInt(software.c_str() + at + marker.size(), version))
        versionUnreadable = true;
}

std::string ProgramHeader::ReducedType(std::string type)
{
    std::replace(type.begin(), type.end(), '\\', '/');
    // "Arms\Six/R5" gives "R5"; a type ending in a slash gives an empty text, which Decide takes
    // as no type named.
    const std::size_t slash = type.rfind('/');
    return slash == std::string::npos ? type : type.substr(slash + 1);
}

bool ProgramHeader::IsWithoutRobotInformation() const
{
    return robotName.empty() && robotType.empty() && gripper.empty() && velocitySetting < 0;
}

void ProgramHeader::Decide(const std::string& robotNameOfRobot, const std::string& robotTypeOfRobot,
                           const std::string& gripperOfRobot, int velocitySettingOfRobot, std::string& display,
                           std::string& refusal) const
{
    const std::string reducedType = ReducedType(robotType);
    const bool robotMatches = (robotName.empty() || robotName == robotNameOfRobot) &&
                              (reducedType.empty() || reducedType == robotTypeOfRobot);
    const bool gripperMatches = gripper.empty() || gripper == gripperOfRobot;
    const bool velocityDiffers = velocitySetting >= 0 && velocitySetting != velocitySettingOfRobot;
    const bool versionMatches = version == VERSION;
    const std::string differentRobot = "Consistency check failed: program was created for a different robot type!";

    display.clear();
    refusal.clear();
    // When several rules fail, the branch order picks the text: a wrong version outranks a wrong
    // robot, that outranks a wrong velocity setting, and the gripper comes last.
    if (velocityDiffers && versionMatches && robotMatches) {
        display = "Error: prog uses wrong config";
        refusal = "Consistency check failed: program was created for a different velocity/voltage setting!";
    } else if (velocityDiffers && versionMatches) {
        display = "Error: prog for different robot";
        refusal = differentRobot;
    } else if (!versionMatches) {
        display = "Error: wrong program version";
        refusal = std::string("Version check failed: program was created with ") +
                  (version < VERSION ? "older" : "newer") + " version of Quenda/Zirbo (need V" +
                  std::to_string(VERSION) + "-XXX)";
    } else if (!robotMatches) {
        display = "Error: prog for different robot";
        refusal = differentRobot;
    } else if (!gripperMatches) {
        display = "Error: prog uses wrong gripper";
        refusal = "Consistency check failed: program was created for a different gripper type!";
    }
}

} // namespace Velkor::Programs
