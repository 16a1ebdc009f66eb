/*
 * Checks a two-rail delta robot that moves in the x-z plane only. Each joint is the travel of a
 * carriage along its rail; SetJoints finds the effector by cutting two circles around the
 * carriages, and SetPosition finds each carriage by cutting its rail with a circle around the
 * effector joint. Both cuts can give two points, so the tests pin down which one is taken, what
 * happens at a tangent and what is refused. Init prepares the rails and has to come first in every
 * use of the forward or inverse calculation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "DeltaTestSupport.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Delta;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::StateSingleton;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using TwoRail = RobotKinematicDelta2Linear;

// Rails that descend from start to end.
const std::map<std::string, std::string> kDescending = {
    {"Kinematic", "railLUZ=\"50\" railRUZ=\"50\" railLDZ=\"200\" railRDZ=\"200\""}};

class RobotKinematicDelta2LinearTest : public VelkorTest::KinematicTest {
protected:
    // Builds the file from the listed elements, with the given attributes added and the omitted
    // elements left out. The name is fixed, so each call replaces the file before.
    std::string Ini(const std::map<std::string, std::string>& attributes = {}, const std::set<std::string>& omit = {})
    {
        return tmp.Write("Delta2Linear.xml",
                         RobotIniWith({"Kinematic", "SoftwareMinMax", "JointVelocities", "JointAccelerations",
                                       "JointAccelerationIncs", "CartVelocities", "CartAccelerations"},
                                      attributes, omit))
            .string();
    }

    // Every robot is built and initialised anew, so no joints or pose are carried over from an
    // earlier step.
    std::unique_ptr<TwoRail> Fresh(const std::map<std::string, std::string>& attributes = {})
    {
        auto kin = std::make_unique<TwoRail>();
        kin->Init("robot", "Delta2Linear", Ini(attributes), 0);
        kin->cycleTimeMs = 4.0;
        return kin;
    }

    // Tool down by half a turn about x, so y and z change sign while x stays. This is the
    // orientation the forward calculation produces.
    static Matrix44 Down(const Vector3& p)
    {
        return Matrix44(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), p);
    }

    // Solves target on a fresh robot, checks the joints and drives them back.
    void RoundTrip(const std::map<std::string, std::string>& attributes, const Vector3& target, float a1, float a2)
    {
        SCOPED_TRACE(Text(target));
        auto kin = Fresh(attributes);
        JointArray seed{};
        kin->SetPosition(Down(target), seed);
        const JointArray solved = UserJoints(*kin);
        EXPECT_NEAR(solved[0], a1, 0.01f) << Text(solved);
        EXPECT_NEAR(solved[1], a2, 0.01f) << Text(solved);
        // A second robot does the way back, so that a pose stored by SetPosition cannot pass for a
        // computed one.
        auto forward = Fresh(attributes);
        forward->SetJoints(solved, true);
        EXPECT_LT(Distance(forward->pose.GetTranslation(), target), 0.01f) << Text(forward->pose.GetTranslation());
    }
};

TEST_F(RobotKinematicDelta2LinearTest, InitReadsTheFileAndLogs)
{
    LogCapture log;
    auto kin = Fresh({{"Kinematic", "mountZ=\"800\" lengthJoint=\"420\" connDepth=\"12\" tcpRight=\"11\""},
                      {"SoftwareMinMax", "A2Max=\"450\" A3Max=\"10\""},
                      {"JointAccelerations", "A2=\"70\""}});
    const auto texts = LogCapture::Texts(log.Take(), INFO);
    EXPECT_TRUE(Contains(texts, "RKDelta2Linear robot / Delta2Linear  - Kinematic Data: "));
    EXPECT_TRUE(Contains(texts, "   Joint 1:  Min -5.0  Max 450.0   MaxVel 100.0   MaxAcc 70.0   JointOffset 0.0   "
                                "JointDirection 1.0"));
    EXPECT_EQ(Count(texts, " "), 2);

    EXPECT_EQ(kin->kinematicName, "RobotKinematicDelta2Linear");
    EXPECT_EQ(kin->nrOfJoints, 2u);
    EXPECT_EQ(kin->lengthJoint, 420.0f);
    EXPECT_EQ(kin->connDepth, 12.0f);
    EXPECT_EQ(kin->tcpRight, 11.0f);
    // A3Max = 10 stands in the file, yet slot 2 keeps 300.
    EXPECT_EQ(kin->jointLimits[2], (std::array<float, 2>{-5.0f, 300.0f})); // only A1 and A2 are read
    // The start pose after Init points down as well, but by a half turn about y, so it differs
    // from the orientation of a computed pose.
    EXPECT_TRUE(kin->pose.Equals(Matrix44(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1), Vector3(0, 0, 300)),
                                 0.0f));
    // Heights are measured down from mountZ: 800 - 200 = 600 at the start and 800 - 50 = 750 at
    // the end, so these rails rise.
    EXPECT_TRUE(kin->linAxisStart[0].x == -100.0f && kin->linAxisStart[0].z == 600.0f);
    EXPECT_TRUE(kin->linAxisEnd[1].x == 250.0f && kin->linAxisEnd[1].z == 750.0f);
    // At travel 0 the carriage stands on the start of its rail.
    EXPECT_TRUE(kin->carriagePosition[1].x == 100.0f && kin->carriagePosition[1].z == 600.0f);
}

// The same point needs quite different travels on falling and rising rails, about 0.47 against
// 152.34 for the left one, so both rail shapes are covered.
TEST_F(RobotKinematicDelta2LinearTest, ExamplesSolveBack)
{
    RoundTrip(kDescending, {0, 0, 300}, 0.47f, 10.91f);
    RoundTrip(kDescending, {20, 0, 280}, 54.65f, 39.19f);
    // The built-in rails rise from start to end.
    RoundTrip({}, {0, 0, 300}, 152.34f, 141.81f);
}

TEST_F(RobotKinematicDelta2LinearTest, OffTheInverseBranchTheCarriageJumps)
{
    // Beyond the foot of the perpendicular from the effector joint the
    // inverse takes the other carriage point of the rail.
    auto kin = Fresh(kDescending);
    kin->SetJoints(Joints({187.76f, 0.23f}), true);
    EXPECT_LT(Distance(kin->pose.GetTranslation(), {76.03f, 0, 291.30f}), 0.01f);
    JointArray seed{};
    kin->SetPosition(kin->pose, seed);
    const JointArray solved = UserJoints(*kin);
    // The two points where the rod circle cuts the rail lie evenly around the foot of the
    // perpendicular, here near (187.76 + 141.29) / 2 = 164.5. From 187.76 the inverse therefore
    // lands on 141.29, and the pose is the same for both.
    EXPECT_NEAR(solved[0], 141.29f, 0.01f);
    EXPECT_NEAR(solved[1], 0.23f, 0.01f);
}

// Each kind of refusal has its own exception, and the stored pose must survive it.
TEST_F(RobotKinematicDelta2LinearTest, Refusals)
{
    auto kin = Fresh(kDescending);
    const Matrix44 pose = kin->pose;
    const JointArray joints = kin->joints;
    JointArray seed{};

    // Needs about -83.1 and -79.7.
    try {
        kin->SetPosition(Down({0, 0, 350}), seed);
        ADD_FAILURE() << "no exception";
    } catch (const JointMinException& e) {
        // Both joints are too low, and A1 is the one reported because it is checked first.
        EXPECT_EQ(e.GetJointIndex(), 0);
        EXPECT_NEAR(e.GetValue(), -83.1f, 0.05f);
    }
    EXPECT_TRUE(kin->pose.Equals(pose, 0.0f));
    EXPECT_EQ(kin->joints, joints);

    try {
        // The robot cannot leave its plane, and even a thousandth in y is refused rather than
        // rounded to 0.
        kin->SetPosition(Down({0, 0.001f, 300}), seed);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Kinematics Error Delta2: Y motion is not allowed");
    }
    EXPECT_TRUE(kin->pose.Equals(pose, 0.0f));

    // No rail meets the rod circle.
    try {
        kin->SetPosition(Down({0, 0, -600}), seed);
        ADD_FAILURE() << "no exception";
    } catch (const OutOfReachException& e) {
        EXPECT_STREQ(e.what(), "Out of reach");
    }

    // Carriages farther apart than two rod lengths; only the carriages move.
    auto rising = Fresh();
    // An accepted position with other values than the start gives the following refusals something
    // to overwrite by mistake.
    rising->SetJoints(Joints({150, 150}), true);
    const Matrix44 risingPose = rising->pose;
    const JointArray risingJoints = rising->joints;
    EXPECT_THROW(rising->SetJoints(Joints({500, 500}), false), OutOfReachException);
    EXPECT_TRUE(rising->pose.Equals(risingPose, 0.0f));
    EXPECT_EQ(rising->joints, risingJoints);
    // NaN compares false with everything, so a distance test can let it through unless it is
    // written with that in mind. Here it must end as out of reach and not as a NaN pose.
    EXPECT_THROW(rising->SetJoints(Joints({std::numeric_limits<float>::quiet_NaN(), 150}), false),
                 OutOfReachException);
    EXPECT_TRUE(rising->pose.Equals(risingPose, 0.0f));
}

TEST_F(RobotKinematicDelta2LinearTest, StoredPoseAndJoints)
{
    auto kin = Fresh();
    // All nine values differ from those in the seed below, so each slot of the result shows its
    // origin.
    kin->ResetLastJoints(Joints({150, 140, 7, 8, 9, 10, 1, 2, 3}));

    // The target is stored as given; slots 2 and 3 become 0, 4 and 5 stay.
    const Matrix44 target = PoseABC(30, 10, 170, {0, 0, 300});
    JointArray seed = Joints({0, 0, 0, 0, 0, 0, 4, 5, 6});
    kin->SetPosition(target, seed);
    EXPECT_TRUE(kin->pose.Equals(target, 0.0f));
    const JointArray solved = UserJoints(*kin);
    EXPECT_EQ(solved[2], 0.0f);
    EXPECT_EQ(solved[3], 0.0f);
    EXPECT_EQ(solved[4], 9.0f);
    EXPECT_EQ(solved[6], 4.0f);
    EXPECT_EQ(solved[8], 6.0f);

    // The forward pose points the tool down whatever SetPosition received, at y 0.
    kin->SetJoints(solved, true);
    EXPECT_TRUE(kin->pose.Equals(Down(kin->pose.GetTranslation()), 0.0f)) << kin->pose.ToString();
    EXPECT_EQ(kin->pose(1, 3), 0.0f);

    // With a tool offset along y the pose keeps y 0 and the inverse asks y 0 of
    // the tool point.
    SetTool(*kin, At({0, 15, 30}));
    // A tool offset of 15 along y would move the tool point out of the plane if it were carried
    // into the pose.
    kin->SetJoints(solved, true);
    EXPECT_EQ(kin->pose(1, 3), 0.0f);
    JointArray none{};
    EXPECT_NO_THROW(kin->SetPosition(kin->pose, none));
}

// Both helpers work in x and z, return the number of points and fill the two outputs. Outputs
// without a point are set to 0, so a caller has to go by the count and not by the values.
TEST_F(RobotKinematicDelta2LinearTest, CircleAndLineIntersections)
{
    TwoRail kin;
    Vector3 s1;
    Vector3 s2;
    // The distance 8 equals 3 + 5, so the circles touch in one point and both outputs receive it.
    // The y of 5 in the first centre has no effect.
    EXPECT_EQ(kin.FindCircleCircleIntersections({0, 5, 0}, 3, {8, 0, 0}, 5, &s1, &s2), 1); // touching
    EXPECT_TRUE(s1.x == 3.0f && s1.y == 0.0f && s1.z == 0.0f && s2.x == 3.0f) << Text(s1) << Text(s2);
    // The chord lies halfway at x = 4, and its half length is the root of 25 - 16, so z is -3 for
    // the first point and 3 for the second. The forward calculation depends on this order.
    EXPECT_EQ(kin.FindCircleCircleIntersections({0, 0, 0}, 5, {8, 0, 0}, 5, &s1, &s2), 2);
    EXPECT_TRUE(s1.x == 4.0f && s1.z == -3.0f && s2.x == 4.0f && s2.z == 3.0f) << Text(s1) << Text(s2);
    EXPECT_EQ(kin.FindCircleCircleIntersections({0, 0, 0}, 5, {0, 0, 0}, 5, &s1, &s2), 0); // one circle
    EXPECT_EQ(kin.FindCircleCircleIntersections({0, 0, 0}, 5, {20, 0, 0}, 5, &s1, &s2), 0);
    // The centres are 1 apart, less than 10 - 2 = 8, so the small circle lies wholly inside the
    // large one.
    EXPECT_EQ(kin.FindCircleCircleIntersections({0, 0, 0}, 10, {1, 0, 0}, 2, &s1, &s2), 0); // one inside
    EXPECT_TRUE(s1.x == 0.0f && s1.z == 0.0f);

    // At height 3 the half chord is the root of 25 - 9, so x is 4 and -4. The point nearer the end
    // of the line comes first.
    EXPECT_EQ(kin.FindLineCircleIntersections({0, 0, 0}, 5, {-10, 0, 3}, {10, 0, 3}, &s1, &s2), 2);
    EXPECT_TRUE(s1.x == 4.0f && s1.z == 3.0f && s2.x == -4.0f) << Text(s1) << Text(s2);
    // Unlike the touching circles, a tangent fills only the first output and leaves the second at
    // 0.
    EXPECT_EQ(kin.FindLineCircleIntersections({0, 0, 0}, 5, {-10, 0, 5}, {10, 0, 5}, &s1, &s2), 1); // tangent
    EXPECT_TRUE(s1.x == 0.0f && s1.z == 5.0f && s2.x == 0.0f && s2.z == 0.0f);
    EXPECT_EQ(kin.FindLineCircleIntersections({0, 0, 0}, 5, {-10, 0, 6}, {10, 0, 6}, &s1, &s2), 0);
    // Start and end are equal, so there is no direction to follow, and the result has to be 0
    // points rather than a division by zero.
    EXPECT_EQ(kin.FindLineCircleIntersections({0, 0, 0}, 5, {1, 0, 1}, {1, 0, 1}, &s1, &s2), 0); // no line

    // An inverse at a tangent takes the one point: a vertical left rail at
    // x = -100 and the effector joint 400 to its right.
    auto robot = Fresh({{"Kinematic", "railLDX=\"100\""}, {"SoftwareMinMax", "A1Min=\"-100\""}});
    JointArray seed{};
    robot->SetPosition(Down({310, 0, 480}), seed);
    EXPECT_NEAR(UserJoints(*robot)[0], -60.0f, 1e-3f);
}

// A rail without length throws, since no direction can be derived from it, whereas a missing
// element is reported through the failure state and Init returns.
TEST_F(RobotKinematicDelta2LinearTest, ConfigurationFaults)
{
    {
        TwoRail kin;
        try {
            // These values put the end of the right rail onto its start at x = 100, 200 below the
            // mount, so the direction has length 0.
            kin.Init("robot", "Delta2Linear", Ini({{"Kinematic", "railRDX=\"100\" railRDZ=\"200\""}}), 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "could not prepare kinematic, linAxisDirection[1] has length 0");
        }
    }
    {
        LogCapture log;
        TwoRail kin;
        kin.Init("robot", "Delta2Linear", Ini({{"JointVelocities", "A1=\"5\""}}, {"SoftwareMinMax"}), 0);
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "55 Robot Ini not complete");
        const auto fatal = LogCapture::Texts(log.Take(), FATAL);
        EXPECT_TRUE(Contains(fatal, "RobotKinematicDelta2Linear: line SoftwareMinMax not found in robot ini file!"));
        // The 5 from the file must not arrive, because reading ends at the missing SoftwareMinMax.
        EXPECT_EQ(kin.maxJointVelocities[0], 100.0f);
    }
}

// Random carriages -> pose -> carriages -> pose: the built-in rising rails
// solve back everywhere.
TEST_F(RobotKinematicDelta2LinearTest, PropertyForwardInverseForward)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    // The range equals the limits of both joints, so each drawn pair is one the checked calls
    // would accept.
    std::uniform_real_distribution<float> travel(-5.0f, 500.0f);
    auto kin = Fresh();
    int solved = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const JointArray q = Joints({travel(random), travel(random)});
        SCOPED_TRACE(Text(q));
        try {
            kin->SetJoints(q, false);
        } catch (const OutOfReachException&) {
            continue; // carriages too far apart
        }
        ++solved;
        // Copied before SetPosition stores its own pose, so that the last comparison still has the
        // original.
        const Matrix44 pose = kin->pose;
        JointArray seedJoints{};
        try {
            kin->SetPosition(pose, seedJoints);
        } catch (const std::exception& e) {
            FAIL() << e.what() << " for " << Text(pose.GetTranslation());
        }
        const JointArray back = UserJoints(*kin);
        // ASSERT ends the test at the first bad pair, and the traces above then name its seed and
        // joints.
        ASSERT_NEAR(back[0], q[0], 0.01f) << Text(back);
        ASSERT_NEAR(back[1], q[1], 0.01f) << Text(back);
        kin->SetJoints(back, false);
        ASSERT_LT(Distance(kin->pose.GetTranslation(), pose.GetTranslation()), 0.01f);
    }
    // Without this the test would pass even if every pair were out of reach and nothing had been
    // compared.
    EXPECT_GT(solved, 100);
}

} // namespace
