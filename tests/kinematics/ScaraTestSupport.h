#pragma once

// Helpers of the SCARA and planar-arm tests.

#include <gtest/gtest.h>

#include <cmath>

#include "KinematicTestSupport.h"
#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace VelkorTest::Scara {

using VelkorTest::ArmRobotIni;
using VelkorTest::Column;
using VelkorTest::Count;
using VelkorTest::Joints;
using VelkorTest::PoseABC;
using VelkorTest::SetTool;
using VelkorTest::Text;
using VelkorTest::UserJoints;

// Difference of two angles in degrees, brought into [-180, 180].
inline double AngleDiff(double a, double b) { return std::remainder(a - b, 360.0); }

// SetPosition of target from the start joints; the joints it gives (user form).
inline Velkor::Kinematic::JointArray Solve(Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Matrix44& target,
                                           Velkor::Kinematic::JointArray start)
{
    kin.SetPosition(target, start);
    return UserJoints(kin);
}

// Slots first to last - 1 of solved are the angles of joints (modulo 360 degrees).
inline void ExpectSameAngles(const Velkor::Kinematic::JointArray& solved, const Velkor::Kinematic::JointArray& joints,
                             int first, int last)
{
    for (int j = first; j < last; ++j)
        EXPECT_NEAR(AngleDiff(solved[j], joints[j]), 0.0, 1e-3) << "A" << j + 1 << " " << Text(solved);
}

// The stored pose stands at the position of target (within 1e-3 mm).
inline void ExpectPositionOf(const Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Matrix44& target)
{
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(kin.pose(r, 3), target(r, 3), 1e-3) << "row " << r;
}

// A tool of translation t and rotation Rz(a) * Ry(b) * Rx(c), with its inverse.
inline void SetTool(Velkor::Kinematic::RobotKinematic& kin, const DataTypes::Vector3& t, double a, double b, double c)
{
    SetTool(kin, PoseABC(a, b, c, t));
}

// The stored angles follow the stored pose.
inline void ExpectAnglesFollowPose(const Velkor::Kinematic::RobotKinematic& kin)
{
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
    kin.pose.GetABCDeg(&a, &b, &c);
    EXPECT_EQ(kin.PoseA(), a);
    EXPECT_EQ(kin.PoseB(), b);
    EXPECT_EQ(kin.PoseC(), c);
}

} // namespace VelkorTest::Scara
