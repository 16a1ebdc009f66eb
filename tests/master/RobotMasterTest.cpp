// The robot master object: construction and destruction, initialisation from
// the robot configuration file with its two factories, FinishInit and the
// small set-up operations.
#include <chrono>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "foundation/UserFrameNotFoundException.h"
#include "foundation/UserFramesSingleton.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/HardwareProtocolKelmCANV2.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "master/ProtocolBuilders.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"
#include "support/BoundedThread.h"
#include "support/FakeCanInterface.h"
#include "support/KelmRobotConfig.h"
#include "support/LogCapture.h"
#include "MasterTestSupport.h"

namespace {

using namespace VelkorTest;
using Velkor::ProtocolBuilders;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::operationMode;
using Velkor::Hardware::HardwareProtocolSimulation;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

// Builders that record what they were asked for.
struct BuilderCalls {
    // One entry per build request, in order, as the pair of protocol type and variant. Comparing
    // the whole vector checks both the arguments and that the builder ran exactly once.
    std::vector<std::pair<std::string, int>> calls;
    // Shared with each protocol built from here, so the counters outlive the protocols and add up
    // over several masters. A test that reuses one BuilderCalls has to compare differences.
    std::shared_ptr<ProtocolRecord> record = std::make_shared<ProtocolRecord>();

    // The returned lambda keeps a plain pointer to this object, so the object must stay alive and
    // in place for as long as the registered builder can be called.
    ProtocolBuilders::Builder Builder()
    {
        return [this](const std::string& type, int variant) {
            calls.emplace_back(type, variant);
            return std::make_unique<RecordingProtocol>(record);
        };
    }
};

// The helpers drive a master through Init with a generated robot file and read the outcome from
// the process-wide StateSingleton. A test that builds several masters therefore has to reset that
// singleton between them, or an earlier failure would be seen again.
class RobotMasterTest : public MasterTest {
protected:
    // Writes the robot file of that kinematic and protocol type and runs Init.
    void InitRobot(RobotMaster& master, const std::string& type, const std::string& protocol = "KelmCANV2",
                   const std::map<std::string, std::string>& extra = {})
    {
        auto attributes = RobotAttributes(type, protocol);
        // An extra entry replaces the whole attribute text of its element, it is not merged. An
        // override of BusConfiguration, for example, must repeat Protocol and CycleTimeMS next to
        // the attribute it wants to change.
        for (const auto& [name, text] : extra)
            attributes[name] = text;
        master.Init("Robot", "Robot", WriteRobotFile("Robot", attributes));
    }
    // A failed Init neither throws nor returns an error here, so the operation mode and the reason
    // text are how a test notices it.
    static bool Failed() { return StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail; }
    static std::string Reason() { return StateSingleton::m_Instance.GetSeriousFailReason(); }
};

TEST_F(RobotMasterTest, ConstructionReportsTheVelocitySettingAndWiresTheInterpreters)
{
    // Columns are the value given, the log level, the log line and the value stored. Both -1 and 5
    // end up as 0, but only 5 is reported as unknown with a warning; the line quotes the given
    // value, not the stored one.
    const std::vector<std::tuple<int, Velkor::Logging::LogLevel, std::string, int>> cases = {
        {2, INFO, "            Configured for 48V (VelocitySetting 2)", 2},
        {0, INFO, "            Configured for 24V (VelocitySetting 0)", 0},
        {-1, INFO, "            Configured for 24V (VelocitySetting -1)", 0},
        {5, WARN, "            Configured for 24V (unknown VelocitySetting 5)", 0},
    };
    for (const auto& [given, level, line, stored] : cases) {
        SCOPED_TRACE(given);
        // The capture has to exist before the master, because the line under test is logged by the
        // constructor.
        LogCapture log;
        RobotMaster master(given, false);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), level, line));
        EXPECT_EQ(master.m_velocitySetting, stored);
        EXPECT_EQ(Velkor::ValidateVelocitySetting(given), stored);
        // All three interpreters work on the one program memory of the master and get the
        // corrected velocity setting: for a given 5 they hold 0. The callback's user data is the
        // master's own address, which ties them to this very object.
        for (const Velkor::Programs::IPO* ipo : {&master.m_ipo, &master.m_logicIpo, &master.m_moveToIpo}) {
            EXPECT_EQ(ipo->m_Memory, &master.m_programMemory);
            EXPECT_EQ(ipo->m_VelocitySetting.load(), stored);
            EXPECT_EQ(ipo->m_ErrorCallback, &Velkor::IPOErrorFunc);
            EXPECT_EQ(ipo->m_ErrorCallbackUserData, &master);
        }
    }
    RobotMaster master(0, false);
    // Before Init the master already holds a usable placeholder pair, the simulated protocol and a
    // one-axis kinematic, even though simulation is false here. The type strings checked further
    // down are separate defaults and do not describe these objects.
    EXPECT_NE(dynamic_cast<HardwareProtocolSimulation*>(master.m_protocol.get()), nullptr);
    EXPECT_NE(dynamic_cast<Velkor::Kinematic::RobotKinematicCartesian1Axis*>(master.m_kinematic.get()), nullptr);
    // The logic interpreter refers to the main one, while the move-to interpreter is its own main.
    // That keeps a move-to independent of the running program, and it plays once where the main
    // program repeats.
    EXPECT_EQ(master.m_logicIpo.m_MainIpo, &master.m_ipo);
    EXPECT_EQ(master.m_ipo.m_MainIpo, &master.m_ipo);
    EXPECT_EQ(master.m_moveToIpo.m_MainIpo, &master.m_moveToIpo);
    EXPECT_EQ(master.m_moveToIpo.m_ReplayMode.load(), Velkor::Programs::IPO::SINGLE);
    EXPECT_EQ(master.m_ipo.m_ReplayMode.load(), Velkor::Programs::IPO::REPEAT);
    // The hold is set from construction on and is released by FinishInit, so no cycle works with a
    // half-configured robot.
    EXPECT_TRUE(master.IsCycleHeld());
    EXPECT_EQ(master.m_protocolType, "KelmCAN");
    EXPECT_EQ(master.m_kinematicType, "Delta");
    EXPECT_EQ(master.m_cycleTimeMS, 200);

    // The timer was created but does not run: no statistics window completes.
    master.m_timer->m_Period = 1'000'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(master.m_timer->m_CyclesPerSecond.load(), 0.0f);
}

TEST_F(RobotMasterTest, DestructionUnlinksTheToolFrameAndDisconnects)
{
    // The record is created outside the inner block so that the disconnect count can still be read
    // once the master and its protocol are gone.
    auto record = std::make_shared<ProtocolRecord>();
    {
        RobotMaster master(0, true);
        master.m_protocol = std::make_unique<RecordingProtocol>(record);
        master.m_protocol->Connect();
        // The frame is looked up by name and must return the y value just written, 2, which shows
        // that "#tool" follows the published pose of this master.
        master.m_publishedState.pose.SetTranslation(1.0f, 2.0f, 3.0f);
        const auto tool = Velkor::UserFramesSingleton::Instance().GetUserFrame("#tool");
        EXPECT_FLOAT_EQ(tool.PointA().y, 2.0f);
    }
    EXPECT_EQ(record->disconnects.load(), 1);
    // The frame depends on the master's pose, so it has to be taken out of the singleton when the
    // master ends. A lookup that still succeeded would reach into a destroyed object.
    EXPECT_THROW(Velkor::UserFramesSingleton::Instance().GetUserFrame("#tool"), Velkor::UserFrameNotFoundException);

    // Without a protocol there is nothing to disconnect.
    RobotMaster withoutProtocol(0, true);
    // The check is the end of the test itself: the destructor runs with a null protocol and must
    // get through.
    withoutProtocol.m_protocol.reset();
}

TEST_F(RobotMasterTest, ToolPoseIsTheWorkingPoseOnTheCycleAndThePublishedOneElsewhere)
{
    RobotMaster master(0, true);
    // The two states get different x values, 1 for the working pose and 2 for the published one,
    // so the number returned tells which of them was read.
    master.m_state.pose.SetTranslation(1.0f, 0.0f, 0.0f);
    master.m_publishedState.pose.SetTranslation(2.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(master.GetCurrentToolPose()(0, 3), 2.0f);
    VelkorTest::BoundedThread cycle([&] {
        // The mark belongs to the calling thread, so it is set inside the new thread. The test's
        // own thread stays unmarked and goes on reading the published state afterwards.
        Velkor::Programs::CycleThread::SetCurrent(true);
        // Even while another thread holds the state lock exclusively.
        EXPECT_FLOAT_EQ(master.GetCurrentToolPose()(0, 3), 1.0f);
    });
    {
        const std::unique_lock lock(master.m_stateLock);
        // The join happens with the lock still held, so a cycle read that had to wait for the lock
        // could not finish here.
        cycle.join();
    }

    // The program memory's seed follows the same rule, and only tries the lock.
    master.m_state.jointsSetPoint.fill(1.0f);
    // Again 1 stands for the working state and 2 for the published one. The unmarked test thread
    // must get 2.
    master.m_publishedState.jointsSetPoint.fill(2.0f);
    Velkor::Programs::ProgramMemory::JointArray seed{};
    EXPECT_TRUE(master.SeedJoints(seed));
    EXPECT_EQ(seed[0], 2.0f);
    VelkorTest::BoundedThread other([&] {
        Velkor::Programs::ProgramMemory::JointArray joints{};
        const std::unique_lock lock(master.m_stateLock);
        // The reader needs a thread of its own, because a thread must not try a standard mutex it
        // already owns. With the lock taken exclusively, SeedJoints returns false at once instead
        // of waiting.
        VelkorTest::BoundedThread reader([&] { EXPECT_FALSE(master.SeedJoints(joints)); });
        reader.join();
        // Under the same held lock the marked thread succeeds and gets 1, since it reads the
        // working joints without needing the lock.
        VelkorTest::BoundedThread cycleReader([&] {
            Velkor::Programs::CycleThread::SetCurrent(true);
            EXPECT_TRUE(master.SeedJoints(joints));
            EXPECT_EQ(joints[0], 1.0f);
        });
        cycleReader.join();
    });
    other.join();
}

TEST_F(RobotMasterTest, InitBuildsAndInitialisesKinematicAndProtocol)
{
    // The velocity setting 2 is chosen because it differs from the fallback 0, so finding it in
    // the kinematic proves that Init passed it on.
    RobotMaster master(2, true);
    LogCapture log;
    InitRobot(master, "ArticulatedArm6Axis", "KelmCANV2", {{"Velkor", "DebugMode=\"false\""}});
    ASSERT_FALSE(Failed()) << Reason();
    const auto entries = log.Take();
    EXPECT_EQ(master.m_robotName, "Robot");
    EXPECT_EQ(master.m_robotType, "Robot");
    EXPECT_EQ(master.m_robotConfigFile, RobotFilePath("Robot/Robot.xml").string());
    auto* kinematic = dynamic_cast<Velkor::Kinematic::RobotKinematicArticulatedArm6Axis*>(master.m_kinematic.get());
    ASSERT_NE(kinematic, nullptr);
    EXPECT_EQ(kinematic->robotName, "Robot");
    EXPECT_EQ(kinematic->velocitySet, 2);
    // The 10 ms come from the robot file and replace the 200 ms the constructor starts with.
    EXPECT_DOUBLE_EQ(kinematic->cycleTimeMs, 10.0);
    EXPECT_EQ(master.m_maxJointVelocity[0], 90.0);
    EXPECT_EQ(master.m_protocol->GetRobotAxisCount(), 6u);
    EXPECT_EQ(master.m_protocol->m_RobotName, "Robot");
    for (const std::string& line : {std::string("RobotMaster: 10 ms cycle time"), std::string(" "),
                                    std::string("Velkor DebugMode: Off"),
                                    std::string("Set to true to run without or with partial hardware. Tag "
                                                "\"DebugMode\" in line \"Velkor\", robot ini file.")})
        EXPECT_TRUE(LogCapture::Contains(entries, INFO, line)) << line;
    // Init already gives each interpreter its path generator. The kinematic copies inside them are
    // handed out later, by FinishInit.
    for (const Velkor::Programs::IPO* ipo : {&master.m_ipo, &master.m_logicIpo, &master.m_moveToIpo})
        EXPECT_NE(ipo->m_PathGenerator, nullptr);
}

TEST_F(RobotMasterTest, AMissingFileLeavesTheFallbackUninitialised)
{
    for (const bool simulation : {true, false}) {
        SCOPED_TRACE(simulation ? "simulation" : "hardware");
        // The reset clears the serious failure left by the previous pass. The root path is set
        // again after it, since Init resolves the robot file below that folder.
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        BuilderCalls builders;
        ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN, builders.Builder());
        RobotMaster master(0, simulation);
        LogCapture log;
        // No robot file was written in this test, so the lookup itself fails.
        master.Init("Robot", "Robot", "Robot/Robot.xml");
        const auto entries = log.Take();
        EXPECT_EQ(Reason(), "31 Robot Ini file not found");
        EXPECT_TRUE(Failed());
        auto* kinematic = dynamic_cast<Velkor::Kinematic::RobotKinematicArticulatedArm4Axis*>(master.m_kinematic.get());
        ASSERT_NE(kinematic, nullptr);
        // An empty name shows that the fallback kinematic was only constructed; a successful Init
        // would have stored "Robot".
        EXPECT_TRUE(kinematic->robotName.empty());
        if (simulation) {
            // In simulation the fallback is the simulated protocol.
            EXPECT_TRUE(builders.calls.empty());
            EXPECT_NE(dynamic_cast<HardwareProtocolSimulation*>(master.m_protocol.get()), nullptr);
        } else {
            // Outside simulation the fallback goes through the builder table exactly once, as
            // KelmCANV2 with variant 2, whatever the robot would have asked for.
            EXPECT_EQ(builders.calls, (std::vector<std::pair<std::string, int>>{{"KelmCANV2", 2}}));
            EXPECT_NE(dynamic_cast<RecordingProtocol*>(master.m_protocol.get()), nullptr);
        }
        EXPECT_EQ(builders.record->inits.load(), 0);
        // Cycle time and debug mode are values from the file, so their log lines must not appear
        // when nothing was read.
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.text.find("cycle time"), std::string::npos) << entry.text;
            EXPECT_EQ(entry.text.find("DebugMode"), std::string::npos) << entry.text;
        }
        // The path generation is set up whatever the file's result.
        for (const Velkor::Programs::IPO* ipo : {&master.m_ipo, &master.m_logicIpo, &master.m_moveToIpo})
            EXPECT_NE(ipo->m_PathGenerator, nullptr);
    }
    // Outside simulation and without a builder: the placeholder.
    StateSingleton::m_Instance.ResetForTest();
    StateSingleton::m_Instance.m_RootPath = tmp.Path();
    // Clearing the table forces the case without a builder. It also drops the last registered
    // lambda, whose BuilderCalls ended with the loop.
    ProtocolBuilders::Clear();
    RobotMaster master(0, false);
    master.Init("Robot", "Robot", "Robot/Robot.xml");
    EXPECT_NE(dynamic_cast<HardwareProtocolSimulation*>(master.m_protocol.get()), nullptr);
}

TEST_F(RobotMasterTest, ARobotTypeThatLeavesTheRobotsFolderCountsAsMissing)
{
    // Both files exist and hold the same kind of text that works elsewhere, so only their location
    // can make Init refuse them.
    tmp.Write("Data/secret.xml", RobotIniText(RobotAttributes("ArticulatedArm6Axis")));
    tmp.Write("outside.xml", RobotIniText(RobotAttributes("ArticulatedArm6Axis")));
    // Two paths climb out of the folder with dot-dot, one directly and one after a valid first
    // part. The third names its file by the full path, which would replace the base folder if it
    // were simply appended with std::filesystem.
    for (const std::string& configFile :
         {std::string("../secret.xml"), std::string("Robot/../../secret.xml"), (tmp / "outside.xml").string()}) {
        SCOPED_TRACE(configFile);
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        RobotMaster master(0, true);
        LogCapture log;
        master.Init("Robot", "Robot", configFile);
        EXPECT_EQ(Reason(), "31 Robot Ini file not found");
        EXPECT_TRUE(Failed());
        EXPECT_EQ(master.m_kinematicType, "Delta"); // nothing was read
        EXPECT_FALSE(LogCapture::Texts(log.Take(), FATAL).empty());
    }
}

TEST_F(RobotMasterTest, KinematicFactory)
{
    {
        // Parallel2Axis keeps the current kinematic and initialises it.
        RobotMaster master(0, true);
        // The address is kept for comparison: an equal pointer afterwards proves that the object
        // was initialised in place and not rebuilt.
        const auto* before = master.m_kinematic.get();
        InitRobot(master, "Parallel2Axis");
        EXPECT_FALSE(Failed()) << Reason();
        EXPECT_EQ(master.m_kinematic.get(), before);
        EXPECT_EQ(master.m_kinematic->robotName, "Robot");
        EXPECT_EQ(master.m_protocol->m_RobotName, "Robot"); // the protocol is built as usual
    }
    {
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        RobotMaster master(0, true);
        const auto* kinematic = master.m_kinematic.get();
        const auto* protocol = master.m_protocol.get();
        LogCapture log;
        // The kinematic is settled before the protocol, so an unknown robot type ends Init early.
        // Both placeholders stay, and neither has received the robot name.
        InitRobot(master, "Hexapod");
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "RobotMaster: could not recognize robot type Hexapod"));
        EXPECT_EQ(Reason(), "10 robot type unknown");
        EXPECT_TRUE(Failed());
        EXPECT_EQ(master.m_kinematic.get(), kinematic);
        EXPECT_EQ(master.m_protocol.get(), protocol);
        EXPECT_TRUE(master.m_kinematic->robotName.empty());
        EXPECT_TRUE(master.m_protocol->m_RobotName.empty());
    }
    {
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        RobotMaster master(0, true);
        InitRobot(master, "SeparateJoints");
        EXPECT_FALSE(Failed()) << Reason();
        // The type in the file and the name of the kinematic differ: SeparateJoints selects the
        // linear variant.
        EXPECT_EQ(master.m_kinematic->kinematicName, "RobotKinematicSeparateJointsLinear");
    }
}

TEST_F(RobotMasterTest, AKinematicWhoseInitThrowsIsAFailureAndTheOldOneStays)
{
    RobotMaster master(0, true);
    const auto* kinematic = master.m_kinematic.get();
    const auto* protocol = master.m_protocol.get();
    LogCapture log;
    // The type is known and the object can be built, but these dimensions make its Init throw.
    // This is a different path from the unknown type in KinematicFactory.
    InitRobot(master, "DeltaLinear", "KelmCANV2",
              {{"Kinematic", "Type=\"DeltaLinear\" radius1=\"100\" radius2=\"100\" distZ2=\"0\""}});
    const auto errors = log.Texts(ERROR);
    EXPECT_TRUE(Failed());
    EXPECT_FALSE(Reason().empty());
    ASSERT_FALSE(errors.empty());
    // The exception's text is used twice, as the serious fail reason and at the end of the log
    // line, so the two must match.
    EXPECT_EQ(errors.back(), "RobotMaster: could not initialise the kinematic DeltaLinear: " + Reason());
    // The new kinematic takes over only after its Init has succeeded; until then the master keeps
    // the old one. The protocol step is not reached either.
    EXPECT_EQ(master.m_kinematic.get(), kinematic);
    EXPECT_EQ(master.m_protocol.get(), protocol);
    EXPECT_TRUE(master.m_protocol->m_RobotName.empty());
}

TEST_F(RobotMasterTest, ProtocolFactory)
{
    BuilderCalls kelm;
    BuilderCalls canOpen;
    ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN, kelm.Builder());
    ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, canOpen.Builder());
    // Columns are the type in the file, the family's recorder, the variant passed to the builder
    // and the timing line. For the KelmCAN types the variant is the version number, and plain
    // CANopen gets the same variant 2 as CANopen_IPO.
    const std::vector<std::tuple<std::string, BuilderCalls*, int, std::string>> rows = {
        {"KelmCANV2", &kelm, 2, "RobotMaster: Timing mode: Mode 2"},
        {"KelmCANV3", &kelm, 3, "RobotMaster: Timing mode: Mode 2"},
        {"CANopen_CSP", &canOpen, 3, "RobotMaster: Timing mode: Mode 1"},
        {"CANopen_IPO", &canOpen, 2, "RobotMaster: Timing mode: Mode 1"},
        {"CANopen", &canOpen, 2, "RobotMaster: Timing mode: Mode 1"},
        {"CANopen_Position", &canOpen, 1, "RobotMaster: Timing mode: Mode 1"},
    };
    for (const auto& [type, builders, variant, timing] : rows) {
        SCOPED_TRACE(type);
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        // Several rows share one recorder, so the calls are emptied for each row. The init counter
        // keeps counting, so its value beforehand is noted and an increase of exactly one is
        // expected.
        builders->calls.clear();
        const int inits = builders->record->inits.load();
        RobotMaster master(0, false);
        LogCapture log;
        InitRobot(master, "ArticulatedArm6Axis", type);
        EXPECT_FALSE(Failed()) << Reason();
        EXPECT_EQ(builders->calls, (std::vector<std::pair<std::string, int>>{{type, variant}}));
        EXPECT_NE(dynamic_cast<RecordingProtocol*>(master.m_protocol.get()), nullptr);
        EXPECT_EQ(builders->record->inits.load(), inits + 1);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, timing));
    }
    // Matching is case-sensitive, so "canopen" is unknown although "CANopen" is not. "Simulation"
    // is no valid type in the file either; simulation is chosen by the constructor's flag.
    for (const std::string type : {"canopen", "Simulation"}) {
        SCOPED_TRACE(type);
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        RobotMaster master(0, false);
        const auto* placeholder = master.m_protocol.get();
        LogCapture log;
        InitRobot(master, "ArticulatedArm6Axis", type);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "RobotMaster: could not recognize protocol type " + type));
        EXPECT_EQ(Reason(), "11 protocol type unknown");
        EXPECT_TRUE(Failed());
        EXPECT_EQ(master.m_protocol.get(), placeholder);
        // The raw pointer may be used here because the master still owns the same object, as the
        // comparison just above shows.
        EXPECT_TRUE(placeholder->m_RobotName.empty());
        EXPECT_EQ(master.m_kinematic->robotName, "Robot"); // the kinematic was initialised
    }
    {
        // Without its builder a type is handled like an unknown one.
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        // Registering a null builder takes the family out of the table again, so the type that
        // worked in the rows above now fails.
        ProtocolBuilders::Register(ProtocolBuilders::Family::CANopen, nullptr);
        RobotMaster master(0, false);
        InitRobot(master, "ArticulatedArm6Axis", "CANopen");
        EXPECT_EQ(Reason(), "11 protocol type unknown");
    }
    {
        // In simulation the table is not consulted.
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        canOpen.calls.clear();
        RobotMaster master(0, true);
        InitRobot(master, "ArticulatedArm6Axis", "CANopen");
        EXPECT_FALSE(Failed()) << Reason();
        EXPECT_TRUE(canOpen.calls.empty());
        // Comparing typeid demands exactly this class, where a dynamic_cast would also accept a
        // class derived from it.
        EXPECT_EQ(typeid(*master.m_protocol), typeid(HardwareProtocolSimulation));
        EXPECT_EQ(master.m_protocol->m_RobotName, "Robot");
    }
}

TEST_F(RobotMasterTest, KelmCanTypesBuildTheirVersionOnAFreshLinkOfTheirOwn)
{
    using Velkor::Hardware::CANInterfaceSocketCAN;
    using Velkor::Hardware::HardwareProtocolKelmCANV2;
    // The start-up's builder: a SocketCAN link with every standard identifier, not opened.
    ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN, ProtocolBuilders::KelmCanBuilder());
    // The kinematic's sections, then the protocol's bus configuration and referencing.
    std::string kelm = KelmConfigXml();
    kelm.replace(kelm.find("KelmCANV2"), 9, "KelmCANV3");
    // The opening tag with its line break is 8 characters long. Everything after it is kept,
    // including the closing tag that ends the combined file.
    kelm = kelm.substr(kelm.find("<Robot>\n") + 8);
    std::string text = RobotIniText(RobotAttributes("ArticulatedArm6Axis"), {"BusConfiguration"});
    // The first text loses its closing tag and the KelmCAN part is put in its place, which gives
    // one Robot element with the sections of both.
    text.replace(text.find("</Robot>\n"), std::string::npos, kelm);
    RobotMaster master(0, false);
    LogCapture log;
    master.Init("Robot", "Robot", WriteRobotFile("Robot", text));
    EXPECT_FALSE(Failed()) << Reason();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "Reading robot config file for HardwareProtocol KelmCAN-V3..."));
    auto* protocol = dynamic_cast<HardwareProtocolKelmCANV2*>(master.m_protocol.get());
    ASSERT_NE(protocol, nullptr);
    // Versions 2 and 3 share one class, so the cast alone does not tell them apart and the version
    // has to be asked for.
    EXPECT_EQ(protocol->GetVersion(), 3);
    EXPECT_EQ(protocol->GetRobotAxisCount(), 6u);
    auto* link = dynamic_cast<CANInterfaceSocketCAN*>(protocol->m_CanInterface.get());
    ASSERT_NE(link, nullptr);
    // Standard CAN identifiers have 11 bits, which gives 2048 values, one buffer slot for each.
    EXPECT_EQ(link->GetMessageBufferSize(), 2048u);
    // A socket of -1 means that no descriptor is open yet; building the protocol must not touch
    // the bus.
    EXPECT_EQ(link->GetSocket(), -1);
    EXPECT_EQ(link->GetCanDumpSize(), 50u);

    // Each protocol gets a link of its own.
    const auto second = ProtocolBuilders::Build("KelmCANV2");
    ASSERT_NE(dynamic_cast<HardwareProtocolKelmCANV2*>(second.get()), nullptr);
    EXPECT_EQ(static_cast<HardwareProtocolKelmCANV2&>(*second).GetVersion(), 2);
    EXPECT_NE(second->m_CanInterface, protocol->m_CanInterface);

    // Tests give the builder links of their own.
    std::vector<std::shared_ptr<FakeCanInterface>> links;
    // The factory runs once per protocol built. Keeping each link in the vector lets the test
    // compare it with the one the protocol holds.
    const auto builder = ProtocolBuilders::KelmCanBuilder([&links] {
        links.push_back(std::make_shared<FakeCanInterface>());
        return links.back();
    });
    const auto faked = builder("KelmCANV3", 3);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(faked->m_CanInterface, links[0]);
}

TEST_F(RobotMasterTest, FinishInitHandsOutCopiesStartsTheTimerAndReleasesTheHold)
{
    RobotMaster master(0, true);
    InitRobot(master, "ArticulatedArm6Axis");
    ASSERT_FALSE(Failed()) << Reason();
    // The external axis has number 0 and the arm has six joints, so its limits are expected at
    // index 6 + 0 = 6, right behind the arm's own.
    Velkor::Hardware::ExternalAxis e1;
    e1.Number = 0;
    e1.VelMax = 50.0;
    e1.Acc = 400.0;
    e1.AccInc = 1200.0;
    master.SetExternalAxis(e1);
    // FinishInit copies these operation mode settings into the master, so they have to be in place
    // before it is called.
    StateSingleton::m_Instance.m_OpModesActive = true;
    StateSingleton::m_Instance.m_ManualMaxVelMMPerSec = 125.0f;
    StateSingleton::m_Instance.m_DInOpModeAuto = 4;
    StateSingleton::m_Instance.m_DInEnableMotionInManualMode = 5;
    LogCapture log;
    master.FinishInit();

    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO,
                                     "RobotMaster: OperationModes: Active=1 ManualModeMaxVel=125.00 [mm/s]   DInCh-Auto: "
                                     "4  DInCh-EnableManualMotion: 5"));
    EXPECT_TRUE(master.m_opModesActive);
    EXPECT_FLOAT_EQ(master.m_manualModeMaxVel, 125.0f);
    EXPECT_EQ(master.m_opModeDInAuto, 4);
    EXPECT_EQ(master.m_opModeDInEnableManualMotion, 5);
    EXPECT_EQ(master.m_maxJointVelocity[6], 50.0);
    EXPECT_EQ(master.m_maxJointAcceleration[6], 400.0);
    EXPECT_EQ(master.m_maxJointAccelerationInc[6], 1200.0);
    EXPECT_EQ(master.m_maxJointVelocity[0], 90.0);
    EXPECT_EQ(master.m_maxCartVelocity, 250.0);
    EXPECT_EQ(master.m_maxOriAccelerationInc, 2400.0);

    // A set of addresses counts distinct objects: the master's own kinematic, the memory's copy
    // and one for each of the three interpreters make 1 + 1 + 3 = 5. If two users shared an
    // object, the count would drop.
    std::set<const Velkor::Kinematic::RobotKinematic*> copies{master.m_kinematic.get(), master.m_memoryKinematic.get()};
    for (const Velkor::Programs::IPO* ipo : {&master.m_ipo, &master.m_logicIpo, &master.m_moveToIpo}) {
        ASSERT_NE(ipo->m_PathGenerator, nullptr);
        ASSERT_NE(ipo->m_PathGenerator->kinematic, nullptr);
        // The cast shows that a copy keeps the concrete six-axis type and is not cut down to the
        // base class.
        EXPECT_NE(dynamic_cast<Velkor::Kinematic::RobotKinematicArticulatedArm6Axis*>(
                      ipo->m_PathGenerator->kinematic.get()),
                  nullptr);
        copies.insert(ipo->m_PathGenerator->kinematic.get());
    }
    EXPECT_EQ(copies.size(), 5u);
    EXPECT_FALSE(master.IsCycleHeld());
    EXPECT_EQ(master.m_timer->m_Precision.load(), Velkor::Timer::Simulation);
    // The program memory converts with its copy now.
    EXPECT_FALSE(master.m_programMemory.SetVariablePosJoint("p", 0, 0, 90, 0, 0, 0, 0, 0, 0, true));
    // Only joint values were given, so an x other than 0 must have been calculated from them by
    // the kinematic.
    EXPECT_NE(master.m_programMemory.GetVariable("p").position.pose(0, 3), 0.0f);
}

TEST_F(RobotMasterTest, TimerPrecisionOutsideSimulation)
{
    BuilderCalls builders;
    ProtocolBuilders::Register(ProtocolBuilders::Family::KelmCAN, builders.Builder());
    for (const bool precise : {false, true}) {
        SCOPED_TRACE(precise);
        StateSingleton::m_Instance.ResetForTest();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        RobotMaster master(0, false);
        // The timing flag comes from the robot file, but the timer's precision is checked only
        // after FinishInit has applied it. In simulation a third setting is used, as the previous
        // test shows.
        InitRobot(master, "ArticulatedArm6Axis", "KelmCANV2",
                  {{"BusConfiguration", std::string("Protocol=\"KelmCANV2\" CycleTimeMS=\"10\" PreciseTiming=\"") +
                                            (precise ? "true" : "false") + "\""}});
        ASSERT_FALSE(Failed()) << Reason();
        master.FinishInit();
        EXPECT_EQ(master.m_timer->m_Precision.load(),
                  precise ? Velkor::Timer::BusyWaitTimeSlot : Velkor::Timer::Normal);
    }
}

TEST_F(RobotMasterTest, SetUpOperations)
{
    // No robot file is read here. The operations work on the placeholder protocol, so they may be
    // called before Init.
    RobotMaster master(0, true);
    LogCapture log;
    master.EnableDebugMode(true);
    master.SetReferencingMandatory(false);
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Enabling debug mode: true"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "Setting referencing mandatory: false"));
    EXPECT_TRUE(master.m_debugMode.load());
    // The master passes this setting on to its protocol, so the result is read there and not from
    // the master.
    EXPECT_FALSE(master.m_protocol->m_ReferencingMandatory.load());
    master.SetVariableJoints(1.0, 2.0, 3.0);
    EXPECT_EQ(master.m_variableJoints, (std::array<double, 3>{1.0, 2.0, 3.0}));
    master.InitDIOModule(0x40);
    ASSERT_EQ(master.m_protocol->GetDigitalIOModuleCount(), 1u);

    // A timing mode that is not 0, 1 or 2 is a serious failure.
    master.m_timingMode = 7;
    // The types in ProtocolFactory lead to modes 1 and 2, so the unknown mode is written into the
    // field directly and then evaluated by this call.
    master.UpdateTimingMode();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "RobotMaster: Timing mode: unknown mode"));
    EXPECT_EQ(Reason(), "00 invalid timing");
    EXPECT_TRUE(Failed());
}

} // namespace
