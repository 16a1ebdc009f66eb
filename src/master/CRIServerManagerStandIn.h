#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/RobotState.h"
#include "master/ICloudClient.h"
#include "master/PendingCommandSlot.h"

namespace Velkor {

class ProjectManager;
class RobotMaster;

// Stands in for the CRI server manager until the CRI server is built: it
// listens on the CRI port on every local address and accepts up to five TCP
// clients, whose bytes it reads and discards; it speaks no protocol, so no
// client ever becomes active and the per-pass publications send nothing.
// The calls are those the start-up module makes of the real manager.
//
// Threads: Init, Start and Stop on the main thread; one listener thread
// (started by Start) accepts, reads and closes the clients; the per-pass
// calls are made by the main loop.
class CRIServerManagerStandIn {
public:
    static constexpr int MAX_CLIENTS = 5;
    // Ports tried with autodetection, from the given one upwards.
    static constexpr int AUTODETECT_TRIES = 20;
    // How often the listener looks at its stop flag.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{100};

    // The main loop's view of the active client connection.
    class Connection {
    public:
        void GetJogValues(std::array<float, 9>& values) { values.fill(0.0f); }
        PendingCommand TakePendingCommand() { return {}; }
    };

    // The process-wide instance, created on first use and never destroyed.
    static CRIServerManagerStandIn& Instance();

    // Keeps the master and the references and the port settings.
    void Init(std::shared_ptr<RobotMaster> master, std::weak_ptr<ProjectManager> projectManager,
              std::weak_ptr<Cloud::ICloudClient> cloud, int port, bool autodetect);
    // Kept only: the stand-in never ends the controller by itself.
    void SetStopWhenUnused(bool stopWhenUnused) { m_StopWhenUnused = stopWhenUnused; }
    // Binds and listens (with autodetection on the first free port of
    // AUTODETECT_TRIES), then starts the listener thread. A port that cannot
    // be bound is a serious failure ("Creating CRI socket failed"), after a
    // FATAL line; no thread is started then.
    void Start();
    // Ends the listener and waits for it at most timeout: true when it ended
    // (listening socket and clients closed). Nothing to do before Start.
    bool Stop(std::chrono::milliseconds timeout);
    // The port listened on; 0 before a successful Start.
    int GetPort() const { return m_BoundPort.load(); }

    // ---- per-pass calls of the main loop: nothing to publish ----
    void CallSetCurrentPos(const DataTypes::RobotState&) {}
    void CallPublishData() {}
    void CallSendServerMessage() {}
    void CallPublishLogMessage() {}
    void CallResetJogValues() {}
    // Never a client: none is active without the protocol.
    std::shared_ptr<Connection> GetActiveServer() { return nullptr; }

private:
    CRIServerManagerStandIn() = default;
    // The listener thread: accepts, drains and closes clients until stopped.
    void Listen(int listener);
    // One poll over the listener and the clients.
    void ServeOnce(int listener, std::array<int, MAX_CLIENTS>& clients, int& clientCount);

    std::shared_ptr<RobotMaster> m_Master;
    std::weak_ptr<ProjectManager> m_ProjectManager;
    std::weak_ptr<Cloud::ICloudClient> m_Cloud;
    int m_Port = 3920;
    bool m_Autodetect = false;
    std::atomic<bool> m_StopWhenUnused{false};
    std::atomic<int> m_BoundPort{0};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::future<void> m_Ended;
};

} // namespace Velkor
