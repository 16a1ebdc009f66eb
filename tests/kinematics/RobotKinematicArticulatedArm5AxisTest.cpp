/*
 * Tests the five-axis articulated arm, again by sending joints forward to a pose and solving that
 * pose back. Five joints cannot reach every orientation, so much of the code deals with the two
 * ways of handling a tool axis outside the arm plane: the standard mode projects it into the
 * plane, and type2 turns the orientation about the base axis. Type2 also keeps a motion state
 * between calls, so the order of SetPosition and SetJoints matters in its test. In both modes the
 * pose reported after a solve is the requested one, and only a new SetJoints shows what the joints
 * really reach.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArticulatedArmTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"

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

using Arm = RobotKinematicArticulatedArm5Axis;

// Compared character for character with the text of the thrown error, so the two have to change
// together.
const char* const Type2Error =
    "ToolComp type2: cannot change from upright motion to free motion. Please use joint motion inbetween!";

// A pose at p whose tool axis is a (normalised here) and whose x axis leans
// towards -x, as the arm's flange does when its tool points down.
Matrix44 ToolAxisPose(Vector3 a, const Vector3& p)
{
    // The vector must be neither zero nor parallel to the x axis. In the second case the cross
    // product below is zero and there is no y axis to build.
    a = *a.Normalized();
    // For a = (0, 0, -1) this gives y = (0, 1, 0), and y x a then gives x = (-1, 0, 0), the plain
    // downward pose. Taking x from the two finished axes keeps the frame right-handed and at right
    // angles.
    const Vector3 y = *Vector3::Cross(a, Vector3(-1, 0, 0)).Normalized();
    return Matrix44(Vector3::Cross(y, a), y, a, p);
}

class Arm5Test : public VelkorTest::ArmTest<Arm> {
protected:
    // SetPosition with a seed whose unused slot 5 is not 0; GetJoints after it.
    static JointArray Solve(Arm& arm, const Matrix44& target)
    {
        JointArray seed{};
        seed[5] = 7.0f;
        arm.SetPosition(target, seed);
        JointArray user;
        arm.GetJoints(user);
        return user;
    }
};

} // namespace

TEST_F(Arm5Test, KnownJointSetSolvesBack)
{
    Init(arm, ArmRobotIni());
    const JointArray joints = Joints({0, 30, 0, 0, 0});
    arm.SetJoints(joints, true);
    const Vector3 t = arm.pose.GetTranslation();
    // By hand: user A3 = 0 is 90 degrees internally, so behind the elbow the arm points 30 + 90 =
    // 120 degrees from the vertical. x = 350 sin 30 + (45 + 80) sin 120 = 283.25, and the tool
    // axis is (sin 120, 0, cos 120) = (0.866, 0, -0.5).
    EXPECT_NEAR(t.x, 283.25f, 0.005f);
    EXPECT_NEAR(t.y, 0.0f, 1e-3f);
    EXPECT_NEAR(t.z, 439.06f, 0.005f);
    const Vector3 a = Column(arm.pose, 2);
    EXPECT_NEAR(a.x, 0.866f, 1e-3f);
    EXPECT_NEAR(a.y, 0.0f, 1e-6f);
    EXPECT_NEAR(a.z, -0.5f, 1e-3f);

    const JointArray solved = Solve(arm, arm.pose);
    for (int j = 0; j < 9; ++j)
        EXPECT_NEAR(solved[j], joints[j], 1e-3f) << "slot " << j;
}

TEST_F(Arm5Test, UserZeroIsACentreSingularityLoggedOnce)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({}), true);
    // Both x = 45 and y = 0 are below the centre limit of 100, so the solver has to refuse the
    // very pose that SetJoints has just stored.
    EXPECT_NEAR(arm.wristPoint.x, 45.0f, 1e-3f);
    EXPECT_NEAR(arm.wristPoint.y, 0.0f, 1e-3f);
    EXPECT_NEAR(arm.wristPoint.z, 548.45f, 1e-3f);

    log.Take();
    const Matrix44 target = arm.pose;
    for (int call = 0; call < 2; ++call) {
        JointArray seed{};
        EXPECT_THROW(arm.SetPosition(target, seed), CenterSingularityException);
    }
    EXPECT_EQ(Count(Infos(), "Kinematic Error: too close to center axis! 45.0 0 100"), 1);
}

TEST_F(Arm5Test, StandardModeProjectsALeaningToolAxis)
{
    Init(arm, ArmRobotIni());
    const JointArray joints = Joints({20, 30, 10, -20, 0});
    arm.SetJoints(joints, true);
    const Matrix44 reachable = arm.pose;

    // Lean the tool axis 10 degrees out of the arm plane: turn it about the
    // in-plane axis at right angles to it.
    const double a1 = 20.0 * 3.141592653589793 / 180.0;
    // The arm plane contains the base axis and the direction of A1, so its normal is level and 90
    // degrees ahead of A1. The cross product of tool axis and normal lies in the plane, and
    // turning about it moves the tool axis straight towards the normal. The projection therefore
    // leads back to the starting axis and the same joints.
    const Vector3 planeNormal(static_cast<float>(-std::sin(a1)), static_cast<float>(std::cos(a1)), 0.0f);
    const Vector3 axis = Column(reachable, 2);
    Matrix44 leaning = reachable;
    leaning.RotateAxisAngle(Vector3::Cross(axis, planeNormal), 10.0f);
    EXPECT_NEAR(std::asin(Vector3::Dot(Column(leaning, 2), planeNormal)) * 180.0 / 3.141592653589793, 10.0, 1e-3);

    const JointArray solved = Solve(arm, leaning);
    for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(solved[j], joints[j], 1e-3f) << "slot " << j;
    // Unlike the four-axis arm, which stores the limited pose, this one keeps the target as it was
    // given, although the joints do not reach its orientation.
    EXPECT_TRUE(arm.pose.Equals(leaning, 0.0f)) << "the requested pose is reported";
    EXPECT_FALSE(arm.pose.Equals(reachable, 1e-3f));
}

TEST_F(Arm5Test, ToolAxisAcrossTheArmPlaneIsOutOfReach)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({0, 30, 0, 0, 0}), true);
    const Matrix44 before = arm.pose;
    const JointArray joints = arm.joints;

    // Tool axis along y at a target on the x axis: no projection into the plane.
    const Matrix44 across(Vector3(1, 0, 0), Vector3(0, 0, -1), Vector3(0, 1, 0), Vector3(300, 0, 300));
    log.Take();
    JointArray seed{};
    EXPECT_THROW(arm.SetPosition(across, seed), OutOfReachException);
    EXPECT_THROW(arm.SetPosition(across, seed), OutOfReachException);
    EXPECT_EQ(Count(Infos(), "InvKin: OutofReach"), 1);
    EXPECT_TRUE(arm.pose.Equals(before, 0.0f));
    EXPECT_EQ(arm.joints, joints);
}

TEST_F(Arm5Test, AFoldTheArmCannotMakeIsRefusedAsNotANumber)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({0, 30, 0, 0, 0}), true);
    const JointArray joints = arm.joints;
    // Wrist point level with the A2 axis, 250 in front of it: closer than the
    // folded arm reaches (lz2 - lz3 = 305), but within the reach test.
    const Matrix44 folded(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1),
                          Vector3(250, 0, arm.lz0 + arm.lz1 - arm.lz5));
    JointArray seed{};
    try {
        arm.SetPosition(folded, seed);
        ADD_FAILURE() << "an impossible fold passed";
    } catch (const KinematicException& e) {
        // The law of cosines gives (350 * 350 + 45 * 45 - 250 * 250) / (2 * 350 * 45) = 1.97 for
        // the elbow, which is no cosine.
        EXPECT_EQ(e.GetErrorCode(), 50);
    }
    EXPECT_EQ(arm.joints, joints);
}

TEST_F(Arm5Test, Type2MotionStates)
{
    Init(arm, ArmRobotIni({{"Kinematic", "WristRedundancyHandling=\"TYPE2\""}}));
    ASSERT_EQ(arm.redundancyMode, Arm::RedundancyType2);
    EXPECT_EQ(arm.type2MotionState, Arm::MotionUndecided);

    // Tool axis 0.57 degrees off the vertical: F(0,2)^2 + F(1,2)^2 just below 0.0001.
    const float lean = std::sqrt(0.0000995f);
    const Matrix44 upright = ToolAxisPose(Vector3(0, lean, -std::sqrt(1 - lean * lean)), Vector3(320, 0, 250));
    // The level part of this axis is 0.18 / 0.99 = 0.18 when squared, far above the 0.0001 that
    // still counts as upright. It points 45 degrees away from the arm plane of a target at y = 0.
    const Matrix44 tilted = ToolAxisPose(Vector3(0.3f, 0.3f, -0.9f), Vector3(320, 0, 250));

    EXPECT_TRUE(arm.LimitOrientationType2(upright).Equals(upright, 0.0f)) << "passed on unchanged";
    JointArray seed{};
    EXPECT_NO_THROW(arm.SetPosition(upright, seed));
    EXPECT_EQ(arm.type2MotionState, Arm::MotionUpright);
    const JointArray uprightJoints = arm.joints;

    // The refusal must leave state and joints as they are, so the second call meets the same
    // conditions and fails in the same way.
    for (int call = 0; call < 2; ++call) {
        try {
            arm.SetPosition(tilted, seed);
            // This handler stands first so that a kinematic exception cannot end up in the
            // runtime_error handler below, should it derive from that class.
            ADD_FAILURE() << "tilting an upright motion passed";
        } catch (const KinematicException&) {
            ADD_FAILURE() << "a kinematic exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), Type2Error);
        }
        EXPECT_EQ(arm.type2MotionState, Arm::MotionUpright);
        EXPECT_EQ(arm.joints, uprightJoints);
    }

    JointArray user;
    arm.GetJoints(user);
    // This is the joint motion the error text asks for: SetJoints releases the upright state even
    // when the joints do not change.
    arm.SetJoints(user, true);
    EXPECT_EQ(arm.type2MotionState, Arm::MotionFree);

    // Free motion: the orientation is turned about the base axis until the
    // tool axis lies in the arm plane (here by -45 degrees).
    EXPECT_NO_THROW(arm.SetPosition(tilted, seed));
    EXPECT_EQ(arm.type2MotionState, Arm::MotionFree);
    EXPECT_TRUE(arm.pose.Equals(tilted, 0.0f));
    arm.GetJoints(user);
    // The stored pose is still the requested one. Setting the solved joints again replaces it with
    // their forward solution, which can then be compared with the turned target.
    arm.SetJoints(user, false);
    const Matrix44 expected = arm.RotateFlangeZ(-45.0 * 3.141592653589793 / 180.0, tilted);
    EXPECT_TRUE(arm.pose.Equals(expected, 1e-3f)) << arm.pose.ToString() << expected.ToString();
    EXPECT_LT(arm.GetErrorForAngle(0.0, arm.pose) * 180.0 / 3.141592653589793, 0.01);

    // From free motion an upright target switches to upright motion.
    EXPECT_NO_THROW(arm.SetPosition(upright, seed));
    EXPECT_EQ(arm.type2MotionState, Arm::MotionUpright);

    // A fresh object goes from undecided straight to free motion.
    Arm fresh;
    Init(fresh, ArmRobotIni({{"Kinematic", "WristRedundancyHandling=\"type2\""}}));
    EXPECT_NO_THROW(fresh.SetPosition(tilted, seed));
    EXPECT_EQ(fresh.type2MotionState, Arm::MotionFree);
}

TEST_F(Arm5Test, TcpXDirectionToFront)
{
    log.Take();
    // The wider A5 limits are needed for the case at 180 degrees further down.
    Init(arm, ArmRobotIni({{"Kinematic", "TCPXDirToFront=\"true\""},
                           {"SoftwareMinMax", "A5Min=\"-180\" A5Max=\"180\""}}));
    EXPECT_TRUE(arm.tcpXDirToFront);
    EXPECT_EQ(Count(Infos(), "TCP X-Direction points forwards (not compatible with old programs) - Change in "
                             "robot ini file, line \"Kinematic\", tag \"TCPXDirToFront\""),
              1);

    struct Case {
        float a5;
        float expected;
    };
    // 180 and -180 are the same flange orientation. The solver answers with the negative end, so
    // that is what the third case expects.
    for (const Case c : {Case{30, 30}, Case{-30, -30}, Case{180, -180}}) {
        SCOPED_TRACE(c.a5);
        arm.SetJoints(Joints({0, 30, 0, 0, c.a5}), true);
        const JointArray solved = Solve(arm, arm.pose);
        EXPECT_NEAR(solved[1], 30.0f, 1e-3f);
        EXPECT_NEAR(solved[4], c.expected, 1e-3f);
    }

    // The flange's x axis points the other way than without the setting.
    Arm legacy;
    log.Take();
    Init(legacy, ArmRobotIni());
    EXPECT_EQ(Count(Infos(), "TCP X-Direction points backwards (legacy setting) - Change in robot ini file, line "
                             "\"Kinematic\", tag \"TCPXDirToFront\""),
              1);
    legacy.SetJoints(Joints({0, 30, 0, 0, 30}), true);
    arm.SetJoints(Joints({0, 30, 0, 0, 30}), true);
    // The setting turns the flange half round about the tool axis: x points the opposite way,
    // while the position stays the same to the last bit.
    EXPECT_NEAR(Vector3::Dot(Column(legacy.pose, 0), Column(arm.pose, 0)), -1.0f, 1e-5f);
    EXPECT_TRUE(legacy.pose.GetTranslation().x == arm.pose.GetTranslation().x);
}

TEST_F(Arm5Test, WristRedundancyHandlingTexts)
{
    struct Case {
        const char* attribute;
        int mode;
        const char* line;
    };
    // A missing attribute and texts other than type2 end in the standard mode. The comparison
    // ignores case, as the spellings TYPE2, type2 and Type2 in these tests show.
    const Case cases[] = {
        {"", Arm::RedundancyStandard, "ArticulatedArm5Axis: Wrist redundancy handling: standard"},
        {"WristRedundancyHandling=\"Type1\"", Arm::RedundancyStandard,
         "ArticulatedArm5Axis: Wrist redundancy handling: standard"},
        {"WristRedundancyHandling=\"free\"", Arm::RedundancyStandard,
         "ArticulatedArm5Axis: Wrist redundancy handling: standard"},
        {"WristRedundancyHandling=\"Type2\"", Arm::RedundancyType2,
         "ArticulatedArm5Axis: Wrist redundancy handling: type2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        Arm kin;
        log.Take();
        Init(kin, ArmRobotIni({{"Kinematic", c.attribute}}));
        EXPECT_EQ(kin.redundancyMode, c.mode);
        EXPECT_EQ(Count(Infos(), c.line), 1);
    }
}

TEST_F(Arm5Test, ConfigurationFaults)
{
    {
        SCOPED_TRACE("no SINGULARITIES");
        Arm kin;
        log.Take();
        // The Kinematic line is read before the missing one is noticed, so lz2 is already 300
        // while the centre limit keeps its default.
        Init(kin, ArmRobotIni({{"Kinematic", "lz2=\"300\""}}, {"SINGULARITIES"}));
        EXPECT_EQ(Reason(), "59 Robot Ini not complete");
        EXPECT_EQ(Count(LogCapture::Texts(log.Take(), FATAL),
                        "ArticulatedArm5Axis: line \"SINGULARITIES\" not found in robot ini file!"),
                  1);
        EXPECT_EQ(kin.lz2, 300.0f);
        EXPECT_EQ(kin.singularityCenter, 100.0f);
    }
    {
        SCOPED_TRACE("no ManufacturerJointConfig");
        // Clears the state left by the fault above, so that the reason checked next belongs to
        // this block.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        Init(kin, ArmRobotIni({}, {"ManufacturerJointConfig"}));
        EXPECT_EQ(Reason(), "58 Robot Ini not complete");
    }
    {
        SCOPED_TRACE("not XML");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        Init(kin, "<Robot>");
        EXPECT_EQ(Reason(), "52 Robot Ini not correct");
    }
    {
        SCOPED_TRACE("defaults and log lines");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        log.Take();
        Init(kin, ArmRobotIni());
        EXPECT_EQ(Reason(), "");
        const std::vector<std::string> infos = Infos();
        // The offset of 90 is why user A3 = 0 puts the forearm at right angles to the upper arm.
        EXPECT_EQ(Count(infos, "   Joint 2: Min -150.0 Max 150.0 MaxVel 20.0 JointOffset 90.0 JointDirection 1.0"), 1);
        EXPECT_EQ(Count(infos, "   Joint length: lz0 122.2, lz1 76.3, lz2 350.0, lz3 45.0, lz4 0.0, lz5 80.0, ly0 0.0"),
                  1);
        EXPECT_EQ(Count(infos, "   Singularities: Center 100.0, Ellbow 20.0"), 1);
        EXPECT_EQ(kin.accLinInc, 2000.0);
        EXPECT_EQ(kin.maxJointAccelerations[8], 100.0f);
    }
}

// Joint sets drawn inside the limits and clear of the margins solve back to
// themselves, front and back configuration, in both redundancy modes.
TEST_F(Arm5Test, RandomJointSetsSolveBack)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);

    // The type2 search stops within 0.005 degrees of the plane and measures the
    // angle by the arccosine of a float product, which resolves about 0.02
    // degrees near zero: its solutions are that close.
    struct Mode {
        const char* name;
        // The 0.02 degrees follow from the float format: the largest value below 1 is about 1 -
        // 6e-8, and its arccosine is about 3.5e-4 rad = 0.02 degrees. The tolerance of 0.05 covers
        // this and the stopping width of 0.005.
        float tolerance;
    };
    for (const Mode mode : {Mode{"standard", 1e-3f}, Mode{"type2", 0.05f}}) {
        SCOPED_TRACE(mode.name);
        Arm kin;
        Init(kin, ArmRobotIni({{"Kinematic", std::string("WristRedundancyHandling=\"") + mode.name + "\""}}));

        // A3 over its whole range: above user 90 the internal A3 is past a half turn.
        std::uniform_real_distribution<float> a1(-145, 145), a2(-145, 145), a3(-145, 145), a45(-145, 145);
        int tested = 0, back = 0, failures = 0;
        while (tested < 600 && failures < 5) {
            const JointArray user = Joints({a1(rng), a2(rng), a3(rng), a45(rng), a45(rng)});
            kin.SetJoints(user, false);
            // Runs after SetJoints because it judges the state that call has just left in the arm.
            // A rejected draw does not count as tested.
            if (!ClearOfMargins(kin))
                continue;
            ++tested;
            back += kin.frontFlag ? 0 : 1;
            failures += SolvesBack(kin, user, mode.tolerance) ? 0 : 1;
        }
        EXPECT_EQ(failures, 0);
        EXPECT_GT(back, tested / 5) << "back configurations drawn";
    }
}
