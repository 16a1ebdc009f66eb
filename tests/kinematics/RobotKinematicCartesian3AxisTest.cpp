/*
 * Checks a three-axis gantry kinematic, with an optional turning fourth axis, against positions
 * that can be added up by hand. With the default geometry the pose is the offset (-195, -250, 130)
 * plus each linear joint times its direction. Init reads the directions and derives the inverse
 * axis matrix from them, so it has to run before SetPosition can solve a target correctly.
 * SetJoints goes from joints to pose and SetPosition back, both storing their result in the
 * object, which is why many tests copy the pose or reset the joints between the two.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "CartesianGantryTestSupport.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"

using namespace Velkor::Kinematic;
using namespace VelkorTest::Gantry;
using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::LogCapture;

namespace {

using Gantry3 = RobotKinematicCartesian3Axis;

class RobotKinematicCartesian3AxisTest : public GantryTest {};

// No file is read here, so these are the values a robot keeps when Init stops early;
// NoSoftwareMinMaxKeepsTheConstructorVelocities relies on them.
TEST_F(RobotKinematicCartesian3AxisTest, ConstructorDefaults)
{
    Gantry3 kin;
    EXPECT_EQ(Gantry3::KIN_TYPE_CONSTANT, "RobotKinematicCartesian3Axis");
    EXPECT_EQ(kin.kinematicName, "RobotKinematicCartesian3Axis");
    EXPECT_EQ(kin.nrOfJoints, 3u);
    // Index 8 is the last of the nine joint slots. External axes use slots from 6 on, so the
    // constructor has to fill more than the three joints in use.
    EXPECT_EQ(kin.maxJointVelocities[8], 100.0f);
    EXPECT_EQ(kin.maxJointAccelerationIncs[0], 100.0f);
    EXPECT_EQ(kin.accLin, 1000.0);
    EXPECT_EQ(kin.accLinInc, 2000.0);
    EXPECT_EQ(kin.accOriInc, 3000.0);
    const std::array<float, 2> a1{-5.0f, 500.0f}, a3{-5.0f, 300.0f}, a4{-179.5f, 179.5f};
    EXPECT_EQ(kin.jointLimits[0], a1);
    EXPECT_EQ(kin.jointLimits[2], a3);
    // Slot 3 has a turning range even though only three joints are active, ready for a file that
    // switches the fourth axis on.
    EXPECT_EQ(kin.jointLimits[3], a4);
    EXPECT_EQ(kin.jointLimits[7], a4);
}

TEST_F(RobotKinematicCartesian3AxisTest, ForwardAndInverseWithTheDefaultGeometry)
{
    Gantry3 kin;
    kin.SetJoints(Joints({0, 0, 0}), false);
    EXPECT_TRUE(TranslationNear(kin.pose, -195, -250, 130));

    // Worked through: -195 + 100 = -95, -250 + 50 = -200 and 130 - 20 = 110. A3 points down, so a
    // larger A3 lowers the tool.
    kin.SetJoints(Joints({100, 50, 20}), true);
    EXPECT_TRUE(kin.pose.Equals(ToolDown(-95, -200, 110), 1e-4f)) << kin.pose.ToString();
    EXPECT_NEAR(kin.PoseA(), 0.0f, 1e-4f);
    EXPECT_NEAR(kin.PoseB(), 0.0f, 1e-4f);
    EXPECT_NEAR(kin.PoseC(), 180.0f, 1e-4f);

    InitFrom(kin);
    EXPECT_FALSE(SeriousFail()) << Reason();
    // This has to be a copy, because SetPosition overwrites kin.pose and the last check would
    // otherwise compare the pose with itself.
    const Matrix44 target = kin.pose;
    // Moving the joints to zero first makes sure that the solved values come from the inverse and
    // are not left over from SetJoints.
    kin.ResetLastJoints(Joints({0, 0, 0}));
    JointArray seed{};
    kin.SetPosition(target, seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20}));
    EXPECT_TRUE(kin.pose.Equals(target, 1e-4f));
}

TEST_F(RobotKinematicCartesian3AxisTest, InverseUsesTheIdentityUntilInit)
{
    Gantry3 kin;
    JointArray seed{};
    // With the identity the joints are simply target minus offset: -95 + 195 = 100, -200 + 250 =
    // 50 and 150 - 130 = 20. A3 counts upwards here, against its real direction.
    kin.SetPosition(ToolDown(-95, -200, 150), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20}));

    Gantry3 initialised;
    InitFrom(initialised);
    initialised.SetJoints(Joints({0, 0, 0}), false);
    const Matrix44 before = initialised.pose;
    const JointArray jointsBefore = initialised.joints;
    try {
        // The same target after Init: A3 points down, so height 150 needs A3 = 130 - 150 = -20,
        // which is below its minimum of -5.
        initialised.SetPosition(ToolDown(-95, -200, 150), seed);
        FAIL() << "A3 = -20 passed";
    } catch (const JointMinException& e) {
        EXPECT_EQ(e.GetJointIndex(), 2);
        EXPECT_FLOAT_EQ(e.GetValue(), -20.0f);
        EXPECT_FLOAT_EQ(e.GetLimit(), -5.0f);
    }
    // A refused target must leave the object as it was, so both comparisons are exact.
    EXPECT_TRUE(initialised.pose.Equals(before, 0.0f));
    EXPECT_EQ(initialised.joints, jointsBefore);
}

// Direction texts are read number by number over the defaults (1, 0, 0), (0, 1, 0) and (0, 0, -1).
// Reading ends at the first part that is not a finite float, and the components from there on keep
// their defaults.
TEST_F(RobotKinematicCartesian3AxisTest, DirectionTexts)
{
    struct Case {
        const char* attribute;
        Vector3 dirA1, dirA2, dirA3;
    };
    // "1 nan 3" shows the stop: x becomes 1, y stays 1 and z stays 0, so the 3 is not picked up.
    // In "2 1e60 0" the second number is too large for a float, so only x changes. Blanks, tabs
    // and trailing junk after three numbers do no harm.
    const Case cases[] = {
        {"dirA2=\"0.5\"", {1, 0, 0}, {0.5f, 1, 0}, {0, 0, -1}},
        {"dirA1=\"1 2\"", {1, 2, 0}, {0, 1, 0}, {0, 0, -1}},
        {"dirA3=\" 0\t0 \n -2 junk\"", {1, 0, 0}, {0, 1, 0}, {0, 0, -2}},
        {"dirA2=\"abc 0 1\"", {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {"dirA2=\"nan 0 1\"", {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {"dirA2=\"1 nan 3\"", {1, 0, 0}, {1, 1, 0}, {0, 0, -1}},
        {"dirA1=\"1 0 inf\"", {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {"dirA1=\"2 1e60 0\"", {2, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {"dirA1=\"\"", {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        Gantry3 kin;
        InitFrom(kin, {{"Kinematic", c.attribute}});
        for (unsigned int i = 0; i < 3; ++i) {
            EXPECT_EQ(kin.directionA1[i], c.dirA1[i]) << i;
            EXPECT_EQ(kin.directionA2[i], c.dirA2[i]) << i;
            EXPECT_EQ(kin.directionA3[i], c.dirA3[i]) << i;
        }
    }
}

// A1 now moves along y and A2 along x, so an inverse that still assumed the default axis order
// would return the two joints exchanged.
TEST_F(RobotKinematicCartesian3AxisTest, SwappedDirectionsSwapTheJointsBothWays)
{
    Gantry3 kin;
    InitFrom(kin, {{"Kinematic", "dirA1=\"0 1 0\" dirA2=\"1 0 0\""}});
    kin.SetJoints(Joints({100, 50, 20}), true);
    EXPECT_TRUE(TranslationNear(kin.pose, -195 + 50, -250 + 100, 110));

    kin.ResetLastJoints(Joints({0, 0, 0}));
    JointArray seed{};
    // The target lies 30 along x, 70 along y and 10 down from the offset, hence A2 = 30, A1 = 70
    // and A3 = 10.
    kin.SetPosition(ToolDown(-195 + 30, -250 + 70, 120), seed);
    EXPECT_TRUE(JointsNear(kin, {70, 30, 10}));
}

// A1 and A3 on one line cannot span space, so the axis matrix has no inverse. The exception leaves
// Init after the header is logged but before the axis lines, which fixes the order of the steps in
// Init.
TEST_F(RobotKinematicCartesian3AxisTest, DependentDirectionsMakeInitThrowAfterTheHeader)
{
    Gantry3 kin;
    LogCapture log;
    try {
        InitFrom(kin, {{"Kinematic", "dirA1=\"1 0 0\" dirA3=\"2 0 0\""}});
        FAIL() << "Init accepted parallel directions";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Matrix inversion: determinant is zero");
    }
    const auto info = LogCapture::Texts(log.Take(), INFO);
    EXPECT_TRUE(Contains(info, "RKCartesian Robo / Gantry  - Kinematic Data: "));
    for (const std::string& line : info)
        EXPECT_EQ(line.find("Linear Axis"), std::string::npos) << line;
    // The matrices of before stay: the identity.
    EXPECT_TRUE(kin.inverseAxisMatrix.Equals(Matrix44(), 0.0f));
}

// Only values named in the file replace the defaults: axis 1 gets length 800, while axes 2 and 3
// still report 500 and 100.
TEST_F(RobotKinematicCartesian3AxisTest, InitLogsGeometryAndJoints)
{
    Gantry3 kin;
    LogCapture log;
    InitFrom(kin, {{"Kinematic", "lx=\"800\" xOffset=\"1\" yOffset=\"2\" zOffset=\"3\""},
                   {"JointVelocities", "A2=\"40\""},
                   {"JointAccelerations", "A2=\"80\""}});
    const auto info = LogCapture::Texts(log.Take(), INFO);
    for (const char* line : {"   Linear Axis 1:  Dir 1.0, 0.0, 0.0   Length: 800.0",
                             "   Linear Axis 2:  Dir 0.0, 1.0, 0.0   Length: 500.0",
                             "   Linear Axis 3:  Dir 0.0, 0.0, -1.0   Length: 100.0", "   Offset: 1.0, 2.0, 3.0",
                             "Fourth Axis is NOT available",
                             "   Joint 1:  Min -5.0  Max 500.0   MaxVel 40.0   MaxAcc 80.0   JointOffset 0.0   "
                             "JointDirection 1.0"})
        EXPECT_TRUE(Contains(info, line)) << line;
    // Without a fourth axis the joint list ends at index 2, so slot 3 must not appear although it
    // has limits.
    EXPECT_FALSE(Contains(info, "   Joint 3:  Min -179.5  Max 179.5   MaxVel 100.0   MaxAcc 100.0   JointOffset 0.0   "
                                "JointDirection 1.0"));
}

// The fourth axis turns the tool about the vertical. Because the tool points down, a positive
// angle A needs a negative A4: A = 30 gives A4 = -30.
TEST_F(RobotKinematicCartesian3AxisTest, FourthAxisTurnsTheToolAndRoundTrips)
{
    Gantry3 kin;
    LogCapture log;
    InitFrom(kin, {{"Kinematic", "FourthAxis=\"TRUE\""}, {"SoftwareMinMax", "A4Min=\"-90\" A4Max=\"90\""}});
    EXPECT_EQ(kin.nrOfJoints, 4u);
    EXPECT_TRUE(kin.fourthAxis);
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), INFO), "Fourth Axis is available"));
    const std::array<float, 2> a4{-90.0f, 90.0f};
    EXPECT_EQ(kin.jointLimits[3], a4);

    // Starting from zero joints keeps the solution apart from any earlier state.
    kin.SetJoints(Joints({0, 0, 0, 0}), false);
    JointArray seed{};
    kin.SetPosition(Pose(-95, -200, 110, 30, 0, 180), seed);
    const JointArray solved = UserJoints(kin);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20, -30}, 1e-3f));
    EXPECT_NEAR(kin.PoseA(), 30.0f, 1e-3f);

    kin.SetJoints(solved, true);
    EXPECT_NEAR(kin.PoseA(), 30.0f, 1e-3f);
    EXPECT_NEAR(kin.PoseB(), 0.0f, 1e-3f);
    // 180 and -180 degrees are the same orientation, and rounding decides which one is reported,
    // so the sign is dropped.
    EXPECT_NEAR(std::fabs(kin.PoseC()), 180.0f, 1e-3f);
    EXPECT_TRUE(TranslationNear(kin.pose, -95, -200, 110));

    // A4 is held to its limits like the linear joints.
    EXPECT_THROW(kin.SetPosition(Pose(-95, -200, 110, 120, 0, 180), seed), JointMinException);
}

// An absent, "false" or "0" attribute must all leave the fourth axis off. The A4 limits in the
// file are then ignored and slot 3 keeps ±179.5.
TEST_F(RobotKinematicCartesian3AxisTest, WithoutFourthAxisSlotThreeIsNeitherReadNorTouched)
{
    for (const char* attribute : {"", "FourthAxis=\"false\"", "FourthAxis=\"0\""}) {
        SCOPED_TRACE(attribute);
        Gantry3 kin;
        LogCapture log;
        InitFrom(kin, {{"Kinematic", attribute}, {"SoftwareMinMax", "A4Min=\"-90\" A4Max=\"90\""}});
        EXPECT_EQ(kin.nrOfJoints, 3u);
        EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), INFO), "Fourth Axis is NOT available"));
        const std::array<float, 2> a4{-179.5f, 179.5f};
        EXPECT_EQ(kin.jointLimits[3], a4);

        // Distinct numbers show where each result slot comes from: 0 to 2 are solved, 3 to 5 keep
        // the last joints 4, 5, 6, and 6 to 8 are taken from the seed.
        kin.ResetLastJoints(Joints({1, 2, 3, 4, 5, 6, 7, 8, 9}));
        JointArray seed = Joints({0, 0, 0, 0, 0, 0, 70, 80, 90});
        kin.SetPosition(Pose(-95, -200, 110, 30, 0, 180), seed);
        const JointArray result = UserJoints(kin);
        EXPECT_TRUE(JointsNear(kin, {100, 50, 20, 4, 5, 6, 70, 80, 90})) << Text(result);
        EXPECT_TRUE(kin.pose.Equals(ToolDown(-95, -200, 110), 1e-6f));
    }
}

TEST_F(RobotKinematicCartesian3AxisTest, SetPositionPassesTheExternalSlotsAndKeepsTheCallersVector)
{
    Gantry3 kin;
    InitFrom(kin);
    // The nines in the robot slots must not show up in the result; only the external values 10, 20
    // and 30 are taken over.
    JointArray seed = Joints({9, 9, 9, 9, 9, 9, 10, 20, 30});
    const JointArray original = seed;
    // Any rotation is accepted: the result carries the target's translation, tool down.
    kin.SetPosition(Pose(-95, -200, 110, 45, 20, -30), seed);
    EXPECT_EQ(seed, original);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20, 0, 0, 0, 10, 20, 30}));
    EXPECT_TRUE(kin.pose.Equals(ToolDown(-95, -200, 110), 1e-6f)) << kin.pose.ToString();
    EXPECT_NEAR(kin.PoseC(), 180.0f, 1e-4f);
}

// A dependent external axis moves the base of the gantry, so the forward pose adds its motion and
// the inverse has to take it off again.
TEST_F(RobotKinematicCartesian3AxisTest, DependentLinearAxisCarriesTheGantry)
{
    Gantry3 kin;
    InitFrom(kin);
    Velkor::Hardware::ExternalAxis axis;
    axis.Number = 0;
    axis.Kinematic = Velkor::Hardware::ExternalAxis::Dependent;
    axis.DirectionAngleToY = 0;
    axis.lz0 = 15;
    kin.AddExternalAxis(axis);

    // Axis number 0 reads slot 6. At angle 0 to y its travel of 300 goes into y, and lz0 lifts the
    // whole gantry by 15.
    kin.SetJoints(Joints({100, 50, 20, 0, 0, 0, 300}), true);
    EXPECT_TRUE(TranslationNear(kin.pose, -95, -200 + 300, 110 + 15));

    JointArray seed = Joints({0, 0, 0, 0, 0, 0, 300});
    // Taking off 300 in y and 15 in z leaves (-95, -200, 110), the target already known to need
    // 100, 50 and 20.
    kin.SetPosition(ToolDown(-95, 100, 125), seed);
    EXPECT_TRUE(JointsNear(kin, {100, 50, 20, 0, 0, 0, 300}));
}

// Reading ends at the missing SoftwareMinMax, so the velocities and accelerations given in the
// file must not reach the object.
TEST_F(RobotKinematicCartesian3AxisTest, NoSoftwareMinMaxKeepsTheConstructorVelocities)
{
    Gantry3 kin;
    InitFrom(kin, {{"JointVelocities", "A1=\"7\""}, {"CartAccelerations", "AccLin=\"5\" AccLinInc=\"6\""}},
             {"SoftwareMinMax"});
    EXPECT_EQ(Reason(), "55 Robot Ini not complete");
    EXPECT_EQ(kin.maxJointVelocities[0], 100.0f);
    EXPECT_EQ(kin.accLin, 1000.0);
    EXPECT_EQ(kin.accLinInc, 2000.0);
}

// Existing limit attributes are overwritten, missing ones are added and foreign ones such as Other
// stay. With the fourth axis on, A4 is written too, but nothing for A5.
TEST_F(RobotKinematicCartesian3AxisTest, UpdateConfigurationFileWritesTheLimits)
{
    Gantry3 kin;
    InitFrom(kin, {{"Kinematic", "FourthAxis=\"true\""}});
    // 0.1 has no exact float form, so it shows that the text is short and still reads back as the
    // same float.
    kin.jointLimits[0] = {-1.25f, 450.5f};
    kin.jointLimits[3] = {-90.0f, 0.1f};

    tinyxml2::XMLDocument doc;
    const char* xml = "<Robot><Kinematic FourthAxis=\"true\"/><SoftwareMinMax A1Min=\"0\" Other=\"x\"/></Robot>";
    ASSERT_EQ(doc.Parse(xml), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    kin.UpdateConfigurationFile(&doc, robot);

    const tinyxml2::XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    EXPECT_STREQ(minMax->Attribute("A1Min"), "-1.25");
    EXPECT_STREQ(minMax->Attribute("A1Max"), "450.5");
    EXPECT_STREQ(minMax->Attribute("A2Min"), "-5");
    EXPECT_STREQ(minMax->Attribute("A3Max"), "300");
    EXPECT_STREQ(minMax->Attribute("A4Max"), "0.1");
    EXPECT_STREQ(minMax->Attribute("Other"), "x");
    EXPECT_EQ(minMax->Attribute("A5Min"), nullptr);

    // What was written reads back as the same limits.
    tinyxml2::XMLDocument reread;
    ASSERT_EQ(reread.Parse(Print(doc).c_str()), tinyxml2::XML_SUCCESS);
    Gantry3 copy;
    const std::string path = tmp.Write("written.xml", Print(reread)).string();
    copy.Init("Robo", "Gantry", path, 0);
    // Compared exactly, since limits that drifted a little on each save and load would add up over
    // time.
    EXPECT_EQ(copy.jointLimits[0], kin.jointLimits[0]);
    EXPECT_EQ(copy.jointLimits[3], kin.jointLimits[3]);

    // Without the fourth axis A4 is left alone.
    Gantry3 plain;
    tinyxml2::XMLDocument other;
    ASSERT_EQ(other.Parse("<Robot><SoftwareMinMax A4Min=\"-7\"/></Robot>"), tinyxml2::XML_SUCCESS);
    plain.UpdateConfigurationFile(&other, other.FirstChildElement("Robot"));
    EXPECT_STREQ(other.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax")->Attribute("A4Min"), "-7");
    EXPECT_EQ(other.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax")->Attribute("A4Max"), nullptr);
}

// The element is not created when it is absent: the document prints the same as before and an
// error is logged.
TEST_F(RobotKinematicCartesian3AxisTest, UpdateConfigurationFileWithoutSoftwareMinMaxChangesNothing)
{
    Gantry3 kin;
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<Robot><Kinematic lx=\"1\"/></Robot>"), tinyxml2::XML_SUCCESS);
    const std::string before = Print(doc);
    LogCapture log;
    kin.UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    EXPECT_EQ(Print(doc), before);
    EXPECT_TRUE(Contains(LogCapture::Texts(log.Take(), ERROR),
                         "RobotKinematicCartesian3Axis: line SoftwareMinMax not found in robot configuration file!"));
}

// The swapped directions and the offset 7 differ from the defaults, so a clone that was merely
// constructed anew would be noticed.
TEST_F(RobotKinematicCartesian3AxisTest, CloneCarriesTheGeometryAndEvolvesAlone)
{
    Gantry3 kin;
    InitFrom(kin, {{"Kinematic", "FourthAxis=\"1\" dirA1=\"0 1 0\" dirA2=\"1 0 0\" xOffset=\"7\""}});
    kin.SetJoints(Joints({10, 20, 30, 40}), false);
    // clone returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<Gantry3> copy(kin.clone());
    EXPECT_EQ(copy->kinematicName, kin.kinematicName);
    EXPECT_TRUE(copy->fourthAxis);
    EXPECT_EQ(copy->nrOfJoints, 4u);
    EXPECT_EQ(copy->xOffset, 7.0f);
    EXPECT_TRUE(copy->inverseAxisMatrix.Equals(kin.inverseAxisMatrix, 0.0f));
    EXPECT_TRUE(copy->pose.Equals(kin.pose, 0.0f));
    EXPECT_EQ(copy->joints, kin.joints);

    // Moving the copy must not move the source, which would happen if the two shared any joint
    // storage.
    copy->SetJoints(Joints({1, 2, 3, 4}), false);
    EXPECT_TRUE(JointsNear(kin, {10, 20, 30, 40}));
    EXPECT_TRUE(JointsNear(*copy, {1, 2, 3, 4}));
}

} // namespace
