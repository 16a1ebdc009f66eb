/*
 * Checks the forward and inverse kinematics of an arm that moves in the x-z plane, with angles
 * counted from the vertical. Most tests set joints, take the resulting pose as target, and expect
 * the inverse solution to return the same joints. SetJoints with true also derives the elbow and
 * side flags, which choose among the inverse solutions, so it has to run before SetPosition when a
 * given arm posture is expected back. Refused targets must leave joints and pose as they were. The
 * last tests cover configuration values, log lines and faulty files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ScaraTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematic3AxisPlane.h"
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

using Plane = RobotKinematic3AxisPlane;

// Adds the arm's start-up and a joint comparison to the shared fixture, which supplies the temp
// directory and resets the process state around each test.
class RobotKinematic3AxisPlaneTest : public VelkorTest::KinematicTest {
protected:
    // Init from a file whose sections hold no attributes: the Init defaults.
    void InitDefaults(Plane& kin)
    {
        kin.Init("Robo", "Kelm3AxisPlane", tmp.Write("plane.xml", ArmRobotIni()).string(), 0);
        kin.cycleTimeMs = 4.0;
        // Stops here if Init reported a configuration fault. ASSERT only leaves this helper, so
        // the calling test still runs on with the arm as it is.
        ASSERT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal);
    }

    // Compares the first three joints in user form to 0.001 degrees; the other slots are not
    // looked at.
    static void ExpectJoints(const Plane& kin, float a1, float a2, float a3)
    {
        const JointArray result = UserJoints(kin);
        EXPECT_NEAR(result[0], a1, 1e-3) << Text(result);
        EXPECT_NEAR(result[1], a2, 1e-3) << Text(result);
        EXPECT_NEAR(result[2], a3, 1e-3) << Text(result);
    }
};

TEST_F(RobotKinematic3AxisPlaneTest, UprightArmAndTheCentreSingularity)
{
    Plane kin;
    InitDefaults(kin);
    // Both flags start false so that the checks below prove SetJoints sets them. With all angles 0
    // the links stack up: 158 + 60 + 190 + 220 + 46 = 674 for the flange, and 628 for the wrist
    // point without the last 46.
    kin.elbowFlag = false;
    kin.sideFlag = false;
    kin.SetJoints(Joints({0, 0, 0}), true);
    EXPECT_TRUE(kin.pose.Equals(PoseABC(0, 0, 0, {0.0f, 0.0f, 674.0f}), 1e-4f));
    EXPECT_TRUE(kin.elbowFlag);
    EXPECT_TRUE(kin.sideFlag);
    EXPECT_EQ(kin.wristPoint.z, 628.0f);

    LogCapture log;
    const Matrix44 before = kin.pose;
    const JointArray jointsBefore = kin.joints;
    JointArray seed{};
    // The same target is refused twice, yet the count below expects a single log line: a repeated
    // fault throws each time but is logged once.
    for (int i = 0; i < 2; ++i) {
        try {
            kin.SetPosition(before, seed);
            FAIL() << "no centre singularity";
        } catch (const CenterSingularityException& e) {
            EXPECT_EQ(e.GetErrorCode(), 21);
            EXPECT_STREQ(e.what(), "Center singularity");
        }
    }
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), INFO), "Kinematic Error: too close to center axis! 0.0 0 5"), 1);
    EXPECT_TRUE(kin.pose.Equals(before, 0.0f));
    EXPECT_EQ(kin.joints, jointsBefore);
}

TEST_F(RobotKinematic3AxisPlaneTest, WristPointMustLieInTheArmPlane)
{
    // Tool axis straight down: the wrist point lies lz4 above the flange, at its y.
    for (const float y : {0.01f, -0.01f, 0.02f, -0.02f}) {
        SCOPED_TRACE(y);
        Plane kin;
        InitDefaults(kin);
        // The angles add up to 60 + 50 + 70 = 180, so the tool points straight down and the pose's
        // x and z fit the target orientation built below. Only y then departs from the solved arm.
        kin.SetJoints(Joints({60, 50, 70}), false);
        Matrix44 target = PoseABC(0.0, 180.0, 0.0, {kin.pose(0, 3), y, kin.pose(2, 3)});
        JointArray seed{};
        if (std::fabs(y) <= 0.01f) {
            EXPECT_NO_THROW(kin.SetPosition(target, seed));
            ExpectJoints(kin, 60, 50, 70);
        } else {
            EXPECT_THROW(kin.SetPosition(target, seed), OutOfReachException);
        }
    }
}

TEST_F(RobotKinematic3AxisPlaneTest, WristPointCloserThanTheArmFoldsIsOutOfReach)
{
    // Outside the centre square, but only about 14 mm from the A1 axis, where
    // upper arm and forearm (190, 220) cannot fold: out of reach, not a NaN joint.
    Plane kin;
    InitDefaults(kin);
    LogCapture log;
    const JointArray before = kin.joints;
    JointArray seed{};
    // With the tool pointing down, the wrist is 46 above the target, at z = 228. The shoulder is
    // at 158 + 60 = 218, so the wrist lies 10 across and 10 up from it, about 14.1 away, while the
    // folded links still span 220 - 190 = 30. The law of cosines would give a cosine of about
    // -1.008 here, whose arc cosine is NaN.
    const Matrix44 target = PoseABC(0.0, 180.0, 0.0, {10.0f, 0.0f, 158.0f + 60.0f + 10.0f - 46.0f});
    EXPECT_THROW(kin.SetPosition(target, seed), OutOfReachException);
    EXPECT_EQ(kin.joints, before);
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(Count(LogCapture::Texts(entries, INFO), "InvKin: OutofReach"), 1);
    EXPECT_TRUE(LogCapture::Texts(entries, Velkor::Logging::ERROR).empty());
}

TEST_F(RobotKinematic3AxisPlaneTest, ElbowAndSideFollowSetJoints)
{
    Plane kin;
    InitDefaults(kin);
    JointArray seed{};

    // Wrist x is 190 * sin(-40) + 220 * sin(15), about -122.1 + 56.9 = -65.2, so the arm is on the
    // negative side. A2 is positive here and in the next posture, yet elbowFlag differs: its value
    // depends on the side as well as on the sign of A2.
    kin.SetJoints(Joints({-40, 55, 0}), true);
    EXPECT_NEAR(kin.wristPoint.x, -65.2f, 0.1f);
    EXPECT_FALSE(kin.sideFlag);
    EXPECT_FALSE(kin.elbowFlag);
    kin.SetPosition(kin.pose, seed);
    ExpectJoints(kin, -40, 55, 0);

    kin.SetJoints(Joints({60, 50, 0}), true);
    EXPECT_TRUE(kin.sideFlag);
    EXPECT_TRUE(kin.elbowFlag);
    const Matrix44 target = kin.pose;
    kin.SetPosition(target, seed);
    ExpectJoints(kin, 60, 50, 0);
    EXPECT_TRUE(kin.pose.Equals(target, 0.0f));
    ExpectAnglesFollowPose(kin);

    // Shoulder to wrist about 391 > 190 + 220 - 30.
    kin.SetJoints(Joints({40, -35, 0}), true);
    // SetJoints accepts the nearly stretched arm; the margin below full reach is applied by the
    // inverse solution, so a pose the arm is standing in can still be refused as a target.
    EXPECT_THROW(kin.SetPosition(kin.pose, seed), OutOfReachException);
}

TEST_F(RobotKinematic3AxisPlaneTest, OrientationIsReducedToTheArmPlane)
{
    Plane kin;
    InitDefaults(kin);
    kin.SetJoints(Joints({60, 50, 20}), false);
    const Matrix44 straight = kin.pose;
    const Vector3 toolAxis = Column(straight, 2);
    JointArray seed{};

    // Tilt the tool axis toward +y (about an axis across it) and turn about it:
    // solved as if neither were there; the stored pose is the target as given.
    Matrix44 tilted = straight;
    // A positive turn about the cross product of two vectors moves the first toward the second,
    // here the tool axis toward +y. The second turn uses the axis after the tilt, so it leaves
    // that axis where it is.
    tilted.RotateAxisAngle(Vector3::Cross(toolAxis, {0.0f, 1.0f, 0.0f}), 25.0f);
    tilted.RotateAxisAngle(Column(tilted, 2), 40.0f);
    kin.SetPosition(tilted, seed);
    ExpectJoints(kin, 60, 50, 20);
    EXPECT_TRUE(kin.pose.Equals(tilted, 0.0f));
    ExpectAnglesFollowPose(kin);

    // LimitOrientation itself: the tool axis loses its y part, y becomes the plane normal.
    Matrix44 limited = tilted;
    // Works in place on the matrix passed in. The 25 degree tilt gave the tool axis a y part of
    // sin(25), about 0.42; dropping it and scaling back to length 1 restores the direction in the
    // plane.
    kin.LimitOrientation(&limited);
    EXPECT_TRUE(limited.Equals(straight, 1e-5f)) << limited.ToString() << straight.ToString();

    // A tool axis at right angles to the arm's plane: out of reach, nothing
    // stored, logged once. The targets stand where the arm reaches: at the
    // wrist point of a joint set, which an axis without its across-plane part
    // (nothing left of it) would take as the wrist point itself. Joint limits
    // are off: the geometry alone must refuse.
    kin.ignoreJointLimits = true;
    LogCapture log;
    for (const JointArray& joints : {Joints({60, 50, 20}), Joints({-60, 55, -40}), Joints({30, 55, 20}),
                                     Joints({120, 52, 100}), Joints({-150, 58, 0})}) {
        SCOPED_TRACE(Text(joints));
        kin.SetJoints(joints, false);
        JointArray standing = joints;
        // Proves that this wrist point can be reached, so the refusals below come from the
        // orientation alone. The snapshots follow this call because it may itself change joints
        // and pose.
        ASSERT_NO_THROW(kin.SetPosition(kin.pose, standing)); // reachable
        const JointArray before = kin.joints;
        const Matrix44 poseBefore = kin.pose;
        for (const double c : {90.0, -90.0}) {
            // With B = -90 the tool axis becomes (-cos(c), -sin(c), 0): -y for c = 90 and +y for c
            // = -90. Both directions across the plane are tried.
            const Matrix44 across = PoseABC(0.0, -90.0, c, kin.wristPoint);
            ASSERT_NEAR(std::fabs(across(1, 2)), 1.0f, 1e-6);
            try {
                kin.SetPosition(across, standing);
                // ADD_FAILURE lets the loop go on to the remaining targets, where FAIL would leave
                // the test.
                ADD_FAILURE() << "a tool axis across the arm's plane was accepted";
            } catch (const OutOfReachException& e) {
                EXPECT_STREQ(e.what(), "Out of reach");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            EXPECT_EQ(kin.joints, before);
            EXPECT_TRUE(kin.pose.Equals(poseBefore, 0.0f));
        }
    }
    // Ten refusals give five lines, one for each joint set: the second refusal in a set is silent,
    // and the line returns after SetJoints and an accepted SetPosition.
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), INFO), "InvKin: OutofReach"), 5);
}

TEST_F(RobotKinematic3AxisPlaneTest, ForwardInverseForwardProperty)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> shoulder(-170.0f, 170.0f);
    // At 50 degrees the wrist is about 372 from the shoulder, below the 380 at which the inverse
    // solution gives up, so drawn postures are not refused for being stretched. The sign is
    // applied separately to get both elbows.
    std::uniform_real_distribution<float> elbow(50.0f, 150.0f);
    std::uniform_real_distribution<float> hand(-170.0f, 170.0f);

    // Init geometry without joint limits, so that both elbows and both sides of
    // the base axis are drawn; a tool turned in the arm's plane.
    Plane kin;
    InitDefaults(kin);
    for (auto& limit : kin.jointLimits)
        limit = {0.0f, 0.0f};
    SetTool(kin, {15.0f, 0.0f, 60.0f}, 0.0, 30.0, 0.0);

    int sides[2] = {0, 0};
    int elbows[2] = {0, 0};
    for (int i = 0; i < 200; ++i) {
        const float sign = (i % 2 == 0) ? 1.0f : -1.0f;
        // Values in a braced list are evaluated left to right, so a given seed reproduces the same
        // joints on every compiler.
        const JointArray joints = Joints({shoulder(rng), sign * elbow(rng), hand(rng)});
        // Keep the wrist point clear of the centre square.
        const double q0 = joints[0] * M_PI / 180.0;
        const double q01 = (joints[0] + joints[1]) * M_PI / 180.0;
        // The sum is the wrist's x. The bound of 10 is wider than the default centre distance of
        // 5, so rounding cannot push a drawn posture into the singularity.
        if (std::fabs(190.0 * std::sin(q0) + 220.0 * std::sin(q01)) < 10.0)
            continue;
        SCOPED_TRACE(Text(joints));
        // Passing true sets the flags from these angles; without matching flags the solver could
        // return the other posture that reaches the same pose.
        kin.SetJoints(joints, true);
        ++sides[kin.sideFlag];
        ++elbows[kin.elbowFlag];
        const Matrix44 target = kin.pose;
        const JointArray solved = Solve(kin, target, joints);
        ExpectSameAngles(solved, joints, 0, 3);
        kin.SetJoints(solved, true);
        ExpectPositionOf(kin, target);
    }
    // The product is above 0 only if both sides and both elbows came up at least once; otherwise
    // the property would have been tested on part of the postures.
    EXPECT_GT(sides[0] * sides[1] * elbows[0] * elbows[1], 0);
}

TEST_F(RobotKinematic3AxisPlaneTest, InitDefaultsFileValuesAndLogLines)
{
    const std::string path = tmp.Write(
        "plane.xml", ArmRobotIni({{"Kinematic", "lz0=\"100\" lz4=\"50\""},
                                  {"SoftwareMinMax", "A2Min=\"-45\""},
                                  {"ManufacturerJointConfig", "A1Offset=\"10\""},
                                  {"SINGULARITIES", "Center=\"8\" Ellbow=\"20\""}}));
    Plane kin;
    // The constructor puts 10 into the first four slots. Init replaces the first three, so the 10
    // in slot 3 below is still the constructor's.
    EXPECT_EQ(kin.joints, Joints({10, 10, 10, 10}));
    LogCapture log;
    kin.Init("Robo", "Kelm3AxisPlane", path, 0);
    const std::vector<std::string> info = LogCapture::Texts(log.Take(), INFO);
    EXPECT_EQ(kin.lz0, 100.0f);
    EXPECT_EQ(kin.lz1, 60.0f);
    EXPECT_EQ(kin.lz4, 50.0f);
    EXPECT_EQ(kin.centerDistance, 8.0f);
    EXPECT_EQ(kin.elbowMargin, 20.0f);
    // Stored limits include the joint offset: -150 + 10 = -140 and 150 + 10 = 160. The log line
    // checked below shows them before the offset.
    EXPECT_EQ(kin.jointLimits[0], (std::array<float, 2>{-140.0f, 160.0f}));
    EXPECT_EQ(kin.jointLimits[1], (std::array<float, 2>{-45.0f, 60.0f}));
    EXPECT_EQ(kin.jointLimits[2], (std::array<float, 2>{-120.0f, 140.0f}));
    EXPECT_EQ(kin.joints, Joints({0, -20, 110, 10}));
    EXPECT_EQ(kin.maxJointAccelerationIncs[8], 100.0f);
    EXPECT_EQ(kin.accLinInc, 2000.0);
    EXPECT_EQ(kin.pose.GetTranslation().z, 300.0f);

    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[1], "RK3AxisPlane Robo / Kelm3AxisPlane  - Kinematic Data: ");
    EXPECT_EQ(Count(info, "   Joint 0: Min -150.0 Max 150.0 MaxVel 100.0 JointOffset 10.0 JointDirection 1.0"), 1);
    EXPECT_EQ(Count(info, "   Joint length: lz0 100.0, lz1 60.0, lz2 190.0, lz3 220.0, lz4 50.0"), 1);
    EXPECT_EQ(info.back(), " ");
    for (const std::string& text : info)
        EXPECT_EQ(text.rfind("Nr of joints", 0), std::string::npos);

    // Only slots 0 to 2 and 6 to 8 are stored.
    kin.SetJoints(Joints({0, 50, 0, 7, 7, 7, 1, 2, 3}), false);
    // Slot 0 holds 0 + 10 because of the A1 offset. The three 7s are dropped, so slots 3 to 5 keep
    // their earlier values.
    EXPECT_EQ(kin.joints, Joints({10, 50, 0, 10, 0, 0, 1, 2, 3}));
    JointArray seed = Joints({0, 0, 0, 5, 5, 5, 4, 5, 6});
    // The inverse solution takes slots 6 to 8 from the seed array, while slot 3 keeps its 10
    // although the seed holds 5.
    kin.SetPosition(kin.pose, seed);
    EXPECT_EQ(kin.joints[3], 10.0f);
    EXPECT_EQ(kin.joints[6], 4.0f);
    EXPECT_EQ(kin.joints[8], 6.0f);

    // The caller owns the clone, hence the unique_ptr. The cast checks that the copy has the
    // derived type and not just the base.
    std::unique_ptr<RobotKinematic> copy(kin.clone());
    auto* plane = dynamic_cast<Plane*>(copy.get());
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->lz0, 100.0f);
    EXPECT_EQ(plane->sideFlag, kin.sideFlag);
}

TEST_F(RobotKinematic3AxisPlaneTest, ConfigurationFaults)
{
    struct Case {
        const char* name;
        std::string content;
        const char* fatal;
        const char* reason;
    };
    const Case cases[] = {
        {"bad XML", "<Robot><Kinematic>", "RobotKinematic3AxisPlane: could not read robot ini file correctly: ",
         "52 Robot Ini not valid"},
        {"no SoftwareMinMax", ArmRobotIni({}, {"SoftwareMinMax"}),
         "RobotKinematic3AxisPlane: line SoftwareMinMax not found in robot ini file!", "55 Robot Ini not complete"},
        {"no ManufacturerJointConfig", ArmRobotIni({}, {"ManufacturerJointConfig"}),
         "RobotKinematic3AxisPlane: line ManufacturerJointConfig not found in robot ini file!",
         "58 Robot Ini not complete"},
        {"no SINGULARITIES", ArmRobotIni({}, {"SINGULARITIES"}),
         "RobotKinematic3AxisPlane: line \"SINGULARITIES\" not found in robot ini file!", "59 Robot Ini not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the fail reason left by the previous case, so the one read below comes from this
        // Init.
        StateSingleton::m_Instance.ResetForTest();
        const std::string path = tmp.Write("plane.xml", c.content).string();
        Plane kin;
        LogCapture log;
        kin.Init("Robo", "Kelm3AxisPlane", path, 0);
        const std::vector<std::string> fatal = LogCapture::Texts(log.Take(), FATAL);
        ASSERT_FALSE(fatal.empty());
        // Searching backward from position 0 can match only at the start, so this is a prefix test
        // and whatever follows the prefix in the log line is ignored.
        EXPECT_EQ(fatal.front().rfind(c.fatal, 0), 0u) << fatal.front();
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reason);
        // The Init defaults stay.
        EXPECT_EQ(kin.lz3, 220.0f);
        EXPECT_EQ(kin.centerDistance, 5.0f);
    }
}

} // namespace
