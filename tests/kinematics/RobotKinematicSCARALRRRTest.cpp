/*
 * Checks the SCARA kinematic, a lift followed by two or three turning joints, by running it both
 * ways: SetJoints yields a pose, that pose becomes the target, and SetPosition or Solve has to
 * find the same joints again. Fixed geometric values back this up, since an error shared by both
 * directions would cancel out in a round trip. Further tests cover the folded arm, the state kept
 * after a failed SetPosition, and reading the robot file. Geometry is set before SetJoints because
 * the pose depends on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ScaraTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicSCARALRRR.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Scara;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using Scara = RobotKinematicSCARALRRR;

class RobotKinematicSCARALRRRTest : public VelkorTest::KinematicTest {
protected:
    // Default geometry, identity tool, zero offsets, wide limits.
    static void ZeroOffsets(Scara& kin, bool fourth)
    {
        kin.brandTrafoJointOffsets.fill(0.0f);
        // fourthAxis and nrOfJoints have to agree, so they are set together. The constructor's 90
        // on A3 is cleared above, so an A3 of 60 is the geometric elbow angle.
        kin.fourthAxis = fourth;
        kin.nrOfJoints = fourth ? 4 : 3;
        kin.cycleTimeMs = 4.0;
    }

    // Flange pointing straight down, its x axis at directionDeg, at p.
    static Matrix44 Down(double directionDeg, const Vector3& p) { return PoseABC(directionDeg, 0.0, 180.0, p); }
};

TEST_F(RobotKinematicSCARALRRRTest, ThreeJointsForwardAndBack)
{
    Scara kin;
    ZeroOffsets(kin, false);
    kin.SetJoints(Joints({50, 10, 60}), true);
    // x = 70 + 120 cos 10 + 100 cos 70 = 222.379, y = 120 sin 10 + 100 sin 70 = 114.807 and z =
    // 200 + 50. The last link points at 10 + 60 = 70 degrees; radius3 plays no part without the
    // fourth joint.
    EXPECT_NEAR(kin.pose(0, 3), 222.379f, 1e-3);
    EXPECT_NEAR(kin.pose(1, 3), 114.807f, 1e-3);
    EXPECT_NEAR(kin.pose(2, 3), 250.0f, 1e-3);
    const Vector3 z = Column(kin.pose, 2);
    EXPECT_NEAR(z.x, 0.0f, 1e-5);
    EXPECT_NEAR(z.y, 0.0f, 1e-5);
    EXPECT_NEAR(z.z, -1.0f, 1e-6);
    // The flange's x axis points along the last link.
    EXPECT_NEAR(kin.pose(0, 0), std::cos(70.0 * M_PI / 180.0), 1e-5);
    EXPECT_NEAR(kin.pose(1, 0), std::sin(70.0 * M_PI / 180.0), 1e-5);

    JointArray seed{};
    const Matrix44 target = kin.pose;
    // The same point can also be reached with A2 near 64 and A3 = -60, so the result pins down the
    // elbow side as well as the position.
    kin.SetPosition(target, seed);
    const JointArray result = UserJoints(kin);
    const JointArray expected = Joints({50, 10, 60, 0});
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(result[j], expected[j], 1e-3) << Text(result);
    EXPECT_EQ(result[3], 0.0f);
    EXPECT_TRUE(kin.pose.Equals(target, 0.0f));
}

TEST_F(RobotKinematicSCARALRRRTest, FourthJointRoundTrips)
{
    struct Geometry {
        float radius3, distz1, distz2, distz3;
    };
    const Geometry geometries[] = {{30.0f, 15.0f, -25.0f, -60.0f}, {45.0f, -10.0f, 5.0f, 35.0f}};
    const JointArray table[] = {
        Joints({0, 0, 90, 0}),      Joints({50, 10, 60, 30}),    Joints({-80, -120, -45, 170}),
        Joints({120, 150, 100, -170}), Joints({10, -30, -150, 90}), Joints({-5, 175, 40, -100}),
    };
    for (const Geometry& g : geometries) {
        for (const JointArray& joints : table) {
            SCOPED_TRACE(Text(joints) + " radius3 " + std::to_string(g.radius3));
            Scara kin;
            ZeroOffsets(kin, true);
            kin.radius3 = g.radius3;
            kin.distz1 = g.distz1;
            kin.distz2 = g.distz2;
            kin.distz3 = g.distz3;
            kin.SetJoints(joints, true);
            // The height is checked without the solver: a lift of 50 in the first geometry gives
            // 200 + 50 + 15 - 25 - 60 = 180.
            const Matrix44 target = kin.pose;
            // The flange lies radius3 beyond the A4 axis along the flange's x axis.
            EXPECT_NEAR(target(2, 3), 200.0f + joints[0] + g.distz1 + g.distz2 + g.distz3, 1e-3);

            const JointArray solved = Solve(kin, target, {});
            EXPECT_NEAR(solved[0], joints[0], 1e-3) << Text(solved);
            ExpectSameAngles(solved, joints, 1, 4);
            EXPECT_GT(solved[3], -180.0f);
            EXPECT_LE(solved[3], 180.0f);

            kin.SetJoints(solved, true);
            ExpectPositionOf(kin, target);
        }
    }
}

TEST_F(RobotKinematicSCARALRRRTest, ForwardInverseForwardProperty)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> lift(-100.0f, 100.0f);
    std::uniform_real_distribution<float> base(-170.0f, 170.0f);
    // Keeps the elbow away from 0 and 180 degrees, where the two elbow solutions meet and small
    // errors in the pose turn into large ones in the angles.
    std::uniform_real_distribution<float> elbow(30.0f, 150.0f);
    std::uniform_real_distribution<float> wrist(-179.0f, 179.0f);
    std::uniform_real_distribution<float> length(-50.0f, 50.0f);

    Scara kin; // constructor offsets (A3 + 90)
    kin.cycleTimeMs = 4.0;
    kin.fourthAxis = true;
    kin.radius3 = 20.0f + std::fabs(length(rng));
    kin.distz1 = length(rng);
    kin.distz2 = length(rng);
    kin.distz3 = length(rng);
    SetTool(kin, {10.0f, -6.0f, 70.0f}, 25.0, 0.0, 0.0);
    for (int i = 0; i < 200; ++i) {
        const float side = (i % 2 == 0) ? 1.0f : -1.0f;
        // elbow gives the internal angle, but SetJoints takes the user angle. With the offset of
        // 90, an internal 60 is entered as -30. Alternating the side covers both elbow branches.
        const float a3 = side * elbow(rng) - kin.brandTrafoJointOffsets[2];
        const JointArray joints = Joints({lift(rng), base(rng), a3, wrist(rng)});
        SCOPED_TRACE(Text(joints));
        kin.SetJoints(joints, false);
        const Matrix44 target = kin.pose;
        const JointArray solved = Solve(kin, target, joints);
        EXPECT_NEAR(solved[0], joints[0], 1e-3) << Text(solved);
        ExpectSameAngles(solved, joints, 1, 4);
        kin.SetJoints(solved, false);
        ExpectPositionOf(kin, target);
    }
}

TEST_F(RobotKinematicSCARALRRRTest, FourthJointIsBroughtIntoHalfOpenRange)
{
    // radius3 = 0 puts the A4 axis on the flange point; with the arm folded
    // back on itself (wrist 20 mm from the A2 axis) A2 = 0 and A3 = +-180.
    const Vector3 folded(90.0f, 0.0f, 200.0f);
    struct Case {
        const char* name;
        bool elbow;
        double direction;
        float expected;
    };
    // A4 makes up the difference between the flange direction and A2 + A3. With A3 = 180 and
    // direction 0 that is -180, which must become 180; with A3 = -180 and direction 1 it is 181,
    // which becomes -179.
    const Case cases[] = {
        {"-180 becomes 180", false, 0.0, 180.0f},
        {"180 stays", true, 0.0, 180.0f},
        {"181 becomes -179", true, 1.0, -179.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scara kin;
        ZeroOffsets(kin, true);
        kin.radius3 = 0.0f;
        // At 20 = 120 - 100 from the A2 axis both signs of A3 reach the point; elbowFlag picks
        // -180 when true and 180 when false.
        kin.elbowFlag = c.elbow;
        JointArray seed{};
        kin.SetPosition(Down(c.direction, folded), seed);
        const JointArray result = UserJoints(kin);
        EXPECT_EQ(result[1], 0.0f) << Text(result);
        EXPECT_EQ(result[2], c.elbow ? -180.0f : 180.0f) << Text(result);
        // Direction 1 brings rounding from its sine and cosine, so that case alone gets a
        // tolerance.
        if (c.direction == 0.0)
            EXPECT_EQ(result[3], c.expected) << Text(result);
        else
            EXPECT_NEAR(result[3], c.expected, 1e-4) << Text(result);
    }
}

TEST_F(RobotKinematicSCARALRRRTest, StoredPoseIsTheTargetAndFailuresKeepState)
{
    Scara kin;
    ZeroOffsets(kin, false);
    kin.SetJoints(Joints({0, 10, 60}), false);
    Matrix44 target = kin.pose;
    // Three joints cannot tilt the flange, yet the tilted target must be accepted and stored
    // unchanged as the pose.
    target.RotateAxisAngle({1.0f, 0.0f, 0.0f}, 20.0f);
    JointArray seed{};
    kin.SetPosition(target, seed);
    EXPECT_TRUE(kin.pose.Equals(target, 0.0f));
    ExpectAnglesFollowPose(kin);

    LogCapture log;
    const JointArray before = kin.joints;
    // The arm reaches at most 70 + 120 + 100 = 290 from the base axis, so 400 is out of reach.
    const Matrix44 far = Down(0.0, {400.0f, 0.0f, 200.0f});
    EXPECT_THROW(kin.SetPosition(far, seed), OutOfReachException);
    EXPECT_THROW(kin.SetPosition(far, seed), OutOfReachException);
    EXPECT_TRUE(kin.pose.Equals(target, 0.0f));
    EXPECT_EQ(kin.joints, before);
    // Both calls throw, but the repeated failure is logged once.
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), INFO), "InvKin: OutofReach"), 1);
}

TEST_F(RobotKinematicSCARALRRRTest, InitReadsTheFileAndLogsItsHeader)
{
    const std::string path = tmp.Write(
        "lrrr.xml", ArmRobotIni({{"Kinematic", "hbase=\"310\" distz1=\"12\" distz2=\"-4\" distz3=\"-50\" radius3=\"40\""},
                                 {"SoftwareMinMax", "A1Min=\"0\" A1Max=\"200\" A4Min=\"-170\" A4Max=\"170\""},
                                 {"ManufacturerJointConfig", "A3Offset=\"0\""}}));
    Scara kin;
    LogCapture log;
    kin.Init("Robo", "SCARA-LRRR", path, 0);
    const std::vector<std::string> info = LogCapture::Texts(log.Take(), INFO);
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[1], "ScaraLRRR Robo / SCARA-LRRR  - Kinematic Data: ");
    // No FourthAxis in the file: three joints, although the constructor set four.
    EXPECT_FALSE(kin.fourthAxis);
    EXPECT_EQ(kin.nrOfJoints, 3u);
    EXPECT_EQ(Count(info, "Nr of joints: 3"), 1);
    EXPECT_EQ(Count(info, "Kinematic length: hbase 310.0, distx1 70.0, radius1 120.0, radius2 100.0, radius3 40.0"),
              1);
    EXPECT_EQ(kin.distz1, 12.0f);
    EXPECT_EQ(kin.distz2, -4.0f);
    EXPECT_EQ(kin.distz3, -50.0f);
    EXPECT_EQ(kin.jointLimits[0], (std::array<float, 2>{0.0f, 200.0f}));
    // The limits of A4 are stored although the file leaves the arm with three joints.
    EXPECT_EQ(kin.jointLimits[3], (std::array<float, 2>{-170.0f, 170.0f}));
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal);
}

TEST_F(RobotKinematicSCARALRRRTest, MissingSoftwareMinMaxIsAnErrorThatStopsReading)
{
    // Kinematic is read before the missing element and JointVelocities after it, so the 7 given
    // here must not replace the default velocity of 20.
    const std::string path =
        tmp.Write("lrrr.xml", ArmRobotIni({{"Kinematic", "FourthAxis=\"true\""}, {"JointVelocities", "A1=\"7\""}},
                                          {"SoftwareMinMax"}));
    Scara kin;
    LogCapture log;
    kin.Init("Robo", "SCARA-LRRR", path, 0);
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(Count(LogCapture::Texts(entries, ERROR),
                    "RobotKinematicSCARALRRR: line SoftwareMinMax not found in robot ini file!"),
              1);
    // Other FATAL entries are allowed; this message alone must not appear among them, since this
    // class reports it as an ERROR.
    for (const std::string& text : LogCapture::Texts(entries, FATAL))
        EXPECT_EQ(text.find("line SoftwareMinMax"), std::string::npos) << text;
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "55 Robot Ini not complete");
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::SeriousFail);
    EXPECT_EQ(kin.nrOfJoints, 4u);
    EXPECT_EQ(kin.maxJointVelocities[0], 20.0f); // velocities not read
}

} // namespace
