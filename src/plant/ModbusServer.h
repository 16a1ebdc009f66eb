#pragma once

#include <array>
#include <bitset>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <modbus.h>
#include <poll.h>

#include "foundation/JointErrorCode.h"
#include "foundation/LogRateLimiter.h"
#include "foundation/OperationMode.h"
#include "foundation/RobotState.h"
#include "kinematics/KinematicError.h"
#include "master/ExternalJointVelocitySource.h"
#include "master/IModbusServer.h"
#include "master/MotionType.h"
#include "plant/ModbusCoilWorker.h"
#include "plant/ModbusRequestBuffer.h"
#include "programs/IPO.h"

namespace Velkor {
class ProjectManager;
class RobotMaster;
} // namespace Velkor

namespace Velkor::Modbus {

// The Modbus TCP server through which a PLC drives and watches the robot:
// the process-wide singleton with its settings, one listener thread that
// owns the four tables and serves every client, and the handlers that give
// the tables their meaning (read handlers refresh entries just before
// libmodbus replies, write handlers act on them just after).
//
// Threads: Start, Stop, Restart, the setters and getters from any thread
// (Start, Stop and Restart serialised among themselves; none waits for the
// listener); the listener thread runs all Modbus I/O and the handlers, one
// request at a time.
class ModbusServer : public IModbusServer, public ExternalJointVelocitySource {
public:
    // Table sizes and the register-map version.
    static constexpr int COIL_COUNT = 428;
    static constexpr int DISCRETE_INPUT_COUNT = 428;
    static constexpr int HOLDING_REGISTER_COUNT = 750;
    static constexpr int INPUT_REGISTER_COUNT = 750;
    static constexpr int MAPPING_VERSION = 2;
    // Holding register of the move velocity (x0.1 percent) and its value in fresh
    // tables.
    static constexpr int MOVE_VELOCITY_REGISTER = 180;
    static constexpr std::uint16_t DEFAULT_MOVE_VELOCITY = 500;
    // First of the holding registers 181..186: external joint velocities x10.
    static constexpr int EXTERNAL_VELOCITY_REGISTER = 181;
    // Most clients served at one time, whatever the limit says.
    static constexpr std::size_t MAX_CLIENTS = 1024;
    // How long the listener waits for a socket before it tests its flags again.
    static constexpr int POLL_TIMEOUT_MS = 1000;
    // A client whose replies have waited this long in its socket, without
    // it taking any, is closed (logged), freeing its slot.
    static constexpr std::chrono::milliseconds DEFAULT_REPLY_STALL_BOUND{10000};
    // A client whose request stops mid-frame is closed (logged) once this
    // long has passed since the request's first byte.
    static constexpr std::chrono::milliseconds DEFAULT_PARTIAL_REQUEST_BOUND{10000};
    // While every slot is taken, a new client takes the slot of one that has
    // sent nothing for this long (the one silent the longest; logged).
    static constexpr std::chrono::milliseconds DEFAULT_SILENCE_BOUND{60000};
    // Send buffer of each client's socket: room for hundreds of the largest
    // replies, whatever the system's automatic sizing would allow.
    static constexpr int CLIENT_SEND_BUFFER = 64 * 1024;

    // The singleton, created on the first call (the start-up thread, before
    // any other thread uses it); never destroyed.
    static ModbusServer* Instance();

    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // The master whose state the tables show and whose operations the
    // tables trigger, and the project manager that saves settings.
    void Init(std::shared_ptr<RobotMaster> robotMaster, std::weak_ptr<ProjectManager> projectManager);

    // Starts the listener; nothing while one lives or a context exists.
    void Start();
    // Asks the listener to close everything and end (within about 1 s);
    // nothing while no context exists.
    void Stop() override;
    // Asks a serving listener to rebuild its context on the current port and
    // limit, keeping tables and coil snapshot; starts the server when none
    // lives; nothing in between.
    void Restart() override;
    // Waits until no listener lives; false when one still does after timeout.
    bool WaitForListenerEnd(std::chrono::milliseconds timeout);

    // Applies at the next context creation (start or restart). A number
    // outside 1..65535 is refused with an ERROR line; the port stays.
    void SetPort(int port) override;
    // Applies at the next accept; the listen backlog at the next context
    // creation.
    void SetMaxConnections(unsigned maxConnections) override;
    int GetPort() const override { return m_port.load(); }
    unsigned GetMaxConnections() const override { return m_maxConnections.load(); }

    // The stall bound of the clients (DEFAULT_REPLY_STALL_BOUND; tests
    // shorten it). Any thread; applies from the listener's next pass, within
    // POLL_TIMEOUT_MS of it.
    void SetReplyStallBound(std::chrono::milliseconds bound) { m_replyStallBound = bound; }
    // The bounds on a request that stops mid-frame and on a silent client
    // (DEFAULT_PARTIAL_REQUEST_BOUND, DEFAULT_SILENCE_BOUND; tests shorten
    // them). Any thread; apply from the listener's next pass.
    void SetPartialRequestBound(std::chrono::milliseconds bound) { m_partialRequestBound = bound; }
    void SetSilenceBound(std::chrono::milliseconds bound) { m_silenceBound = bound; }

    bool IsRunning() const { return m_running.load(); }
    bool IsListenerAlive() const { return m_listenerAlive.load(); }
    // The listener holds a context (between its creation and its stop).
    bool HasContext() const { return m_context.load() != nullptr; }
    // The listener holds tables.
    bool HasTables() const { return m_tablesExist.load(); }

    // Velocity of external axis n (0..2) from holding registers 181 + 2n
    // (low word) and 182 + 2n (high word), x0.1: false (velocity 0) without
    // tables, for another n or when both words are 0. Reads only a mirror of
    // the registers: never waits, never allocates (the cycle thread).
    bool GetExternalJointVelocity(int axis, float& velocity) override;
    // Zeroes the three velocities at once; the listener clears registers
    // 181..186 before its next reply or handler. Any thread; never waits.
    void ResetExternalJointVelocities() override;

    // Queues a deferred save of the project file.
    void SaveProject();

    // Coil n (0..427) as it stands against the snapshot of the last coil
    // write; false outside the table or without tables. Listener thread.
    bool CoilChanged(int n) const;
    bool CoilRisingEdge(int n) const;
    bool CoilFallingEdge(int n) const;

    // The register map; listener thread (Callbacks).
    void OnReadInputRegisters(std::uint16_t address, int count);
    void OnReadHoldingRegisters(std::uint16_t address, int count);
    void OnWriteHoldingRegisters(std::uint16_t address, int count);
    void OnReadDiscreteInputs(std::uint16_t address, int count);
    void OnReadCoils(std::uint16_t address, int count);
    // Coils 52, 53 and 73 (reset, the motors' toggle, set to zero) are
    // answered at once: their operations run on the coil worker, in the
    // order they came, each logged as it starts; a failure is logged as
    // "Exception in Modbus::OnWriteCoils (address %d, num %d): %s".
    void OnWriteCoils(std::uint16_t address, int count);
    // Waits until the coil worker has run every coil operation queued; false
    // when one still runs after `timeout` (tests).
    bool WaitForCoilOperations(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The process's end: drops the coil operations that wait (said in one
    // line), refuses further ones until the next Init and waits for the one
    // under way; false when it still runs after `timeout`. Any thread.
    bool EndCoilOperations(std::chrono::milliseconds timeout);

    // ---- value encodings of the register map (pure) ----
    // Two characters per register, the first in the low byte; positions past
    // the text give 0; all count registers are written.
    static void StringToRegisters(const std::string& text, std::uint16_t* registers, unsigned count);
    // Low byte, then high byte of each register; a zero byte ends the text,
    // an unprintable one makes it empty.
    static std::string StringFromRegisters(const std::uint16_t* registers, std::uint16_t count);
    static std::uint16_t FromMotionType(MotionType type);
    static MotionType ToMotionType(std::uint16_t value);
    // 0 stopped, 1 running, 2 paused.
    static std::uint16_t FromRunState(Programs::IPO::RunState state);
    static Programs::IPO::RunState ToRunState(std::uint16_t value);
    static std::uint16_t FromReplayMode(Programs::IPO::ReplayMode mode);
    static Programs::IPO::ReplayMode ToReplayMode(std::uint16_t value);
    static std::string ReplayModeToString(Programs::IPO::ReplayMode mode);
    static std::uint16_t FromKinematicState(Kinematic::KinematicState state);
    static std::uint16_t FromIPOStopReason(Programs::IPO::StopReason reason);
    static std::uint16_t FromOperationMode(operationMode mode);
    // value x factor truncated toward zero, saturated to the int32 range; NaN
    // gives 0.
    static std::int32_t ScaleToInt32(double value, double factor);
    // Low 16 bits into registers[0], high 16 bits into registers[1].
    static void Int32ToRegisters(std::int32_t value, std::uint16_t* registers);
    // The signed 32-bit value of registers[0] (low word) and registers[1] (high word).
    static std::int32_t Int32FromRegisters(const std::uint16_t* registers);

    // The thread body.
    void Listener();

    // Tables for the handlers while no listener lives (tests and fuzzing
    // call Reply with tables of their own); null: none.
    void SetTablesForTest(modbus_mapping_t* tables)
    {
        m_tablesExist = false;
        m_mapping = tables;
        if (tables != nullptr) {
            MirrorVelocities();
            m_tablesExist = true;
        }
    }

private:
    // One client (by its socket): the request it is sending, and whether it
    // waits until it has taken the replies queued in its socket, since when.
    // A client is served only while its socket has room for a reply, so one
    // that stops reading never holds the listener up: its requests wait in
    // its socket, and after the stall bound it is closed.
    struct Client {
        ModbusRequestBuffer request;
        // When its last bytes came (its accept before any), and when the
        // first byte of the request it is sending came.
        std::chrono::steady_clock::time_point lastReceived = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point requestSince{};
        bool awaitingOutput = false;
        // Stalled: its socket had no room for a reply, and it has not taken
        // half of what was queued then. Room that the system's buffers make
        // (a growing send buffer, a receiver that packs small segments) does
        // not count as taken.
        bool stalled = false;
        std::chrono::steady_clock::time_point stalledSince{};
        int queuedAtStall = 0; // bytes in the socket's send queue then
        std::uint64_t serial = 0; // the how-many-th client of the listener
    };
    using Clients = std::map<int, Client>;
    // What a client's request was refused for: with the function code and
    // the length field, the kind of a rate-limited line.
    enum RefusalKind : std::int64_t { LENGTH_MISMATCH = 1, PROGRAM_NAME_OUTSIDE = 2, NO_BROWSER_ENTRY = 3 };

    ModbusServer();

    // Serves one context from its creation to its stop.
    void ServeContext(Clients& clients, modbus_mapping_t* tables);
    // Closes the listening socket, every client and the context.
    void CloseContext(Clients& clients);
    void AcceptClient(Clients& clients);
    // Closes the clients that have not taken their replies for the stall
    // bound; a stalled client that took them is stalled no more.
    void CloseStalledClients(Clients& clients);
    // Closes the clients whose request stopped mid-frame for the partial
    // request bound.
    void CloseClientsStoppedMidFrame(Clients& clients);
    // Makes room for a new client while every slot is taken: closes the
    // clients silent for the silence bound, the longest silent first, as
    // many as needed, and only when that makes room. True when there is room.
    bool MakeRoomFromSilentClients(Clients& clients, std::size_t limit);
    // Logs refused clients (the limit they found: the clients connected
    // then), at most one line a second with the count. Listener thread.
    void ReportRefusals(std::uint64_t refused);
    // Whether the line of a refused request is logged: the first of its kind
    // from the client being served, then one a second at most; the rest are
    // counted and said with their number. Always true while no client is
    // served (handlers called directly). Listener thread.
    bool AdmitRefusal(RefusalKind kind, int function = 0, int lengthField = 0);
    void ReportClientRefusals(const LogRateLimiter::Key* kind, std::uint64_t count);
    // Clears the client's stall when it took half of what was queued at its start.
    static void CheckStallTaken(int socket, Client& client);
    // Closes a client (logged with why) whose stream can no longer be served.
    void CloseClient(int socket, const char* why, const std::string& detail);
    // Serves one request of a readable client, or holds the client while
    // its socket has no room for the reply. False when the client is lost
    // (closed; the caller removes it).
    bool ServeClient(int socket, Client& client, modbus_mapping_t* tables);
    void SetModbusVariablesEnabled(bool enabled);
    // Wakes the listener from its wait on the sockets.
    void WakeListener();
    std::shared_ptr<RobotMaster> Master() const;
    // Copies registers 181..186 into the velocity mirror (zeros while a
    // reset is pending). Listener thread, with tables.
    void MirrorVelocities();
    // Clears registers 181..186 when a reset is pending. Listener thread,
    // before each reply.
    void ApplyVelocityReset();
    // Fills holding register r (or its block) / acts on it; returns the next
    // entry.
    int FillHoldingRegister(int r, RobotMaster& master, const DataTypes::RobotState& state);
    int ActOnHoldingRegister(int r, RobotMaster& master);
    // One coil write as the handler walks it: the request and the coils
    // whose command was refused (they keep their snapshot entry).
    struct CoilWrite {
        std::shared_ptr<RobotMaster> master;
        std::uint16_t address;
        int count;
        int end; // the first coil past the request, within the table
        std::bitset<COIL_COUNT> refused;
    };
    // Acts on coil c of a write (and on the block it opens); returns the next coil.
    int ActOnCoil(int c, CoilWrite& write);
    // Hands the operation of coil c to the coil worker (listener thread).
    void PostCoilOperation(int c, CoilWrite& write);
    // The operation of coil 52, 53 or 73, with its log line first (coil worker).
    static void RunCoilOperation(int c, RobotMaster& master);
    // Loads the program named in a name block, or clears the interpreter.
    void LoadNamedProgram(int first, bool logic, RobotMaster& master);
    // Fills the input-register entry r (and the block it opens); returns the
    // next entry to look at. Listener thread.
    struct InputRegisterWalk;
    int FillInputRegister(int r, InputRegisterWalk& walk);
    void FillModuleBlock(int r, InputRegisterWalk& walk);

    // Starts the listener thread; m_lifecycleMutex held.
    void StartLocked();
    void ListenerEnded();

    const std::string m_interfaceName; // empty: all interfaces
    std::atomic<int> m_port{DEFAULT_PORT};
    std::atomic<unsigned> m_maxConnections{DEFAULT_MAX_CONNECTIONS};
    std::atomic<std::chrono::milliseconds> m_replyStallBound{DEFAULT_REPLY_STALL_BOUND};
    std::atomic<std::chrono::milliseconds> m_partialRequestBound{DEFAULT_PARTIAL_REQUEST_BOUND};
    std::atomic<std::chrono::milliseconds> m_silenceBound{DEFAULT_SILENCE_BOUND};
    // Clients refused for the limit: one line, then counts at most once a
    // second; one limiter per context, whose counts are all logged when it
    // stops. Listener thread only.
    std::optional<LogRateLimiter> m_refusalLog;
    std::size_t m_connectedAtRefusal = 0; // clients connected at the last refusal; listener thread only
    // Refused requests, by client and kind; one limiter per context, whose
    // counts are all logged when it stops. Listener thread only.
    std::optional<LogRateLimiter> m_requestRefusalLog;
    std::uint64_t m_clientsAccepted = 0; // listener thread only
    std::uint64_t m_servedClient = 0;    // serial of the client being served, 0: none; listener thread only
    std::atomic<modbus_t*> m_context{nullptr};
    modbus_mapping_t* m_mapping = nullptr; // listener thread only
    int m_listenSocket = -1;               // listener thread only
    std::atomic<bool> m_tablesExist{false};
    // Registers 181..186 as three signed 32-bit values, for the cycle.
    std::array<std::atomic<std::int32_t>, 3> m_velocityMirror{};
    std::atomic<bool> m_velocityResetPending{false};
    std::array<std::uint8_t, COIL_COUNT> m_coilSnapshot{}; // listener thread only
    // Runs the long coil operations beside the listener.
    ModbusCoilWorker m_coilWorker;
    // Coil commands refused for a full coil worker; listener thread only.
    LogRateLimiter m_coilRefusalLog{&ReportCoilRefusals};
    static void ReportCoilRefusals(const LogRateLimiter::Key* kind, std::uint64_t count);
    // Module error codes of the last input-register read: a busy protocol
    // leaves them as they were. Listener thread only.
    std::array<Hardware::JointErrorCode, 16> m_lastErrorCodes;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_restartRequested{false};
    // Set by Start before the thread starts, cleared as the listener's last step.
    std::atomic<bool> m_listenerAlive{false};
    std::mutex m_lifecycleMutex;
    std::mutex m_aliveMutex;
    std::condition_variable m_aliveChanged;
    int m_wakeEvent = -1;          // eventfd that Stop and Restart signal
    std::vector<pollfd> m_pollSet; // listener thread only

    mutable std::mutex m_partsMutex;
    std::shared_ptr<RobotMaster> m_robotMaster;
    std::weak_ptr<ProjectManager> m_projectManager;
};

// Refreshes the status entries of a bit table (coils or discrete inputs,
// entryCount entries) that the request [address, address + count) covers,
// from the master's published state, protocol and interpreters. Without a
// master it does nothing. Listener thread; takes the state lock (shared) for
// the copy and the protocol's module lock while it reads the modules.
void OnReadBits(std::shared_ptr<RobotMaster> master, std::uint8_t* table, int entryCount, std::uint16_t address,
                int count);

} // namespace Velkor::Modbus
