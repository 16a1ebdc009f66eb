/*
 * Checks the kinematic of a SCARA arm whose first joint is a lift, followed by two rotary joints
 * and an optional fourth joint. Several tests set user joint values, let SetJoints compute the
 * pose, hand that pose to SetPosition and compare the joints that come back with the ones set.
 * Others feed in poses directly to meet the lift limit or the edge of the reach, or read log lines
 * and the fail reason after Init. Init reports its outcome through the shared StateSingleton as
 * well as through the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ScaraTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicSCARARRLR.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Scara;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::StateSingleton;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using Scara = RobotKinematicSCARARRLR;

class RobotKinematicSCARARRLRTest : public VelkorTest::KinematicTest {
protected:
    // Init from a file with zero offsets and the given Kinematic attributes.
    void InitZeroOffsets(Scara& kin, const std::string& kinematic, const std::string& minMax = "")
    {
        // The constructor gives A3 an offset of 90. Writing A3Offset 0 into the file replaces it,
        // so the angles passed to SetJoints are the angles the geometry uses.
        const std::string path =
            tmp.Write("rrlr.xml", ArmRobotIni({{"Kinematic", kinematic},
                                               {"SoftwareMinMax", minMax},
                                               {"ManufacturerJointConfig", "A3Offset=\"0\""}}));
        kin.Init("Robo", "SCARA-RRLR", path, 0);
        kin.cycleTimeMs = 4.0;
        // A failed ASSERT_EQ returns from the enclosing function, so it needs a void helper like
        // this one. It leaves the helper, not the calling test.
        ASSERT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal);
    }
};

TEST_F(RobotKinematicSCARARRLRTest, FourthJointForwardAndBack)
{
    Scara kin;
    InitZeroOffsets(kin, "FourthAxis=\"true\"");
    ASSERT_TRUE(kin.fourthAxis);
    EXPECT_EQ(kin.nrOfJoints, 4u);

    // x = 70 + 120 cos 10 + 100 cos 70 + 30 cos 100 = 217.169 and y = 120 sin 10 + 100 sin 70 + 30
    // sin 100 = 144.351. The lift adds its 50 to the base height of 200.
    kin.SetJoints(Joints({50, 10, 60, 30}), true);
    EXPECT_NEAR(kin.pose(0, 3), 217.169f, 1e-3);
    EXPECT_NEAR(kin.pose(1, 3), 144.351f, 1e-3);
    EXPECT_NEAR(kin.pose(2, 3), 250.0f, 1e-3);
    // Flange axis horizontal, along the last link (10 + 60 + 30 degrees).
    EXPECT_NEAR(kin.pose(0, 2), std::cos(100.0 * M_PI / 180.0), 1e-5);
    EXPECT_NEAR(kin.pose(1, 2), std::sin(100.0 * M_PI / 180.0), 1e-5);
    EXPECT_NEAR(kin.pose(2, 2), 0.0f, 1e-5);

    JointArray seed{};
    kin.SetPosition(kin.pose, seed);
    const JointArray result = UserJoints(kin);
    const JointArray expected = Joints({50, 10, 60, 30});
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(result[j], expected[j], 1e-3) << Text(result);
}

TEST_F(RobotKinematicSCARARRLRTest, WithoutFourthAxisTheFlangeFollowsTheArm)
{
    Scara kin;
    InitZeroOffsets(kin, "");
    EXPECT_FALSE(kin.fourthAxis);
    EXPECT_EQ(kin.nrOfJoints, 3u);

    kin.SetJoints(Joints({20, 10, 60, 45}), false);
    // A4 takes no part: the flange is radius2 beyond the A3 axis, along A2 + A3.
    EXPECT_NEAR(kin.pose(0, 3), 70.0 + 120.0 * std::cos(10.0 * M_PI / 180) + 100.0 * std::cos(70.0 * M_PI / 180),
                1e-3);
    EXPECT_NEAR(kin.pose(2, 3), 220.0f, 1e-4);
    EXPECT_NEAR(kin.pose(0, 2), std::cos(70.0 * M_PI / 180), 1e-5);

    JointArray seed{};
    kin.SetPosition(kin.pose, seed);
    const JointArray result = UserJoints(kin);
    EXPECT_NEAR(result[0], 20.0f, 1e-3) << Text(result);
    EXPECT_NEAR(result[1], 10.0f, 1e-3) << Text(result);
    EXPECT_NEAR(result[2], 60.0f, 1e-3) << Text(result);
    // A4 comes back as 0, which is also its value in the seed, and not as the 45 passed to
    // SetJoints.
    EXPECT_EQ(result[3], 0.0f);
}

TEST_F(RobotKinematicSCARARRLRTest, LiftIsHeldOnlyByItsLimits)
{
    // Seen from the A2 axis the target lies at (180, 40), about 184 away, which links of 120 and
    // 100 can span. Reach is no obstacle, so the lift decides.
    const Matrix44 target = PoseABC(0.0, 90.0, 0.0, {250.0f, 40.0f, 500.0f}); // 300 above hbase
    JointArray seed{};
    {
        Scara kin;
        InitZeroOffsets(kin, "");
        // EXPECT_THROW gives no access to the exception, and the test needs the joint index
        // (counted from 0) and the refused value.
        try {
            kin.SetPosition(target, seed);
            FAIL() << "the lift limit did not hold";
        } catch (const JointMaxException& e) {
            EXPECT_EQ(e.GetJointIndex(), 0);
            // 500 - 200 has no rounding in float, so an exact comparison holds.
            EXPECT_EQ(e.GetValue(), 300.0f);
        }
    }
    {
        Scara kin;
        InitZeroOffsets(kin, "", "A1Min=\"-10\" A1Max=\"400\"");
        kin.SetPosition(target, seed);
        EXPECT_EQ(UserJoints(kin)[0], 300.0f);
    }
}

TEST_F(RobotKinematicSCARARRLRTest, StoredPoseIsTheTarget)
{
    Scara kin;
    InitZeroOffsets(kin, "");
    kin.SetJoints(Joints({0, 10, 60}), false);
    // Turn the orientation about the flange axis and tilt it: nothing the
    // three joints can produce.
    Matrix44 target = kin.pose;
    target.RotateAxisAngle({0.0f, 0.0f, 1.0f}, 30.0f);
    target.RotateAxisAngle({1.0f, 0.0f, 0.0f}, 15.0f);
    JointArray seed{};
    kin.SetPosition(target, seed);
    // Zero tolerance: SetPosition keeps the requested matrix as it is, although the joints cannot
    // produce that orientation. A pose recomputed from the joints would fail here.
    EXPECT_TRUE(kin.pose.Equals(target, 0.0f));
    ExpectAnglesFollowPose(kin);
    // The position is what was solved for.
    const JointArray result = UserJoints(kin);
    EXPECT_NEAR(result[1], 10.0f, 1e-3) << Text(result);
    EXPECT_NEAR(result[2], 60.0f, 1e-3) << Text(result);
}

TEST_F(RobotKinematicSCARARRLRTest, ReachFailuresAreLoggedOncePerRun)
{
    Scara kin;
    InitZeroOffsets(kin, "FourthAxis=\"1\"");
    LogCapture log;
    JointArray seed{};
    // The flange axis points along +x, so the wrist lies at x = 370. That is 300 from the A2 axis,
    // while the stretched links span 220.
    const Matrix44 far = PoseABC(0.0, 90.0, 0.0, {400.0f, 0.0f, 200.0f});
    EXPECT_THROW(kin.SetPosition(far, seed), OutOfReachException);
    EXPECT_THROW(kin.SetPosition(far, seed), OutOfReachException);
    kin.SetJoints(Joints({0, 10, 60, 30}), false);
    // This success ends the run of failures, so the next failure is logged anew: three failures,
    // two log lines.
    EXPECT_NO_THROW(kin.SetPosition(kin.pose, seed));
    EXPECT_THROW(kin.SetPosition(far, seed), OutOfReachException);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), INFO), "InvKin: OutofReach"), 2);
}

TEST_F(RobotKinematicSCARARRLRTest, ForwardInverseForwardProperty)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> lift(-140.0f, 140.0f);
    std::uniform_real_distribution<float> base(-140.0f, 140.0f);
    // Staying 30 degrees away from a straight arm avoids the place where both elbow solutions meet
    // and a tiny pose error becomes a large angle error.
    std::uniform_real_distribution<float> elbow(30.0f, 140.0f);
    std::uniform_real_distribution<float> wrist(-140.0f, 140.0f);

    for (const bool fourth : {true, false}) {
        SCOPED_TRACE(fourth ? "fourth joint" : "three joints");
        Scara kin; // constructor offsets (A3 + 90)
        kin.cycleTimeMs = 4.0;
        kin.fourthAxis = fourth;
        SetTool(kin, {8.0f, 3.0f, 40.0f}, -15.0, 20.0, 5.0);
        for (int i = 0; i < 100; ++i) {
            // The elbow angle is drawn in internal form (A3 carries the offset of 90).
            const float side = (i % 2 == 0) ? 1.0f : -1.0f;
            // The sign alternates to cover both elbow sides. A draw of 50 gives a user A3 of -40
            // on one side and -140 on the other, and the offset brings them back to 50 and -50.
            const float a3 = side * elbow(rng) - kin.brandTrafoJointOffsets[2];
            const JointArray joints = Joints({lift(rng), base(rng), a3, fourth ? wrist(rng) : 0.0f});
            SCOPED_TRACE(Text(joints));
            kin.SetJoints(joints, false);
            const Matrix44 target = kin.pose;
            const JointArray solved = Solve(kin, target, joints);
            // Slot 0 is a lift and not an angle, so it is compared as a plain number and the angle
            // comparison starts at slot 1.
            EXPECT_NEAR(solved[0], joints[0], 1e-3) << Text(solved);
            ExpectSameAngles(solved, joints, 1, 4);
            kin.SetJoints(solved, false);
            ExpectPositionOf(kin, target);
        }
    }
}

TEST_F(RobotKinematicSCARARRLRTest, InitLogsNoHeaderAndReadsFourJoints)
{
    const std::string path = tmp.Write(
        "rrlr.xml", ArmRobotIni({{"Kinematic", "hbase=\"300\" radius3=\"45\" FourthAxis=\"TRUE\""},
                                 {"SoftwareMinMax", "A4Min=\"-20\" A4Max=\"25\""},
                                 {"ManufacturerJointConfig", "A4Offset=\"5\" A4Dir=\"-1\""}}));
    Scara kin;
    LogCapture log;
    kin.Init("Robo", "SCARA-RRLR", path, 0);
    const std::vector<std::string> info = LogCapture::Texts(log.Take(), INFO);
    for (const std::string& text : info)
        EXPECT_EQ(text.find("Kinematic Data"), std::string::npos) << text;
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.front(), " ");
    EXPECT_EQ(info[1], "Nr of joints: 4");
    EXPECT_EQ(Count(info, "   Joint 3: Min -20.0 Max 25.0 MaxVel 20.0 JointOffset 5.0 JointDirection -1.0"), 1);
    EXPECT_EQ(Count(info, "Kinematic length: hbase 300.0, distx1 70.0, radius1 120.0, radius2 100.0, radius3 45.0"),
              1);
    // With direction -1 and offset 5, -20 maps to 25 and 25 maps to -20, so the internal pair
    // reads the same as the user's.
    EXPECT_EQ(kin.jointLimits[3], (std::array<float, 2>{-20.0f, 25.0f}));

    // Reading stops at the first missing element, with the kind's prefix.
    StateSingleton::m_Instance.ResetForTest();
    Scara broken;
    // The unclosed tag is not well-formed XML, so Init gives up at parsing and reports the file as
    // incorrect, not as incomplete.
    broken.Init("Robo", "SCARA-RRLR", tmp.Write("broken.xml", "<Robot"), 0);
    EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "52 Robot Ini not correct");
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), FATAL),
                    "RobotKinematicSCARARRLR: could not read robot ini file correctly: " + (tmp / "broken.xml").string()),
              1);
}

} // namespace
