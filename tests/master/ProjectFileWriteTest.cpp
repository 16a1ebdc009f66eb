// Writing the project file back: what each section writes, where new
// elements go, and what a rewrite leaves exactly as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "support/LogCapture.h"
#include "ProjectTestSupport.h"

namespace {

using namespace VelkorTest;
using tinyxml2::XMLElement;
using Velkor::StateSingleton;
using Velkor::Logging::INFO;

using ProjectWriteTest = ProjectTest;

// Attribute names of an element, in order.
std::vector<std::string> AttributeNames(const XMLElement* element)
{
    // The element is dereferenced without a check, so a missing section ends in a crash here and
    // not in a failed comparison. Callers pass only elements they expect to exist.
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        names.emplace_back(a->Name());
    return names;
}

// Looks up an attribute so that a failed comparison stays readable. A null element and an absent
// attribute both give "(none)", while an attribute that is present but empty gives "", so a test
// can tell "not written" from "written empty".
std::string Attribute(const XMLElement* element, const char* name)
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    return value != nullptr ? value : "(none)";
}

// Reads a project that mixes sections the writer handles with ones it does not, saves it once and
// compares the parsed trees from before and after. Two more saves then check that the file
// settles.
TEST_F(ProjectWriteTest, ARewriteKeepsWhatItDoesNotWrite)
{
    // The texts are chosen to be easy to damage: two spaces inside Homepos, an escaped ampersand,
    // mixed text and child elements, a nested comment and an attribute named Extra. Index 0 is the
    // Robot element, which is checked attribute by attribute below; the other three must come back
    // whole.
    const std::string kept[] = {
        "<Robot Name=\"Bot\" Type=\"Robot\" Tool=\"Gripper\" Homepos=\"1 2  3\"/>",
        "<PLCInterfaceRefSequence JointToRef0=\"1\" RefDelay0=\"2\" Extra=\"x\"/>",
        "<OperationModes Active=\"true\" ManualMaxVelMMPerSec=\"100\" DInOpModeAuto=\"4\" "
        "DInEnableMotionInManualMode=\"5\"/>",
        "<Custom a=\"1\"><Inner b=\"&amp;2\">text</Inner><!-- note --></Custom>",
    };
    // The order matters for the position check further down: Custom stands between Info and Robot,
    // and Later stands last, so a writer that regrouped the elements would be noticed.
    ASSERT_EQ(Read("<Info Name=\"Cell\" Author=\"Ann\"/>\n" + kept[3] + "\n" + kept[0] +
                   "\n<PLCInterface Active=\"false\"/>\n<PLCInterfaceIn EnableNumber=\"2\"/>\n" + kept[1] + "\n" +
                   kept[2] + "\n<Later/>\n"),
              0);
    // Parsed before the save, because the save replaces the file and nothing else in the test
    // holds the old tree.
    const auto before = Saved();
    LogCapture log;
    Save();
    EXPECT_TRUE(
        LogCapture::Contains(log.Take(), INFO, "ProjectManager: Project file " + ProjectPath().string() + " updated"));

    const auto after = Saved();
    const XMLElement* root = after->FirstChildElement("ProjectFile");
    // Both sides are printed from parsed elements, so only content, attribute order and nesting
    // count, not the line breaks between the elements in the file.
    for (const char* name : {"Custom", "PLCInterfaceRefSequence", "OperationModes", "Later"})
        EXPECT_EQ(Print(root->FirstChildElement(name)),
                  Print(before->FirstChildElement("ProjectFile")->FirstChildElement(name)))
            << name;
    // Robot is compared by single attributes and not as printed text, so the check does not depend
    // on attributes a save may add or on their order.
    const XMLElement* robot = root->FirstChildElement("Robot");
    EXPECT_EQ(Attribute(robot, "Name"), "Bot");
    EXPECT_EQ(Attribute(robot, "Type"), "Robot");
    EXPECT_EQ(Attribute(robot, "Homepos"), "1 2  3");
    EXPECT_EQ(Attribute(robot, "Tool"), "Gripper");
    EXPECT_EQ(Attribute(root->FirstChildElement("Info"), "Author"), "Ann");
    // Existing elements stay where they are; new ones follow the one handled before them.
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"Info", "Custom", "Robot", "Program", "VirtualBox",
                                                          "PLCInterface", "PLCInterfaceIn", "PLCInterfaceOut",
                                                          "Referencing", "PLCInterfaceRefSequence", "OperationModes",
                                                          "Later", "Cameras", "Environment", "Apps"}));
    // This value came from the file, so a section that gets its missing attributes filled in must
    // still keep the ones it had.
    EXPECT_EQ(Attribute(root->FirstChildElement("PLCInterfaceIn"), "EnableNumber"), "2");
    // The outputs the file did not have are written unused.
    EXPECT_EQ(Print(root->FirstChildElement("PLCInterfaceOut")),
              "<PLCInterfaceOut NoFaultNumber=\"-1\" FaultNumber=\"-1\" ProgramRunningNumber=\"-1\" "
              "ProgramNotRunningNumber=\"-1\" RobotIsReferenced=\"-1\" MissionRunningNumber=\"-1\"/>\n");

    // Cameras go to the end at every save; from then on a save changes nothing.
    Save();
    // The text after the second save is the baseline, not the one after the first. The first save
    // leaves Cameras, Environment, Apps at the end; the second moves Cameras behind Apps; only
    // from there can a third save give the same text.
    const std::string second = ProjectFileText();
    Save();
    EXPECT_EQ(ProjectFileText(), second);
}

// With only a Robot element in the file, everything else in the output comes from defaults or from
// the state set below. This pins the full set of sections, their order and their default values.
TEST_F(ProjectWriteTest, NewSectionsOfAMinimalFile)
{
    ASSERT_EQ(Read("<Robot Name=\"Bot\" Type=\"Robot\"/>\n"), 0);
    // 55.5 has an exact binary form, so it prints as "55.5" and can be compared for equality after
    // it has been read back at the end of the test.
    master->m_override = 55.5f;
    master->m_ipo.m_ReplayMode = Velkor::Programs::IPO::REPEAT;
    // The file names no tool, so the Tool attribute checked below can only come from this shared
    // state.
    StateSingleton::m_Instance.SetRobotGripper("Claw");
    LogCapture log;
    Save();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "ProjectManager: No robot program file set"));
    const auto saved = Saved();
    const XMLElement* root = saved->FirstChildElement("ProjectFile");
    // Info comes out ahead of Robot although the file began with Robot; the remaining sections
    // follow Robot in the order in which the writer handles them.
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"Info", "Robot", "Program", "VirtualBox", "PLCInterface",
                                                          "PLCInterfaceIn", "PLCInterfaceOut", "Referencing",
                                                          "Cameras", "Environment", "Apps"}));
    // Comparing the printed element pins attribute order and spelling too. The spelling differs
    // between sections: Program and VirtualBox use "True" and "False", Referencing uses "true" and
    // "false".
    EXPECT_EQ(Print(root->FirstChildElement("Program")),
              "<Program File=\"\" Override=\"55.5\" Repeat=\"True\" DefaultState=\"1\" FileLogic=\"\"/>\n");
    EXPECT_EQ(Attribute(root->FirstChildElement("Robot"), "Tool"), "Claw");
    EXPECT_EQ(Print(root->FirstChildElement("VirtualBox")),
              "<VirtualBox active=\"False\" xMin=\"0\" xMax=\"0\" yMin=\"0\" yMax=\"0\" zMin=\"0\" zMax=\"0\"/>\n");
    // Only names and order are compared here; the values of the inputs are left open.
    EXPECT_EQ(AttributeNames(root->FirstChildElement("PLCInterfaceIn")),
              (std::vector<std::string>{"EnableNumber", "PlayNumber", "PauseNumber", "AltStartNumber",
                                        "AltStopNumber", "RequestReferenceNumber", "ShutdownNumber",
                                        "AddJointNumber", "AddLinearNumber", "StartMissionNumber"}));
    EXPECT_EQ(AttributeNames(root->FirstChildElement("PLCInterfaceOut")),
              (std::vector<std::string>{"NoFaultNumber", "FaultNumber", "ProgramRunningNumber",
                                        "ProgramNotRunningNumber", "RobotIsReferenced", "MissionRunningNumber"}));
    EXPECT_EQ(Print(root->FirstChildElement("Referencing")),
              "<Referencing ResetBeforeRefAll=\"true\" Program=\"\" ProgramAfterRefAll=\"false\"/>\n");
    EXPECT_EQ(ChildNames(root->FirstChildElement("Environment")),
              (std::vector<std::string>{"GroundPlate", "ModbusServer", "Cloud"}));
    EXPECT_EQ(Print(root->FirstChildElement("Environment")->FirstChildElement("ModbusServer")),
              "<ModbusServer Active=\"False\" Port=\"502\" MaxConnections=\"5\"/>\n");

    // The saved file reads again.
    SetUp();
    // The text is fetched after SetUp has run again, so this reads what the save left on disk. The
    // result 0 means the writer produced nothing that its own reader rejects.
    EXPECT_EQ(ReadText(ProjectFileText()), 0);
    EXPECT_EQ(manager->m_overridePercent, 55.5f);
    EXPECT_TRUE(manager->m_programRepeat);
}

// Covers elements that occur several times. Each run is read into the manager and written again,
// which can normalise, add, drop or move single elements, while neighbours the writer does not
// handle have to stay.
TEST_F(ProjectWriteTest, RunsAreRewrittenInPlace)
{
    // Attributes are left out, put in an unusual order or spelled in lower case on purpose, so
    // that defaults and normalised spelling show up in the output. The third trigger has no name,
    // and the second output has none either.
    ASSERT_EQ(Read(std::string(ROBOT) +
                   "<VirtualBox active=\"true\" xMin=\"-1.5\" xMax=\"2\" yMin=\"-3\" yMax=\"4\" zMin=\"0.1\" "
                   "zMax=\"600\"/>\n"
                   "<DIOModule ID=\"40\"/>\n"
                   "<DOut Number=\"3\" Name=\"lamp\"/><DOut Number=\"7\" ResetState=\"true\"/>\n"
                   "<DIn Number=\"2\" Name=\"door\"/>\n"
                   "<PLCTrigger DIn=\"4\" GSig=\"2\" Type=\"Program\" Name=\"both.xml\"/>\n"
                   "<PLCTrigger GSig=\"9\" Type=\"mission\" Name=\"m.xml\"/>\n"
                   "<PLCTrigger DIn=\"1\" Type=\"program\"/>\n"
                   "<ExternalAxis Type=\"Rail\" Number=\"0\" VelMax=\"50\" Max=\"1200.25\"/>\n"
                   "<ExternalAxis Type=\"Turn\" Number=\"1\" ID=\"113\" MotionMode=\"velocity\" Kinematic=\"Independent\"/>\n"
                   "<Environment><InteractionElements GripperButton=\"false\"/><Other/>"
                   "<GlobalSignals Number=\"5\" Name=\"five\"/></Environment>\n"),
              0);
    // The index in the list is the signal number and an empty name writes no element, so this
    // gives the numbers 0 and 2. The signal 5 from the file lies beyond the three names and
    // disappears.
    manager->SetGSigNames({"zero", "", "two"});
    manager->SetShowGripperButtons(true);
    Save();
    const auto saved = Saved();
    const XMLElement* root = saved->FirstChildElement("ProjectFile");
    // The two axes stood behind the triggers in the file and come out right after VirtualBox.
    // Three triggers went in and two come out.
    EXPECT_EQ(ChildNames(root),
              (std::vector<std::string>{"Info", "Robot", "Program", "VirtualBox", "ExternalAxis", "ExternalAxis",
                                        "DIOModule", "DOut", "DOut", "DIn", "PLCInterface", "PLCInterfaceIn",
                                        "PLCInterfaceOut", "PLCTrigger", "PLCTrigger", "Referencing", "Environment",
                                        "Cameras", "Apps"}));
    // The limits must come back as they were typed. A 0.1 widened from float and printed with all
    // its digits would fail here.
    EXPECT_EQ(Print(root->FirstChildElement("VirtualBox")),
              "<VirtualBox active=\"True\" xMin=\"-1.5\" xMax=\"2\" yMin=\"-3\" yMax=\"4\" zMin=\"0.1\" "
              "zMax=\"600\"/>\n");
    const XMLElement* axis = root->FirstChildElement("ExternalAxis");
    EXPECT_EQ(AttributeNames(axis),
              (std::vector<std::string>{"Type", "Kinematic", "Number", "ID", "MotionMode", "GearScale", "Min", "Max",
                                        "VelMax", "Acc", "AccInc", "DirectionAngleToY", "lz0", "Dir", "Offset"}));
    // Number, VelMax and Max come from the file and the rest are defaults, such as Min -1000 and
    // Dir 1. The attributes appear in the writer's order, with Max before VelMax although the file
    // had them the other way round.
    EXPECT_EQ(Print(axis), "<ExternalAxis Type=\"Rail\" Kinematic=\"Dependent\" Number=\"0\" ID=\"0\" "
                           "MotionMode=\"Position\" GearScale=\"0\" Min=\"-1000\" Max=\"1200.25\" VelMax=\"50\" "
                           "Acc=\"0\" AccInc=\"0\" DirectionAngleToY=\"0\" lz0=\"0\" Dir=\"1\" Offset=\"0\"/>\n");
    // The file said "velocity": reading ignores the case here, and writing uses one fixed
    // spelling.
    EXPECT_EQ(Attribute(axis->NextSiblingElement(), "MotionMode"), "Velocity");
    EXPECT_EQ(Attribute(axis->NextSiblingElement(), "Kinematic"), "Independent");
    EXPECT_EQ(Print(root->FirstChildElement("DIOModule")), "<DIOModule ID=\"40\"/>\n");

    const XMLElement* out = root->FirstChildElement("DOut");
    // An output without a ResetState is written as NoChange, which keeps "not set" apart from an
    // explicit true or false.
    EXPECT_EQ(Print(out), "<DOut Number=\"3\" Name=\"lamp\" ResetState=\"NoChange\" ErrorState=\"NoChange\"/>\n");
    EXPECT_EQ(Print(out->NextSiblingElement()),
              "<DOut Number=\"7\" Name=\"\" ResetState=\"True\" ErrorState=\"NoChange\"/>\n");
    EXPECT_EQ(Print(root->FirstChildElement("DIn")), "<DIn Number=\"2\" Name=\"door\"/>\n");

    // Triggers without a program are not written.
    const XMLElement* trigger = root->FirstChildElement("PLCTrigger");
    // The file gave this trigger both DIn 4 and GSig 2. It comes back inactive, with DIn -1 and
    // without a GSig.
    EXPECT_EQ(Print(trigger), "<PLCTrigger Active=\"False\" DIn=\"-1\" Type=\"Program\" Name=\"both.xml\"/>\n");
    // A trigger with only a GSig stays active and gets no DIn attribute; its type is written with
    // a capital letter.
    EXPECT_EQ(Print(trigger->NextSiblingElement()),
              "<PLCTrigger Active=\"True\" GSig=\"9\" Type=\"Mission\" Name=\"m.xml\"/>\n");

    // Signals go after InteractionElements, in number order; the rest of Environment stays.
    const XMLElement* environment = root->FirstChildElement("Environment");
    EXPECT_EQ(ChildNames(environment), (std::vector<std::string>{"InteractionElements", "GlobalSignals",
                                                                 "GlobalSignals", "Other", "GroundPlate",
                                                                 "ModbusServer", "Cloud"}));
    EXPECT_EQ(Print(environment->FirstChildElement("GlobalSignals")),
              "<GlobalSignals Number=\"0\" Name=\"zero\"/>\n");
    EXPECT_EQ(Attribute(environment->FirstChildElement("InteractionElements"), "GripperButton"), "True");

    // The DIO modules of the protocol are walked with the existing elements.
    master->m_protocol->SetDIOModules({40, 41, 42});
    // One module element exists and three modules are now known, so this save has to reuse the
    // first and add two.
    Save();
    const auto modules = Saved();
    EXPECT_EQ(ChildNames(modules->FirstChildElement("ProjectFile")).at(6), "DIOModule");
    std::vector<std::string> ids;
    // Asking for the next sibling by name skips other elements, so a module that landed outside
    // the run would still be collected.
    for (const XMLElement* e = modules->FirstChildElement("ProjectFile")->FirstChildElement("DIOModule");
         e != nullptr; e = e->NextSiblingElement("DIOModule"))
        ids.push_back(Attribute(e, "ID"));
    EXPECT_EQ(ids, (std::vector<std::string>{"40", "41", "42"}));
    // An empty module list has to remove the elements of the earlier save, not leave them as they
    // are.
    master->m_protocol->SetDIOModules({});
    Save();
    EXPECT_EQ(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("DIOModule"), nullptr);
}

// Covers settings changed through the manager's setters, and sections whose content has to pass
// from the file through the manager and back.
TEST_F(ProjectWriteTest, SettingsOfTheClientsAndTheStandIns)
{
    // The nested Pose and the comment would be lost if the cameras were rebuilt from a type and a
    // name alone.
    const std::string cameras =
        "<Cameras><HwCamera Type=\"Simulated\" Name=\"cam1\"><Pose x=\"1\"/></HwCamera><!-- c --></Cameras>";
    // The flags are spelled "true", "TRUE" and "1" to show that each is read as on. The apps are
    // out of alphabetical order and one is disabled, which the check at the end relies on.
    ASSERT_EQ(Read(std::string(ROBOT) + cameras +
                   "\n<Environment><ModbusServer Active=\"true\" Port=\"1502\" MaxConnections=\"3\"/>"
                   "<Cloud Active=\"TRUE\" Credentials=\"enc==\" ClientID=\"id\" RobotName=\"r\" RobotOwner=\"o\" "
                   "CameraEnvironmentName=\"e\"/></Environment>\n"
                   "<Apps><App Name=\"b\" Enabled=\"1\" Splitscreen=\"1\"/><App Name=\"a\" Enabled=\"true\"/>"
                   "<App Name=\"off\" Enabled=\"false\"/></Apps>\n"),
              0);
    // Print returns a string, so the text outlives the temporary document it was taken from.
    const std::string camerasBefore = Print(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("Cameras"));
    LogCapture log;
    // The corners are given with the larger value first. They are sorted before they are logged
    // and stored, so 500 and -500 become xMin -500 and xMax 500.
    manager->SetGroundPlate(500, -500, 300, -300);
    manager->SetRobotName("Cell 7");
    manager->SetConfigAuthor("Bea");
    // The whole list is compared, so an extra INFO line from a setter would fail as well.
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{
                                   "Setting ground plate size: x: -500.000000 - 500.000000, y: -300.000000 - 300.000000",
                                   "Changing robot name to \"Cell 7\"",
                                   "Changing configuration author to \"Bea\"",
                               }));
    // The setters have queued a save, and passing true writes it without waiting for the quiet
    // time.
    manager->UpdateConfiguration(master, true);

    const auto saved = Saved();
    const XMLElement* root = saved->FirstChildElement("ProjectFile");
    const XMLElement* environment = root->FirstChildElement("Environment");
    EXPECT_EQ(Print(environment->FirstChildElement("GroundPlate")),
              "<GroundPlate xMin=\"-500\" xMax=\"500\" yMin=\"-300\" yMax=\"300\"/>\n");
    EXPECT_EQ(Print(environment->FirstChildElement("ModbusServer")),
              "<ModbusServer Active=\"True\" Port=\"1502\" MaxConnections=\"3\"/>\n");
    // The workarea name was missing in the file and is written empty, "TRUE" becomes "True", and
    // the credentials text passes through unchanged.
    EXPECT_EQ(Print(environment->FirstChildElement("Cloud")),
              "<Cloud Active=\"True\" Credentials=\"enc==\" ClientID=\"id\" RobotName=\"r\" RobotOwner=\"o\" "
              "CameraEnvironmentName=\"e\" CameraWorkareaName=\"\"/>\n");
    EXPECT_EQ(Print(root->FirstChildElement("Info")), "<Info Name=\"Cell 7\" Author=\"Bea\"/>\n");
    EXPECT_EQ(Print(root->FirstChildElement("Cameras")), camerasBefore);
    // The enabled apps, by name.
    EXPECT_EQ(Print(root->FirstChildElement("Apps")), "<Apps>\n"
                                                      "    <App Name=\"a\" Enabled=\"true\" Splitscreen=\"false\"/>\n"
                                                      "    <App Name=\"b\" Enabled=\"true\" Splitscreen=\"true\"/>\n"
                                                      "</Apps>\n");
}

} // namespace
