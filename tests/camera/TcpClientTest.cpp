/*
 * The tests drive a TcpClient over loopback against a listener in the same process and judge it by
 * its return values, the bytes at the accepted end and the lines it logs. Connection sets up both
 * ends, and a LogCapture created after it starts with the set-up already done. Taking the lines
 * empties the capture, so each later check sees only what was logged since. Waits for data that
 * must come are bounded at 10 seconds, so a hang fails the test.
 */
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "camera/TcpClient.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"

using Velkor::TcpClient;
using Velkor::Logging::DEBUG;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::LogCapture;

namespace {

// A client connected to a listener, with the accepted end.
struct Connection {
    // Declared before the client, so the listener exists when the constructor connects and
    // outlives the client at destruction.
    VelkorTest::LoopbackListener listener;
    TcpClient client;
    int peer = -1;

    Connection()
    {
        // One thread can do both steps: the kernel completes the handshake for a listening socket,
        // so Connect returns before Accept is called.
        EXPECT_TRUE(client.Connect("127.0.0.1", listener.Port()));
        peer = listener.Accept();
    }
    ~Connection() { ClosePeer(); }
    void ClosePeer()
    {
        if (peer >= 0)
            ::close(peer);
        // Makes a second call harmless: after a test closes the peer itself, the destructor must
        // not close a descriptor number that may have been reused.
        peer = -1;
    }
    void PeerSends(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
};

// INFO lines are kept too, because "Disconnecting" is not logged as an error yet belongs to the
// expected order.
std::vector<std::string> ErrorsAndWarnings(LogCapture& log)
{
    std::vector<std::string> lines;
    for (const auto& entry : log.Take())
        if (entry.level >= WARN || entry.level == INFO)
            lines.push_back(entry.text);
    return lines;
}

} // namespace

TEST(TcpClientTest, ReadsBytesLinesAndTheEndOfTheStream)
{
    Connection connection;
    LogCapture log;
    EXPECT_EQ(connection.client.Receive(0), "");
    EXPECT_THROW(connection.client.Receive(-1), std::length_error);

    connection.PeerSends("abc\nxy");
    // The line keeps its newline, and the two bytes sent behind it must stay readable for the
    // calls below.
    EXPECT_EQ(connection.client.ReadLine(), "abc\n");
    ASSERT_TRUE(connection.client.DataAvailable(std::chrono::seconds(10)));
    char buffer[8] = {};
    EXPECT_EQ(connection.client.ReadBytes(buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'x');
    connection.ClosePeer();
    EXPECT_EQ(connection.client.ReadLine(), "y"); // then the end of the stream
    EXPECT_FALSE(connection.client.IsConnected());
    EXPECT_EQ(ErrorsAndWarnings(log), (std::vector<std::string>{"TCP client: Connection closed", "TCP client: Disconnecting"}));

    // From here each of the five calls on the closed client returns its empty value and logs one
    // error; the Disconnect after them adds none.
    EXPECT_EQ(connection.client.ReadBytes(buffer, 8), 0);
    EXPECT_EQ(connection.client.ReadLine(), "");
    EXPECT_EQ(connection.client.Receive(4), "");
    EXPECT_FALSE(connection.client.DataAvailable(std::chrono::milliseconds(100)));
    EXPECT_FALSE(connection.client.Send("x"));
    connection.client.Disconnect(false);
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{
                                    "TCP client: Could not read bytes, socket is not connected",
                                    "TCP client: Could not read line, socket is not connected",
                                    "TCP client: Could not receive data, socket is not connected",
                                    "TCP client: Could not check for available data, socket is not connected",
                                    "TCP client: Could not send data, not connected",
                                }));
}

TEST(TcpClientTest, ReadBytesAfterThePeerClosedReportsTheEnd)
{
    Connection connection;
    connection.ClosePeer();
    LogCapture log;
    char buffer[16];
    EXPECT_EQ(connection.client.ReadBytes(buffer, sizeof buffer), 0);
    EXPECT_FALSE(connection.client.IsConnected());
    // The first read discovers the end and disconnects, so this one fails on the missing
    // connection and logs a different line.
    EXPECT_EQ(connection.client.ReadBytes(buffer, sizeof buffer), 0);
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{"TCP client: Connection closed",
                                                           "TCP client: Could not read bytes, socket is not connected"}));
}

TEST(TcpClientTest, DataAvailableWaitsForTheTimeOutOnAnIdleConnection)
{
    Connection connection;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.client.DataAvailable(std::chrono::milliseconds(100)));
    // Only the lower bound is checked, since a loaded machine may return later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    connection.PeerSends("z");
    EXPECT_TRUE(connection.client.DataAvailable(std::chrono::seconds(10)));
}

TEST(TcpClientTest, ConnectFailuresAreLoggedAndReported)
{
    LogCapture log;
    TcpClient client;
    {
        // Bound but not listening: the connection is refused.
        VelkorTest::HeldPort closed;
        // The port stays bound during the attempt, so no other process can start listening on it.
        EXPECT_FALSE(client.Connect("127.0.0.1", closed.Port()));
    }
    EXPECT_TRUE(client.IsConnected()); // the descriptor stays until Disconnect
    client.Disconnect(false);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 80));
    client.Disconnect(false);

    const std::vector<std::string> errors = LogCapture::Texts(log.Take(), ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "TCP client: Connect failed: Connection refused");
    EXPECT_EQ(errors[1].rfind("TCP client: Failed to resolve hostname ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[1].find("no-such-host"), std::string::npos) << "the resolver's text, not the name";
}

TEST(TcpClientTest, ConnectWhileConnectedReconnects)
{
    Connection connection;
    LogCapture log;
    ASSERT_TRUE(connection.client.Connect("127.0.0.1", connection.listener.Port()));
    // Kept apart from connection.peer, which still holds the accepted end of the first connection.
    const int second = connection.listener.Accept();
    EXPECT_EQ(ErrorsAndWarnings(log),
              (std::vector<std::string>{"TCP client: Requested to connect but is already connected: disconnecting",
                                        "TCP client: Disconnecting"}));
    // The first connection is closed, the new one carries data.
    char byte = 0;
    EXPECT_EQ(::recv(connection.peer, &byte, 1, 0), 0);
    EXPECT_TRUE(connection.client.Send("n"));
    EXPECT_EQ(::recv(second, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'n');
    ::close(second);
    connection.client.Disconnect(false);
    // The repeated Disconnect must log nothing: the check below expects a single line for both
    // calls.
    connection.client.Disconnect(false);
    EXPECT_EQ(ErrorsAndWarnings(log), std::vector<std::string>{"TCP client: Disconnecting"});
}

TEST(TcpClientTest, SendToAClosedPeerFailsWithoutEndingTheProcess)
{
    Connection connection;
    connection.ClosePeer();
    LogCapture log;
    bool sent = true;
    // A send to a closed peer can succeed locally until the peer's reset arrives. The pauses give
    // it time, and 100 rounds of 10 ms bound the loop to about a second.
    for (int i = 0; i < 100 && sent; ++i) { // the first sends may still be buffered
        sent = connection.client.Send(std::string(1024, 'x'));
        if (sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(sent);
    EXPECT_FALSE(connection.client.IsConnected());
    const std::vector<std::string> errors = log.Texts(ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("TCP client: Send failed: ", 0), 0u) << errors[0];
}

TEST(TcpClientTest, ALargeSendReachesASlowReaderWhole)
{
    Connection connection;
    std::string data(1 << 20, '\0');
    // The second term breaks the 256-byte period of i * 7, so a lost or repeated block shows: byte
    // 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::thread reader([&] {
        char chunk[1000];
        int reads = 0;
        while (received.size() < data.size()) {
            const ssize_t n = ::recv(connection.peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(n));
            // The first 49 reads pause and take at most 49,000 of the 1,048,576 bytes.
            if (++reads < 50) // slow at first, while the sender's buffer fills
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Not an ASSERT: returning before the join would destroy a joinable thread and end the
    // process.
    EXPECT_TRUE(connection.client.Send(data));
    reader.join();
    // Compared as a bool so that a failure does not print a megabyte of data.
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST(TcpClientTest, DescriptorsAbove1024Work)
{
    // Push the client's socket above the select limit.
    std::vector<int> fillers;
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    fillers.push_back(base);
    // dup returns the lowest free number, so once 1030 is reached every lower one is taken and the
    // sockets opened next lie above 1023, the highest an fd_set holds.
    while (fillers.back() < 1030) {
        const int next = ::dup(base);
        ASSERT_GE(next, 0) << "too few descriptors allowed";
        fillers.push_back(next);
    }
    {
        Connection connection;
        connection.PeerSends("hello");
        EXPECT_TRUE(connection.client.DataAvailable(std::chrono::seconds(10)));
        EXPECT_EQ(connection.client.Receive(16), "hello");
        EXPECT_FALSE(connection.client.DataAvailable(std::chrono::milliseconds(10)));
        EXPECT_TRUE(connection.client.Send("back"));
    }
    // Closed only after the connection's scope has ended, which gives the low numbers back to
    // later tests.
    for (int descriptor : fillers)
        ::close(descriptor);
}
