/*
 * Tests the simulated protocol on one thread: reading the robot file, connecting and enabling, the
 * cyclic exchange of set-points and positions, changing the module lists, and referencing. Most
 * tests build a protocol through Configure or the Add calls, connect it if set-points must take
 * effect, and then compare module fields and log texts. Reading the log also empties it, so each
 * expectation covers just the lines since the previous read, and log.Take() drops those of the
 * set-up. Operation mode and fault reason live in a process-wide singleton, which tests that go
 * through several faults reset in between.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimulationTestSupport.h"
#include "hardware/CANInterfaceSimulation.h"
#include "hardware/CanModule.h"
#include "support/FakeCanInterface.h"
#include "support/SpecialFiles.h"
#include "support/ThrownText.h"

namespace {

using namespace Velkor::Hardware;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using VelkorTest::ThrownText;

class HardwareProtocolSimulationTest : public VelkorTest::SimulationTest {
protected:
    // The identifier belongs to CanModule, not to the AxisModule interface, hence the cast across.
    // As a reference cast it throws std::bad_cast for an axis that is no CanModule, which fails
    // the test; the pointer itself must not be null.
    static CanId IdOf(const std::shared_ptr<AxisModule>& axis) { return dynamic_cast<CanModule&>(*axis).m_CanId; }
    static CanId IdOf(const std::shared_ptr<DigitalIOModule>& module)
    {
        return dynamic_cast<CanModule&>(*module).m_CanId;
    }

    // Lists the identifiers in list order, which lets a test tell whether a configuration replaced
    // the robot axes, kept them, or stopped halfway.
    std::vector<int> RobotIds()
    {
        std::vector<int> ids;
        for (unsigned j = 0; j < protocol->GetRobotAxisCount(); ++j)
            ids.push_back(IdOf(protocol->GetRobotAxis(j)).GetId());
        return ids;
    }
};

// ---- configuration ----

TEST_F(HardwareProtocolSimulationTest, ConfigurationCreatesReferencedEnabledRobotAxes)
{
    // Identifiers are given in decimal here and logged in hexadecimal, so 16 appears as 0x10.
    Configure({16, 32, 48});
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Protocol Simulation: 3 joints:", "   Joint 0: CAN ID 0x10",
                                             "   Joint 1: CAN ID 0x20", "   Joint 2: CAN ID 0x30"));
    EXPECT_EQ(protocol->m_RobotName, "TestRobot");
    EXPECT_EQ(protocol->m_RobotType, "TestType");
    EXPECT_THAT(RobotIds(), ElementsAre(16, 32, 48));
    for (unsigned j = 0; j < 3; ++j) {
        EXPECT_TRUE(protocol->GetRobotAxis(j)->m_IsReferenced);
        EXPECT_EQ(protocol->GetRobotAxis(j)->m_ErrorCode.load(), JointErrorCode{});
        EXPECT_EQ(protocol->GetRobotAxis(j)->m_ControlMode.load(), 0);
    }
    // Enabled follows from the axes having no error code; neither Connect nor EnableMotors has
    // been called yet.
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    EXPECT_EQ(OperationMode(), 0);

    // A new configuration replaces the robot axes.
    Configure({5});
    EXPECT_THAT(RobotIds(), ElementsAre(5));
}

TEST_F(HardwareProtocolSimulationTest, MissingJointElementKeepsTheNewAxesUpToIt)
{
    std::string xml = VelkorTest::BusConfigurationXml({16, 32, 48});
    // Cuts from the start of the Joint1 element to the start of Joint2, so the file still
    // announces three joints but describes only joints 0 and 2.
    xml.erase(xml.find("    <Joint1 "), xml.find("    <Joint2 ") - xml.find("    <Joint1 "));
    protocol->Init("r", "t", tmp.Write("robot.xml", xml).string());

    EXPECT_THAT(log.Texts(FATAL), ElementsAre("Simulation: joint definition not found!"));
    EXPECT_EQ(Reason(), "68 Robot ini file not complete");
    EXPECT_EQ(OperationMode(), 1);
    // Axis 0 got its identifier from the file, while axes 1 and 2 still carry their index as a
    // provisional one. The error codes below show where reading stopped: axis 1 was already
    // cleared when its element proved missing, and axis 2 was not reached and stays ModuleDead,
    // although its own element is present.
    EXPECT_THAT(RobotIds(), ElementsAre(16, 1, 2));
    EXPECT_EQ(protocol->GetRobotAxis(1)->m_ErrorCode.load(), JointErrorCode{});
    EXPECT_EQ(protocol->GetRobotAxis(2)->m_ErrorCode.load(), ModuleDead);
}

TEST_F(HardwareProtocolSimulationTest, ConfigurationFaultsReportTheirReasons)
{
    struct Case {
        std::string file;     // file name in the temporary folder
        std::string content;  // empty: the file is not written
        std::string fatal;    // FATAL text ("<path>" stands for the file's path)
        std::string reason;
        std::vector<int> ids; // robot axes afterwards (the previous ones are 7 and 8)
    };
    const std::string head = "<Robot><BusConfiguration>";
    const std::string tail = "</BusConfiguration></Robot>";
    // The rows follow the reader from the file itself down to the joint identifiers. Up to reason
    // 67 nothing has been replaced, so axes 7 and 8 remain; with reason 69 the new axes are
    // already in place. In "noid.xml" joint 0 got 9 and joint 1 keeps its index, giving 9 and 1;
    // in "negid.xml" joint 0 fails at once, giving 0 and 1. The count 4294967298 is 2^32 + 2 and
    // would become 2 if cut to 32 bits. Blanks around a number are accepted, as " 9 " shows, but a
    // hexadecimal "0x10" is not.
    const std::vector<Case> cases = {
        {"missing.xml", "", "File <path> not available! Aborting read()", "61 Robot ini file not found", {7, 8}},
        {"text.xml", "this is not xml <", "Simulation: could not read ini correctly: <path>",
         "62 Robot ini file not valid", {7, 8}},
        {"norobot.xml", "<Other/>", "Simulation: line Robot not found in robot ini file!",
         "63 Robot ini file not complete", {7, 8}},
        {"nobus.xml", "<Robot><Kinematic/></Robot>",
         "Simulation: line BusConfiguration not found in robot ini file!", "64 Robot ini file not complete", {7, 8}},
        {"nojoints.xml", head + tail, "Simulation: line Joints not found in robot ini file!",
         "66 Robot ini file not complete", {7, 8}},
        {"nocount.xml", head + "<Joints/>" + tail,
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete", {7, 8}},
        {"negative.xml", head + "<Joints NrOfJoints=\"-2\"/>" + tail,
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete", {7, 8}},
        // more robot axes than the robot state has joint slots
        {"toomany.xml", head + "<Joints NrOfJoints=\"10\"/>" + tail,
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete", {7, 8}},
        {"noid.xml", head + "<Joints NrOfJoints=\"2\"/><Joint0 ID=\"9\"/><Joint1/>" + tail,
         "Simulation: joint ID not found!", "69 Robot ini file not complete", {9, 1}},
        {"negid.xml", head + "<Joints NrOfJoints=\"2\"/><Joint0 ID=\"-4\"/><Joint1 ID=\"3\"/>" + tail,
         "Simulation: joint ID not found!", "69 Robot ini file not complete", {0, 1}},
        // no whole number of the int range: never a wrapped or cut value
        {"wraps.xml", head + "<Joints NrOfJoints=\"4294967298\"/>" + tail,
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete", {7, 8}},
        {"fraction.xml", head + "<Joints NrOfJoints=\"1.5\"/>" + tail,
         "Simulation: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete", {7, 8}},
        {"hexid.xml", head + "<Joints NrOfJoints=\"2\"/><Joint0 ID=\" 9 \"/><Joint1 ID=\"0x10\"/>" + tail,
         "Simulation: joint ID not found!", "69 Robot ini file not complete", {9, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Without the reset, the reason and operation mode left by the preceding case could
        // satisfy the checks of this one. Configure then sets up axes 7 and 8, which the expected
        // identifiers refer to.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Configure({7, 8});
        // For empty content only the path is formed and no file is written, which makes the
        // "missing.xml" case.
        const std::string path = (c.content.empty() ? tmp / c.file : tmp.Write(c.file, c.content)).string();
        log.Take();

        protocol->ReadConfigFile(path);
        std::string fatal = c.fatal;
        // The temporary folder is known only at run time, so the table holds a placeholder; 6 is
        // the length of "<path>". Texts without it stay as they are.
        if (const auto at = fatal.find("<path>"); at != std::string::npos)
            fatal.replace(at, 6, path);
        EXPECT_THAT(log.Texts(FATAL), ElementsAre(fatal));
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_EQ(OperationMode(), 1);
        EXPECT_EQ(RobotIds(), c.ids);
    }
}

// A FIFO, a folder or a link to /dev/zero as the configuration: Init returns
// at once and reports the file as not available.
TEST_F(HardwareProtocolSimulationTest, SpecialFilesAreRefusedAtOnce)
{
    const std::string path = (tmp / "special.xml").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end, so a reader that treated them as plain files would hang this test instead of
    // failing it.
    for (const VelkorTest::SpecialFile kind : VelkorTest::SpecialFiles()) {
        SCOPED_TRACE(VelkorTest::SpecialFileName(kind));
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Configure({7, 8});
        VelkorTest::MakeSpecialFile(path, kind);
        log.Take();

        protocol->Init("r", "t", path);
        EXPECT_THAT(log.Texts(FATAL), ElementsAre("File " + path + " not available! Aborting read()"));
        EXPECT_EQ(Reason(), "61 Robot ini file not found");
        // The refusal comes before any axis is replaced, as for a missing file.
        EXPECT_THAT(RobotIds(), ElementsAre(7, 8));
    }
}

TEST_F(HardwareProtocolSimulationTest, AccessorsNameTheirGroupPastTheEnd)
{
    // Nothing has been configured, so every list is empty and index 0 is already past the end.
    // Each group has its own text, which tells a caller which list was meant.
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetRobotAxis(0); }), "tried to access invalid robot axis number");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetExternalAxis(0); }), "tried to access invalid external axis number");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetToolAxis(0); }), "tried to access invalid tool axis number");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetPlatformAxis(0); }), "tried to access invalid platform axis number");
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->GetDigitalIOModule(0); }),
              "tried to access invalid digital IO module number");
}

// ---- link, errors, enabling ----

TEST_F(HardwareProtocolSimulationTest, OwnsItsSimulatedLinkWhateverItIsHanded)
{
    // The test keeps its own reference to the fake, so it can still ask afterwards whether the
    // protocol ever connected it.
    auto fake = std::make_shared<VelkorTest::FakeCanInterface>();
    auto own = std::make_unique<HardwareProtocolSimulation>(fake);
    ASSERT_NE(own->m_CanInterface, nullptr);
    EXPECT_NE(own->m_CanInterface, fake);
    EXPECT_NE(dynamic_cast<CANInterfaceSimulation*>(own->m_CanInterface.get()), nullptr);
    own->Connect();
    EXPECT_TRUE(own->GetConnectionStatus());
    EXPECT_EQ(fake->ConnectCount(), 0);
    log.Take();
    // Destroying a connected protocol disconnects it first, which the log line shows. The Take
    // above removed the lines from connecting.
    own.reset();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: disconnected"));
}

TEST_F(HardwareProtocolSimulationTest, ErrorTextFollowsConnectionAndEnabling)
{
    Configure({16, 32});
    protocol->AddTool(CanId(0x70), 1.0f, 0.0f, -1);
    protocol->AddDIOModule(CanId(0x80), -1);
    std::string text;
    std::string shortText;
    // The missing connection takes precedence: the axes have no error after configuration, yet the
    // text is "not connected".
    protocol->GetError(text, shortText);
    EXPECT_EQ(text, "not connected");
    EXPECT_EQ(shortText, "NotConnected");
    log.Take();

    protocol->Connect();
    protocol->Connect(); // already connected: nothing
    protocol->ResetError();
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: connected", "Simulation: resetting errors"));
    // After ResetError the axes stand at MotorNotEnabled, not at no error, and the tool axis is
    // treated like the robot axes. Motors have to be enabled explicitly before the text becomes
    // "no error".
    protocol->GetError(text, shortText);
    EXPECT_EQ(text, "motor not enabled");
    EXPECT_EQ(shortText, "MNE");
    EXPECT_EQ(protocol->GetToolAxis(0)->m_ErrorCode.load(), MotorNotEnabled);
    EXPECT_FALSE(protocol->IsMotorsEnabled());

    protocol->EnableMotors(true);
    protocol->GetError(text, shortText);
    EXPECT_EQ(text, "no error");
    EXPECT_EQ(protocol->GetErrorShort(), "NoError");
    EXPECT_TRUE(protocol->IsMotorsEnabled());

    // The digital I/O modules never count for enabling.
    protocol->GetDigitalIOModule(0)->m_ErrorCode = ModuleDead;
    EXPECT_TRUE(protocol->IsMotorsEnabled());

    protocol->EnableMotors(false);
    EXPECT_EQ(protocol->GetRobotAxis(1)->m_ErrorCode.load(), MotorNotEnabled);
    EXPECT_EQ(protocol->GetErrorShort(), "MNE");
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: enabling motors", "Simulation: disabling motors"));

    // The axes are still at MotorNotEnabled here, but the lost connection again hides that code.
    protocol->Disconnect();
    EXPECT_EQ(protocol->GetErrorShort(), "NotConnected");
}

TEST_F(HardwareProtocolSimulationTest, WithoutAxesMotorsCountAsEnabled)
{
    // With no axis there is none that could be disabled, so the answer is true. A dead I/O module
    // does not change this, since the check covers axes only.
    EXPECT_TRUE(protocol->IsMotorsEnabled());
    protocol->AddDIOModule(CanId(0x80), -1);
    protocol->GetDigitalIOModule(0)->m_ErrorCode = ModuleDead;
    EXPECT_TRUE(protocol->IsMotorsEnabled());
}

// ---- cyclic exchange ----

TEST_F(HardwareProtocolSimulationTest, PositionControlEchoesTheSetPoint)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60), -1);
    protocol->AddTool(CanId(0x70), 1.0f, 0.0f, -1);
    protocol->AddPlatform(2);

    // Robot axes use the joint slots from 0, external axis number 0 uses slot 6, and tool and
    // platform axes have arrays of their own. The values all differ, so a mixed-up slot would show
    // in the comparison.
    DataTypes::RobotState target;
    target.jointsSetPoint[0] = 12.5f;
    target.jointsSetPoint[1] = -3.0f;
    target.jointsSetPoint[6] = 250.0f;
    target.toolSetPoint[0] = 40.0f;
    target.platformSetPoint[1] = 7.0f;

    // Disconnected: nothing moves.
    protocol->SetJoints(target);
    DataTypes::RobotState measured;
    protocol->GetJoints(&measured);
    EXPECT_EQ(measured.jointsCurrent[0], 0.0f);

    protocol->Connect();
    protocol->SetJoints(target);
    protocol->GetJoints(&measured);
    EXPECT_EQ(measured.jointsCurrent[0], 12.5f);
    EXPECT_EQ(measured.jointsCurrent[1], -3.0f);
    EXPECT_EQ(measured.jointsCurrent[6], 250.0f);
    EXPECT_EQ(measured.toolCurrent[0], 40.0f);
    EXPECT_EQ(measured.platformCurrent[1], 7.0f);
    // The set-point is stored both as the commanded and as the measured position, which is how the
    // simulated axis arrives at once.
    EXPECT_EQ(protocol->GetRobotAxis(0)->m_CommandedPosition.load(), 12.5);
    EXPECT_EQ(protocol->GetToolAxis(0)->m_CommandedPosition.load(), 40.0);
    protocol->GetJoints(nullptr); // no state: nothing
}

TEST_F(HardwareProtocolSimulationTest, VelocityControlLimitsAndScalesTheVelocity)
{
    protocol->AddExternalJoint(External(0x60, ExternalAxis::Velocity), -1);
    protocol->AddExternalJoint(External(0x61, ExternalAxis::Torque, 1), -1);
    protocol->Connect();
    const auto velocityAxis = protocol->GetExternalAxis(0);
    const auto torqueAxis = protocol->GetExternalAxis(1);
    // A start value other than 0 shows that velocity control leaves the measured position alone:
    // it is neither overwritten by the set-point 99 nor moved on by the velocity.
    velocityAxis->m_MeasuredPosition = 3.0;

    DataTypes::RobotState target;
    target.jointsSetPoint[6] = 99.0f;
    target.jointsSetPoint[7] = 99.0f;
    // The limit applies before the override: 150 is cut to the axis's maximum of 100, and 50
    // percent of that gives 50. Scaling first would give 75, which is below the limit and would
    // pass uncut. The later value of -40 lies within the limit and becomes -20, so the sign is
    // kept.
    target.jointVelocitiesSetPoint[6] = 150.0f;
    target.velocityOverride = 50.0f;
    protocol->SetJoints(target);
    EXPECT_EQ(velocityAxis->m_CommandedVelocity.load(), 50.0);
    EXPECT_EQ(velocityAxis->m_MeasuredPosition.load(), 3.0);
    EXPECT_EQ(velocityAxis->m_CommandedPosition.load(), 0.0);

    target.jointVelocitiesSetPoint[6] = -40.0f;
    protocol->SetJoints(target);
    EXPECT_EQ(velocityAxis->m_CommandedVelocity.load(), -20.0);

    // Torque control: the simulation does nothing.
    EXPECT_EQ(torqueAxis->m_CommandedPosition.load(), 0.0);
    EXPECT_EQ(torqueAxis->m_MeasuredPosition.load(), 0.0);
}

TEST_F(HardwareProtocolSimulationTest, NineRobotAxesShareTheExternalSlotsWithoutOverrun)
{
    // Nine robot axes fill the joint slots 0 to 8 completely. That is no error by itself; the
    // message comes with the first external axis, whose slots start at 6.
    Configure({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_THAT(log.Texts(ERROR), IsEmpty());
    protocol->AddExternalJoint(External(0x60), -1);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Simulation: 9 robot axes and 1 external axes share the joint slots 6 to 8"));
    for (int k = 1; k < 3; ++k)
        protocol->AddExternalJoint(External(0x60 + k, ExternalAxis::Position, k), -1);
    protocol->Connect();

    // Slot j carries j + 1, so slot 8 holds 9. Robot axis 8 and external axis number 2 both take
    // it and both report 9, so the measured state is the same whichever of them writes last.
    DataTypes::RobotState target;
    for (unsigned j = 0; j < 9; ++j)
        target.jointsSetPoint[j] = static_cast<float>(j + 1);
    protocol->SetJoints(target);
    DataTypes::RobotState measured;
    protocol->GetJoints(&measured);
    for (unsigned j = 0; j < 9; ++j)
        EXPECT_EQ(measured.jointsCurrent[j], static_cast<float>(j + 1)) << j;
    EXPECT_EQ(protocol->GetRobotAxis(8)->m_MeasuredPosition.load(), 9.0);
    EXPECT_EQ(protocol->GetExternalAxis(2)->m_MeasuredPosition.load(), 9.0);

    // A configuration with more than six joints warns when external axes exist.
    log.Take();
    // Six robot axes would end at slot 5 and leave 6 to 8 free; the seventh takes slot 6. The
    // message also shows that the three external axes survive a new robot configuration.
    Configure({1, 2, 3, 4, 5, 6, 7});
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Simulation: 7 robot axes and 3 external axes share the joint slots 6 to 8"));
}

TEST_F(HardwareProtocolSimulationTest, DigitalIOIsIgnored)
{
    std::array<bool, 64> inputs{};
    inputs[5] = true;
    // The array goes in as outputs and then as the buffer for inputs. Element 5 staying true and
    // element 4 staying false shows that reading neither clears the buffer nor fills it.
    protocol->SetDigitalOutputs(inputs);
    protocol->GetDigitalInputs(inputs);
    EXPECT_TRUE(inputs[5]);
    EXPECT_FALSE(inputs[4]);
}

// ---- adding and removing ----

TEST_F(HardwareProtocolSimulationTest, PlatformAxesAreCreatedAnewUpToFour)
{
    protocol->AddPlatform(3);
    // The old axes are removed before the number is checked, so a refused call leaves no platform
    // axes at all, not the three from before.
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->AddPlatform(5); }), "Can not add more than 4 platform axes");
    EXPECT_EQ(protocol->GetPlatformAxisCount(), 0u);
    log.Take();

    // Identifiers start at 0xA0 and rise by 0x10 for each axis, so axis 3 gets 0xA0 + 0x30 = 0xD0.
    // Axes 1 and 2 have a negative gear scale, axes 0 and 3 a positive one.
    protocol->AddPlatform(2);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("   Platform Joint 0: CAN ID 0xA0 - GearScale 500.000 - GearZero 0.000",
                            "   Platform Joint 1: CAN ID 0xB0 - GearScale -500.000 - GearZero 0.000"));
    ASSERT_EQ(protocol->GetPlatformAxisCount(), 2u);
    EXPECT_EQ(IdOf(protocol->GetPlatformAxis(1)), CanId(0xB0));
    EXPECT_EQ(protocol->GetPlatformAxis(1)->m_GearScale.load(), -500.0);
    EXPECT_TRUE(protocol->GetPlatformAxis(0)->m_IsReferenced);
    EXPECT_EQ(protocol->GetPlatformAxis(0)->m_ErrorCode.load(), JointErrorCode{});

    protocol->AddPlatform(4);
    EXPECT_EQ(IdOf(protocol->GetPlatformAxis(3)), CanId(0xD0));
    EXPECT_EQ(protocol->GetPlatformAxis(2)->m_GearScale.load(), -500.0);
    EXPECT_EQ(protocol->GetPlatformAxis(3)->m_GearScale.load(), 500.0);
    protocol->GetPlatformAxis(3)->m_MeasuredPosition = 4.0;
    protocol->SetPlatformJointsToZeroPos();
    EXPECT_EQ(protocol->GetPlatformAxis(3)->m_MeasuredPosition.load(), 0.0);

    // Zero is a valid number and just removes the platform axes.
    protocol->AddPlatform(0);
    EXPECT_EQ(protocol->GetPlatformAxisCount(), 0u);
}

TEST_F(HardwareProtocolSimulationTest, ExternalAxesAreFiledByNumberUpdatedReplacedAndRefused)
{
    // Pairs the mode of an external axis record with the control mode stored in the module and the
    // word in the log. The two numberings are separate, so the values must be mapped; velocity,
    // for example, is stored as 3.
    struct ModeCase {
        ExternalAxis::JointMode mode;
        int controlMode;
        const char* text;
    };
    for (const ModeCase& c : {ModeCase{ExternalAxis::Position, 0, "position"},
                              ModeCase{ExternalAxis::Torque, 1, "torque"},
                              ModeCase{ExternalAxis::Velocity, 3, "velocity"}}) {
        protocol->AddExternalJoint(External(0x60, c.mode), -1);
        EXPECT_THAT(log.Texts(INFO),
                    ElementsAre(std::string("   External Joint 0: CAN ID 0x60 - GearScale 2.000 - Type ") + c.text));
        EXPECT_EQ(protocol->GetExternalAxis(0)->m_ControlMode.load(), c.controlMode);
        // Removing the axis lets the next mode go through the adding path again; left in place, it
        // would be updated and logged differently.
        protocol->RemoveExternalJoint(-1);
        log.Take();
    }

    protocol->AddExternalJoint(External(0x60), -1);
    protocol->AddExternalJoint(External(0x61, ExternalAxis::Position, 1), -1);
    // Kept to tell an update from a replacement: an update must leave this same object in the
    // list, so holders of the pointer see the new values.
    const auto present = protocol->GetExternalAxis(0);
    EXPECT_EQ(present->m_MaxVelocity.load(), 100.0);
    EXPECT_EQ(present->m_GearScale.load(), 2.0);
    log.Take();

    // Same identifier: control mode, gear scale and velocity limit change.
    ExternalAxis update = External(0x60, ExternalAxis::Velocity);
    update.GearScale = 5.0;
    update.VelMax = 300.0;
    protocol->AddExternalJoint(update, 0);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("   Updating External Joint 0: CAN ID 0x60 - GearScale 5.000 - Type velocity"));
    EXPECT_EQ(protocol->GetExternalAxis(0), present);
    EXPECT_EQ(present->m_ControlMode.load(), 3);
    EXPECT_EQ(present->m_GearScale.load(), 5.0);
    EXPECT_EQ(present->m_MaxVelocity.load(), 300.0);

    // Another identifier: a new module for that number.
    protocol->AddExternalJoint(External(0x65), 0);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("   Replacing External Joint 0: CAN ID 0x65 - GearScale 2.000 - Type position"));
    // The module is exchanged at its place, so the count stays at 2 and number 1 is untouched.
    EXPECT_EQ(IdOf(protocol->GetExternalAxis(0)), CanId(0x65));
    EXPECT_EQ(protocol->GetExternalAxisCount(), 2u);

    // The record's number decides, not the index; a number outside 0 to 2 and
    // an identifier of another module are refused with nothing changed.
    protocol->AddExternalJoint(External(0x62, ExternalAxis::Position, 2), 7);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("   External Joint 2: CAN ID 0x62 - GearScale 2.000 - Type position"));
    EXPECT_EQ(ThrownText<std::invalid_argument>(
                  [&] { protocol->AddExternalJoint(External(0x63, ExternalAxis::Position, 3), -1); }),
              "Simulation: External Joint 3 refused: the number lies outside 0 to 2");
    // Number 2 exists and could be replaced, but 0x61 belongs to number 1. The message counts in
    // two ways: "External Joint 2" is the record's number from 0, while "E2" names the axis with
    // number 1.
    EXPECT_EQ(ThrownText<std::invalid_argument>(
                  [&] { protocol->AddExternalJoint(External(0x61, ExternalAxis::Position, 2), -1); }),
              "Simulation: CAN ID 0x61 of External Joint 2 is already used by external axis E2");
    // Each refusal is logged as an error as well as thrown.
    EXPECT_EQ(log.Texts(ERROR).size(), 2u);
    EXPECT_EQ(protocol->GetExternalAxisCount(), 3u);
    EXPECT_EQ(IdOf(protocol->GetExternalAxis(2)), CanId(0x62));
}

TEST_F(HardwareProtocolSimulationTest, RemovingAnExternalAxisNotPresentRemovesNothing)
{
    protocol->AddExternalJoint(External(0x60), -1);
    protocol->AddExternalJoint(External(0x61, ExternalAxis::Position, 1), -1);
    protocol->AddExternalJoint(External(0x62, ExternalAxis::Position, 2), -1);
    log.Take();
    // Removal goes by the axis number, and -1 stands for the last axis. Numbers 7 and 3 are not
    // present and must not fall back to the last one, unlike RemoveTool and RemoveDIOModule with
    // an index past the end. Afterwards 1 removes 0x61 and -1 removes 0x62, which leaves 0x60.
    protocol->RemoveExternalJoint(7);
    protocol->RemoveExternalJoint(3);
    EXPECT_EQ(protocol->GetExternalAxisCount(), 3u);
    protocol->RemoveExternalJoint(1);
    protocol->RemoveExternalJoint(-1);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: Removing external axis with ID 0x61",
                                             "Simulation: Removing external axis with ID 0x62"));
    ASSERT_EQ(protocol->GetExternalAxisCount(), 1u);
    EXPECT_EQ(IdOf(protocol->GetExternalAxis(0)), CanId(0x60));
    protocol->RemoveExternalJoint(-1);
    protocol->RemoveExternalJoint(-1); // empty: nothing
    EXPECT_EQ(protocol->GetExternalAxisCount(), 0u);
}

TEST_F(HardwareProtocolSimulationTest, ToolAxesAppendUpdateReplaceAndRemoveTheLastPastTheEnd)
{
    // The index -1 appends. With the index of a present tool the identifier decides: the same one
    // updates the module in place, or does nothing if the values are equal too, and a different
    // one replaces it.
    protocol->AddTool(CanId(0x70), 2.0f, 1.0f, -1);
    protocol->AddTool(CanId(0x71), 2.0f, 1.0f, -1);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("   Gripper Joint: CAN ID 0x70 - GearScale 2.000 - GearZero 1.000",
                                             "   Gripper Joint: CAN ID 0x71 - GearScale 2.000 - GearZero 1.000"));
    const auto first = protocol->GetToolAxis(0);
    EXPECT_TRUE(first->m_IsReferenced);
    EXPECT_EQ(first->m_ErrorCode.load(), JointErrorCode{});

    protocol->AddTool(CanId(0x70), 2.0f, 1.0f, 0); // same values: nothing
    EXPECT_THAT(log.Take(), IsEmpty());
    protocol->AddTool(CanId(0x70), 3.0f, 1.0f, 0);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("   Updating Gripper Joint 0: CAN ID 0x70 - GearScale 3.000 - GearZero 1.000"));
    EXPECT_EQ(protocol->GetToolAxis(0), first);
    EXPECT_EQ(first->m_GearScale.load(), 3.0);
    protocol->AddTool(CanId(0x72), 3.0f, 0.5f, 1);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("   Replacing Gripper Joint 1: CAN ID 0x72 - GearScale 3.000 - GearZero 0.500"));
    EXPECT_EQ(protocol->GetToolAxis(1)->m_GearZero.load(), 0.5);

    // The list now holds 0x70, 0x72 and 0x73, which is the limit of three. The fourth tool is only
    // logged and left out; unlike AddPlatform and AddExternalJoint, nothing is thrown.
    protocol->AddTool(CanId(0x73), 1.0f, 0.0f, -1);
    protocol->AddTool(CanId(0x74), 1.0f, 0.0f, -1);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Simulation: can not add more than 3 gripper joints, gripper joint with CAN ID 0x74 "
                            "not added"));
    EXPECT_EQ(protocol->GetToolAxisCount(), 3u);

    protocol->RemoveTool(7);
    // Index 7 is past the end, so the last tool goes, here 0x73. The line logged when 0x73 was
    // added is absent because reading the errors above emptied the log for every level.
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Removing external axis with ID 0x73"));
    protocol->RemoveTool(0);
    ASSERT_EQ(protocol->GetToolAxisCount(), 1u);
    EXPECT_EQ(IdOf(protocol->GetToolAxis(0)), CanId(0x72));
}

TEST_F(HardwareProtocolSimulationTest, DigitalIOModulesAreNumberedByListPosition)
{
    protocol->AddDIOModule(CanId(16), -1);
    protocol->AddDIOModule(CanId(32), -1);
    // The first input and output are 20 + 10 times the list position, so the second module starts
    // at 30.
    EXPECT_EQ(protocol->GetDigitalIOModule(0)->m_FirstInput.load(), 20);
    EXPECT_EQ(protocol->GetDigitalIOModule(1)->m_FirstInput.load(), 30);
    EXPECT_EQ(protocol->GetDigitalIOModule(1)->m_FirstOutput.load(), 30);
    EXPECT_EQ(protocol->GetDigitalIOModule(1)->m_ErrorCode.load(), JointErrorCode{});

    const auto second = protocol->GetDigitalIOModule(1);
    // The second module moves up to position 0 and is renumbered from 30 to 20. It stays the same
    // object, so whoever holds a module must not rely on its first input staying the same after a
    // removal.
    protocol->RemoveDIOModule(0);
    EXPECT_EQ(protocol->GetDigitalIOModule(0), second);
    EXPECT_EQ(second->m_FirstInput.load(), 20);
    EXPECT_EQ(second->m_FirstOutput.load(), 20);

    // The list is now 32, 16. The index counts from 0 but the log from 1, so replacing at index 0
    // is reported as module 1.
    protocol->AddDIOModule(CanId(16), -1);
    log.Take();
    protocol->AddDIOModule(CanId(32), 0); // same identifier: nothing
    protocol->AddDIOModule(CanId(48), 0);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: Replacing DIO module 1, CAN ID old: 0x20 new: 0x30"));
    EXPECT_EQ(IdOf(protocol->GetDigitalIOModule(0)), CanId(48));
    EXPECT_EQ(protocol->GetDigitalIOModule(0)->m_FirstInput.load(), 20);

    protocol->RemoveDIOModule(9); // past the end: the last
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: Removing DIO module with ID 0x10"));
    EXPECT_EQ(protocol->GetDigitalIOModuleCount(), 1u);
}

// ---- referencing ----

TEST_F(HardwareProtocolSimulationTest, ReferencingTheLastAxisLogsTheSummaryOnce)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60), -1);
    const auto axis = protocol->GetRobotAxis(1);
    // Puts the axis in the middle of referencing, with both positions away from zero, so that each
    // field changed by ReferenceSingleJoint can be seen.
    axis->m_IsReferenced = false;
    axis->m_IsReferencing = true;
    axis->m_MeasuredPosition = 33.0;
    axis->m_CommandedPosition = 33.0;
    protocol->CheckReferencingStatus(); // still NOT referenced: as last logged
    log.Take();

    protocol->ReferenceSingleJoint(axis);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("Simulation: referencing axis with ID 0x20", "Simulation: robot is referenced now"));
    EXPECT_TRUE(axis->m_IsReferenced);
    EXPECT_FALSE(axis->m_IsReferencing);
    EXPECT_EQ(axis->m_MeasuredPosition.load(), 0.0);
    // Only the measured position is set to zero; the commanded one keeps its 33 until the next
    // set-point.
    EXPECT_EQ(axis->m_CommandedPosition.load(), 33.0);

    // The summary is logged only when the overall status changes. The robot is already referenced,
    // so the second run logs just the axis.
    protocol->ReferenceSingleJoint(axis);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Simulation: referencing axis with ID 0x20"));

    // External axes count for the summary too. Zeroing robot axis 0 does not reference the
    // external one, but it checks the status again, and that finds the change to not referenced.
    protocol->GetExternalAxis(0)->m_IsReferenced = false;
    protocol->SetToZeroPos(protocol->GetRobotAxis(0));
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("Simulation: setting axis with ID 0x10 to 0", "Simulation: robot is NOT referenced"));

    // The next set-point in position control overwrites the zero.
    protocol->Connect();
    DataTypes::RobotState target;
    target.jointsSetPoint[1] = 33.0f;
    protocol->SetJoints(target);
    EXPECT_EQ(axis->m_MeasuredPosition.load(), 33.0);
}

TEST_F(HardwareProtocolSimulationTest, ReferencingRefusesEmptyAndForeignAxes)
{
    Configure({16});
    // This axis is of the simulated kind but sits in no list of the protocol, so having the right
    // type is not enough to be accepted.
    auto foreign = std::make_shared<AxisModuleSimulation>(CanId(0x44));
    foreign->m_MeasuredPosition = 5.0;
    HardwareProtocolSimulation other(nullptr);
    log.Take();

    protocol->ReferenceSingleJoint(nullptr);
    protocol->SetToZeroPos(foreign);
    // A plain AxisModule carries no CAN identifier, so the message shows -1 in its place.
    protocol->ReferenceSingleJoint(std::make_shared<AxisModule>());
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Simulation: no axis given to reference or to set to 0, nothing changed",
                            "Simulation: axis with ID 0x44 is not a module of the simulated hardware, nothing changed",
                            "Simulation: axis with ID -1 is not a module of the simulated hardware, nothing changed"));
    EXPECT_EQ(foreign->m_MeasuredPosition.load(), 5.0);
    EXPECT_FALSE(foreign->m_IsReferenced);

    // An axis of another simulated protocol is foreign too.
    protocol->GetRobotAxis(0)->m_IsReferenced = false;
    other.ReferenceSingleJoint(protocol->GetRobotAxis(0));
    EXPECT_FALSE(protocol->GetRobotAxis(0)->m_IsReferenced);
}

} // namespace

namespace {

// Each module of a protocol has an identifier of its own, in simulation as on
// the bus: a robot file with one twice fails as a missing identifier does,
// and an I/O module or an external axis on a joint's identifier is refused.
TEST_F(HardwareProtocolSimulationTest, ModuleIdentifiersAreOneEach)
{
    // Joints 0 and 2 both have 16, which is 0x10. The message names both by their index from 0,
    // and the reason is the one used for a missing or invalid identifier.
    Configure({16, 32, 16});
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("Simulation: Joint0 and Joint2 have the same CAN ID 0x10"));
    EXPECT_EQ(Reason(), "69 Robot ini file not complete");
    EXPECT_EQ(OperationMode(), 1);

    Velkor::StateSingleton::m_Instance.ResetForTest();
    // A new protocol together with the reset state keeps the failed configuration out of the
    // checks that follow.
    protocol = std::make_unique<HardwareProtocolSimulation>(nullptr);
    Configure({16, 32});
    log.Take();
    protocol->AddDIOModule(CanId(32), -1);
    protocol->AddDIOModule(CanId(48), -1);
    // A refused replacement leaves the old module in place, so 48 is still there afterwards. Robot
    // axes are named from 1 in these messages: identifier 32 belongs to joint index 1 and is
    // reported as A2.
    protocol->AddDIOModule(CanId(16), 0); // replacing module 1 by a joint's identifier
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Simulation: CAN ID 0x20 of DIO module is already used by robot axis A2",
                            "Simulation: CAN ID 0x10 of DIO module is already used by robot axis A1"));
    ASSERT_EQ(protocol->GetDigitalIOModuleCount(), 1u);
    EXPECT_EQ(IdOf(protocol->GetDigitalIOModule(0)), CanId(48));
    // The check works in the other direction as well: the I/O module added above now blocks its
    // identifier for external axes. An external axis is refused by an exception, an I/O module
    // only by a log line.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { protocol->AddExternalJoint(External(48), -1); }),
              "Simulation: CAN ID 0x30 of External Joint 0 is already used by digital IO module 1");
    EXPECT_EQ(protocol->GetExternalAxisCount(), 0u);
    // Refused modules are no configuration fault, so the operation mode stays 0, unlike after the
    // duplicate in the robot file.
    EXPECT_EQ(OperationMode(), 0);
}

// E2 without E1 and E1 with E3: every axis takes the set-point of its own
// slot (6 + its number) and reports there.
TEST_F(HardwareProtocolSimulationTest, ExternalAxesUseTheSlotOfTheirNumber)
{
    Configure({16, 32});
    protocol->AddExternalJoint(External(0x60, ExternalAxis::Position, 1), -1);
    protocol->Connect();
    DataTypes::RobotState target;
    target.jointsSetPoint = {1, 2, 0, 0, 0, 0, 60, 70, 80};
    protocol->SetJoints(target);
    DataTypes::RobotState measured;
    protocol->GetJoints(&measured);
    // GetExternalAxis takes the list position, not the number: the only axis is at position 0 but
    // has number 1, so it uses slot 6 + 1 = 7 and gets 70. Slot 6 belongs to no axis and stays 0,
    // although its set-point is 60.
    EXPECT_EQ(protocol->GetExternalAxis(0)->m_MeasuredPosition.load(), 70.0);
    EXPECT_EQ(measured.jointsCurrent[6], 0.0f);
    EXPECT_EQ(measured.jointsCurrent[7], 70.0f);

    // Here 1 is the axis number; the axis itself is at list position 0.
    protocol->RemoveExternalJoint(1);
    protocol->AddExternalJoint(External(0x70, ExternalAxis::Position, 2), -1);
    protocol->AddExternalJoint(External(0x61, ExternalAxis::Position, 0), -1);
    ASSERT_EQ(protocol->GetExternalAxisCount(), 2u);
    EXPECT_EQ(IdOf(protocol->GetExternalAxis(0)), CanId(0x61)); // kept in number order
    EXPECT_EQ(protocol->GetExternalAxis(1)->m_ExternalNumber, 2);
    protocol->SetJoints(target);
    protocol->GetJoints(&measured);
    // Position 1 holds number 2, which reads slot 8 and gets 80, not the 70 of slot 7.
    EXPECT_EQ(protocol->GetExternalAxis(0)->m_MeasuredPosition.load(), 60.0);
    EXPECT_EQ(protocol->GetExternalAxis(1)->m_MeasuredPosition.load(), 80.0);
    // FindExternalAxis looks up by number and returns null for one that is absent, whereas
    // GetExternalAxis goes by position and throws past the end.
    EXPECT_EQ(protocol->FindExternalAxis(2), protocol->GetExternalAxis(1));
    EXPECT_EQ(protocol->FindExternalAxis(1), nullptr);
}

} // namespace
