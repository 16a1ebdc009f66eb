// The network cameras' TCP client (TcpClient) reading what a peer on
// 127.0.0.1 sends: the real socket, the real client, a script of the input.
//
//   each step: an operation byte, then its operands
//     % 8 == 0  the peer sends the next (byte + 1) bytes of the input (while the
//               client is connected and at most MAX_UNREAD bytes are unread)
//     % 8 == 1  Receive(n), n a signed byte (negative must throw std::length_error)
//     % 8 == 2  ReadLine()
//     % 8 == 3  ReadBytes into a buffer of exactly n bytes, n a signed byte
//     % 8 == 4  DataAvailable without waiting
//     % 8 == 5  the peer closes its side (no more data, the end of the stream)
//     % 8 == 6  the peer resets the connection
//     % 8 == 7  the client disconnects
//
// A read is only made when it cannot wait for ever: data is on its way, or
// the peer's side is closed.
//
// Promises checked: the client hands over exactly the bytes the peer sent, in
// order, none twice and none invented; a read returns no more than asked (a
// line ends at its first line feed); a read of nothing reads nothing; after
// the peer closed, the remaining bytes come and then the end of the stream,
// which leaves the client disconnected; after a reset only bytes of the
// stream or a failure come; a disconnected client reads nothing. The buffers
// are as large as asked, so that a write past them is reported.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "camera/TcpClient.h"

namespace {

constexpr const char* TARGET = "camera_tcp";
constexpr std::size_t MAX_UNREAD = 16384;

int g_Listener = -1;
int g_Port = 0;

void OpenListener()
{
    g_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (g_Listener < 0 || ::bind(g_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(g_Listener, 4) != 0 ||
        ::getsockname(g_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("camera_tcp: listener");
        std::abort();
    }
    g_Port = ntohs(address.sin_port);
}

// The peer's end of one connection and what it sent that the client has not read.
struct Peer {
    int socket = -1;
    std::string unread;
    bool closed = false; // no more data comes: the end of the stream follows what is unread
    bool reset = false;

    ~Peer()
    {
        if (socket >= 0)
            ::close(socket);
    }

    void Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                VelkorFuzz::Fail(TARGET, "the peer cannot send");
            sent += static_cast<std::size_t>(n);
        }
        unread += bytes;
    }

    void Close()
    {
        ::shutdown(socket, SHUT_WR);
        closed = true;
    }

    void Reset()
    {
        const linger abort{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(socket);
        socket = -1;
        closed = true;
        reset = true;
    }
};

// A read may be made: it returns without waiting for the peer.
bool CanRead(const Peer& peer, bool line)
{
    if (peer.closed)
        return true;
    return line ? peer.unread.find('\n') != std::string::npos : !peer.unread.empty();
}

// The bytes a read handed over (failed: it returned a negative count), at most
// limit of them, must be the next ones of the stream.
void Consumed(Peer& peer, Velkor::TcpClient& client, const std::string& bytes, bool failed, std::size_t limit,
              const char* what)
{
    if (bytes.size() > limit)
        VelkorFuzz::Fail(TARGET, std::string(what) + " returned " + std::to_string(bytes.size()) + " bytes, asked " +
                                     std::to_string(limit));
    if (peer.unread.compare(0, bytes.size(), bytes) != 0)
        VelkorFuzz::Fail(TARGET, std::string(what) + " returned bytes the peer did not send next");
    peer.unread.erase(0, bytes.size());
    if (failed && !peer.reset)
        VelkorFuzz::Fail(TARGET, std::string(what) + " failed on a sound connection");
    if ((failed || (bytes.empty() && limit > 0)) && client.IsConnected())
        VelkorFuzz::Fail(TARGET, std::string(what) + " ended or failed and the client stayed connected");
    if (bytes.empty() && limit > 0 && !failed && !peer.unread.empty() && !peer.reset)
        VelkorFuzz::Fail(TARGET, std::string(what) + " saw the end of the stream before its last bytes");
}

void Step(VelkorFuzz::ByteReader& input, Peer& peer, Velkor::TcpClient& client)
{
    const std::uint8_t operation = input.Next() % 8;
    switch (operation) {
    case 0: {
        const std::string bytes = input.Take(static_cast<std::size_t>(input.Next()) + 1);
        // What is unread stays within the sockets' buffers, so that the peer
        // never waits for the client; a client that left gets nothing.
        if (!peer.closed && client.IsConnected() && peer.unread.size() + bytes.size() <= MAX_UNREAD)
            peer.Send(bytes);
        break;
    }
    case 1: {
        const int limit = static_cast<std::int8_t>(input.Next());
        if (limit < 0) {
            try {
                (void)client.Receive(limit);
            } catch (const std::length_error&) {
                break;
            }
            VelkorFuzz::Fail(TARGET, "Receive of a negative size did not throw");
        }
        const bool connected = client.IsConnected();
        if (!connected || limit == 0 || CanRead(peer, false)) {
            const std::string bytes = client.Receive(limit);
            if (!connected && !bytes.empty())
                VelkorFuzz::Fail(TARGET, "a disconnected client received bytes");
            // Receive returns nothing on a failure and at the end alike.
            if (connected && limit > 0)
                Consumed(peer, client, bytes, bytes.empty() && peer.reset, static_cast<std::size_t>(limit), "Receive");
        }
        break;
    }
    case 2: {
        const bool connected = client.IsConnected();
        if (connected && !CanRead(peer, true))
            break;
        const std::string line = client.ReadLine();
        if (!connected) {
            if (!line.empty())
                VelkorFuzz::Fail(TARGET, "a disconnected client read a line");
            break;
        }
        const std::size_t end = line.find('\n');
        if (end != std::string::npos && end + 1 != line.size())
            VelkorFuzz::Fail(TARGET, "ReadLine read past the line feed");
        if (peer.unread.compare(0, line.size(), line) != 0)
            VelkorFuzz::Fail(TARGET, "ReadLine returned bytes the peer did not send next");
        peer.unread.erase(0, line.size());
        if (end == std::string::npos && client.IsConnected())
            VelkorFuzz::Fail(TARGET, "ReadLine ended without a line feed and the client stayed connected");
        if (end == std::string::npos && !peer.reset && !peer.unread.empty())
            VelkorFuzz::Fail(TARGET, "ReadLine ended before the stream's last bytes");
        break;
    }
    case 3: {
        const int size = static_cast<std::int8_t>(input.Next());
        const bool connected = client.IsConnected();
        if (connected && size > 0 && !CanRead(peer, false))
            break;
        // Exactly the size asked, so that a write past it is reported.
        const std::size_t capacity = size > 0 ? static_cast<std::size_t>(size) : 1;
        const std::unique_ptr<char[]> buffer(new char[capacity]);
        const int count = client.ReadBytes(buffer.get(), size);
        if (!connected || size <= 0) {
            if (count != 0)
                VelkorFuzz::Fail(TARGET, "ReadBytes of " + std::to_string(size) + " bytes returned " +
                                             std::to_string(count) + (connected ? "" : " disconnected"));
            break;
        }
        const std::string bytes(buffer.get(), count > 0 ? static_cast<std::size_t>(count) : 0);
        Consumed(peer, client, bytes, count < 0, static_cast<std::size_t>(size), "ReadBytes");
        break;
    }
    case 4:
        if (client.IsConnected() && !peer.unread.empty() && !peer.reset) {
            // The data is on its way over the loopback: it arrives.
            if (!client.DataAvailable(std::chrono::seconds(30)))
                VelkorFuzz::Fail(TARGET, "DataAvailable saw no data the peer sent");
        } else if (!client.IsConnected() && client.DataAvailable(std::chrono::nanoseconds(0))) {
            VelkorFuzz::Fail(TARGET, "a disconnected client has data available");
        }
        break;
    case 5:
        if (!peer.closed)
            peer.Close();
        break;
    case 6:
        if (!peer.reset)
            peer.Reset();
        break;
    default:
        client.Disconnect(false);
        if (client.IsConnected())
            VelkorFuzz::Fail(TARGET, "the client stayed connected after Disconnect");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    OpenListener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    Velkor::TcpClient client;
    if (!client.Connect("127.0.0.1", g_Port))
        VelkorFuzz::Fail(TARGET, "the client cannot connect");
    Peer peer;
    peer.socket = ::accept4(g_Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer.socket < 0)
        VelkorFuzz::Fail(TARGET, "the peer cannot accept");
    VelkorFuzz::ByteReader input(data, size);
    while (!input.Empty())
        Step(input, peer, client);
    // The rest of the stream and its end, unless the client left.
    if (client.IsConnected() && !peer.reset) {
        if (!peer.closed)
            peer.Close();
        std::string rest;
        for (;;) {
            const std::string bytes = client.Receive(97);
            if (bytes.empty())
                break;
            rest += bytes;
        }
        if (rest != peer.unread)
            VelkorFuzz::Fail(TARGET, "the stream's last bytes were not handed over as sent");
        if (client.IsConnected())
            VelkorFuzz::Fail(TARGET, "the end of the stream left the client connected");
    }
    return 0;
}
