/*
 * Gives the delta robot tests the shared kinematic helpers under short names and adds vector text,
 * a translation-only pose and a point distance.
 */
#pragma once

// Helpers of the delta robot tests.

#include <sstream>
#include <string>

#include "KinematicTestSupport.h"
#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace VelkorTest::Delta {

using VelkorTest::Contains;
using VelkorTest::Count;
using VelkorTest::Joints;
using VelkorTest::PoseABC;
using VelkorTest::RobotIniWith;
using VelkorTest::SetTool;
using VelkorTest::Text;
using VelkorTest::UserJoints;

inline std::string Text(const DataTypes::Vector3& v)
{
    std::ostringstream out;
    // Nine significant digits tell any two distinct floats apart; the stream's default of six does
    // not.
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

inline float Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b) { return (a - b).Length(); }

} // namespace VelkorTest::Delta
