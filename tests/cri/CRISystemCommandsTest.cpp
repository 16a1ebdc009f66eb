// The SYSTEM and CANBridge commands on a real connection: a robot master in
// simulation whose protocol writes to a fake CAN link and counts module
// restarts, and the process-wide shutdown request.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "foundation/StateSingleton.h"
#include "foundation/SystemSupport.h"
#include "hardware/CanMessage.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "master/ProjectManager.h"
#include "master/ShutdownRequest.h"
#include "support/FakeCanInterface.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using Velkor::operationMode;
using Velkor::ShutdownRequest;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

using Replies = std::vector<std::string>;

// The simulation with a link of the test's own, counting module restarts.
class RestartCountingProtocol : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    // The link is kept in the inherited m_CanInterface, the member the bridge test clears and
    // refills. Ownership is shared, so the fixture can still read what was written through its own
    // pointer.
    explicit RestartCountingProtocol(std::shared_ptr<Velkor::Hardware::CANInterface> link)
    {
        m_CanInterface = std::move(link);
    }
    // Replaces the simulation's handling without calling it, so a restart request leaves nothing
    // but the count behind.
    void RestartModules() override { ++restarts; }
    int restarts = 0;
};

// Swaps the master's protocol for the counting one during each test and puts the first one back
// afterwards. Commands go in through Run; their effects are read from the replies, the log, the
// pending shutdown request, the restart count and the frames on the link.
class SystemCommandsTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        // The request is process-wide, so one left pending by an earlier test would show up in
        // this one.
        ShutdownRequest::ResetForTest();
        ASSERT_TRUE(link->Connect());
        auto owned = std::make_unique<RestartCountingProtocol>(link);
        // Taken before the move below, which leaves owned empty. The pointer does not own: it
        // holds as long as the master, or a test that borrowed the protocol, keeps the object
        // alive.
        protocol = owned.get();
        simulation = std::move(master->m_protocol);
        master->m_protocol = std::move(owned);
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        // The client connects last, when the master already has the counting protocol with its
        // motors enabled.
        Connect();
    }

    void TearDown() override
    {
        // The connection goes first, because the assignment below destroys the counting protocol
        // that its commands may use.
        connection.reset();
        // The master disconnects its own protocol when it ends.
        master->m_protocol = std::move(simulation);
        ShutdownRequest::ResetForTest();
        CRIConnectionTest::TearDown();
    }

    // Run("SYSTEM", "Shutdown 99") sends "CRISTART 5 SYSTEM Shutdown 99 CRIEND". An empty result
    // means that the command got no reply.
    Replies Run(const std::string& family, const std::string& command)
    {
        return RepliesTo("CRISTART 5 " + family + " " + command + " CRIEND");
    }

    // The frames the link was asked to send since the last call.
    std::vector<Velkor::Hardware::CanMessage> Sent() { return link->TakeWritten(); }

    std::shared_ptr<FakeCanInterface> link = std::make_shared<FakeCanInterface>();
    RestartCountingProtocol* protocol = nullptr;
    std::unique_ptr<Velkor::Hardware::HardwareProtocol> simulation;
};

TEST_F(SystemCommandsTest, InformationRequestsAnswerFromWhatIsAtHand)
{
    // Slots 0 and 15 are the ends of the sixteen motor values, so a shifted or shortened list
    // would show. The slots left alone are expected to read zero.
    DataTypes::RobotState state;
    state.temperaturesMotor[0] = 41.5f;
    state.temperaturesMotor[15] = -3.25f;
    state.temperaturesBoard[1] = 30.0f;
    connection->SetCurrentPos(state);
    std::string motor = "INFO MotorTemp 41.500000 ";
    for (int i = 1; i < 15; ++i)
        motor += "0.000000 ";
    motor += "-3.250000 ";
    EXPECT_EQ(Replies { motor }, Run("SYSTEM", "GetMotorTemp"));
    const Replies board = Run("SYSTEM", "GetBoardTemp");
    ASSERT_EQ(1u, board.size());
    // Only the start is compared, which leaves the number of board values open. Slot 1 must come
    // second.
    EXPECT_TRUE(board[0].starts_with("INFO BoardTemp 0.000000 30.000000 0.000000 ")) << board[0];

    TempDir root;
    StateSingleton::m_Instance.m_RootPath = root.Path();
    EXPECT_EQ(Replies { "INFO DataDirectory " + (root.Path() / "Data").string() }, Run("SYSTEM", "GetDataDirectory"));
    using Velkor::Hardware::SystemSupport;
    // The first word is fixed, so this holds on Linux only; the second comes from the same call
    // the test makes and fits whatever system type is found.
    EXPECT_EQ(Replies { "INFO Platform Linux " + SystemSupport::SystemTypeToString(SystemSupport::GetSystemType()) },
              Run("SYSTEM", "GetPlatform"));
    // Without a project manager the request stays unanswered.
    EXPECT_TRUE(Run("SYSTEM", "GetProjectFile").empty());

    // Passive connections may ask too.
    connection->SetPassive(true);
    EXPECT_EQ(Replies { motor }, Run("SYSTEM", "GetMotorTemp"));
}

TEST_F(SystemCommandsTest, TheProjectFileIsNamedWithForwardSlashes)
{
    const auto project = std::make_shared<Velkor::ProjectManager>("C:\\Data\\Projects\\robot.prj");
    projectManager = project;
    // SetUp connected while no project manager was set. Connecting again gives a connection made
    // after it was.
    Connect();
    EXPECT_EQ(Replies { "INFO ProjectFile C:/Data/Projects/robot.prj" }, Run("SYSTEM", "GetProjectFile"));
}

TEST_F(SystemCommandsTest, ShutdownCodesPostTheirRequestOrOnlyLog)
{
    struct Case {
        std::string command;
        Velkor::Logging::LogLevel level;
        std::string log;
        ShutdownRequest::Kind kind;
        int restarts;
    };
    // A code too large for int is logged as the largest int, 2147483647, and is unknown like 98. A
    // missing code and one that is not a number share one message. Code 102 goes to the protocol
    // and posts no request; 99, 100 and 101 post one and leave the protocol alone.
    const std::vector<Case> cases {
        { "Shutdown 98", ERROR, "CRI-Server: Unknown shutdown code 98", ShutdownRequest::NONE, 0 },
        { "Shutdown 99999999999", ERROR, "CRI-Server: Unknown shutdown code 2147483647", ShutdownRequest::NONE, 0 },
        { "Shutdown", ERROR, "CRI-Server: Incomplete or incorrect shutdown command", ShutdownRequest::NONE, 0 },
        { "Shutdown x", ERROR, "CRI-Server: Incomplete or incorrect shutdown command", ShutdownRequest::NONE, 0 },
        { "Shutdown 102", INFO, "CRI-Server: Received module restart request", ShutdownRequest::NONE, 1 },
        { "Shutdown 99", INFO, "CRI-Server: Received software shutdown request", ShutdownRequest::SOFTWARE_SHUTDOWN,
          0 },
        { "Shutdown 100", INFO, "CRI-Server: Received system shutdown request", ShutdownRequest::SYSTEM_SHUTDOWN, 0 },
        { "Shutdown 101", INFO, "CRI-Server: Received system restart request", ShutdownRequest::RESTART, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A posted request is not replaced by a later one, so without this reset the rows after
        // "Shutdown 99" would still see SOFTWARE_SHUTDOWN.
        ShutdownRequest::ResetForTest();
        protocol->restarts = 0;
        LogCapture log;
        EXPECT_TRUE(Run("SYSTEM", c.command).empty());
        EXPECT_TRUE(LogCapture::Contains(log.Take(), c.level, c.log));
        EXPECT_EQ(c.kind, ShutdownRequest::Pending().kind);
        EXPECT_EQ(c.restarts, protocol->restarts);
    }
    // The first request counts: the main loop runs it once.
    ShutdownRequest::ResetForTest();
    Run("SYSTEM", "Shutdown 99");
    Run("SYSTEM", "Shutdown 101");
    EXPECT_EQ(ShutdownRequest::SOFTWARE_SHUTDOWN, ShutdownRequest::Pending().kind);

    // A passive connection is neither served nor logged.
    ShutdownRequest::ResetForTest();
    connection->SetPassive(true);
    LogCapture log;
    Run("SYSTEM", "Shutdown 100");
    EXPECT_EQ(ShutdownRequest::NONE, ShutdownRequest::Pending().kind);
    EXPECT_TRUE(log.Take().empty());

    // Without a protocol the module restart is refused.
    connection->SetPassive(false);
    // The local keeps the protocol alive while the master has none, so the raw pointer can still
    // be read for the count below.
    auto held = std::move(master->m_protocol);
    Run("SYSTEM", "Shutdown 102");
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Can not restart the modules, no hardware protocol"));
    master->m_protocol = std::move(held);
    EXPECT_EQ(0, protocol->restarts);
}

TEST_F(SystemCommandsTest, TheBridgeSendsOnlyValidFramesWhileItIsOn)
{
    auto& mode = StateSingleton::m_Instance.m_OperationMode;
    // Eight data values are given but Len is 2: the frame sent must have length 2 and start with 1
    // and 2.
    const std::string msg = "Msg ID 100 Len 2 Data 1 2 0 0 0 0 0 0";
    LogCapture log;
    EXPECT_TRUE(Run("CANBridge", msg).empty());
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "Request to send CAN message: switch to CANBridge mode first!"));
    EXPECT_TRUE(Sent().empty());

    // The motors are disabled first.
    EXPECT_TRUE(Run("CANBridge", "SwitchOn").empty());
    // The whole INFO list is compared, so the order counts: the motors are off before the bridge
    // goes on.
    EXPECT_EQ((std::vector<std::string> { "RobotMaster: Disabling Motors", "Simulation: disabling motors",
                                          "CRI-Server: Switching on CANBridge" }),
              log.Texts(INFO));
    EXPECT_EQ(operationMode::CANBridge, mode.load());

    Run("CANBridge", msg);
    // 2047 and 8 are the largest ID and length accepted; the refused messages below begin one past
    // each.
    Run("CANBridge", "Msg ID 2047 Len 8 Data 257 -1 3 4 5 6 7 8");
    const auto sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(100, sent[0].GetId().GetId());
    EXPECT_EQ(2u, sent[0].GetLength());
    EXPECT_EQ(1, sent[0].GetData()[0]);
    EXPECT_EQ(2, sent[0].GetData()[1]);
    EXPECT_EQ(2047, sent[1].GetId().GetId());
    EXPECT_EQ(1, sent[1].GetData()[0]); // 257 cut to 8 bits
    // -1 cut to 8 bits has all bits set, which is 255.
    EXPECT_EQ(255, sent[1].GetData()[1]);

    // Each message breaks one rule. 4294967396 is 2^32 + 100: cut to 32 bits it would pass as ID
    // 100, so the range has to be checked on the full number.
    for (const std::string& refused : {
             std::string("Msg ID 2048 Len 2 Data 1 2 0 0 0 0 0 0"),
             std::string("Msg ID 4294967396 Len 2 Data 1 2 0 0 0 0 0 0"),
             std::string("Msg ID -1 Len 2 Data 1 2 0 0 0 0 0 0"),
             std::string("Msg ID 100 Len 9 Data 1 2 0 0 0 0 0 0"),
             std::string("Msg ID 100 Len -1 Data 1 2 0 0 0 0 0 0"),
             std::string("Msg ID 100 Data 1 2 0 0 0 0 0 0"),
             std::string("Msg"),
         }) {
        SCOPED_TRACE(refused);
        EXPECT_TRUE(Run("CANBridge", refused).empty());
        EXPECT_TRUE(Sent().empty());
        EXPECT_FALSE(log.Texts(ERROR).empty());
    }

    // Without a link nothing is sent.
    protocol->m_CanInterface = nullptr;
    Run("CANBridge", msg);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CRI-Server: CANBridge message refused, no CAN link"));
    protocol->m_CanInterface = link;
    EXPECT_TRUE(Sent().empty());

    // Switching off leaves the motors disabled.
    EXPECT_TRUE(Run("CANBridge", "SwitchOff").empty());
    EXPECT_EQ(std::vector<std::string> { "CRI-Server: Switching off CANBridge" }, log.Texts(INFO));
    EXPECT_EQ(operationMode::Normal, mode.load());

    // A serious failure stays whatever the bridge commands say.
    mode = operationMode::SeriousFail;
    Run("CANBridge", "SwitchOn");
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Can not switch on CANBridge during serious failure"));
    EXPECT_EQ(operationMode::SeriousFail, mode.load());
    // SwitchOff otherwise sets Normal, which would hide the failure.
    Run("CANBridge", "SwitchOff");
    EXPECT_EQ(operationMode::SeriousFail, mode.load());

    // Without a protocol the bridge stays off.
    mode = operationMode::Normal;
    auto held = std::move(master->m_protocol);
    Run("CANBridge", "SwitchOn");
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Can not switch on CANBridge, no hardware protocol"));
    master->m_protocol = std::move(held);
    EXPECT_EQ(operationMode::Normal, mode.load());

    // A passive connection cannot switch the bridge on.
    connection->SetPassive(true);
    // The mode is Normal and the protocol is back in place, so only the passive state can keep the
    // bridge off.
    Run("CANBridge", "SwitchOn");
    EXPECT_EQ(operationMode::Normal, mode.load());
}

} // namespace
} // namespace VelkorTest
