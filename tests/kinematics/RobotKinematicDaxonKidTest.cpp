/*
 * Checks a five-joint arm that has forward kinematics only. Poses are compared with hand-computed
 * positions and with an independent chain of z and y turns, built in double precision by Frame.
 * User joints become internal ones through a direction and an offset, 90 degrees for A3 by
 * default, so tests that want plain angles clear the offsets first. The remaining tests hold that
 * failed checks store nothing, that cartesian targets are ignored with one warning per run, and
 * that Init reads its file and reports each fault in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ScaraTestSupport.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicDaxonKid.h"
#include "support/LogCapture.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Scara;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::LogCapture;

namespace {

using Daxon = RobotKinematicDaxonKid;

// Compared as a whole text, so a change of the wording in the kinematic has to be repeated here.
const char* const kWarning = "RobotKinematicDaxonKid: cartesian target ignored, this kinematic has no inverse";

// Reasons in the order they were reported, from the "Serious failure occured: " lines.
std::vector<std::string> Reasons(const std::vector<LogCapture::Entry>& entries)
{
    const std::string lead = "Serious failure occured: ";
    std::vector<std::string> reasons;
    // rfind with start 0 matches at the beginning only, so other fatal messages that merely
    // contain the text are not counted as reasons.
    for (const std::string& text : LogCapture::Texts(entries, FATAL))
        if (text.rfind(lead, 0) == 0)
            reasons.push_back(text.substr(lead.size()));
    return reasons;
}

// 3x3 rotation about z (axis 2) or y (axis 1), double precision.
struct Frame {
    // Starts as the identity: r holds the orientation with its axes as columns, t the origin in
    // base coordinates.
    double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double t[3] = {0, 0, 0};

    // this = this . Trans(0, 0, dz) . Rot(axis, deg)
    void Append(double dz, int axis, double deg)
    {
        // The shift goes along the current z axis, the third column of r, and has to come before
        // the turn; otherwise the link would already point in the direction of the next joint.
        for (int i = 0; i < 3; ++i)
            t[i] += r[i][2] * dz;
        const double a = deg * M_PI / 180.0;
        const double c = std::cos(a);
        const double s = std::sin(a);
        double rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (axis == 2) {
            rot[0][0] = c; rot[0][1] = -s; rot[1][0] = s; rot[1][1] = c;
        } else {
            rot[0][0] = c; rot[0][2] = s; rot[2][0] = -s; rot[2][2] = c;
        }
        // The product needs its own buffer, because r is still being read while the new elements
        // are summed up.
        double out[3][3] = {};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k)
                    out[i][j] += r[i][k] * rot[k][j];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r[i][j] = out[i][j];
    }
};

// Adds to the common kinematic fixture what this arm needs: a way to work without joint offsets
// and an ini file written to the temporary directory.
class RobotKinematicDaxonKidTest : public VelkorTest::KinematicTest {
protected:
    // Without this, user A3 = 0 would be internal 90, and the case that tilts A4 towards +x would
    // come out tilted towards +y.
    static void ZeroOffsets(Daxon& kin)
    {
        kin.brandTrafoJointOffsets.fill(0.0f);
        kin.cycleTimeMs = 4.0;
    }

    // The file name is fixed, so a second call replaces the first file; Init has to read it before
    // the next call.
    std::string Ini(const std::map<std::string, std::string>& attributes = {}, const std::set<std::string>& omit = {})
    {
        return tmp.Write("daxon.xml", VelkorTest::RobotIniText(attributes, omit)).string();
    }
};

// The upright arm is 673.45 high. A2 sits at height 198.45 with 475 of arm above it, and A4 at
// 593.45 with 80 above it.
TEST_F(RobotKinematicDaxonKidTest, ForwardKinematicsOfTheColumn)
{
    struct Case {
        JointArray joints;
        Vector3 position;
        Vector3 zAxis;
    };
    // Second case: A2 = 90 lays the upper 475 flat, giving x = 475 and z = 673.45 - 475 = 198.45.
    // Fourth case: A4 = 90 lays only the last 80 flat, so z = 593.45.
    const Case cases[] = {
        {Joints({0, 0, 0, 0, 0}), {0.0f, 0.0f, 673.45f}, {0, 0, 1}},
        {Joints({0, 90, 0, 0, 0}), {475.0f, 0.0f, 198.45f}, {1, 0, 0}},
        {Joints({90, 90, 0, 0, 0}), {0.0f, 475.0f, 198.45f}, {0, 1, 0}},
        {Joints({0, 0, 0, 90, 0}), {80.0f, 0.0f, 593.45f}, {1, 0, 0}},
        // A3 turns the A4 tilt about the column: A4 now tilts towards +y.
        {Joints({0, 0, 90, 90, 0}), {0.0f, 80.0f, 593.45f}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.joints));
        Daxon kin;
        ZeroOffsets(kin);
        kin.SetJoints(c.joints, true);
        const Vector3 p = kin.pose.GetTranslation();
        EXPECT_NEAR(p.x, c.position.x, 1e-3);
        EXPECT_NEAR(p.y, c.position.y, 1e-3);
        EXPECT_NEAR(p.z, c.position.z, 1e-3);
        const Vector3 z = Column(kin.pose, 2);
        EXPECT_NEAR(z.x, c.zAxis.x, 1e-5);
        EXPECT_NEAR(z.y, c.zAxis.y, 1e-5);
        EXPECT_NEAR(z.z, c.zAxis.z, 1e-5);
        EXPECT_EQ(UserJoints(kin), c.joints);
        ExpectAnglesFollowPose(kin);
    }
}

// Compares the kinematic with a second calculation that shares no code with it, so an error in the
// order or sign of the turns cannot hide in both.
TEST_F(RobotKinematicDaxonKidTest, ForwardKinematicsMatchesTheChainAtRandomJoints)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    // The seed appears in the failure message, so that a failing run can be repeated with the same
    // joints.
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> angle(-170.0f, 170.0f);

    Daxon kin;
    // lz4 is 0 by default, and a link of length 0 could be left out or misplaced without any
    // effect on the result.
    kin.lz4 = 30.0f; // every link length counts
    kin.tool.toolFrame = PoseABC(10.0, 20.0, 30.0, {5.0f, -7.0f, 40.0f});
    // The inverse is stored beside the frame and is not derived by itself, so a test that sets the
    // tool has to set both.
    kin.tool.inverseToolFrame = kin.tool.toolFrame.Inverse();
    for (int n = 0; n < 50; ++n) {
        const JointArray user = Joints({angle(rng), angle(rng), angle(rng), angle(rng), angle(rng)});
        SCOPED_TRACE(Text(user));
        kin.SetJoints(user, false);

        Frame f;
        // Each link length comes before the turn of its joint, with the axes z, y, z, y, z from A1
        // to A5.
        const double lengths[5] = {kin.lz0, kin.lz1, kin.lz2, kin.lz3, kin.lz4};
        const int axes[5] = {2, 1, 2, 1, 2};
        for (int j = 0; j < 5; ++j)
            f.Append(lengths[j], axes[j], user[j] + (j == 2 ? 90.0 : 0.0)); // A3 offset 90
        // The last link has no joint behind it, so the turn is 0 and only the shift counts.
        f.Append(kin.lz5, 2, 0.0);
        // The tool: translation (5, -7, 40) in the flange frame.
        const double tool[3] = {5.0, -7.0, 40.0};
        // The tool's own rotation does not move its tip, so the translation is enough for the
        // expected position; the orientation is not compared here.
        for (int i = 0; i < 3; ++i) {
            double expected = f.t[i];
            for (int k = 0; k < 3; ++k)
                expected += f.r[i][k] * tool[k];
            EXPECT_NEAR(kin.pose(i, 3), expected, 0.05) << "row " << i;
        }
    }
}

// Each refused call must leave pose and joints exactly as the accepted call with A2 = 10 set them.
TEST_F(RobotKinematicDaxonKidTest, ChecksStoreNothingOnFailure)
{
    Daxon kin;
    ZeroOffsets(kin);
    kin.jointLimits[1] = {-90.0f, 90.0f};
    kin.SetJoints(Joints({0, 10, 0, 0, 0}), true);
    const Matrix44 pose = kin.pose;
    const JointArray joints = kin.joints;

    EXPECT_THROW(kin.SetJoints(Joints({0, 95, 0, 0, 0}), true), JointMaxException);
    EXPECT_THROW(kin.SetJoints(Joints({0, 0, 0, 0, NAN}), true), JointNANException);
    kin.virtualBoxActive = true;
    // The box ends at x = 100. A2 = 10 gives x of about 82, which is inside, while A2 = 60 gives
    // about 411 and leaves it on the positive x side.
    kin.virtualBoxMin = {-1000.0f, -1000.0f, 0.0f};
    kin.virtualBoxMax = {100.0f, 1000.0f, 1000.0f};
    EXPECT_THROW(kin.SetJoints(Joints({0, 60, 0, 0, 0}), true), VirtualBoxExceptionXPos);
    EXPECT_TRUE(kin.pose.Equals(pose, 0.0f));
    EXPECT_EQ(kin.joints, joints);

    // Without check nothing is tested, and no linear axis moves the pose.
    Velkor::Hardware::ExternalAxis axis;
    axis.Kinematic = Velkor::Hardware::ExternalAxis::Dependent;
    axis.lz0 = 400.0;
    kin.AddExternalAxis(axis);
    // A2 = 95 breaks both the joint limit and the box, yet passes without check. The pose is about
    // x = 473.2, z = 157.05, with neither the 400 of lz0 nor the 250 of travel added; slot 6 is
    // still stored.
    kin.SetJoints(Joints({0, 95, 0, 0, 0, 0, 250}), false);
    EXPECT_NEAR(kin.pose(0, 3), 475.0 * std::sin(95.0 * M_PI / 180.0), 1e-3);
    EXPECT_NEAR(kin.pose(1, 3), 0.0f, 1e-3);
    EXPECT_NEAR(kin.pose(2, 3), 198.45 + 475.0 * std::cos(95.0 * M_PI / 180.0), 1e-3);
    EXPECT_EQ(UserJoints(kin)[6], 250.0f);
}

// SetPosition has no inverse to call, so it must neither throw nor change anything, not even the
// external slots. A caller that wants to know where the arm is has to read the pose back.
TEST_F(RobotKinematicDaxonKidTest, SetPositionIgnoresTargetsAndWarnsOncePerRun)
{
    Daxon kin;
    kin.Init("Kid", "DaxonKid", Ini(), 0);
    kin.SetJoints(Joints({10, 20, 30, 40, 50}), true);
    const Matrix44 pose = kin.pose;
    const JointArray joints = UserJoints(kin);
    LogCapture log;

    JointArray seed = Joints({1, 2, 3, 4, 5, 0, 7, 8, 9});
    const JointArray seedBefore = seed;
    // A target a million units away is accepted just like the current pose, which shows that the
    // target is not examined.
    Matrix44 far = PoseABC(0, 0, 0, {1e6f, 0.0f, 0.0f});
    EXPECT_NO_THROW(kin.SetPosition(far, seed));
    EXPECT_NO_THROW(kin.SetPosition(pose, seed));
    EXPECT_EQ(seed, seedBefore);
    EXPECT_EQ(UserJoints(kin), joints);
    EXPECT_TRUE(kin.pose.Equals(pose, 0.0f));
    DataTypes::RobotState state;
    kin.GetPosition(state);
    EXPECT_TRUE(state.pose.Equals(pose, 0.0f));
    EXPECT_EQ(state.angleA, kin.PoseA());

    // One warning for the run; a clone carries the flag.
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), kWarning), 1);
    std::unique_ptr<RobotKinematic> copy(kin.clone());
    copy->SetPosition(far, seed);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), kWarning), 0);

    // ResetLastJoints and Init re-arm it.
    kin.ResetLastJoints(joints);
    kin.SetPosition(far, seed);
    kin.SetPosition(far, seed);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), kWarning), 1);
    kin.Init("Kid", "DaxonKid", Ini(), 0);
    // Drops what Init itself logged, so that the next count covers SetPosition alone.
    log.Take();
    kin.SetPosition(far, seed);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), WARN), kWarning), 1);
}

// The log shows limits in the user's form, while the object keeps them in internal form, so the
// two sets of numbers differ for A3 and A5.
TEST_F(RobotKinematicDaxonKidTest, InitLogsDefaultsAndReadsTheFile)
{
    const std::string path = Ini({{"Kinematic", "lz0=\"100\" lz2=\"300\" lz5=\"60\""},
                                  {"SoftwareMinMax", "A1Min=\"-100\" A1Max=\"110\" A3Min=\"-20\" A3Max=\"30\" "
                                                     "A5Min=\"-50\" A5Max=\"55\" A6Min=\"-1\" A6Max=\"1\""},
                                  {"ManufacturerJointConfig", "zOffset=\"12\" A2Offset=\"5\" A5Dir=\"-1\""}},
                                 {"CartAccelerations"});
    Daxon kin;
    LogCapture log;
    kin.Init("Kid", "Type", path, 0);
    const auto entries = log.Take();
    const std::vector<std::string> info = LogCapture::Texts(entries, INFO);
    ASSERT_GE(info.size(), 9u);
    EXPECT_EQ(info.front(), "");
    EXPECT_EQ(info[1], "RKDaxonKid Kid / Type  - Kinematic Data: ");
    EXPECT_EQ(info.back(), "");
    // Lengths missing from the file keep their defaults, here lz1, lz3 and lz4.
    EXPECT_EQ(info[info.size() - 2], "   Joint length: lz0 100.0, lz1 76.3, lz2 300.0, lz3 45.0, lz4 0.0, lz5 60.0");
    EXPECT_EQ(Count(info, "   Joint 0: Min -100.0 Max 110.0 MaxVel 90.0 JointOffset 0.0 JointDirection 1.0"), 1);
    EXPECT_EQ(Count(info, "   Joint 2: Min -20.0 Max 30.0 MaxVel 92.0 JointOffset 90.0 JointDirection 1.0"), 1);
    EXPECT_EQ(Count(info, "   Joint 4: Min -50.0 Max 55.0 MaxVel 94.0 JointOffset 0.0 JointDirection -1.0"), 1);
    // Five joints end at index 4, so a line for joint 5 would mean that the loop ran over too many
    // slots.
    for (const std::string& text : info) {
        EXPECT_NE(text, " ");
        EXPECT_NE(text.rfind("Nr of joints", 0), 0u) << text;
        EXPECT_NE(text.rfind("   Joint 5:", 0), 0u) << text;
    }
    // The absent CartAccelerations element is not a serious failure; the built-in values simply
    // stay.
    EXPECT_TRUE(Reasons(entries).empty());

    EXPECT_EQ(kin.lz0, 100.0f);
    EXPECT_EQ(kin.brandTrafoZOffset, 12.0f);
    // accLin 1000 and accLinInc 2000 before reading; no CartAccelerations here.
    EXPECT_EQ(kin.accLin, 1000.0);
    EXPECT_EQ(kin.accLinInc, 2000.0);
    EXPECT_EQ(kin.maxJointAccelerations[8], 508.0f);
    // Limits to internal form: A3 offset 90, A5 direction -1; A6 is not read.
    EXPECT_EQ(kin.jointLimits[2][0], 70.0f);
    EXPECT_EQ(kin.jointLimits[2][1], 120.0f);
    // Direction -1 turns the range round: -50 becomes 50 and 55 becomes -55, and the two have to
    // change places so that the minimum stays the smaller one.
    EXPECT_EQ(kin.jointLimits[4][0], -55.0f);
    EXPECT_EQ(kin.jointLimits[4][1], 50.0f);
    EXPECT_EQ(kin.jointLimits[5][0], -150.0f);

    // Without A3Offset, internal A3 is user A3 + 90.
    kin.SetJoints(Joints({0, 0, 10, 0, 0}), true);
    EXPECT_EQ(kin.joints[2], 100.0f);
    EXPECT_EQ(UserJoints(kin)[2], 10.0f);
}

// Each broken file has its own list of reasons, compared in order. Where the XML structure is
// usable, a missing element does not end the reading, so the velocities still arrive even without
// SoftwareMinMax.
TEST_F(RobotKinematicDaxonKidTest, ConfigurationFaultsAreReportedInTurn)
{
    struct Case {
        const char* name;
        std::string content; // empty: no file
        std::vector<std::string> reasons;
        std::vector<std::string> errors;
        bool velocitiesRead;
    };
    const std::string prefix = "RobotKinematicDaxonKid: ";
    const Case cases[] = {
        {"no SoftwareMinMax, no ManufacturerJointConfig",
         VelkorTest::RobotIniText({}, {"SoftwareMinMax", "ManufacturerJointConfig"}),
         {"55 Robot Ini not complete", "58 Robot Ini not complete"},
         {prefix + "line SoftwareMinMax not found in robot ini file!",
          prefix + "line ManufacturerJointConfig not found in robot ini file!"},
         true},
        {"no Kinematic", VelkorTest::RobotIniText({}, {"Kinematic"}),
         {"54 Robot Ini not complete"}, {prefix + "line Kinematic not found in robot ini file!"}, true},
        {"no file", "", {"51 Robot Ini not found"}, {}, false},
        {"not XML", "<Robot><Kinematic></Robot>",
         {"52 Robot Ini not correct", "53 Robot Ini not complete"},
         {},
         false},
        {"no Robot", "<?xml version=\"1.0\"?>\n<Robo/>\n", {"53 Robot Ini not complete"},
         {prefix + "line Robot not found in robot ini file!"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure state is shared by the whole process, so the reason of one case would
        // otherwise carry over into the next.
        StateSingleton::m_Instance.ResetForTest();
        const std::string path =
            c.content.empty() ? (tmp / "missing.xml").string() : tmp.Write("faulty.xml", c.content).string();
        Daxon kin;
        LogCapture log;
        kin.Init("Kid", "DaxonKid", path, 0);
        const auto entries = log.Take();
        EXPECT_EQ(Reasons(entries), c.reasons);
        // With several faults the state holds the one reported last; for a file that is not XML
        // that is 53, not 52.
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reasons.back());
        const std::vector<std::string> errors = LogCapture::Texts(entries, ERROR);
        for (const std::string& error : c.errors)
            EXPECT_EQ(Count(errors, error), 1) << error;
        // 90 comes from the file and 20 from the constructor, so this one value tells whether
        // reading got as far as the velocities.
        EXPECT_EQ(kin.maxJointVelocities[0], c.velocitiesRead ? 90.0f : 20.0f);
        // Nothing of the file format is fatal apart from the serious-failure lines.
        EXPECT_EQ(LogCapture::Texts(entries, FATAL).size(), c.reasons.size());
    }
    // The file-level texts carry the path.
    StateSingleton::m_Instance.ResetForTest();
    Daxon kin;
    LogCapture log;
    const std::string missing = (tmp / "missing.xml").string();
    kin.Init("Kid", "DaxonKid", missing, 0);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), ERROR), prefix + "could not find robot ini file: " + missing), 1);
    // An opening tag that is never closed cannot be parsed, so the file is found but not readable,
    // which has its own message.
    const std::string broken = tmp.Write("broken.xml", "<Robot>").string();
    kin.Init("Kid", "DaxonKid", broken, 0);
    EXPECT_EQ(Count(LogCapture::Texts(log.Take(), ERROR), prefix + "could not read robot ini file correctly: " + broken),
              1);
}

} // namespace
