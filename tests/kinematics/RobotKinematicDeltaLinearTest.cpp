/*
 * Runs the linear delta robot through its whole cycle: a generated XML file goes into Init, which
 * sets up rails, limits and velocities. SetPosition then turns a pose into carriage travels, and
 * SetJoints turns travels back into a pose through Trilateration. Most checks send a result from
 * one direction through the other, often on a second robot so that no stored state can help. The
 * failure tests take a copy of pose and joints first and check that a refused move leaves both as
 * they were. Init has to come before any move, and configuration errors reported through
 * StateSingleton outlast the robot that caused them.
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
#include "kinematics/RobotKinematicDeltaLinear.h"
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

using Linear = RobotKinematicDeltaLinear;

// Fixture whose helpers build a robot from a written settings file, so a test states just the
// attributes it wants to differ from the defaults.
class RobotKinematicDeltaLinearTest : public VelkorTest::KinematicTest {
protected:
    // Writes a robot file with the eight listed lines and returns its path. The attributes map a
    // line name to its attribute text, and omit drops whole lines to imitate an incomplete file.
    // The file name is the same on each call, so run Init on one path before asking for the next.
    std::string Ini(const std::map<std::string, std::string>& attributes = {}, const std::set<std::string>& omit = {})
    {
        return tmp.Write("DeltaLinear.xml",
                         RobotIniWith({"Kinematic", "Linkage", "SoftwareMinMax", "JointVelocities", "JointAccelerations",
                                       "JointAccelerationIncs", "CartVelocities", "CartAccelerations"},
                                      attributes, omit))
            .string();
    }

    // Returns a robot that has already read its file. Init logs while it runs, so a test that
    // checks the messages must create its LogCapture before calling this.
    std::unique_ptr<Linear> Fresh(const std::map<std::string, std::string>& attributes = {})
    {
        auto kin = std::make_unique<Linear>();
        kin->Init("robot", "DeltaLinear", Ini(attributes), 0);
        kin->cycleTimeMs = 4.0;
        return kin;
    }

    // A target pose with the tool axis down and the tool's x axis along the
    // base direction phi (degrees).
    static Matrix44 Down(const Vector3& p, double phi = 0.0)
    {
        // With phi = 0 the axes are x (1, 0, 0), y (0, -1, 0) and z (0, 0, -1). The y axis is (s,
        // -c, 0) and not (-s, c, 0) because z points down; the other sign would make the matrix
        // left-handed.
        const float c = static_cast<float>(std::cos(phi * M_PI / 180.0));
        const float s = static_cast<float>(std::sin(phi * M_PI / 180.0));
        return Matrix44(Vector3(c, s, 0), Vector3(s, -c, 0), Vector3(0, 0, -1), p);
    }
};

TEST_F(RobotKinematicDeltaLinearTest, InitReadsTheFileAndLogs)
{
    LogCapture log;
    auto kin = Fresh({{"Kinematic", "lengthJoint=\"420\" tcpRadius=\"25\" distJoint=\"33\""},
                      {"Linkage", "MaxAngle=\"25\""},
                      {"SoftwareMinMax", "A1Min=\"-10\" A1Max=\"450\" A4Min=\"-90\""},
                      {"JointVelocities", "A1=\"50\""}});
    const auto texts = LogCapture::Texts(log.Take(), INFO);
    EXPECT_TRUE(Contains(texts, "Fourth Axis is NOT available"));
    EXPECT_TRUE(Contains(texts, "   Joint 0:  Min -10.0  Max 450.0   MaxVel 50.0   MaxAcc 100.0   JointOffset 0.0   "
                                "JointDirection 1.0"));
    // The table has to end after joint 2 when there is no fourth axis. This is an absence check on
    // the full text of the line, so if the log format changes it must change too, or it passes
    // without testing anything.
    EXPECT_FALSE(Contains(texts, "   Joint 3:  Min -179.5  Max 179.5   MaxVel 100.0   MaxAcc 100.0   JointOffset "
                                 "0.0   JointDirection 1.0"));
    EXPECT_EQ(Count(texts, " "), 2);

    EXPECT_EQ(kin->kinematicName, "RobotKinematicDeltaLinear");
    EXPECT_EQ(kin->nrOfJoints, 3u);
    EXPECT_EQ(kin->lengthJoint, 420.0f);
    EXPECT_EQ(kin->tcpRadius, 25.0f);
    EXPECT_EQ(kin->distJoint, 33.0f);
    EXPECT_EQ(kin->MaxAngle, 25.0f);
    EXPECT_EQ(kin->jointLimits[0], (std::array<float, 2>{-10.0f, 450.0f}));
    EXPECT_EQ(kin->jointLimits[3], (std::array<float, 2>{-179.5f, 179.5f})); // A4 not read without FourthAxis
    EXPECT_EQ(kin->maxJointVelocities[0], 50.0f);
    EXPECT_EQ(kin->accLinInc, 2000.0);
    EXPECT_TRUE(kin->pose.Equals(Matrix44(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1), Vector3(0, 0, 300)),
                                 0.0f));
    // Rail 1 is rail 0 turned by 120 degrees; effector joints 25 out, 20 up.
    EXPECT_NEAR(kin->linAxisStart[1].x, -125.0f, 1e-3f);
    // The rail starts 250 from the z axis: 250 * cos(120) = -125 and 250 * sin(120) = 216.506. The
    // turn is about z, so the height stays at 600.
    EXPECT_NEAR(kin->linAxisStart[1].y, 216.506f, 1e-3f);
    EXPECT_EQ(kin->linAxisStart[1].z, 600.0f);
    // Joint 2 sits at 240 degrees, which gives 25 * cos(240) = -12.5 with the tcpRadius from the
    // file.
    EXPECT_NEAR(kin->effectorJointOffset[2].x, -12.5f, 1e-4f);
    EXPECT_EQ(kin->effectorJointOffset[2].z, 20.0f);
}

TEST_F(RobotKinematicDeltaLinearTest, ExamplesSolveBack)
{
    struct Case {
        Vector3 target;
        float a1, a2, a3;
    };
    const Case cases[] = {
        {{0, 0, 200}, 40.60f, 40.60f, 40.60f},   // carriages at one height
        {{50, 30, 200}, 18.71f, 44.57f, 68.83f}, // three heights
        // The angle at the rail ends is acute here for rails 2 and 3.
        {{235.305f, 0, 180.293f}, 0.0f, 180.0f, 180.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.target));
        auto kin = Fresh();
        // Entries 6 to 8 are not solved by the inverse. Their values 1, 2 and 3 make it visible
        // that they are carried over into the result, while the seed itself stays unmodified.
        JointArray seed = Joints({0, 0, 0, 0, 0, 0, 1, 2, 3});
        const JointArray seedBefore = seed;
        kin->SetPosition(Down(c.target), seed);
        EXPECT_EQ(seed, seedBefore);
        const JointArray solved = UserJoints(*kin);
        EXPECT_NEAR(solved[0], c.a1, 0.01f) << Text(solved);
        EXPECT_NEAR(solved[1], c.a2, 0.01f) << Text(solved);
        EXPECT_NEAR(solved[2], c.a3, 0.01f) << Text(solved);
        EXPECT_EQ(solved[6], 1.0f);
        EXPECT_TRUE(kin->pose.Equals(Down(c.target), 0.0f));

        // A second robot is used because the first already holds the target as its pose, which
        // would hide a forward calculation that does nothing.
        auto forward = Fresh();
        forward->SetJoints(solved, true);
        EXPECT_LT(Distance(forward->pose.GetTranslation(), c.target), 0.01f)
            << Text(forward->pose.GetTranslation());
        // Three carriages cannot turn the effector, so whatever the position, the orientation has
        // to be that of Down with phi = 0.
        EXPECT_TRUE(forward->pose.Equals(Down(forward->pose.GetTranslation()), 1e-6f));
    }

    // And from the joints of the acute case to its pose.
    auto kin = Fresh();
    kin->SetJoints(Joints({0, 180, 180}), true);
    EXPECT_LT(Distance(kin->pose.GetTranslation(), {235.30f, 0, 180.29f}), 0.01f);
}

TEST_F(RobotKinematicDeltaLinearTest, TrilaterationChoosesTheSolverByHeight)
{
    Linear kin;
    const float r = 400.0f;
    // Rails at 0, 120 and 240 degrees with sphere centres at the given heights.
    const auto centres = [](float z1, float z2, float z3) {
        Vector3 p[3] = {{200, 0, z1}, {200, 0, z2}, {200, 0, z3}};
        // Turning (200, 0) by 120 and 240 degrees gives about (-100, 173.2) and (-100, -173.2), so
        // the centres form an equilateral triangle around the z axis.
        p[1].RotateZDeg(120.0f);
        p[2].RotateZDeg(240.0f);
        return std::array<Vector3, 3>{p[0], p[1], p[2]};
    };
    // Heights within 0.001 count as one height: the same-height solver's result.
    auto near = centres(560.0f, 560.0005f, 559.9995f);
    const Vector3 same = kin.Trilateration(near[0], near[1], near[2], r, r, r);
    const Vector3 sameSolver = kin.TrilaterationSameZHeight(near[0], near[1], near[2], r, r, r);
    // Compared exactly, since a tolerance could also accept a nearly equal point from the other
    // solver and would not show which one ran.
    EXPECT_EQ(same.x, sameSolver.x);
    EXPECT_EQ(same.z, sameSolver.z);
    // The step of 0.002 between the first two heights is just beyond the tolerance, and 580 is far
    // beyond it.
    auto apart = centres(560.0f, 560.002f, 580.0f);
    const Vector3 different = kin.Trilateration(apart[0], apart[1], apart[2], r, r, r);
    const Vector3 differentSolver = kin.TrilaterationDifferentZHeight(apart[0], apart[1], apart[2], r, r, r);
    EXPECT_EQ(different.x, differentSolver.x);
    EXPECT_EQ(different.z, differentSolver.z);

    // Every pattern of heights gives the lower common point.
    const std::array<float, 3> patterns[] = {
        {560, 560, 560}, {560, 590, 560}, {590, 560, 560}, {560, 560, 590}, {540, 560, 590}, {590, 540, 560},
    };
    // The odd height takes each of the three places in turn, so each pair of centres is once the
    // pair at equal height. The last two patterns have three different heights in different
    // orders.
    for (const auto& z : patterns) {
        SCOPED_TRACE(std::to_string(z[0]) + " " + std::to_string(z[1]) + " " + std::to_string(z[2]));
        const auto p = centres(z[0], z[1], z[2]);
        const Vector3 point = kin.Trilateration(p[0], p[1], p[2], r, r, r);
        for (const Vector3& centre : p)
            EXPECT_NEAR(Distance(point, centre), r, 1e-3f);
        // Three spheres meet in two points, one below and one above the centres. For centres at
        // 560 these are 560 - sqrt(400^2 - 200^2) = 213.6 and 906.4, so the bound of 300 tells
        // them apart.
        EXPECT_LT(point.z, 300.0f) << Text(point);
    }
}

TEST_F(RobotKinematicDeltaLinearTest, DegenerateTrilaterationThrows)
{
    Linear kin;
    struct Case {
        const char* name;
        Vector3 p1, p2, p3;
    };
    // In both cases with a distance of 900 the centres are farther apart than two radii, 400 + 400
    // = 800, so those spheres never touch. The NaN case matters because comparisons with NaN are
    // false, which lets it slip through a plain range test.
    const Case cases[] = {
        {"collinear centres", {0, 0, 500}, {100, 0, 500}, {200, 0, 500}},
        {"too far apart", {0, 0, 500}, {900, 0, 500}, {0, 900, 500}},
        {"no common point at three heights", {0, 0, 500}, {900, 0, 520}, {0, 900, 540}},
        // x drops out of the elimination: (30 - 0) / 100 - (30 - 0) / 100 = 0.
        {"elimination factor 0", {0, 0, 500}, {0, 50, 500}, {30, 20, 600}},
        {"not a number", {std::numeric_limits<float>::quiet_NaN(), 0, 500}, {100, 0, 520}, {0, 100, 540}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            kin.Trilateration(c.p1, c.p2, c.p3, 400, 400, 400);
            ADD_FAILURE() << "no exception";
        } catch (const TrilaterationException& e) {
            EXPECT_EQ(e.GetErrorCode(), 28);
            EXPECT_STREQ(e.what(), "Error 28");
        }
    }

    // The forward kinematics keeps its pose and joints; only the carriages moved.
    auto robot = Fresh();
    robot->SetJoints(Joints({40, 40, 40}), true);
    const Matrix44 pose = robot->pose;
    const JointArray joints = robot->joints;
    // Passing false lets -2000 get past the lower limit of -5, so the failure comes from the
    // trilateration and not from the limit check.
    EXPECT_THROW(robot->SetJoints(Joints({-2000, 0, 0}), false), TrilaterationException);
    EXPECT_TRUE(robot->pose.Equals(pose, 0.0f));
    EXPECT_EQ(robot->joints, joints);
}

TEST_F(RobotKinematicDeltaLinearTest, InverseFailures)
{
    auto kin = Fresh();
    const Matrix44 pose = kin->pose;
    const JointArray joints = kin->joints;
    JointArray seed{};

    // (0, 0, 300) needs about -44.19 on every rail; the carriages are written all the same.
    try {
        kin->SetPosition(Down({0, 0, 300}), seed);
        ADD_FAILURE() << "no exception";
    } catch (const JointMinException& e) {
        // By symmetry the three rails need the same travel and all violate the limit of -5; the
        // first one is reported.
        EXPECT_EQ(e.GetJointIndex(), 0);
        EXPECT_NEAR(e.GetValue(), -44.19f, 0.01f);
    }
    for (int i = 0; i < 3; ++i) {
        // A carriage stands at the rail start plus its travel along the rail direction, so a
        // negative travel lies before the start. The tolerance of 0.02 leaves room for -44.19
        // being a rounded value.
        const Vector3 expected = kin->linAxisStart[i] + kin->linAxisDirection[i] * -44.19f;
        EXPECT_LT(Distance(kin->carriagePosition[i], expected), 0.02f) << i;
    }
    // Pose and joints are stored only once the checks have passed, unlike the carriage positions
    // above.
    EXPECT_TRUE(kin->pose.Equals(pose, 0.0f));
    EXPECT_EQ(kin->joints, joints);

    // Farther than a rod length from a rail end: the plain text.
    try {
        kin->SetPosition(Down({0, 0, -300}), seed);
        ADD_FAILURE() << "no exception";
    } catch (const OutOfReachException& e) {
        EXPECT_STREQ(e.what(), "Out of reach");
        // An index of -1 means that the exception names no rail.
        EXPECT_EQ(e.GetJointIndex(), -1);
    }
    EXPECT_TRUE(kin->pose.Equals(pose, 0.0f));

    // The effector joint exactly on a rail end.
    const Vector3 end = kin->linAxisEnd[0] - kin->effectorJointOffset[0];
    // The inverse adds the joint offset to the target again, so the difference to the rail end
    // becomes zero and leaves no direction to measure an angle from. This relies on the
    // subtraction and addition cancelling exactly in float, so other rail or effector dimensions
    // may miss this case.
    try {
        kin->SetPosition(Down(end), seed);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "targetPos[0] - linAxisEnd[0] is 0");
    }
}

TEST_F(RobotKinematicDeltaLinearTest, FourthAxisTurnsTheTool)
{
    LogCapture log;
    // The flag is written as True, 1 and true across this test, and each spelling has to switch
    // the axis on.
    auto kin = Fresh({{"Kinematic", "FourthAxis=\"True\""}, {"SoftwareMinMax", "A4Min=\"-170\""}});
    const auto texts = LogCapture::Texts(log.Take(), INFO);
    EXPECT_TRUE(Contains(texts, "Fourth Axis is available"));
    EXPECT_EQ(kin->nrOfJoints, 4u);
    EXPECT_EQ(kin->jointLimits[3], (std::array<float, 2>{-170.0f, 179.5f}));

    struct Case {
        double phi; // direction of the tool's x axis in the base xy plane
        float a4;
    };
    // A4 is the negative of phi because the tool axis points down: a positive turn about it looks
    // clockwise from above. The values stay inside the limits, -160 above -170 and 179 below
    // 179.5.
    const Case cases[] = {{0, 0}, {-90, 90}, {30, -30}, {160, -160}, {-179, 179}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phi);
        JointArray seed{};
        kin->SetPosition(Down({0, 0, 200}, c.phi), seed);
        EXPECT_NEAR(UserJoints(*kin)[3], c.a4, 1e-3f);
        // The forward robot needs the fourth axis as well, otherwise A4 would not turn the tool
        // and the pose would match only for phi = 0.
        auto forward = Fresh({{"Kinematic", "FourthAxis=\"1\""}});
        forward->SetJoints(UserJoints(*kin), true);
        EXPECT_TRUE(forward->pose.Equals(Down({0, 0, 200}, c.phi), 1e-3f)) << forward->pose.ToString();
    }

    // A half turn needs A4 = 180, which the limit of 179.5 refuses when moving outward.
    auto fresh = Fresh({{"Kinematic", "FourthAxis=\"true\""}});
    JointArray seed{};
    try {
        fresh->SetPosition(Down({0, 0, 200}, 180), seed);
        ADD_FAILURE() << "no exception";
    } catch (const JointMaxException& e) {
        // Plus and minus 180 describe the same half turn. The inverse settles on +180, so the
        // upper limit is the one that refuses it.
        EXPECT_EQ(e.GetJointIndex(), 3);
        EXPECT_EQ(e.GetValue(), 180.0f);
    }

    // A tool turned 30 degrees about its z axis: the joints come back.
    auto tooled = Fresh({{"Kinematic", "FourthAxis=\"true\""}});
    SetTool(*tooled, PoseABC(30, 0, 0, {5, 0, 40}));
    const JointArray q = Joints({40, 50, 60, 20});
    tooled->SetJoints(q, true);
    const Matrix44 pose = tooled->pose;
    // The inverse has to take the tool off before it reads the angle and position. If the 30
    // degree turn stayed in, A4 would come back 30 degrees away from 20, and the offset of 5 and
    // 40 would shift the carriages.
    tooled->SetPosition(pose, seed);
    const JointArray back = UserJoints(*tooled);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(back[i], q[i], 1e-2f) << Text(back);
}

TEST_F(RobotKinematicDeltaLinearTest, ConfigurationFaults)
{
    // A rail of length 0.
    {
        Linear kin;
        // Equal radii and no height difference put both ends of the rail at one point, so its
        // direction cannot be normalised. Init throws for this geometry, whereas the incomplete
        // files below are only recorded in StateSingleton.
        const std::string path = Ini({{"Kinematic", "radius1=\"80\" radius2=\"80\" distZ2=\"0\""}});
        try {
            kin.Init("robot", "DeltaLinear", path, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "could not prepare kinematic, vector 'linAxisDirection[0]' has length 0");
        }
    }

    // No Linkage: reading stops, limits and velocities keep their defaults.
    {
        LogCapture log;
        Linear kin;
        kin.Init("robot", "DeltaLinear",
                 Ini({{"Kinematic", "lengthJoint=\"410\""}, {"SoftwareMinMax", "A1Min=\"-50\""}, {"JointVelocities", "A1=\"7\""}},
                     {"Linkage"}),
                 0);
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "55 Robot Ini not complete");
        const auto fatal = LogCapture::Texts(log.Take(), FATAL);
        EXPECT_TRUE(Contains(fatal, "RobotKinematicDeltaLinear: line Linkage not found in robot ini file!"));
        // Kinematic is read before the missing Linkage line, so its 410 arrives. SoftwareMinMax
        // and JointVelocities come after it, so -50 and 7 are ignored and the defaults -5 and 100
        // remain.
        EXPECT_EQ(kin.lengthJoint, 410.0f);
        EXPECT_EQ(kin.jointLimits[0], (std::array<float, 2>{-5.0f, 500.0f}));
        EXPECT_EQ(kin.maxJointVelocities[0], 100.0f);
    }

    // No SoftwareMinMax and a missing file.
    StateSingleton::m_Instance.ResetForTest();
    {
        Linear kin;
        kin.Init("robot", "DeltaLinear", Ini({}, {"SoftwareMinMax"}), 0);
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "55 Robot Ini not complete");
    }
    // The fail reason belongs to the singleton and survives the robot, so it is cleared between
    // blocks. The block above expects the same text as the one before it and could otherwise pass
    // on a left-over reason.
    StateSingleton::m_Instance.ResetForTest();
    {
        Linear kin;
        // Nothing was written under this name. A file that cannot be found has its own reason, 51,
        // separate from 55 for a file with lines missing.
        kin.Init("robot", "DeltaLinear", (tmp / "missing.xml").string(), 0);
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "51 Robot Ini not found");
    }
}

// Random carriages -> pose -> carriages -> pose, on the rails' working range.
TEST_F(RobotKinematicDeltaLinearTest, PropertyForwardInverseForward)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    // Puts the seed into each failure message so that a failing random run can be repeated.
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> travel(0.0f, 200.0f);
    // One robot serves all trials, so state left behind by an earlier move, including a failed
    // one, would show up here too.
    auto kin = Fresh();
    int solved = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const JointArray q = Joints({travel(random), travel(random), travel(random)});
        SCOPED_TRACE(Text(q));
        try {
            kin->SetJoints(q, false);
        } catch (const TrilaterationException&) {
            continue; // carriages whose rods cannot meet
        }
        ++solved;
        // Copied because SetPosition stores a pose of its own, and the original is still needed
        // for the final comparison.
        const Matrix44 pose = kin->pose;
        JointArray seedJoints{};
        try {
            kin->SetPosition(pose, seedJoints);
        } catch (const std::exception& e) {
            // The pose was just reached from joints within the limits, so here, unlike in the
            // forward step, an exception is an error and not a reason to skip the trial.
            FAIL() << e.what() << " for " << Text(pose.GetTranslation());
        }
        const JointArray back = UserJoints(*kin);
        for (int i = 0; i < 3; ++i)
            ASSERT_NEAR(back[i], q[i], 0.01f) << Text(back);
        kin->SetJoints(back, false);
        ASSERT_LT(Distance(kin->pose.GetTranslation(), pose.GetTranslation()), 0.01f);
    }
    // Skipped trials do not count as failures, so without this minimum the test would pass even if
    // the forward kinematics refused everything.
    EXPECT_GT(solved, 100);
}

} // namespace
