// The robot and connection commands on a real connection: a client on
// 127.0.0.1 and a six-axis robot master in simulation read from a project in
// a scratch root, whose control cycle the test runs itself.

#include <array>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIFieldScan.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "master/PendingCommandSlot.h"
#include "master/ProjectManager.h"
#include "programs/CycleThread.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace VelkorTest {
namespace {

using Velkor::PendingCommand;
using Velkor::StateSingleton;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

constexpr const char* VERSION_REPLY = "INFO Version Velkor 17";

// What the server answered to the frames of one request and what was logged
// meanwhile.
struct Outcome {
    std::vector<std::string> replies; // payloads, the server's frame counters cut off
    std::vector<LogCapture::Entry> log;

    bool Logged(Velkor::Logging::LogLevel level, const std::string& text) const
    {
        return LogCapture::Contains(log, level, text);
    }
};

class RobotCommandsTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        StateSingleton::m_Instance.m_RootPath = root.Path();
        root.Write("Data/Robots/Six/Six.xml", RobotIniText(RobotIniBusAttributes("ArticulatedArm6Axis", 6)));
        root.Write("Data/Projects/robot.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Six\" "
                                               "Type=\"Six\"/>\n</ProjectFile>\n");
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/robot.prj");
        project->m_saveSettleTime = std::chrono::milliseconds(0);
        ASSERT_EQ(0, project->ReadProjectFile(master));
        projectManager = project;
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        Connect();
    }

    // Sends the frames and then "CMD GetVersion", whose answer marks the end:
    // everything before it answers the frames.
    Outcome Run(const std::string& frames)
    {
        LogCapture log;
        EXPECT_TRUE(client->Send(frames + "CRISTART 0 CMD GetVersion CRIEND"));
        Outcome outcome;
        for (;;) {
            const std::string payload = Payload(Line());
            if (payload == VERSION_REPLY || payload == "<nothing>")
                break;
            outcome.replies.push_back(payload);
        }
        outcome.log = log.Take();
        return outcome;
    }

    // "CRISTART <counter> CMD <command> CRIEND".
    Outcome Command(int counter, const std::string& command)
    {
        return Run("CRISTART " + std::to_string(counter) + " CMD " + command + " CRIEND");
    }

    // One command, its only reply and, when given, a line it logs.
    struct SingleReply {
        std::string command;
        std::string reply;
        Velkor::Logging::LogLevel level;
        std::string log;
    };
    void ExpectSingleReply(int counter, const SingleReply& c)
    {
        SCOPED_TRACE(c.command);
        const Outcome outcome = Command(counter, c.command);
        EXPECT_EQ(std::vector<std::string> { c.reply }, outcome.replies);
        if (!c.log.empty()) {
            EXPECT_TRUE(outcome.Logged(c.level, c.log));
        }
    }

    std::string Payload(const std::string& line)
    {
        static const std::regex frame(R"(CRISTART \d+ (.*) CRIEND\n)");
        std::smatch match;
        if (line == "<nothing>" || !std::regex_match(line, match, frame))
            return line;
        return match[1].str();
    }

    // One control cycle on this thread; the state it published.
    RobotState Cycle()
    {
        Velkor::Programs::CycleThread::SetCurrent(true);
        master->tick();
        Velkor::Programs::CycleThread::SetCurrent(false);
        RobotState state;
        master->UpdateRobotState(state);
        return state;
    }

    // The project manager's line for a written project file.
    std::string WrittenLine() const
    {
        return "ProjectManager: Project file " + (root.Path() / "Data/Projects/robot.prj").string() + " updated";
    }

    // Whether a project save was queued: a forced check writes it now.
    bool SaveWasQueued()
    {
        LogCapture log;
        project->UpdateConfiguration(master, true);
        return LogCapture::Contains(log.Take(), INFO, WrittenLine());
    }

    TempDir root;
    std::shared_ptr<Velkor::ProjectManager> project;
};

TEST_F(RobotCommandsTest, ConnectionAndMotorCommandsAnswerAndLogInTheirOrder)
{
    EXPECT_TRUE(client->Send("CRISTART 4 CMD GetVersion CRIEND"));
    EXPECT_EQ(ServerFrame(0, VERSION_REPLY), Line());

    struct Case {
        std::string frames;
        std::vector<std::string> replies;
        Velkor::Logging::LogLevel level;
        std::string log;
    };
    const std::vector<Case> cases {
        { "CRISTART 5 CMD Connect CRIEND", { "CMDERROR 5 not available" }, ERROR,
          "CRI-Server: Connect command not available" },
        { "CRISTART 6 CMD Disconnect CRIEND", { "CMDERROR 6 not available" }, ERROR,
          "CRI-Server: Disconnect command not available" },
        // Bytes before the frame are skipped.
        { "xy\r\nCRISTART 17 CMD Reset CRIEND", { "CMDACK 17" }, INFO, "CRI-Server: Reset joints" },
        { "CRISTART 7 CMD Disable CRIEND", { "CMDACK 7" }, INFO, "CRI-Server: Disable joints" },
        { "CRISTART 9 CMD SetJointsToZero CRIEND", { "CMDACK 9" }, INFO, "CRI-Server: Set joints to zero" },
        { "CRISTART 8 CMD Enable CRIEND", { "CMDACK 8" }, INFO, "CRI-Server: Enable joints" },
        { "CRISTART 10 CMD MotionTypeCartTool CRIEND", { "CMDACK 10" }, INFO,
          "CRI-Server: Set motion type to: CartTool" },
        { "CRISTART 11 CMD MotionTypePlatform CRIEND", { "CMDACK 11" }, INFO,
          "CRI-Server: Set motion type to: Platform" },
        { "CRISTART 12 CMD MotionTypeJoint CRIEND", { "CMDACK 12" }, INFO, "CRI-Server: Set motion type to: Joint" },
        { "CRISTART 13 CMD MotionTypeCartBase CRIEND", { "CMDACK 13" }, INFO,
          "CRI-Server: Set motion type to: CartBase" },
        { "CRISTART 14 CMD ReferenceAllJoints CRIEND", { "CMDACK 14" }, INFO, "CRI-Server: Reference all joints" },
        { "CRISTART 15 CMD ReferenceWithProg CRIEND",
          { "CMDERROR 15 Could not start referencing program: no referencing program set" }, INFO,
          "CRI-Server: Reference all joints with program" },
        { "CRISTART 16 CMD Gripper 40.5 CRIEND", { "CMDACK 16" }, INFO, "" },
        { "CRISTART 17 CMD Gripper nan CRIEND", { "CMDERROR 17 could not parse command" }, INFO, "" },
        { "CRISTART 18 CMD Gripper CRIEND", { "CMDERROR 18 could not parse command" }, INFO, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const Outcome outcome = Run(c.frames);
        EXPECT_EQ(c.replies, outcome.replies);
        if (!c.log.empty()) {
            EXPECT_TRUE(outcome.Logged(c.level, c.log));
        }
    }
    // Disabled, zeroed (which disables), then enabled: the motors end enabled.
    EXPECT_TRUE(master->m_protocol->IsMotorsEnabled());
    EXPECT_EQ(Velkor::ROBOT_CART_BASE, master->m_motionMode.load());
    // Reference all is left for the main loop.
    EXPECT_EQ(Velkor::PendingCode::REFERENCE_ALL, connection->TakePendingCommand().code);

    // A passive client may ask for the version but not drive the motors.
    connection->SetPassive(true);
    const Outcome passive = Command(20, "Disable");
    EXPECT_TRUE(passive.replies.empty());
    EXPECT_FALSE(passive.Logged(INFO, "CRI-Server: Disable joints"));
    EXPECT_TRUE(master->m_protocol->IsMotorsEnabled());
}

// In a serious failure the cycle stands and the bus may be closed: Reset and
// Enable are refused, answered with the failure.
TEST_F(RobotCommandsTest, ResetAndEnableAreAnsweredWithTheSeriousFailure)
{
    StateSingleton::SetSeriousFailReason("79 alien CAN msg");
    StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::SeriousFail;
    const Outcome outcome = Run("CRISTART 5 CMD Reset CRIEND CRISTART 6 CMD Enable CRIEND");
    EXPECT_EQ((std::vector<std::string> { "CMDERROR 5 79 alien CAN msg", "CMDERROR 6 79 alien CAN msg" }),
              outcome.replies);
    EXPECT_TRUE(outcome.Logged(ERROR, "RobotMaster: Can not reset, serious failure: 79 alien CAN msg"));
}

// A reset that runs long (drives set up again) keeps the client that sent it:
// meanwhile its reader can take no ALIVEJOG, so the watchdog stops short of
// its end with the jog at 0, and the client has its full time again after.
TEST_F(RobotCommandsTest, AClientWhoseResetRunsLongKeepsItsConnection)
{
    ASSERT_TRUE(client->Send("CRISTART 1 ALIVEJOG 5 0 0 0 0 0 0 0 0 CRIEND"));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetWatchdog() == Velkor::CRIServer::WATCHDOG_START; }));
    Velkor::CRIServer::JogValues values {};
    {
        // The reset waits for the module lists the test holds.
        const Velkor::Hardware::HardwareProtocol::ModuleLock modules = master->m_protocol->LockModules();
        ASSERT_TRUE(client->Send("CRISTART 2 CMD Reset CRIEND"));
        ASSERT_TRUE(WaitUntil([&] { return master->IsCycleHeld(); }));
        for (int pass = 0; pass < 3 * Velkor::CRIServer::WATCHDOG_START; ++pass)
            connection->GetJogValues(values);
        EXPECT_TRUE(connection->IsRunning());
        EXPECT_EQ(Velkor::CRIServer::JogValues {}, values);
    }
    EXPECT_EQ("CMDACK 2", Payload(Line()));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetWatchdog() == Velkor::CRIServer::WATCHDOG_START; }));
    connection->GetJogValues(values);
    EXPECT_EQ(5.0f, values[0]);
    EXPECT_EQ(std::vector<std::string> {}, Command(3, "GetVersion").replies);
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(RobotCommandsTest, DigitalOutputsAreCheckedInOrderAndSetThroughTheCycle)
{
    const std::string longWord(Velkor::CRIFieldScan::MAX_WORD_LENGTH + 1, 't');
    const std::vector<SingleReply> cases {
        { "DOUT 64 true", "CMDERROR 3 invalid DOut number", ERROR, "CRI-Server: Invalid DOut number 65!" },
        { "DOUT -1 true", "CMDERROR 3 invalid DOut number", ERROR, "CRI-Server: Invalid DOut number 0!" },
        // Beyond the int range: refused, never wrapped onto output 0.
        { "DOUT 4294967296 true", "CMDERROR 3 invalid DOut number", ERROR,
          "CRI-Server: Invalid DOut number 2147483648!" },
        { "DOUT x true", "CMDERROR 3 could not parse command", ERROR,
          "CRI-Server: Could not parse CMD DOUT message: 'CRISTART 3 CMD DOUT x true CRIEND'" },
        { "DOUT", "CMDERROR 3 could not parse command", ERROR,
          "CRI-Server: Could not parse CMD DOUT message: 'CRISTART 3 CMD DOUT CRIEND'" },
        // The end word stands in for a missing state word.
        { "DOUT 5", "CMDACK 3", INFO, "CRI-Server: Setting DOut6 to FALSE" },
        { "DOUT 5 " + longWord, "CMDERROR 3 could not parse command", ERROR, "" },
        { "DOUT 63 true", "CMDACK 3", INFO, "CRI-Server: Setting DOut64 to TRUE" },
        { "DOUT 0x3 true", "CMDACK 3", INFO, "CRI-Server: Setting DOut4 to TRUE" },
        { "DOUT 010 true", "CMDACK 3", INFO, "CRI-Server: Setting DOut9 to TRUE" },
        // Only the exact word "true" switches on.
        { "DOUT 8 TRUE", "CMDACK 3", INFO, "CRI-Server: Setting DOut9 to FALSE" },
    };
    for (const SingleReply& c : cases)
        ExpectSingleReply(3, c);
    RobotState state = Cycle();
    std::array<bool, 64> expected {};
    expected[63] = true;
    expected[3] = true;
    EXPECT_EQ(expected, state.digitalOutputs);

    // While the motion program runs: only the refusal, the output unchanged.
    master->m_ipo.m_Running = true;
    const Outcome running = Command(4, "DOUT 3 false");
    master->m_ipo.m_Running = false;
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 4 can not set DOut while program is running" }, running.replies);
    EXPECT_FALSE(running.Logged(INFO, "CRI-Server: Setting DOut4 to FALSE"));
    state = Cycle();
    EXPECT_TRUE(state.digitalOutputs[3]);
}

TEST_F(RobotCommandsTest, SimulatedInputsAndGlobalSignals)
{
    const std::vector<SingleReply> cases {
        { "DIN 5 true", "CMDACK 2", INFO, "CRI-Server: Setting DIn6 to TRUE" },
        { "DIN 64 true", "CMDERROR 2 invalid DIn number 64", ERROR, "CRI-Server: Invalid DIn number 65!" },
        { "DIN on true", "CMDERROR 2 could not parse command", ERROR, "CRI-Server: Could not parse CMD DIN message" },
        { "GSIG 0x10 true", "CMDACK 2", INFO, "CRI-Server: Setting GSig17 to TRUE" },
        { "GSIG 99 true", "CMDACK 2", INFO, "CRI-Server: Setting GSig100 to TRUE" },
        { "GSIG 100 true", "CMDERROR 2 invalid GSig number", ERROR, "CRI-Server: Invalid GSig number 101!" },
        { "GSIG", "CMDERROR 2 could not parse command", ERROR, "CRI-Server: Could not parse CMD GSIG message" },
    };
    for (const SingleReply& c : cases)
        ExpectSingleReply(2, c);
    RobotState state = Cycle();
    EXPECT_TRUE(state.digitalInputs[5]);
    EXPECT_TRUE(state.globalSignals[16]);
    EXPECT_TRUE(state.globalSignals[99]);

    // Outside simulation every DIN is refused first, even an invalid number.
    master->m_simulation = false;
    for (const std::string command : { "DIN 99 true", "DIN 5 false" }) {
        SCOPED_TRACE(command);
        const Outcome outcome = Command(6, command);
        EXPECT_EQ(std::vector<std::string> { "CMDERROR 6 only allowed in simulation mode" }, outcome.replies);
        EXPECT_TRUE(outcome.Logged(
            ERROR, "CRI-Server: Tried to set digital input. This is only allowed in simulation mode!"));
    }
    // A passive client sets global signals.
    connection->SetPassive(true);
    EXPECT_EQ(std::vector<std::string> { "CMDACK 7" }, Command(7, "GSIG 16 false").replies);
    EXPECT_TRUE(Command(8, "DIN 5 false").replies.empty());
    state = Cycle();
    EXPECT_TRUE(state.digitalInputs[5]);
    EXPECT_FALSE(state.globalSignals[16]);
}

TEST_F(RobotCommandsTest, ReplayModeIsLeftForTheMainLoopAndTheLastModeDecidesWithoutANumber)
{
    const std::string refused = "CRI-Server: Replay Mode not recongnized!";
    // The command and the pending code it leaves (0: none).
    const std::vector<std::pair<SingleReply, int>> cases {
        // A new connection's mode is 0.
        { { "ProgramReplayMode", "CMDACK 1", INFO, "CRI-Server: Replay Mode set to Single" }, 7 },
        { { "ProgramReplayMode 2", "CMDACK 1", INFO, "CRI-Server: Replay Mode set to Step" }, 9 },
        { { "ProgramReplayMode x", "CMDACK 1", INFO, "CRI-Server: Replay Mode set to Step" }, 9 },
        { { "ProgramReplayMode 1", "CMDACK 1", INFO, "CRI-Server: Replay Mode set to Repeat" }, 8 },
        { { "ProgramReplayMode 3", "CMDERROR 1 invalid replay mode", ERROR, refused }, 0 },
        { { "ProgramReplayMode", "CMDERROR 1 invalid replay mode", ERROR, refused }, 0 },
        { { "ProgramReplayMode 99999999999", "CMDERROR 1 invalid replay mode", ERROR, refused }, 0 },
        { { "ProgramReplayMode 0x0", "CMDACK 1", INFO, "CRI-Server: Replay Mode set to Single" }, 7 },
    };
    for (const auto& [c, pendingCode] : cases) {
        ExpectSingleReply(1, c);
        EXPECT_EQ(pendingCode, connection->TakePendingCommand().code) << c.command;
    }

    // A passive client is acknowledged; its code waits in the connection, a
    // second request replaces the first.
    connection->SetPassive(true);
    EXPECT_EQ(std::vector<std::string> { "CMDACK 2" }, Command(2, "ProgramReplayMode 2").replies);
    EXPECT_EQ(std::vector<std::string> { "CMDACK 3" }, Command(3, "ProgramReplayMode 1").replies);
    EXPECT_EQ((PendingCommand { 8, 1, 0.0f }), connection->TakePendingCommand());
}

TEST_F(RobotCommandsTest, SingleJointsAreReferencedByKindAndIndex)
{
    Velkor::Hardware::ExternalAxis axis;
    axis.Number = 0;
    axis.ID = 0x70;
    master->SetExternalAxis(axis);
    Velkor::Hardware::HardwareProtocol& protocol = *master->m_protocol;
    ASSERT_EQ(1u, protocol.GetExternalAxisCount());
    for (unsigned i = 0; i < protocol.GetAllAxisCount(); ++i)
        protocol.GetAxis(i)->m_IsReferenced = false;

    Outcome outcome = Command(4, "ReferenceSingleJoint E0");
    EXPECT_EQ(std::vector<std::string> { "CMDACK 4" }, outcome.replies);
    EXPECT_TRUE(outcome.Logged(INFO, "CRI-Server: Reference Joint E1"));
    EXPECT_TRUE(protocol.GetExternalAxis(0)->m_IsReferenced.load());
    EXPECT_FALSE(protocol.GetRobotAxis(0)->m_IsReferenced.load());

    outcome = Command(5, "ReferenceSingleJoint A5");
    EXPECT_EQ(std::vector<std::string> { "CMDACK 5" }, outcome.replies);
    EXPECT_TRUE(protocol.GetRobotAxis(5)->m_IsReferenced.load());

    // An index past the kind's axes is the master's affair: acknowledged, nothing referenced.
    outcome = Command(6, "ReferenceSingleJoint T0");
    EXPECT_EQ(std::vector<std::string> { "CMDACK 6" }, outcome.replies);
    EXPECT_TRUE(outcome.Logged(INFO, "CRI-Server: Reference Joint T1"));

    outcome = Command(7, "ReferenceSingleJoint X1");
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 7 invalid axis type" }, outcome.replies);
    EXPECT_TRUE(outcome.Logged(INFO, "CRI-Server: Reference Joint X2"));
    EXPECT_TRUE(outcome.Logged(ERROR, "CRI-Server: Invalid axis type for referencing"));

    // Unreadable: the log line and the error.
    outcome = Command(8, "ReferenceSingleJoint E");
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 8 could not parse command" }, outcome.replies);
    EXPECT_TRUE(outcome.Logged(
        ERROR, "CRI-Server: Could not parse ReferenceSingleJoint command: 'CRISTART 8 CMD ReferenceSingleJoint E CRIEND'"));
}

TEST_F(RobotCommandsTest, OverrideIsClampedAndSavedOnlyWhenItChanges)
{
    struct Case {
        std::string value;
        bool replied;
        float override;
        std::string log; // empty: no change logged
    };
    const std::vector<Case> cases {
        { "150", true, 100.0f, "" }, // 100 already
        { "40.4", true, 40.4f, "CRI-Server: Changing override to 40%" },
        { "-5", true, 0.0f, "CRI-Server: Changing override to 0%" },
        { "-5", true, 0.0f, "" },
        { "nan", false, 0.0f, "" },
        { "inf", false, 0.0f, "" },
        { "fast", false, 0.0f, "" },
        { "150", true, 100.0f, "CRI-Server: Changing override to 100%" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Outcome outcome = Command(9, "Override " + c.value);
        EXPECT_EQ(std::vector<std::string> { c.replied ? "CMDACK 9" : "CMDERROR 9 could not parse command" },
                  outcome.replies);
        EXPECT_EQ(c.override, master->m_override.load());
        const bool changed = !c.log.empty();
        EXPECT_EQ(changed ? 1 : 0, LogCapture::Count(outcome.log, INFO, c.log));
        EXPECT_EQ(changed, SaveWasQueued());
    }
}

TEST_F(RobotCommandsTest, ReferencingInfoReportsEveryAxisAndWithoutProtocolOnlyZeros)
{
    Velkor::Hardware::HardwareProtocol& protocol = *master->m_protocol;
    protocol.m_ReferencingMandatory = true;
    for (unsigned i = 0; i < 6; ++i)
        protocol.GetRobotAxis(i)->m_IsReferenced = true;
    EXPECT_EQ(std::vector<std::string> { "INFO ReferencingInfo 1 Joints 1 1 1 1 1 1 0 0 0 0 0 0Mandatory 1 "
                                         "RefWithProg 0 0" },
              Command(1, "GetReferencingInfo").replies);

    // An external axis being referenced, the program flag set; a passive client asks.
    Velkor::Hardware::ExternalAxis axis;
    axis.Number = 0;
    axis.ID = 0x70;
    master->SetExternalAxis(axis);
    protocol.GetExternalAxis(0)->m_IsReferenced = false;
    protocol.GetExternalAxis(0)->m_IsReferencing = true;
    protocol.GetRobotAxis(2)->m_IsReferenced = false;
    protocol.m_ReferencingMandatory = false;
    master->SetReferencingProgram("ref.xml", true);
    connection->SetPassive(true);
    EXPECT_EQ(std::vector<std::string> { "INFO ReferencingInfo 2 Joints 1 1 0 1 1 1 2 0 0 0 0 0Mandatory 0 "
                                         "RefWithProg 1 0" },
              Command(2, "GetReferencingInfo").replies);

    // Without a hardware protocol: zeros, and the hardware commands are refused.
    connection->SetPassive(false);
    std::unique_ptr<Velkor::Hardware::HardwareProtocol> own = std::move(master->m_protocol);
    EXPECT_EQ(std::vector<std::string> { "INFO ReferencingInfo 0 Joints 0 0 0 0 0 0 0 0 0 0 0 0Mandatory 0 "
                                         "RefWithProg 1 0" },
              Command(3, "GetReferencingInfo").replies);
    for (const std::string command : { "Reset", "Enable", "Disable", "SetJointsToZero", "ReferenceSingleJoint A0" })
        EXPECT_EQ(std::vector<std::string> { "CMDERROR 4 hardware protocol not available" },
                  Command(4, command).replies)
            << command;
    EXPECT_EQ(std::vector<std::string> { "CMD ZeroTorque False False" }, Command(5, "ZeroTorque true").replies);
    master->m_protocol = std::move(own); // the master disconnects it at its end
}

// A protocol that reports a joint it could not set to zero.
class ZeroRefusingProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    void SetPlatformJointsToZeroPos() override { ++failures; }
    unsigned SetToZeroFailures() const override { return failures.load(); }
    std::atomic<unsigned> failures{0};
};

TEST_F(RobotCommandsTest, SetJointsToZeroThatADriveRefusedIsAnError)
{
    std::unique_ptr<Velkor::Hardware::HardwareProtocol> own = std::move(master->m_protocol);
    master->m_protocol = std::make_unique<ZeroRefusingProtocol>();
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 3 could not set every joint to zero" },
              Command(3, "SetJointsToZero").replies);
    master->m_protocol = std::move(own);
    EXPECT_EQ(std::vector<std::string> { "CMDACK 4" }, Command(4, "SetJointsToZero").replies);
}

// A protocol whose modules do not follow: it names the one that did not.
class UnfollowedProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    std::string OperationFailure() const override { return "joint 0x04 reports operation_enabled"; }
};

// Disable, Reset, Enable and the reset after a zero that the modules did not
// follow are errors naming the module and its state.
TEST_F(RobotCommandsTest, OperationsTheModulesDidNotFollowAreErrorsNamingTheModule)
{
    std::unique_ptr<Velkor::Hardware::HardwareProtocol> own = std::move(master->m_protocol);
    master->m_protocol = std::make_unique<UnfollowedProtocol>();
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 3 could not disable motors, joint 0x04 reports operation_enabled" },
              Command(3, "Disable").replies);
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 4 could not reset, joint 0x04 reports operation_enabled" },
              Command(4, "Reset").replies);
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 5 could not enable motors, joint 0x04 reports operation_enabled" },
              Command(5, "Enable").replies);
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 6 could not reset, joint 0x04 reports operation_enabled" },
              Command(6, "SetJointsToZero").replies);
    master->m_protocol = std::move(own);
}

TEST_F(RobotCommandsTest, ZeroTorqueSwitchesOnlyForAnActiveClientWithAWord)
{
    master->m_zeroTorqueAllowed[1] = true;
    EXPECT_EQ(std::vector<std::string> { "CMD ZeroTorque True False" }, Command(1, "ZeroTorque").replies);
    EXPECT_EQ(std::vector<std::string> { "CMD ZeroTorque True True" }, Command(2, "ZeroTorque TRUE").replies);
    connection->SetPassive(true);
    EXPECT_EQ(std::vector<std::string> { "CMD ZeroTorque True True" }, Command(3, "ZeroTorque false").replies);
    connection->SetPassive(false);
    EXPECT_EQ(std::vector<std::string> { "CMD ZeroTorque True False" }, Command(4, "ZeroTorque off").replies);
    EXPECT_FALSE(master->m_zeroTorqueActive.load());
}

TEST_F(RobotCommandsTest, SaveConfigWritesAPendingSaveAtOnce)
{
    const std::string written = WrittenLine();
    project->QueueUpdateProjectFile();
    Outcome outcome = Command(1, "SaveConfig");
    EXPECT_EQ(std::vector<std::string> { "CMDACK 1" }, outcome.replies);
    EXPECT_TRUE(outcome.Logged(INFO, "CRI-Server: Saving configuration on request"));
    EXPECT_TRUE(outcome.Logged(INFO, written));

    // Nothing pending: nothing written. Passive clients may ask.
    connection->SetPassive(true);
    outcome = Command(2, "SaveConfig");
    EXPECT_EQ(std::vector<std::string> { "CMDACK 2" }, outcome.replies);
    EXPECT_FALSE(outcome.Logged(INFO, written));

    project.reset();
    projectManager.reset();
    outcome = Command(3, "SaveConfig");
    EXPECT_EQ(std::vector<std::string> { "CMDERROR 3 project manager not available" }, outcome.replies);
    EXPECT_FALSE(outcome.Logged(INFO, "CRI-Server: Saving configuration on request"));
}

// Writes of this process beyond limit bytes fail (EFBIG) while it lives, as
// on a full disk; the signal such a write raises is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_Old);
        rlimit lowered = m_Old;
        lowered.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_OldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_Old {};
    void (*m_OldHandler)(int) = SIG_DFL;
};

std::atomic<std::chrono::steady_clock::rep> saveClock { 0 };
std::chrono::steady_clock::time_point SaveClock()
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(saveClock.load()));
}

TEST_F(RobotCommandsTest, ASaveThatCannotBeWrittenIsReportedAndTheFileStays)
{
    const std::filesystem::path file = root.Path() / "Data/Projects/robot.prj";
    const std::string old = TempDir::Read(file);
    const std::string reason = "Project file not saved: Could not write temporary file (File too large)";
    std::vector<std::string> messages;
    std::mutex messagesMutex;
    StateSingleton::m_Instance.SetServerMessageCallback([&](const std::string& text) {
        const std::lock_guard lock(messagesMutex);
        messages.push_back(text);
    });
    struct Uninstall {
        ~Uninstall() { StateSingleton::m_Instance.SetServerMessageCallback({}); }
    } uninstall;

    // Asked for by the client: its reply carries the reason.
    project->QueueUpdateProjectFile();
    {
        const FileSizeLimit full(16);
        const Outcome outcome = Command(1, "SaveConfig");
        EXPECT_EQ(std::vector<std::string> { "CMDERROR 1 " + reason }, outcome.replies);
    }
    EXPECT_EQ(TempDir::Read(file), old);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "_tmp"));

    // A deferred save has no reply left: the clients get an error message.
    // The save stays pending and is written once it can be.
    project->SetClock(&SaveClock);
    saveClock = 0;
    {
        const FileSizeLimit full(16);
        EXPECT_EQ(project->UpdateConfiguration(master, true), reason); // forced: the caller reports
        EXPECT_EQ(project->UpdateConfiguration(master, false), ""); // not due yet
        saveClock = std::chrono::steady_clock::duration(std::chrono::seconds(4)).count();
        EXPECT_EQ(project->UpdateConfiguration(master, false), reason);
    }
    {
        const std::lock_guard lock(messagesMutex);
        EXPECT_EQ(messages, std::vector<std::string> { "ErrorMsg " + reason });
    }
    EXPECT_EQ(TempDir::Read(file), old);
    const Outcome written = Command(2, "SaveConfig");
    EXPECT_EQ(written.replies, std::vector<std::string> { "CMDACK 2" });
    EXPECT_TRUE(written.Logged(INFO, WrittenLine()));
}

} // namespace
} // namespace VelkorTest
