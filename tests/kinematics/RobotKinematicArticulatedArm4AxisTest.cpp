/*
 * Tests the four-axis articulated arm by round trips: joint values go in through SetJoints, which
 * stores a pose, and SetPosition must find the same joints again from that pose. Other tests give
 * targets the arm cannot take, which must raise an exception and leave the stored joints alone,
 * and faulty ini files, which must leave a reason behind. The arm and the captured log come from a
 * shared fixture. Taking the log also empties it, so a test takes it just before the step whose
 * lines it counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ArticulatedArmTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"

using namespace Velkor::Kinematic;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::ArmRobotIni;
using VelkorTest::ClearOfMargins;
using VelkorTest::Column;
using VelkorTest::Count;
using VelkorTest::Joints;
using VelkorTest::LogCapture;
using VelkorTest::SolvesBack;
using VelkorTest::Text;

namespace {

using Arm = RobotKinematicArticulatedArm4Axis;

// A flange pose whose tool axis points straight down, at position p.
Matrix44 Downwards(float x, float y, float z)
{
    // The columns must stay right-handed: with y at (0, 1, 0) and the tool axis at (0, 0, -1), x
    // has to be (-1, 0, 0).
    return Matrix44(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1), Vector3(x, y, z));
}

class Arm4Test : public VelkorTest::ArmTest<Arm> {
protected:
    // SetPosition with a seed whose unused slots 4 and 5 are not 0; GetJoints after it.
    static JointArray Solve(Arm& arm, const Matrix44& target)
    {
        JointArray seed{};
        // This arm has no joints in slots 4 and 5. KnownJointSetsSolveBack compares these slots
        // too, so a solver that passed the seed through would show up there.
        seed[4] = 7.0f;
        seed[5] = 8.0f;
        arm.SetPosition(target, seed);
        JointArray user;
        arm.GetJoints(user);
        return user;
    }
};

} // namespace

TEST_F(Arm4Test, InitDefaults)
{
    log.Take();
    Init(arm, ArmRobotIni());
    EXPECT_EQ(Reason(), "");
    JointArray user;
    arm.GetJoints(user);
    EXPECT_EQ(user, Joints({0, -20, 110, 0}));
    // The start pose is not the forward solution of the start joints: z is 300 here, while the
    // same joints sent through SetJoints give 396.54 in the next test.
    EXPECT_EQ(arm.pose.GetTranslation().z, 300.0f);
    EXPECT_EQ(arm.jointLimits[1][0], -40.0f);
    EXPECT_EQ(arm.jointLimits[2][1], 140.0f);
    EXPECT_EQ(arm.jointLimits[4][0], 0.0f); // not used, not limited
    EXPECT_EQ(arm.jointLimits[7][1], 150.0f);
    EXPECT_EQ(arm.maxJointVelocities[8], 100.0f);
    EXPECT_EQ(arm.accLinInc, 2000.0);
    const std::vector<std::string> infos = Infos();
    EXPECT_EQ(Count(infos, "ArticulatedArm4Axis robot / type  - Kinematic Data: "), 1);
    EXPECT_EQ(Count(infos, "   Joint 1: Min -40.0 Max 60.0 MaxVel 100.0 JointOffset 0.0 JointDirection 1.0"), 1);
    EXPECT_EQ(Count(infos, "   Joint length: lz0 158.0, lz1 60.0, lz2 190.0, lz3 220.0, lz4 46.0"), 1);
    EXPECT_EQ(Count(infos, "   Singularities: Center 5.0, Ellbow 30.0"), 1);
}

TEST_F(Arm4Test, KnownJointSetsSolveBack)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({0, -20, 110, 0}), true);
    const Vector3 t = arm.pose.GetTranslation();
    // By hand: A2 leans lz2 back by 20 degrees, and A2 + A3 = 90 lays lz3 and lz4 level. So x =
    // -190 sin 20 + 220 + 46 = 201.02 and z = 158 + 60 + 190 cos 20 = 396.54.
    EXPECT_NEAR(t.x, 201.02f, 0.005f);
    EXPECT_NEAR(t.y, 0.0f, 1e-3f);
    EXPECT_NEAR(t.z, 396.54f, 0.005f);
    EXPECT_NEAR(Column(arm.pose, 2).x, 1.0f, 1e-6f);

    for (const JointArray& joints : {Joints({0, -20, 110, 0}), Joints({30, 10, 80, -40})}) {
        SCOPED_TRACE(Text(joints));
        arm.SetJoints(joints, true);
        const JointArray solved = Solve(arm, arm.pose);
        for (int j = 0; j < 9; ++j)
            EXPECT_NEAR(solved[j], joints[j], 1e-3f) << "slot " << j;
    }
}

TEST_F(Arm4Test, UserZeroIsACentreSingularity)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({}), true);
    log.Take();
    // The second call must fail like the first but add no second log line.
    for (int call = 0; call < 2; ++call) {
        JointArray seed{};
        EXPECT_THROW(arm.SetPosition(arm.pose, seed), CenterSingularityException);
    }
    EXPECT_EQ(Count(Infos(), "Kinematic Error: too close to center axis! 0.0 0 5"), 1);
}

TEST_F(Arm4Test, ReachTestPassesOnItsBoundary)
{
    Init(arm, ArmRobotIni());
    // Wrist point 228 in front of and 304 above the A2 axis: exactly
    // lz2 + lz3 - Ellbow = 380 from it.
    const float shoulder = arm.lz0 + arm.lz1;
    JointArray seed{};
    // The target is the flange, and with the tool pointing down the wrist point lies lz4 above it.
    // 228 * 228 + 304 * 304 = 144400 = 380 * 380, so the distance meets the limit without
    // rounding.
    EXPECT_NO_THROW(arm.SetPosition(Downwards(228.0f, 0.0f, shoulder + 304.0f - arm.lz4), seed));
    log.Take();
    EXPECT_THROW(arm.SetPosition(Downwards(228.001f, 0.0f, shoulder + 304.0f - arm.lz4), seed),
                 OutOfReachException);
    EXPECT_EQ(Count(Infos(), "InvKin: OutofReach"), 1);
}

TEST_F(Arm4Test, UnreachableOrientationIsLimitedAndStored)
{
    Init(arm, ArmRobotIni());
    const JointArray joints = Joints({30, 10, 80, -40});
    arm.SetJoints(joints, true);
    const Matrix44 reachable = arm.pose;
    // Turning about the flange's x axis tips the tool axis out of the arm plane, and turning about
    // z rolls the flange. The arm has no joint for either, so both targets must fall back to the
    // reachable pose.
    const Vector3 x = Column(reachable, 0);
    const Vector3 z = Column(reachable, 2);

    struct Case {
        const char* name;
        Vector3 axis; // turned 15 degrees about it
    };
    for (const Case& c : {Case{"leaning out of the arm plane", x}, Case{"turned about the tool axis", z}}) {
        SCOPED_TRACE(c.name);
        arm.SetJoints(joints, true);
        Matrix44 target = reachable;
        target.RotateAxisAngle(c.axis, 15.0f);
        const JointArray solved = Solve(arm, target);
        for (int j = 0; j < 6; ++j)
            EXPECT_NEAR(solved[j], joints[j], 1e-3f) << "slot " << j;
        EXPECT_TRUE(arm.pose.Equals(reachable, 1e-5f)) << "the limited pose is stored\n" << arm.pose.ToString();
        EXPECT_FALSE(arm.pose.Equals(target, 1e-2f));
    }
}

TEST_F(Arm4Test, ToolAxisAcrossTheArmPlaneIsOutOfReach)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({0, -20, 110, 0}), true);
    const Matrix44 before = arm.pose;
    const JointArray joints = arm.joints;

    // At y = 0 the arm plane is the xz plane. A tool axis along y is at right angles to it, so its
    // projection has no length and gives no direction to limit to.
    const Matrix44 across(Vector3(1, 0, 0), Vector3(0, 0, -1), Vector3(0, 1, 0), Vector3(250, 0, 300));
    log.Take();
    JointArray seed{};
    EXPECT_THROW(arm.SetPosition(across, seed), OutOfReachException);
    EXPECT_THROW(arm.SetPosition(across, seed), OutOfReachException);
    EXPECT_EQ(Count(Infos(), "InvKin: OutofReach"), 1);
    EXPECT_TRUE(arm.pose.Equals(before, 0.0f));
    EXPECT_EQ(arm.joints, joints);
}

TEST_F(Arm4Test, AFoldTheArmCannotMakeIsRefusedAsNotANumber)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({0, -20, 110, 0}), true);
    const JointArray joints = arm.joints;
    // Wrist point 20 in front of the A2 axis: closer than the folded arm
    // reaches (lz3 - lz2 = 30), outside the centre square.
    JointArray seed{};
    try {
        arm.SetPosition(Downwards(20.0f, 0.0f, arm.lz0 + arm.lz1 - arm.lz4), seed);
        ADD_FAILURE() << "an impossible fold passed";
    } catch (const KinematicException& e) {
        // For the elbow the law of cosines gives (190 * 190 + 220 * 220 - 20 * 20) / (2 * 190 *
        // 220) = 1.006, and no angle has that cosine.
        EXPECT_EQ(e.GetErrorCode(), 50);
    }
    EXPECT_EQ(arm.joints, joints);
}

TEST_F(Arm4Test, ConfigurationFaults)
{
    {
        SCOPED_TRACE("no SINGULARITIES");
        Arm kin;
        log.Take();
        // The first argument sets attributes in a line of the ini text, the second leaves lines
        // out. lz2 is read before the missing line ends the reading, so it stays at 200, while the
        // elbow margin keeps its default.
        Init(kin, ArmRobotIni({{"Kinematic", "lz2=\"200\""}}, {"SINGULARITIES"}));
        EXPECT_EQ(Reason(), "59 Robot Ini not complete");
        EXPECT_EQ(Count(LogCapture::Texts(log.Take(), FATAL),
                        "ArticulatedArm4Axis: line \"SINGULARITIES\" not found in robot ini file!"),
                  1);
        EXPECT_EQ(kin.lz2, 200.0f);
        EXPECT_EQ(kin.singularityEllbow, 30.0f);
    }
    {
        SCOPED_TRACE("not XML");
        // The singleton outlives the block above. Without the reset, the reason found below could
        // be the one left by the earlier fault.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        Init(kin, "<Robot");
        EXPECT_EQ(Reason(), "52 Robot Ini not valid");
        EXPECT_EQ(kin.lz3, 220.0f) << "the defaults stay usable";
    }
    {
        SCOPED_TRACE("missing file");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        kin.Init("robot", "type", (tmp / "none.xml").string(), 0);
        EXPECT_EQ(Reason(), "51 Robot Ini not found");
    }
}

// Joint sets drawn inside the limits and clear of the margins solve back to
// themselves, front and back configuration.
TEST_F(Arm4Test, RandomJointSetsSolveBack)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);

    Init(arm, ArmRobotIni());
    std::uniform_real_distribution<float> a1(-145, 145), a2(-40, 60), a3(-120, 140), a4(-145, 145);
    int tested = 0, back = 0, failures = 0;
    while (tested < 1000 && failures < 5) {
        // A braced list is evaluated from left to right, so the same seed gives each joint the
        // same value again.
        const JointArray user = Joints({a1(rng), a2(rng), a3(rng), a4(rng)});
        arm.SetJoints(user, false);
        if (!ClearOfMargins(arm))
            continue;
        ++tested;
        back += arm.frontFlag ? 0 : 1;
        failures += SolvesBack(arm, user, 1e-3f) ? 0 : 1;
    }
    EXPECT_EQ(failures, 0);
    // Without enough back configurations the loop could pass on front solutions alone.
    EXPECT_GT(back, tested / 10) << "back configurations drawn";
}
