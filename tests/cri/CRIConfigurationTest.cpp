// The robot and I/O configuration messages: a real connection to a six-axis
// robot master in simulation, its robot, project and tool files in a
// temporary "Data", read back after the changes.
#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConfigurationFixture.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "master/DOutTargetState.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"
#include "support/LogCapture.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using Velkor::DOutTargetState;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

// An ignored request leaves no trace at all, neither an answer nor a log line, whether its word is
// unknown or it is a set on a passive connection. Answers notices the silence through its probe,
// so no check has to wait for a timeout.
TEST_F(CRIConfigurationTest, UnknownWordsAndPassiveSetsAreIgnoredWhileTheFourOpenSetsAct)
{
    EXPECT_TRUE(Answers("GetFoo").empty());
    EXPECT_TRUE(log.Take().empty());

    connection->SetPassive(true);
    log.Take();
    EXPECT_TRUE(Answers("SetTool gripA true").empty());
    EXPECT_TRUE(Answers("SetDOutDefaults 1 0 2 0").empty());
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(StateSingleton::m_Instance.GetRobotGripperCopy(), "");

    // Get requests and SetBrake act on a passive connection.
    Send("SetBrake 3 200 -1");
    EXPECT_EQ(Reply(), "CONFIG Brake 3 200 -1");
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: Brake DOut set to "), 1);
    EXPECT_EQ(master->m_brakeDOut.load(), 3);
    EXPECT_EQ(master->m_brakeDelayMS.load(), 200);
    // The robot file is read directly, with no save by the test, so SetBrake must have written
    // channel and delay itself by the time it answers.
    const std::string robotFile = TempDir::Read(root / ROBOT_FILE);
    EXPECT_NE(robotFile.find("DOutChannel=\"3\""), std::string::npos) << robotFile;
    EXPECT_NE(robotFile.find("DelayMS=\"200\""), std::string::npos) << robotFile;
}

// Requests and their answers in order: each row runs on the state the rows
// before it left; an empty answer means nothing is sent.
TEST_F(CRIConfigurationTest, SetRequestsAnswerWithTheirSettingOrChangeNothing)
{
    master->m_ipo.m_StopOnError = false;
    root.Write("Data/Programs/ref.xml", "<Program/>");
    // The name out/passwd has neither .. nor a leading slash, yet through this link it leads out
    // of the programs folder. The check has to follow links to refuse it.
    std::filesystem::create_symlink("/etc", root / "Data/Programs/out");
    const std::string longName(600, 'p');
    // Some numbers are worth tracing. 4294967299 is 2^32 + 3 and would wrap to channel 3; it gives
    // -1, as does 70. A brake delay left out keeps its last value (100, later 50), while a missing
    // channel or third number becomes -1. In SetVBox abc reads as 0 and 1e3 as 1000, but inf or a
    // missing value refuses the whole message.
    const struct {
        std::string request;
        std::vector<std::string> answers;
    } rows[] = {
        { "SetBrake 70 100 5", { "CONFIG Brake -1 100 5" } },
        { "SetBrake 7", { "CONFIG Brake 7 100 -1" } },
        { "SetBrake 4294967299 50 2", { "CONFIG Brake -1 50 2" } },
        { "SetBrake", { "CONFIG Brake -1 50 -1" } },
        { "GetDOutDefaults", { "CONFIG DOutDefaults aaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaa "
                               "aaaaaaaaaaaaaaaa" } },
        { "SetDOutDefaults 1 0 2 0", { "CONFIG DOutDefaults 1 0 2 0" } },
        { "SetDOutDefaults 0x1 0 2", {} },
        { "SetDOutDefaults 0x1 0 2 zz", {} },
        { "SetDOutDefaults 0x5 0 3 0", { "CONFIG DOutDefaults 5 0 2 0" } },
        { "SetProgramDefaultState 1", { "CONFIG ProgramDefaultState 1" } },
        { "SetProgramDefaultState 7", {} },
        { "SetProgramDefaultState x", {} },
        { "SetProgramDefaultState 0", { "CONFIG ProgramDefaultState 0" } },
        { "GetReferencingProgram", { "CONFIG ReferencingProgram n/a false" } },
        { "SetReferencingProgram ref.xml TRUE", { "CONFIG ReferencingProgram ref.xml true" } },
        { "SetReferencingProgram ref.xml", { "CONFIG ReferencingProgram ref.xml false" } },
        { "SetReferencingProgram ../x.xml true", { "CONFIG ReferencingProgram ref.xml false" } },
        { "SetReferencingProgram /etc/passwd true", { "CONFIG ReferencingProgram ref.xml false" } },
        { "SetReferencingProgram out/passwd true", { "CONFIG ReferencingProgram ref.xml false" } },
        { "SetReferencingProgram " + longName + " true", { "CONFIG ReferencingProgram ref.xml false" } },
        { "SetReferencingProgram n/a true", { "CONFIG ReferencingProgram n/a true" } },
        { "SetGantryLength 1000 500 300", { "CONFIG GantryLength 1000.000000 500.000000 300.000000" } },
        { "SetGantryLength", { "CONFIG GantryLength 1000.000000 500.000000 300.000000" } },
        { "SetGantryLength 1 nan 3", {} },
        { "SetVBox true -100 100 -200 200 0 500", { "CONFIG VBox True -100 100 -200 200 0 500" } },
        { "SetVBox false -1 1 -2 2 0", {} },
        { "SetVBox false -1 1 -2 2 0 inf", {} },
        { "SetVBox FALSE -1 abc -2 2 0 1e3", { "CONFIG VBox False -1 0 -2 2 0 1000" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(Answers(row.request), row.answers);
    }

    // Each output takes two bits of the hex words: 00 is False, 01 True, 10 NoChange. The last
    // accepted message was 0x5 0 3 0. The 5 is 0101, so outputs 0 and 1 are True and output 2 is
    // False; the 3 is 11, which is no state, and becomes NoChange, answered as 2. Sixty-four
    // outputs need 128 bits, hence two words for reset and two for error.
    EXPECT_EQ(master->m_dOutOnReset[0].load(), DOutTargetState::True);
    EXPECT_EQ(master->m_dOutOnReset[1].load(), DOutTargetState::True);
    EXPECT_EQ(master->m_dOutOnReset[2].load(), DOutTargetState::False);
    EXPECT_EQ(master->m_dOutOnError[0].load(), DOutTargetState::NoChange);
    EXPECT_EQ(master->m_dOutOnError[63].load(), DOutTargetState::False);
    // The name n/a clears the program, but the flag sent along with it is still stored.
    EXPECT_EQ(master->GetReferencingProgram(), "");
    EXPECT_TRUE(master->m_runReferencingProgramAfterRefAll.load());
    EXPECT_EQ(master->GetVariableJoints(), (std::array<double, 3> { 1000, 500, 300 }));
    const Velkor::ProjectManager::GroundPlate plate = project->GetGroundPlate();
    EXPECT_EQ(plate, (Velkor::ProjectManager::GroundPlate { -500, 1350, -500, 850 }));

    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRI-Server: DOut defaults set"), 2);
    for (const char* line : {
             "CRI-Server: Setting referencing program \"ref.xml\", run after reference all: true",
             "CRI-Server: Changing virtual box configuration: active=true, x -100.000000 - 100.000000, y "
             "-200.000000 - 200.000000, z 0.000000 - 500.000000",
         })
        EXPECT_EQ(LogCapture::Count(entries, INFO, line), 1) << line;
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRI-Server: Program default state set to STOP"), 2);
    EXPECT_EQ(LogCapture::Count(entries, ERROR, "CRI-Server: Got gantry axis lengths message without parameters"), 1);
    // The total catches an ERROR line that no check above names, and the entries are printed
    // because a bare count wouldn't say which one was new.
    EXPECT_EQ(LogCapture::Texts(entries, ERROR).size(), 9u) << ::testing::PrintToString(entries);

    const std::string saved = SavedProject();
    EXPECT_NE(saved.find("DefaultState=\"0\""), std::string::npos) << saved;
}

// New limits show up in three places: the answer, the master's configuration kinematic and the
// robot file. The answer to GetAxes is compared as text before and after and must stay the same
// although the limits changed.
TEST_F(CRIConfigurationTest, KinematicLimitsGoToTheirSlotsWhileTheAxesMessageKeepsTheConnectionsCopy)
{
    const auto before = MasterLimits();
    Send("GetAxes");
    const std::string axesBefore = Reply();
    ASSERT_TRUE(axesBefore.starts_with("CONFIG Axes A1 ")) << axesBefore;

    // Seven pairs go to a six-axis robot. The answer repeats six of them, but the seventh is
    // stored too, in slot 6, while slot 7 stays at zero.
    Send("SetKinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5 -6 6 -7 7");
    EXPECT_EQ(Reply(), "CONFIG KinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5 -6 6");
    auto limits = MasterLimits();
    EXPECT_EQ(limits[5], (std::array<float, 2> { -6, 6 }));
    EXPECT_EQ(limits[6], (std::array<float, 2> { -7, 7 }));
    EXPECT_EQ(limits[7], (std::array<float, 2> { 0, 0 }));
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRI-Server: Setting kinematic limits, number of received values: "), 1);
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRI-Server: Kin limits axis 6: -7.000000 7.000000"), 1);
    EXPECT_NE(TempDir::Read(root / ROBOT_FILE).find("A6Max=\"6\""), std::string::npos);
    Send("GetAxes");
    EXPECT_EQ(Reply(), axesBefore);
    EXPECT_NE(before, limits);

    // Each row states the limits the master holds afterwards. Pairs not sent become 0 0, and a
    // lone value at the end, 99 in the second row, is dropped. Fewer than two values or a nan
    // refuses the message, and the limits of the row before remain. The last row shows answers
    // rounded to five digits, 123456.7 to 1.2346e+05, while the master keeps the float unrounded.
    const struct {
        std::string request;
        std::vector<std::string> answers;
        std::array<float, 2> joint1, joint2;
    } rows[] = {
        { "SetKinematicLimits -10 10 -20 20", { "CONFIG KinematicLimits -10 10 -20 20 0 0 0 0 0 0 0 0" },
          { -10, 10 }, { -20, 20 } },
        { "SetKinematicLimits -11 11 -21 21 99", { "CONFIG KinematicLimits -11 11 -21 21 0 0 0 0 0 0 0 0" },
          { -11, 11 }, { -21, 21 } },
        { "SetKinematicLimits -12 12", { "CONFIG KinematicLimits -12 12 0 0 0 0 0 0 0 0 0 0" }, { -12, 12 }, { 0, 0 } },
        { "SetKinematicLimits 5", {}, { -12, 12 }, { 0, 0 } },
        { "SetKinematicLimits", {}, { -12, 12 }, { 0, 0 } },
        { "SetKinematicLimits -1 1 nan 2", {}, { -12, 12 }, { 0, 0 } },
        { "SetKinematicLimits -0.000012345 123456.7", { "CONFIG KinematicLimits -1.2345e-05 1.2346e+05 0 0 0 0 0 0 0 "
                                                        "0 0 0" },
          { -1.2345e-05f, 123456.7f }, { 0, 0 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(Answers(row.request), row.answers);
        limits = MasterLimits();
        EXPECT_EQ(limits[0], row.joint1);
        EXPECT_EQ(limits[1], row.joint2);
    }
}

TEST_F(CRIConfigurationTest, DIOModulesAndSignalNames)
{
    // This goes through Send because Answers would take the CONFIG DIOModules answer for its
    // probe's and leave it out. The 0 ends the list, so module 18 is not configured and the count
    // is 1.
    Send("SetDIOModules 17 0 18");
    const std::string answer = Reply();
    EXPECT_TRUE(answer.starts_with("CONFIG DIOModules 1 MODULE 17 ")) << answer;
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: DIO module configuration changed, 1 modules, IDs: 17 (0x11)"),
              1);
    EXPECT_EQ(master->m_protocol->GetDigitalIOModuleCount(), 1u);
    Send("SetDIOModules");
    EXPECT_EQ(Reply(), "CONFIG DIOModules 0");
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: DIO module configuration changed, 0 modules"), 1);

    // Names are quoted and a quote inside one is escaped. The answer holds 64 names, so the 62 not
    // sent come back as empty pairs of quotes. The project manager stores the name without the
    // backslash.
    Send(R"(SetInputNames "a" "b\"c")");
    std::string expected = R"(CONFIG InputNames "a" "b\"c")";
    for (int i = 2; i < 64; ++i)
        expected += " \"\"";
    EXPECT_EQ(Reply(), expected);
    EXPECT_EQ(project->GetInputNames()[1], "b\"c");
    Send("SetInputNames");
    std::string empty = "CONFIG InputNames";
    for (int i = 0; i < 64; ++i)
        empty += " \"\"";
    EXPECT_EQ(Reply(), empty);
    Send(R"(SetGSigNames "g1")");
    const std::string signals = Reply();
    // Counting quotes stands in for counting names: 200 quotes are 100 signal names.
    EXPECT_EQ(std::count(signals.begin(), signals.end(), '"'), 200) << signals;

    project.reset();
    EXPECT_TRUE(Answers("GetInputNames").empty());
    EXPECT_TRUE(Answers("SetOutputNames \"x\"").empty());
}

TEST_F(CRIConfigurationTest, ToolNamesAreToolFilesInsideTheToolsFolder)
{
    // This file and the link to it give a name that looks as if it were inside the tools folder
    // but points elsewhere; the loop below expects it to be refused.
    root.Write("Data/secret", "<Tool/>");
    std::filesystem::create_symlink(root / "Data/secret", root / "Data/Tools/link");
    EXPECT_EQ(Answers("GetTool"), (std::vector<std::string> { "CONFIG Tool none false" }));

    EXPECT_EQ(Answers("SetTool gripA true"), (std::vector<std::string> { "CONFIG Tool gripA true" }));
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: Changing tool to 'gripA'"), 1);
    EXPECT_EQ(StateSingleton::m_Instance.GetRobotGripperCopy(), "gripA");
    EXPECT_NE(SavedProject().find("Tool=\"gripA\""), std::string::npos);

    // Only the second word changes, so the answer shows the new flag, but the tool itself isn't
    // changed again and the line is not logged.
    EXPECT_EQ(Answers("SetTool gripA false"), (std::vector<std::string> { "CONFIG Tool gripA false" }));
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: Changing tool to 'gripA'"), 0);

    // Even ../Tools/gripA, which leads to an existing tool, is refused, so the form of the name
    // counts and not only whether a file is found. The client gets the error first and then the
    // setting still in force.
    for (const std::string name : { "missing", "../Tools/gripA", "/etc/passwd", "link" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Answers("SetTool " + name + " true"),
                  (std::vector<std::string> { "CONFIGERROR Tool invalid_file", "CONFIG Tool gripA true" }));
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
                  (std::vector<std::string> { "CRI-Server: Tool configuration file '" + name + "' does not exist" }));
    }
    EXPECT_EQ(Answers("SetTool none"), (std::vector<std::string> { "CONFIG Tool none false" }));
    EXPECT_EQ(StateSingleton::m_Instance.GetRobotGripperCopy(), "");
}

TEST_F(CRIConfigurationTest, ExternalAxesAreReplacedClearedOrRefusedWhole)
{
    const std::string axis = " na independent velocity 40 2.5 -100 200 50 100 300 ";
    const std::string tail = " 5 1 0";
    EXPECT_EQ(Answers("GetExternalAxes2"), (std::vector<std::string> { "CONFIG ExternalAxis 0 0" }));

    // A message that starts with 0 begins the list anew, so sending it again replaces the axis.
    // The angle -90 is stored as 270, and the axis with number 0 appears as E1 with its ID 40.
    const std::vector<std::string> set = Answers("SetExternalAxis 0 0" + axis + "-90" + tail);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set[0].starts_with("CONFIG Axes A1 ")) << set[0];
    EXPECT_NE(set[0].find(" E1 40 "), std::string::npos) << set[0];
    EXPECT_EQ(Answers("GetExternalAxes2"),
              (std::vector<std::string> { "CONFIG ExternalAxis 1 0 na Independent Velocity 40 2.5 -100 200 50 100 "
                                          "300 270 5 1 0" }));
    EXPECT_NE(SavedProject().find("<ExternalAxis"), std::string::npos);

    // Stored angles are quarter turns. 100 comes down to 90 and 200 to 180, 359 goes to 270 and
    // not up to a full turn, and 1e30, far beyond an int, also ends at 270.
    const struct {
        const char* angle;
        int stored;
    } angles[] = { { "100", 90 }, { "359", 270 }, { "1e30", 270 }, { "0", 0 }, { "200", 180 } };
    for (const auto& a : angles) {
        SCOPED_TRACE(a.angle);
        EXPECT_EQ(Answers("SetExternalAxis 0 0" + axis + a.angle + tail).size(), 1u);
        EXPECT_EQ(master->GetExternalAxis(0).DirectionAngleToY, a.stored);
    }

    log.Take();
    const std::string longType(300, 't');
    // The refusals cover a negative first number, an axis number of 5, a nan, a type of 300
    // characters and a message that stops after one number. The axis set before must survive each
    // of them, so the count stays 1.
    for (const std::string& refused : {
             "SetExternalAxis -1 0" + axis + "0" + tail,
             "SetExternalAxis 0 5" + axis + "0" + tail,
             "SetExternalAxis 0 0" + axis + "0 5 nan 0",
             "SetExternalAxis 0 0 " + longType + " independent velocity 40 2.5 -100 200 50 100 300 0" + tail,
             std::string("SetExternalAxis 0"),
         }) {
        SCOPED_TRACE(refused);
        EXPECT_TRUE(Answers(refused).empty());
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
                  (std::vector<std::string> { "CRI-Server: Invalid SetExternalAxis message" }));
        EXPECT_EQ(master->GetExternalAxisCount(), 1);
    }

    // The error doesn't refuse the message: the axis is still stored, with drive.xml as its type,
    // and the request is answered.
    EXPECT_EQ(Answers("SetExternalAxis 0 0 drive.xml dependent position 41 1 -1 1 1 1 1 0 0 1 0").size(), 1u);
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              (std::vector<std::string> { "CRI-Server: Configuration file for external axis is not supported anymore" }));
    EXPECT_EQ(master->GetExternalAxis(0).Type, "drive.xml");

    // Two numbers without further fields clear the list. An answer comes only if there was
    // something to clear; the same message on an empty list is silent.
    EXPECT_EQ(Answers("SetExternalAxis 0 0").size(), 1u);
    EXPECT_EQ(LogCapture::Count(log.Take(), INFO, "CRI-Server: Clearing external axes"), 1);
    EXPECT_EQ(master->GetExternalAxisCount(), 0);
    EXPECT_TRUE(Answers("SetExternalAxis 0 0").empty());
}

// Every external axis goes by its number: in the protocol's slot, in "CONFIG
// Axes", in "CONFIG ExternalAxis" and in the saved project, which brings it
// back under the same number. An axis the protocol refuses gets CMDERROR and
// is neither kept nor saved.
TEST_F(CRIConfigurationTest, ExternalAxesAreAddressedByTheirNumber)
{
    const auto axis = [](int id) { return " na independent position " + std::to_string(id) + " 2.5 -100 200 50 100 300 0 5 1 0"; };
    const auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };

    // Numbers count from 0 and names from 1, so number 1 is E2. The slot before it stays empty;
    // the axis isn't moved up to E1.
    std::vector<std::string> set = Answers("SetExternalAxis 0 1" + axis(40));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(has(set[0], " E2 40 ") && !has(set[0], " E1 ")) << set[0];
    EXPECT_EQ(Answers("GetExternalAxes2"),
              (std::vector<std::string> { "CONFIG ExternalAxis 1 1 na Independent Position 40 2.5 -100 200 50 100 300 0 "
                                          "5 1 0" }));
    EXPECT_TRUE(has(SavedProject(), "Number=\"1\" ID=\"40\""));

    // E1 and E3: the second message keeps the first axis.
    Answers("SetExternalAxis 0 0" + axis(41));
    set = Answers("SetExternalAxis 1 2" + axis(42));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(has(set[0], " E1 41 ") && has(set[0], " E3 42 ") && !has(set[0], " E2 ")) << set[0];
    const std::vector<std::string> listed = Answers("GetExternalAxes2");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].starts_with("CONFIG ExternalAxis 2 0 na Independent Position 41 ")) << listed[0];
    EXPECT_TRUE(listed[1].starts_with("CONFIG ExternalAxis 2 2 na Independent Position 42 ")) << listed[1];

    // E2 on E1's identifier: refused as a whole.
    log.Take();
    set = Answers("SetExternalAxis 2 1" + axis(41));
    // The 7 in CMDERROR is the number that Send puts behind CRISTART, and 0x29 is 41, the ID E1
    // already has. The usual axes answer still follows and shows both older axes.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0], "CMDERROR 7 Simulation: CAN ID 0x29 of External Joint 1 is already used by external axis E1");
    EXPECT_TRUE(has(set[1], " E1 41 ") && has(set[1], " E3 42 ") && !has(set[1], " E2 ")) << set[1];
    EXPECT_FALSE(master->IsExternalAxisDefined(1));
    const std::string saved = SavedProject();
    EXPECT_TRUE(has(saved, "Number=\"0\" ID=\"41\"") && has(saved, "Number=\"2\" ID=\"42\"")) << saved;
    EXPECT_FALSE(has(saved, "Number=\"1\"")) << saved;

    // Read back: the same axes under the same numbers.
    auto again = std::make_shared<Velkor::RobotMaster>(0, true);
    // A fresh master loads the file SavedProject has just written, so it can know the axes only
    // from there. Number 1 stays undefined between 0 and 2, which shows that loading doesn't close
    // the gap.
    ASSERT_EQ(0, Velkor::ProjectManager("Data/Projects/robot.prj").ReadProjectFile(again));
    EXPECT_TRUE(again->IsExternalAxisDefined(0));
    EXPECT_FALSE(again->IsExternalAxisDefined(1));
    ASSERT_TRUE(again->IsExternalAxisDefined(2));
    EXPECT_EQ(again->GetExternalAxis(2).ID, 42);
    ASSERT_NE(again->m_protocol->FindExternalAxis(2), nullptr);
    EXPECT_EQ(again->m_protocol->FindExternalAxis(2)->m_ExternalNumber, 2);
}

TEST_F(CRIConfigurationTest, WithoutProtocolOrKinematicTheirRequestsChangeNothing)
{
    auto protocol = std::move(master->m_protocol);
    EXPECT_TRUE(Answers("GetAxes").empty());
    // GetDIOModules is the probe itself and Answers would leave its answer out, so it is sent by
    // hand. That it is answered even without a protocol, with a count of 0, is also what lets
    // Answers finish in this state.
    Send("GetDIOModules");
    EXPECT_EQ(Reply(), "CONFIG DIOModules 0");
    EXPECT_EQ(Answers("SetDIOModules 17"), (std::vector<std::string> {}));
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR).size(), 1u);
    master->m_protocol = std::move(protocol);

    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> configuration;
    {
        // The pointers are moved under the mutex that guards them. The block ends before a request
        // is sent: a handler needing the mutex, while this thread held it and waited for the
        // answer, would stall both.
        const std::lock_guard lock(master->m_kinematicMutex);
        kinematic = std::move(master->m_kinematic);
        configuration = std::move(master->m_configKinematic);
    }
    for (const char* request : { "GetKinematicLimits", "GetVBox" })
        EXPECT_TRUE(Answers(request).empty()) << request;
    for (const char* request : { "SetKinematicLimits 1 2", "SetVBox true 1 2 3 4 5 6",
                                 "SetExternalAxis 0 0 na independent velocity 40 2.5 -100 200 50 100 300 0 5 1 0" }) {
        EXPECT_TRUE(Answers(request).empty()) << request;
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR).size(), 1u) << request;
    }
    EXPECT_EQ(master->GetExternalAxisCount(), 0);
    const std::lock_guard lock(master->m_kinematicMutex);
    master->m_kinematic = std::move(kinematic);
    master->m_configKinematic = std::move(configuration);
}

// Box changes from a client never make the cycle wait, and it never sees a
// box half written: each reaches the cycle's kinematic and every planning
// copy whole, at a tick boundary.
TEST_F(CRIConfigurationTest, VirtualBoxChangesWhileTheCycleRuns)
{
    std::atomic<bool> running { true };
    std::atomic<int> ticks { 0 };
    std::thread cycle([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        while (running.load()) {
            master->tick();
            ticks.fetch_add(1);
        }
        Velkor::Programs::CycleThread::SetCurrent(false);
    });
    // The box grows by one each round, so the last value is 50. The loop uses EXPECT and break,
    // since an ASSERT would leave the test with the cycle's thread unjoined, and destroying a
    // joinable std::thread terminates the process.
    for (int i = 1; i <= 50; ++i) {
        Send("SetVBox true -" + std::to_string(i) + " " + std::to_string(i) + " -200 200 0 500");
        const std::string reply = Reply();
        EXPECT_EQ(reply, "CONFIG VBox True -" + std::to_string(i) + " " + std::to_string(i) + " -200 200 0 500");
        if (HasFailure())
            break; // the cycle's thread is ended below either way
    }
    // An answer doesn't mean that the cycle has taken the box yet. The thread must keep ticking
    // until nothing is pending, because once it stops no tick would hand over the last box.
    EXPECT_TRUE(WaitUntil([&] { return ticks.load() > 0 && !master->m_kinematicHandOver.Pending(); }));
    running = false;
    cycle.join();
    // With the cycle's thread joined, its objects can be read here without a race. All five
    // kinematics must hold the last box, since a copy left behind would go on with an older one.
    EXPECT_EQ(master->m_kinematic->virtualBoxMax.x, 50.0f);
    EXPECT_EQ(master->m_moveToIpo.m_PathGenerator->kinematic->virtualBoxMax.x, 50.0f);
    EXPECT_EQ(master->m_ipo.m_PathGenerator->kinematic->virtualBoxMax.x, 50.0f);
    EXPECT_EQ(master->m_memoryKinematic->virtualBoxMax.x, 50.0f);
    EXPECT_EQ(master->m_solveKinematic->virtualBoxMax.x, 50.0f);
}

} // namespace
} // namespace VelkorTest
