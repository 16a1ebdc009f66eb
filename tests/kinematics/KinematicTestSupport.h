#pragma once

// Helpers shared by the tests of the kinematic kinds.

#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Matrix44.h"
#include "foundation/StateSingleton.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"
#include "support/LogCapture.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"
#include "support/TestSeed.h"

namespace VelkorTest {

// Fixture: a temp directory and the start values of the process state before
// and after each test.
class KinematicTest : public TempDirTest {
protected:
    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }

    static std::string Reason() { return Velkor::StateSingleton::m_Instance.GetSeriousFailReason(); }
};

// A robot configuration file with every section the articulated arms, the
// SCARA kinds and the planar arm read. attributes: element name -> attribute
// text (for example {"Kinematic", "lx1=\"150\""}); omit: elements left out.
inline std::string ArmRobotIni(const std::map<std::string, std::string>& attributes = {},
                               const std::set<std::string>& omit = {})
{
    return RobotIniWith({"Kinematic", "SoftwareMinMax", "JointVelocities", "JointAccelerations",
                         "JointAccelerationIncs", "CartVelocities", "CartAccelerations", "ManufacturerJointConfig",
                         "SINGULARITIES"},
                        attributes, omit);
}

// A joint array with the given leading values, the rest 0.
inline Velkor::Kinematic::JointArray Joints(std::initializer_list<float> values)
{
    Velkor::Kinematic::JointArray joints{};
    int i = 0;
    for (float v : values)
        joints[i++] = v;
    return joints;
}

// The joints as the kind reports them (user form).
inline Velkor::Kinematic::JointArray UserJoints(const Velkor::Kinematic::RobotKinematic& kin)
{
    Velkor::Kinematic::JointArray joints{};
    kin.GetJoints(joints);
    return joints;
}

// "(a1, a2, ..., a9)" with 9 significant digits, for failure messages.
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

// Column c of a pose (rows 0 to 2): an axis of its rotation, or its translation.
inline DataTypes::Vector3 Column(const DataTypes::Matrix44& m, int c) { return {m(0, c), m(1, c), m(2, c)}; }

// A pose with rotation Rz(a) * Ry(b) * Rx(c) (degrees) and translation t.
inline DataTypes::Matrix44 PoseABC(double a, double b, double c, const DataTypes::Vector3& t)
{
    DataTypes::Matrix44 m;
    m.SetRotationABCDeg(a, b, c);
    m.SetTranslation(t);
    return m;
}

// Sets the tool frame and its inverse.
inline void SetTool(Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Matrix44& toolFrame)
{
    kin.tool.toolFrame = toolFrame;
    kin.tool.inverseToolFrame = toolFrame.Inverse();
}

} // namespace VelkorTest
