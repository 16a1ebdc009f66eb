#pragma once

// Helpers of the cartesian gantry tests.

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include <tinyxml2.h>

#include "KinematicTestSupport.h"
#include "foundation/Matrix44.h"
#include "foundation/StateSingleton.h"
#include "foundation/Vector3.h"
#include "kinematics/CartesianGantryCore.h"

namespace VelkorTest::Gantry {

using Velkor::Kinematic::JointArray;
using VelkorTest::Contains;
using VelkorTest::Count;
using VelkorTest::Joints;
using VelkorTest::SetTool;
using VelkorTest::Text;
using VelkorTest::UserJoints;

// A robot configuration file with every section the gantries read.
// attributes: element name -> attribute text (for example {"Kinematic",
// "dirA2=\"0 0 1\""}); omit: elements left out.
inline std::string GantryIni(const std::map<std::string, std::string>& attributes = {},
                             const std::set<std::string>& omit = {})
{
    return RobotIniWith({"Kinematic", "SoftwareMinMax", "JointVelocities", "JointAccelerations",
                         "JointAccelerationIncs", "CartVelocities", "CartAccelerations"},
                        attributes, omit);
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

// Fixture: clean process state, a temp directory and Init from a fixture file.
class GantryTest : public VelkorTest::KinematicTest {
protected:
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
