/*
 * Checks a two-joint gantry that moves in the xy plane and keeps the identity rotation in its
 * pose. Unlike a gantry whose second direction must be configured first, it works with the default
 * directions, since only their x and y parts have to be independent. SetJoints adds up the
 * directions and offsets, and SetPosition solves x and y back while ignoring the target's z and
 * rotation. The tests also cover the third limit pair, which is stored and written but not
 * applied, and the report of a missing file.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "CartesianGantryTestSupport.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Gantry;
using DataTypes::Matrix44;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using Plane = RobotKinematicCartesian2AxisPlane;

// Only the translation is set, so the rotation stays the identity, which is what this gantry
// stores in its pose.
Matrix44 At(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

class RobotKinematicCartesian2AxisPlaneTest : public GantryTest {};

TEST_F(RobotKinematicCartesian2AxisPlaneTest, DefaultDirectionsMoveInThePlane)
{
    Plane kin;
    EXPECT_EQ(Plane::KIN_TYPE_CONSTANT, "RobotKinematicCartesian2AxisPlane");
    EXPECT_EQ(kin.nrOfJoints, 2u);
    LogCapture log;
    InitFrom(kin);
    ASSERT_FALSE(SeriousFail()) << Reason();
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), INFO), "RKCartesianFlat Robo / Gantry  - Kinematic Data: "));
    // Default directions along x and y leave the axis matrix at the identity, so the joints 100,
    // 50 appear unchanged as x and y, compared below with zero tolerance.
    EXPECT_TRUE(kin.axisMatrix.Equals(Matrix44(), 0.0f));

    kin.SetJoints(Joints({100, 50}), true);
    EXPECT_TRUE(kin.pose.Equals(At(100, 50, 0), 0.0f)) << kin.pose.ToString();
    EXPECT_EQ(kin.PoseC(), 0.0f);

    kin.ResetLastJoints(Joints({0, 0}));
    JointArray seed{};
    // Any rotation is accepted; the stored pose has the identity rotation.
    kin.SetPosition(Pose(100, 50, 35, 30, 10, 170), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 0}));
    EXPECT_TRUE(kin.pose.Equals(At(100, 50, 0), 1e-6f)) << kin.pose.ToString();
}

TEST_F(RobotKinematicCartesian2AxisPlaneTest, Offsets)
{
    Plane kin;
    InitFrom(kin, {{"Kinematic", "xOffset=\"10\" yOffset=\"20\""}});
    kin.SetJoints(Joints({100, 50}), true);
    // Forward adds the offsets, 100 + 10 = 110 and 50 + 20 = 70; the inverse below takes them off
    // again.
    EXPECT_TRUE(TranslationNear(kin.pose, 110, 70, 0));
    kin.ResetLastJoints(Joints({0, 0}));
    JointArray seed{};
    kin.SetPosition(At(110, 70, 0), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50}));

    Plane lifted;
    InitFrom(lifted, {{"Kinematic", "zOffset=\"5\""}});
    lifted.SetJoints(Joints({100, 50}), true);
    EXPECT_TRUE(TranslationNear(lifted.pose, 100, 50, 5));
    // The inverse ignores z: the stored z is target.z - flange.z, 0 without a tool.
    lifted.SetPosition(At(100, 50, 5), seed);
    EXPECT_TRUE(JointsNear(lifted, {100, 50}));
    EXPECT_TRUE(TranslationNear(lifted.pose, 100, 50, 0));
    SetTool(lifted, At(0, 0, 30));
    // With the 30 long tool the flange lies at z 5 - 30 = -25, so the stored z is 5 - (-25) = 30.
    lifted.SetPosition(At(100, 50, 5), seed);
    EXPECT_TRUE(TranslationNear(lifted.pose, 100, 50, 30));
}

TEST_F(RobotKinematicCartesian2AxisPlaneTest, ThirdLimitPairIsKeptButNotTested)
{
    Plane kin;
    LogCapture log;
    InitFrom(kin, {{"SoftwareMinMax", "A1Max=\"120\" A3Min=\"10\" A3Max=\"20\""}});
    const std::array<float, 2> a3{10.0f, 20.0f};
    EXPECT_EQ(kin.jointLimits[2], a3);
    const auto info = LogCapture::Texts(log.Take(), INFO);
    int jointLines = 0;
    // The prefix match counts the joint lines in the log: two are expected although three limit
    // pairs are held.
    for (const std::string& line : info)
        jointLines += line.rfind("   Joint ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(jointLines, 2);

    // The solution's z part (0 here) lies outside [10, 20] and is not tested.
    JointArray seed{};
    kin.SetPosition(At(100, 50, 0), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50}));
    // The first joint would become 130, above A1Max of 120, so limits are still enforced on the
    // two real joints.
    EXPECT_THROW(kin.SetPosition(At(130, 50, 0), seed), JointMaxException);

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<Robot><SoftwareMinMax/></Robot>"), tinyxml2::XML_SUCCESS);
    kin.UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    const tinyxml2::XMLElement* minMax = doc.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax");
    EXPECT_STREQ(minMax->Attribute("A1Max"), "120");
    EXPECT_STREQ(minMax->Attribute("A3Min"), "10");
    EXPECT_STREQ(minMax->Attribute("A3Max"), "20");
    // Writing stops after the third pair, so no fourth-axis attribute may appear.
    EXPECT_EQ(minMax->Attribute("A4Min"), nullptr);
}

TEST_F(RobotKinematicCartesian2AxisPlaneTest, ParallelPlaneDirectionsMakeInitThrow)
{
    Plane kin;
    // In the plane 1 1 and 2 2 are parallel: 1 * 2 - 1 * 2 = 0. The z part of 5 does not make the
    // pair usable, so Init throws.
    EXPECT_THROW(InitFrom(kin, {{"Kinematic", "dirA1=\"1 1 0\" dirA2=\"2 2 5\""}}), std::runtime_error);

    Plane skew;
    InitFrom(skew, {{"Kinematic", "dirA1=\"1 1 0\" dirA2=\"0 2 0\""}});
    skew.SetJoints(Joints({10, 20}), true);
    // The directions are not scaled to length one: 10 * (1, 1) + 20 * (0, 2) = (10, 50).
    EXPECT_TRUE(TranslationNear(skew.pose, 10, 50, 0));
    JointArray seed{};
    // Solving back gives 10 from x and (50 - 10) / 2 = 20 from y; the target's z of 99 plays no
    // part.
    skew.SetPosition(At(10, 50, 99), seed);
    EXPECT_TRUE(JointsNear(skew, {10, 20}));
}

TEST_F(RobotKinematicCartesian2AxisPlaneTest, ReadFailuresNameTheClass)
{
    Plane kin;
    LogCapture log;
    const std::string missing = (tmp / "gone.xml").string();
    // A missing file does not make Init throw here; the failure shows only in the recorded reason
    // and the fatal text.
    kin.Init("Robo", "Gantry", missing, 0);
    EXPECT_EQ(Reason(), "51 Robot Ini not found");
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), FATAL),
                         "RobotKinematicCartesian2AxisPlane: could not find robot ini file: " + missing));
}

} // namespace
