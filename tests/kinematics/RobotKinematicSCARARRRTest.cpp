/*
 * Checks the kinematic of a SCARA arm with three rotary joints at a fixed height. SetJoints turns
 * user joints into a pose, and SetPosition turns a pose back into joints, using the elbow flag to
 * pick the side and the seed to pick the turn of the last joint. The tests probe the edges of the
 * reach, the height rule, joint limits and the virtual box, and check that a refused move leaves
 * pose and joints as they were. The last two cover reading the robot file: which values arrive,
 * how limits are converted, what is logged and where reading stops on a fault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ScaraTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematicSCARARRR.h"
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

using Scara = RobotKinematicSCARARRR;

class RobotKinematicSCARARRRTest : public VelkorTest::KinematicTest {
protected:
    // Default geometry, identity tool, zero offsets.
    static void ZeroOffsets(Scara& kin)
    {
        // The constructor's offset of 90 on A3 goes away here, so user angles and internal angles
        // agree in the tests that call this.
        kin.brandTrafoJointOffsets.fill(0.0f);
        kin.cycleTimeMs = 4.0;
    }

    // A pose whose flange axis points along the base direction angleDeg,
    // exactly horizontal, with the flange at p.
    static Matrix44 Horizontal(double angleDeg, const Vector3& p) { return PoseABC(angleDeg, 90.0, 0.0, p); }
};

TEST_F(RobotKinematicSCARARRRTest, ForwardPoseAndBack)
{
    Scara kin;
    ZeroOffsets(kin);
    // A1 = 0 puts the first link along x and A2 = 90 turns the rest along y: x = 70 + 120 = 190, y
    // = 100 + 30 = 130, and the height is the base's 200.
    kin.SetJoints(Joints({0, 90, 0}), true);
    EXPECT_NEAR(kin.pose(0, 3), 190.0f, 1e-4);
    EXPECT_NEAR(kin.pose(1, 3), 130.0f, 1e-4);
    EXPECT_NEAR(kin.pose(2, 3), 200.0f, 1e-4);
    EXPECT_FALSE(kin.elbowFlag);
    ExpectAnglesFollowPose(kin);

    const Matrix44 target = kin.pose;
    // Slots 6 to 8 belong to external axes. SetPosition cannot derive them from the pose, so it
    // takes them from the seed, while slots 0 to 2 are solved and replace 7, 8, 9. The seed itself
    // stays untouched.
    JointArray seed = Joints({7, 8, 9, 0, 0, 0, 1, 2, 3});
    const JointArray seedBefore = seed;
    kin.SetPosition(target, seed);
    EXPECT_EQ(seed, seedBefore);
    const JointArray result = UserJoints(kin);
    EXPECT_NEAR(result[0], 0.0f, 1e-3) << Text(result);
    EXPECT_NEAR(result[1], 90.0f, 1e-3) << Text(result);
    EXPECT_NEAR(result[2], 0.0f, 1e-3) << Text(result);
    EXPECT_EQ(result[6], 1.0f);
    EXPECT_EQ(result[8], 3.0f);
    EXPECT_FALSE(kin.elbowFlag);
    ExpectAnglesFollowPose(kin);

    // A negative A2 sets the elbow flag.
    kin.SetJoints(Joints({0, -90, 0}), false);
    EXPECT_TRUE(kin.elbowFlag);
}

TEST_F(RobotKinematicSCARARRRTest, HeightRuleTruncatesToWholeMillimetres)
{
    Scara kin;
    ZeroOffsets(kin);
    kin.SetJoints(Joints({0, 90, 0}), false);
    LogCapture log;
    JointArray seed{};

    // Flange axis exactly horizontal: 0.9 mm above passes and the stored pose
    // lies at the arm height; 1.0 mm above fails.
    kin.SetPosition(Horizontal(90.0, {190.0f, 130.0f, 200.9f}), seed);
    EXPECT_NEAR(kin.pose(2, 3), 200.0f, 1e-4);
    EXPECT_NEAR(UserJoints(kin)[1], 90.0f, 1e-3);
    // Written as try and catch because the text, the error code and the joint index are checked
    // too. The index is -1 because no single joint is to blame.
    try {
        kin.SetPosition(Horizontal(90.0, {190.0f, 130.0f, 201.0f}), seed);
        FAIL() << "1.0 mm above the arm height was accepted";
    } catch (const OutOfReachException& e) {
        EXPECT_STREQ(e.what(), "Out of reach");
        EXPECT_EQ(e.GetErrorCode(), 22);
        EXPECT_EQ(e.GetJointIndex(), -1);
    }
    EXPECT_NEAR(kin.pose(2, 3), 200.0f, 1e-4);
    // The rule works downwards as well: -1.0 is a whole millimetre and fails. Both failures belong
    // to one run, so the log holds a single line.
    EXPECT_THROW(kin.SetPosition(Horizontal(90.0, {190.0f, 130.0f, 199.0f}), seed), OutOfReachException);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), INFO), "InvKin: OutofReach"), 1);

    // A pose from SetJoints keeps a little vertical in its flange axis
    // (SetRotationDeg's 3.141592): raised by 1.0 it still passes, by 1.1 not.
    kin.SetJoints(Joints({0, 90, 0}), false);
    Matrix44 raised = kin.pose;
    raised(2, 3) += 1.0f;
    // The wrist lies 30 back along the flange axis, and the small vertical part of that axis
    // leaves it a hair less than 1.0 off the arm height, which truncates to 0.
    EXPECT_NO_THROW(kin.SetPosition(raised, seed));
    raised(2, 3) += 0.1f;
    EXPECT_THROW(kin.SetPosition(raised, seed), OutOfReachException);
    // The success in between cleared the report flag: logged again.
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), INFO), "InvKin: OutofReach"), 1);
}

TEST_F(RobotKinematicSCARARRRTest, ReachOfTheTwoLinks)
{
    // Flange axis along +x, so the wrist point lies 30 mm behind the flange.
    struct Case {
        const char* name;
        // Position of the wrist in base coordinates. The A1 axis stands at x = 70, so the distance
        // the two links must span is x - 70.
        Vector3 wrist;
        bool reachable;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The links of 120 and 100 can span distances from 120 - 100 = 20, fully folded, up to 215,
    // which is 5 short of stretched. Both ends count as reachable. A NaN makes an ordinary
    // comparison false, so it needs its own case: a plain "too far" test would let it through.
    const Case cases[] = {
        {"exactly radius1 + radius2 - 5 from the A1 axis", {70.0f + 215.0f, 0.0f, 200.0f}, true},
        {"a hair farther", {70.0f + 215.001f, 0.0f, 200.0f}, false},
        {"on the A1 axis", {70.0f, 0.0f, 200.0f}, false},
        {"closer than the links fold", {70.0f + 10.0f, 0.0f, 200.0f}, false},
        {"folded exactly", {70.0f + 20.0f, 0.0f, 200.0f}, true},
        {"not a number", {nan, 0.0f, 200.0f}, false},
        {"far above", {200.0f, 0.0f, 1e30f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scara kin;
    ZeroOffsets(kin);
        JointArray seed{};
        // SetPosition expects the flange, so radius3 = 30 is added along the flange axis. The
        // solver takes it off again and arrives at c.wrist.
        const Matrix44 target = Horizontal(0.0, c.wrist + Vector3(30.0f, 0.0f, 0.0f));
        if (c.reachable) {
            EXPECT_NO_THROW(kin.SetPosition(target, seed));
        } else {
            // A refused target must leave the last good state in place, so both are compared
            // exactly with their values from before the call.
            const Matrix44 before = kin.pose;
            const JointArray jointsBefore = kin.joints;
            EXPECT_THROW(kin.SetPosition(target, seed), OutOfReachException);
            EXPECT_TRUE(kin.pose.Equals(before, 0.0f));
            EXPECT_EQ(kin.joints, jointsBefore);
        }
    }
}

// The last joint comes back in the turn nearest the seed that lies within its
// limits (default +-150); with none inside, in the turn nearest the seed.
TEST_F(RobotKinematicSCARARRRTest, LastJointComesBackInTheTurnNearestTheSeed)
{
    JointArray seed{};
    {
        // Folded arm on the elbow side (flag set): q0 = 0, q1 = -180; with
        // radius3 = 0 the flange direction reads 0, so q2 is 180 or -180 (both
        // half a turn from the seed: the solver's -180 stays).
        Scara kin;
        ZeroOffsets(kin);
        kin.radius3 = 0.0f;
        kin.elbowFlag = true;
        // The flange lies 20 from the A1 axis, which is 120 - 100, the folded arm. Neither 180 nor
        // -180 lies within +-150, so the rule for "none inside" applies, and the elbow flag set
        // above selects -180 for A2.
        kin.SetPosition(Horizontal(0.0, {90.0f, 0.0f, 200.0f}), seed);
        EXPECT_EQ(UserJoints(kin), Joints({0, -180, -180}));
    }
    {
        // -190 lies beyond the limit, and so does 170: the robot standing at
        // -190 gets -190 back, a seed of 0 the nearer 170.
        Scara kin;
        ZeroOffsets(kin);
        kin.SetJoints(Joints({0, 90, -190}), false);
        // The user angle -190 and its other turn 170 describe the same flange direction, so the
        // seed alone tells the solver where the robot stands.
        JointArray standing = Joints({0, 90, -190});
        kin.SetPosition(kin.pose, standing);
        EXPECT_NEAR(UserJoints(kin)[2], -190.0f, 1e-3) << Text(UserJoints(kin));
        // The pose is the same as before and the seed alone differs: 170 is nearer to 0 than -190
        // is.
        kin.SetPosition(kin.pose, seed);
        const JointArray result = UserJoints(kin);
        EXPECT_NEAR(result[0], 0.0f, 1e-3) << Text(result);
        EXPECT_NEAR(result[1], 90.0f, 1e-3) << Text(result);
        EXPECT_NEAR(result[2], 170.0f, 1e-3) << Text(result);
    }
    // radius3 = 0: q2 = -(q0 + q1), in the turn within the limits.
    for (const JointArray& joints : {Joints({30, 60, 45}), Joints({-100, -120, 10}), Joints({120, 100, 0})}) {
        SCOPED_TRACE(Text(joints));
        Scara kin;
        ZeroOffsets(kin);
        // Without a last link the given A3 is lost on the way back. (30, 60, 45) returns A3 = -90.
        // (-100, -120, 10) gives 220, which becomes -140 one turn lower, and (120, 100, 0) gives
        // -220, which becomes 140.
        kin.radius3 = 0.0f;
        kin.SetJoints(joints, false);
        kin.SetPosition(kin.pose, seed);
        const JointArray result = UserJoints(kin);
        // Compared as a difference of angles, because a result one full turn away is the same
        // position.
        EXPECT_NEAR(AngleDiff(result[0], joints[0]), 0.0, 1e-3) << Text(result);
        EXPECT_NEAR(result[1], joints[1], 1e-3) << Text(result);
        EXPECT_NEAR(AngleDiff(result[2], -(result[0] + result[1])), 0.0, 1e-3) << Text(result);
        EXPECT_LE(std::fabs(result[2]), 150.0f);
    }
}

TEST_F(RobotKinematicSCARARRRTest, ChecksPassThroughAndStoreNothing)
{
    Scara kin;
    ZeroOffsets(kin);
    // The flange starts at y = 130, inside the box set up below, whose upper y bound is 150.
    kin.SetJoints(Joints({0, 90, 0}), true);
    const Matrix44 start = kin.pose;
    const JointArray startJoints = kin.joints;
    kin.virtualBoxActive = true;
    kin.virtualBoxMin = {-500.0f, -500.0f, -500.0f};
    kin.virtualBoxMax = {500.0f, 150.0f, 500.0f};
    JointArray seed{};

    // (30, 60, 0) moves the flange to y = 190, out through +y.
    EXPECT_THROW(kin.SetJoints(Joints({30, 60, 0}), true), VirtualBoxExceptionYPos);
    Matrix44 outside = start;
    // This target would be reachable: the wrist lies at (120, 130) from the A1 axis, about 177
    // away. The box is therefore what refuses it.
    outside(1, 3) = 160.0f;
    EXPECT_THROW(kin.SetPosition(outside, seed), VirtualBoxExceptionYPos);
    EXPECT_TRUE(kin.pose.Equals(start, 0.0f));
    EXPECT_EQ(kin.joints, startJoints);

    // A2 limited to 80: the target (A2 = 90) lies outward of it.
    kin.virtualBoxActive = false;
    kin.jointLimits[1] = {-10.0f, 80.0f};
    // Moves to an allowed place first, so that the state to be preserved differs from start.
    // Otherwise an accepted SetPosition(start) could go unnoticed in the pose comparison.
    kin.SetJoints(Joints({0, 70, 0}), true);
    const Matrix44 inside = kin.pose;
    const JointArray insideJoints = kin.joints;
    EXPECT_THROW(kin.SetPosition(start, seed), JointMaxException);
    EXPECT_THROW(kin.SetJoints(Joints({0, 95, 0}), true), JointMaxException);
    EXPECT_TRUE(kin.pose.Equals(inside, 0.0f));
    EXPECT_EQ(kin.joints, insideJoints);
}

TEST_F(RobotKinematicSCARARRRTest, ForwardInverseForwardProperty)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> base(-170.0f, 170.0f);
    // With an elbow between 30 and 170 degrees the links span about 212.6 down to 27.7, inside the
    // reachable range of 20 to 215. Nearer to 0 the 5 mm margin would refuse the pose.
    std::uniform_real_distribution<float> elbow(30.0f, 170.0f);
    std::uniform_real_distribution<float> wrist(-170.0f, 170.0f);
    std::uniform_real_distribution<float> track(-500.0f, 500.0f);

    // Constructor offsets (A3 + 90), a tool and a track that carries the robot.
    Scara kin;
    kin.cycleTimeMs = 4.0;
    kin.h1 = 15.0f;
    kin.h2 = -7.5f;
    kin.h3 = 3.0f;
    // The tool is moved and turned on all axes, so a tool transform left out or applied in the
    // wrong order shows up as a mismatch.
    SetTool(kin, {12.0f, -4.0f, 55.0f}, 20.0, -30.0, 10.0);
    Velkor::Hardware::ExternalAxis axis;
    // Axis number 0 takes its position from joint slot 6, the first external slot. As a dependent
    // axis it carries the robot, so the track value becomes part of the pose.
    axis.Number = 0;
    axis.Kinematic = Velkor::Hardware::ExternalAxis::Dependent;
    axis.DirectionAngleToY = 90;
    axis.lz0 = 40.0;
    kin.AddExternalAxis(axis);
    ASSERT_EQ(kin.nrOfExternalAxes, 1);

    for (int i = 0; i < 200; ++i) {
        const float side = (i % 2 == 0) ? 1.0f : -1.0f;
        // The side alternates so that both elbow solutions are tested. The braced list is
        // evaluated left to right, so a given random seed draws the values in the same order.
        const JointArray joints = Joints({base(rng), side * elbow(rng), wrist(rng), 0, 0, 0, track(rng)});
        SCOPED_TRACE(Text(joints));
        kin.SetJoints(joints, false);
        const Matrix44 target = kin.pose;

        const JointArray solved = Solve(kin, target, joints);
        ExpectSameAngles(solved, joints, 0, 3);
        // The track position is passed through and not solved for, so it has to come back without
        // any rounding.
        EXPECT_EQ(solved[6], joints[6]);
        // The stored pose is the reached one.
        EXPECT_TRUE(kin.pose.Equals(target, 1e-3f));

        // The solved joints are run forward again, which confirms them by the position they reach
        // and not just by their angles.
        kin.SetJoints(solved, false);
        ExpectPositionOf(kin, target);
    }
}

TEST_F(RobotKinematicSCARARRRTest, InitReadsGeometryAndLogs)
{
    const std::string path = tmp.Write(
        "robot.xml", ArmRobotIni({{"Kinematic", "hbase=\"250\" distx1=\"60\" h1=\"5\" radius1=\"150\" radius2=\"110\" "
                                                "radius3=\"25\""},
                                  {"SoftwareMinMax", "A1Min=\"-100\" A1Max=\"120\" A3Min=\"-30\" A3Max=\"40\""},
                                  {"JointVelocities", "A2=\"33\""},
                                  {"ManufacturerJointConfig", "A1Dir=\"-1\" A2Offset=\"5\""}}));
    Scara kin;
    Velkor::Hardware::ExternalAxis axis;
    // Added before Init so that it is counted in the log: three arm joints and one external axis
    // give "Nr of joints: 4".
    kin.AddExternalAxis(axis);
    LogCapture log;
    kin.Init("Robo", "SCARA-Type", path, 0);
    const std::vector<LogCapture::Entry> entries = log.Take();
    const std::vector<std::string> info = LogCapture::Texts(entries, INFO);

    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal);
    EXPECT_EQ(kin.hbase, 250.0f);
    EXPECT_EQ(kin.distx1, 60.0f);
    EXPECT_EQ(kin.h1, 5.0f);
    EXPECT_EQ(kin.radius1, 150.0f);
    EXPECT_EQ(kin.radius2, 110.0f);
    EXPECT_EQ(kin.radius3, 25.0f);
    EXPECT_EQ(kin.maxJointVelocities[1], 33.0f);
    EXPECT_EQ(kin.maxJointVelocities[0], 20.0f);
    EXPECT_EQ(kin.maxJointAccelerations[0], 100.0f);
    // Internal limits: A1 mirrored by its direction; A3 shifted by the
    // constructor's offset of 90, which the file did not replace.
    EXPECT_EQ(kin.jointLimits[0], (std::array<float, 2>{-120.0f, 100.0f}));
    // A2 has no limits in this file, so the default +-150 is shifted by its offset of 5.
    EXPECT_EQ(kin.jointLimits[1], (std::array<float, 2>{-145.0f, 155.0f}));
    EXPECT_EQ(kin.jointLimits[2], (std::array<float, 2>{60.0f, 130.0f}));
    // Init does not run the forward calculation with the new lengths: 60 + 150 + 110 + 25 is 345,
    // yet x stays at its start value of 400.
    EXPECT_EQ(kin.pose.GetTranslation().x, 400.0f);
    EXPECT_EQ(kin.pose.GetTranslation().z, 300.0f);

    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info.front(), " ");
    EXPECT_EQ(info[1], "ScaraRRR Robo / SCARA-Type  - Kinematic Data: ");
    EXPECT_EQ(Count(info, "Nr of joints: 4"), 1);
    // The log shows user limits, -100 to 120, while jointLimits holds the mirrored pair.
    EXPECT_EQ(Count(info, "   Joint 0: Min -100.0 Max 120.0 MaxVel 20.0 JointOffset 0.0 JointDirection -1.0"), 1);
    EXPECT_EQ(Count(info, "   Joint 2: Min -30.0 Max 40.0 MaxVel 20.0 JointOffset 90.0 JointDirection 1.0"), 1);
    EXPECT_EQ(Count(info, "Kinematic length: hbase 250.0, distx1 60.0, radius1 150.0, radius2 110.0, radius3 25.0"),
              1);
    EXPECT_EQ(info.back(), " ");

    // Without an A3Offset the internal A3 is the user's A3 plus 90.
    kin.SetJoints(Joints({0, 0, 10}), false);
    EXPECT_EQ(kin.joints[2], 100.0f);

    // A clone carries geometry and flags and goes its own way.
    kin.SetJoints(Joints({0, -20, 0}), false);
    std::unique_ptr<RobotKinematic> copy(kin.clone());
    // The cast gives access to the fields of the derived class and also proves that clone returns
    // the full type and not just the base.
    auto* scara = dynamic_cast<Scara*>(copy.get());
    ASSERT_NE(scara, nullptr);
    EXPECT_EQ(scara->hbase, 250.0f);
    EXPECT_TRUE(scara->elbowFlag);
    scara->SetJoints(Joints({0, 20, 0}), false);
    EXPECT_FALSE(scara->elbowFlag);
    EXPECT_TRUE(kin.elbowFlag);
}

TEST_F(RobotKinematicSCARARRRTest, ConfigurationFaults)
{
    struct Case {
        const char* name;
        std::string content; // empty: no file
        const char* fatal;
        const char* reason;
    };
    // The cases follow the order in which Init reads: file, XML, Robot, Kinematic, SoftwareMinMax,
    // ManufacturerJointConfig. Each one fails at a later step and has its own number in the
    // reason.
    const Case cases[] = {
        {"no file", "", "RobotKinematicSCARARRR: could not find robot ini file: ", "51 Robot Ini not found"},
        {"bad XML", "<Robot><Kinematic></Robot>", "RobotKinematicSCARARRR: could not read robot ini file correctly: ",
         "52 Robot Ini not correct"},
        {"no Robot", "<Other/>", "RobotKinematicSCARARRR: line Robot not found in robot ini file!",
         "53 Robot Ini not complete"},
        {"no Kinematic", ArmRobotIni({}, {"Kinematic"}),
         "RobotKinematicSCARARRR: line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
        {"no SoftwareMinMax", ArmRobotIni({{"JointVelocities", "A1=\"5\""}, {"ManufacturerJointConfig", "A3Offset=\"0\""}},
                                          {"SoftwareMinMax"}),
         "RobotKinematicSCARARRR: line SoftwareMinMax not found in robot ini file!", "55 Robot Ini not complete"},
        {"no ManufacturerJointConfig", ArmRobotIni({}, {"ManufacturerJointConfig"}),
         "RobotKinematicSCARARRR: line ManufacturerJointConfig not found in robot ini file!",
         "58 Robot Ini not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fail reason and operation mode live in a singleton and outlast the robot, so without
        // a reset a case could pass on the result of the one before.
        StateSingleton::m_Instance.ResetForTest();
        const std::string path = c.content.empty() ? (tmp / "missing.xml").string() : tmp.Write("robot.xml", c.content).string();
        Scara kin;
        LogCapture log;
        kin.Init("Robo", "Type", path, 0);
        const std::vector<std::string> fatal = LogCapture::Texts(log.Take(), FATAL);
        ASSERT_FALSE(fatal.empty());
        // Compares the start of the text only, because some of the messages end with the path of
        // the file.
        EXPECT_EQ(fatal.front().rfind(c.fatal, 0), 0u) << fatal.front();
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reason);
        EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::SeriousFail);
        // Reading stopped there: velocities and manufacturer values keep their defaults.
        EXPECT_EQ(kin.maxJointVelocities[0], 20.0f);
        EXPECT_EQ(kin.brandTrafoJointOffsets[2], 90.0f);
        // The object stays usable.
        EXPECT_NO_THROW(kin.SetJoints(Joints({0, 90, 0}), false));
    }
}

} // namespace
