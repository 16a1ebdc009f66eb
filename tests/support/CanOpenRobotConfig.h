#pragma once

// A CANopen robot configuration for tests. Header-only, without GoogleTest.

#include <string>

namespace VelkorTest {

// The CANopen sections of a robot configuration (BusConfiguration, Joints,
// Joint0.., Referencing) without the XML declaration and <Robot>: joint j has
// node ID j + 1, GearScale 1000 and GearZero 500. busAttributes are written
// into BusConfiguration after Protocol.
inline std::string CanOpenRobotSections(int joints = 6, const std::string& busAttributes =
                                                            "CycleTimeMS=\"4\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\"",
                                        const std::string& protocol = "CANopen")
{
    std::string xml = "  <BusConfiguration Protocol=\"" + protocol + "\" " + busAttributes + ">\n"
                      "    <Joints NrOfJoints=\"" + std::to_string(joints) + "\"/>\n";
    for (int j = 0; j < joints; ++j)
        xml += "    <Joint" + std::to_string(j) + " ID=\"" + std::to_string(j + 1) +
               "\" GearScale=\"1000\" GearZero=\"500\"/>\n";
    return xml + "  </BusConfiguration>\n  <Referencing Mandatory=\"true\"/>\n";
}

// A whole robot configuration file with just those sections.
inline std::string CanOpenConfigXml(int joints = 6, const std::string& busAttributes =
                                                        "CycleTimeMS=\"4\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\"")
{
    return "<?xml version=\"1.0\"?>\n<Robot>\n" + CanOpenRobotSections(joints, busAttributes) + "</Robot>\n";
}

} // namespace VelkorTest
