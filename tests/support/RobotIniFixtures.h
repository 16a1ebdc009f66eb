#pragma once

// Robot configuration files for the kinematic kinds, shared by the kinds'
// tests and the cross-kind tests. Header-only text builders: no subsystem is
// linked.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace VelkorTest {

// The lines "  <Name attributes/>" of the given empty elements, in their
// order. attributes: element name -> attribute text (for example
// {"Kinematic", "lz0=\"100\""}); omit: elements left out.
inline std::string RobotIniElementLines(const std::vector<std::string>& elements,
                                        const std::map<std::string, std::string>& attributes,
                                        const std::set<std::string>& omit)
{
    std::string lines;
    for (const std::string& element : elements) {
        if (omit.count(element))
            continue;
        const auto found = attributes.find(element);
        const bool given = found != attributes.end() && !found->second.empty();
        lines += "  <" + element + (given ? " " + found->second : std::string()) + "/>\n";
    }
    return lines;
}

// A robot configuration file holding just the given empty elements, for a
// kind's own tests (attributes and omit as above).
inline std::string RobotIniWith(const std::vector<std::string>& elements,
                                const std::map<std::string, std::string>& attributes = {},
                                const std::set<std::string>& omit = {})
{
    return "<?xml version=\"1.0\"?>\n<Robot>\n" + RobotIniElementLines(elements, attributes, omit) + "</Robot>\n";
}

// The robot master's own sections of the robot configuration file.
inline const std::vector<std::string>& RobotIniMasterSections()
{
    static const std::vector<std::string> sections = {"Brake",        "EStopMonitoring", "Velkor",
                                                      "Tamrix",       "PathGeneration",  "Velocities",
                                                      "AccelerationJog", "ZeroTorque",   "VariableJoints"};
    return sections;
}

// A robot configuration file with every section a kinematic kind may read:
// Kinematic, Linkage, SoftwareMinMax, the velocity sections (all nine slots),
// ManufacturerJointConfig, SINGULARITIES and BusConfiguration > Joints.
// Sections without given attributes are empty, so every kind keeps the
// defaults its Init sets. attributes: element name -> attribute text (for
// example {"Kinematic", "lz0=\"100\""}, {"Joints", "NrOfJoints=\"2\""});
// omit: elements left out ("BusConfiguration" drops "Joints" as well).
// Given only when named in attributes (an empty text gives the bare element):
// the attributes of BusConfiguration itself (Protocol, CycleTimeMS, ...), its
// joint elements "Joint0" to "Joint8", and the robot master's sections
// (RobotIniMasterSections()), which follow the kinematic ones.
inline std::string RobotIniText(const std::map<std::string, std::string>& attributes = {},
                                const std::set<std::string>& omit = {})
{
    std::map<std::string, std::string> given = {
        {"JointVelocities", "A1=\"90\" A2=\"91\" A3=\"92\" A4=\"93\" A5=\"94\" A6=\"95\" A7=\"96\" A8=\"97\" A9=\"98\""},
        {"JointAccelerations",
         "A1=\"500\" A2=\"501\" A3=\"502\" A4=\"503\" A5=\"504\" A6=\"505\" A7=\"506\" A8=\"507\" A9=\"508\""},
        {"JointAccelerationIncs",
         "A1=\"900\" A2=\"901\" A3=\"902\" A4=\"903\" A5=\"904\" A6=\"905\" A7=\"906\" A8=\"907\" A9=\"908\""},
        {"CartVelocities", "VelTrans=\"250\" VelOri=\"90\""},
        {"CartAccelerations", "AccLin=\"1500\" AccLinInc=\"4500\" AccOri=\"800\" AccOriInc=\"2400\""},
    };
    for (const auto& [element, text] : attributes)
        given[element] = text;
    std::string xml = "<?xml version=\"1.0\"?>\n<Robot>\n";
    xml += RobotIniElementLines({"Kinematic", "Linkage", "SoftwareMinMax", "JointVelocities", "JointAccelerations",
                                 "JointAccelerationIncs", "CartVelocities", "CartAccelerations",
                                 "ManufacturerJointConfig", "SINGULARITIES"},
                                given, omit);
    // Lines of the elements named in attributes only.
    auto givenLines = [&](const std::vector<std::string>& names, const std::string& indent) {
        std::string lines;
        for (const std::string& name : names)
            if (attributes.count(name) && !omit.count(name))
                lines += indent + RobotIniElementLines({name}, given, {});
        return lines;
    };
    xml += givenLines(RobotIniMasterSections(), "");
    if (!omit.count("BusConfiguration")) {
        const auto bus = attributes.find("BusConfiguration");
        const bool busGiven = bus != attributes.end() && !bus->second.empty();
        xml += "  <BusConfiguration" + (busGiven ? " " + bus->second : std::string()) + ">\n";
        if (!omit.count("Joints"))
            xml += "  " + RobotIniElementLines({"Joints"}, given, {});
        xml += givenLines({"Joint0", "Joint1", "Joint2", "Joint3", "Joint4", "Joint5", "Joint6", "Joint7", "Joint8"},
                          "  ");
        xml += "  </BusConfiguration>\n";
    }
    xml += "</Robot>\n";
    return xml;
}

// The attributes (for RobotIniText) of a robot that initialises: its
// Kinematic type, BusConfiguration with Protocol and CycleTimeMS, and Joints
// with the elements Joint0.. of that many joints (identifiers 16, 32, ...).
inline std::map<std::string, std::string> RobotIniBusAttributes(const std::string& type, int joints,
                                                                const std::string& protocol = "KelmCANV2",
                                                                int cycleTimeMs = 10)
{
    std::map<std::string, std::string> attributes = {
        {"Kinematic", "Type=\"" + type + "\""},
        {"BusConfiguration", "Protocol=\"" + protocol + "\" CycleTimeMS=\"" + std::to_string(cycleTimeMs) + "\""},
        {"Joints", "NrOfJoints=\"" + std::to_string(joints) + "\""},
    };
    for (int j = 0; j < joints; ++j)
        attributes["Joint" + std::to_string(j)] = "ID=\"" + std::to_string(16 * (j + 1)) + "\"";
    return attributes;
}

// One configuration per kinematic case: the kind's type text of the robot
// master's factory and the Kinematic attributes that select a variant.
struct KinematicFixture {
    std::string label;               // unique name of the case, also a file name
    std::string type;                // kinematic type text
    std::string kinematicAttributes; // attributes of Kinematic
};

// The seventeen kinds, the ones with variants once per variant.
inline const std::vector<KinematicFixture>& KinematicFixtures()
{
    static const std::vector<KinematicFixture> fixtures = {
        {"ArticulatedArm6Axis", "ArticulatedArm6Axis", ""},
        {"ArticulatedArm5Axis", "ArticulatedArm5Axis", ""},
        {"ArticulatedArm5AxisType2", "ArticulatedArm5Axis", "WristRedundancyHandling=\"type2\""},
        {"ArticulatedArm4Axis", "ArticulatedArm4Axis", ""},
        {"SCARARRR", "SCARA-RRR", ""},
        {"SCARARRLR", "SCARA-RRLR", "FourthAxis=\"false\""},
        {"SCARARRLRWithA4", "SCARA-RRLR", "FourthAxis=\"true\""},
        {"SCARALRRR", "SCARA-LRRR", "FourthAxis=\"false\""},
        {"SCARALRRRWithA4", "SCARA-LRRR", "FourthAxis=\"true\""},
        {"3AxisPlane", "Cartesian3AxisPlane", ""},
        {"Cartesian3Axis", "Cartesian3Axis", ""},
        {"Cartesian1Axis", "Cartesian1Axis", ""},
        {"Cartesian2AxisLine", "Cartesian2AxisLine", "dirA2=\"0 0 1\""}, // the default dirA2 is the fixed column
        {"Cartesian2AxisPlane", "Cartesian2AxisPlane", ""},
        {"Delta", "Delta", ""},
        {"DeltaLinear", "DeltaLinear", ""},
        {"Delta2Linear", "Delta2Linear", ""},
        {"DaxonKid", "DaxonKid", ""},
        {"SeparateJointsLinear", "SeparateJointsLinear", ""},
        {"SeparateJointsRotational", "SeparateJointsRotational", ""},
    };
    return fixtures;
}

// The configuration file text of a fixture.
inline std::string RobotIniText(const KinematicFixture& fixture)
{
    std::map<std::string, std::string> attributes;
    if (!fixture.kinematicAttributes.empty())
        attributes["Kinematic"] = fixture.kinematicAttributes;
    return RobotIniText(attributes);
}

} // namespace VelkorTest
