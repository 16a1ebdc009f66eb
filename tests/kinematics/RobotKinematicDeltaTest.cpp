#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DeltaTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematicDelta.h"
#include "support/LogCapture.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Delta;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::StateSingleton;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

class RobotKinematicDeltaTest : public VelkorTest::KinematicTest {
protected:
    // A freshly initialised robot standing at its start pose (0, 0, 300).
    static std::unique_ptr<RobotKinematicDelta> Fresh()
    {
        auto kin = std::make_unique<RobotKinematicDelta>();
        kin->Init("delta", "Delta", "", 0);
        kin->cycleTimeMs = 4.0;
        return kin;
    }

    // The joints of a tool point, solved on a fresh robot.
    static JointArray JointsOf(const Vector3& p)
    {
        auto kin = Fresh();
        JointArray seed{};
        kin->SetPosition(At(p), seed);
        return UserJoints(*kin);
    }

    // pose, joints and the effector pose are exactly as before.
    static void ExpectUnchanged(const RobotKinematicDelta& kin, const Matrix44& pose, const JointArray& joints,
                                const Matrix44& effector)
    {
        EXPECT_TRUE(kin.pose.Equals(pose, 0.0f)) << kin.pose.ToString();
        EXPECT_EQ(kin.joints, joints);
        EXPECT_TRUE(kin.effectorPose.Equals(effector, 0.0f)) << kin.effectorPose.ToString();
    }
};

TEST_F(RobotKinematicDeltaTest, InitSetsTheBuiltInSettings)
{
    LogCapture log;
    auto kin = Fresh();
    const auto texts = LogCapture::Texts(log.Take(), INFO);
    EXPECT_TRUE(Contains(texts, "RKDelta: Init"));

    EXPECT_EQ(kin->kinematicName, "");
    EXPECT_EQ(kin->nrOfJoints, 3u);
    EXPECT_EQ(kin->robotName, "delta");
    for (int i = 0; i < 9; ++i) {
        const std::array<float, 2> expected = i < 3 ? std::array<float, 2>{-90.0f, 120.0f} : std::array<float, 2>{0, 0};
        EXPECT_EQ(kin->jointLimits[i], expected) << i;
        EXPECT_EQ(kin->maxJointVelocities[i], 100.0f);
        EXPECT_EQ(kin->maxJointAccelerations[i], 100.0f);
        EXPECT_EQ(kin->maxJointAccelerationIncs[i], 100.0f);
    }
    EXPECT_EQ(kin->accLin, 1000.0);
    EXPECT_EQ(kin->accLinInc, 2000.0);
    EXPECT_EQ(kin->velTrans, 100.0);
    EXPECT_EQ(kin->velOri, 180.0);
    EXPECT_TRUE(kin->pose.Equals(At({0, 0, 300}), 0.0f));
    EXPECT_TRUE(kin->effectorPose.Equals(At({0, 0, 300}), 0.0f));
}

TEST_F(RobotKinematicDeltaTest, InverseExamplesSolveBack)
{
    struct Case {
        Vector3 target;
        float a1, a2, a3;
    };
    const Case cases[] = {
        {{0, 0, 300}, 57.18f, 57.18f, 57.18f},
        {{20, 10, 280}, 45.35f, 55.25f, 51.02f},
        {{0, 0, 150}, 12.83f, 12.83f, 12.83f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.target));
        auto kin = Fresh();
        const Matrix44 before = kin->pose;
        // Only the translation counts: the delta cannot turn.
        JointArray seed = Joints({1, 2, 3, 4, 5, 6, 7, 8, 9});
        const JointArray seedBefore = seed;
        kin->SetPosition(PoseABC(30, 20, 10, c.target), seed);
        EXPECT_EQ(seed, seedBefore);

        const JointArray solved = UserJoints(*kin);
        EXPECT_NEAR(solved[0], c.a1, 0.01f) << Text(solved);
        EXPECT_NEAR(solved[1], c.a2, 0.01f) << Text(solved);
        EXPECT_NEAR(solved[2], c.a3, 0.01f) << Text(solved);
        EXPECT_EQ(solved[3], 0.0f);
        EXPECT_EQ(solved[6], 7.0f);
        EXPECT_EQ(solved[8], 9.0f);
        Matrix44 expected = before;
        expected.SetTranslation(c.target);
        EXPECT_TRUE(kin->pose.Equals(expected, 0.0f)) << kin->pose.ToString();

        auto forward = Fresh();
        forward->SetJoints(solved, true);
        EXPECT_LT(Distance(forward->pose.GetTranslation(), c.target), 0.01f)
            << Text(forward->pose.GetTranslation());
        EXPECT_EQ(forward->joints, kin->joints);
    }
}

TEST_F(RobotKinematicDeltaTest, OutOfReachNamesTheFirstArmThatFails)
{
    // The arms' reach spheres (radius 300) are centred 20 mm from the z axis
    // toward their motors (arm k at -120k degrees), 30 mm up. A point 5 mm on
    // the far side of the axis from arm k's centre, 299.333 above it, is out of
    // that arm's reach only.
    struct Case {
        Vector3 target;
        const char* text;
        int arm;
    };
    std::vector<Case> cases;
    const char* texts[] = {"Out of reach in a1", "Out of reach in a2", "Out of reach in a3"};
    for (int arm = 0; arm < 3; ++arm) {
        const double angle = (-120.0 * arm + 180.0) * M_PI / 180.0;
        cases.push_back({Vector3(static_cast<float>(5 * std::cos(angle)), static_cast<float>(5 * std::sin(angle)),
                                 329.333f),
                         texts[arm], arm});
    }
    cases.push_back({{0, 0, 400}, "Out of reach in a1", 0}); // every arm: A1 is tried first

    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.target));
        auto kin = Fresh();
        const Matrix44 pose = kin->pose;
        const JointArray joints = kin->joints;
        const Matrix44 effector = kin->effectorPose;
        JointArray seed{};
        try {
            kin->SetPosition(At(c.target), seed);
            ADD_FAILURE() << "no exception";
        } catch (const OutOfReachException& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.GetJointIndex(), c.arm);
            EXPECT_EQ(e.GetErrorCode(), 22);
        }
        ExpectUnchanged(*kin, pose, joints, effector);
    }
}

TEST_F(RobotKinematicDeltaTest, RodTiltOfExactlyThirtyDegreesPasses)
{
    // With A1 at 90 the upper arm points straight up and the rod of arm 1 for
    // the point (20, y, z) is (0, y, z - 170). Find y and z where |y| is
    // exactly half the rod's length: a tilt of exactly 30 out of the arm's plane.
    auto kin = Fresh();
    const Vector3 across(0, 100, 0);
    float y = 0.0f;
    float z = 0.0f;
    bool found = false;
    float zTry = 170.0f + std::sqrt(24300.0f);
    for (int i = 0; i < 50 && !found; ++i, zTry = std::nextafter(zTry, 1e9f)) {
        float yTry = 89.99f;
        for (int j = 0; j < 4000 && !found; ++j, yTry = std::nextafter(yTry, 1e9f)) {
            const Vector3 rod(0.0f, yTry, ((zTry - 20.0f) - 10.0f) - 140.0f);
            if (Vector3::Cos(rod, across) == 0.5f) {
                y = yTry;
                z = zTry;
                found = true;
            }
        }
    }
    ASSERT_TRUE(found);

    const JointArray q = Joints({90, 90, 90});
    EXPECT_NO_THROW(kin->CheckLinkages(q, {20, y, z}));
    EXPECT_NO_THROW(kin->CheckLinkages(q, {20, -y, z}));
    for (float more : {y + 0.5f, -y - 0.5f}) {
        try {
            kin->CheckLinkages(q, {20, more, z});
            ADD_FAILURE() << "no exception for y " << more;
        } catch (const LinkageLimitedException& e) {
            EXPECT_STREQ(e.what(), "Ball joints limited in linkage in a1");
            EXPECT_EQ(e.GetErrorCode(), 12);
        }
    }

    // The inverse refuses a target whose rod leans too far; nothing is stored.
    const Matrix44 pose = kin->pose;
    const JointArray joints = kin->joints;
    const Matrix44 effector = kin->effectorPose;
    JointArray seed{};
    EXPECT_THROW(kin->SetPosition(At({0, 120, 250}), seed), LinkageLimitedException);
    ExpectUnchanged(*kin, pose, joints, effector);
}

TEST_F(RobotKinematicDeltaTest, SetPositionChecksTheJoints)
{
    auto kin = Fresh();
    const Matrix44 pose = kin->pose;
    const JointArray joints = kin->joints;
    const Matrix44 effector = kin->effectorPose;
    JointArray seed{};

    // Needs about -60.43, 150.49, 150.49.
    try {
        kin->SetPosition(At({200, 0, 50}), seed);
        ADD_FAILURE() << "no exception";
    } catch (const JointMaxException& e) {
        EXPECT_EQ(e.GetJointIndex(), 1);
        EXPECT_NEAR(e.GetValue(), 150.49f, 0.01f);
        EXPECT_EQ(e.GetLimit(), 120.0f);
    }
    ExpectUnchanged(*kin, pose, joints, effector);

    // No real solution.
    EXPECT_THROW(kin->SetPosition(At({0, 0, 50}), seed), JointNANException);
    ExpectUnchanged(*kin, pose, joints, effector);
    // A target that is not a number is refused before it is solved.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(kin->SetPosition(At({nan, 0, 300}), seed), OutOfReachException);
    ExpectUnchanged(*kin, pose, joints, effector);
}

TEST_F(RobotKinematicDeltaTest, SetJointsRefusesA1MovingOutOfItsRange)
{
    struct Case {
        float stored; // A1 the robot stands at, beyond a limit
        float next;
        float others; // A2 and A3
        int code;     // 0: passes
    };
    const Case cases[] = {
        {121.0f, 121.0f, 110.0f, 0},  {121.0f, 120.5f, 110.0f, 0}, {121.0f, 121.5f, 110.0f, 14},
        {-91.0f, -91.0f, 30.0f, 0},   {-91.0f, -90.5f, 30.0f, 0},  {-91.0f, -91.5f, 30.0f, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.next));
        auto kin = Fresh();
        kin->SetJoints(Joints({c.stored, c.others, c.others}), false);
        const Matrix44 pose = kin->pose;
        const JointArray joints = kin->joints;
        int code = 0;
        try {
            kin->SetJoints(Joints({c.next, c.others, c.others}), true);
        } catch (const KinematicException& e) {
            code = e.GetErrorCode();
        }
        EXPECT_EQ(code, c.code);
        if (code != 0)
            EXPECT_TRUE(kin->pose.Equals(pose, 0.0f) && kin->joints == joints);
        else
            EXPECT_EQ(kin->joints[0], c.next);
    }
}

TEST_F(RobotKinematicDeltaTest, ForwardReachesAFarPointInOneCall)
{
    for (const Vector3& target : {Vector3(0, 0, 150), Vector3(25, 0, 300), Vector3(-40, 35, 220)}) {
        SCOPED_TRACE(Text(target));
        const JointArray q = JointsOf(target);
        auto kin = Fresh();
        kin->SetJoints(q, true);
        EXPECT_LT(Distance(kin->pose.GetTranslation(), target), 0.01f) << Text(kin->pose.GetTranslation());
        EXPECT_LT(Distance(kin->effectorPose.GetTranslation(), target), 0.01f);
    }
}

TEST_F(RobotKinematicDeltaTest, PosesAtAFoldedArmSolveBack)
{
    // The rods fold back over the upper arms: the stored point lies on the
    // fold within rounding, and the inverse still takes it.
    for (const JointArray& q : {Joints({88.2774048f, 77.3481216f, 94.750885f}), Joints({81.4111328f, 72.586792f, 92.3456879f})}) {
        SCOPED_TRACE(Text(q));
        auto kin = Fresh();
        kin->SetJoints(q, true);
        const Matrix44 pose = kin->pose;
        JointArray seed{};
        kin->SetPosition(pose, seed);
        auto again = Fresh();
        again->SetJoints(UserJoints(*kin), true);
        EXPECT_LT(Distance(again->pose.GetTranslation(), pose.GetTranslation()), 0.01f);
    }
}

TEST_F(RobotKinematicDeltaTest, ForwardRefusesJointsWhoseRodsCannotMeet)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const JointArray& q : {Joints({0, 60, 120}), Joints({nan, 57, 57})}) {
        SCOPED_TRACE(Text(q));
        auto kin = Fresh();
        const Matrix44 pose = kin->pose;
        const JointArray joints = kin->joints;
        const Matrix44 effector = kin->effectorPose;
        try {
            kin->SetJoints(q, false);
            ADD_FAILURE() << "no exception";
        } catch (const TrilaterationException& e) {
            EXPECT_STREQ(e.what(), "Error 28");
            EXPECT_EQ(e.GetErrorCode(), 28);
        }
        ExpectUnchanged(*kin, pose, joints, effector);
    }
}

TEST_F(RobotKinematicDeltaTest, ForwardFromANearStartIsTheGridSearchResult)
{
    // About 5 mm away the search converges: its result lies on the search
    // grid around the start, whose finest step is 10 / 2^19.
    const Vector3 start(0, 0, 300);
    const Vector3 target(3.1f, -2.7f, 301.9f);
    auto kin = Fresh();
    kin->SetJoints(JointsOf(target), true);
    const Vector3 result = kin->pose.GetTranslation();
    EXPECT_LT(Distance(result, target), 0.01f);
    EXPECT_LT(kin->Fitness(kin->joints, result), 0.005f);
    for (int axis = 0; axis < 3; ++axis) {
        const double steps = (static_cast<double>(result[axis]) - start[axis]) / 10.0 * 524288.0;
        EXPECT_EQ(steps, std::round(steps)) << axis;
    }
    // The exact intersection lies elsewhere on the grid's scale.
    EXPECT_GT(Distance(result, target), 1e-4f);
}

TEST_F(RobotKinematicDeltaTest, ToolAndTravelAreAppliedOnce)
{
    // A tool 50 mm along z: the same joints give the same pose every time.
    auto kin = Fresh();
    SetTool(*kin, At({0, 0, 50}));
    const JointArray q = JointsOf({10, -5, 260});
    kin->SetJoints(q, true);
    const Matrix44 first = kin->pose;
    EXPECT_LT(Distance(first.GetTranslation(), {10, -5, 310}), 0.01f);
    for (int i = 0; i < 100; ++i)
        kin->SetJoints(q, true);
    EXPECT_TRUE(kin->pose.Equals(first, 0.0f)) << kin->pose.ToString();
    JointArray seed{};
    kin->SetPosition(first, seed);
    const JointArray back = UserJoints(*kin);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], q[i], 0.01f) << Text(back);

    // A turned tool with an offset and a dependent linear axis carrying the
    // robot: SetPosition then SetJoints give the same tool point whatever
    // rotation the target asks for.
    auto carried = Fresh();
    SetTool(*carried, PoseABC(0, 0, 30, {15, -10, 40}));
    Velkor::Hardware::ExternalAxis axis;
    axis.Number = 0;
    axis.Kinematic = Velkor::Hardware::ExternalAxis::Dependent;
    axis.lz0 = 100.0;
    carried->AddExternalAxis(axis);
    const Vector3 toolPoint(25, 260, 390); // effector (10, 20, 250)
    JointArray external = Joints({0, 0, 0, 0, 0, 0, 250});
    carried->SetPosition(PoseABC(45, -20, 10, toolPoint), external);
    const JointArray solved = UserJoints(*carried);
    EXPECT_EQ(solved[6], 250.0f);
    carried->SetJoints(solved, true);
    EXPECT_LT(Distance(carried->pose.GetTranslation(), toolPoint), 0.01f)
        << Text(carried->pose.GetTranslation());
    // The effector itself stands clear of the travel and the tool.
    const Vector3 effector = carried->effectorPose.GetTranslation();
    EXPECT_LT(Distance(effector, {10, 20, 250}), 0.01f) << Text(effector);
}

// Random joints -> pose -> joints -> pose: the inverse gives the joints
// back and the pose follows, whichever start the forward search has.
TEST_F(RobotKinematicDeltaTest, PropertyForwardInverseForward)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> joint(0.0f, 100.0f);
    int solved = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const JointArray q = Joints({joint(random), joint(random), joint(random)});
        SCOPED_TRACE(Text(q));
        auto kin = Fresh();
        try {
            kin->SetJoints(q, true);
        } catch (const TrilaterationException&) {
            continue; // rods that cannot meet
        } catch (const LinkageLimitedException&) {
            continue;
        }
        const Matrix44 pose = kin->pose;
        // Below the motors the rods fold back over the upper arms, where the
        // joints hardly move the effector: no working range.
        if (pose(2, 3) < 100.0f)
            continue;
        ++solved;
        JointArray seedJoints{};
        try {
            kin->SetPosition(pose, seedJoints);
        } catch (const KinematicException& e) {
            FAIL() << e.what() << " for " << Text(pose.GetTranslation());
        }
        const JointArray back = UserJoints(*kin);
        for (int i = 0; i < 3; ++i)
            ASSERT_NEAR(back[i], q[i], 0.01f) << Text(back);

        auto again = Fresh();
        try {
            again->SetJoints(back, true);
        } catch (const KinematicException& e) {
            FAIL() << e.what() << " for " << Text(back);
        }
        ASSERT_LT(Distance(again->pose.GetTranslation(), pose.GetTranslation()), 0.01f)
            << Text(again->pose.GetTranslation()) << " vs " << Text(pose.GetTranslation());
    }
    EXPECT_GT(solved, 100);
}

// From the start pose to random workspace points: solved joints lead back to
// the point within 0.01 mm.
TEST_F(RobotKinematicDeltaTest, PropertyRandomPointsFromTheStartPose)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> across(-120.0f, 120.0f);
    std::uniform_real_distribution<float> height(120.0f, 300.0f);
    int solved = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Vector3 target(across(random), across(random), height(random));
        SCOPED_TRACE(Text(target));
        auto kin = Fresh();
        JointArray seedJoints{};
        try {
            kin->SetPosition(At(target), seedJoints);
        } catch (const KinematicException&) {
            continue; // out of reach, limits or linkage
        }
        ++solved;
        auto forward = Fresh();
        forward->SetJoints(UserJoints(*kin), true);
        ASSERT_LT(Distance(forward->pose.GetTranslation(), target), 0.01f) << Text(forward->pose.GetTranslation());
    }
    EXPECT_GT(solved, 100);
}

} // namespace
