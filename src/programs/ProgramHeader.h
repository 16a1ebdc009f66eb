#pragma once

#include <string>

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

namespace Velkor::Programs {

// The robot information of a program file's Header element, as the PC
// programming software writes it, and the rules that decide whether a program
// fits the robot. All attributes are optional.
class ProgramHeader {
public:
    // The program format version this controller reads.
    static constexpr int VERSION = 14;

    // Reads "Software", "RobotType", "RobotName", "GripperType" (missing:
    // empty) and "VelocitySetting" (missing: -1; else the decimal integer at
    // the start of the text, 0 when there is none). The version is the number
    // after the first "V902-" in "Software"; without one it counts as VERSION.
    explicit ProgramHeader(const tinyxml2::XMLElement& header);

    // A robot type compared by its last path element: '\' counts as '/'.
    static std::string ReducedType(std::string type);

    // True when the header names no robot, type or gripper and no velocity setting.
    bool IsWithoutRobotInformation() const;

    // The first rule that refuses the program on this robot (robotType
    // reduced): its display text and exception text; both empty when the
    // program fits.
    void Decide(const std::string& robotName, const std::string& robotType, const std::string& gripper,
                int velocitySetting, std::string& display, std::string& refusal) const;

    std::string software;
    std::string robotType; // as written
    std::string robotName;
    std::string gripper;
    int velocitySetting = -1;
    int version = VERSION;
    bool versionUnreadable = false; // "V902-" without a number after it
};

} // namespace Velkor::Programs
