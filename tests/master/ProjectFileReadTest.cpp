// Reading the project file: what each section hands to whom, the warnings of
// missing sections, and the failures that stop the reading.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "foundation/StateSingleton.h"
#include "master/CloudClientStandIn.h"
#include "master/ModbusServerStandIn.h"
#include "master/ProjectManager.h"
#include "support/LogCapture.h"
#include "ProjectTestSupport.h"

namespace {

using namespace VelkorTest;
using Velkor::DOutTargetState;
using Velkor::ProjectManager;
using Velkor::StateSingleton;
using Velkor::operationMode;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

using ProjectReadTest = ProjectTest;

// Name and Type are the two Robot attributes whose absence stops the reading, so this file holds
// just those. The other sections are optional: the result stays 0 and the log shows what is
// switched off.
TEST_F(ProjectReadTest, AMinimalFileReadsWithTheWarningsOfItsMissingSections)
{
    // The capture has to exist before Read, because the messages of the reading are what the
    // checks below work on.
    LogCapture log;
    ASSERT_EQ(Read("<Robot Name=\"Bot\" Type=\"Robot\"/>\n"), 0);
    const auto entries = log.Take();
    // Comparing whole vectors fixes number, order and wording at once. A new optional section that
    // warns when absent needs its line here, at the position where the reading reaches it.
    EXPECT_EQ(TextsWithPrefix(entries, WARN, "Project: "),
              (std::vector<std::string>{
                  "Project: Attribute \"Tool\" not found - gripper not available!",
                  "Project: Line \"Program\" not found in project file!",
                  "Project: Line \"DIOModule\" not found in project file!",
                  "Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!",
                  "Project: Line \"OperationModes\" not found in project file! OperationModes is not active!",
                  "Project: Line \"Cameras\" not found in project file! Cameras not active!",
              }));
    EXPECT_TRUE(TextsWithPrefix(entries, ERROR, "Project").empty());
    // Nothing follows "gripper: " because Tool is missing, which costs a warning but does not stop
    // the reading.
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Project:    robotName: Bot, robotType: Robot, gripper: "));
    EXPECT_TRUE(manager->IsProjectRead());
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal);
    EXPECT_EQ(StateSingleton::m_Instance.m_RobotName, "Bot");
    // Type is used twice in the path, as the folder below Data/Robots and as the file name, so
    // "Robot" gives Robot/Robot.xml.
    EXPECT_EQ(master->m_robotConfigFile, (tmp / "Data/Robots/Robot/Robot.xml").string());
    EXPECT_FALSE(master->m_kinematic->virtualBoxActive);
    EXPECT_TRUE(master->m_ipo.m_StopOnError.load()); // no Program: the interpreter's own default
    // Without Environment nothing of Modbus, cloud or apps is read.
    EXPECT_FALSE(manager->m_modbusEnabled.load());
    // 502 is the standard Modbus TCP port. The server object exists and answers with it even when
    // no ModbusServer element was read.
    EXPECT_EQ(manager->GetModbusServer()->GetPort(), 502);
    EXPECT_EQ(manager->GetCloud()->GetClientId(), "");
    EXPECT_TRUE(manager->GetApps().empty());
    // Without Environment the missing Apps section is passed over silently. EnvironmentAndApps
    // shows the counterpart, where Environment is present and the Apps warning does appear.
    for (const std::string& text : LogCapture::Texts(entries, WARN))
        EXPECT_EQ(text.find("Apps"), std::string::npos) << text;
}

// Runs one Program line per case and checks the value kept in the manager together with the log
// line, so that number and printed text cannot drift apart.
TEST_F(ProjectReadTest, ProgramSection)
{
    // overrideWarning marks the cases in which a written Override is treated as if it were absent:
    // they give 40 and the "not found" warning.
    struct Case {
        std::string attributes;
        float override;
        bool overrideWarning;
        std::string line;
    };
    // Override is limited to 0 to 100, so 150 gives 100 and -0.5 gives 0. The border of "missing"
    // is -1: -0.99 is still a value and becomes 0 without a warning, while -1 and nan give the
    // default 40 with one. Repeat accepts "1" and "TRUE"; "no" or no attribute means single play.
    const std::vector<Case> cases = {
        {"File=\"demo.xml\" Override=\"150\"", 100.0f, false,
         "Project: Program:       demo.xml  override 100.0  mode: single play"},
        {"File=\"demo.xml\" Override=\"-0.5\" Repeat=\"1\"", 0.0f, false,
         "Project: Program:       demo.xml  override 0.0  mode: repeat"},
        {"File=\"a\\b.xml\" Override=\"-1\" Repeat=\"TRUE\"", 40.0f, true,
         "Project: Program:       a/b.xml  override 40.0  mode: repeat"},
        {"File=\"demo.xml\" Override=\"nan\"", 40.0f, true,
         "Project: Program:       demo.xml  override 40.0  mode: single play"},
        {"File=\"demo.xml\" Override=\"-0.99\" Repeat=\"no\"", 0.0f, false,
         "Project: Program:       demo.xml  override 0.0  mode: single play"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // GoogleTest has already called SetUp before the body and calls TearDown after it. The
        // pairs in this loop come on top, so SetUp must cope with a fixture that is already set up
        // and TearDown with being run twice in a row.
        SetUp();
        // A capture per case keeps the lines of one case from satisfying the checks of the next.
        LogCapture log;
        // FileLogic is written with a backslash, and both the log line and m_logicFile must show
        // it as a slash. The File attribute gets the same treatment in the third case, where
        // a\b.xml becomes a/b.xml.
        ASSERT_EQ(Read(std::string(ROBOT) + "<Program " + c.attributes + " FileLogic=\"logic\\l.xml\"/>\n"), 0);
        const auto entries = log.Take();
        EXPECT_EQ(manager->m_overridePercent, c.override);
        EXPECT_EQ(LogCapture::Contains(
                      entries, WARN, "Project: Attribute \"Override\" not found in line Program of project file!"),
                  c.overrideWarning);
        EXPECT_TRUE(LogCapture::Contains(entries, INFO, c.line));
        EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Project: Logic program: logic/l.xml"));
        EXPECT_EQ(manager->m_logicFile, "logic/l.xml");
        // With the element, a missing DefaultState pauses on errors.
        EXPECT_FALSE(master->m_ipo.m_StopOnError.load());
        TearDown();
    }
}

// Two ways of reading a boolean exist side by side. Repeat takes "1" as true, whereas the active
// attributes of VirtualBox and ModbusServer take "1" as false and need the word true, in whatever
// mix of cases is tried here. Moving an attribute from one reader to the other changes what
// existing project files mean.
TEST_F(ProjectReadTest, FlagTextAndTypedBooleansReadOneDifferently)
{
    ASSERT_EQ(Read(std::string(ROBOT) +
                   "<Program File=\"p.xml\" Override=\"50\" Repeat=\"1\" DefaultState=\"3\" FileLogic=\"\"/>\n"
                   "<VirtualBox active=\"1\" xMin=\"-5\" xMax=\"5\"/>\n"
                   "<Environment><ModbusServer Active=\"1\" Port=\"1502\" MaxConnections=\"2\"/></Environment>\n"),
              0);
    EXPECT_TRUE(manager->m_programRepeat);
    // DefaultState "3" sets stop on error, in contrast to a Program element without DefaultState,
    // which pauses.
    EXPECT_TRUE(master->m_ipo.m_StopOnError.load());
    EXPECT_FALSE(master->m_kinematic->virtualBoxActive);
    // The limits are taken over although the box is off. Index 0 is x and, as the second file
    // shows, index 2 is z.
    EXPECT_EQ(master->m_kinematic->virtualBoxMin[0], -5.0f);
    EXPECT_FALSE(manager->m_modbusEnabled.load());
    // Port and connection limit are likewise stored while the server stays disabled, so they do
    // not depend on Active.
    EXPECT_EQ(manager->GetModbusServer()->GetPort(), 1502);
    EXPECT_EQ(manager->GetModbusServer()->GetMaxConnections(), 2u);

    // The second file needs a fresh fixture: with the objects of the first, the port 1502 and the
    // limit 2 could hide whether the defaults are really applied.
    SetUp();
    ASSERT_EQ(Read(std::string(ROBOT) + "<VirtualBox active=\"TRUE\" zMin=\"inf\" zMax=\"7\"/>\n"
                                        "<Environment><ModbusServer Active=\"True\"/></Environment>\n"),
              0);
    EXPECT_TRUE(master->m_kinematic->virtualBoxActive);
    EXPECT_EQ(master->m_kinematic->virtualBoxMin[2], 0.0f); // not finite: the default
    EXPECT_EQ(master->m_kinematic->virtualBoxMax[2], 7.0f);
    EXPECT_TRUE(manager->m_modbusEnabled.load());
    // The element is present this time but has no Port or MaxConnections, so both fall back to
    // their defaults, 502 and 5.
    EXPECT_EQ(manager->GetModbusServer()->GetPort(), 502);
    EXPECT_EQ(manager->GetModbusServer()->GetMaxConnections(), 5u);
}

TEST_F(ProjectReadTest, RobotSection)
{
    // A type with backslashes is stored with slashes and names the configuration file.
    WriteRobotFile("C", RobotAttributes("ArticulatedArm6Axis"));
    // The parent folders must exist first, since std::filesystem::rename does not create them.
    std::filesystem::create_directories(tmp / "Data/Robots/A/B");
    // Moves the folder C together with its C.xml. The last part of the type names the file, so
    // A/B/C has to lead to A/B/C/C.xml.
    std::filesystem::rename(tmp / "Data/Robots/C", tmp / "Data/Robots/A/B/C");
    LogCapture log;
    ASSERT_EQ(Read("<Robot Name=\"Bot\" Type=\"A\\B\\C\" Tool=\"Grip\" Homepos=\"10 20\"/>\n"), 0);
    const auto entries = log.Take();
    EXPECT_EQ(StateSingleton::m_Instance.m_RobotType, "A/B/C");
    EXPECT_EQ(StateSingleton::m_Instance.GetRobotGripperCopy(), "Grip");
    EXPECT_EQ(master->m_robotConfigFile, (tmp / "Data/Robots/A/B/C/C.xml").string());
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal);
    // The count is the number of pieces in the text, here 2, while the printed list has nine
    // places with the rest filled with 0.
    EXPECT_TRUE(LogCapture::Contains(
        entries, INFO, "Project: Read 2 home position values: 10.00 20.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Project:    robotName: Bot, robotType: A/B/C, gripper: Grip"));
    // The home position ends up as the joint set point of the master, not just in the log.
    EXPECT_EQ(master->m_state.jointsSetPoint, (std::array<float, 9>{10, 20, 0, 0, 0, 0, 0, 0, 0}));

    // Blanks separate, runs of them like one; pieces that are no number give 0; past nine only counted.
    const std::vector<std::pair<std::string, std::string>> homes = {
        {"1  2 x 4 5 6 7 8 9 10 11",
         "Project: Read 11 home position values: 1.00 2.00 0.00 4.00 5.00 6.00 7.00 8.00 9.00"},
        {" 3.5e0  nan 1e60 ", "Project: Read 3 home position values: 3.50 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"},
        {"", "Project: Read 0 home position values: 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"},
    };
    // In the first text "x" keeps its place as 0, so the 4 stays fourth; eleven pieces are counted
    // and 10 and 11 are dropped. In the second, the outer blanks add no piece, nan gives 0, and so
    // does 1e60, which is beyond the range of a float. An empty attribute is valid and counts 0.
    for (const auto& [home, line] : homes) {
        SCOPED_TRACE(home);
        SetUp();
        LogCapture homeLog;
        ASSERT_EQ(Read("<Robot Name=\"Bot\" Type=\"Robot\" Tool=\"\" Homepos=\"" + home + "\"/>\n"), 0);
        EXPECT_TRUE(LogCapture::Contains(homeLog.Take(), INFO, line));
        // Asks whether the text starts with "1 ", which picks the first case, the one with more
        // than nine values.
        if (home.rfind("1 ", 0) == 0) { // the first nine are handed over
            EXPECT_EQ(master->m_state.jointsSetPoint, (std::array<float, 9>{1, 2, 0, 4, 5, 6, 7, 8, 9}));
        }
    }
}

// Puts good and bad entries of the numbered sections into one file. The result must still be 0: a
// bad entry is skipped or defaulted, and the entries after it are still read.
TEST_F(ProjectReadTest, NumberedEntriesAxesAndModules)
{
    LogCapture log;
    ASSERT_EQ(Read(std::string(ROBOT) +
                   "<ExternalAxis Type=\"Track\\Rail\" Number=\"0\" MotionMode=\"TORQUE\" Kinematic=\"independent\" "
                   "ID=\"112\" GearScale=\"2.5\" Min=\"-10\" Max=\"nan\" VelMax=\"-50\" Acc=\"30\" AccInc=\"-1\" "
                   "DirectionAngleToY=\"90\" lz0=\"12\" Dir=\"-1\" Offset=\"3\"/>\n"
                   "<ExternalAxis Type=\"Turn\" Number=\"1\" ID=\"113\" MotionMode=\"spin\"/>\n"
                   "<DIOModule ID=\"40\"/><DIOModule/><DIOModule ID=\"-2\"/>\n"
                   "<DOut Number=\"64\" Name=\"too high\"/><DOut Number=\"-1\" Name=\"negative\"/>\n"
                   "<DOut Number=\"3\" Name=\"lamp\"/><DOut Number=\" 4 \" ResetState=\"TRUE\" ErrorState=\"false\"/>\n"
                   "<DOut Name=\"no number\"/><DOut Number=\"abc\" Name=\"letters\"/>\n"
                   "<DOut Number=\"5x\" Name=\"trailing\" ResetState=\"TRUE\"/>\n"
                   "<DOut Number=\"6.7\" Name=\"fraction\"/>\n"
                   "<DOut Number=\"4294967298\" Name=\"wraps to 2\"/>\n"
                   "<DIn Number=\"63\" Name=\"last\"/><DIn Number=\"5\"/>\n"),
              0);
    const auto entries = log.Take();
    // An assertion that ends the test, because the lines below fetch the axes 0 and 1.
    ASSERT_EQ(master->GetExternalAxisCount(), 2);
    const auto axis = master->GetExternalAxis(0);
    EXPECT_EQ(axis.Type, "Track/Rail");
    // TORQUE and independent are written in unusual case on purpose: both names match regardless
    // of case.
    EXPECT_EQ(axis.MotionMode, Velkor::Hardware::ExternalAxis::Torque);
    EXPECT_EQ(axis.Kinematic, Velkor::Hardware::ExternalAxis::Independent);
    EXPECT_EQ(axis.ID, 112);
    EXPECT_EQ(axis.GearScale, 2.5);
    // A negative Min is kept, as is the negative Dir below. Raising negatives to 0 applies to
    // speeds and accelerations such as VelMax and AccInc.
    EXPECT_EQ(axis.Min, -10.0);
    EXPECT_EQ(axis.Max, 1000.0); // not finite: the default
    EXPECT_EQ(axis.VelMax, 0.0);  // negative: 0
    EXPECT_EQ(axis.Acc, 30.0);
    EXPECT_EQ(axis.AccInc, 0.0);
    EXPECT_EQ(axis.DirectionAngleToY, 90);
    EXPECT_EQ(axis.lz0, 12.0);
    EXPECT_EQ(axis.Dir, -1.0);
    EXPECT_EQ(axis.Offset, 3.0);
    // The unknown mode "spin" is no failure: the axis is loaded and gets Position.
    EXPECT_EQ(master->GetExternalAxis(1).MotionMode, Velkor::Hardware::ExternalAxis::Position);

    // Of the three modules one is configured. The one without an ID and the one with -2 both end
    // in the same error line, hence the count of 2 below.
    EXPECT_EQ(master->m_protocol->GetDigitalIOModuleCount(), 1u);
    EXPECT_EQ(LogCapture::Count(entries, ERROR, "Project: CAN ID not found in DIOModule tag!"), 2);

    const auto outputs = manager->GetOutputNames();
    EXPECT_EQ(outputs[3], "lamp");
    EXPECT_EQ(outputs[4], ""); // " 4 " reads as 4, without Name: the empty name
    // Numbers that are no whole number of the int range name no entry.
    EXPECT_EQ(master->m_dOutOnReset[5].load(), DOutTargetState::NoChange);
    // The target states have three values: TRUE gives True, false gives False, and a missing
    // attribute gives NoChange, as for output 3 below.
    EXPECT_EQ(master->m_dOutOnReset[4].load(), DOutTargetState::True);
    EXPECT_EQ(master->m_dOutOnError[4].load(), DOutTargetState::False);
    EXPECT_EQ(master->m_dOutOnReset[3].load(), DOutTargetState::NoChange);
    // Searches the whole list instead of one index, since a wrongly read number can land somewhere
    // unexpected: 6.7 cut to 6, or 4294967298, which is 2 to the power of 32 plus 2, wrapped to 2.
    for (const std::string& name : outputs)
        for (const char* ignored :
             {"too high", "negative", "no number", "letters", "trailing", "fraction", "wraps to 2"})
            EXPECT_NE(name, ignored);
    // 63 is the last valid index; the output with number 64 above is ignored.
    EXPECT_EQ(manager->GetInputNames()[63], "last");
    EXPECT_EQ(manager->GetInputNames()[5], "");
}

// Reads PLC interface, referencing and triggers from one file in which PLCInterfaceOut is left out
// on purpose, to show that one missing part switches off the interface without losing the values
// of the others.
TEST_F(ProjectReadTest, PLCInterfaceReferencingAndTriggers)
{
    LogCapture log;
    ASSERT_EQ(Read(std::string(ROBOT) +
                   "<PLCInterface Active=\"true\" AutoConnect=\"1\"/>\n"
                   "<PLCInterfaceIn EnableNumber=\"1\" PlayNumber=\"2\" AddLinearNumber=\"9\"/>\n"
                   "<PLCInterfaceRefSequence JointToRef0=\"2\" RefDelay0=\"0\" RefDelay8=\"3\"/>\n"
                   "<Referencing ResetBeforeRefAll=\"false\" ProgramAfterRefAll=\"TRUE\" Program=\"ref.xml\"/>\n"
                   "<PLCTrigger DIn=\"3\" Type=\"program\" Name=\"C:\\Data\\Programs\\sub\\a.xml\"/>\n"
                   "<PLCTrigger DIn=\"4\" GSig=\"2\" Type=\"Program\" Name=\"both.xml\"/>\n"
                   "<PLCTrigger GSig=\"7\" Type=\"MISSION\" Name=\"m.xml\" Active=\"0\"/>\n"
                   "<PLCTrigger GSig=\"8\" Type=\"job\" Name=\"x.xml\"/>\n"
                   "<PLCTrigger DIn=\"9\" Name=\"untyped.xml\"/>\n"
                   "<PLCTrigger DIn=\"10\" Type=\"program\"/>\n"),
              0);
    const auto entries = log.Take();
    const StateSingleton& state = StateSingleton::m_Instance;
    // PLCInterfaceOut is missing: its warning, and the interface is off.
    EXPECT_TRUE(LogCapture::Contains(
        entries, WARN, "Project: Line \"PLCInterfaceOut\" not found in project file! PLCInterface is not active!"));
    // Active is "true" in the file, yet the missing section wins. AutoConnect and the input
    // numbers are stored all the same.
    EXPECT_FALSE(state.m_PLCInterfaceActive.load());
    EXPECT_TRUE(state.m_PLCInterfaceAutoConnect.load());
    EXPECT_EQ(state.m_PLCInEnableNumber.load(), 1);
    // -1 stands for a signal that has no number assigned, here because PauseNumber is not in the
    // file.
    EXPECT_EQ(state.m_PLCInPauseNumber.load(), -1);
    EXPECT_EQ(state.m_PLCInAddLinearNumber.load(), 9);
    EXPECT_EQ(state.m_PLCJointToRef[0].load(), 2);
    EXPECT_EQ(state.m_PLCJointToRef[1].load(), -1);
    // A written delay of 0 is kept and must not be confused with a missing one, which gives 5 as
    // in the next line. Joints without an entry get -1 instead.
    EXPECT_EQ(state.m_PLCRefDelay[0].load(), 0);
    EXPECT_EQ(state.m_PLCRefDelay[1].load(), 5);
    EXPECT_EQ(state.m_PLCRefDelay[8].load(), 3);
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "PLC-Interface: RefSequence: 2 -1 -1 -1 -1 -1 -1 -1 -1"));

    // The attribute ResetBeforeRefAll arrives in the master as m_enableBeforeRefAll, with the same
    // truth value.
    EXPECT_FALSE(master->m_enableBeforeRefAll);
    EXPECT_TRUE(master->m_runReferencingProgramAfterRefAll);
    EXPECT_EQ(master->GetReferencingProgram(), "ref.xml");
    EXPECT_TRUE(LogCapture::Contains(
        entries, INFO, "Project: Referencing: reset before ref all: 0, program after ref all: 1, program: \"ref.xml\""));

    // A disabled trigger stays in the list, so the six elements keep their numbers. Trigger 0 has
    // no Active and is on, and its path is cut after the Programs folder. Trigger 1 names both
    // signals and ends with channel -1. Trigger 2 is off through Active "0". The rest are off
    // because type or name is missing or unknown, with Program as the fallback type.
    const std::vector<std::string> triggers = {
        "Project: 6 PLC triggers loaded:",
        "   Trigger 0: Active=True, SignalType=DIn, Channel=3, TargetType=Program, FileName=sub/a.xml",
        "   Trigger 1: Active=False, SignalType=DIn, Channel=-1, TargetType=Program, FileName=both.xml",
        "   Trigger 2: Active=False, SignalType=GSig, Channel=7, TargetType=Mission, FileName=m.xml",
        "   Trigger 3: Active=False, SignalType=GSig, Channel=8, TargetType=Program, FileName=x.xml",
        "   Trigger 4: Active=False, SignalType=DIn, Channel=9, TargetType=Program, FileName=untyped.xml",
        "   Trigger 5: Active=False, SignalType=DIn, Channel=10, TargetType=Program, FileName=",
    };
    for (const std::string& line : triggers)
        EXPECT_TRUE(LogCapture::Contains(entries, INFO, line)) << line;
    // Contradictory or unknown data is logged as an error, while a missing type or program is just
    // a warning. Both disable the trigger.
    EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                     "Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger."));
    EXPECT_TRUE(
        LogCapture::Contains(entries, ERROR, "Error in Project: PLCTrigger type is invalid! Disabling trigger."));
    EXPECT_TRUE(
        LogCapture::Contains(entries, WARN, "Error in Project: PLCTrigger type not defined! Disabling trigger."));
    EXPECT_TRUE(
        LogCapture::Contains(entries, WARN, "Error in Project: PLCTrigger program not defined! Disabling trigger."));
}

TEST_F(ProjectReadTest, OperationModes)
{
    LogCapture log;
    ASSERT_EQ(Read(std::string(ROBOT) + "<OperationModes ManualMaxVelMMPerSec=\"-100\" DInOpModeAuto=\"7\"/>\n"), 0);
    const auto entries = log.Take();
    const StateSingleton& state = StateSingleton::m_Instance;
    // The negative speed is replaced by the default 250 and also appears in the list of missing
    // attributes below.
    EXPECT_EQ(state.m_ManualMaxVelMMPerSec, 250.0f); // negative: missing
    EXPECT_EQ(state.m_DInOpModeAuto, 7);
    EXPECT_EQ(state.m_DInEnableMotionInManualMode, -1);
    EXPECT_FALSE(state.m_OpModesActive);
    // These warnings start with "RobotMaster: attribute" rather than "Project: ". DInOpModeAuto is
    // absent from the list because it was given.
    EXPECT_EQ(TextsWithPrefix(entries, WARN, "RobotMaster: attribute"),
              (std::vector<std::string>{
                  "RobotMaster: attribute \"ManualMaxVelMMPerSec\" not found in line \"OperationModes\" of robot "
                  "ini file!",
                  "RobotMaster: attribute \"DInEnableMotionInManualMode\" not found in line \"OperationModes\" of "
                  "robot ini file!",
                  "RobotMaster: attribute \"Active\" not found in line \"OperationModes\" of robot ini file!",
              }));

    // The reference named state stays valid across SetUp, since it refers to the one static
    // instance. The second file sets the four attributes explicitly, so the values checked below
    // cannot be leftovers of the first.
    SetUp();
    ASSERT_EQ(Read(std::string(ROBOT) + "<OperationModes ManualMaxVelMMPerSec=\"120.5\" DInOpModeAuto=\"1\" "
                                        "DInEnableMotionInManualMode=\"2\" Active=\"TRUE\"/>\n"),
              0);
    EXPECT_EQ(state.m_ManualMaxVelMMPerSec, 120.5f);
    EXPECT_EQ(state.m_DInEnableMotionInManualMode, 2);
    EXPECT_TRUE(state.m_OpModesActive);
}

// Covers the sections that depend on Environment in two readings: first with an incomplete Cloud
// line and some Apps, then with a complete Cloud line and no Apps.
TEST_F(ProjectReadTest, EnvironmentAndApps)
{
    LogCapture log;
    ASSERT_EQ(Read(std::string(ROBOT) +
                   "<Environment>\n"
                   "  <GlobalSignals Number=\"99\" Name=\"last\"/><GlobalSignals Number=\"100\" Name=\"out\"/>\n"
                   "  <GlobalSignals Number=\"2\"/>\n"
                   "  <InteractionElements GripperButton=\"1\"/>\n"
                   "  <GroundPlate xMin=\"-1\" xMax=\"2.5\" yMax=\"nan\"/>\n"
                   "  <Cloud Active=\"true\" Credentials=\"c\" ClientID=\"id\" RobotName=\"r\"/>\n"
                   "</Environment>\n"
                   "<Apps><App Name=\"a\" Enabled=\"1\"/><App Enabled=\"true\"/>"
                   "<App Name=\"b\" Splitscreen=\"TRUE\"/><App Name=\"a\" Enabled=\"false\" Splitscreen=\"1\"/></Apps>\n"),
              0);
    const auto entries = log.Take();
    // Global signals have 100 places, so 99 is the last valid number. An entry without a Name
    // stores the empty name, as with inputs and outputs.
    EXPECT_EQ(manager->GetGSigNames()[99], "last");
    EXPECT_EQ(manager->GetGSigNames()[2], "");
    EXPECT_TRUE(manager->GetShowGripperButtons());
    // The plate is compared as a whole: xMin and xMax come from the file, while the missing yMin
    // and the yMax of nan both become 0.
    EXPECT_EQ(manager->GetGroundPlate(), (ProjectManager::GroundPlate{-1.0, 2.5, 0.0, 0.0}));
    EXPECT_TRUE(LogCapture::Contains(
        entries, WARN, "Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!"));
    // Without RobotOwner the cloud client is left as it was.
    EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                     "Project: Line \"Cloud\" is incomplete! Cloud connection is disabled!"));
    // A Cloud line is taken over completely or not at all: ClientID "id" is in the file, but the
    // client still answers with an empty one.
    EXPECT_FALSE(manager->GetCloud()->IsEnabled());
    EXPECT_EQ(manager->GetCloud()->GetClientId(), "");
    // The later App of a name counts; one without a name is skipped.
    EXPECT_EQ(manager->GetApps(), (std::map<std::string, ProjectManager::AppConfigEntries>{
                                      {"a", {false, true}}, {"b", {false, true}}}));

    SetUp();
    auto cloud = std::make_shared<Velkor::Cloud::CloudClientStandIn>();
    manager->SetCloud(cloud);
    LogCapture cloudLog;
    ASSERT_EQ(Read(std::string(ROBOT) +
                   "<Environment><GroundPlate/><ModbusServer/>"
                   "<Cloud Active=\"1\" Credentials=\"x+y/z=\" ClientID=\"id\" RobotName=\"r\" RobotOwner=\"o\" "
                   "CameraWorkareaName=\"cam\"/></Environment>\n"),
              0);
    const auto cloudEntries = cloudLog.Take();
    // Active "1" gives enabled='false', because the cloud uses the boolean reader that needs the
    // word true. The other attributes are still passed on, and the absent camera environment is an
    // empty text.
    EXPECT_TRUE(LogCapture::Contains(cloudEntries, INFO,
                                     "Project: Cloud connection: enabled='false', clientID='id', robotName='r', "
                                     "robotOwner='o', cam environment='', cam workarea='cam'"));
    EXPECT_TRUE(LogCapture::Contains(cloudEntries, WARN,
                                     "Project: Line \"Apps\" not found in project file! Apps are disabled!"));
    // The characters +, / and = must arrive unchanged, or the credentials would no longer be the
    // text given in the file.
    EXPECT_EQ(cloud->GetEncryptedCredentials(), "x+y/z=");
    EXPECT_EQ(cloud->GetRobotOwner(), "o");
    EXPECT_EQ(cloud->GetCameraWorkarea(), "cam");
    EXPECT_FALSE(cloud->IsEnabled());
}

// Each failure: its log line, its reason, operation mode 1, the result, and
// a project that is never written.
TEST_F(ProjectReadTest, FailuresStopTheReading)
{
    // An empty path already means the path of the fixture, so "-" is used for the case of an empty
    // project file name.
    struct Case {
        std::string path;    // empty: the project path of the fixture
        std::string content; // written to that path unless empty
        int result;
        Velkor::Logging::LogLevel level;
        std::string line; // "<path>" stands for the full path
        std::string reason;
    };
    // Built once, before the SetUp calls in the loop. The expected lines therefore rely on tmp
    // keeping the same folder through them.
    const std::string full = (tmp / PROJECT).string();
    // The result alone does not identify a failure: 1 covers an empty name, a refused name and a
    // missing file, and 6 a missing Type in Robot as well as in ExternalAxis. The reason text
    // tells the last two apart by 9 and 10. Besides absolute paths, a relative one containing a
    // drive letter such as "c:" is refused.
    const std::vector<Case> cases = {
        {"-", "", 1, FATAL, "Project: empty project file name", "4 project file not found"},
        {"/etc/hostname", "", 1, ERROR, "Project: no or absolute path to project file given!",
         "4 invalid project file name"},
        {"Data/Projects/c:test.prj", "", 1, ERROR, "Project: no or absolute path to project file given!",
         "4 invalid project file name"},
        {"", "", 1, FATAL, "Project: Could not find project file " + full, "4 project file not found"},
        {"", "not xml <", 2, FATAL, "Project: Could not parse xml project file correctly: " + full,
         "5 .prj not valid"},
        {"", "<Other/>", 3, FATAL, "Project: Line \"ProjectFile\" not found in project file!",
         "6 .prj file not complete"},
        {"", ProjectText("<Info/>"), 4, FATAL, "Project: Line \"Robot\" not found in project file!",
         "7 .prj file not complete"},
        {"", ProjectText("<Robot Type=\"Robot\"/>"), 5, FATAL,
         "Project: Attribute \"Name\" not found in line Robot of project file!", "8 .prj file not complete"},
        {"", ProjectText("<Robot Name=\"Bot\"/>"), 6, FATAL,
         "Project: Attribute \"Type\" not found in line Robot of project file!", "9 .prj file not complete"},
        {"", ProjectText(std::string(ROBOT) + "<ExternalAxis Number=\"0\"/><DIOModule ID=\"40\"/>"), 6, FATAL,
         "Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
         "10 .prj file not complete"},
    };
    // The check after the loop looks at the master of the last case, so the ExternalAxis entry has
    // to remain the last in the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        // Makes sure no project file is there, which the "Could not find" case needs. Removing a
        // file that does not exist is no error for std::filesystem.
        std::filesystem::remove(ProjectPath());
        if (!c.content.empty())
            tmp.Write(PROJECT, c.content);
        // The replacement has to come after SetUp, which provides the manager for the cases that
        // use the normal path.
        if (!c.path.empty())
            manager = MakeManager(c.path == "-" ? "" : c.path);
        LogCapture log;
        // Calls the manager directly because the loop has already prepared the file, or
        // deliberately left it out. The checks here do not end the test, so one failing case does
        // not hide the others.
        EXPECT_EQ(manager->ReadProjectFile(master), c.result);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), c.level, c.line));
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reason);
        EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::SeriousFail);
        EXPECT_FALSE(manager->IsProjectRead());
        // Refused names are not turned into paths.
        if (!c.path.empty()) {
            EXPECT_EQ(manager->GetProjectFile(), c.path == "-" ? "" : c.path);
        }
    }
    // The reading stopped at the axis: no module after it was configured.
    EXPECT_EQ(master->m_protocol->GetDigitalIOModuleCount(), 0u);
}

// Needs no fixture: both functions under test are called without a manager or a master.
TEST(ProjectXmlTest, ErrorTextsAndIntAttributes)
{
    using Velkor::ProjectManager;
    // Starts with an old text to show that success returns true and also clears it.
    std::string text = "stale";
    EXPECT_TRUE(ProjectManager::TranslateXmlError(tinyxml2::XML_SUCCESS, text));
    EXPECT_EQ(text, "");
    // The depth error and XML_ERROR_COUNT, which is the number of codes and not an error itself,
    // stand for codes without a text of their own. They must still return false and give "unknown
    // error".
    const std::vector<std::pair<tinyxml2::XMLError, std::string>> errors = {
        {tinyxml2::XML_ERROR_FILE_NOT_FOUND, "file not found"},
        {tinyxml2::XML_ERROR_PARSING_CDATA, "error parsing data"},
        {tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, "mismatched element"},
        {tinyxml2::XML_NO_TEXT_NODE, "no text node"},
        {tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED, "unknown error"},
        {tinyxml2::XML_ERROR_COUNT, "unknown error"},
    };
    for (const auto& [error, expected] : errors) {
        EXPECT_FALSE(ProjectManager::TranslateXmlError(error, text));
        EXPECT_EQ(text, expected);
    }

    // The document owns its elements, so it has to live as long as the element pointer is used.
    tinyxml2::XMLDocument document;
    document.Parse("<E a=\"12\" b=\"x\" c=\"-3\"/>");
    const tinyxml2::XMLElement* element = document.FirstChildElement();
    EXPECT_EQ(Velkor::QueryIntAttribOrDefault(element, "a", 7), 12);
    // An attribute that is present but not a number gives the default, the same as a missing one.
    // The negative -3 below is an ordinary value and is returned as it is.
    EXPECT_EQ(Velkor::QueryIntAttribOrDefault(element, "b", 7), 7);
    EXPECT_EQ(Velkor::QueryIntAttribOrDefault(element, "c", 7), -3);
    EXPECT_EQ(Velkor::QueryIntAttribOrDefault(element, "missing", 7), 7);
    // A null element also gives the default, so callers can pass the result of a search for an
    // element that was not found.
    EXPECT_EQ(Velkor::QueryIntAttribOrDefault(nullptr, "a", 7), 7);
}

} // namespace
