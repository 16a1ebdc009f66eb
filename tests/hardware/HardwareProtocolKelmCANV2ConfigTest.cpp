/*
 * Checks how the protocol turns a robot XML file into module lists, and how those lists change at
 * run time. A test feeds a file through Configure, or calls an Add or Remove method, and then
 * looks at the published lists, the log, the frames on the fake link and the stop reason with its
 * operation mode. Log and frame record are emptied by reading them, so an assertion sees just what
 * happened since the previous read, and the order of reads matters. The fault state lies in a
 * singleton that outlives a protocol object, so tests that provoke several faults reset it in
 * between.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelmCANV2TestSupport.h"
#include "hardware/AxisModuleSimulation.h"
#include "support/SpecialFiles.h"
#include "support/ThrownText.h"

namespace {

using namespace Velkor::Hardware;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::EraseLine;
using VelkorTest::KelmConfigXml;
using VelkorTest::LogCapture;
using VelkorTest::Replace;
using VelkorTest::ThrownText;

// Adds readers for the identifiers in the published lists and a builder for external axis records.
// Both readers fetch the lists anew on each call, so they work before and after a change without
// holding an outdated list.
class KelmCANV2ConfigTest : public VelkorTest::KelmCANV2Test {
protected:
    std::vector<int> RobotIds()
    {
        std::vector<int> ids;
        for (const auto& axis : protocol->GetModuleLists()->robot)
            ids.push_back(axis->m_CanId.GetId());
        return ids;
    }

    // External axis E<number + 1> on identifier `id`.
    std::vector<int> ExternalIds() const
    {
        std::vector<int> ids;
        for (const auto& axis : protocol->GetModuleLists()->external)
            ids.push_back(axis->m_CanId.GetId());
        return ids;
    }

    // The defaults give a record the protocol accepts: number 0, position mode and a gear scale
    // other than zero. VelMax is set because a test compares it with m_MaxVelocity.
    static ExternalAxis External(int id, ExternalAxis::JointMode mode = ExternalAxis::Position, double gearScale = 2.0,
                                 int number = 0)
    {
        ExternalAxis axis;
        axis.Number = number;
        axis.ID = id;
        axis.MotionMode = mode;
        axis.GearScale = gearScale;
        axis.VelMax = 100.0;
        return axis;
    }
};

TEST_F(KelmCANV2ConfigTest, AGoodFileConfiguresTheRobotAxes)
{
    Configure(KelmConfigXml());
    // The entries are taken once and checked twice: first the INFO texts in their order, then the
    // total count, which shows that no warning or error was logged beside them.
    const auto entries = log.Take();
    std::vector<std::string> expected{"Reading robot config file for HardwareProtocol KelmCAN-V2...",
                                      "KelmCANv2: GapMS: 0.5", "Setting CAN Dump size to 50 messages",
                                      "Protocol KelmCANV2: 6 joints:"};
    // Identifiers step by 16: joint 0 gets 16 * 1 = 0x10, joint 5 gets 16 * 6 = 0x60. Values are
    // logged with three decimals, so a TempScale of 0.3125 appears as 0.312.
    for (int j = 0; j < 6; ++j)
        expected.push_back("   Joint " + std::to_string(j) + ": CAN ID " + CanId(16 * (j + 1)).to_string() +
                           " - GearScale 100.000 - GearZero 0.000 - GearPlay 0.000 - GearPlayInc 0.000 - TempScale "
                           "0.312 - TempZero -25.600 - CurrentScale 1.000 - CurrentZero 0.000");
    expected.push_back("KelmCANv2: Referencing mandatory: true");
    EXPECT_EQ(LogCapture::Texts(entries, INFO), expected);
    EXPECT_EQ(entries.size(), expected.size());
    EXPECT_EQ(OperationMode(), 0);

    EXPECT_EQ(protocol->m_RobotName, "TestRobot");
    EXPECT_EQ(protocol->GetGapMS(), 0.5f);
    EXPECT_EQ(link->GetCanDumpSize(), 50u);
    EXPECT_THAT(RobotIds(), ElementsAre(0x10, 0x20, 0x30, 0x40, 0x50, 0x60));
    for (unsigned j = 0; j < 6; ++j) {
        const auto axis = protocol->GetRobotAxis(j);
        // Reading the file does not make an axis usable: without an answer from the module the
        // code stays at ModuleDead and the text at "na".
        EXPECT_EQ(axis->m_ErrorCode.load(), ModuleDead);
        EXPECT_EQ(axis->GetErrorText(), "na");
        EXPECT_EQ(axis->m_GearScale.load(), 100.0);
        EXPECT_EQ(axis->m_CurrentScale.load(), 1.0);
    }
    EXPECT_TRUE(protocol->m_ReferencingMandatory);
    EXPECT_EQ(protocol->m_EStopBits.load(), 3);
    EXPECT_TRUE(protocol->m_Referenced);
    EXPECT_TRUE(protocol->m_AxesReady);
    EXPECT_FALSE(protocol->m_Aligned);

    // The receive callback is installed; version 3 differs in its first line only.
    EXPECT_TRUE(link->Receive(CanId(0x11), {0}));
    // This protocol reads robot.xml from the temporary folder without writing it, so the file has
    // to be there already when Init runs.
    auto v3 = MakeProtocol(3);
    v3->Init("r", "t", (tmp / "robot.xml").string());
    EXPECT_EQ(log.Texts(INFO).front(), "Reading robot config file for HardwareProtocol KelmCAN-V3...");
    EXPECT_EQ(v3->GetVersion(), 3);
}

TEST_F(KelmCANV2ConfigTest, ConfigurationFaultsStopTheReadingWithTheirReasons)
{
    // One faulty file with the single FATAL line and the stop reason it must give; name only
    // labels the failure output.
    struct Case {
        const char* name;
        std::string xml;
        const char* fatal;
        const char* reason;
    };
    const std::string good = KelmConfigXml();
    // The reasons 63 to 72 follow the order in which the file is read, one number per reading
    // step. A value out of range shares the number of the missing attribute: GapMS -0.5, nan and
    // 1000.5 end in 65 like an absent GapMS, and NrOfJoints -1 or 10 end in 67.
    const std::vector<Case> cases = {
        {"no Robot", "<?xml version=\"1.0\"?>\n<Machine/>\n", "KelmCANv2: line Robot not found in robot ini file!",
         "63 Robot ini file not complete"},
        {"no BusConfiguration", Replace(Replace(good, "<BusConfiguration", "<Bus"), "</BusConfiguration>", "</Bus>"),
         "KelmCANv2: line BusConfiguration not found in robot ini file!", "64 Robot ini file not complete"},
        {"no GapMS", Replace(good, "GapMS=\"0.5\"", ""),
         "KelmCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!",
         "65 Robot ini file not complete"},
        {"negative GapMS", KelmConfigXml(6, "-0.5"),
         "KelmCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!",
         "65 Robot ini file not complete"},
        {"GapMS nan", KelmConfigXml(6, "nan"),
         "KelmCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!",
         "65 Robot ini file not complete"},
        {"GapMS above 1 s", KelmConfigXml(6, "1000.5"),
         "KelmCANv2: attribute GapMS not found in line BusConfiguration of robot ini file!",
         "65 Robot ini file not complete"},
        {"no Joints", EraseLine(good, "<Joints "), "KelmCANv2: line Joints not found in robot ini file!",
         "66 Robot ini file not complete"},
        {"no NrOfJoints", Replace(good, "NrOfJoints=\"6\"", ""),
         "KelmCANv2: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete"},
        {"NrOfJoints -1", Replace(good, "NrOfJoints=\"6\"", "NrOfJoints=\"-1\""),
         "KelmCANv2: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete"},
        {"NrOfJoints 10", KelmConfigXml(10),
         "KelmCANv2: attribute NrOfJoints not found in line Joints of robot ini file!",
         "67 Robot ini file not complete"},
        {"no Joint3", EraseLine(good, "<Joint3 "), "KelmCANv2: joint definition not found!",
         "68 Robot ini file not complete"},
        {"no ID", Replace(good, "ID=\"48\"", ""), "KelmCANv2: joint ID not found!", "69 Robot ini file not complete"},
        {"no GearScale", Replace(good, "GearScale=\"100\"", ""), "KelmCANv2: joint GearScale not found!",
         "70 Robot ini file not complete"},
        {"GearScale inf", Replace(good, "GearScale=\"100\"", "GearScale=\"inf\""),
         "KelmCANv2: joint GearScale not found!", "70 Robot ini file not complete"},
        {"no GearZero", Replace(good, "GearZero=\"0\"", ""), "KelmCANv2: joint GearZero not found!",
         "71 Robot ini file not complete"},
        {"no Referencing", EraseLine(good, "<Referencing"),
         "KelmCANv2: line Referencing not found in robot ini file!", "72 Robot ini file not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the reason and operation mode of the previous case would still stand
        // and could satisfy or spoil this one. The log is emptied after the new protocol is made,
        // so that only the reading itself is judged.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        protocol = MakeProtocol(2);
        log.Take();
        Configure(c.xml);
        const auto entries = log.Take();
        EXPECT_THAT(LogCapture::Texts(entries, FATAL), ElementsAre(c.fatal));
        // The Referencing line is the last thing a complete reading logs, so its absence shows
        // that the reading stopped at the fault.
        EXPECT_FALSE(LogCapture::Contains(entries, INFO, "KelmCANv2: Referencing mandatory: true"));
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_EQ(OperationMode(), 1);
    }
}

TEST_F(KelmCANV2ConfigTest, WhatWasReadBeforeAFaultStays)
{
    // A missing Joint3: joints 0-2 configured, 3-5 with their provisional identifiers.
    Configure(EraseLine(KelmConfigXml(), "<Joint3 "));
    // Provisional identifiers are 16 * j, one step below the configured 16 * (j + 1): joints 3 to
    // 5 stand at 0x30, 0x40 and 0x50. The first of them equals the configured Joint2, which is not
    // reported as a duplicate because it was not read from the file.
    EXPECT_THAT(RobotIds(), ElementsAre(0x10, 0x20, 0x30, 0x30, 0x40, 0x50));
    EXPECT_EQ(protocol->GetRobotAxis(2)->m_GearScale.load(), 100.0);
    for (unsigned j = 3; j < 6; ++j)
        EXPECT_EQ(protocol->GetRobotAxis(j)->m_GearScale.load(), 0.0);

    // More than nine joints: refused, the robot axes stay.
    Configure(KelmConfigXml(10));
    // The joint count is checked before the lists are rebuilt, so the six axes of the earlier
    // reading survive.
    EXPECT_EQ(protocol->GetRobotAxisCount(), 6u);

    // Faults before the joints leave the axes alone too.
    Configure(KelmConfigXml(2, "-1"));
    // The file asks for two joints, but the gap of -1 ends the reading before the joint count is
    // looked at.
    EXPECT_EQ(protocol->GetRobotAxisCount(), 6u);
}

TEST_F(KelmCANV2ConfigTest, EdgeValuesOfTheBusConfiguration)
{
    // Zero joints and a gap of zero are the lower limits and count as valid: the reading runs
    // through to the Referencing line and the operation mode stays 0.
    Configure(KelmConfigXml(0, "0"));
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "KelmCANv2: GapMS: 0.0"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Protocol KelmCANV2: 0 joints:"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "KelmCANv2: Referencing mandatory: true"));
    EXPECT_EQ(protocol->GetRobotAxisCount(), 0u);
    EXPECT_EQ(OperationMode(), 0);

    // A negative CAN dump size turns the dump off instead of becoming huge.
    Configure(Replace(KelmConfigXml(), "CanDumpSize=\"50\"", "CanDumpSize=\"-1\""));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "KelmCANv2: CanDumpSize -1 is negative, the CAN dump stays off"));
    EXPECT_EQ(link->GetCanDumpSize(), 0u);

    // Referencing not mandatory, an identifier too high for the answers.
    Configure(Replace(Replace(KelmConfigXml(1), "Mandatory=\"true\"", "Mandatory=\"FALSE\""), "ID=\"16\"",
                      "ID=\"2045\""));
    // An identifier that is too high is only logged when it comes from the file, and the reading
    // goes on to the Referencing line. AddExternalJoint, in contrast, refuses the same 0x7FD with
    // an exception.
    const auto more = log.Take();
    EXPECT_TRUE(LogCapture::Contains(more, INFO, "KelmCANv2: Referencing mandatory: false"));
    EXPECT_FALSE(protocol->m_ReferencingMandatory);
    // 0x7FD answers on 0x7FE to 0x800: outside the CAN identifiers.
    EXPECT_TRUE(LogCapture::Contains(more, ERROR,
                                     "KelmCANv2: CAN ID 0x7FD lies outside 0x00 to 0x7FC: the module's answers on "
                                     "ID+1 to ID+3 can not be read"));

    // Six modules with a gap of 2 ms each exceed a 10 ms cycle.
    Configure(KelmConfigXml(6, "2"));
    // This is a warning and not a stop. A gap of 0.5 ms gives 6 x 0.5 = 3 ms and stays below the
    // 10 ms cycle, which is why the good file logs no such line.
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), WARN, "KelmCANv2: 6 modules x GapMS 2.0 ms = 12.0 ms of gaps per cycle exceed the cycle time of 10 ms"));
}

// Joint counts and identifiers are whole decimal numbers: any other text is
// the missing attribute, never a cut or wrapped value (4294967302 is no 6).
TEST_F(KelmCANV2ConfigTest, CountsAndIdentifiersAreWholeNumbers)
{
    // Blanks around a number are accepted. 4294967298 is 2^32 + 2, so a conversion wrapped to 32
    // bits would give a plausible 2, and 3.7 cut at the point would give 3.
    const struct {
        std::string text;
        bool read;
    } cases[] = {
        {" 2", true},          {"2 ", true},  {"4294967298", false}, {"-99999999999", false},
        {"3.7", false},        {"1e3", false}, {"0x10", false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        Velkor::StateSingleton::m_Instance.ResetForTest();
        protocol = MakeProtocol(2);
        Configure(Replace(KelmConfigXml(2), "NrOfJoints=\"2\"", "NrOfJoints=\"" + c.text + "\""));
        EXPECT_EQ(Reason(), c.read ? "" : "67 Robot ini file not complete");
        // A fresh protocol has no axes, so a count of 0 shows that a refused joint count created
        // none.
        EXPECT_EQ(protocol->GetRobotAxisCount(), c.read ? 2u : 0u);

        // The same text now goes into the ID of the second joint. The fault state is cleared again
        // because the first half may have stopped with reason 67.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        protocol = MakeProtocol(2);
        log.Take();
        Configure(Replace(KelmConfigXml(2), "ID=\"32\"", "ID=\"" + c.text + "\""));
        if (c.read) {
            EXPECT_EQ(Reason(), "");
            EXPECT_THAT(RobotIds(), ElementsAre(16, 2));
        } else {
            EXPECT_EQ(Reason(), "69 Robot ini file not complete");
            EXPECT_THAT(LogCapture::Texts(log.Take(), FATAL), ElementsAre("KelmCANv2: joint ID not found!"));
        }
    }
}

// Two robot axes on one identifier would both take every set-point: the
// reading stops as for a missing identifier, with a line naming both joints.
TEST_F(KelmCANV2ConfigTest, TwoJointsWithOneIdentifierAreRefused)
{
    log.Take();
    // The four joints come with 16, 32, 48 and 64. Joint3 gets 32 with a leading blank, so the
    // comparison has to work on the parsed numbers and not on the attribute texts.
    Configure(Replace(KelmConfigXml(4), "ID=\"64\"", "ID=\" 32\""));
    const auto entries = log.Take();
    EXPECT_EQ(Reason(), "69 Robot ini file not complete");
    EXPECT_EQ(OperationMode(), 1);
    EXPECT_THAT(LogCapture::Texts(entries, ERROR),
                ElementsAre("KelmCANv2: Joint1 and Joint3 have the same CAN ID 0x20"));
    EXPECT_THAT(LogCapture::Texts(entries, FATAL), ElementsAre("KelmCANv2: joint ID not found!"));
    // What was read before stays; the refused joint keeps its provisional identifier.
    EXPECT_THAT(RobotIds(), ElementsAre(0x10, 0x20, 0x30, 0x30));
}

TEST_F(KelmCANV2ConfigTest, MissingOptionalJointValuesAreLoggedAndReadingGoesOn)
{
    // With a single joint each message appears once, so the log can be compared exactly.
    std::string xml = KelmConfigXml(1);
    for (const char* attribute : {"GearPlay=\"0\" ", "GearPlayInc=\"0\" ", "CurrentScale=\"1\" ", "CurrentZero=\"0\" ",
                                  "TempScale=\"0.3125\" ", "CheckReady=\"false\""})
        xml = Replace(xml, attribute, "");
    xml = Replace(xml, "TempZero=\"-25.6\"", "TempZero=\"nan\"");
    Configure(xml);
    const auto entries = log.Take();
    // The log level does not decide whether the reading stops: a missing GearPlay is logged as
    // FATAL, yet the reading reaches the Referencing line and the operation mode stays 0.
    EXPECT_THAT(LogCapture::Texts(entries, FATAL), ElementsAre("KelmCANv2: joint GearPlay not found!"));
    EXPECT_THAT(LogCapture::Texts(entries, ERROR), ElementsAre("KelmCANv2: joint GearPlayInc not found!"));
    EXPECT_THAT(LogCapture::Texts(entries, WARN),
                ElementsAre("KelmCANv2: joint CurrentScale not found!", "KelmCANv2: joint CurrentZero not found!"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "KelmCANv2: Referencing mandatory: true"));
    EXPECT_EQ(OperationMode(), 0);

    const auto axis = protocol->GetModuleLists()->robot.at(0);
    EXPECT_EQ(axis->m_CurrentScale.load(), 0.0); // not the creation default 1.0
    // TempScale, TempZero and CheckReady keep their creation defaults without a log line. The nan
    // in TempZero is treated like a missing value, so -25.6 stays.
    EXPECT_EQ(axis->m_TempScale.load(), 0.3125f);
    EXPECT_EQ(axis->m_TempZero.load(), -25.6f);
    EXPECT_FALSE(axis->m_CheckReady);
}

TEST_F(KelmCANV2ConfigTest, MissingAndInvalidFiles)
{
    const std::string missing = (tmp / "none.xml").string();
    protocol->Init("r", "t", missing);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("File " + missing + " not available! Aborting read()"));
    EXPECT_EQ(Reason(), "61 Robot ini file not found");
    EXPECT_EQ(OperationMode(), 1);

    // The reason of the first fault has to be cleared, or 61 could still stand where 62 is
    // expected.
    Velkor::StateSingleton::m_Instance.ResetForTest();
    const std::string invalid = tmp.Write("bad.xml", "this is <not xml").string();
    protocol->Init("r", "t", invalid);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: could not read ini correctly: " + invalid));
    EXPECT_EQ(Reason(), "62 Robot ini file not valid");
    EXPECT_EQ(OperationMode(), 1);

    // A FIFO, a folder or an endless device is refused at once.
    const std::string special = (tmp / "special.xml").string();
    for (const VelkorTest::SpecialFile kind : VelkorTest::SpecialFiles()) {
        SCOPED_TRACE(VelkorTest::SpecialFileName(kind));
        Velkor::StateSingleton::m_Instance.ResetForTest();
        VelkorTest::MakeSpecialFile(special, kind);
        // Opening a FIFO without a writer would block, and an endless device gives no end of file.
        // The kind of file therefore has to be found out before its content is read; a failure
        // here can show as a hanging test.
        protocol->Init("r", "t", special);
        EXPECT_THAT(log.Texts(ERROR), testing::Contains("File " + special + " not available! Aborting read()"));
        EXPECT_EQ(Reason(), "61 Robot ini file not found");
    }
}

// ---- run-time changes ----

TEST_F(KelmCANV2ConfigTest, ExternalAxesAreAddedUpdatedAndReplaced)
{
    Configure(KelmConfigXml(2));
    link->Connect();
    log.Take();
    protocol->AddExternalJoint(External(0x60), -1);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("   External Joint 0: CAN ID 0x60 - GearScale 2.000 - Type position"));
    // The pointer is kept to tell later whether the axis object was updated in place or replaced.
    const auto first = protocol->GetModuleLists()->external.at(0);
    // External axes are created as BusDead, unlike the robot axes, which start as ModuleDead.
    EXPECT_EQ(first->m_ErrorCode.load(), BusDead);
    EXPECT_EQ(first->m_MaxVelocity.load(), 100.0);

    // Same identifier: control mode, gear scale and velocity limit are
    // copied. Motors that are on go off first, even when nothing else changes.
    SwitchMotorsOn();
    // Empties the frame record, so that the next read holds only the frames of the disabling.
    Events();
    ExternalAxis update = External(0x60, ExternalAxis::Torque, 3.0);
    update.VelMax = 50.0;
    protocol->AddExternalJoint(update, 0);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Disabling motors due to configuration change",
                                             "   Updating External Joint 0: CAN ID 0x60 - GearScale 3.000 - Type torque"));
    // The robot axes come first, then the external axis, and a pause follows each frame. The log
    // order above shows that the disabling precedes the change.
    EXPECT_THAT(Events(), ElementsAre("0x10: 01 0A", "pause 2000", "0x20: 01 0A", "pause 2000", "0x60: 01 0A",
                                      "pause 2000"));
    // The same object is still in the list, so pointers taken earlier see the new values.
    EXPECT_EQ(protocol->GetModuleLists()->external.at(0), first);
    EXPECT_EQ(first->m_ControlMode.load(), AxisModule::TORQUE_CONTROL);
    EXPECT_EQ(first->m_GearScale.load(), 3.0);
    EXPECT_EQ(first->m_MaxVelocity.load(), 50.0);

    // Another identifier means another module, so the axis at this place is replaced. The motors
    // are disabled a second time although nothing switched them on again: no answer has changed
    // their error codes, and by those codes they still count as on.
    protocol->AddExternalJoint(External(0x70, ExternalAxis::Velocity), 0);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Disabling motors due to configuration change",
                                             "   Replacing External Joint 0: CAN ID 0x70 - GearScale 2.000 - Type velocity"));
    EXPECT_EQ(protocol->GetModuleLists()->external.at(0)->m_ControlMode.load(), AxisModule::VELOCITY_CONTROL);

    // Filed by the record's number, whatever the index says.
    protocol->GetModuleLists()->robot[0]->m_ErrorCode = MotorNotEnabled; // motors off
    // With MotorNotEnabled on the first robot axis the motors count as off, so these two calls log
    // no disabling. Number 2 and Number 1 decide the places, so 0x80 lands before 0x90 although it
    // is added later.
    protocol->AddExternalJoint(External(0x90, ExternalAxis::Position, 2.0, 2), 5);
    protocol->AddExternalJoint(External(0x80, static_cast<ExternalAxis::JointMode>(7), 2.0, 1), -1);
    // A motion mode outside the named ones is accepted here and leaves the type name empty.
    EXPECT_THAT(log.Texts(INFO), ElementsAre("   External Joint 2: CAN ID 0x90 - GearScale 2.000 - Type position",
                                             "   External Joint 1: CAN ID 0x80 - GearScale 2.000 - Type "));
    EXPECT_THAT(ExternalIds(), ElementsAre(0x70, 0x80, 0x90));

    // What the protocol can not drive is refused before anything happens.
    SwitchMotorsOn();
    Events();
    // The records break these rules: a number from 0 to 2, a usable gear scale, an identifier up
    // to 0x7FC, and one not yet taken by a robot axis or another external axis. Axis names in the
    // texts count from one, so the robot axis at index 1 is A2 and external number 2 is E3.
    const struct {
        ExternalAxis axis;
        const char* text;
    } refused[] = {
        {External(0xA0, ExternalAxis::Position, 2.0, 3), "KelmCANv2: External Joint 3 refused: the number lies outside 0 to 2"},
        {External(0xA0, ExternalAxis::Position, 0.0, 1), "KelmCANv2: External Joint 1 refused: GearScale 0 is not usable"},
        {External(0xA0, ExternalAxis::Position, std::nan(""), 1),
         "KelmCANv2: External Joint 1 refused: GearScale nan is not usable"},
        {External(0x7FD, ExternalAxis::Position, 2.0, 1),
         "KelmCANv2: External Joint 1 refused: CAN ID 0x7FD lies outside 0x00 to 0x7FC"},
        {External(0x20, ExternalAxis::Position, 2.0, 1),
         "KelmCANv2: CAN ID 0x20 of External Joint 1 is already used by robot axis A2"},
        {External(0x90, ExternalAxis::Position, 2.0, 0),
         "KelmCANv2: CAN ID 0x90 of External Joint 0 is already used by external axis E3"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ThrownText<std::invalid_argument>([&] { protocol->AddExternalJoint(c.axis, -1); }), c.text);
        EXPECT_THAT(log.Texts(ERROR), ElementsAre(c.text));
    }
    // The motors were on, so a refusal that came after the disabling would have left frames here.
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_THAT(ExternalIds(), ElementsAre(0x70, 0x80, 0x90));

    // Removing: a number not present does nothing (and disables nothing), -1 the highest.
    protocol->RemoveExternalJoint(7);
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_EQ(protocol->GetExternalAxisCount(), 3u);
    protocol->RemoveExternalJoint(-1);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Disabling motors due to configuration change",
                                             "KelmCANv2: Removing external axis with ID 0x90"));
    EXPECT_EQ(protocol->GetExternalAxisCount(), 2u);
}

TEST_F(KelmCANV2ConfigTest, SharedJointSlotsAreReported)
{
    // External axis n uses joint slot 6 + n. Seven robot axes fill slots 0 to 6, so external
    // number 0 meets the seventh robot axis in slot 6.
    Configure(KelmConfigXml(7));
    log.Take();
    protocol->AddExternalJoint(External(0x90), -1);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: 7 robot axes and 1 external axes share the joint slots 6 to 8"));
}

TEST_F(KelmCANV2ConfigTest, ToolAxesChangeOnlyWhenTheirValuesDo)
{
    Configure(KelmConfigXml(1));
    protocol->AddTool(CanId(0x70), 2.0f, 1.0f, -1);
    protocol->AddTool(CanId(0x80), 4.0f, 0.0f, -1);
    EXPECT_EQ(protocol->GetModuleLists()->tool.at(0)->m_ErrorCode.load(), BusDead);
    SwitchMotorsOn();
    log.Take();
    Events();

    // Identifier, scale and zero equal the stored ones, so the call leaves the motors on and logs
    // nothing.
    protocol->AddTool(CanId(0x70), 2.0f, 1.0f, 0);
    EXPECT_THAT(log.Take(), IsEmpty());
    EXPECT_THAT(Events(), IsEmpty());

    // One changed value, 2.5 for 2.0, is enough to disable the motors. The same identifier makes
    // it an update, while 0x71 in the next step makes it a replacement.
    protocol->AddTool(CanId(0x70), 2.5f, 1.0f, 0);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Disabling motors due to configuration change",
                                             "   Updating Gripper Joint 0: CAN ID 0x70 - GearScale 2.500 - GearZero 1.000"));
    EXPECT_EQ(protocol->GetModuleLists()->tool.at(0)->m_GearScale.load(), 2.5);

    protocol->AddTool(CanId(0x71), 1.0f, 0.0f, 1);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Disabling motors due to configuration change",
                                             "   Replacing Gripper Joint 1: CAN ID 0x71 - GearScale 1.000 - GearZero 0.000"));
    // This fills the third and last place. The call after it is refused with a log line only,
    // where a refused external axis throws an exception.
    protocol->AddTool(CanId(0x72), 1.0f, 0.0f, -1);
    log.Take();
    protocol->AddTool(CanId(0x73), 1.0f, 0.0f, -1);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: can not add more than 3 gripper joints, gripper joint with "
                                              "CAN ID 0x73 not added"));

    // Past the end removes the last tool axis (the new ones are off: no disabling).
    protocol->RemoveTool(7);
    // RemoveExternalJoint treats such an index differently: there 7 removes nothing.
    EXPECT_THAT(log.Texts(INFO), ElementsAre("Removing external axis with ID 0x72"));
    EXPECT_EQ(protocol->GetToolAxisCount(), 2u);
}

TEST_F(KelmCANV2ConfigTest, PlatformAxesAreCreatedAnew)
{
    // The argument is a count and not an index. Identifiers start at 0xA0 in steps of 16, and the
    // two gear scales differ in sign.
    protocol->AddPlatform(2);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("   Platform Joint 0: CAN ID 0xA0 - GearScale 500.000 - GearZero 0.000",
                                             "   Platform Joint 1: CAN ID 0xB0 - GearScale -500.000 - GearZero 0.000"));
    EXPECT_EQ(protocol->GetPlatformAxisCount(), 2u);
    EXPECT_EQ(protocol->GetPlatformAxis(1)->m_ErrorCode.load(), ModuleDead);

    // The two axes created above are gone after the exception: a refused count leaves an empty
    // list, not the previous one.
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { protocol->AddPlatform(5); }), "Can not add more than 4 platform axes");
    EXPECT_EQ(protocol->GetPlatformAxisCount(), 0u);
}

TEST_F(KelmCANV2ConfigTest, DigitalIOModulesAreNumberedByTheirPlace)
{
    protocol->AddDIOModule(CanId(0x20), -1);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: Adding DIO module with CAN ID 0x20."));
    // Index 0 is in use, so its module is replaced. The log counts modules from one, hence module
    // 1 for index 0.
    protocol->AddDIOModule(CanId(0x30), 0);
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: Replacing DIO module 1, CAN ID old: 0x20 new: 0x30"));
    protocol->AddDIOModule(CanId(0x30), 0);
    EXPECT_THAT(log.Take(), IsEmpty());

    protocol->AddDIOModule(CanId(0x40), -1);
    // Index 9 lies past the end and appends like -1. The list is then 0x30, 0x40, 0x50, and
    // removing index 0 moves the other two forward.
    protocol->AddDIOModule(CanId(0x50), 9);
    protocol->RemoveDIOModule(0);
    const auto dio = protocol->GetModuleLists()->dio;
    ASSERT_EQ(dio.size(), 2u);
    // The first signal is 20 + 10 * place. Module 0x40 moved from place 1 to place 0, so its range
    // starts at 20 and not at 30; 0x50 now starts at 30 and not at 40.
    EXPECT_EQ(dio[0]->m_FirstInput.load(), 20);
    EXPECT_EQ(dio[0]->m_FirstOutput.load(), 20);
    EXPECT_EQ(dio[1]->m_FirstInput.load(), 30);
    EXPECT_EQ(dio[1]->m_CanId, CanId(0x50));

    // The base's list replacement works on these modules.
    protocol->SetDIOModules({0x40, 0x60, 0x70});
    std::vector<int> ids;
    for (const auto& module : protocol->GetModuleLists()->dio)
        ids.push_back(module->m_CanId.GetId());
    EXPECT_THAT(ids, ElementsAre(0x40, 0x60, 0x70));

    protocol->RemoveDIOModule(7);
    // An index past the end removes the last module, here 0x70. Contains is used because the log
    // still holds the lines of the calls since the last read.
    EXPECT_THAT(log.Texts(INFO), testing::Contains("KelmCANv2: Removing DIO module with ID 0x70"));
}

TEST_F(KelmCANV2ConfigTest, AccessorsNameTheIndexTheyMissed)
{
    Configure(KelmConfigXml());
    // The list holds the derived type, so its pointer is cast before both are compared. Index 5 is
    // the last valid one with six joints.
    EXPECT_EQ(protocol->GetRobotAxis(5), std::static_pointer_cast<AxisModule>(protocol->GetModuleLists()->robot[5]));
    EXPECT_THAT(ThrownText<std::out_of_range>([&] { protocol->GetRobotAxis(6); }),
                StartsWith("tried to access invalid robot axis number: "));
    EXPECT_THAT(ThrownText<std::out_of_range>([&] { protocol->GetRobotAxis(6); }), testing::HasSubstr("6"));
    // The file creates robot axes only, so the other lists are empty and index 0 is already
    // outside.
    EXPECT_THAT(ThrownText<std::out_of_range>([&] { protocol->GetExternalAxis(0); }),
                StartsWith("tried to access invalid external axis number: "));
    EXPECT_THAT(ThrownText<std::out_of_range>([&] { protocol->GetToolAxis(0); }),
                StartsWith("tried to access invalid tool axis number: "));
    EXPECT_THAT(ThrownText<std::out_of_range>([&] { protocol->GetPlatformAxis(0); }),
                StartsWith("tried to access invalid platform axis number: "));
    EXPECT_THAT(ThrownText<std::out_of_range>([&] { protocol->GetDigitalIOModule(0); }),
                StartsWith("tried to access invalid digital IO module number: "));
}

TEST_F(KelmCANV2ConfigTest, TheReceiveCallbackLeavesWithTheProtocol)
{
    Configure(KelmConfigXml(1));
    // Receive returns whether a callback took the frame. That has to become false once the
    // protocol is destroyed, since a callback left behind would run on a dead object.
    EXPECT_TRUE(link->Receive(CanId(0x11), {0}));
    protocol.reset();
    EXPECT_FALSE(link->Receive(CanId(0x11), {0})) << "no callback left on the link";

    // Another owner's callback stays when a protocol goes.
    protocol = MakeProtocol(2);
    Configure(KelmConfigXml(1));
    int calls = 0;
    // Only the address of owner matters: it identifies who set the callback. A protocol takes back
    // just the callback registered as its own, so this one survives the reset.
    const int owner = 0;
    link->SetReceiveCallback([&](const CanMessage&) { return ++calls > 0; }, &owner);
    protocol.reset();
    EXPECT_TRUE(link->Receive(CanId(0x11), {0}));
    EXPECT_EQ(calls, 1);
}

TEST_F(KelmCANV2ConfigTest, ANullLinkIsRefused)
{
    // The null pointer is caught in the constructor, so no protocol object without a link comes
    // into being.
    EXPECT_EQ(ThrownText<std::invalid_argument>([] { HardwareProtocolKelmCANV2(nullptr, 2); }),
              "KelmCANv2: no CAN link given");
}

} // namespace
