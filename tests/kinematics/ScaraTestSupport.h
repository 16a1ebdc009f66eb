#pragma once

// Helpers of the SCARA and planar-arm tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace VelkorTest::Scara {

// A robot configuration file with every section the SCARA kinds and the planar
// arm read. attributes: element name -> attribute text (for example
// {"Kinematic", "hbase=\"250\""}); omit: elements left out.
inline std::string RobotIni(const std::map<std::string, std::string>& attributes = {},
                            const std::set<std::string>& omit = {})
{
    static const char* const elements[] = {"Kinematic",         "SoftwareMinMax",          "JointVelocities",
                                           "JointAccelerations", "JointAccelerationIncs",   "CartVelocities",
                                           "CartAccelerations",  "ManufacturerJointConfig", "SINGULARITIES"};
    std::string xml = "<?xml version=\"1.0\"?>\n<Robot>\n";
    for (const char* element : elements) {
        if (omit.count(element))
            continue;
        const auto found = attributes.find(element);
        xml += std::string("  <") + element;
        if (found != attributes.end())
            xml += " " + found->second;
        xml += "/>\n";
    }
    xml += "</Robot>\n";
    return xml;
}

// Seed of a randomized test: VELKOR_TEST_SEED when set, else a fresh one. The
// tests print it on failure (SCOPED_TRACE) so a failing draw can be replayed.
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

// Difference of two angles in degrees, brought into [-180, 180].
inline double AngleDiff(double a, double b) { return std::remainder(a - b, 360.0); }

inline DataTypes::Vector3 Column(const DataTypes::Matrix44& m, int c) { return {m(0, c), m(1, c), m(2, c)}; }

// A pose with rotation Rz(a) * Ry(b) * Rx(c) (degrees) and translation t.
inline DataTypes::Matrix44 PoseABC(double a, double b, double c, const DataTypes::Vector3& t)
{
    DataTypes::Matrix44 m;
    m.SetRotationABCDeg(a, b, c);
    m.SetTranslation(t);
    return m;
}

// A tool of translation t and rotation Rz(a) * Ry(b) * Rx(c), with its inverse.
inline void SetTool(Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Vector3& t, double a, double b, double c)
{
    kin.tool.toolFrame = PoseABC(a, b, c, t);
    kin.tool.inverseToolFrame = kin.tool.toolFrame.Inverse();
}

inline int Count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const std::string& t : texts)
        n += t == text ? 1 : 0;
    return n;
}

// The stored angles follow the stored pose.
inline void ExpectAnglesFollowPose(const Velkor::Kinematic::RobotKinematic& kin)
{
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
    kin.pose.GetABCDeg(&a, &b, &c);
    EXPECT_EQ(kin.poseA, a);
    EXPECT_EQ(kin.poseB, b);
    EXPECT_EQ(kin.poseC, c);
}

} // namespace VelkorTest::Scara
