// One CRI client connection: read time-outs, the jog watchdog, active and
// passive, interpreter events, CAN bridge frames, the legacy warning, server
// messages and the pending master command.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "CRITrickleClient.h"
#include "hardware/CanMessage.h"
#include "kinematics/RobotKinematic.h"

using Velkor::CRIServer;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::CRIConnectionTest;
using VelkorTest::LogCapture;
using VelkorTest::ServerFrame;
using VelkorTest::WaitUntil;

namespace {

// Text expected in the server's own log; LEGACY_MESSAGE below is what the client receives. Both
// are compared in full, so a changed wording in the server has to be changed here too.
const std::string LEGACY_WARNING
    = "CRI client appears to be legacy Zirbo/Quenda or a custom application. Sending compatibility warning.";
const std::string LEGACY_MESSAGE = "MESSAGE Serious Failure You seem to be using a legacy client. Please update "
                                   "Zirbo/Quenda on your PC to V14! Ignore this if you are using a custom CRI "
                                   "application.";

// Builds a server on descriptor -1 with empty project manager and cloud pointers. It is never
// started, so tests can look at what the constructor and the pending command do without a socket
// or threads.
std::shared_ptr<CRIServer> Unconnected(const std::shared_ptr<Velkor::RobotMaster>& master)
{
    return std::make_shared<CRIServer>(master, std::weak_ptr<Velkor::ProjectManager>(),
                                       std::weak_ptr<Velkor::Cloud::ICloudClient>(), -1);
}

} // namespace

TEST_F(CRIConnectionTest, StartCopiesTheKinematicWithoutJointLimits)
{
    // Capturing has to begin before Connect, because the starting message is logged while the
    // connection is being set up.
    LogCapture log;
    Connect();
    ASSERT_NE(nullptr, connection->GetKinematic());
    // A different address shows that the connection owns a copy. The flag checks below depend on
    // that: limits are ignored on the copy, while the master's kinematic goes on enforcing them.
    EXPECT_NE(master->m_kinematic.get(), connection->GetKinematic());
    EXPECT_TRUE(connection->GetKinematic()->ignoreJointLimits);
    EXPECT_FALSE(master->m_kinematic->ignoreJointLimits);
    EXPECT_EQ(1, LogCapture::Count(log.Take(), INFO, "CRI-Server: starting"));
}

TEST_F(CRIConnectionTest, MasterWithoutKinematicIsReported)
{
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> kinematic;
    {
        // The lock covers only the move. It is released before the server is constructed, so a
        // constructor taking the same mutex would not block on this thread.
        const std::lock_guard lock(master->m_kinematicMutex);
        kinematic = std::move(master->m_kinematic);
    }
    LogCapture log;
    EXPECT_EQ(nullptr, Unconnected(master)->GetKinematic());
    // Comparing the whole list of errors also proves that nothing else was logged at this level.
    EXPECT_EQ((std::vector<std::string> {
                  "CRI-Server: Kinematic of robot master is not initialized, simulation will not be available!" }),
              log.Texts(ERROR));
    // Puts the kinematic back under the lock. The checks above are EXPECT, not ASSERT, so a
    // failure there still reaches this step.
    const std::lock_guard lock(master->m_kinematicMutex);
    master->m_kinematic = std::move(kinematic);
}

TEST_F(CRIConnectionTest, ClientPausingInsideAFrameOrBeforeTheNextIsDisconnected)
{
    struct Case {
        std::string bytes;
        std::string error;
    };
    // The first client stops after a valid head, without CRIEND. The second sends a whole line,
    // but with x where the number belongs, so it does not count as a head: the reader goes on
    // looking for one and the expected error is 40, not 41.
    const std::vector<Case> cases = {
        { "CRISTART 3 CMD", "CRIServer read error 41 (read failed at body of message), " },
        { "CRISTART x CMD Reset CRIEND\n", "CRIServer read error 40 (read failed at head of message), " },
    };
    for (const Case& c : cases) {
        // The count outlives a pass. Without the reset, the close of the previous connection could
        // be taken for the close of this one.
        closedCount = 0;
        Connect();
        LogCapture log;
        // Taken before sending, so the measured span cannot come out shorter than the reader's own
        // wait. Only the lower bound of 1 s is checked, which keeps a slow machine from failing
        // the test.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->Send(c.bytes));
        EXPECT_TRUE(client->WaitForClose()) << c.bytes;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        ASSERT_TRUE(WaitClosed());

        const std::vector<LogCapture::Entry> entries = log.Take();
        // ASSERT, because entries[0] and back() are read next and must be two different entries:
        // the error first, the closing message last.
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(ERROR, entries[0].level);
        // rfind from position 0 is a prefix test. The part after the comma is left open here.
        EXPECT_EQ(0u, entries[0].text.rfind(c.error, 0)) << entries[0].text;
        EXPECT_EQ((LogCapture::Entry { INFO, "CRI-Server: connection closed" }), entries.back());
        connection->StopServer();
    }
}

TEST_F(CRIConnectionTest, WatchdogEndsTheConnectionAtItsHundredthCall)
{
    Connect();
    connection->SetJogValues({ 1, 2, 3, 4, 5, 6, 7, 8, 9 });
    connection->ResetWatchdog();
    CRIServer::JogValues values {};
    // The number is written out, whereas later tests use WATCHDOG_START, so a change of that
    // constant shows up here. Calls 1 to 99 still deliver the jog values and call 100 ends the
    // connection.
    for (int i = 0; i < 99; ++i)
        connection->GetJogValues(values);
    EXPECT_TRUE(connection->IsRunning());
    EXPECT_EQ((CRIServer::JogValues { 1, 2, 3, 4, 5, 6, 7, 8, 9 }), values);

    LogCapture log;
    connection->GetJogValues(values);
    // The expiring call itself must hand out zeros, otherwise the caller would go on jogging with
    // the last values of a silent client.
    EXPECT_EQ(CRIServer::JogValues {}, values);
    EXPECT_FALSE(connection->IsRunning());
    EXPECT_TRUE(client->WaitForClose());
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(
        1, LogCapture::Count(entries, INFO, "CRI-Server: client does not send anymore (watchdog), closing connection"));
    // Expiry is reported as INFO only; the reader being stopped by it must not add a read error.
    EXPECT_TRUE(LogCapture::Texts(entries, ERROR).empty());
}

TEST_F(CRIConnectionTest, TricklingClientIsDisconnectedAtTheFrameTimeLimit)
{
    // One byte every 50 ms never lets the 1 s receive time-out expire.
    struct Case {
        std::string head; // sent at once
        std::string text; // then trickled
        std::string error;
    };
    // Again one case inside the body and one before a head, but now bytes keep arriving. The
    // second sends nothing at once, so its time runs without a head ever being seen.
    const std::vector<Case> cases = {
        { "CRISTART 3 CMD", " Reset",
          "CRIServer read error 41 (read failed at body of message), frame not complete within 300 ms" },
        { "", "xy", "CRIServer read error 40 (read failed at head of message), frame not complete within 300 ms" },
    };
    // Well below the 1 s receive time-out, and set before Connect. At one byte per 50 ms about six
    // bytes fit into 300 ms, so the frame limit is what ends the connection.
    frameTimeLimit = std::chrono::milliseconds(300);
    for (const Case& c : cases) {
        closedCount = 0;
        Connect();
        LogCapture log;
        ASSERT_TRUE(client->Send(c.head));
        {
            // Writes to the client's socket, so it must live until the close has been seen and be
            // gone before the next pass connects anew.
            const VelkorTest::CRITrickleClient trickle(client->Socket(), c.text, std::chrono::milliseconds(50));
            EXPECT_TRUE(client->WaitForClose()) << c.text;
            ASSERT_TRUE(WaitClosed());
        }
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_EQ((std::vector<std::string> { c.error }), LogCapture::Texts(entries, ERROR));
        EXPECT_EQ((LogCapture::Entry { INFO, "CRI-Server: connection closed" }), entries.back());
        connection->StopServer();
    }
}

TEST_F(CRIConnectionTest, StopAndWatchdogEndATricklingClientAtOnce)
{
    // No frame time limit within the test: only the stop or the watchdog can
    // end the trickling client (the bound only lets a missed end fail).
    frameTimeLimit = std::chrono::hours(1);
    const auto boundedWait = std::chrono::seconds(30);
    for (const bool byWatchdog : { false, true }) {
        closedCount = 0;
        Connect();
        ASSERT_TRUE(client->Send("CRISTART 1 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND"));
        // Waits until the reader has handled the ALIVEJOG frame. It arms the watchdog, and
        // counting down earlier could be undone by the frame arriving late.
        ASSERT_TRUE(WaitUntil([this] { return connection->GetWatchdog() == CRIServer::WATCHDOG_START; }));
        // The bytes begin a second frame but never complete it, and the 100 ms gaps stay under the
        // receive time-out. The reader is therefore in the middle of a frame when the end comes.
        auto trickle = std::make_unique<VelkorTest::CRITrickleClient>(client->Socket(), "CRISTART 2 CMD Reset ",
                                                                      std::chrono::milliseconds(100));
        LogCapture log;
        std::future<void> stopped;
        if (byWatchdog) {
            CRIServer::JogValues values {};
            for (int i = 0; i < CRIServer::WATCHDOG_START; ++i)
                connection->GetJogValues(values);
        } else {
            // Runs on another thread, so that a StopServer held up by the reader cannot block the
            // bounded wait below.
            stopped = std::async(std::launch::async, [this] { connection->StopServer(); });
        }
        const bool ended = WaitUntil([this] { return closedCount.load() > 0; }, boundedWait);
        // The trickle uses the client's socket and has to stop before that is closed.
        trickle.reset();
        client->Close(); // lets a reader that missed its end go on, so the test ends either way
        EXPECT_TRUE(ended) << (byWatchdog ? "watchdog" : "StopServer");
        // Only the pass without the watchdog has a future. get() waits for that StopServer to
        // return before the connection is used again.
        if (stopped.valid())
            stopped.get();
        // In the first pass this is the second StopServer on the same connection, so a repeated
        // call has to be harmless.
        connection->StopServer();
        EXPECT_TRUE(LogCapture::Texts(log.Take(), ERROR).empty());
    }
}

TEST_F(CRIConnectionTest, WatchdogNeverArmedNeverEndsTheConnection)
{
    Connect();
    CRIServer::JogValues values {};
    // Ten times the hundred calls that end an armed connection. Neither ResetWatchdog nor an
    // ALIVEJOG frame came before, so the calls must not count down.
    for (int i = 0; i < 1000; ++i)
        connection->GetJogValues(values);
    EXPECT_TRUE(connection->IsRunning());
    // A frame that arrives shows that the connection still works, beyond what the running flag
    // says.
    connection->SendToClient("STATUS");
    EXPECT_EQ(ServerFrame(0, "STATUS"), Line());
}

TEST_F(CRIConnectionTest, ActiveStateIsSentOnlyWhenItChanges)
{
    Connect();
    LogCapture log;
    EXPECT_TRUE(connection->IsActive());
    // A new connection is already active, so this call sends nothing; only the change to false
    // does.
    connection->SetActive(true);
    connection->SetActive(false);
    EXPECT_FALSE(connection->IsActive());
    // SetPassive shows up in the log but not at the client. The first call logs the active mode,
    // its repeat nothing, the third the passive mode.
    connection->SetPassive(false);
    connection->SetPassive(false);
    connection->SetPassive(true);
    connection->SendToClient("END");
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Line());
    // Number 1 proves that just one frame went out before END. Several tests here use such a
    // closing frame to detect unwanted messages without waiting for silence.
    EXPECT_EQ(ServerFrame(1, "END"), Line());
    EXPECT_EQ(
        (std::vector<std::string> { "CRI-Server: Switching to active mode", "CRI-Server: Switching to passive mode" }),
        log.Texts(INFO));

    bool requested = false;
    connection->RequestActivate(true); // no callback installed: nothing
    connection->SetChangeActiveRequestCallback(
        [&](CRIServer* who, bool active) { requested = who == connection.get() && active; });
    connection->RequestActivate(true);
    EXPECT_TRUE(requested);
}

TEST_F(CRIConnectionTest, InterpreterEventsBecomeExecMessages)
{
    Connect();
    const std::string longName(600, 'p');
    // An empty program name is sent as n/a, so the field is never missing from the line.
    connection->ProcessIPOResults(Velkor::EXECACK, 3, 0, "", "");
    connection->ProcessIPOResults(Velkor::EXECEND, 4, 0, "main.xml", "PLAN");
    // The last argument is dropped for a pause, while EXECEND and EXECERROR pass it on.
    connection->ProcessIPOResults(Velkor::EXECPAUSE, 5, 1, "sub.xml", "USER");
    connection->ProcessIPOResults(Velkor::EXECERROR, 6, 0, "main.xml", "Joint limit");
    // No message belongs to the value 14. It must be ignored without using up a frame number,
    // which is why the next event is number 4.
    connection->ProcessIPOResults(static_cast<Velkor::CRIEventType>(14), 7, 0, "main.xml", "x");
    connection->ProcessIPOResults(Velkor::EXECACK, 8, 2, longName, "");
    EXPECT_EQ(ServerFrame(0, "EXECACK 3 0 n/a"), Line());
    EXPECT_EQ(ServerFrame(1, "EXECEND 4 0 main.xml PLAN"), Line());
    EXPECT_EQ(ServerFrame(2, "EXECPAUSE 5 1 sub.xml"), Line());
    EXPECT_EQ(ServerFrame(3, "EXECERROR 6 0 main.xml Joint limit"), Line());
    // The message is cut to 511 characters: "EXECACK 8 2 " takes 12, so 499 of the 600 letters
    // remain.
    EXPECT_EQ(ServerFrame(4, ("EXECACK 8 2 " + longName).substr(0, 511)), Line());

    // Once the connection stops running nothing more is queued, although the
    // writer still sends for a moment.
    connection->ResetWatchdog();
    CRIServer::JogValues values {};
    for (int i = 0; i < CRIServer::WATCHDOG_START; ++i)
        connection->GetJogValues(values);
    connection->ProcessIPOResults(Velkor::EXECACK, 9, 0, "main.xml", "");
    // SendToClient is still accepted at this point. MARK gets number 5, which the event would have
    // taken had it been queued.
    connection->SendToClient("MARK");
    EXPECT_EQ(ServerFrame(5, "MARK"), Line());
}

TEST_F(CRIConnectionTest, CanFramesAreBridgedOnlyInCanBridgeMode)
{
    // Taken before Connect, so the span up to received is at least as long as the time the
    // connection itself can have counted.
    const auto created = std::chrono::steady_clock::now();
    Connect();
    const Velkor::Hardware::CanMessage frame(Velkor::Hardware::CanId(291), 2, { 1, 2 }, {});
    EXPECT_FALSE(connection->CANReceiveCallback(frame));

    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    EXPECT_TRUE(connection->CANReceiveCallback(frame));
    const auto received = std::chrono::steady_clock::now();
    connection->SendToClient("END");

    long long systemTime = -1;
    int end = 0;
    const std::string line = Line();
    // %n stores the position only if everything before it matched. On a mismatch end stays 0 and
    // the length check fails; on a match it also proves that nothing follows. The two data bytes
    // are padded with zeros to eight.
    std::sscanf(line.c_str(),
                "CRISTART 0 CANBridge Msg ID 291 Len 2 Data 1 2 0 0 0 0 0 0 Time 0 SystemTime %lld CRIEND\n%n",
                &systemTime, &end);
    ASSERT_EQ(line.size(), static_cast<std::size_t>(end)) << line;
    EXPECT_GT(systemTime, 0);
    EXPECT_LE(std::chrono::nanoseconds(systemTime), received - created) << "nanoseconds since the connection began";
    // The frame refused before the mode was switched has used no number, since the bridged one was
    // 0 and END is 1.
    EXPECT_EQ(ServerFrame(1, "END"), Line());
}

TEST_F(CRIConnectionTest, ActiveClientLeavingSwitchesTheCanBridgeOff)
{
    struct Case {
        bool active;
        operationMode modeAfter;
        int warnings;
    };
    // Only the active client's leaving resets the mode, with one warning. A passive client may go
    // while bridging continues for others.
    for (const Case& c : { Case { true, operationMode::Normal, 1 }, Case { false, operationMode::CANBridge, 0 } }) {
        closedCount = 0;
        Connect();
        connection->SetActive(c.active);
        StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
        LogCapture log;
        client->Close();
        ASSERT_TRUE(WaitClosed());
        EXPECT_EQ(c.modeAfter, StateSingleton::m_Instance.m_OperationMode.load()) << c.active;
        EXPECT_EQ(c.warnings,
                  LogCapture::Count(log.Take(), WARN, "CRI-Server: CANBridge was still active, switching off"));
        connection->StopServer();
    }

    // A serious failure raised meanwhile stays.
    closedCount = 0;
    // The new connection is active by default, so it is the mode, not the passive state, that
    // keeps the switch to Normal from happening.
    Connect();
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
    client->Close();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(operationMode::SeriousFail, StateSingleton::m_Instance.m_OperationMode.load());
}

TEST_F(CRIConnectionTest, LegacyClientIsWarnedOnceCurrentClientNever)
{
    for (const bool current : { false, true }) {
        Connect();
        // The delay counts from the connection: first one that has not
        // passed, then one that has, however long connecting took.
        connection->SetLegacyClientDelay(std::chrono::hours(1));
        if (current)
            connection->SetCurrentClient();
        LogCapture log;
        connection->CheckLegacyClient();
        EXPECT_TRUE(log.Texts(WARN).empty()) << "before the delay";
        connection->SetLegacyClientDelay(std::chrono::nanoseconds(0));
        // Several checks after the delay, because the warning must come at the first one and not
        // be repeated.
        for (int pass = 0; pass < 3; ++pass)
            connection->CheckLegacyClient();
        // Sends what is pending before END, so END's number tells how many messages there were: 1
        // for a legacy client, 0 for a current one.
        connection->SendServerMessage();
        connection->SendToClient("END");

        EXPECT_EQ(current ? 0 : 1, VelkorTest::Count(log.Texts(WARN), LEGACY_WARNING)) << current;
        if (!current) {
            EXPECT_EQ(ServerFrame(0, LEGACY_MESSAGE), Line());
        }
        EXPECT_EQ(ServerFrame(current ? 0 : 1, "END"), Line()) << current;
        // Drops this connection before the next pass sets up its own.
        connection.reset();
    }
}

TEST_F(CRIConnectionTest, PendingServerMessagesKeepTheNewestTen)
{
    Connect();
    for (int i = 0; i < 15; ++i)
        connection->OnServerMessage("ErrorMsg " + std::to_string(i));
    connection->SendServerMessage();
    // The first call has emptied the queue, so this one must send nothing; otherwise END would not
    // be number 10.
    connection->SendServerMessage();
    connection->SendToClient("END");
    // Of messages 0 to 14 the oldest five are discarded. Message 5 therefore goes out as frame 0
    // and message 14 as frame 9, in their original order.
    for (int i = 5; i < 15; ++i)
        EXPECT_EQ(ServerFrame(i - 5, "MESSAGE ErrorMsg " + std::to_string(i)), Line());
    EXPECT_EQ(ServerFrame(10, "END"), Line());
}

TEST_F(CRIConnectionTest, PendingCommandIsTakenOnceWithItsArguments)
{
    const std::shared_ptr<CRIServer> unconnected = Unconnected(master);
    unconnected->SetPendingCommand(8, 1, 2.5f);
    Velkor::PendingCommand taken = unconnected->TakePendingCommand();
    EXPECT_EQ(8, taken.code);
    EXPECT_EQ(1, taken.integer);
    EXPECT_EQ(2.5f, taken.number);
    // Taking clears only the code, and 0 means that nothing is pending. Callers must look at the
    // code before using the arguments, which may be old.
    taken = unconnected->TakePendingCommand();
    EXPECT_EQ(0, taken.code);
    EXPECT_EQ(1, taken.integer) << "the arguments stay";
    // With the code alone, the integer from the earlier command is left as it was.
    unconnected->SetPendingCommand(16);
    taken = unconnected->TakePendingCommand();
    EXPECT_EQ(16, taken.code);
    EXPECT_EQ(1, taken.integer);

    // The reader clears a code left from before it started.
    client = std::make_unique<VelkorTest::LoopbackClient>(listener.Port());
    // Built by hand instead of through Connect, since the command has to be set between
    // construction and StartServer.
    connection = std::make_shared<CRIServer>(master, std::weak_ptr<Velkor::ProjectManager>(),
                                             std::weak_ptr<Velkor::Cloud::ICloudClient>(), listener.Accept());
    connection->SetPendingCommand(16);
    connection->StartServer();
    // The take follows directly, so the reader has to clear the old code before it reports itself
    // as running.
    ASSERT_TRUE(WaitUntil([this] { return connection->IsRunning(); }));
    EXPECT_EQ(0, connection->TakePendingCommand().code);
}
