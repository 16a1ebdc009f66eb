/*
 * Runs the TCP side of CRI: a listener thread accepts clients, queues them, hands out the limited
 * places and removes closed connections. When the places are taken, a host holding more than its
 * share loses its newest passive connection to a waiting client of a host below its share. The
 * active role is decided under m_ArbitrationMutex. Reports from programs, the control cycle, the
 * cloud and CAN come in through callbacks and go out over a snapshot of the connections, so the
 * list lock is not held while sending. Init supplies the master and hooks that the thread begun by
 * Start works with.
 */
#include "cri/CRIServerManager.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cri/CRIDownloadQueue.h"
#include "cri/CRIServer.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "hardware/CANInterface.h"
#include "hardware/HardwareProtocol.h"
#include "master/ICloudClient.h"
#include "master/RobotMaster.h"
#include "master/ShutdownRequest.h"
#include "master/StartupConfig.h"
#include "programs/CycleThread.h"
#include "programs/MemoryPosition.h"
#include "foundation/ThreadName.h"

namespace Velkor {

namespace {

// Changes every control cycle; clients are not told.
constexpr std::string_view POSITION_VARIABLE = "#position";

std::string ErrnoText(int error)
{
    return std::system_category().message(error);
}

// What a connection that gives way to a client of another host is told.
std::string GiveWayText(const std::string& newcomer, const std::string& host, int held, int share)
{
    return "CRI-Server: Connection closed to give its place to client " + newcomer + ": host " + host + " holds "
        + std::to_string(held) + " of the " + std::to_string(CRIServerManager::MAX_CLIENTS)
        + " places, more than its share of " + std::to_string(share);
}

} // namespace

CRIServerManager* CRIServerManager::instance = nullptr;

CRIServerManager& CRIServerManager::Instance()
{
    // Thread-safe first creation; the manager outlives every thread.
    static CRIServerManager* const created = (instance = new CRIServerManager());
    return *created;
}

CRIServerManager::CRIServerManager() :
    m_VariablePublisher(CRIServer::MAX_MESSAGE_TEXT),
    m_Shutdown([] { ShutdownRequest::RequestSoftwareShutdown(); }),
    m_Exit([](int exitCode) { ShutdownRequest::RequestExit(exitCode); }),
    m_DrainLimit(CRIServer::DRAIN_LIMIT),
    m_CloseDelay(CRIServer::CLOSE_DELAY)
{
    // Non-blocking, so neither the write that wakes the listener nor the read that drains it can
    // hang. If creation fails the descriptor is negative: AcceptClients then polls the listening
    // socket alone, and work queued by connections waits for the end of the poll time.
    m_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// ---------------------------------------------------------------------------
// Start-up

void CRIServerManager::Init(std::shared_ptr<RobotMaster> master, std::weak_ptr<ProjectManager> projectManager,
                            std::weak_ptr<Cloud::ICloudClient> cloudClient, int port, bool autodetect)
{
    // Checked before the first member changes, so a refused call leaves an earlier set-up as it
    // was.
    if (master == nullptr)
        throw std::invalid_argument("CRIServerManager: Init needs the robot master");
    // Hooks of an earlier master go: nothing reaches this manager through it.
    if (m_Master != nullptr && m_Master != master && m_Master->m_protocol != nullptr
        && m_Master->m_protocol->m_CanInterface != nullptr)
        m_Master->m_protocol->m_CanInterface->SetBridgeCallback({}, this);

    m_Master = std::move(master);
    m_Port.store(port, std::memory_order_release);
    // A null log makes SetConnectionLog create a fresh default one, so each Init starts with new
    // counts.
    SetConnectionLog(nullptr);
    m_Autodetect = autodetect;
    m_ProjectManager = std::move(projectManager);
    m_CloudClient = std::move(cloudClient);

    // These hooks are plain function pointers without an object, which is why they name static
    // methods that find the manager through Instance().
    m_Master->m_programMemory.m_VariableChangedCallback = &CRIServerManager::VariableChangedCallback;
    m_Master->m_ipo.m_ResultCallback = &CRIServerManager::IpoResultsCallback;
    m_Master->m_logicIpo.m_ResultCallback = &CRIServerManager::IpoResultsCallback;
    m_Master->m_moveToIpo.m_ResultCallback = &CRIServerManager::IpoResultsCallback;
    if (m_Master->m_protocol != nullptr && m_Master->m_protocol->m_CanInterface != nullptr)
        m_Master->m_protocol->m_CanInterface->SetBridgeCallback(&CRIServerManager::CANReceiveCallback, this);
    StateSingleton::m_Instance.SetServerMessageCallback([this](const std::string& text) { OnServerMessage(text); });
    // The cloud client is held weakly: if it is already gone, no hook is set and the manager works
    // on without it.
    if (const std::shared_ptr<Cloud::ICloudClient> cloud = m_CloudClient.lock())
        cloud->SetChangeCallback([] { Instance().CallPublishCloudInfo(); });
    // Every change of the frames, also a program's copy (then from the
    // registry's writer thread), reaches the active client; it only queues.
    UserFramesSingleton::Instance().SetChangeNotifier([this] {
        if (const Connection active = GetActiveServer())
            active->SendUserFrames();
    });
}

void CRIServerManager::SetCameraManager(std::weak_ptr<Camera::ICameraManager> cameraManager)
{
    const std::lock_guard lock(m_CameraMutex);
    m_CameraManager = std::move(cameraManager);
}

std::shared_ptr<Camera::ICameraManager> CRIServerManager::GetCameraManager() const
{
    const std::lock_guard lock(m_CameraMutex);
    // Gives null once the manager's owner has let go of it, because only a weak reference is kept.
    // The caller's shared pointer keeps the object alive while it is in use.
    return m_CameraManager.lock();
}

void CRIServerManager::SetAppRegistry(std::shared_ptr<ICRIAppRegistry> registry)
{
    const std::lock_guard lock(m_AppRegistryMutex);
    m_AppRegistry = std::move(registry);
}

std::shared_ptr<ICRIAppRegistry> CRIServerManager::GetAppRegistry() const
{
    const std::lock_guard lock(m_AppRegistryMutex);
    // Returns a shared copy, so a caller can go on using the registry even when SetAppRegistry
    // replaces it meanwhile.
    return m_AppRegistry;
}

void CRIServerManager::SetStopWhenUnused(bool stopWhenUnused)
{
    // The flag has two effects: CheckUnused asks for a shutdown after a time without connections,
    // and Listener calls the exit hook with -1 when the listening socket can not be created.
    m_StopWhenUnused.store(stopWhenUnused, std::memory_order_release);
}

void CRIServerManager::SetShutdownFunctions(ShutdownFunction shutdown, ExitFunction exit)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_Shutdown = std::move(shutdown);
    m_Exit = std::move(exit);
}

void CRIServerManager::SetUnusedWaitTimes(std::chrono::milliseconds afterStart, std::chrono::milliseconds afterLast)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_UnusedAfterStart = afterStart;
    m_UnusedAfterLast = afterLast;
}

// StartCRIServer copies this limit into a connection when it gets its place. A later change
// therefore reaches the connections placed afterwards, and this class does not pass it on to those
// already running. The drain limit, the close delay and the download stall limit work the same
// way.
void CRIServerManager::SetFrameTimeLimit(std::chrono::milliseconds limit)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_FrameTimeLimit = limit;
}

// Read when a socket is accepted, earlier than the other limits: a client already waiting for a
// place keeps the bounds it was accepted with.
void CRIServerManager::SetDeadPeerBounds(const TcpKeepAlive::Bounds& bounds)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_DeadPeerBounds = bounds;
}

void CRIServerManager::SetDrainLimit(std::chrono::milliseconds limit)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_DrainLimit = limit;
}

void CRIServerManager::SetCloseDelay(std::chrono::milliseconds delay)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_CloseDelay = delay;
}

void CRIServerManager::SetDownloadStallLimit(std::chrono::milliseconds limit)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_DownloadStallLimit = limit;
}

void CRIServerManager::Start()
{
    // Checked before the join below: joining a listener that is still meant to run would block the
    // caller until someone stops it.
    if (m_Running.load(std::memory_order_acquire)) {
        Log::addError("CRIServerManager: Can not start, already running");
        return;
    }
    Log::addInfo("CRIServerManager: Starting");
    // A listener stopped before may still finish its last pass.
    if (m_ListenerThread.joinable())
        m_ListenerThread.join();
    {
        // Must be reset before the new thread exists. If the listener ended at once and the flag
        // were cleared only afterwards, Stop with a timeout would wait for an end that had already
        // been reported.
        const std::lock_guard lock(m_ListenerMutex);
        m_ListenerEnded = false;
    }
    // Set before the thread starts, because the listener's loop runs only while this is true.
    m_Running.store(true, std::memory_order_release);
    try {
        m_ListenerThread = std::thread(&CRIServerManager::Listener, this);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRIServerManager: could not start the listener: %s", e.what());
        // Without a thread nobody else would clear the flag or report the end, so both happen
        // here. A following Stop with a timeout then returns without waiting for a listener.
        m_Running.store(false, std::memory_order_release);
        ListenerEnded();
    }
}

void CRIServerManager::Stop()
{
    // The exchange lets just one of several callers stop the listener; the others get the error
    // line. The call does not wait: the listener sees the flag when its current pass is over, and
    // the connections stay open until the Stop with a timeout.
    if (!m_Running.exchange(false, std::memory_order_acq_rel)) {
        Log::addError("CRIServerManager: Can not stop, not running");
        return;
    }
    Log::addInfo("CRIServerManager: Stopping");
}

bool CRIServerManager::Stop(std::chrono::milliseconds timeout)
{
    // One deadline for the whole stop: time spent waiting for the listener is no longer available
    // for the downloads. With 5 seconds given and 2 used by the listener, 3 remain for the
    // connections and downloads together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (m_Running.load(std::memory_order_acquire))
        Stop();
    {
        // On a timeout the method returns before it touches the connections: the listener may
        // still be using them, and the call can be repeated.
        std::unique_lock lock(m_ListenerMutex);
        if (!m_ListenerEndedCondition.wait_until(lock, deadline, [this] { return m_ListenerEnded; }))
            return false;
    }
    if (m_ListenerThread.joinable())
        m_ListenerThread.join();

    // The listener is gone: the list is ours. Connections end side by side.
    std::list<Connection> connections;
    {
        const std::lock_guard lock(m_ConnectionMutex);
        // Taken out of the list in one step, so the lock is free while the connections are being
        // stopped, which can take a while. A broadcast arriving now finds an empty list.
        connections.swap(m_Connections);
    }
    // Two loops on purpose: first each connection is told to stop, then each is waited for. Three
    // connections needing one second each then take about one second together, not three.
    for (const Connection& connection : connections)
        connection->RequestStop();
    for (const Connection& connection : connections)
        connection->StopServer();
    {
        // Their readers have ended: nothing appends any more.
        const std::lock_guard lock(m_ClosedMutex);
        m_ClosedConnections.clear();
    }
    // A transfer still running holds its connection; it ends now that the
    // connection has stopped, and lets go of it before the process ends.
    // Nothing counted stays unsaid.
    ConnectionLog()->FlushAll();
    const bool downloadsEnded = CRIDownloadQueue::WaitAllFinished(deadline);
    // StopServer is given no deadline, so the clock is read once more: true means that the
    // connections, too, ended in time.
    return downloadsEnded && std::chrono::steady_clock::now() <= deadline;
}

// Tries to bind and listen on the configured port, or with autodetection on up to PORT_TRIES ports
// in a row: starting at 5000, the next ones are 5001 and 5002. It returns the first socket that
// listens, now owned by the caller, and stores its port in m_Port. If none works it throws with
// the text of the last failure.
int CRIServerManager::StartListenerSocket()
{
    const int firstPort = m_Port.load(std::memory_order_acquire);
    const int tries = m_Autodetect ? PORT_TRIES : 1;
    if (m_Autodetect)
        Log::instance()->addInternal(Logging::INFO, "CRIServerManager: Autodetecting port, starting at %d, max %d tries",
                                     firstPort, PORT_TRIES);
    std::string failure;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const int port = firstPort + attempt;
        // Past the last port the count would wrap to one the system picks.
        if (port < 0 || port > Configuration::StartupConfig::MAX_PORT) {
            // Keeps the reason of an earlier attempt. Starting at MAX_PORT with that port taken,
            // the second attempt ends here and the caller still learns about the failed bind, not
            // about the range.
            if (failure.empty())
                failure = "failed to bind socket: port " + std::to_string(port) + " lies outside 0 to " +
                          std::to_string(Configuration::StartupConfig::MAX_PORT);
            break;
        }
        // Non-blocking, because a client can vanish between poll and accept; a blocking accept
        // would then hold up the whole listener.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener < 0) {
            failure = "failed to open socket: " + ErrnoText(errno);
            continue;
        }
        // Lets a restarted program bind its port again while old connections of that port still
        // linger in the system's TIME_WAIT state.
        const int reuse = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // The text is made before the close, which may overwrite errno.
            failure = "failed to bind socket: " + ErrnoText(errno);
            ::close(listener);
            continue;
        }
        if (::listen(listener, LISTEN_BACKLOG) != 0) {
            failure = "failed to set socket to listen mode: " + ErrnoText(errno);
            ::close(listener);
            continue;
        }
        // Port 0 lets the system choose; keep the port really in use.
        socklen_t length = sizeof address;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_Port.store(ntohs(address.sin_port), std::memory_order_release);
        else
            m_Port.store(port, std::memory_order_release);
        return listener;
    }
    throw std::runtime_error(failure);
}

void CRIServerManager::StopListenerSocket(int socket)
{
    if (socket >= 0)
        ::close(socket);
}

void CRIServerManager::SetConnectionLog(std::shared_ptr<CRIConnectionLog> log)
{
    const std::lock_guard lock(m_SettingsMutex);
    m_ConnectionLog = log != nullptr ? std::move(log) : std::make_shared<CRIConnectionLog>();
}

std::shared_ptr<CRIConnectionLog> CRIServerManager::ConnectionLog()
{
    const std::lock_guard lock(m_SettingsMutex);
    return m_ConnectionLog;
}

// ---------------------------------------------------------------------------
// Listener

void CRIServerManager::Listener()
{
    SetThreadName(ThreadNames::CRI_LISTENER);
    // These three belong to one run of the listener and are set anew, so that after a restart the
    // unused time counts from now and a shutdown can be requested again.
    m_ReferenceTime = std::chrono::steady_clock::now();
    m_ClientAccepted = false;
    m_ShutdownRequested = false;
    int listener = -1;
    try {
        listener = StartListenerSocket();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::FATAL, "CRIServerManager: Could not create listener socket: %s",
                                     e.what());
        // The reason goes in before the mode, so that code reacting to SeriousFail finds the text
        // in place.
        StateSingleton::SetSeriousFailReason("Creating CRI socket failed");
        StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
        m_Running.store(false, std::memory_order_release);
        if (m_StopWhenUnused.load(std::memory_order_acquire)) {
            const std::lock_guard lock(m_SettingsMutex);
            if (m_Exit)
                m_Exit(-1);
        }
        // This early way out has to report the end as well; otherwise Stop with a timeout would
        // wait in vain until its deadline.
        ListenerEnded();
        return;
    }
    // Logged first: whoever sees the listener ready finds its line.
    Log::instance()->addInternal(Logging::INFO, "CRIServerManager: port %d, max %d clients", GetPort(), MAX_CLIENTS);
    m_Listening.store(true, std::memory_order_release);

    while (m_Running.load(std::memory_order_acquire)) {
        // An exception costs only the rest of this pass. The loop goes on with the next one, so
        // one client whose connection could not be created does not end the service for the
        // others.
        try {
            ListenerPass(listener);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "CRIServerManager: listener error: %s", e.what());
        } catch (...) {
            Log::addError("CRIServerManager: listener error: unknown exception");
        }
    }
    StopListenerSocket(listener);
    // Clients without a place have no CRIServer that would close their sockets, so the listener
    // does it. Connections that have a place stay in the list for Stop with a timeout.
    CloseWaiting();
    m_GivingWay.reset();
    m_Listening.store(false, std::memory_order_release);
    m_Running.store(false, std::memory_order_release);
    Log::addInfo("CRIServerManager: Stopped");
    // Comes last, because the waiting Stop goes on to the connection list as soon as it has joined
    // this thread.
    ListenerEnded();
}

void CRIServerManager::ListenerEnded()
{
    {
        const std::lock_guard lock(m_ListenerMutex);
        // Changed under the mutex that the waiting Stop holds while it tests the flag, so the
        // notification can not fall between its test and its sleep.
        m_ListenerEnded = true;
    }
    m_ListenerEndedCondition.notify_all();
}

// One round of the listener's work. The order matters: clients that left are dropped before places
// are given out, and a connection is asked to give way only after the free places have been
// filled. The waiting queue, m_GivingWay and the reference time are used on this thread without a
// lock, so these steps must not be called from another one.
void CRIServerManager::ListenerPass(int listener)
{
    AcceptClients(listener, ACCEPT_WAIT);
    DropGoneWaiting();
    PlaceWaitingClients();
    GiveWay();
    RemoveClosedConnections();
    // What a reconnecting client left counted is said within about a second.
    ConnectionLog()->Flush();
    CheckUnused();
    SendServerMessages();
    DeliverCycleEvents();
}

void CRIServerManager::AcceptClients(int listener, std::chrono::milliseconds wait)
{
    // Waits for a new client or a wake-up, whichever comes first, and at most for the given time,
    // so the other steps of the pass run regularly even when nobody connects.
    std::array<pollfd, 2> descriptors { { { listener, POLLIN, 0 }, { m_WakeFd, POLLIN, 0 } } };
    const nfds_t count = m_WakeFd >= 0 ? 2 : 1;
    const int ready = ::poll(descriptors.data(), count, static_cast<int>(wait.count()));
    if (ready < 0) {
        if (errno != EINTR)
            Log::instance()->addInternal(Logging::ERROR, "CRIServerManager: poll error: %s", ErrnoText(errno));
        return;
    }
    if (count == 2 && (descriptors[1].revents & POLLIN) != 0) {
        // The eventfd adds up the wake-ups, and one read takes them all and sets it back to zero.
        // Without the read, poll would return at once in every pass and the listener would spin.
        std::uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t drained = ::read(m_WakeFd, &wakes, sizeof wakes);
    }
    if ((descriptors[0].revents & POLLIN) == 0)
        return;
    // The listening socket does not block: take what the system holds.
    for (int taken = 0; taken < ACCEPT_BURST; ++taken) {
        // On Linux the accepted socket does not inherit the listener's non-blocking mode. It
        // blocks, and the timeouts set in SetSocketOptions bound each wait.
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            // These errors are no fault of the listener: nothing is left to accept, a signal came
            // in, or the client broke off before it was accepted.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                Log::addError("CRIServerManager: Error on accept");
            return;
        }
        SetSocketOptions(socket);
        std::string peer = CRIServer::PeerText(socket);
        // The answer travels with the client to StartCRIServer, so a connect that the log held
        // back does not get its later lines either.
        const bool logged = ConnectionLog()->Admit(CRIConnectionLog::Event::CONNECTED, peer);
        if (logged)
            Log::addInfo("CRIServerManager: Client accepted");
        std::string host(CRIConnectionLog::Host(peer));
        m_Waiting.push_back({ socket, logged, std::move(peer), std::move(host), false });
        if (m_Waiting.size() > WAITING_LIMIT) {
            // Those who gave up leave first; only then does the crowd lose one.
            DropGoneWaiting();
            if (m_Waiting.size() > WAITING_LIMIT)
                TurnAwayOne();
        }
    }
}

void CRIServerManager::SetSocketOptions(int socket)
{
    // One second and no microseconds. A blocked receive or send returns after that time, which
    // lets its thread look at other things, such as a request to stop.
    const timeval timeout { 1, 0 };
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        Log::addError("CRIServerManager: setsockopt failed (1)");
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        Log::addError("CRIServerManager: setsockopt failed (2)");
    // Every frame goes out at once: a command's answer must not wait behind
    // the acknowledgement of the frame sent before it.
    const int noDelay = 1;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
        Log::addError("CRIServerManager: setsockopt failed (3)");
    // A client whose machine vanished answers nothing; without these its
    // connection, its place and perhaps the active role would stay for the
    // many minutes the kernel's own retries take.
    TcpKeepAlive::Bounds deadPeer;
    {
        const std::lock_guard lock(m_SettingsMutex);
        deadPeer = m_DeadPeerBounds;
    }
    if (const std::string failure = TcpKeepAlive::Apply(socket, deadPeer); !failure.empty())
        Log::instance()->addInternal(Logging::ERROR, "CRIServerManager: setsockopt failed (%s)", failure);
}

// Closes the sockets of waiting clients that have hung up and closes the gaps they leave, keeping
// the order of the others, since the order in the queue is the order of their turns.
void CRIServerManager::DropGoneWaiting()
{
    if (m_Waiting.empty())
        return;
    // One more than the limit, because AcceptClients adds a client first and checks the size
    // afterwards.
    std::array<pollfd, WAITING_LIMIT + 1> descriptors {};
    const std::size_t count = std::min(m_Waiting.size(), descriptors.size());
    for (std::size_t i = 0; i < count; ++i)
        descriptors[i] = { m_Waiting[i].socket, POLLRDHUP, 0 };
    // A timeout of 0 only looks and does not wait. A result of 0 means nobody left, and on an
    // error the queue stays as it is until the next pass.
    if (::poll(descriptors.data(), count, 0) <= 0)
        return;
    // A client that gave up waiting takes no place: a crowd that connects and
    // closes in a loop leaves nobody behind it.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_Waiting.size(); ++i) {
        const bool gone = i < count && (descriptors[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!gone) {
            // With clients A, B, C and B gone, A stays at 0, C moves from 2 to 1, and the resize
            // cuts the queue to 2. The test avoids moving an element onto itself.
            if (kept != i)
                m_Waiting[kept] = std::move(m_Waiting[i]);
            ++kept;
            continue;
        }
        ::close(m_Waiting[i].socket);
        if (ConnectionLog()->Admit(CRIConnectionLog::Event::CLOSED_BY_CLIENT, m_Waiting[i].peer))
            Log::instance()->addInternal(Logging::INFO, "CRIServerManager: client %s left before it got a place",
                                         m_Waiting[i].peer);
    }
    m_Waiting.resize(kept);
}

int CRIServerManager::HostPlaces::Of(const std::string& host) const
{
    for (const auto& [name, count] : places)
        if (name == host)
            return count;
    return 0;
}

// Counts the places each host holds and works out the fair share from the number of hosts,
// including those that only have clients waiting.
CRIServerManager::HostPlaces CRIServerManager::CountHostPlaces(const Snapshot& connections) const
{
    HostPlaces counted;
    auto add = [&counted](const std::string& host, int places) {
        for (auto& [name, count] : counted.places)
            if (name == host) {
                count += places;
                return;
            }
        counted.places.emplace_back(host, places);
    };
    for (const Connection& connection : connections)
        add(std::string(CRIConnectionLog::Host(connection->Peer())), 1);
    // Adds zero places but makes the host known. Were a waiting host left out, the share would be
    // too large and a crowd might not count as one.
    for (const WaitingClient& waiting : m_Waiting)
        add(waiting.host, 0);
    // Rounded down but at least 1. If there were 10 places, three hosts would get a share of 3,
    // and twenty hosts still 1. The inner max avoids a division by zero when no host is known.
    counted.share = std::max(1, MAX_CLIENTS / std::max(1, static_cast<int>(counted.places.size())));
    return counted;
}

std::size_t CRIServerManager::LivePlaces() const
{
    return TakeSnapshot().count;
}

// Fills free places from the queue. The counts are taken again for each place, because the client
// just placed changes what its host holds.
void CRIServerManager::PlaceWaitingClients()
{
    while (!m_Waiting.empty() && LivePlaces() < static_cast<std::size_t>(MAX_CLIENTS)) {
        const HostPlaces hosts = CountHostPlaces(TakeSnapshot());
        // The longest waiting client whose host is still below its share goes first. If there is
        // none, the head of the queue gets the place, so a free place does not stay empty for the
        // sake of the shares.
        auto next = std::find_if(m_Waiting.begin(), m_Waiting.end(),
                                 [&hosts](const WaitingClient& waiting) { return hosts.Of(waiting.host) < hosts.share; });
        if (next == m_Waiting.end())
            next = m_Waiting.begin();
        const WaitingClient placed = std::move(*next);
        // Out of the queue before StartCRIServer runs: that method closes the socket if it fails,
        // and a closed descriptor must not stay among the waiting.
        m_Waiting.erase(next);
        m_ClientAccepted = true;
        StartCRIServer(placed.socket, placed.logged);
    }
    for (WaitingClient& waiting : m_Waiting) {
        // Marks the client as reported and skips it if it already was, so a long wait is put to
        // the log once and not in every pass.
        if (std::exchange(waiting.named, true))
            continue;
        if (ConnectionLog()->Admit(CRIConnectionLog::Event::WAITING, waiting.peer))
            Log::instance()->addInternal(Logging::WARN,
                                         "CRIServerManager: client %s waits for a free place, all %d are taken",
                                         waiting.peer, MAX_CLIENTS);
    }
}

// Frees a place when all are taken and a client of an under-served host waits. If there were 10
// places, with host A holding 9, B holding 1 and C waiting, the share is 3: C has 0 and may come
// in, A has more than 3 and loses one. The place itself is given out by PlaceWaitingClients in a
// later pass.
void CRIServerManager::GiveWay()
{
    // Until the connection asked to leave has ended it still counts as a place. Without this test
    // each pass would ask another one to leave for the same newcomer.
    if (m_GivingWay != nullptr && !m_GivingWay->HasEnded())
        return; // one at a time
    m_GivingWay.reset();
    // One look at the places: counted, and the one that gives way chosen,
    // from the same connections, so that a place freed meanwhile is never
    // taken for a crowd.
    const Snapshot connections = TakeSnapshot();
    if (m_Waiting.empty() || connections.count < static_cast<std::size_t>(MAX_CLIENTS))
        return;
    const HostPlaces hosts = CountHostPlaces(connections);
    // The same test as in PlaceWaitingClients, so the freed place goes to a client of a host below
    // its share and not back to the crowd.
    const auto newcomer = std::find_if(m_Waiting.begin(), m_Waiting.end(), [&hosts](const WaitingClient& waiting) {
        return hosts.Of(waiting.host) < hosts.share;
    });
    if (newcomer == m_Waiting.end())
        return;
    const std::pair<std::string, int>* crowd = nullptr;
    // Only a host strictly above its share qualifies, so giving one place up never takes it below
    // the share. Among equals the first one found is kept.
    for (const auto& host : hosts.places)
        if (host.second > hosts.share && (crowd == nullptr || host.second > crowd->second))
            crowd = &host;
    if (crowd == nullptr)
        return;
    // The crowd gives way, not the one who waits: the newest of the host's
    // connections that is not the active one, whatever it does.
    Connection newest;
    for (const Connection& connection : connections) {
        // The active connection is spared, since ending it would take control of the robot away
        // from its client.
        if (connection->IsActive() || CRIConnectionLog::Host(connection->Peer()) != crowd->first)
            continue;
        if (newest == nullptr || connection->HeldSince() > newest->HeldSince())
            newest = connection;
    }
    if (newest == nullptr)
        return;
    if (ConnectionLog()->Admit(CRIConnectionLog::Event::GAVE_WAY, newest->Peer()))
        Log::instance()->addInternal(Logging::WARN,
                                     "CRIServerManager: client %s gives way to client %s: its host holds %d of the %d "
                                     "places, closing its connection",
                                     newest->Peer(), newcomer->peer, crowd->second, MAX_CLIENTS);
    // Said before the close: the writer still sends during the close delay.
    newest->SendToClient("MESSAGE " + GiveWayText(newcomer->peer, crowd->first, crowd->second, hosts.share));
    newest->EndByServer();
    // Kept so that later passes can ask whether it has ended; the shared pointer also keeps the
    // object alive after it has left the list.
    m_GivingWay = std::move(newest);
}

// Closes one waiting client to bring the queue back to its limit. The queue must not be empty,
// because the host with the most clients is used without a check; the caller ensures this by
// calling only above WAITING_LIMIT.
void CRIServerManager::TurnAwayOne()
{
    // The host with the most waiting clients, and its newest: those who have
    // waited longest keep their turn.
    std::vector<std::pair<std::string, std::size_t>> waiting;
    for (const WaitingClient& client : m_Waiting) {
        auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& host) { return host.first == client.host; });
        if (it == waiting.end())
            waiting.emplace_back(client.host, 1);
        else
            ++it->second;
    }
    const auto most = std::max_element(waiting.begin(), waiting.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    // Searched from the back, as new clients are appended there: the first match is the host's
    // newest.
    const auto newest = std::find_if(m_Waiting.rbegin(), m_Waiting.rend(),
                                     [&](const WaitingClient& client) { return client.host == most->first; });
    ::close(newest->socket);
    if (ConnectionLog()->Admit(CRIConnectionLog::Event::TURNED_AWAY, newest->peer))
        Log::instance()->addInternal(Logging::WARN,
                                     "CRIServerManager: client %s closed unserved, %zu clients of its host wait "
                                     "already",
                                     newest->peer, most->second - 1);
    // A reverse iterator's base() points one element behind the one it stands for, so it is
    // advanced first. This way exactly the client whose socket was closed is erased.
    m_Waiting.erase(std::next(newest).base());
}

void CRIServerManager::WakeListener()
{
    if (m_WakeFd < 0)
        return;
    // Adds one to the eventfd's counter. The result can be ignored: the write would block only
    // with the counter at its maximum, and then a wake-up is pending anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_WakeFd, &one, sizeof one);
}

void CRIServerManager::CloseWaiting()
{
    for (const WaitingClient& waiting : m_Waiting)
        ::close(waiting.socket);
    m_Waiting.clear();
}

void CRIServerManager::RemoveClosedConnections()
{
    // Takes one entry at a time and releases the mutex before handling it. OnConnectionClosed
    // waits for the connection's threads, and a connection reporting its close needs this mutex in
    // AddClosed.
    for (;;) {
        CRIServer* closed = nullptr;
        {
            const std::lock_guard lock(m_ClosedMutex);
            if (m_ClosedConnections.empty())
                return;
            closed = m_ClosedConnections.front();
            m_ClosedConnections.pop_front();
        }
        OnConnectionClosed(closed);
        // The unused time starts again with each removal, so CheckUnused measures from the last
        // connection that went away.
        m_ReferenceTime = std::chrono::steady_clock::now();
    }
}

void CRIServerManager::CheckUnused()
{
    // Connections that have ended but are not yet removed still count here, so no shutdown is
    // requested while one is being cleared away.
    if (m_ShutdownRequested || !m_StopWhenUnused.load(std::memory_order_acquire) || ConnectionCount() > 0)
        return;
    const std::lock_guard lock(m_SettingsMutex);
    const auto waited = std::chrono::steady_clock::now() - m_ReferenceTime;
    const std::chrono::milliseconds limit = m_ClientAccepted ? m_UnusedAfterLast : m_UnusedAfterStart;
    if (waited <= limit)
        return;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (m_ClientAccepted)
        Log::instance()->addInternal(Logging::INFO, "No CRI connection %d seconds after last connection, shutting down",
                                     static_cast<int>(seconds));
    else
        Log::instance()->addInternal(Logging::INFO, "No CRI connection %d seconds after startup, shutting down",
                                     static_cast<int>(seconds));
    // The main loop serves the request; the listener goes on until then.
    m_ShutdownRequested = true;
    if (m_Shutdown)
        m_Shutdown();
}

// ---------------------------------------------------------------------------
// Connections

void CRIServerManager::StartCRIServer(int socket, bool connectLogged)
{
    // Held from the question whether an active connection exists until the new one is listed, so a
    // role change running at the same time can not lead to two active connections.
    const std::lock_guard arbitration(m_ArbitrationMutex);
    const bool activeExists = GetActiveServer() != nullptr;
    Connection connection;
    try {
        // Until the constructor has succeeded the socket belongs to this method, so it is closed
        // here on failure. The exception then ends the listener's pass and is logged there.
        connection = std::make_shared<CRIServer>(m_Master, m_ProjectManager, m_CloudClient, socket);
    } catch (...) {
        ::close(socket);
        throw;
    }
    connection->SetActive(!activeExists);
    {
        const std::lock_guard lock(m_SettingsMutex);
        connection->SetFrameTimeLimit(m_FrameTimeLimit);
        connection->SetDownloadStallLimit(m_DownloadStallLimit);
        connection->SetDrainLimit(m_DrainLimit);
        connection->SetCloseDelay(m_CloseDelay);
    }
    // The limits, log and callbacks are in place before StartServer, so the connection's threads
    // find them from their first step.
    connection->SetConnectionLog(ConnectionLog(), connectLogged);
    connection->SetConnectionClosedCallback(&CRIServerManager::ConnectionClosedCallback);
    connection->SetEndingCallback(&CRIServerManager::ConnectionEndingCallback);
    connection->SetChangeActiveRequestCallback(&CRIServerManager::ChangeActiveRequestCallback);
    {
        const std::lock_guard lock(m_ConnectionMutex);
        m_Connections.push_back(connection);
    }
    // Thread creation outside the list lock, which the control cycle takes.
    connection->StartServer();
    if (connectLogged)
        Log::instance()->addInternal(Logging::INFO, "CRIServerManager: Client connected as %s",
                                     connection->IsActive() ? "active" : "passive");
}

void CRIServerManager::OnConnectionClosed(CRIServer* connection)
{
    Connection removed;
    {
        const std::lock_guard lock(m_ConnectionMutex);
        for (auto it = m_Connections.begin(); it != m_Connections.end(); ++it) {
            // The pointer from the closed queue is only compared; the list entry is the owner. If
            // Stop has already emptied the list, nothing matches and the method returns.
            if (it->get() == connection) {
                removed = std::move(*it);
                m_Connections.erase(it);
                break;
            }
        }
    }
    if (removed == nullptr)
        return;
    // The join waits for the reader's last steps: never under the list lock.
    removed->StopServer();
    if (removed->CloseLogged())
        Log::addInfo("CRIServerManager: Removing closed CRIServer");
}

std::vector<CRIServerManager::Connection> CRIServerManager::GetInstances() const
{
    const Snapshot snapshot = TakeSnapshot();
    return { snapshot.begin(), snapshot.end() };
}

// Copies the shared pointers of the live connections under the list lock. Callers then send
// without the lock, and a connection removed meanwhile stays alive until the snapshot goes.
CRIServerManager::Snapshot CRIServerManager::TakeSnapshot() const
{
    Snapshot snapshot;
    const std::lock_guard lock(m_ConnectionMutex);
    for (const Connection& connection : m_Connections) {
        // An ended connection only waits for its close: it has given its place back.
        if (connection->HasEnded())
            continue;
        // The snapshot has a fixed size, so the copying ends when it is full.
        if (snapshot.count == snapshot.connections.size())
            break;
        snapshot.connections[snapshot.count++] = connection;
    }
    return snapshot;
}

std::size_t CRIServerManager::ConnectionCount() const
{
    const std::lock_guard lock(m_ConnectionMutex);
    // Counts the whole list, including ended connections that wait for their removal; LivePlaces
    // leaves those out.
    return m_Connections.size();
}

CRIServerManager::Connection CRIServerManager::GetActiveServer() const
{
    const std::lock_guard lock(m_ConnectionMutex);
    // An ended connection may still carry the active flag. Skipping it lets the next client become
    // active without waiting for the old one to be removed.
    for (const Connection& connection : m_Connections)
        if (connection->IsActive() && !connection->HasEnded())
            return connection;
    return nullptr;
}

// Turns a raw pointer into an owning one if the connection is still listed and live. The pointer
// is compared and not followed, so the caller may pass one whose object is already gone.
CRIServerManager::Connection CRIServerManager::GetValidServer(const CRIServer* connection) const
{
    const std::lock_guard lock(m_ConnectionMutex);
    // An ended connection serves its client no more: it only waits for its close.
    for (const Connection& listed : m_Connections)
        if (listed.get() == connection && !listed->HasEnded())
            return listed;
    return nullptr;
}

void CRIServerManager::OnChangeActiveRequest(CRIServer* connection, bool active)
{
    if (connection == nullptr)
        return;
    const std::lock_guard arbitration(m_ArbitrationMutex);
    if (connection->AdmitRoleRequestLine(active))
        Log::instance()->addInternal(Logging::INFO, "CRIServerManager: Instance requested %s mode",
                                     active ? "active" : "passive");
    if (!active) {
        // Giving the role up does not pass it on. There is then no active connection until one
        // asks for the role or a new client is placed, which StartCRIServer makes active.
        connection->SetActive(false);
        return;
    }
    // The requester takes the role again at once: its upload goes on.
    for (const Connection& listed : TakeSnapshot())
        listed->SetActive(false, listed.get() == connection);
    // The requester may not be listed (yet or any more): it is told anyway.
    connection->SetActive(false, true);
    // Comes after the others have lost the role, so there is a short moment without an active
    // connection but none with two.
    connection->SetActive(true);
}

// ---------------------------------------------------------------------------
// Broadcasts

void CRIServerManager::CallSetCurrentPos(const DataTypes::RobotState& state)
{
    for (const Connection& connection : TakeSnapshot())
        connection->SetCurrentPos(state);
}

void CRIServerManager::CallPublishData()
{
    // Reports the cycle has left behind go out first, so clients get them before the data of this
    // call.
    DeliverCycleEvents();
    for (const Connection& connection : TakeSnapshot())
        connection->PublishData();
}

void CRIServerManager::CallSendServerMessage()
{
    for (const Connection& connection : TakeSnapshot())
        connection->SendServerMessage();
}

void CRIServerManager::CallPublishLogMessage()
{
    // The connections' readers log through lanes of their own: what they
    // logged joins the CRI buffer now.
    Log::instance()->CollectLanes();
    for (const Connection& connection : TakeSnapshot())
        connection->PublishLogMessage();
}

void CRIServerManager::CallResetJogValues()
{
    for (const Connection& connection : TakeSnapshot())
        connection->ResetJogValues();
}

void CRIServerManager::CallPublishCloudInfo()
{
    for (const Connection& connection : TakeSnapshot())
        connection->PublishCloudInfo();
}

void CRIServerManager::CallPublishCameraConfig(const std::list<std::string>& lines)
{
    for (const Connection& connection : TakeSnapshot())
        connection->PublishCameraConfig(lines);
}

void CRIServerManager::CallRegisterApp(const std::string& appName)
{
    for (const Connection& connection : TakeSnapshot())
        connection->RegisterApp(appName);
}

void CRIServerManager::CallUnregisterApp(const std::string& appName)
{
    for (const Connection& connection : TakeSnapshot())
        connection->UnregisterApp(appName);
}

void CRIServerManager::OnIpoResultsReceived(CRIEventType event, int command, int programIndex,
                                            const std::string& programName, const std::string& text)
{
    // The control cycle only leaves the report in the hand-over and returns, so it does not wait
    // for m_CycleEventMutex or for the sending. The listener's pass or CallPublishData delivers it
    // later.
    if (Programs::CycleThread::IsCurrent()) {
        m_CycleEvents.PostResult(event, command, programIndex, programName, text);
        return;
    }
    const std::lock_guard lock(m_CycleEventMutex);
    // A report from another thread is sent directly, but the ones already waiting go first.
    // Otherwise a newer result could overtake an older one of the cycle.
    DeliverCycleEventsLocked();
    for (const Connection& connection : TakeSnapshot())
        connection->ProcessIPOResults(event, command, programIndex, programName, text);
}

void CRIServerManager::OnVariableChanged(const std::shared_ptr<const Programs::MemoryPosition>& variable)
{
    if (variable == nullptr || variable->name == POSITION_VARIABLE)
        return;
    if (Programs::CycleThread::IsCurrent()) {
        // Hands over the content of the variable rather than the pointer; DeliverCycleEventsLocked
        // builds a new object from it for the clients.
        m_CycleEvents.PostVariable(*variable);
        return;
    }
    const std::lock_guard lock(m_CycleEventMutex);
    DeliverCycleEventsLocked();
    for (const Connection& connection : TakeSnapshot())
        connection->SendVariable(variable);
}

void CRIServerManager::DeliverCycleEvents()
{
    const std::lock_guard lock(m_CycleEventMutex);
    DeliverCycleEventsLocked();
}

// Empties the hand-over and sends each report to the live connections. The caller must hold
// m_CycleEventMutex, which allows one drain at a time and keeps the reports in order.
void CRIServerManager::DeliverCycleEventsLocked()
{
    const std::size_t lost = m_CycleEvents.Drain([this](const CRICycleEvents::Event& event) {
        if (event.kind == CRICycleEvents::Event::Kind::RESULT) {
            // The texts come as character buffers, and the string ends at the first null
            // character.
            const std::string programName(event.name.data());
            const std::string text(event.text.data());
            for (const Connection& connection : TakeSnapshot())
                connection->ProcessIPOResults(event.event, event.command, event.programIndex, programName, text);
            return;
        }
        // One object is built per report and shared by the connections, so it is const.
        const auto variable = std::make_shared<const Programs::MemoryPosition>(event.ToVariable());
        for (const Connection& connection : TakeSnapshot())
            connection->SendVariable(variable);
    });
    if (lost > 0)
        Log::instance()->addInternal(Logging::ERROR,
                                     "CRIServerManager: %d reports of the control cycle lost, the hand-over was full",
                                     static_cast<int>(lost));
}

bool CRIServerManager::OnCANMessageReceived(const Hardware::CanMessage& frame)
{
    // The frame is offered to one connection after the other, and the first that takes it ends the
    // search; those behind it do not see the frame. False tells the caller that nobody took it.
    for (const Connection& connection : TakeSnapshot())
        if (connection->CANReceiveCallback(frame))
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Static entry points

void CRIServerManager::IpoResultsCallback(CRIEventType event, int command, int programIndex,
                                          const std::string& programName, const std::string& text)
{
    Instance().OnIpoResultsReceived(event, command, programIndex, programName, text);
}

void CRIServerManager::VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable)
{
    Instance().OnVariableChanged(variable);
}

bool CRIServerManager::CANReceiveCallback(const Hardware::CanMessage& frame)
{
    return Instance().OnCANMessageReceived(frame);
}

void CRIServerManager::ChangeActiveRequestCallback(CRIServer* connection, bool active)
{
    Instance().OnChangeActiveRequest(connection, active);
}

void CRIServerManager::ConnectionClosedCallback(CRIServer* connection)
{
    Instance().AddClosed(connection);
}

void CRIServerManager::AddClosed(CRIServer* connection)
{
    {
        const std::lock_guard lock(m_ClosedMutex);
        // Queued before the wake-up, so the pass it starts finds the entry. The removal is left to
        // the listener, because it joins the connection's reader and a thread can not join itself.
        m_ClosedConnections.push_back(connection);
    }
    WakeListener();
}

void CRIServerManager::ConnectionEndingCallback(CRIServer*)
{
    // An ending connection already counts as a free place although its removal comes later. The
    // wake-up lets the listener give that place to a waiting client at once.
    Instance().WakeListener();
}

// ---------------------------------------------------------------------------
// Server messages

void CRIServerManager::OnServerMessage(const std::string& text)
{
    const std::lock_guard lock(m_ServerMessageMutex);
    // Only queued here, so the reporting thread does not wait for the connections. The flag is set
    // under the same mutex, which keeps it in step with the queue.
    m_ServerMessages.push_back(text);
    m_HasServerMessages.store(true, std::memory_order_release);
}

void CRIServerManager::SendErrorMessage(const std::string& text)
{
    OnServerMessage("ErrorMsg " + text);
}

void CRIServerManager::SendServerMessages()
{
    if (!m_HasServerMessages.load(std::memory_order_acquire))
        return;
    // Held until the messages are sent, so that two callers can not mix their batches and messages
    // go out in the order they came in.
    const std::lock_guard delivery(m_ServerMessageDeliveryMutex);
    std::deque<std::string> messages;
    for (int attempt = 0;; ++attempt) {
        std::unique_lock lock(m_ServerMessageMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // Queue and flag change under one lock: a message added right afterwards sets the flag
            // again and is not missed. The swap keeps the lock short, as the sending happens after
            // it.
            messages.swap(m_ServerMessages);
            m_HasServerMessages.store(false, std::memory_order_release);
            break;
        }
        // On giving up the flag stays set and the queue untouched. If SERVER_MESSAGE_TRIES were 3,
        // the method would try three times with two pauses of a millisecond and then return.
        if (attempt + 1 >= SERVER_MESSAGE_TRIES)
            return; // the next pass delivers them
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One snapshot for the whole batch, so each connection in it gets the batch in full. If nobody
    // is connected, the messages are dropped, since they have already left the queue.
    const Snapshot connections = TakeSnapshot();
    for (const std::string& message : messages)
        for (const Connection& connection : connections)
            connection->OnServerMessage(message);
}

} // namespace Velkor
