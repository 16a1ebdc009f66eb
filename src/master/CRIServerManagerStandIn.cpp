/*
 * Opens a listening TCP socket, runs one thread that accepts clients and throws away what they
 * send, and closes it all again on request. Start binds the socket through ListenOn and hands it
 * to a thread running Listen, which calls ServeOnce until m_Stop is set. The client descriptors
 * are locals of that thread and need no lock; Stop reaches it through the atomic m_Stop and learns
 * of its end from the future m_Ended. Init comes before Start, which otherwise works with the
 * default port settings.
 */
#include "master/CRIServerManagerStandIn.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"

namespace Velkor {

namespace {

// A listening socket on every local address at port; -1 with errno set.
int ListenOn(int port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The range is tested before bind because the cast to 16 bits wraps: 70000 would become port
    // 4464.
    if (port < 0 || port > 65535 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, CRIServerManagerStandIn::MAX_CLIENTS) != 0) {
        // Saved first, since close may overwrite errno; a port out of range failed no system call
        // and gets EINVAL instead.
        const int error = errno;
        ::close(listener);
        errno = port < 0 || port > 65535 ? EINVAL : error;
        return -1;
    }
    return listener;
}

} // namespace

CRIServerManagerStandIn& CRIServerManagerStandIn::Instance()
{
    // Held by pointer so that no destructor runs at exit: destroying a std::thread that is still
    // joinable terminates the process.
    static CRIServerManagerStandIn* const instance = new CRIServerManagerStandIn();
    return *instance;
}

void CRIServerManagerStandIn::Init(std::shared_ptr<RobotMaster> master, std::weak_ptr<ProjectManager> projectManager,
                                   std::weak_ptr<Cloud::ICloudClient> cloud, int port, bool autodetect)
{
    m_Master = std::move(master);
    m_ProjectManager = std::move(projectManager);
    m_Cloud = std::move(cloud);
    m_Port = port;
    m_Autodetect = autodetect;
}

void CRIServerManagerStandIn::Start()
{
    // The thread stays joinable until Stop joins or detaches it.
    if (m_Thread.joinable()) {
        Log::addError("CRIServerManager: Can not start, already running");
        return;
    }
    Log::addInfo("CRIServerManager: Starting");
    int listener = -1;
    int port = m_Port;
    if (m_Autodetect) {
        Log::instance()->addInternal(Logging::INFO,
                                     "CRIServerManager: Autodetecting port, starting at %d, max %d tries", m_Port,
                                     AUTODETECT_TRIES);
        // From 3920 this tries 3920 to 3939 and stops at the first success; if none succeeds,
        // errno is that of the last try.
        for (int i = 0; i < AUTODETECT_TRIES && listener < 0; ++i) {
            port = m_Port + i;
            listener = ListenOn(port);
        }
    } else {
        listener = ListenOn(port);
    }
    if (listener < 0) {
        const std::string reason = std::strerror(errno);
        Log::instance()->addInternal(Logging::FATAL,
                                     "CRIServerManager: Could not create listener socket: failed to bind socket: %s",
                                     reason);
        StateSingleton::SetSeriousFailReason("Creating CRI socket failed");
        StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
        return;
    }
    // Port 0 lets the system choose one.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        port = ntohs(bound.sin_port);
    m_BoundPort = port;
    Log::instance()->addInternal(Logging::INFO, "CRIServerManager: port %d, max %d clients", port, MAX_CLIENTS);
    Log::addInfo("CRIServerManager: no CRI protocol in this build: clients are accepted and not served");
    // Cleared before the thread exists; left set by an earlier Stop, it would end Listen at once.
    m_Stop = false;
    // The future gives Stop a wait with a time limit, which std::thread::join does not offer.
    std::promise<void> ended;
    m_Ended = ended.get_future();
    m_Thread = std::thread([this, listener, ended = std::move(ended)]() mutable {
        Listen(listener);
        ended.set_value();
    });
}

bool CRIServerManagerStandIn::Stop(std::chrono::milliseconds timeout)
{
    if (!m_Thread.joinable())
        return true;
    m_Stop = true;
    // The flag is read between polls, so an idle listener can take a full POLL_INTERVAL to notice
    // it.
    if (m_Ended.wait_for(timeout) != std::future_status::ready) {
        Log::instance()->addInternal(Logging::ERROR, "CRIServerManager: listener did not end within %d ms",
                                     static_cast<int>(timeout.count()));
        // The detached thread goes on using this object and still owns its sockets; m_BoundPort
        // keeps its value.
        m_Thread.detach();
        return false;
    }
    m_Thread.join();
    m_BoundPort = 0;
    Log::addInfo("CRIServerManager: Stopped");
    return true;
}

void CRIServerManagerStandIn::Listen(int listener)
{
    // Only the first clientCount entries are descriptors; the zeros behind them mean nothing,
    // although 0 is itself a valid descriptor.
    std::array<int, MAX_CLIENTS> clients{};
    int clientCount = 0;
    while (!m_Stop.load()) {
        // Caught in each pass so that the loop goes on; an exception leaving the thread function
        // would terminate the process.
        try {
            ServeOnce(listener, clients, clientCount);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "CRIServerManager: %s", e.what());
        } catch (...) {
            Log::addError("CRIServerManager: unknown exception in the listener");
        }
    }
    for (int i = 0; i < clientCount; ++i)
        ::close(clients[static_cast<std::size_t>(i)]);
    ::close(listener);
}

void CRIServerManagerStandIn::ServeOnce(int listener, std::array<int, MAX_CLIENTS>& clients, int& clientCount)
{
    // The listener is watched only while a client may still be accepted.
    std::array<pollfd, MAX_CLIENTS + 1> watched{};
    // Client i sits at index i and the listener, if watched, comes last: with two clients it is at
    // index 2 and count is 3.
    int count = 0;
    for (int i = 0; i < clientCount; ++i)
        watched[static_cast<std::size_t>(count++)] = {clients[static_cast<std::size_t>(i)], POLLIN, 0};
    const bool accepting = clientCount < MAX_CLIENTS;
    if (accepting)
        watched[static_cast<std::size_t>(count++)] = {listener, POLLIN, 0};
    if (::poll(watched.data(), static_cast<nfds_t>(count), static_cast<int>(POLL_INTERVAL.count())) <= 0)
        return;

    // Clients first: a closed one makes room before the listener is served.
    int kept = 0;
    for (int i = 0; i < clientCount; ++i) {
        const int client = clients[static_cast<std::size_t>(i)];
        bool open = true;
        if (watched[static_cast<std::size_t>(i)].revents != 0) {
            char buffer[512];
            // Hang-ups and errors also set revents, and recv tells them apart: 0 is an orderly
            // close. What exceeds 512 bytes waits for the next poll.
            const ssize_t received = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            open = received > 0 || (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
        }
        if (open) {
            // Closes the gaps in place and keeps the order: of 7, 8, 9 with 8 closed, 9 moves to
            // index 1.
            clients[static_cast<std::size_t>(kept++)] = client;
        } else {
            ::close(client);
            Log::addInfo("CRIServerManager: Client disconnected");
        }
    }
    clientCount = kept;

    // Without accepting, the last entry would belong to a client. A slot freed while all were
    // taken is therefore filled in a later pass.
    if (accepting && (watched[static_cast<std::size_t>(count - 1)].revents & POLLIN) != 0 &&
        clientCount < MAX_CLIENTS) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            clients[static_cast<std::size_t>(clientCount++)] = client;
            Log::addInfo("CRIServerManager: Client connected");
        }
    }
}

} // namespace Velkor
