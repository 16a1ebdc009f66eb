#pragma once

// Helpers of the cartesian gantry tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "LogCapture.h"
#include "foundation/Matrix44.h"
#include "foundation/StateSingleton.h"
#include "foundation/Vector3.h"
#include "kinematics/CartesianGantryCore.h"
#include "support/TempDir.h"

namespace VelkorTest::Gantry {

using Velkor::Kinematic::JointArray;

// A robot configuration file with every section the gantries read.
// attributes: element name -> attribute text (for example {"Kinematic",
// "dirA2=\"0 0 1\""}); omit: elements left out.
inline std::string GantryIni(const std::map<std::string, std::string>& attributes = {},
                             const std::set<std::string>& omit = {})
{
    static const char* const elements[] = {"Kinematic",          "SoftwareMinMax",        "JointVelocities",
                                           "JointAccelerations", "JointAccelerationIncs", "CartVelocities",
                                           "CartAccelerations"};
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

// Seed of a randomized test: VELKOR_TEST_SEED when set, else a fresh one.
inline std::uint32_t Seed()
{
    if (const char* text = std::getenv("VELKOR_TEST_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

inline JointArray Joints(std::initializer_list<float> values)
{
    JointArray joints{};
    int i = 0;
    for (float v : values)
        joints[i++] = v;
    return joints;
}

inline JointArray UserJoints(const Velkor::Kinematic::RobotKinematic& kin)
{
    JointArray joints{};
    kin.GetJoints(joints);
    return joints;
}

inline std::string Text(const JointArray& joints)
{
    std::ostringstream out;
    out.precision(9);
    out << "(";
    for (int i = 0; i < 9; ++i)
        out << (i ? ", " : "") << joints[i];
    out << ")";
    return out.str();
}

// Pose with rotation A, B, C (degrees) and translation t.
inline DataTypes::Matrix44 Pose(float x, float y, float z, double a = 0.0, double b = 0.0, double c = 180.0)
{
    DataTypes::Matrix44 m;
    m.SetRotationABCDeg(a, b, c);
    m.SetTranslation(x, y, z);
    return m;
}

// The tool-down rotation with translation (x, y, z), set exactly.
inline DataTypes::Matrix44 ToolDown(float x, float y, float z)
{
    DataTypes::Matrix44 m;
    m(1, 1) = -1.0f;
    m(2, 2) = -1.0f;
    m.SetTranslation(x, y, z);
    return m;
}

inline void SetTool(Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Matrix44& toolFrame)
{
    kin.tool.toolFrame = toolFrame;
    kin.tool.inverseToolFrame = toolFrame.Inverse();
}

inline ::testing::AssertionResult TranslationNear(const DataTypes::Matrix44& m, float x, float y, float z,
                                                  float tolerance = 1e-3f)
{
    const DataTypes::Vector3 t = m.GetTranslation();
    if (std::fabs(t.x - x) <= tolerance && std::fabs(t.y - y) <= tolerance && std::fabs(t.z - z) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "translation " << t.ToString() << ", expected (" << x << ", " << y << ", "
                                         << z << ")";
}

inline ::testing::AssertionResult JointsNear(const Velkor::Kinematic::RobotKinematic& kin,
                                             std::initializer_list<float> expected, float tolerance = 1e-3f)
{
    const JointArray actual = UserJoints(kin);
    int i = 0;
    for (float v : expected) {
        if (!(std::fabs(actual[i] - v) <= tolerance))
            return ::testing::AssertionFailure() << "joints " << Text(actual) << ", slot " << i << " expected " << v;
        ++i;
    }
    return ::testing::AssertionSuccess();
}

inline int Count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const std::string& t : texts)
        n += t == text ? 1 : 0;
    return n;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) { return Count(texts, text) > 0; }

// Fixture: clean process state, a temp directory and Init from a fixture file.
class GantryTest : public VelkorTest::TempDirTest {
protected:
    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }

    // Init from a file written with GantryIni(attributes, omit); cycle 4 ms.
    void InitFrom(Velkor::Kinematic::CartesianGantryCore& kin,
                  const std::map<std::string, std::string>& attributes = {}, const std::set<std::string>& omit = {})
    {
        kin.Init("Robo", "Gantry", IniPath(attributes, omit), 0);
        kin.cycleTimeMs = 4.0;
    }

    std::string IniPath(const std::map<std::string, std::string>& attributes = {},
                        const std::set<std::string>& omit = {})
    {
        return tmp.Write("robot" + std::to_string(++m_Files) + ".xml", GantryIni(attributes, omit)).string();
    }

    static std::string Reason() { return Velkor::StateSingleton::m_Instance.GetSeriousFailReason(); }
    static bool SeriousFail()
    {
        return Velkor::StateSingleton::m_Instance.m_OperationMode.load() == Velkor::operationMode::SeriousFail;
    }

private:
    int m_Files = 0;
};

// The printed text of a document, to compare before and after.
inline std::string Print(tinyxml2::XMLDocument& doc)
{
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

} // namespace VelkorTest::Gantry
