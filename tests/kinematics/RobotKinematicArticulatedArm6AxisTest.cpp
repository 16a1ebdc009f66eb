/*
 * Tests the six-axis articulated arm from several sides: hand-computed poses, solving poses back
 * to joints in each arm configuration, refused targets, ini reading and logging, and random joint
 * sets. SetJoints stores a pose and the front, elbow and wrist flags, and SetPosition then solves
 * in the configuration those flags describe. Most tests therefore call SetJoints first, even where
 * only SetPosition is of interest. Joint values have a user form and an internal form that
 * includes the offsets, and the tests move between the two. Where the Orocos KDL library is
 * available, it computes the forward chain a second time for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ArticulatedArmTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#if defined(VELKOR_HAVE_OROCOS_KDL)
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#endif

using namespace Velkor::Kinematic;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::ArmRobotIni;
using VelkorTest::Column;
using VelkorTest::Count;
using VelkorTest::Joints;
using VelkorTest::LogCapture;
using VelkorTest::SolvesBack;
using VelkorTest::Text;

namespace {

using Arm = RobotKinematicArticulatedArm6Axis;

// A flange pose whose tool axis points straight down, at position p.
Matrix44 Downwards(float x, float y, float z)
{
    // With the tool axis down, the wrist centre lies lx6 straight above p, which lets the tests
    // below place it by choosing p.
    return Matrix44(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1), Vector3(x, y, z));
}

// Arm fixture with a helper for refused targets. Fails checks the exception type by template
// argument and hands the code back, so that one line at the call can test both.
class Arm6Test : public VelkorTest::ArmTest<Arm> {
protected:
    // SetPosition that must fail with E; returns the exception's code.
    template <typename E>
    int Fails(Arm& arm, const Matrix44& target)
    {
        JointArray seed{};
        try {
            arm.SetPosition(target, seed);
        } catch (const E& e) {
            return e.GetErrorCode();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected exception: " << e.what();
            // The negative results match no code the tests ask for, so the comparison at the call
            // fails as well as the entry made here.
            return -2;
        }
        ADD_FAILURE() << "SetPosition passed";
        return -3;
    }
};

// After SetJoints of user: the wrist centre keeps clear of the centre square,
// of full reach, of the folded arm and of the spot straight above or below the
// shoulder (poorly conditioned for the closed form), and A5 keeps clear of its
// singular margin and of |A5| above largestWrist.
bool ClearOfMargins(const Arm& kin, const JointArray& user, float largestWrist)
{
    const float shoulderHeight = kin.lz0 + kin.lz1;
    const float reach = kin.lx2 + kin.lx3 + kin.lx4 - kin.singularityEllbow;
    // The wrist centre is offset by lz3 from the line of the forearm, so its distance from the
    // elbow is the hypotenuse and not just lx3 + lx4.
    const float forearm = std::hypot(kin.lz3, kin.lx3 + kin.lx4);
    const Vector3 w = kin.wristCenter;
    const double q0 = user[0] * 3.141592653589793 / 180.0;
    // A1 carries the shoulder round the base axis at radius lx1, so the distance d is measured
    // from the turned shoulder and not from the axis. With lx1 = 150 and A1 = 90 degrees it stands
    // at (0, 150).
    const float sx = kin.lx1 * static_cast<float>(std::cos(q0));
    const float sy = kin.lx1 * static_cast<float>(std::sin(q0));
    const float d = std::sqrt((w.x - sx) * (w.x - sx) + (w.y - sy) * (w.y - sy) +
                              (w.z - shoulderHeight) * (w.z - shoulderHeight));
    const float margin = kin.singularityCenter + 1.0f;
    const float wrist = std::fabs(user[4]);
    // The centre test needs both coordinates inside the square, since one large coordinate is
    // enough to clear it. With the default margins d may be 729 at most (750 - 20 - 1), and |A5|
    // must be at least 6 (5 + 1).
    return !((std::fabs(w.x) < margin && std::fabs(w.y) < margin) || d > reach - 1.0f ||
             d < std::fabs(forearm - kin.lx2) + 5.0f || std::fabs(std::hypot(w.x, w.y) - kin.lx1) < 10.0f ||
             wrist < kin.singularityWrist + 1.0f || wrist > largestWrist);
}

} // namespace

TEST_F(Arm6Test, UserZeroIsAWristSingularityLoggedOnce)
{
    Init(arm, ArmRobotIni());
    arm.SetJoints(Joints({}), true);

    const Vector3 t = arm.pose.GetTranslation();
    EXPECT_NEAR(t.x, 480.0f, 1e-3f);
    EXPECT_NEAR(t.y, 0.0f, 1e-3f);
    EXPECT_NEAR(t.z, 593.45f, 1e-3f);
    const Vector3 toolAxis = Column(arm.pose, 2);
    EXPECT_NEAR(toolAxis.x, 1.0f, 1e-6f);
    EXPECT_NEAR(toolAxis.z, 0.0f, 1e-6f);
    EXPECT_TRUE(arm.frontFlag);
    EXPECT_TRUE(arm.elbowFlag);
    EXPECT_TRUE(arm.wristFlag);

    log.Take();
    const Matrix44 target = arm.pose;
    // At A5 = 0 the axes of A4 and A6 fall together and the pose fixes only the sum of the two, so
    // the solver refuses even a pose the arm is standing in.
    EXPECT_EQ(Fails<WristSingularityException>(arm, target), 23);
    EXPECT_EQ(Fails<WristSingularityException>(arm, target), 23);
    EXPECT_EQ(Count(Infos(), "InvKin: HandSingularity:"), 1);

    JointArray user;
    arm.GetJoints(user);
    EXPECT_EQ(user, Joints({}));
}

TEST_F(Arm6Test, KnownJointSetsSolveBack)
{
    Init(arm, ArmRobotIni());
    struct Case {
        JointArray joints;
        bool wristFlag;
    };
    // The wrist flag follows the sign of A5: clear at +30, set at -40, and set at 0 in the test
    // before.
    const Case cases[] = {
        {Joints({0, 0, 0, 0, 30, 0}), false},
        {Joints({30, 20, -30, 10, -40, 25}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.joints));
        arm.SetJoints(c.joints, true);
        EXPECT_EQ(arm.wristFlag, c.wristFlag);
        JointArray seed = c.joints;
        arm.SetPosition(arm.pose, seed);
        JointArray user;
        arm.GetJoints(user);
        for (int j = 0; j < 9; ++j)
            EXPECT_NEAR(user[j], c.joints[j], 1e-3f) << "slot " << j;
        // A, B, C are kept with the stored pose.
        float a = 0, b = 0, cc = 0;
        arm.pose.GetABCDeg(&a, &b, &cc);
        EXPECT_EQ(arm.PoseA(), a);
        EXPECT_EQ(arm.PoseB(), b);
        EXPECT_EQ(arm.PoseC(), cc);
    }

    arm.SetJoints(Joints({0, 0, 0, 0, 30, 0}), true);
    const Vector3 t = arm.pose.GetTranslation();
    // Bending A5 by 30 degrees tips the flange offset lx6 = 80 downwards. Compared with user zero,
    // x loses 80 (1 - cos 30) = 10.72 from 480, and z loses 80 sin 30 = 40 from 593.45.
    EXPECT_NEAR(t.x, 469.28f, 0.005f);
    EXPECT_NEAR(t.y, 0.0f, 1e-3f);
    EXPECT_NEAR(t.z, 553.45f, 0.005f);
}

TEST_F(Arm6Test, ReachTestPassesOnItsBoundary)
{
    Init(arm, ArmRobotIni());
    const float shoulder = arm.lz0 + arm.lz1;
    // Tool axis down: the wrist centre lies lx6 above the flange, level with
    // the A2 axis and exactly lx2 + lx3 + lx4 - Ellbow = 730 in front of it.
    const Matrix44 boundary = Downwards(730.0f, 0.0f, shoulder - arm.lx6);
    JointArray seed{};
    EXPECT_NO_THROW(arm.SetPosition(boundary, seed));

    log.Take();
    // The next float above 730 is only about 0.00006 larger, so this pins the limit to the last
    // bit: 730 passes and its neighbour fails.
    const Matrix44 beyond = Downwards(std::nextafter(730.0f, 1000.0f), 0.0f, shoulder - arm.lx6);
    JointArray before;
    arm.GetJoints(before);
    try {
        arm.SetPosition(beyond, seed);
        ADD_FAILURE() << "a hair beyond the reach passed";
    } catch (const OutOfReachException& e) {
        EXPECT_EQ(e.GetErrorCode(), 22);
        EXPECT_STREQ(e.what(), "Out of reach");
        EXPECT_EQ(e.GetJointIndex(), -1);
    }
    EXPECT_EQ(Count(Infos(), "InvKin: OutofReach"), 1);
    JointArray after;
    arm.GetJoints(after);
    EXPECT_EQ(after, before);
    // The stored pose is still that of the last target that was solved.
    EXPECT_TRUE(arm.pose.Equals(boundary, 0.0f));
}

TEST_F(Arm6Test, CentreSquareAndTheOncePerRunLog)
{
    Init(arm, ArmRobotIni());
    const float z = 400.0f - arm.lx6; // wrist centre at height 400
    // Here both coordinates are within the limit of 100, while edge has x exactly on it. The edge
    // passes further down, so the limit itself belongs to the allowed side.
    const Matrix44 inside = Downwards(99.0f, -99.0f, z);
    const Matrix44 edge = Downwards(100.0f, 0.0f, z);
    // The line shows x with one decimal, y with none and then the limit.
    const std::string line = "Kinematic Error: too close to center axis! 99.0 -99 100";

    log.Take();
    EXPECT_EQ(Fails<CenterSingularityException>(arm, inside), 21);
    EXPECT_EQ(Fails<CenterSingularityException>(arm, inside), 21);
    EXPECT_EQ(Count(Infos(), line), 1);

    // SetJoints does not re-arm the line.
    arm.SetJoints(Joints({0, 0, 0, 0, 30, 0}), true);
    EXPECT_EQ(Fails<CenterSingularityException>(arm, inside), 21);
    EXPECT_EQ(Count(Infos(), line), 0);

    // A success does, and so does Init.
    JointArray seed{};
    EXPECT_NO_THROW(arm.SetPosition(edge, seed));
    EXPECT_EQ(Fails<CenterSingularityException>(arm, inside), 21);
    EXPECT_EQ(Count(Infos(), line), 1);
    Init(arm, ArmRobotIni());
    // Drops the lines written by Init, leaving only those of the next failure.
    log.Take();
    EXPECT_EQ(Fails<CenterSingularityException>(arm, inside), 21);
    EXPECT_EQ(Count(Infos(), line), 1);
}

TEST_F(Arm6Test, HeightOffsetRaisesTheSolveButNotTheReportedPose)
{
    Init(arm, ArmRobotIni({{"ManufacturerJointConfig", "zOffset=\"10\""}}));
    Arm plain;
    Init(plain, ArmRobotIni());

    plain.SetJoints(Joints({30, 20, -30, 10, -40, 25}), true);
    const Matrix44 target = plain.pose;
    Matrix44 raised = target;
    // Element (2, 3) is the z translation, so this is the target moved up by the same 10 as
    // zOffset.
    raised(2, 3) += 10.0f;

    arm.SetJoints(Joints({30, 20, -30, 10, -40, 25}), true); // same configuration
    // The first six values differ from the solution on purpose, and the last three must come out
    // of GetJoints unchanged. SetPosition must not write to the seed either.
    JointArray seed = Joints({1, 2, 3, 4, 5, 6, 11, 22, 33});
    const JointArray seedBefore = seed;
    arm.SetPosition(target, seed);
    EXPECT_EQ(seed, seedBefore);
    EXPECT_TRUE(arm.pose.Equals(target, 0.0f));

    // The joints are those of the target raised by zOffset.
    JointArray expected = seed;
    plain.SetPosition(raised, expected);
    plain.GetJoints(expected);
    JointArray solved;
    arm.GetJoints(solved);
    EXPECT_EQ(solved[6], 11.0f);
    EXPECT_EQ(solved[7], 22.0f);
    EXPECT_EQ(solved[8], 33.0f);
    for (int j = 0; j < 6; ++j)
        EXPECT_NEAR(solved[j], expected[j], 1e-4f) << "slot " << j;

    // Forward of those joints reports the target again.
    arm.SetJoints(solved, true);
    EXPECT_TRUE(arm.pose.Equals(target, 2e-3f)) << arm.pose.ToString() << target.ToString();

    // A reported pose fed back as a target does not climb.
    for (int round = 0; round < 10; ++round) {
        // If the offset were added to the stored pose as well, ten rounds would lift it by 100 and
        // the joints would drift away from solved.
        const Matrix44 reported = arm.pose;
        arm.SetPosition(reported, solved);
    }
    JointArray after;
    arm.GetJoints(after);
    for (int j = 0; j < 9; ++j)
        EXPECT_NEAR(after[j], solved[j], 1e-3f) << "slot " << j;
}

TEST_F(Arm6Test, DifferentialWristMotorsRoundTrip)
{
    struct Case {
        const char* wrist;
        bool angular;
        bool differential;
    };
    const Case cases[] = {
        {"DIFFERENTIAL", false, true},
        {"angular", true, false},
        {"spherical", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrist);
        Arm kin;
        Init(kin, ArmRobotIni({{"Kinematic", std::string("Wrist=\"") + c.wrist + "\""}}));
        EXPECT_EQ(kin.angularWrist, c.angular);
        EXPECT_EQ(kin.differentialWrist, c.differential);

        // In the differential wrist both motors drive A5 and A6 together: slot 4 becomes A5 - A6 =
        // 30 + 40 = 70 and slot 5 becomes A5 + A6 = 30 - 40 = -10. Going back, (70 - 10) / 2 = 30
        // and (-10 - 70) / 2 = -40. The other wrists pass the values through.
        JointArray values = Joints({1, 2, 3, 4, 30, -40, 7, 8, 9});
        kin.AdaptJointsToMotors(values);
        if (c.differential) {
            EXPECT_EQ(values, Joints({1, 2, 3, 4, 70, -10, 7, 8, 9}));
        } else {
            EXPECT_EQ(values, Joints({1, 2, 3, 4, 30, -40, 7, 8, 9}));
        }
        kin.AdaptMotorsToJoints(values);
        EXPECT_EQ(values, Joints({1, 2, 3, 4, 30, -40, 7, 8, 9}));

        // Fractions may lose a last digit in the sum and the halving, so these are compared with a
        // tolerance and not for equality.
        JointArray odd = Joints({0, 0, 0, 0, -12.3456f, 98.7654f});
        kin.AdaptJointsToMotors(odd);
        kin.AdaptMotorsToJoints(odd);
        EXPECT_NEAR(odd[4], -12.3456f, 1e-4f);
        EXPECT_NEAR(odd[5], 98.7654f, 1e-4f);
    }
}

TEST_F(Arm6Test, ConfigurationFaults)
{
    // Values the file would set if it were read that far.
    const std::map<std::string, std::string> values = {
        {"JointVelocities", "A1=\"55\""},
        {"ManufacturerJointConfig", "A1Offset=\"5\""},
        {"SINGULARITIES", "Center=\"50\" Ellbow=\"10\" Wrist=\"2\""},
    };
    {
        SCOPED_TRACE("no SINGULARITIES");
        // Each block starts from a cleared state, since the singleton would otherwise carry the
        // reason of the block before.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        log.Take();
        Init(kin, ArmRobotIni(values, {"SINGULARITIES"}));
        EXPECT_EQ(Reason(), "55 Robot Ini not complete");
        EXPECT_EQ(Count(LogCapture::Texts(log.Take(), FATAL),
                        "ArticulatedArm6Axis: line SINGULARITIES not found in robot ini file!"),
                  1);
        // Velocities and offsets come before SINGULARITIES in the reading order, so the values
        // from the file are already in place. The margins were not reached and keep their
        // defaults.
        EXPECT_EQ(kin.maxJointVelocities[0], 55.0f);
        EXPECT_EQ(kin.brandTrafoJointOffsets[0], 5.0f);
        EXPECT_EQ(kin.singularityCenter, 100.0f);
        EXPECT_EQ(kin.singularityEllbow, 20.0f);
        EXPECT_EQ(kin.singularityWrist, 5.0f);
    }
    {
        SCOPED_TRACE("no SoftwareMinMax");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        Init(kin, ArmRobotIni(values, {"SoftwareMinMax"}));
        EXPECT_EQ(Reason(), "54 Robot Ini not complete");
        // The file asks for a velocity of 55 and an offset of 5, but reading ends at the missing
        // limits before it gets to either. The defaults seen here show that order.
        EXPECT_EQ(kin.maxJointVelocities[0], 20.0f);
        EXPECT_EQ(kin.maxJointAccelerations[0], 500.0f);
        EXPECT_EQ(kin.brandTrafoJointOffsets[0], 0.0f);
        EXPECT_EQ(kin.brandTrafoJointOffsets[2], 90.0f);
        EXPECT_EQ(kin.singularityCenter, 100.0f);
        EXPECT_EQ(kin.singularityWrist, 5.0f);
    }
    {
        SCOPED_TRACE("no ManufacturerJointConfig");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        // This missing line reports the same code as missing limits, so the reason alone does not
        // tell the two apart.
        Init(kin, ArmRobotIni(values, {"ManufacturerJointConfig"}));
        EXPECT_EQ(Reason(), "54 Robot Ini not complete");
    }
    {
        SCOPED_TRACE("not XML");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        // The closing tag does not match the open Kinematic element, so the text is not
        // well-formed XML.
        Init(kin, "<Robot><Kinematic></Robot>");
        EXPECT_EQ(Reason(), "52 Robot Ini not valid");
        EXPECT_EQ(Velkor::StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::SeriousFail);
    }
    {
        SCOPED_TRACE("complete");
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Arm kin;
        // The counterpart of the faults above: with the complete file the margins do take the
        // given values, so the defaults seen there come from reading that ended early.
        Init(kin, ArmRobotIni(values));
        EXPECT_EQ(Reason(), "");
        EXPECT_EQ(kin.singularityCenter, 50.0f);
        EXPECT_EQ(kin.singularityEllbow, 10.0f);
        EXPECT_EQ(kin.singularityWrist, 2.0f);
    }
}

TEST_F(Arm6Test, InitReadsGeometryAndLogsIt)
{
    log.Take();
    Init(arm, ArmRobotIni({{"Kinematic", "lz0=\"100\" lx1=\"25\" lz1=\"50\" lx2=\"300\" lx3=\"280\" lz3=\"40\" "
                                         "lx4=\"40\" lx6=\"70\""},
                           {"SoftwareMinMax", "A2Min=\"-100\" A2Max=\"90\""}}));
    const std::vector<std::string> infos = Infos();
    EXPECT_EQ(Count(infos, "ArticulatedArm6Axis robot / type  - Kinematic Data: "), 1);
    EXPECT_EQ(Count(infos, "   Joint 0: Min -120.0 Max 120.0 MaxVel 20.0 MaxAcc 500.0 JointOffset 0.0 "
                           "JointDirection 1.0"),
              1);
    EXPECT_EQ(Count(infos, "   Joint 1: Min -100.0 Max 90.0 MaxVel 20.0 MaxAcc 500.0 JointOffset 0.0 "
                           "JointDirection 1.0"),
              1);
    EXPECT_EQ(Count(infos, "   Joint 2: Min -180.0 Max 180.0 MaxVel 20.0 MaxAcc 500.0 JointOffset 90.0 "
                           "JointDirection 1.0"),
              1);
    EXPECT_EQ(Count(infos, "   Joint length: lz0 100.0, lx1 25.0, lz1 50.0, lx2 300.0, lx3 280.0, lz3 40.0, "
                           "lx4 40.0, lx6 70.0"),
              1);
    EXPECT_EQ(Count(infos, "   Singularities: Center 100.0, Ellbow 20.0 Wrist 5.0"), 1);

    // The angle between the forearm line and the line from elbow to wrist centre, atan(lz3 / (lx3
    // + lx4)) = atan(40 / 320), about 7.1 degrees. It has to be worked out again from the lengths
    // just read.
    EXPECT_FLOAT_EQ(arm.forearmAngle, static_cast<float>(std::atan(40.0 / 320.0)));
    EXPECT_EQ(arm.jointLimits[2][0], -90.0f); // internal form: user -180 plus the offset 90
    // User 180 plus the offset 90. The log line above still shows the user form, -180 to 180.
    EXPECT_EQ(arm.jointLimits[2][1], 270.0f);
    EXPECT_EQ(arm.pose.GetTranslation().x, 400.0f);
    EXPECT_EQ(arm.pose.GetTranslation().y, 50.0f);
    EXPECT_EQ(arm.pose.GetTranslation().z, 300.0f);
}

TEST_F(Arm6Test, CloneSolvesInTheConfigurationItWasTakenIn)
{
    Init(arm, ArmRobotIni());
    const JointArray back = Joints({20, -60, -30, 30, 50, -20});
    arm.SetJoints(back, true);
    ASSERT_FALSE(arm.frontFlag);
    const Matrix44 target = arm.pose;

    // The copy must carry its own configuration flags. The original is moved to a front
    // configuration next, and a copy sharing its state would solve the target in front and miss
    // the joints in back. The unique_ptr takes over the object that clone returns.
    std::unique_ptr<RobotKinematic> copy(arm.clone());
    arm.SetJoints(Joints({0, 0, 0, 0, 30, 0}), true); // the original moves on
    JointArray seed = back;
    copy->SetPosition(target, seed);
    JointArray user;
    copy->GetJoints(user);
    for (int j = 0; j < 6; ++j)
        EXPECT_NEAR(user[j], back[j], 1e-3f) << "slot " << j;
    EXPECT_EQ(copy->kinematicName, "ArticulatedArm6Axis");
}

// The arm solution in each of its branches. Back configurations mirror the
// front solution and turn the elbow by twice the forearm-offset angle, so that
// the wrist centre (offset by lz3 from the forearm's joint axis) is reached; a
// wrist centre between the A1 axis and the shoulder (shoulder offset lx1) takes
// the shoulder angle from the backward line for either elbow side.
TEST_F(Arm6Test, ArmSolutionBranchesSolveBack)
{
    struct Case {
        const char* branch;
        JointArray joints;
        bool front;
        bool elbow;
    };
    // The elbow flag depends on the side as well as on A3: the first and third sets both have A3 =
    // -30, yet the flag is set in front and clear at the back. In the third set, A2 = -60 puts the
    // elbow 350 sin 60 = 303 behind the shoulder and the forearm points straight up, so the wrist
    // centre ends up behind the axis.
    const Case defaults[] = {
        {"front, elbow set", Joints({10, 20, -30, 10, -40, 25}), true, true},
        {"front, elbow clear", Joints({-10, 60, -130, 20, 40, 30}), true, false},
        {"back, elbow clear", Joints({20, -60, -30, 30, 50, -20}), false, false},
        {"back, elbow set", Joints({-40, -30, -150, -30, -60, 45}), false, true},
    };
    // These sets need lx1 = 150, so that there is room between axis and shoulder. The centre limit
    // is lowered to 20 for them, because the default of 100 would refuse much of that room.
    const Case shoulderOffset[] = {
        {"between axis and shoulder, elbow set", Joints({0, -50, -10, 20, 40, 30}), true, true},
        {"between axis and shoulder, elbow set, below", Joints({15, 100, 70, 20, 40, 30}), true, true},
        {"between axis and shoulder, elbow clear", Joints({-15, 30, -150, 20, 40, 30}), true, false},
    };
    struct Geometry {
        // Points into the case arrays above, which have to stay alive as long as the geometries
        // are used.
        std::string ini;
        const Case* begin;
        const Case* end;
    };
    const Geometry geometries[] = {
        {ArmRobotIni(), std::begin(defaults), std::end(defaults)},
        {ArmRobotIni({{"Kinematic", "lx1=\"150\" lx4=\"30\""}, {"SINGULARITIES", "Center=\"20\""}}),
         std::begin(shoulderOffset), std::end(shoulderOffset)},
    };
    for (const Geometry& g : geometries) {
        Arm kin;
        Init(kin, g.ini);
        for (const Case* c = g.begin; c != g.end; ++c) {
            SCOPED_TRACE(c->branch);
            // Sets the flags that the next two lines check and that SetPosition then solves by. A
            // wrong flag here would lead to a valid but different joint set.
            kin.SetJoints(c->joints, true);
            EXPECT_EQ(kin.frontFlag, c->front);
            EXPECT_EQ(kin.elbowFlag, c->elbow);
            const Matrix44 target = kin.pose;
            JointArray seed = c->joints;
            ASSERT_NO_THROW(kin.SetPosition(target, seed));
            JointArray solved;
            kin.GetJoints(solved);
            for (int j = 0; j < 6; ++j)
                EXPECT_NEAR(solved[j], c->joints[j], 1e-3f) << "slot " << j;
            // And the solution really reaches the target.
            kin.SetJoints(solved, true);
            EXPECT_TRUE(kin.pose.Equals(target, 1e-3f)) << kin.pose.ToString() << target.ToString();
        }
    }
}

// Joint sets drawn inside the limits, clear of the singularity margins: forward,
// inverse and the joints come back, front and back configuration, for the
// default geometry, a shoulder offset (wrist centre between the A1 axis and the
// shoulder) and a tool.
TEST_F(Arm6Test, RandomJointSetsSolveBack)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);

    struct Geometry {
        const char* name;
        std::string ini;
        bool withTool;
    };
    const Geometry geometries[] = {
        {"defaults", ArmRobotIni(), false},
        {"shoulder offset",
         ArmRobotIni({{"Kinematic", "lx1=\"150\" lx4=\"30\""}, {"SINGULARITIES", "Center=\"20\""}}), false},
        {"tool", ArmRobotIni(), true},
    };
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.name);
        Arm kin;
        Init(kin, g.ini);
        if (g.withTool) {
            kin.tool.toolFrame.SetRotationABCDeg(10, -20, 30);
            kin.tool.toolFrame.SetTranslation(15, -10, 120);
            // The inverse is a member of its own and is not renewed by changing the tool frame, so
            // the two have to be set together.
            kin.tool.inverseToolFrame = kin.tool.toolFrame.Inverse();
        }
        std::uniform_real_distribution<float> a1(-115, 115), a2(-120, 100), a3(-170, 95), wrist(-175, 175);
        int tested = 0, back = 0, behindShoulder = 0, failures = 0;
        while (tested < 1500 && failures < 5) {
            // The braced list fixes the order of the draws, so a reported seed gives the same
            // joint sets again.
            const JointArray user = Joints({a1(rng), a2(rng), a3(rng), wrist(rng), wrist(rng), wrist(rng)});
            kin.SetJoints(user, false);
            if (!ClearOfMargins(kin, user, 160.0f))
                continue;
            ++tested;
            back += kin.frontFlag ? 0 : 1;
            // Counts the front solutions whose wrist centre is nearer to the A1 axis than the
            // shoulder is. With lx1 = 0 there are none, which is why the check after the loop asks
            // for lx1 first.
            behindShoulder += kin.frontFlag && std::hypot(kin.wristCenter.x, kin.wristCenter.y) < kin.lx1 ? 1 : 0;

            failures += SolvesBack(kin, user, 1e-3f) ? 0 : 1;
        }
        EXPECT_EQ(failures, 0);
        EXPECT_GT(back, tested / 5) << "back configurations drawn";
        if (kin.lx1 > 0.0f) {
            EXPECT_GT(behindShoulder, 0) << "wrist centres between the A1 axis and the shoulder drawn";
        }
    }
}

// Over the full default limits (user A3 from -180 to 180, past the half turn
// of the internal A3 at user 90), front and back, both wrist signs, clear of
// the singular margins: SetJoints, then SetPosition of the reported pose seeded
// one degree off, gives the same joints back, as the robot standing there
// needs for a straight move. The elbow flag used to read the unreduced A3.
TEST_F(Arm6Test, FullLimitRangeSolvesBackFromASeedOneDegreeOff)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);

    for (const std::string& ini : {ArmRobotIni(), ArmRobotIni({{"Kinematic", "lx1=\"150\" lx4=\"30\""},
                                                                {"SINGULARITIES", "Center=\"20\""}})}) {
        Arm kin;
        Init(kin, ini);
        LimitArray limits{};
        // These limits are in user form, unlike the member jointLimits, so the drawn values can go
        // to SetJoints as they are.
        kin.GetMinMaxValues(limits);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);

        int tested = 0, back = 0, pastHalfTurn = 0, wristPositive = 0, failures = 0;
        // The cap on draws ends the loop even if nearly all of them are rejected. The check for
        // exactly 3000 tested sets then reports the shortage.
        for (int draw = 0; draw < 200000 && tested < 3000 && failures < 5; ++draw) {
            JointArray user{};
            for (int j = 0; j < 6; ++j)
                user[j] = limits[j][0] + unit(rng) * (limits[j][1] - limits[j][0]);
            kin.SetJoints(user, false);
            // The upper bound is 180 - 5 - 1 = 174, because A5 near a half turn lines up A4 and A6
            // just as A5 near 0 does.
            if (!ClearOfMargins(kin, user, 180.0f - kin.singularityWrist - 1.0f))
                continue;
            ++tested;
            back += kin.frontFlag ? 0 : 1;
            pastHalfTurn += user[2] > 90.0f ? 1 : 0;
            wristPositive += user[4] > 0.0f ? 1 : 0;

            // Each joint is moved by one degree, up or down at random, so the seed is close to the
            // solution but never equal to it.
            JointArray start = user;
            for (int j = 0; j < 6; ++j)
                start[j] += unit(rng) < 0.5f ? -1.0f : 1.0f;
            const Matrix44 target = kin.pose;
            try {
                kin.SetPosition(target, start);
            } catch (const std::exception& e) {
                ADD_FAILURE() << Text(user) << ": " << e.what();
                ++failures;
                continue;
            }
            const JointArray solved = VelkorTest::UserJoints(kin);
            // Near the wrist's singularity the pose fixes only the sum of A4
            // and A6: the pose's float rounding moves each of them by its
            // share divided by sin(A5).
            const float wrist = 1.0f / std::max(std::fabs(std::sin(user[4] * std::numbers::pi_v<float> / 180.0f)),
                                                std::numeric_limits<float>::epsilon());
            for (int j = 0; j < 6; ++j) {
                // Only A4 and A6 get the wider tolerance. At A5 = 6, the smallest angle drawn
                // here, 1 / sin 6 is 9.6 and the tolerance 0.0096. At A5 = 90 it is the plain
                // 0.001.
                const float tolerance = j == 3 || j == 5 ? 1e-3f * wrist : 1e-3f;
                if (std::fabs(solved[j] - user[j]) > tolerance) {
                    ADD_FAILURE() << Text(user) << " came back as " << Text(solved);
                    ++failures;
                    break;
                }
            }
            kin.SetJoints(user, false); // the next draw starts from where the robot stands
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(tested, 3000);
        EXPECT_GT(back, tested / 5) << "back configurations drawn";
        EXPECT_GT(pastHalfTurn, tested / 10) << "user A3 above 90 drawn";
        EXPECT_GT(wristPositive, tested / 4) << "both wrist signs drawn";
        EXPECT_LT(wristPositive, tested * 3 / 4) << "both wrist signs drawn";
    }
}

// ForwardKin takes all six sines and cosines in one pass and leaves an
// identity tool frame out; element for element (zero signs included) it is
// still the tool frame times the two halves of the chain, and SetJoints
// stores it.
TEST_F(Arm6Test, ForwardKinIsTheProductOfItsHalvesBitForBit)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    // The range goes beyond a full turn both ways, so that unreduced angles are covered too.
    std::uniform_real_distribution<float> angle(-400.0f, 400.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f, -0.0f, 90.0f, -180.0f, 1e7f, nan};
    // With == the two zeros would count as equal and NaN as different from itself. Comparing bits
    // tells the zeros apart, and NaN matches NaN whatever its bits are.
    auto sameBits = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    Matrix44 tool;
    tool.SetRotationABCDeg(10, -20, 30);
    tool.SetTranslation(5, -7, 120);
    // The identity takes the way that leaves the tool frame out, the second frame the way that
    // multiplies it in. Both have to agree with the full product.
    for (const Matrix44& frame : {Matrix44(), tool}) {
        arm.tool.toolFrame = frame;
        arm.tool.inverseToolFrame = frame.Inverse();
        for (int n = 0; n < 3000; ++n) {
            JointArray user{};
            for (int j = 0; j < 6; ++j)
                user[j] = angle(rng);
            // Every tenth round puts a special value into one joint. The joint changes with each
            // such round and the value after six of them, so 360 rounds go through all 36 pairs: n
            // = 0 puts 0 into joint 0, n = 10 into joint 1, and n = 60 starts again at joint 0
            // with -0.
            if (n % 10 == 0)
                user[static_cast<std::size_t>(n / 10) % 6] = specials[static_cast<std::size_t>(n / 60) % 6];
            arm.SetJoints(user, false);
            const JointArray q = arm.joints;
            Matrix44 out;
            arm.ForwardKin(q, out);
            Matrix44 first;
            Matrix44 second;
            arm.ForwardKinJ1toJ3(q, first);
            arm.ForwardKinJ4toJ6(q, second);
            // This is evaluated as (frame * second) * first. Float products are not associative,
            // so another grouping could differ in the last bit and fail the comparison.
            const Matrix44 expected = frame * second * first;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    ASSERT_TRUE(sameBits(out(r, c), expected(r, c)))
                        << Text(user) << " (" << r << ", " << c << "): " << out(r, c) << " " << expected(r, c);
                    ASSERT_TRUE(sameBits(arm.pose(r, c), expected(r, c))) << Text(user) << " (" << r << ", " << c << ")";
                }
        }
    }
}

#if defined(VELKOR_HAVE_OROCOS_KDL)
// Orocos KDL as an independent oracle of the forward chain.
TEST_F(Arm6Test, ForwardChainMatchesKdl)
{
    Init(arm, ArmRobotIni());
    KDL::Chain chain;
    using KDL::Frame;
    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    // In KDL a segment turns its joint first and then moves on by its frame. A1 therefore turns at
    // the base, and the way out to the shoulder and up to it turns along with it.
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(arm.lx1, 0, arm.lz0 + arm.lz1))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, arm.lx2))));
    // With A3 at 0 the forearm continues straight up with lz3 behind it. At the internal 90
    // degrees of user zero it lies level, and the offset -lz3 along x becomes lz3 upwards.
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(-arm.lz3, 0, arm.lx3 + arm.lx4))));
    // No frame is given here or for A5, so the last three axes meet in one point, the wrist
    // centre. Only A6 is followed by a length, lx6 to the flange.
    chain.addSegment(Segment(Joint(Joint::RotZ)));
    chain.addSegment(Segment(Joint(Joint::RotY)));
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0, 0, arm.lx6))));
    KDL::ChainFkSolverPos_recursive solver(chain);

    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    int failures = 0;
    for (int n = 0; n < 1000 && failures < 5; ++n) {
        JointArray user{};
        for (int j = 0; j < 6; ++j) {
            // jointLimits holds the internal form, and taking the offset off gives the user values
            // that SetJoints expects. For A3 this is -90 - 90 = -180 up to 270 - 90 = 180.
            std::uniform_real_distribution<float> in(arm.jointLimits[j][0] - arm.brandTrafoJointOffsets[j],
                                                     arm.jointLimits[j][1] - arm.brandTrafoJointOffsets[j]);
            user[j] = in(rng);
        }
        arm.SetJoints(user, false);
        // KDL gets the internal joints in radians. User values would be wrong here, because the
        // chain above has no offset for A3.
        KDL::JntArray q(6);
        for (int j = 0; j < 6; ++j)
            q(j) = static_cast<double>(arm.joints[j]) * 3.141592 / 180.0;
        Frame f;
        solver.JntToCart(q, f);
        bool same = true;
        for (int r = 0; r < 3; ++r) {
            // Compares the position with f.p within 1e-3, and below it the rotation with f.M
            // within 1e-4.
            same = same && std::fabs(arm.pose(r, 3) - f.p(r)) <= 1e-3;
            for (int c = 0; c < 3; ++c)
                same = same && std::fabs(arm.pose(r, c) - f.M(r, c)) <= 1e-4;
        }
        if (!same) {
            ++failures;
            ADD_FAILURE() << Text(user) << "\n" << arm.pose.ToString();
        }
    }
}
#endif
