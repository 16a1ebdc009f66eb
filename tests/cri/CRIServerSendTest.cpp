// The writer side of a CRI connection: frames, counters, reserved tokens,
// priorities, stop, concurrent senders, send failures and a client that stops reading.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "programs/MemoryPosition.h"

using Velkor::CRIServer;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::CRIConnectionTest;
using VelkorTest::FramePayload;
using VelkorTest::LogCapture;
using VelkorTest::ServerFrame;
using VelkorTest::WaitUntil;

namespace {

// The WARN lines "CRI-Server: client 127.0.0.1:<port> <reason>... <n> messages to it lost".
std::vector<std::string> LaggingLines(const std::vector<LogCapture::Entry>& entries, const std::string& reason)
{
    std::vector<std::string> lines;
    for (const std::string& text : LogCapture::Texts(entries, Velkor::Logging::WARN))
        if (text.starts_with("CRI-Server: client 127.0.0.1:") && text.find(reason) != std::string::npos
            && text.ends_with(" messages to it lost"))
            lines.push_back(text);
    return lines;
}

// The count of such a line.
long long LostIn(const std::string& line)
{
    const std::size_t end = line.rfind(" messages to it lost");
    const std::size_t begin = line.rfind(' ', end - 1) + 1;
    return std::stoll(line.substr(begin, end - begin));
}

// Big enough to fill both socket buffers, so the writer is stuck sending it
// until the client reads.
const std::string BIG_PAYLOAD(4 * 1024 * 1024, 'b');

// Waits until the first bytes reach the client: the writer has taken its
// first message from the queue and is sending it.
bool WriterIsSending(const VelkorTest::LoopbackClient& client)
{
    pollfd descriptor{client.Socket(), POLLIN, 0};
    return ::poll(&descriptor, 1, 10000) == 1;
}

} // namespace

TEST_F(CRIConnectionTest, FramesCarryTheConnectionsCounterUnlessTheyBringTheirOwn)
{
    Connect();
    for (int i = 0; i < 3; ++i)
        connection->SendToClient("STATUS " + std::to_string(i));
    connection->SendCmdAck(17);
    connection->SendCmdError(5, "could not parse command");
    connection->SendToClient(42, "CMDACK 42");
    connection->SendToClient(-4, "own counter");
    connection->SendToClientLowPrio(0, "low with zero");

    EXPECT_EQ(ServerFrame(0, "STATUS 0"), Line());
    EXPECT_EQ(ServerFrame(1, "STATUS 1"), Line());
    EXPECT_EQ(ServerFrame(2, "STATUS 2"), Line());
    EXPECT_EQ("CRISTART 3 CMDACK 17 CRIEND\n", Line());
    EXPECT_EQ(ServerFrame(4, "CMDERROR 5 could not parse command"), Line());
    EXPECT_EQ(ServerFrame(42, "CMDACK 42"), Line());
    EXPECT_EQ(ServerFrame(5, "own counter"), Line());
    EXPECT_EQ(ServerFrame(0, "low with zero"), Line());

    // The counter runs to 999 and starts again at 0.
    for (int i = 6; i <= 1001; ++i)
        connection->SendToClient("n");
    for (int i = 6; i <= 999; ++i)
        ASSERT_EQ(ServerFrame(i, "n"), Line());
    EXPECT_EQ(ServerFrame(0, "n"), Line());
    EXPECT_EQ(ServerFrame(1, "n"), Line());
}

TEST_F(CRIConnectionTest, TextWithAReservedTokenIsNotSent)
{
    Connect();
    LogCapture log;
    connection->SendToClient("MESSAGE a CRIEND b");
    connection->SendToClient("MESSAGE CRISTART 1");
    connection->SendToClient("MESSAGE a criend b");
    EXPECT_EQ(ServerFrame(0, "MESSAGE a criend b"), Line());

    const std::vector<std::string> errors = log.Texts(ERROR);
    const std::string prefix = "CRI-Server: Could not send message to CRI client, it contains a reserved token: ";
    EXPECT_EQ((std::vector<std::string> { prefix + "MESSAGE a CRIEND b", prefix + "MESSAGE CRISTART 1" }), errors);
}

TEST_F(CRIConnectionTest, HighPriorityMessagesOvertakeEveryQueuedLowPriorityOne)
{
    Connect(4096);
    connection->SendToClientLowPrio("BIG " + BIG_PAYLOAD);
    // The writer is stuck in the big download chunk while both queues fill.
    ASSERT_TRUE(WriterIsSending(*client));
    for (int i = 0; i < 100; ++i) {
        connection->SendToClientLowPrio("LOW " + std::to_string(i));
        connection->SendToClient("HIGH " + std::to_string(i));
    }

    EXPECT_EQ(ServerFrame(0, "BIG " + BIG_PAYLOAD), Line());
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ServerFrame(1 + i, "HIGH " + std::to_string(i)), Line());
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ServerFrame(101 + i, "LOW " + std::to_string(i)), Line());
}

TEST_F(CRIConnectionTest, AfterTheStopTheWriterSendsNothingMore)
{
    Connect(4096);
    connection->SendToClient("BIG " + BIG_PAYLOAD);
    ASSERT_TRUE(WriterIsSending(*client));
    connection->SendToClient("AFTER");
    connection->SendToClientLowPrio("AFTER LOW");

    // The client reads only once the stop flag is set: the writer goes on with
    // the message it is sending (all of it while the client keeps up; a send
    // that times out once the stop is set ends it early) and ends at the start
    // of its next pass. Whatever arrives is a prefix of the big frame.
    std::atomic<bool> stopping { false };
    std::string received;
    std::thread reader([this, &stopping, &received] {
        EXPECT_TRUE(WaitUntil([&stopping] { return stopping.load(); }));
        while (const auto line = client->ReadLine())
            received += *line;
        EXPECT_TRUE(client->WaitForClose());
    });
    stopping = true; // the stop sets its flag first, long before the client has read the big message
    connection->StopServer();
    reader.join();
    const std::string big = ServerFrame(0, "BIG " + BIG_PAYLOAD);
    EXPECT_TRUE(received.empty() || received == big) << "received " << received.size() << " bytes";
    EXPECT_EQ(std::string::npos, received.find("AFTER"));
    EXPECT_EQ(1, closedCount.load());
}

TEST_F(CRIConnectionTest, ConcurrentSendersNeitherInterleaveNorSkipCounters)
{
    Connect();
    constexpr int SENDERS = 4;
    constexpr int MESSAGES = 1500;
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s)
        senders.emplace_back([this, s] {
            for (int i = 0; i < MESSAGES; ++i)
                connection->SendToClient("VARINFO sender " + std::to_string(s) + " message " + std::to_string(i));
        });

    std::vector<int> next(SENDERS, 0);
    for (int n = 0; n < SENDERS * MESSAGES; ++n) {
        const std::string line = Line();
        int counter = -1, sender = -1, message = -1, end = 0;
        std::sscanf(line.c_str(), "CRISTART %d VARINFO sender %d message %d CRIEND\n%n", &counter, &sender, &message,
                    &end);
        ASSERT_EQ(line.size(), static_cast<std::size_t>(end)) << line;
        ASSERT_EQ(n % CRIServer::MESSAGE_COUNTER_MODULUS, counter) << line;
        ASSERT_TRUE(sender >= 0 && sender < SENDERS) << line;
        ASSERT_EQ(next[sender]++, message) << line;
    }
    for (std::thread& sender : senders)
        sender.join();
}

TEST_F(CRIConnectionTest, FailedSendEndsTheConnection)
{
    Connect();
    LogCapture log;
    ::shutdown(serverSocket, SHUT_WR);
    connection->SendToClient("STATUS");
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(connection.get(), closedBy.load());
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                     "CRI-Server: Could not write to stream, closing connection (Broken pipe)"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "CRI-Server: connection closed"));
    EXPECT_TRUE(client->WaitForClose());
}

TEST_F(CRIConnectionTest, ClientThatStopsReadingIsDroppedOnce)
{
    // Filling the queue may take a loaded sanitizer run longer than the
    // drain limit: the queue's bound is the subject here.
    drainLimit = std::chrono::minutes(10);
    Connect(4096);
    LogCapture log;
    connection->SendToClient("BIG " + BIG_PAYLOAD);
    ASSERT_TRUE(WriterIsSending(*client));
    int sent = 0;
    while (connection->IsRunning() && sent < 3 * static_cast<int>(CRIServer::HIGH_QUEUE_LIMIT)) {
        connection->SendToClient("STATUS");
        ++sent;
    }
    EXPECT_FALSE(connection->IsRunning());
    EXPECT_LE(sent, static_cast<int>(CRIServer::HIGH_QUEUE_LIMIT) + 2);
    // Further messages are dropped without another line.
    for (int i = 0; i < 100; ++i)
        connection->SendToClient("STATUS");

    ASSERT_TRUE(WaitClosed());
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(1u, LaggingLines(entries, "is not reading, 32 MiB wait for it, closing connection; ").size());
    EXPECT_EQ(1, LogCapture::Count(entries, INFO, "CRI-Server: connection closed"));
    EXPECT_EQ(0u, LogCapture::Texts(entries, ERROR).size()) << "the write cut off by the close is not reported";
}

// An app that writes 100,000 variables at once gives every client a VARINFO
// for each: a client that takes them after a pause is not dropped, and gets
// them all.
TEST_F(CRIConnectionTest, AClientGetsABurstOfOneHundredThousandVariableChanges)
{
    constexpr int CHANGES = 100000;
    // The pause is the time the burst takes to queue, which under a loaded
    // sanitizer run may pass the drain limit: the bound is the subject here.
    drainLimit = std::chrono::minutes(10);
    Connect(4096);
    LogCapture log;
    for (int i = 0; i < CHANGES; ++i)
        connection->SendVariable(
            std::make_shared<Velkor::Programs::MemoryPosition>("variable_" + std::to_string(i), i, false));
    EXPECT_TRUE(connection->IsRunning());
    connection->SendToClient("END");
    int received = 0;
    for (std::string line = client->ReadLine().value_or("<nothing>"); FramePayload(line) != "END";
         line = client->ReadLine().value_or("<nothing>")) {
        ASSERT_NE("<nothing>", line);
        received += FramePayload(line).starts_with("VARINFO ValueNrVariable variable_") ? 1 : 0;
    }
    EXPECT_EQ(CHANGES, received);
    EXPECT_TRUE(connection->IsRunning());
    EXPECT_EQ(std::vector<std::string> {}, LogCapture::Texts(log.Take(), ERROR));
}

// Large texts (camera pictures) count by their size: a client that stops
// reading them cannot pin far more memory than the limit.
TEST_F(CRIConnectionTest, ClientThatStopsReadingLargeTextsIsDroppedBySize)
{
    Connect(4096);
    LogCapture log;
    connection->SendToClient("BIG " + BIG_PAYLOAD);
    ASSERT_TRUE(WriterIsSending(*client));
    const std::string picture = "CAMINFO CameraImage cam1 " + std::string(std::size_t { 1 } << 20, 'A');
    const int fitting = static_cast<int>(CRIServer::HIGH_QUEUE_BYTE_LIMIT / picture.size());
    int sent = 0;
    while (connection->IsRunning() && sent < 3 * fitting) {
        connection->SendToClient(picture);
        ++sent;
    }
    EXPECT_FALSE(connection->IsRunning());
    EXPECT_LE(sent, fitting + 2);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(1u, LaggingLines(log.Take(), "is not reading, 32 MiB wait for it, closing connection; ").size());
}

// A client that takes nothing of what waits for it is closed after the drain
// limit, long before its queue reaches its bound, with a line that names it
// and counts the messages it lost.
TEST_F(CRIConnectionTest, AClientThatTakesNothingIsClosedAfterTheDrainLimitNamingWhatItLost)
{
    constexpr auto DRAIN = std::chrono::milliseconds(500);
    drainLimit = DRAIN;
    Connect(4096);
    LogCapture log;
    const std::string status = "STATUS " + std::string(1000, 's');
    long long pushed = 0;
    // First more than the system buffers for the connection (its send buffer
    // grows up to the largest of tcp_wmem), so that messages wait in the
    // server's own queue however slowly a loaded machine runs the loop below.
    std::size_t sendBufferMax = 4u << 20;
    if (std::FILE* limits = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        std::size_t least = 0, initial = 0, most = 0;
        if (std::fscanf(limits, "%zu %zu %zu", &least, &initial, &most) == 3)
            sendBufferMax = most;
        std::fclose(limits);
    }
    ASSERT_LT(sendBufferMax + (1u << 20), CRIServer::HIGH_QUEUE_BYTE_LIMIT);
    for (std::size_t bytes = 0; bytes < sendBufferMax + (1u << 20) && connection->IsRunning(); bytes += status.size()) {
        connection->SendToClient(status);
        ++pushed;
    }
    const auto start = std::chrono::steady_clock::now();
    // Then the main loop's pace, roughly: a message every millisecond.
    while (connection->IsRunning() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        connection->SendToClient(status);
        ++pushed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(connection->IsRunning()) << "still open after 60 s";
    ASSERT_TRUE(WaitClosed());
    // What the client got, read now that the server has closed.
    long long received = 0;
    while (const std::optional<std::string> line = client->ReadLine(std::chrono::seconds(5)))
        received += FramePayload(*line) == status ? 1 : 0;

    const std::vector<std::string> lines = LaggingLines(log.Take(), "has taken next to nothing for 500 ms, closing connection; ");
    ASSERT_EQ(1u, lines.size());
    const long long lost = LostIn(lines.front());
    EXPECT_GE(lost, pushed - received) << lines.front();
    EXPECT_LE(lost, pushed) << lines.front();
    EXPECT_GT(pushed - received, 0);
}

// A client that takes only a trickle of what waits for it (a little now and
// then, as the system of a client that reads nothing takes a few KB while it
// compacts its receive buffer) keeps no connection that way: it is closed
// after the drain limit all the same.
TEST_F(CRIConnectionTest, AClientThatTakesOnlyATrickleIsClosedAfterTheDrainLimit)
{
    drainLimit = std::chrono::seconds(2);
    Connect(4096);
    LogCapture log;
    // Far more than the trickle will ever take.
    connection->SendToClient("BIG " + BIG_PAYLOAD);
    ASSERT_TRUE(WriterIsSending(*client));
    std::atomic<bool> reading { true };
    std::thread trickle([&] {
        // 1000 bytes every 50 ms: the client's system acknowledges some
        // every few reads, 40 KB in the drain limit.
        char bytes[1000];
        for (pollfd descriptor { client->Socket(), POLLIN, 0 }; reading;) {
            if (::poll(&descriptor, 1, 100) == 1 && ::recv(client->Socket(), bytes, sizeof bytes, 0) <= 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(WaitUntil([this] { return !connection->IsRunning(); }, VelkorTest::HANG_BOUND))
        << "the trickle kept the connection";
    reading = false;
    trickle.join();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(1u, LaggingLines(log.Take(), "has taken next to nothing for 2000 ms, closing connection; ").size());
}

TEST_F(CRIConnectionTest, ClosedConnectionNeverWritesToTheNextSocket)
{
    Connect();
    std::atomic<bool> flooding { true };
    std::thread flood([&] {
        while (flooding)
            connection->SendToClient("STATUS");
    });
    std::thread drain([this] { client->WaitForClose(std::chrono::seconds(30)); });
    // Waits in the backlog, so that its own socket does not take the number.
    VelkorTest::LoopbackClient next(listener.Port());
    connection->ResetWatchdog();
    CRIServer::JogValues values {};
    for (int i = 0; i < CRIServer::WATCHDOG_START; ++i)
        connection->GetJogValues(values);
    ASSERT_TRUE(WaitClosed());
    drain.join();

    // The next accepted client gets the number the connection had.
    const int reused = listener.Accept();
    EXPECT_EQ(serverSocket, reused);
    EXPECT_FALSE(next.ReadLine(std::chrono::milliseconds(300)).has_value());
    flooding = false;
    flood.join();
    ::close(reused);
}

TEST_F(CRIConnectionTest, ConnectionsComeAndGoWhileFlooded)
{
    for (int round = 0; round < 10; ++round) {
        closedCount = 0;
        Connect();
        std::thread flood([this] {
            for (int i = 0; i < 2000; ++i) {
                connection->SendToClient("STATUS " + std::to_string(i));
                if (i % 3 == 0)
                    connection->SendToClientLowPrio("DOWNLOAD chunk");
            }
        });
        ASSERT_TRUE(client->ReadLine().has_value());
        client->Close(); // in the middle of the flood
        flood.join();
        ASSERT_TRUE(WaitClosed()) << round;
        connection->StopServer();
        connection.reset();
    }
}

// The reader sends its own answers at once while nothing waits ahead of
// them, and leaves what the socket does not take to the writer. A client
// that reads late, and then reads while answers and other frames keep
// coming, gets every frame whole and once, the counters running on.
TEST_F(CRIConnectionTest, AnswersToAClientThatReadsLateArriveWholeAndInOrder)
{
    Connect(4096);
    const int smallBuffer = 4096;
    ::setsockopt(serverSocket, SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer);
    LogCapture log;
    const auto commands = [](int count) {
        std::string frames;
        for (int i = 0; i < count; ++i)
            frames += "CRISTART " + std::to_string(i % 1000) + " CMD GetVersion CRIEND";
        return frames;
    };
    // First the reader alone answers far more than the socket holds; the
    // unknown command after them shows in the log when it is through.
    constexpr int FIRST_COMMANDS = 1000;
    ASSERT_TRUE(client->Send(commands(FIRST_COMMANDS) + "CRISTART 0 CMD EndOfFirst CRIEND"));
    ASSERT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Could not parse robot command 'EndOfFirst'!");
    }));
    // Then answers and queued frames come while the client reads.
    constexpr int MORE_COMMANDS = 2000;
    constexpr int STATUS = 3000;
    std::thread status([this] {
        for (int i = 0; i < STATUS; ++i)
            connection->SendToClient("STATUS " + std::to_string(i));
    });
    std::thread more([&] { client->Send(commands(MORE_COMMANDS)); });

    int versions = 0;
    int errors = 0;
    int nextStatus = 0;
    for (int n = 0; n < FIRST_COMMANDS + 1 + MORE_COMMANDS + STATUS; ++n) {
        const std::string line = Line();
        if (!line.starts_with("CRISTART " + std::to_string(n % CRIServer::MESSAGE_COUNTER_MODULUS) + " ") ||
            !line.ends_with(" CRIEND\n")) {
            ADD_FAILURE() << n << ": " << line;
            break;
        }
        const std::string payload = FramePayload(line);
        if (payload.starts_with("INFO Version "))
            ++versions;
        else if (payload == "CMDERROR 0 could not parse command")
            ++errors;
        else if (payload != "STATUS " + std::to_string(nextStatus++)) {
            ADD_FAILURE() << n << ": " << line;
            break;
        }
    }
    ::shutdown(client->Socket(), SHUT_RDWR); // ends a sender still stuck after a failure
    status.join();
    more.join();
    EXPECT_EQ(FIRST_COMMANDS + MORE_COMMANDS, versions);
    EXPECT_EQ(1, errors);
    EXPECT_EQ(STATUS, nextStatus);
}
