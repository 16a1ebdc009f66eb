#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cri/CRIConnectionLog.h"
#include "cri/CRIDownloadQueue.h"
#include "cri/CRIFrameReader.h"
#include "cri/CRIVariablePublisher.h"
#include "foundation/TcpKeepAlive.h"
#include "cri/ICRIAppRegistry.h"
#include "cri/CRICycleEvents.h"
#include "programs/CRIEventType.h"

namespace DataTypes {
class RobotState;
}

namespace Velkor {

class CRIServer;
class RobotMaster;
class ProjectManager;

namespace Camera {
class ICameraManager;
}
namespace Cloud {
class ICloudClient;
}
namespace Hardware {
class CanMessage;
}
namespace Programs {
class MemoryPosition;
}

// The process-wide CRI server: the listener on the CRI port, one connection
// (CRIServer) per client up to MAX_CLIENTS, the choice of the one active
// connection, the removal of ended connections, and the one way in which the
// rest of the controller reaches the clients (broadcasts, installed callbacks,
// server messages). With stop-when-unused it asks for the controller's
// shutdown when no client is connected for a while.
//
// Threads: Instance, Init, SetStopWhenUnused and Start on the start-up thread,
// before the listener runs; the listener thread accepts, starts and removes
// connections and delivers server messages; the main loop calls the per-pass
// broadcasts and GetActiveServer; readers, the control cycle, the CAN receive
// thread and others call the callbacks. Broadcasts copy the connection list
// under its lock (at most MAX_CLIENTS shared pointers, no allocation) and call
// the connections without holding it; nothing here waits for a socket. On
// the control cycle (CycleThread) the results and variable changes are only
// posted to a fixed hand-over, without waiting or allocating; the listener,
// the main loop's CallPublishData and every report from another thread
// deliver what waits there first, in order.
class CRIServerManager {
public:
    static constexpr int DEFAULT_PORT = 3920;
    static constexpr int PORT_TRIES = 20;
    static constexpr int MAX_CLIENTS = 5;
    // The system's queue of clients not yet taken: room for a crowd that
    // connects at once, so that nobody's connect waits for a retry of the
    // system while the listener takes them.
    // The system caps it (net.core.somaxconn, 4096 on current kernels); a
    // storm of 2,000 connects a second from one host fills a smaller queue
    // whenever a pass starts or removes a connection.
    static constexpr int LISTEN_BACKLOG = 4096;
    // Clients accepted while every place is taken, waiting for one; beyond
    // it, once those that closed their end are gone, the host with the most
    // of them loses its newest.
    static constexpr std::size_t WAITING_LIMIT = 64;
    // Clients taken from the system's queue in one pass at most.
    static constexpr int ACCEPT_BURST = 256;
    static_assert(CRIConnectionLog::BURST == MAX_CLIENTS, "clients that fill the places are each named");
    static constexpr std::chrono::milliseconds ACCEPT_WAIT { 100 };
    static constexpr std::chrono::milliseconds FULL_WAIT { 500 };
    static constexpr std::chrono::seconds UNUSED_AFTER_START { 60 };
    static constexpr std::chrono::seconds UNUSED_AFTER_LAST { 30 };
    // Tries of the server-message mutex per delivery, 1 ms apart.
    static constexpr int SERVER_MESSAGE_TRIES = 10;

    using Connection = std::shared_ptr<CRIServer>;
    // The orderly software shutdown request, and the request to end the
    // process at once with an exit code. Called on the listener thread; they
    // only request (the main loop serves them) and must not block.
    using ShutdownFunction = std::function<void()>;
    using ExitFunction = std::function<void(int exitCode)>;

    // The one manager; created on first use (thread-safe), never destroyed.
    static CRIServerManager* instance;
    static CRIServerManager& Instance();

    CRIServerManager(const CRIServerManager&) = delete;
    CRIServerManager& operator=(const CRIServerManager&) = delete;

    // ---- start-up ----
    // Keeps the master (not null), the references and the port settings and
    // installs the hooks: program-memory change, the three interpreters'
    // results, the CAN-bridge callback of the protocol's link (when there is
    // one), the state singleton's server messages and the cloud link's change
    // callback (skipped when it has expired). Replaces earlier hooks and
    // starts a new connection log (SetConnectionLog). Before Start.
    void Init(std::shared_ptr<RobotMaster> master, std::weak_ptr<ProjectManager> projectManager,
              std::weak_ptr<Cloud::ICloudClient> cloudClient, int port, bool autodetect);
    // The camera manager whose lines the connections publish; none: no lines.
    void SetCameraManager(std::weak_ptr<Camera::ICameraManager> cameraManager);
    std::shared_ptr<Camera::ICameraManager> GetCameraManager() const;
    // The app registry the connections reach (the start-up's app step);
    // none: "APP List" lists nothing and app publications send nothing.
    void SetAppRegistry(std::shared_ptr<ICRIAppRegistry> registry);
    std::shared_ptr<ICRIAppRegistry> GetAppRegistry() const;
    // Before Start: the listener tests it as soon as it runs.
    void SetStopWhenUnused(bool stopWhenUnused);
    // Replace the requests made by stop-when-unused and by a failed listener
    // with stop-when-unused (default: the start-up's shutdown request).
    void SetShutdownFunctions(ShutdownFunction shutdown, ExitFunction exit);
    // The waiting times of stop-when-unused (tests shorten them).
    void SetUnusedWaitTimes(std::chrono::milliseconds afterStart, std::chrono::milliseconds afterLast);
    // The frame time limit (CRIServer::SetFrameTimeLimit) of the connections
    // accepted from now on; CRIFrameReader::FRAME_TIME_LIMIT until changed
    // (tests lengthen it). Any thread.
    void SetFrameTimeLimit(std::chrono::milliseconds limit);
    // How soon an accepted client whose machine no longer answers is given
    // up (TcpKeepAlive::Bounds; within 30 s by default), for the connections
    // accepted from now on; its place, and the active role with it, are
    // freed then. Tests shorten it. Any thread.
    void SetDeadPeerBounds(const TcpKeepAlive::Bounds& bounds);
    // The download stall limit (CRIServer::SetDownloadStallLimit) of the
    // connections accepted from now on. Any thread.
    void SetDownloadStallLimit(std::chrono::milliseconds limit);
    // The drain limit (CRIServer::SetDrainLimit) of the connections accepted
    // from now on. Any thread.
    void SetDrainLimit(std::chrono::milliseconds limit);
    // The close delay (CRIServer::SetCloseDelay) of the connections accepted
    // from now on. Any thread.
    void SetCloseDelay(std::chrono::milliseconds delay);

    // The log of the clients' connects and closes (CRIConnectionLog); Init
    // makes a new one with the steady clock, tests give their own. Any thread.
    void SetConnectionLog(std::shared_ptr<CRIConnectionLog> log);

    // Starts the listener thread; ERROR "CRIServerManager: Can not start,
    // already running" when it runs.
    void Start();
    // Clears the running flag; the listener ends after its pass. ERROR
    // "CRIServerManager: Can not stop, not running" when it does not run.
    void Stop();
    // Stop, then wait at most timeout until the listener has ended (socket
    // closed), stop every connection (StopServer, side by side) and wait for
    // the downloads still running to end. True when all that ended in time.
    // Blocks; main's exit routine and tests.
    bool Stop(std::chrono::milliseconds timeout);
    bool IsRunning() const { return m_Running.load(std::memory_order_acquire); }
    // True while the listening socket is open.
    bool IsListening() const { return m_Listening.load(std::memory_order_acquire); }
    // The configured port; once listening, the port in use.
    int GetPort() const { return m_Port.load(std::memory_order_acquire); }

    // Opens the listening socket on every local address (with autodetection
    // on the first free of PORT_TRIES ports) and stores the port in use;
    // std::runtime_error with the last try's failure text.
    int StartListenerSocket();
    void StopListenerSocket(int socket);

    // ---- connections ----
    // Listener thread: creates and starts the connection for an accepted
    // socket (which it then owns), active when no connection is; its
    // connect's lines are logged when connectLogged.
    void StartCRIServer(int socket, bool connectLogged = true);
    // Listener thread: takes an ended connection out of the list and stops it.
    void OnConnectionClosed(CRIServer* connection);
    std::vector<Connection> GetInstances() const;
    // The first listed active connection, or empty. Main loop and others.
    Connection GetActiveServer() const;
    // The listed connection at that address that still serves its client, or empty.
    Connection GetValidServer(const CRIServer* connection) const;
    // Makes the requester the only active connection, or passive. Any thread.
    void OnChangeActiveRequest(CRIServer* connection, bool active);

    // The VARIABLES rounds of every connection. Main loop.
    CRIVariablePublisher& GetVariablePublisher() { return m_VariablePublisher; }

    // ---- broadcasts (the connections only queue) ----
    void CallSetCurrentPos(const DataTypes::RobotState& state);
    // Delivers the control cycle's hand-over first (DeliverCycleEvents).
    void CallPublishData();
    void CallSendServerMessage();
    void CallPublishLogMessage();
    void CallResetJogValues();
    void CallPublishCloudInfo();
    void CallPublishCameraConfig(const std::list<std::string>& lines);
    void CallRegisterApp(const std::string& appName);
    void CallUnregisterApp(const std::string& appName);
    void OnIpoResultsReceived(CRIEventType event, int command, int programIndex, const std::string& programName,
                              const std::string& text);
    // Nothing for "#position", which changes every control cycle.
    void OnVariableChanged(const std::shared_ptr<const Programs::MemoryPosition>& variable);
    // Hands what the control cycle posted to the connections, oldest first,
    // and logs the posts lost to a full hand-over. Never on the cycle.
    void DeliverCycleEvents();
    // How many more variable changes the cycle's hand-over takes now (see
    // CRICycleEvents::VariableRoom): writers of variables on the cycle that
    // keep within it lose none. Any thread; never waits or allocates.
    std::size_t CycleVariableRoom() const { return m_CycleEvents.VariableRoom(); }
    // Offers the frame to the connections in list order until one takes it.
    bool OnCANMessageReceived(const Hardware::CanMessage& frame);

    // ---- static entry points (forward to Instance) ----
    static void IpoResultsCallback(CRIEventType event, int command, int programIndex, const std::string& programName,
                                   const std::string& text);
    static void VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable);
    static bool CANReceiveCallback(const Hardware::CanMessage& frame);
    static void ChangeActiveRequestCallback(CRIServer* connection, bool active);
    // Reader threads, when their connection has ended.
    static void ConnectionClosedCallback(CRIServer* connection);
    // Reader threads, when their connection stops serving: its place is free.
    static void ConnectionEndingCallback(CRIServer* connection);

    // ---- server messages (any thread) ----
    void OnServerMessage(const std::string& text);
    // Queues "ErrorMsg <text>".
    void SendErrorMessage(const std::string& text);
    // Hands every queued text to every connection: the listener thread, and
    // the main loop before it serves a shutdown. One delivery at a time, so
    // the texts keep their order.
    void SendServerMessages();

private:
    CRIServerManager();

    // A copy of the connection list without allocation.
    struct Snapshot {
        std::array<Connection, MAX_CLIENTS> connections;
        std::size_t count = 0;
        const Connection* begin() const { return connections.data(); }
        const Connection* end() const { return connections.data() + count; }
    };
    Snapshot TakeSnapshot() const;
    std::size_t ConnectionCount() const;

    void Listener();
    // One pass of the listener; exceptions go to Listener.
    void ListenerPass(int listener);
    // Waits up to wait for clients (or a place that came free) and takes
    // every client the system holds, with the connection's socket options,
    // into the waiting list.
    void AcceptClients(int listener, std::chrono::milliseconds wait);
    void SetSocketOptions(int socket);
    // Closes the waiting clients that have closed their end.
    void DropGoneWaiting();
    // Gives the free places to waiting clients: first to those whose host
    // holds fewer than its share, else the one that waited longest. Names
    // those left waiting.
    void PlaceWaitingClients();
    // All places taken and a client waits whose host holds fewer than its
    // share: the host holding the most places (more than its share) gives
    // way with its newest connection that is not the active one, which is
    // told why ("MESSAGE CRI-Server: Connection closed to give its place to
    // client ...") and closed, with a WARN line naming both. One at a time.
    void GiveWay();
    // Waiting list over its limit: the host with the most waiting clients
    // loses its newest (the one just accepted, when it is of that host).
    void TurnAwayOne();
    // Places taken per host and the share of each host (the places divided
    // among the hosts connected or waiting).
    struct HostPlaces {
        std::vector<std::pair<std::string, int>> places;
        int share = MAX_CLIENTS;
        int Of(const std::string& host) const;
    };
    HostPlaces CountHostPlaces(const Snapshot& connections) const;
    // Connections that serve their clients (not ended).
    std::size_t LivePlaces() const;
    void WakeListener();
    // Closes the sockets of the clients still waiting for a place.
    void CloseWaiting();
    void RemoveClosedConnections();
    void CheckUnused();
    void ListenerEnded();
    void AddClosed(CRIServer* connection);

    std::atomic<bool> m_StopWhenUnused { false };
    std::atomic<int> m_Port { DEFAULT_PORT };
    bool m_Autodetect = false;
    std::shared_ptr<RobotMaster> m_Master;
    std::weak_ptr<ProjectManager> m_ProjectManager;
    std::weak_ptr<Cloud::ICloudClient> m_CloudClient;
    std::weak_ptr<Camera::ICameraManager> m_CameraManager;
    mutable std::mutex m_CameraMutex;
    std::shared_ptr<ICRIAppRegistry> m_AppRegistry;
    mutable std::mutex m_AppRegistryMutex;

    std::list<Connection> m_Connections;
    mutable std::mutex m_ConnectionMutex;
    // Serialises arbitration with the start of new connections: two
    // connections never end up active.
    std::mutex m_ArbitrationMutex;

    std::deque<CRIServer*> m_ClosedConnections;
    std::mutex m_ClosedMutex;

    std::atomic<bool> m_Running { false };
    std::atomic<bool> m_Listening { false };
    std::thread m_ListenerThread;
    std::mutex m_ListenerMutex;
    std::condition_variable m_ListenerEndedCondition;
    bool m_ListenerEnded = true; // guarded by m_ListenerMutex

    std::deque<std::string> m_ServerMessages;
    std::mutex m_ServerMessageMutex;
    std::mutex m_ServerMessageDeliveryMutex;

    CRICycleEvents m_CycleEvents;
    CRIVariablePublisher m_VariablePublisher;
    // Serialises the deliveries: cycle posts before a later direct report.
    std::mutex m_CycleEventMutex;
    void DeliverCycleEventsLocked();
    std::atomic<bool> m_HasServerMessages { false };

    // Listener thread only.
    // Clients accepted and not yet given a place, oldest first (at most
    // WAITING_LIMIT): the socket, whether its connect is logged, its address.
    struct WaitingClient {
        int socket = -1;
        bool logged = true;
        std::string peer;
        std::string host;
        bool named = false; // its waiting line was asked for
    };
    // The connection last asked to give way, until it has ended.
    Connection m_GivingWay;
    // Wakes the listener's wait when a place comes free.
    int m_WakeFd = -1;
    std::deque<WaitingClient> m_Waiting;
    std::chrono::steady_clock::time_point m_ReferenceTime;
    bool m_ClientAccepted = false;
    bool m_ShutdownRequested = false;
    std::mutex m_SettingsMutex; // the shutdown functions and waiting times
    ShutdownFunction m_Shutdown;
    ExitFunction m_Exit;
    std::chrono::milliseconds m_UnusedAfterStart { UNUSED_AFTER_START };
    std::chrono::milliseconds m_UnusedAfterLast { UNUSED_AFTER_LAST };
    std::chrono::milliseconds m_FrameTimeLimit { CRIFrameReader::FRAME_TIME_LIMIT };
    TcpKeepAlive::Bounds m_DeadPeerBounds;
    std::shared_ptr<CRIConnectionLog> m_ConnectionLog { std::make_shared<CRIConnectionLog>() };
    std::shared_ptr<CRIConnectionLog> ConnectionLog();
    std::chrono::milliseconds m_DownloadStallLimit { CRIDownloadQueue::STALL_LIMIT };
    std::chrono::milliseconds m_DrainLimit; // CRIServer::DRAIN_LIMIT until changed
    std::chrono::milliseconds m_CloseDelay; // CRIServer::CLOSE_DELAY until changed
};

} // namespace Velkor
