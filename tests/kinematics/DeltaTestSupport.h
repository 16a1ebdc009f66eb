#pragma once

// Helpers of the delta robot tests.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace VelkorTest::Delta {

// Seed of a randomized test: VELKOR_TEST_SEED when set, else a fresh one. The
// tests print it on failure (SCOPED_TRACE) so that a draw can be replayed.
inline std::uint32_t Seed()
{
    if (const char* text = std::getenv("VELKOR_TEST_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

inline Velkor::Kinematic::JointArray Joints(std::initializer_list<float> values)
{
    Velkor::Kinematic::JointArray joints{};
    int i = 0;
    for (float v : values)
        joints[i++] = v;
    return joints;
}

inline Velkor::Kinematic::JointArray UserJoints(const Velkor::Kinematic::RobotKinematic& kin)
{
    Velkor::Kinematic::JointArray joints{};
    kin.GetJoints(joints);
    return joints;
}

inline std::string Text(const Velkor::Kinematic::JointArray& joints)
{
    std::ostringstream out;
    out.precision(9);
    out << "(";
    for (int i = 0; i < 9; ++i)
        out << (i ? ", " : "") << joints[i];
    out << ")";
    return out.str();
}

inline std::string Text(const DataTypes::Vector3& v)
{
    std::ostringstream out;
    out.precision(9);
    out << "(" << v.x << ", " << v.y << ", " << v.z << ")";
    return out.str();
}

// Identity rotation, translation p.
inline DataTypes::Matrix44 At(const DataTypes::Vector3& p)
{
    DataTypes::Matrix44 m;
    m.SetTranslation(p);
    return m;
}

// Rotation Rz(a) * Ry(b) * Rx(c) (degrees), translation p.
inline DataTypes::Matrix44 PoseABC(double a, double b, double c, const DataTypes::Vector3& p)
{
    DataTypes::Matrix44 m;
    m.SetRotationABCDeg(a, b, c);
    m.SetTranslation(p);
    return m;
}

inline void SetTool(Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Matrix44& frame)
{
    kin.tool.toolFrame = frame;
    kin.tool.inverseToolFrame = frame.Inverse();
}

inline float Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b) { return (a - b).Length(); }

// A robot configuration file. attributes: element name -> attribute text
// (for example {"Kinematic", "mountZ=\"650\""}); omit: elements left out.
inline std::string RobotIni(std::initializer_list<const char*> elements,
                            const std::map<std::string, std::string>& attributes,
                            const std::set<std::string>& omit)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<Robot>\n";
    for (const char* element : elements) {
        if (omit.count(element))
            continue;
        xml += std::string("  <") + element;
        const auto found = attributes.find(element);
        if (found != attributes.end())
            xml += " " + found->second;
        xml += "/>\n";
    }
    xml += "</Robot>\n";
    return xml;
}

} // namespace VelkorTest::Delta
