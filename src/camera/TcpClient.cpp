/*
 * Runs a blocking stream connection whose whole state is one descriptor, -1 when there is none.
 * Connect creates the descriptor and dials, Send and receive move bytes over it, and DataAvailable
 * lets a caller limit the wait before a blocking receive. A failed send or receive, or a close by
 * the peer, ends in Disconnect, so the caller must Connect again before further traffic.
 */
#include "camera/TcpClient.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Log.h"

namespace Velkor {

namespace {

// Takes the error number as an argument because calls made since the failure may have changed
// errno. The format must hold exactly one %s.
void LogSystemError(const char* format, int error)
{
    Log::instance()->addInternal(Logging::ERROR, format, std::strerror(error));
}

} // namespace

TcpClient::~TcpClient()
{
    Disconnect(false);
}

// The source is set to -1, so its destructor does not close the descriptor that now belongs here.
TcpClient::TcpClient(TcpClient&& other) noexcept : m_Socket(std::exchange(other.m_Socket, -1)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far is closed first; overwriting it would leak it.
        Disconnect(false);
        m_Socket = std::exchange(other.m_Socket, -1);
    }
    return *this;
}

bool TcpClient::Connect(const std::string& host, int port)
{
    // A descriptor left over from a failed attempt counts as connected too, so a retry starts on a
    // new socket.
    if (IsConnected()) {
        Log::addWarn("TCP client: Requested to connect but is already connected: disconnecting");
        Disconnect(false);
    }
    // This test follows the disconnect, so a bad port still ends an existing connection.
    if (port < 1 || port > 65535) {
        // htons would wrap it onto another port.
        Log::instance()->addInternal(Logging::ERROR, "TCP client: Connect failed: port %d is no port number", port);
        return false;
    }
    if (m_Socket == -1) {
        m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Socket < 0) {
            const int error = errno;
            m_Socket = -1;
            LogSystemError("TCP client: Could not create sock: %s", error);
            return false;
        }
    }

    sockaddr_in address{};
    // inet_pton returns 1 only for a complete dotted IPv4 address; a host name gives 0 and goes to
    // the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        // Not a dotted address: resolve the name (thread-safe, IPv4 only).
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
        if (status != 0) {
            Log::instance()->addInternal(Logging::ERROR, "TCP client: Failed to resolve hostname %s",
                                         ::gai_strerror(status));
            return false;
        }
        // Only the first resolved address is used. It is copied out because freeaddrinfo releases
        // the whole list.
        if (result != nullptr && result->ai_addr != nullptr)
            address.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
        ::freeaddrinfo(result);
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));

    int status = 0;
    do
        status = ::connect(m_Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (status != 0 && errno == EINTR);
    if (status != 0) {
        LogSystemError("TCP client: Connect failed: %s", errno);
        return false;
    }
    return true;
}

void TcpClient::Disconnect(bool /*flag*/)
{
    if (!IsConnected())
        return;
    Log::addInfo("TCP client: Disconnecting");
    ::close(m_Socket);
    m_Socket = -1;
}

bool TcpClient::Send(const std::string& data)
{
    if (!IsConnected()) {
        Log::addError("TCP client: Could not send data, not connected");
        return false;
    }
    std::size_t sent = 0;
    // send may take only part of the data: if 600 of 1000 bytes are accepted, the next round sends
    // 400 from offset 600. An empty string sends nothing and succeeds.
    while (sent < data.size()) {
        const ssize_t result = ::send(m_Socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (result < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN)
                Log::addDebug("TCP client: EAGAIN not implemented");
            LogSystemError("TCP client: Send failed: %s", error);
            Disconnect(false);
            return false;
        }
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

bool TcpClient::DataAvailable(const std::chrono::nanoseconds& timeout)
{
    if (!IsConnected()) {
        Log::addError("TCP client: Could not check for available data, socket is not connected");
        return false;
    }
    // poll, not select: descriptors above FD_SETSIZE work too.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd descriptor{m_Socket, POLLIN, 0};
    // Rounding up keeps a short wait from becoming none: 1.2 ms waits 2 ms. A negative timeout is
    // turned into 0, because poll would take it as a wait without end.
    const int ready = ::poll(&descriptor, 1, milliseconds < 0 ? 0 : static_cast<int>(milliseconds));
    // poll also reports a hang-up or a socket error as ready, so true does not promise bytes; the
    // following receive finds out which it is.
    return ready > 0;
}

// Returns the number of bytes read, which may be less than size, so a caller expecting a fixed
// length must loop. For a non-zero size, 0 means the peer has closed and a negative value means
// failure; both leave the client disconnected.
int TcpClient::receive(void* buffer, unsigned int size, int /*flags*/)
{
    if (size == 0)
        return 0; // a stream socket would wait for data to hand over nothing
    const ssize_t received = ::recv(m_Socket, buffer, size, 0);
    if (received < 0) {
        const int error = errno;
        if (error == EAGAIN)
            Log::addDebug("TCP client: EAGAIN not implemented");
        LogSystemError("TCP client: Receive failed: %s", error);
        Disconnect(false);
        return static_cast<int>(received);
    }
    if (received == 0 && size > 0) {
        Log::addError("TCP client: Connection closed");
        Disconnect(false);
    }
    return static_cast<int>(received);
}

} // namespace Velkor
