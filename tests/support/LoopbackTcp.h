#pragma once

// TCP on 127.0.0.1 for tests of the servers: a listener on an ephemeral port
// that accepts as the CRI server manager does (1 s receive and send
// time-outs), and a client that sends bytes and reads lines. Header-only.

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VelkorTest {

[[noreturn]] inline void ThrowSocketError(const std::string& what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// The receive and send time-outs of 1 s that the CRI server manager gives
// every accepted socket.
inline void SetCriSocketTimeouts(int socket)
{
    timeval timeout { 1, 0 };
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0
        || ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        ThrowSocketError("setsockopt");
}

inline sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 with a port the system chose.
class LoopbackListener {
public:
    LoopbackListener()
    {
        m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Socket < 0)
            ThrowSocketError("socket");
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof address;
        if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_Socket, 5) != 0
            || ::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_Socket);
            ThrowSocketError("listen on 127.0.0.1");
        }
        m_Port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(m_Socket); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Port() const { return m_Port; }

    // Accepts the next client with the CRI time-outs set; the caller owns the
    // socket. Throws when no client comes within the time-out.
    int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        pollfd descriptor { m_Socket, POLLIN, 0 };
        if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) != 1)
            throw std::runtime_error("no client connected within the time-out");
        const int socket = ::accept4(m_Socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            ThrowSocketError("accept");
        SetCriSocketTimeouts(socket);
        return socket;
    }

private:
    int m_Socket = -1;
    int m_Port = 0;
};

// A port on 127.0.0.1 held for a server under test as long as this object
// lives: a socket bound with SO_REUSEADDR that never listens. The system then
// hands the port to no other socket (no bind to port 0, no outgoing
// connection, no bind without SO_REUSEADDR), while a server that sets
// SO_REUSEADDR itself, as the CRI server manager does, still binds and
// listens on it. port 0 lets the system choose one.
class HeldPort {
public:
    explicit HeldPort(int port = 0)
    {
        m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Socket < 0)
            ThrowSocketError("socket");
        const int reuse = 1;
        sockaddr_in address = LoopbackAddress(port);
        socklen_t length = sizeof address;
        if (::setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0
            || ::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            ::close(m_Socket);
            errno = error;
            ThrowSocketError("hold a port on 127.0.0.1");
        }
        m_Port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(m_Socket); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int Port() const { return m_Port; }

private:
    int m_Socket = -1;
    int m_Port = 0;
};

// A client connection to 127.0.0.1 that reads line by line.
class LoopbackClient {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer before connecting.
    // source: the client's own loopback address (127.0.0.2, say, for a
    // client of another host); 0: the system's choice, 127.0.0.1.
    explicit LoopbackClient(int port, int receiveBuffer = 0, std::uint32_t source = 0)
    {
        m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Socket < 0)
            ThrowSocketError("socket");
        if (receiveBuffer > 0)
            ::setsockopt(m_Socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source != 0) {
            sockaddr_in own {};
            own.sin_family = AF_INET;
            own.sin_addr.s_addr = htonl(source);
            if (::bind(m_Socket, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
                ::close(m_Socket);
                ThrowSocketError("bind to the client's own address");
            }
        }
        const sockaddr_in address = LoopbackAddress(port);
        if (::connect(m_Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_Socket);
            ThrowSocketError("connect to 127.0.0.1");
        }
    }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    int Socket() const { return m_Socket; }

    // Sends every byte (MSG_NOSIGNAL: a closed peer gives false, no signal).
    bool Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The next line including its line feed; nothing when none is complete
    // within the time-out or the server closed the connection first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::size_t searched = 0; // long lines arrive in many pieces: look at each byte once
        bool late = false;
        for (;;) {
            const std::size_t lineEnd = m_Pending.find('\n', searched);
            if (lineEnd != std::string::npos) {
                std::string line = m_Pending.substr(0, lineEnd + 1);
                m_Pending.erase(0, lineEnd + 1);
                return line;
            }
            searched = m_Pending.size();
            if (!Receive(end, late))
                return std::nullopt;
        }
    }

    // The newest line that `wanted` accepts, as the server sends them now:
    // the lines already received (however many piled up unread) are read
    // away first, then the next accepted line is awaited, and what came
    // meanwhile is read away too, its newest accepted line taken. All within
    // the time-out; nothing when no accepted line came within it.
    template <typename Wanted>
    std::optional<std::string> ReadNewestLine(Wanted wanted,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        using std::chrono::milliseconds;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end && ReadLine(milliseconds(0))) {
        }
        std::optional<std::string> newest;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() < 0)
                return newest;
            std::optional<std::string> line = ReadLine(newest ? milliseconds(0) : left);
            if (!line)
                return newest;
            if (wanted(*line))
                newest = std::move(line);
        }
    }

    // Reads and drops everything until the server closes the connection;
    // false when it is still open after the time-out.
    bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        bool late = false;
        while (Receive(end, late))
            m_Pending.clear();
        return m_Closed;
    }

    bool ClosedByServer() const { return m_Closed; }

    void Close()
    {
        if (m_Socket >= 0)
            ::close(m_Socket);
        m_Socket = -1;
    }

private:
    // Appends what arrives before the deadline; false on time-out or close.
    // Past the deadline it takes once what is already there (late is set):
    // a test thread that a busy machine held up misses nothing that came in
    // time, and a peer that keeps sending does not hold the caller forever.
    bool Receive(std::chrono::steady_clock::time_point end, bool& late)
    {
        if (m_Closed || m_Socket < 0 || late)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        late = left.count() <= 0;
        pollfd descriptor { m_Socket, POLLIN, 0 };
        if (::poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1)
            return false;
        char chunk[65536];
        const ssize_t received = ::recv(m_Socket, chunk, sizeof chunk, 0);
        if (received <= 0) {
            m_Closed = true;
            return false;
        }
        m_Pending.append(chunk, static_cast<std::size_t>(received));
        return true;
    }

    int m_Socket = -1;
    bool m_Closed = false;
    std::string m_Pending;
};

// The other end of a connection on 127.0.0.1 when it is a socket of this
// process (a server under test in the test's own process); -1 when none is.
inline int LocalPeerOf(int socket)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return -1;
    length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return -1;
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int candidate = -1;
        try {
            candidate = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in candidateLocal{};
        sockaddr_in candidatePeer{};
        socklen_t localLength = sizeof candidateLocal;
        socklen_t peerLength = sizeof candidatePeer;
        if (candidate != socket &&
            ::getsockname(candidate, reinterpret_cast<sockaddr*>(&candidateLocal), &localLength) == 0 &&
            ::getpeername(candidate, reinterpret_cast<sockaddr*>(&candidatePeer), &peerLength) == 0 &&
            same(candidateLocal, peer) && same(candidatePeer, local))
            return candidate;
    }
    return -1;
}

// An int socket option; -1 when it cannot be read.
inline int SocketOption(int socket, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, level, name, &value, &length) == 0 ? value : -1;
}

// How long a TCP socket's options let a peer that no longer answers go
// unnoticed: idle, through keep-alive probes (zero while keep-alive is off),
// and with data unacknowledged, through the user time-out (zero: none).
struct DeadPeerBounds {
    std::chrono::seconds idle{0};
    std::chrono::milliseconds unacknowledged{0};
};
inline DeadPeerBounds DeadPeerBoundsOf(int socket)
{
    DeadPeerBounds bounds;
    if (SocketOption(socket, SOL_SOCKET, SO_KEEPALIVE) == 1)
        bounds.idle = std::chrono::seconds(SocketOption(socket, IPPROTO_TCP, TCP_KEEPIDLE) +
                                           SocketOption(socket, IPPROTO_TCP, TCP_KEEPINTVL) *
                                               SocketOption(socket, IPPROTO_TCP, TCP_KEEPCNT));
    bounds.unacknowledged = std::chrono::milliseconds(std::max(SocketOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 0));
    return bounds;
}

} // namespace VelkorTest
