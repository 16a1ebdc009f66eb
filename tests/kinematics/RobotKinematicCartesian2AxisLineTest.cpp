/*
 * Checks a two-joint gantry that moves in the plane of its two configured directions, here x and
 * z, and cannot act on the target's y. The default directions give a singular axis matrix, so the
 * tests that need a working object first set the second direction to 0 0 1. Forward and inverse
 * are then compared with offsets and with a tool, where the y stored after SetPosition follows a
 * rule of its own. The remaining tests fix the failure texts and show that only the limits of the
 * two joints are read and written.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "CartesianGantryTestSupport.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Gantry;
using DataTypes::Matrix44;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using Line = RobotKinematicCartesian2AxisLine;

class RobotKinematicCartesian2AxisLineTest : public GantryTest {
protected:
    // Without this dirA2 the matrix inversion in Init throws. The ASSERT ends only this helper,
    // not the calling test, so a test carries on after a failure here. Further attributes for the
    // Kinematic element go in through the second parameter.
    void InitVertical(Line& kin, const std::string& more = "")
    {
        InitFrom(kin, {{"Kinematic", "dirA2=\"0 0 1\" " + more}});
        ASSERT_FALSE(SeriousFail()) << Reason();
    }
};

TEST_F(RobotKinematicCartesian2AxisLineTest, DefaultDirectionsAreSingular)
{
    Line kin;
    EXPECT_EQ(Line::KIN_TYPE_CONSTANT, "RobotKinematicCartesian2AxisLine");
    EXPECT_EQ(kin.kinematicName, "RobotKinematicCartesian2AxisLine");
    EXPECT_EQ(kin.nrOfJoints, 2u);
    LogCapture log;
    try {
        InitFrom(kin);
        // FAIL returns from the test, so the log checks below run only after the expected
        // exception was caught.
        FAIL() << "Init accepted the default directions";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Matrix inversion: determinant is zero");
    }
    const auto info = LogCapture::Texts(log.Take(), INFO);
    // The size check guards the two index accesses. Both texts were logged before the throw, so
    // the exception comes after Init has begun to print its data.
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info[0], " ");
    EXPECT_EQ(info[1], "RKCartesian Robo / Gantry  - Kinematic Data: ");
}

TEST_F(RobotKinematicCartesian2AxisLineTest, ForwardAndInverseIgnoreY)
{
    Line kin;
    LogCapture log;
    InitVertical(kin);
    const auto info = LogCapture::Texts(log.Take(), INFO);
    EXPECT_TRUE(Contains(info, "   Linear Axis 1:  Dir 1.0, 0.0, 0.0   Length: 500.0"));
    EXPECT_TRUE(Contains(info, "   Linear Axis 2:  Dir 0.0, 0.0, 1.0   Length: 500.0"));
    // The log must leave out what this gantry lacks or does not print: a third linear axis, the
    // offsets and the fourth axis.
    for (const std::string& line : info) {
        EXPECT_EQ(line.find("Linear Axis 3"), std::string::npos);
        EXPECT_EQ(line.find("Offset:"), std::string::npos);
        EXPECT_EQ(line.find("Fourth Axis"), std::string::npos);
    }

    kin.SetJoints(Joints({100, 20}), true);
    EXPECT_TRUE(kin.pose.Equals(ToolDown(100, 0, 20), 1e-5f)) << kin.pose.ToString();

    kin.ResetLastJoints(Joints({0, 0}));
    JointArray seed{};
    // The target's y of 35 has no joint to take it up: x 100 and z 20 become the joints, the third
    // value stays 0 and the stored pose has y 0.
    kin.SetPosition(ToolDown(100, 35, 20), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 20, 0}));
    EXPECT_TRUE(kin.pose.Equals(ToolDown(100, 0, 20), 1e-5f)) << kin.pose.ToString();

    Line shifted;
    InitVertical(shifted, "xOffset=\"10\" zOffset=\"5\"");
    // The inverse takes the offsets off the target: 100 - 10 = 90 and 20 - 5 = 15.
    shifted.SetPosition(ToolDown(100, 35, 20), seed);
    EXPECT_TRUE(JointsNear(shifted, {90, 15}));
}

TEST_F(RobotKinematicCartesian2AxisLineTest, YOffsetShowsInTheForwardPoseOnly)
{
    Line kin;
    InitVertical(kin, "yOffset=\"40\"");
    kin.SetJoints(Joints({100, 20}), true);
    EXPECT_TRUE(TranslationNear(kin.pose, 100, 40, 20));

    JointArray seed{};
    // The yOffset of 40 does not enter here. Without a tool the flange is at the target, so the
    // stored y is 35 - 35 = 0.
    kin.SetPosition(ToolDown(100, 35, 20), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 20}));
    EXPECT_TRUE(TranslationNear(kin.pose, 100, 0, 20));

    // With a tool the stored y is target.y - flange.y: the tool point 7 mm
    // along the flange's y and 100 mm along its axis puts the flange at y 42.
    SetTool(kin, Pose(0, 7, 100, 0, 0, 0));
    // The flange sits 100 above the target, so the second joint becomes 20 + 100 = 120, and the
    // stored y is 35 - 42 = -7.
    kin.SetPosition(ToolDown(100, 35, 20), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 120}));
    EXPECT_TRUE(TranslationNear(kin.pose, 100, -7, 20));
}

TEST_F(RobotKinematicCartesian2AxisLineTest, MissingFileAndOtherTexts)
{
    Line kin;
    LogCapture log;
    const std::string missing = (tmp / "none.xml").string();
    // Init throws here, but the reason and the fatal text are recorded before that and can be
    // checked afterwards. This text has the shorter prefix RobotKinematicCartesian, unlike the two
    // further down.
    EXPECT_THROW(kin.Init("Robo", "Gantry", missing, 0), std::runtime_error);
    EXPECT_EQ(Reason(), "51 Robot Ini not found");
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), FATAL),
                         "RobotKinematicCartesian: could not find robot ini file: " + missing));

    // Clears the state left by the first failure, so the reason read next belongs to the second
    // Init.
    Velkor::StateSingleton::m_Instance.ResetForTest();
    const std::string broken = tmp.Write("broken.xml", "<Robot><Kinematic").string();
    EXPECT_THROW(kin.Init("Robo", "Gantry", broken, 0), std::runtime_error);
    EXPECT_EQ(Reason(), "52 Robot Ini not correct");
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), FATAL),
                         "RobotKinematicCartesian2AxisLine: could not read robot ini file correctly: " + broken));

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<Robot/>"), tinyxml2::XML_SUCCESS);
    kin.UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    EXPECT_TRUE(
        Contains(LogCapture::Texts(log.Take(), ERROR),
                 "RobotKinematicCartesian2AxisLine: line SoftwareMinMax not found in robot configuration file!"));
}

TEST_F(RobotKinematicCartesian2AxisLineTest, OnlyTheTwoJointsLimitsAreReadAndWritten)
{
    Line kin;
    InitFrom(kin, {{"Kinematic", "dirA2=\"0 0 1\""},
                   {"SoftwareMinMax", "A1Min=\"-10\" A2Max=\"250\" A3Min=\"-1\" A3Max=\"1\""}});
    EXPECT_EQ(kin.jointLimits[0][0], -10.0f);
    EXPECT_EQ(kin.jointLimits[1][1], 250.0f);
    // The file asks for -1 and 1 on the third pair, yet the pair stays at -5 and 300, which shows
    // that A3 is not read.
    const std::array<float, 2> a3{-5.0f, 300.0f};
    EXPECT_EQ(kin.jointLimits[2], a3);

    tinyxml2::XMLDocument doc;
    // A3Min is already present to show that the update leaves a foreign attribute alone; A3Max is
    // absent to show that none is added.
    ASSERT_EQ(doc.Parse("<Robot><SoftwareMinMax A3Min=\"-1\"/></Robot>"), tinyxml2::XML_SUCCESS);
    kin.UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    const tinyxml2::XMLElement* minMax = doc.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax");
    EXPECT_STREQ(minMax->Attribute("A1Min"), "-10");
    EXPECT_STREQ(minMax->Attribute("A1Max"), "500");
    EXPECT_STREQ(minMax->Attribute("A2Max"), "250");
    EXPECT_STREQ(minMax->Attribute("A3Min"), "-1");
    EXPECT_EQ(minMax->Attribute("A3Max"), nullptr);
}

} // namespace
