/*
 * Runs a Modbus TCP server on one detached listener thread, which polls a wake event, the
 * listening socket and the clients and answers requests from one set of libmodbus tables. Start,
 * Stop and Restart work through flags and the wake event; the libmodbus context is opened and
 * closed on the listener thread. Each client has its own request buffer and clocks, so a slow one
 * is held or closed instead of waited for. Joint velocities reach other threads through atomic
 * mirrors of the registers. The conversions at the end define how texts, enums and scaled numbers
 * look in registers.
 */
#include "plant/ModbusServer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/TcpKeepAlive.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "master/StartupConfig.h"
#include "plant/ModbusCallbacks.h"
#include "plant/ModbusWrapper.h"
#include "foundation/ThreadName.h"

namespace Velkor::Modbus {

namespace {

std::string ModbusError(int error) { return modbus_strerror(error); }

bool SetNonBlocking(int socket)
{
    // The flags are read first and only extended, so those already set on the socket are kept.
    const int flags = ::fcntl(socket, F_GETFL);
    return flags != -1 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Whether a reply written to the socket now would go out whole without
// waiting: the socket has room (or an error a write would report).
// Bytes in the socket's send queue, not yet taken by the client: unsent or
// not acknowledged. 0 when it cannot be told.
int QueuedOutput(int socket)
{
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool HasRoomForReply(int socket)
{
    pollfd descriptor{socket, POLLOUT, 0};
    int ready = 0;
    do {
        // A time-out of 0 makes this a look, not a wait. A poll that fails for another reason than
        // a signal gives -1, which also counts as room: the read or write that follows then
        // reports the error.
        ready = ::poll(&descriptor, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

} // namespace

ModbusServer* ModbusServer::Instance()
{
    // Never deleted, so the detached listener thread cannot outlive the object it works on, not
    // even while the process exits.
    static ModbusServer* const instance = new ModbusServer();
    return instance;
}

ModbusServer::ModbusServer()
    : m_wakeEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    m_lastErrorCodes.fill(Hardware::ModuleDead);
    Callbacks::SetupCallbacks(&onReadDiscreteInputs, &onReadCoils, &onReadInputRegisters, &onReadHoldingRegisters,
                              &onWriteCoils, &onWriteHoldingRegisters);
}

void ModbusServer::Init(std::shared_ptr<RobotMaster> robotMaster, std::weak_ptr<ProjectManager> projectManager)
{
    {
        const std::lock_guard lock(m_partsMutex);
        m_robotMaster = std::move(robotMaster);
        m_projectManager = std::move(projectManager);
    }
    // Done outside the braces above, so m_partsMutex is not held during the call.
    m_coilWorker.Open();
}

// ---------------------------------------------------------------------------
// Settings and lifecycle

void ModbusServer::SetPort(int port)
{
    using Configuration::StartupConfig;
    if (port < StartupConfig::MIN_PORT || port > StartupConfig::MAX_PORT) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Port %d is no port number from %d to %d, keeping port %d",
                                     port, StartupConfig::MIN_PORT, StartupConfig::MAX_PORT, m_port.load());
        return;
    }
    // Only stored here: ServeContext reads the port when it opens a context, so a running server
    // moves to it at the next Restart.
    m_port = port;
    Log::instance()->addInternal(Logging::INFO, "Modbus: Port set to %d", port);
}

void ModbusServer::SetMaxConnections(unsigned maxConnections)
{
    // AcceptClient reads this for each new connection, so a new limit counts at once for
    // admission. Clients already connected above it stay until they are closed for another reason.
    // The listen backlog follows only when a context is opened.
    m_maxConnections = maxConnections;
    Log::instance()->addInternal(Logging::INFO, "Modbus: Max connections set to %d", maxConnections);
}

void ModbusServer::Start()
{
    // Serialises Start, Stop and Restart, so that two callers cannot both find the server stopped
    // and launch two listeners.
    const std::lock_guard lock(m_lifecycleMutex);
    // After Stop the old thread may still be closing its clients. Until it has cleared
    // m_listenerAlive, Start does nothing, because a second listener would work on the same
    // members as the first.
    if (m_context.load() != nullptr || m_running.load() || m_listenerAlive.load())
        return;
    StartLocked();
}

// The caller holds m_lifecycleMutex. Both flags are set before the thread exists: the serving loop
// ends at once if it finds m_running false, and a caller of WaitForListenerEnd must not see the
// new listener as already gone. If the thread cannot be created, both are taken back, so a later
// Start can try again.
void ModbusServer::StartLocked()
{
    Log::addInfo("Modbus: Starting server");
    m_running = true;
    {
        const std::lock_guard aliveLock(m_aliveMutex);
        m_listenerAlive = true;
    }
    try {
        std::thread(&ModbusServer::Listener, this).detach();
    } catch (const std::system_error& e) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not start the listener thread: %s", e.what());
        m_running = false;
        ListenerEnded();
    }
}

// Asks for the end and returns without waiting; WaitForListenerEnd tells when the listener is
// through. The listener frees the tables on its way out, so register contents do not survive a
// stop.
void ModbusServer::Stop()
{
    const std::lock_guard lock(m_lifecycleMutex);
    if (m_context.load() == nullptr)
        return;
    if (m_running.load()) {
        Log::addInfo("Modbus: Stopping server");
        m_running = false;
        WakeListener();
    }
}

// With a server running, the same listener thread closes its context and opens a new one with the
// current port. The tables belong to Listener, not to the context, so coils and registers keep
// their values. With nothing running at all, this is a plain start. While a listener is still
// ending, neither case applies and nothing happens.
void ModbusServer::Restart()
{
    const std::lock_guard lock(m_lifecycleMutex);
    const bool hasContext = m_context.load() != nullptr;
    const bool running = m_running.load();
    if (hasContext && running) {
        Log::addInfo("Modbus: Restarting server");
        m_restartRequested = true;
        WakeListener();
    } else if (!hasContext && !running && !m_listenerAlive.load()) {
        StartLocked();
    }
}

bool ModbusServer::WaitForListenerEnd(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_aliveMutex);
    // The predicate is tested under the mutex that ListenerEnded takes to change the flag, so an
    // end between the test and the wait is not missed. Returns false if the listener is still
    // alive after the time-out.
    return m_aliveChanged.wait_for(lock, timeout, [this] { return !m_listenerAlive.load(); });
}

void ModbusServer::ListenerEnded()
{
    {
        const std::lock_guard lock(m_aliveMutex);
        m_listenerAlive = false;
    }
    m_aliveChanged.notify_all();
}

// Ends a poll that is waiting in ServeContext. Callers set their flag first, because the woken
// loop looks at the flags once and may go back to sleep. Without a valid event descriptor the loop
// still notices the flag, but only after the poll time-out.
void ModbusServer::WakeListener()
{
    const std::uint64_t one = 1;
    if (m_wakeEvent >= 0)
        (void)!::write(m_wakeEvent, &one, sizeof one);
}

void ModbusServer::SaveProject()
{
    std::shared_ptr<ProjectManager> projectManager;
    {
        const std::lock_guard lock(m_partsMutex);
        // The weak pointer is turned into an owning one under the lock, and the call is made after
        // it: the manager stays alive for the call, and m_partsMutex is not held during it.
        projectManager = m_projectManager.lock();
    }
    if (projectManager)
        projectManager->QueueUpdateProjectFile();
    else
        Log::addError("Modbus: Could not save project, no project manager");
}

// Returns an owning copy, so the caller can go on using the master after the lock is released,
// even if Init replaces it meanwhile.
std::shared_ptr<RobotMaster> ModbusServer::Master() const
{
    const std::lock_guard lock(m_partsMutex);
    return m_robotMaster;
}

void ModbusServer::SetModbusVariablesEnabled(bool enabled)
{
    const std::shared_ptr<RobotMaster> master = Master();
    if (master)
        master->m_programMemory.SetModbusVariablesEnabled(enabled);
}

// ---------------------------------------------------------------------------
// External joint velocities (holding registers 181..186)

bool ModbusServer::GetExternalJointVelocity(int axis, float& velocity)
{
    velocity = 0.0f;
    if (!m_tablesExist.load() || axis < 0 || axis >= static_cast<int>(m_velocityMirror.size()))
        return false;
    const std::int32_t raw = m_velocityMirror[static_cast<std::size_t>(axis)].load();
    if (raw == 0)
        return false;
    velocity = static_cast<float>(static_cast<double>(raw) * 0.1);
    return true;
}

void ModbusServer::ResetExternalJointVelocities()
{
    // Pending first: a mirror the listener stores meanwhile sees it and
    // zeroes the values again.
    m_velocityResetPending = true;
    for (std::atomic<std::int32_t>& value : m_velocityMirror)
        value = 0;
}

void ModbusServer::ApplyVelocityReset()
{
    // The exchange takes the request for a reset exactly once. It comes before the clearing, so a
    // reset asked for during the clearing sets the flag again and is carried out with the next
    // request.
    if (m_mapping == nullptr || !m_velocityResetPending.exchange(false))
        return;
    // Two registers per axis, as each velocity is a 32-bit value.
    std::fill_n(m_mapping->tab_registers + EXTERNAL_VELOCITY_REGISTER, 2 * m_velocityMirror.size(), 0);
    MirrorVelocities();
}

// Copies the register pairs into the atomics, one axis at a time: axis n reads registers 2n and
// 2n+1 from the first velocity register. Needs m_mapping to be set.
void ModbusServer::MirrorVelocities()
{
    const std::uint16_t* const registers = m_mapping->tab_registers + EXTERNAL_VELOCITY_REGISTER;
    for (std::size_t n = 0; n < m_velocityMirror.size(); ++n)
        m_velocityMirror[n] = Int32FromRegisters(registers + 2 * n);
    // A reset that came meanwhile wins until the registers are cleared.
    if (m_velocityResetPending.load())
        for (std::atomic<std::int32_t>& value : m_velocityMirror)
            value = 0;
}

// ---------------------------------------------------------------------------
// Coil snapshot

bool ModbusServer::CoilChanged(int n) const
{
    if (m_mapping == nullptr || n < 0 || n >= COIL_COUNT || n >= m_mapping->nb_bits)
        return false;
    return m_mapping->tab_bits[n] != m_coilSnapshot[static_cast<std::size_t>(n)];
}

bool ModbusServer::CoilRisingEdge(int n) const { return CoilChanged(n) && m_mapping->tab_bits[n] != 0; }

bool ModbusServer::CoilFallingEdge(int n) const { return CoilChanged(n) && m_mapping->tab_bits[n] == 0; }

// ---------------------------------------------------------------------------
// Listener thread

void ModbusServer::Listener()
{
    SetThreadName(ThreadNames::MODBUS_LISTENER);
    Log::addInfo("Modbus: Initializing");
    modbus_mapping_t* const tables =
        modbus_mapping_new(COIL_COUNT, DISCRETE_INPUT_COUNT, HOLDING_REGISTER_COUNT, INPUT_REGISTER_COUNT);
    if (tables == nullptr) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not allocate memory for mapping: %s",
                                     ModbusError(errno));
        m_running = false;
        ListenerEnded();
        return;
    }
    tables->tab_registers[MOVE_VELOCITY_REGISTER] = DEFAULT_MOVE_VELOCITY;
    // The order counts: MirrorVelocities reads through m_mapping, and m_tablesExist goes up only
    // when the mirrors hold the values of the new tables, not those of an earlier run.
    m_mapping = tables;
    MirrorVelocities();
    m_tablesExist = true;

    // Declared outside the try block, so that the handler can still close the sockets of the
    // clients after an exception.
    Clients clients;
    try {
        SetModbusVariablesEnabled(true);
        do {
            // Cleared before serving, not after: a Restart that arrives while the old context is
            // being closed stays set and leads to another round.
            m_restartRequested = false;
            ServeContext(clients, tables);
        } while (m_restartRequested.load() && m_running.load());
    } catch (...) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Listener failed: %s", CurrentExceptionText());
        CloseContext(clients);
    }

    // Taken down in the reverse order: readers are turned away first, then the pointer is cleared,
    // and only then is the memory freed.
    m_tablesExist = false;
    m_mapping = nullptr;
    modbus_mapping_free(tables);
    try {
        SetModbusVariablesEnabled(false);
    } catch (...) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not switch the Modbus variables off: %s",
                                     CurrentExceptionText());
    }
    m_running = false;
    ListenerEnded();
}

// Serves one context from its opening to its closing. Returns when m_running falls, when a restart
// is asked for, or early when the context or the listening socket cannot be created; Listener then
// decides whether to go round again.
void ModbusServer::ServeContext(Clients& clients, modbus_mapping_t* tables)
{
    const int port = m_port.load();
    const unsigned maxConnections = m_maxConnections.load();
    const std::string portText = std::to_string(port);
    Log::instance()->addInternal(Logging::INFO,
                                 "Modbus: Starting server at interface %s and "
                                 "port %s, max %d clients, mapping version %d",
                                 m_interfaceName.empty() ? std::string("any") : m_interfaceName, portText,
                                 maxConnections, MAPPING_VERSION);
    modbus_t* const context =
        modbus_new_tcp_pi(m_interfaceName.empty() ? nullptr : m_interfaceName.c_str(), portText.c_str());
    if (context == nullptr) {
        Log::instance()->addInternal(Logging::INFO, "Modbus: Could not create context: %s", ModbusError(errno));
        return;
    }
    // Exception replies go out at once: no sleep of the response time-out first.
    modbus_set_response_timeout(context, 0, 1);
    m_context = context;
    m_listenSocket = modbus_tcp_pi_listen(context, static_cast<int>(maxConnections));
    if (m_listenSocket == -1) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not create listener socket: %s",
                                     ModbusError(errno));
        m_context = nullptr;
        modbus_free(context);
        Log::addInfo("Modbus: Server stopped");
        return;
    }
    // Readiness may pass before the accept (a client that gave up): the
    // accept must not wait for the next one.
    if (!SetNonBlocking(m_listenSocket))
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not make the listener socket non-blocking: %s",
                                     std::strerror(errno));
    // Both limiters live as long as the context: CloseContext reports what they still count and
    // drops them.
    m_refusalLog.emplace([this](const LogRateLimiter::Key*, std::uint64_t refused) { ReportRefusals(refused); }, 1);
    m_requestRefusalLog.emplace(
        [this](const LogRateLimiter::Key* kind, std::uint64_t count) { ReportClientRefusals(kind, count); });
    Log::addInfo("Modbus Server started");

    while (m_running.load() && !m_restartRequested.load()) {
        // The time bounds are checked on every pass, also when no socket is ready, so they run out
        // at most about one poll time-out late. Closing comes before the poll set is built, so the
        // set holds no closed socket.
        CloseStalledClients(clients);
        CloseClientsStoppedMidFrame(clients);
        const auto now = std::chrono::steady_clock::now();
        m_refusalLog->Flush(now);
        m_requestRefusalLog->Flush(now);
        // Built anew each pass with fixed places: 0 is the wake event, 1 the listening socket, and
        // clients start at 2. The checks after the poll rely on these places.
        m_pollSet.clear();
        m_pollSet.push_back({m_wakeEvent, POLLIN, 0});
        m_pollSet.push_back({m_listenSocket, POLLIN, 0});
        for (const auto& [socket, client] : clients)
            m_pollSet.push_back({socket, static_cast<short>(client.awaitingOutput ? POLLOUT : POLLIN), 0});
        const int ready = ::poll(m_pollSet.data(), m_pollSet.size(), POLL_TIMEOUT_MS);
        if (ready < 0) {
            Log::instance()->addInternal(Logging::INFO, "Modbus: Select() failed: %s", std::strerror(errno));
            continue;
        }
        if (ready == 0)
            continue;
        if (m_pollSet[0].revents != 0) {
            // Reading sets the event's counter back to 0; left unread, it would end each following
            // poll immediately.
            std::uint64_t count = 0;
            (void)!::read(m_wakeEvent, &count, sizeof count);
        }
        if (m_pollSet[1].revents != 0) {
            AcceptClient(clients);
            // Accepting may have closed silent clients, and the new socket may have got one of
            // their numbers, so the rest of this poll set can no longer be trusted. Clients that
            // were ready are reported again by the next poll.
            continue;
        }
        for (std::size_t k = 2; k < m_pollSet.size(); ++k) {
            if (m_pollSet[k].revents == 0)
                continue;
            const auto client = clients.find(m_pollSet[k].fd);
            if (client == clients.end())
                continue;
            if (client->second.awaitingOutput) {
                // Room again (or an error, which the next read reports).
                client->second.awaitingOutput = false;
                // Room alone does not end the stall; that needs half of the queue to be gone. The
                // client's waiting request is read after a later poll.
                CheckStallTaken(client->first, client->second);
                continue;
            }
            // False means that the socket is closed already, and only the map entry is left to
            // remove.
            if (!ServeClient(client->first, client->second, tables))
                clients.erase(client);
        }
    }
    CloseContext(clients);
}

void ModbusServer::AcceptClient(Clients& clients)
{
    modbus_t* const context = m_context.load();
    // The configured number counts only up to MAX_CLIENTS.
    const std::size_t limit = std::min<std::size_t>(m_maxConnections.load(), MAX_CLIENTS);
    int listening = m_listenSocket; // libmodbus may touch what it is given
    // Silent clients are looked for only when all slots are taken; with a free slot nobody is
    // closed.
    if (clients.size() < limit || MakeRoomFromSilentClients(clients, limit)) {
        const int socket = modbus_tcp_pi_accept(context, &listening);
        if (socket == -1) {
            // These two mean that the waiting client went away between the poll and the accept,
            // which is not worth a log line.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not accept new client: %s",
                                             ModbusError(errno));
            return;
        }
        // Replies never wait for a client: one that does not take them is
        // held (ServeClient), never waited for.
        if (!SetNonBlocking(socket)) {
            Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not accept new client: %s",
                                         std::strerror(errno));
            // The accept left the new socket in the context, so this closes that socket and not
            // the listening one.
            modbus_close(context);
            return;
        }
        // A PLC that is gone (switched off, cable pulled) frees its slot
        // within the keep-alive's bound.
        if (const std::string failure = TcpKeepAlive::Apply(socket); !failure.empty())
            Log::instance()->addInternal(Logging::ERROR, "Modbus: Could not watch a new client for a dead peer: %s",
                                         failure.c_str());
        // The replies a client has not taken are held up to a fixed bound,
        // not as far as the system would let the buffer grow.
        const int replyBuffer = CLIENT_SEND_BUFFER;
        (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &replyBuffer, sizeof replyBuffer);
        // A socket number is used again after a close, a serial is not. Refusals counted under the
        // serial therefore never mix two clients.
        clients.try_emplace(socket).first->second.serial = ++m_clientsAccepted;
        Log::addInfo("Modbus: Accepted new client");
        return;
    }
    // With no slot free, the connection is still accepted and then closed at once. Left in the
    // queue, it would keep the listening socket ready and every poll would return immediately.
    if (modbus_tcp_pi_accept(context, &listening) == -1)
        return; // the client gave up before its turn
    modbus_close(context);
    // Kept in a member because the limiter may report later from Flush, when the map has changed.
    m_connectedAtRefusal = clients.size();
    if (m_refusalLog->Admit({}, std::chrono::steady_clock::now()))
        ReportRefusals(1);
}

// Called with 1 for a refusal logged at once, and by the limiter with the number it held back. A
// held-back count of 1 gets the first wording too; 7 reads as "closed 7 more connections".
void ModbusServer::ReportRefusals(std::uint64_t refused)
{
    const int limit = static_cast<int>(m_connectedAtRefusal);
    if (refused == 1)
        Log::instance()->addInternal(Logging::ERROR,
                                     "Modbus: Cannot accept new client (limit %d reached), closing connection", limit);
    else
        Log::instance()->addInternal(Logging::ERROR,
                                     "Modbus: Cannot accept new client (limit %d reached), closed %llu more "
                                     "connections",
                                     limit, static_cast<unsigned long long>(refused));
}

// Tells whether a refused request may be logged now. The key joins the client's serial with kind,
// function code and length field, so each combination is limited on its own. Function 16 with
// length field 9 adds 16 * 256 + 9 * 65536 = 593920 to the kind. Outside the serving of a request,
// or without a limiter, everything is logged.
bool ModbusServer::AdmitRefusal(RefusalKind kind, int function, int lengthField)
{
    if (m_servedClient == 0 || !m_requestRefusalLog)
        return true;
    const std::int64_t code = kind | (static_cast<std::int64_t>(function & 0xFF) << 8) |
                              (static_cast<std::int64_t>(lengthField & 0xFFFF) << 16);
    return m_requestRefusalLog->Admit({static_cast<std::int64_t>(m_servedClient), code},
                                      std::chrono::steady_clock::now());
}

void ModbusServer::ReportClientRefusals(const LogRateLimiter::Key* kind, std::uint64_t count)
{
    const auto more = static_cast<unsigned long long>(count);
    // No key: the count covers clients that the limiter did not track one by one.
    if (kind == nullptr) {
        Log::instance()->addInternal(Logging::INFO, "Modbus: %llu more refused requests of further clients not logged",
                                     more);
        return;
    }
    // Takes apart what AdmitRefusal packed: kind in the lowest 8 bits, function code in the next
    // 8, length field in the 16 above.
    switch (kind->code & 0xFF) {
    case LENGTH_MISMATCH:
        Log::instance()->addInternal(
            Logging::INFO,
            "Modbus: Request with function code %d and length field %d does not match its data, refused: %llu more "
            "from the same client not logged",
            static_cast<int>((kind->code >> 8) & 0xFF), static_cast<int>((kind->code >> 16) & 0xFFFF), more);
        break;
    case PROGRAM_NAME_OUTSIDE:
        Log::instance()->addInternal(Logging::WARN,
                                     "Modbus: Program file name refused, it leaves the programs folder: %llu more "
                                     "from the same client not logged",
                                     more);
        break;
    default:
        Log::instance()->addInternal(Logging::WARN,
                                     "Modbus: Program browser selection is not an entry, ignored: %llu more from the "
                                     "same client not logged",
                                     more);
        break;
    }
}

// Closes silent clients so that one more fits, or closes none if there are too few of them.
// Expects the map to hold at least limit clients, since the subtraction below is unsigned.
bool ModbusServer::MakeRoomFromSilentClients(Clients& clients, std::size_t limit)
{
    if (limit == 0)
        return false;
    // More than one when the limit was lowered meanwhile: 5 clients and a limit of 3 need 3
    // closed, which leaves 2 and the new one.
    const std::size_t needed = clients.size() + 1 - limit;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds bound = m_silenceBound.load();
    std::vector<Clients::iterator> silent;
    for (auto client = clients.begin(); client != clients.end(); ++client)
        if (client->second.request.Size() == 0 && !client->second.stalled &&
            now - client->second.lastReceived >= bound)
            silent.push_back(client);
    if (silent.size() < needed)
        return false;
    // Those silent for longest go first.
    std::sort(silent.begin(), silent.end(), [](Clients::iterator a, Clients::iterator b) {
        return a->second.lastReceived < b->second.lastReceived;
    });
    for (std::size_t k = 0; k < needed; ++k) {
        CloseClient(silent[k]->first, "that has sent nothing while every slot is taken",
                    "for " + std::to_string(bound.count()) + " ms");
        // The other iterators collected above must stay valid here, so Clients has to be a map
        // whose erase touches only the erased entry.
        clients.erase(silent[k]);
    }
    return true;
}

void ModbusServer::CloseClientsStoppedMidFrame(Clients& clients)
{
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds bound = m_partialRequestBound.load();
    for (auto client = clients.begin(); client != clients.end();) {
        // A client held for its untaken replies is not read meanwhile: the
        // stall bound is the one that applies to it.
        if (client->second.request.Size() == 0 || client->second.awaitingOutput ||
            now - client->second.requestSince < bound) {
            ++client;
            continue;
        }
        CloseClient(client->first, "whose request stopped mid-frame",
                    std::to_string(client->second.request.Size()) + " bytes, for " + std::to_string(bound.count()) +
                        " ms");
        client = clients.erase(client);
    }
}

// libmodbus closes the socket its context currently holds, so the client's is put there first. The
// map entry stays: the caller has to erase it, or the next poll set would contain a closed
// descriptor.
void ModbusServer::CloseClient(int socket, const char* why, const std::string& detail)
{
    modbus_t* const context = m_context.load();
    modbus_set_socket(context, socket);
    modbus_close(context);
    Log::instance()->addInternal(Logging::INFO, "Modbus: Closed a client %s (%s)", why, detail);
}

void ModbusServer::CloseStalledClients(Clients& clients)
{
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds bound = m_replyStallBound.load();
    for (auto client = clients.begin(); client != clients.end();) {
        // A last look before closing: a client may have taken half of its replies without poll
        // having reported room since.
        if (client->second.stalled && now - client->second.stalledSince >= bound)
            CheckStallTaken(client->first, client->second);
        if (!client->second.stalled || now - client->second.stalledSince < bound) {
            ++client;
            continue;
        }
        CloseClient(client->first, "that has not taken its replies",
                    "for " + std::to_string(bound.count()) + " ms");
        client = clients.erase(client);
    }
}

void ModbusServer::CheckStallTaken(int socket, Client& client)
{
    // With 8000 bytes queued at the start of the stall, 4000 or fewer end it. A client that takes
    // only a few bytes keeps its old start time and still runs into the bound.
    if (client.stalled && QueuedOutput(socket) <= client.queuedAtStall / 2)
        client.stalled = false;
}

// Handles at most one request, so ready clients take turns. Returns true while the client stays
// connected, also when its request is incomplete or it is held; false once its socket is closed
// and the caller must erase it.
bool ModbusServer::ServeClient(int socket, Client& client, modbus_mapping_t* tables)
{
    modbus_t* const context = m_context.load();
    // Tested before reading, so that no request is carried out whose reply could not be sent.
    if (!HasRoomForReply(socket)) {
        // Its earlier replies still fill the socket: its next request waits
        // there until the client takes them, for the stall bound at most.
        client.awaitingOutput = true;
        // Only the first time: a client found full again while still stalled keeps its start time
        // and queue length.
        if (!client.stalled) {
            client.stalled = true;
            client.stalledSince = std::chrono::steady_clock::now();
            client.queuedAtStall = QueuedOutput(socket);
        }
        return true;
    }
    ModbusRequestBuffer& buffer = client.request;
    const std::size_t before = buffer.Size();
    const int length = buffer.ReadFrom(socket);
    // Some bytes may have arrived even when the request is still incomplete, and those count as a
    // sign of life too.
    if (length > 0 || buffer.Size() > before) {
        client.lastReceived = std::chrono::steady_clock::now();
        if (before == 0)
            client.requestSince = client.lastReceived;
    }
    if (length > 0) {
        // Before the reply, so a read sees the cleared velocities, and a velocity written by this
        // request is not wiped by an older reset.
        ApplyVelocityReset();
        modbus_set_socket(context, socket);
        // Lets AdmitRefusal, when called during the reply, know whose request is being served; 0
        // afterwards stands for nobody.
        m_servedClient = client.serial;
        int rc = 0;
        if (buffer.LengthMatchesFunction()) {
            rc = Reply(context, buffer.Data(), length, tables);
        } else {
            // The next request starts where the length field says: only this
            // one is refused.
            const int function = buffer.Data()[ModbusRequestBuffer::HEADER_SIZE];
            const int lengthField = static_cast<int>(buffer.LengthField());
            if (AdmitRefusal(LENGTH_MISMATCH, function, lengthField))
                Log::instance()->addInternal(
                    Logging::INFO,
                    "Modbus: Request with function code %d and length field %d does not match its data, refused",
                    function, lengthField);
            // The request's header goes in along with the code, so the client can match the
            // exception to its request.
            rc = modbus_reply_exception(context, buffer.Data(), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
        // Saved at once, since the calls that follow may change errno.
        const int error = errno;
        m_servedClient = 0;
        // Without this, Missing would stay 0 and the next call would serve the same request again.
        buffer.Clear();
        if (rc != -1)
            return true;
        switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EMBBADDATA: // only part of the reply went out
            // The stream to the client is cut inside a reply: it cannot be
            // served any further.
            CloseClient(socket, "that does not take its replies", ModbusError(error));
            return false;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case ENOTCONN:
        case ECONNREFUSED:
            // The context still holds this client's socket from the reply, so it need not be set
            // again.
            modbus_close(context);
            Log::instance()->addInternal(Logging::INFO, "Modbus: Lost client while replying (%s)", ModbusError(error));
            return false;
        default:
            Log::instance()->addInternal(Logging::INFO, "Modbus: Error while replying (%s)", ModbusError(error));
            return true;
        }
    }
    // The rest of the request is still on its way; the bytes so far stay in the buffer until poll
    // reports more.
    if (length == 0)
        return true;
    const int error = errno;
    if (error == EMBBADDATA) {
        // Nothing after it can be framed.
        CloseClient(socket, "whose request header frames no request",
                    "length field below 2 or above " + std::to_string(ModbusRequestBuffer::CAPACITY - 6));
        return false;
    }
    switch (error) {
    case EBADF:
    case ECONNABORTED:
    case ECONNRESET:
    case EINVAL:
    case ENOTSOCK:
    case ENOTCONN:
    case ECONNREFUSED:
        // Unlike after a reply, the context may still hold another client's socket here, so this
        // one is set before closing.
        modbus_set_socket(context, socket);
        modbus_close(context);
        Log::instance()->addInternal(Logging::INFO, "Modbus: Lost client during read (%s)", ModbusError(error));
        return false;
    default:
        Log::instance()->addInternal(Logging::INFO, "Modbus: Error during read (%s)", ModbusError(error));
        return true;
    }
}

// Also called from Listener's exception handler, where the context may be closed already; it then
// does nothing. Pending counts are logged first, then the listening socket and all clients are
// closed, and the context is freed last because closing clients needs it.
void ModbusServer::CloseContext(Clients& clients)
{
    modbus_t* const context = m_context.load();
    if (context == nullptr)
        return;
    Log::addInfo("Modbus: Stopping...");
    if (m_refusalLog) {
        // What is still counted is logged now: a full interval has passed
        // for it, as far as the limiter can tell.
        m_refusalLog->Flush(std::chrono::steady_clock::now() + LogRateLimiter::DEFAULT_INTERVAL);
        m_refusalLog.reset();
    }
    if (m_requestRefusalLog) {
        m_requestRefusalLog->Flush(std::chrono::steady_clock::now() + LogRateLimiter::DEFAULT_INTERVAL);
        m_requestRefusalLog.reset();
    }
    if (m_listenSocket >= 0)
        ::close(m_listenSocket);
    m_listenSocket = -1;
    for (const auto& client : clients) {
        modbus_set_socket(context, client.first);
        modbus_close(context);
    }
    clients.clear();
    // The listening socket is closed already; libmodbus must not close it again.
    modbus_set_socket(context, -1);
    // Cleared before the free, so Start, Stop and Restart, which test the pointer from other
    // threads, do not take a freed context for a live one.
    m_context = nullptr;
    modbus_free(context);
    Log::addInfo("Modbus: Server stopped");
}

// ---------------------------------------------------------------------------
// Value encodings

void ModbusServer::StringToRegisters(const std::string& text, std::uint16_t* registers, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t first = 2 * static_cast<std::size_t>(i);
        const auto low = first < text.size() ? static_cast<unsigned char>(text[first]) : 0u;
        const auto high = first + 1 < text.size() ? static_cast<unsigned char>(text[first + 1]) : 0u;
        registers[i] = static_cast<std::uint16_t>(low | (high << 8));
    }
}

// Reads low byte first, up to a zero byte or the last register. A single unprintable byte voids
// the whole text instead of being skipped, so callers get the full text or an empty one.
std::string ModbusServer::StringFromRegisters(const std::uint16_t* registers, std::uint16_t count)
{
    std::string text;
    for (std::uint16_t i = 0; i < count; ++i) {
        for (const unsigned shift : {0u, 8u}) {
            const auto byte = static_cast<unsigned char>((registers[i] >> shift) & 0xFF);
            if (byte == 0)
                return text;
            // Printable in the C locale, whatever the process locale is.
            if (byte < 0x20 || byte > 0x7E)
                return {};
            text.push_back(static_cast<char>(byte));
        }
    }
    return text;
}

std::uint16_t ModbusServer::FromMotionType(MotionType type)
{
    const int value = type;
    // 0xFFFF marks a value that has no register code.
    return value >= 0 && value <= 3 ? static_cast<std::uint16_t>(value) : 0xFFFF;
}

MotionType ModbusServer::ToMotionType(std::uint16_t value)
{
    // Clients can write anything: 0 and unknown values such as 7 fall back to ROBOT_JOINT and
    // never become an invalid enum value.
    return value >= 1 && value <= 3 ? static_cast<MotionType>(value) : ROBOT_JOINT;
}

std::uint16_t ModbusServer::FromRunState(Programs::IPO::RunState state)
{
    switch (state) {
    case Programs::IPO::PAUSED:
        return 2;
    case Programs::IPO::STOPPED:
        return 0;
    case Programs::IPO::RUNNING:
        return 1;
    }
    // Reached only if the state holds a value outside its enumerators.
    return 0xFFFF;
}

Programs::IPO::RunState ModbusServer::ToRunState(std::uint16_t value)
{
    switch (value) {
    case 1:
        return Programs::IPO::RUNNING;
    case 2:
        return Programs::IPO::PAUSED;
    // 0 and every unknown value mean stopped, so a stray number cannot start a program.
    default:
        return Programs::IPO::STOPPED;
    }
}

std::uint16_t ModbusServer::FromReplayMode(Programs::IPO::ReplayMode mode)
{
    const int value = mode;
    return value >= 0 && value <= 3 ? static_cast<std::uint16_t>(value) : 0xFFFF;
}

Programs::IPO::ReplayMode ModbusServer::ToReplayMode(std::uint16_t value)
{
    // As with the motion type, values outside 1 to 3 fall back, here to SINGLE.
    return value >= 1 && value <= 3 ? static_cast<Programs::IPO::ReplayMode>(value) : Programs::IPO::SINGLE;
}

std::string ModbusServer::ReplayModeToString(Programs::IPO::ReplayMode mode)
{
    switch (mode) {
    case Programs::IPO::SINGLE:
        return "SINGLE";
    case Programs::IPO::REPEAT:
        return "REPEAT";
    case Programs::IPO::STEP:
        return "STEP";
    case Programs::IPO::FAST:
        return "FAST";
    }
    return "INVALID";
}

std::uint16_t ModbusServer::FromKinematicState(Kinematic::KinematicState state)
{
    const int value = state;
    // Values that do not fit into 16 bits read as 0xFFFF instead of being cut to a wrong state.
    return value < 65536 ? static_cast<std::uint16_t>(value) : 0xFFFF;
}

std::uint16_t ModbusServer::FromIPOStopReason(Programs::IPO::StopReason reason)
{
    // Register values of the reasons 0 to 10; others read as an error.
    static constexpr std::array<std::uint16_t, 11> VALUES{6, 0, 1, 7, 2, 3, 4, 5, 100, 101, 102};
    const int value = reason;
    // Reason 0 reads as 6 and reason 3 as 7. A reason outside the table, such as 11, reads as 100,
    // the same as reason 8.
    return value >= 0 && value < static_cast<int>(VALUES.size()) ? VALUES[static_cast<std::size_t>(value)] : 100;
}

std::uint16_t ModbusServer::FromOperationMode(operationMode mode)
{
    const auto value = static_cast<std::int32_t>(mode);
    return value >= 0 && value <= 2 ? static_cast<std::uint16_t>(value) : 0xFFFF;
}

// Multiplies and cuts towards zero: 12.39 with factor 10 gives 123, and -12.39 gives -123. Results
// outside the 32-bit range stop at its ends, so 3e9 with factor 1 gives 2147483647.
std::int32_t ModbusServer::ScaleToInt32(double value, double factor)
{
    const double scaled = std::trunc(value * factor);
    // Tested first, because NaN fails both comparisons below and would reach the cast, whose
    // result is then undefined.
    if (std::isnan(scaled))
        return 0;
    if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(scaled);
}

// Low word first: 100000 is 0x000186A0 and becomes 0x86A0, 0x0001. Negative values go as two's
// complement, so -2 becomes 0xFFFE, 0xFFFF.
void ModbusServer::Int32ToRegisters(std::int32_t value, std::uint16_t* registers)
{
    const auto bits = static_cast<std::uint32_t>(value);
    registers[0] = static_cast<std::uint16_t>(bits & 0xFFFF);
    registers[1] = static_cast<std::uint16_t>(bits >> 16);
}

std::int32_t ModbusServer::Int32FromRegisters(const std::uint16_t* registers)
{
    // The high word is widened to unsigned before the shift, since shifting it as a plain int
    // could run into the sign bit. 0xFFFE, 0xFFFF gives -2 again.
    return static_cast<std::int32_t>(registers[0] | (static_cast<std::uint32_t>(registers[1]) << 16));
}

} // namespace Velkor::Modbus
