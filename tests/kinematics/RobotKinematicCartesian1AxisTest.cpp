/*
 * Checks a gantry kinematic with three joints, and an optional fourth, that stores the travel of
 * an added external axis but keeps it out of its pose. The tests compare SetJoints, which goes
 * from joints to pose, with SetPosition, which goes from a target pose and a seed to joints. A
 * three-axis gantry given the same external axis serves as the contrast. Log texts, the recorded
 * failure reason and the writing of limits back to XML are covered too.
 */
#include <gtest/gtest.h>

#include <string>

#include <tinyxml2.h>

#include "CartesianGantryTestSupport.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Gantry;
using DataTypes::Matrix44;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using Gantry1 = RobotKinematicCartesian1Axis;

class RobotKinematicCartesian1AxisTest : public GantryTest {
protected:
    // The angle of -90 makes positive travel push a carried gantry towards +x, and lz0 lifts it by
    // 40; the three-axis expectations below rest on both values.
    static Velkor::Hardware::ExternalAxis DependentAxis()
    {
        Velkor::Hardware::ExternalAxis axis;
        axis.Number = 0;
        axis.Kinematic = Velkor::Hardware::ExternalAxis::Dependent;
        axis.DirectionAngleToY = -90;
        axis.lz0 = 40;
        return axis;
    }
};

TEST_F(RobotKinematicCartesian1AxisTest, PlaceholderWorksWithoutInit)
{
    Gantry1 kin;
    EXPECT_EQ(Gantry1::KIN_TYPE_CONSTANT, "RobotKinematicCartesian1Axis");
    EXPECT_EQ(kin.kinematicName, "RobotKinematicCartesian1Axis");
    EXPECT_EQ(kin.nrOfJoints, 3u);

    kin.SetJoints(Joints({100, 50, 20}), true);
    EXPECT_TRUE(kin.pose.Equals(ToolDown(-95, -200, 110), 1e-4f)) << kin.pose.ToString();

    JointArray seed{};
    // Before Init the two directions are 40 apart in z: joints 100, 50, 20 give z 110 forward,
    // while the inverse reaches the same joints from a target at z 150.
    kin.SetPosition(ToolDown(-95, -200, 150), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20}));

    // The constructor's limits hold without Init.
    EXPECT_THROW(kin.SetPosition(ToolDown(-95, -200, 600), seed), JointMaxException);
}

TEST_F(RobotKinematicCartesian1AxisTest, LinearAxesDoNotMoveThePose)
{
    Gantry1 kin;
    RobotKinematicCartesian3Axis carried;
    InitFrom(kin);
    InitFrom(carried);
    kin.AddExternalAxis(DependentAxis());
    carried.AddExternalAxis(DependentAxis());

    // Travel 250 takes the carried gantry to x -95 + 250 = 155 and z 110 + 40 = 150, while this
    // one stays at -95, -200, 110. The zero shows the lift alone, the negative value the sign.
    for (float travel : {0.0f, 250.0f, -120.0f}) {
        SCOPED_TRACE(travel);
        kin.SetJoints(Joints({100, 50, 20, 0, 0, 0, travel}), true);
        EXPECT_TRUE(TranslationNear(kin.pose, -95, -200, 110));
        carried.SetJoints(Joints({100, 50, 20, 0, 0, 0, travel}), true);
        EXPECT_TRUE(TranslationNear(carried.pose, -95 + travel, -200, 110 + 40));
        // The travel still has to be readable from slot 6, the first external slot, although the
        // pose ignores it.
        EXPECT_EQ(UserJoints(kin)[6], travel);
    }

    // The inverse takes no travel off the target either.
    JointArray seed = Joints({0, 0, 0, 0, 0, 0, 250});
    kin.SetPosition(ToolDown(-95, -200, 110), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20, 0, 0, 0, 250}));
}

TEST_F(RobotKinematicCartesian1AxisTest, SetPositionPassesTheExternalSlots)
{
    Gantry1 kin;
    InitFrom(kin);
    // Last joints and seed carry different external values, so the result shows its source: 100,
    // 200, 300 come from the seed, not 90, 190, 290.
    kin.ResetLastJoints(Joints({0, 0, 0, 0, 0, 0, 90, 190, 290}));
    JointArray seed = Joints({0, 0, 0, 0, 0, 0, 100, 200, 300});
    // Wide limits keep the seed values 200 and 300 from ending the call with a limit exception.
    kin.jointLimits[7] = {-1000, 1000};
    kin.jointLimits[8] = {-1000, 1000};
    kin.SetPosition(ToolDown(-95, -200, 110), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20, 0, 0, 0, 100, 200, 300}));
    EXPECT_EQ(seed, Joints({0, 0, 0, 0, 0, 0, 100, 200, 300}));
}

TEST_F(RobotKinematicCartesian1AxisTest, TextsNameTheClass)
{
    Gantry1 kin;
    LogCapture log;
    const std::string missing = (tmp / "absent.xml").string();
    // Init returns normally on a missing file: it records the reason, logs the fatal text and
    // still logs the kinematic data.
    kin.Init("Robo", "Gantry", missing, 0);
    EXPECT_EQ(Reason(), "51 Robot Ini not found");
    auto entries = log.Take();
    EXPECT_TRUE(Contains(LogCapture::Texts(entries, FATAL),
                         "RobotKinematicCartesian1Axis: could not find robot ini file: " + missing));
    EXPECT_TRUE(Contains(LogCapture::Texts(entries, INFO), "RKCartesian Robo / Gantry  - Kinematic Data: "));
    EXPECT_TRUE(Contains(LogCapture::Texts(entries, INFO), "Fourth Axis is NOT available"));

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<Robot/>"), tinyxml2::XML_SUCCESS);
    kin.UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), ERROR),
                         "RobotKinematicCartesian1Axis: line SoftwareMinMax not found in robot configuration file!"));
}

TEST_F(RobotKinematicCartesian1AxisTest, FourthAxisAsOnTheThreeAxisGantry)
{
    Gantry1 kin;
    InitFrom(kin, {{"Kinematic", "FourthAxis=\"true\""}, {"SoftwareMinMax", "A4Min=\"-45\""}});
    EXPECT_EQ(kin.nrOfJoints, 4u);
    EXPECT_EQ(kin.jointLimits[3][0], -45.0f);
    JointArray seed{};
    kin.SetPosition(Pose(-95, -200, 110, -20, 0, 180), seed);
    // The fourth joint turns against the pose's A angle: A -20 solves to joint 20, and feeding the
    // solved joints forward gives -20 again.
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20, 20}));
    const JointArray solved = UserJoints(kin);
    kin.SetJoints(solved, true);
    EXPECT_NEAR(kin.PoseA(), -20.0f, 1e-3f);

    tinyxml2::XMLDocument doc;
    // The element starts without A4Min, so the update must create the attribute from the limit
    // read during Init.
    ASSERT_EQ(doc.Parse("<Robot><SoftwareMinMax/></Robot>"), tinyxml2::XML_SUCCESS);
    kin.UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    EXPECT_STREQ(doc.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax")->Attribute("A4Min"), "-45");
}

} // namespace
