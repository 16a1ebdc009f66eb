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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "cri/CRICommandTable.h"
#include "cri/CRIDownloadQueue.h"
#include "cri/CRIFrameReader.h"
#include "cri/CRIMessageQueue.h"
#include "master/PendingCommandSlot.h"
#include "cri/CRIQueuedMessage.h"
#include "cri/CRIVariableRound.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/LogRateLimiter.h"
#include "cri/CRIConnectionLog.h"
#include "foundation/OutputFile.h"
#include "foundation/RobotState.h"
#include "programs/ProgramOffsets.h"
#include "programs/CRIEventType.h"

namespace Velkor {

class RobotMaster;
class ProjectManager;
class CRIMessage;

namespace Programs {
class MemoryPosition;
enum class VariableType : int;
}

namespace Cloud {
class ICloudClient;
}
namespace Hardware {
class CanMessage;
}
namespace Kinematic {
class RobotKinematic;
}

// One CRI client connection: the accepted socket with its reader thread, which
// cuts frames out of the byte stream and interprets them, and its writer
// thread, which frames and sends what the rest of the controller queued, high
// priority before low. It also holds what one client's commands and publishers
// share: the jog values and their watchdog, the active/passive state, the
// pending master command, the pending server messages and a private copy of
// the robot's kinematic.
//
// The server manager creates it in shared ownership (always: its downloads
// find it again through a weak reference), installs the two
// callbacks, calls StartServer and later, after the connection-closed
// callback, StopServer. Send operations may be called from any thread; they
// only append under a queue's mutex and never wait for the socket. The
// reader's own high-priority answers leave at once when nothing is queued
// or being sent ahead of them (SendDirect), still without waiting.
class CRIServer : public std::enable_shared_from_this<CRIServer> {
public:
    static constexpr int JOG_VALUE_COUNT = 9;
    // Main-loop passes an ALIVEJOG keeps the link alive.
    static constexpr int WATCHDOG_START = 100;
    // Memory the high-priority messages a client leaves unread may take
    // before it is dropped (texts and their places): far above what a client
    // that reads ever leaves, be it a few camera pictures of some MB each or
    // a VARINFO for each of 100,000 variables an app writes at once.
    static constexpr std::size_t HIGH_QUEUE_BYTE_LIMIT = 32u * 1024u * 1024u;
    // High-priority messages a client may leave unread: as many as fit the
    // memory above.
    static constexpr std::size_t HIGH_QUEUE_LIMIT = HIGH_QUEUE_BYTE_LIMIT / CRIMessageQueue::MESSAGE_OVERHEAD;
    static constexpr std::size_t SERVER_MESSAGE_LIMIT = 10;
    // How long a client may take none of what waits for it before the
    // connection ends (SetDrainLimit).
    static constexpr std::chrono::milliseconds DRAIN_LIMIT { 10000 };
    // What a client must take within the drain limit, unless it takes all
    // that waited for it: any client that reads takes this much of a
    // backlog at once, and the state alone comes faster.
    static constexpr std::uint64_t DRAIN_PROGRESS = 64 * 1024;
    // Framed messages number 0 .. MESSAGE_COUNTER_MODULUS - 1, then 0 again.
    static constexpr int MESSAGE_COUNTER_MODULUS = 1000;
    // After the reader stops, the writer may still send this long.
    static constexpr std::chrono::milliseconds CLOSE_DELAY { 200 };
    // How often a writer waiting for a slow client looks at the flags.
    static constexpr std::chrono::milliseconds WRITE_WAIT { 100 };
    // How often a writer with nothing else to send looks at its queues while
    // a VARIABLES round is being formatted or waits for the socket.
    static constexpr std::chrono::milliseconds ROUND_WAIT { 1 };
    // How long a writer waits for a VARIABLES round to be formatted in its
    // place before it lets the messages queued after it go first.
    static constexpr std::chrono::milliseconds ROUND_PLACE_WAIT { 25 };
    // Bytes the socket may still hold unsent when a round's next part is
    // handed to it.
    static constexpr std::size_t ROUND_BACKLOG = 64 * 1024;
    // Frames gathered into one send at most (three pieces each, within the
    // system's limit of 1024 pieces per call).
    static constexpr std::size_t GATHER_FRAMES = 341;
    // Kinds of refusal lines told apart per client; further kinds share one count.
    static constexpr std::size_t REFUSAL_KINDS = 32;
    static constexpr std::chrono::nanoseconds LEGACY_CLIENT_DELAY { std::chrono::seconds(5) };
    // Longest text of a message framed with the connection's own counter
    // (0 to 999) whose frame stays within CRIFrameReader::MAX_FRAME_LENGTH.
    static constexpr std::size_t MAX_MESSAGE_TEXT =
        CRIFrameReader::MAX_FRAME_LENGTH - (sizeof "CRISTART 999 " - 1) - (sizeof " CRIEND" - 1);

    using JogValues = std::array<float, JOG_VALUE_COUNT>;
    using ConnectionClosedCallback = std::function<void(CRIServer* connection)>;
    using ChangeActiveRequestCallback = std::function<void(CRIServer* connection, bool active)>;

    // Keeps the master, the weak references and the socket (now owned by the
    // connection); copies the master's kinematic with its joint-limit checks
    // off, or logs the ERROR line when the master has none. Starts no thread.
    // std::invalid_argument when master is null.
    CRIServer(std::shared_ptr<RobotMaster> master, std::weak_ptr<ProjectManager> projectManager,
              std::weak_ptr<Cloud::ICloudClient> cloud, int socket);
    // Stops and joins both threads (a thread that destroys its own connection
    // detaches itself instead); queued messages are dropped, waiting
    // downloads too. Runs where the last reference goes: possibly on the
    // download queue's thread, after a transfer that outlived the manager's
    // reference; never waits for that thread. Closes the socket
    // only when the connection was never started: otherwise the reader did.
    virtual ~CRIServer();
    CRIServer(const CRIServer&) = delete;
    CRIServer& operator=(const CRIServer&) = delete;

    // ---- lifecycle ----
    // Install before StartServer; the reader calls them.
    void SetConnectionClosedCallback(ConnectionClosedCallback callback);
    void SetChangeActiveRequestCallback(ChangeActiveRequestCallback callback);
    // Whether the manager logs its line of this client's request for the
    // active (or passive) role: a client that asks in a loop gives one line
    // of each, then a count once a second at most ("... repeated N times",
    // said at its next request or publication). Any thread.
    bool AdmitRoleRequestLine(bool active);
    // Called by the reader as soon as the connection has stopped serving its
    // client, before the close delay: its place may be given to another.
    // Install before StartServer.
    void SetEndingCallback(ConnectionClosedCallback callback);
    // Logs "CRI-Server: starting", clears the stop flag, starts the reader and
    // then the writer. Once per connection.
    void StartServer();
    // Sets the stop flag and wakes the writer and the reader (WakeReader), so
    // a reader waiting for a client's byte returns at once; does not wait:
    // several connections end side by side before StopServer joins each.
    void RequestStop();
    // RequestStop, then joins both threads. Blocks until the reader has ended
    // its connection (its close delay, about 0.2 s), whatever the client sends.
    void StopServer();
    // Closes the socket when it is open and marks it -1. Reader thread only
    // (its end steps), after the writer has ended.
    void CloseSocket();
    // The longest time a frame (with the bytes skipped before it) may take
    // to arrive before the connection ends; CRIFrameReader::FRAME_TIME_LIMIT
    // by default. Before StartServer.
    void SetFrameTimeLimit(std::chrono::milliseconds limit);
    // How long a running download may wait for a client that takes no data
    // (nothing leaves for the socket) before the connection ends with a line
    // naming the file and the client, freeing its download places;
    // CRIDownloadQueue::STALL_LIMIT by default. Before StartServer.
    void SetDownloadStallLimit(std::chrono::milliseconds limit);
    // How long a client may take next to nothing (less than DRAIN_PROGRESS
    // bytes acknowledged, and not all that waited) while messages or bytes
    // wait for it, before the connection ends with a line naming it, the
    // reason and the messages it lost; DRAIN_LIMIT by default.
    // Before StartServer.
    void SetDrainLimit(std::chrono::milliseconds limit);
    // How long the writer may still send after the reader has stopped
    // (CLOSE_DELAY by default); a stop (RequestStop) cuts it short. The
    // connection's place is free meanwhile. Before StartServer.
    void SetCloseDelay(std::chrono::milliseconds delay);
    // Where a download stands, for tests that hold or watch it:
    // WAITING_FOR_TURN once when it is accepted behind an earlier one
    // (reader thread, the queue's lock held: the hook must only note it),
    // STARTING on the queue's thread once its turn has come, before its first
    // message (it may block there). Set before the downloads it concerns;
    // null: no calls.
    enum class DownloadStep { WAITING_FOR_TURN, STARTING };
    using DownloadHook = void (*)(DownloadStep step, const std::string& path);
    std::atomic<DownloadHook> downloadHook{nullptr};

    // ---- framing (reader thread) ----
    // What the socket holds, up to size bytes; returns what recv returns.
    long ReadBytes(char* buffer, std::size_t size);
    // Interprets one received frame: message points at "CRISTART", length
    // counts both tokens; zero bytes follow the frame. Dispatches on the type
    // word and applies the passive rule (CRICommandTable). A frame without a
    // readable counter or type word is dropped silently. A standard exception
    // out of a command is logged and ends the connection: ParseMessage then
    // throws std::exception to the reader.
    void ParseMessage(char* message, int length);

    // ---- refused requests ----
    // Logs a line about a request of this client that was refused or could
    // not be carried out, as Log::addInternal would, unless a line of the
    // same kind (the same format) came from this client recently: such lines
    // are counted instead, and a line says how many were suppressed. With the
    // server's connection log (SetConnectionLog) the kinds are per host,
    // across the client's connections, and counted as that log counts;
    // without one, per connection, with a count at most once per
    // SetRefusalLogInterval and when the connection ends. So a client that
    // repeats a faulty request in a loop, on one connection or on many,
    // cannot push the rest of the log out. Any thread (the reader's
    // commands); format must be a string literal, the kind is its address.
    template <typename... Args>
    void LogRefusal(Logging::LogLevel level, const char* format, const Args&... args)
    {
        if (level < Log::instance()->GetMinimumLevel())
            return;
        // The line itself, for the count line to quote when it is counted.
        std::string line;
        if constexpr (sizeof...(Args) == 0)
            line = format;
        else
            line = StringUtils::FormatBounded(LogRateLimiter::DETAIL_CAPACITY + 1, format,
                                              Logging::Detail::ToPrintf(args).get()...);
        if (AdmitRefusal(level, format, line))
            Log::instance()->addInternal(level, format, args...);
    }
    // "<address>:<port>" of the socket's peer, or "(address unknown)".
    static std::string PeerText(int socket);

    // ---- send operations (any thread) ----
    // Each queues its message; on the reader thread a high-priority one may
    // leave at once instead (SendDirect), in the same order.
    void SendToClient(const std::string& text);
    void SendToClient(int counter, const std::string& text);
    void SendToClientLowPrio(const std::string& text);
    void SendToClientLowPrio(int counter, const std::string& text);
    // "CMDACK <counter>" and "CMDERROR <counter> <text>", framed with the
    // connection's own counter.
    void SendCmdAck(int counter);
    void SendCmdError(int counter, const std::string& text);

    // ---- jog values and watchdog ----
    // Rearms the watchdog (ALIVEJOG, reader thread).
    void ResetWatchdog();
    // Stores the values of an ALIVEJOG (reader thread).
    void SetJogValues(const JogValues& values);
    // Main loop, once per pass on the active connection: counts the watchdog
    // down and copies the jog values; on a passive connection only gives
    // zeros. When it runs out, logs, zeroes the
    // values and ends the connection. A watchdog never armed only counts down.
    // The values themselves are zeroed WATCHDOG_START passes after the last
    // ALIVEJOG, whatever else keeps the connection alive.
    // While the reader carries out a message (a reset that sets the drives up
    // again, say) the client can send nothing: the watchdog then stops one
    // short of its end and the values read 0, and it is rearmed when the
    // message is done.
    void GetJogValues(JogValues& values);
    void ResetJogValues();
    // The watchdog counter as it stands (tests, diagnostics).
    int GetWatchdog() const;

    // ---- pending master command ----
    // Replaces the pending command; the first form keeps the arguments.
    void SetPendingCommand(int code);
    void SetPendingCommand(int code, int integer, float number);
    // Main loop: returns the pending command and clears its code in one step;
    // the arguments stay.
    PendingCommand TakePendingCommand();

    // ---- active and passive ----
    bool IsActive() const;
    // Changes the state and tells the client ("CMD Active true/false");
    // nothing when it already is in that state. A change zeroes the jog
    // values and starts an armed watchdog again: no jog outlives a change
    // of role. A change to passive ends an open upload (its client is told),
    // unless retaking: the connection takes the role again at once.
    void SetActive(bool active, bool retaking = false);
    // Queues "CMD Active true" or "CMD Active false" for the state now.
    void PublishActiveState();
    // Asks the manager (change-active-request callback) to make this
    // connection active or passive.
    void RequestActivate(bool active);
    // Stores the passive flag and only logs the change.
    void SetPassive(bool passive);

    // ---- events, CAN bridge, legacy check ----
    // Interpreter event: EXECACK, EXECPAUSE, EXECEND or EXECERROR while the
    // connection runs; other events are ignored. Control cycle and others.
    void ProcessIPOResults(CRIEventType event, int command, int programIndex, const std::string& programName,
                           const std::string& text);
    // CAN receive thread: in CAN bridge mode queues the frame as "CANBridge
    // Msg ..." and returns true; otherwise false.
    bool CANReceiveCallback(const Hardware::CanMessage& frame);
    // Main loop, every publication pass: one compatibility warning for a
    // client that has not identified itself as current after the delay.
    void CheckLegacyClient();
    // Marks the client as current (it asked what only current clients ask).
    void SetCurrentClient();
    // The interval of the refusal lines' limit without a connection log
    // (LogRateLimiter::DEFAULT_INTERVAL by default); zero: every line is
    // logged. Before StartServer.
    void SetRefusalLogInterval(std::chrono::nanoseconds interval);
    // The server's log of connects, closes and refusals, and whether this
    // connection's connect is logged (CRIConnectionLog::Admit). Without one
    // every connect and close line of the connection is logged. Before StartServer.
    void SetConnectionLog(std::shared_ptr<CRIConnectionLog> log, bool connectLogged);
    // Whether the lines of this connection's end are logged; decided when the
    // reader ends, so valid once the connection-closed callback ran.
    bool CloseLogged() const { return m_CloseLogged.load(std::memory_order_acquire); }
    // Shortens or lengthens the legacy delay; before StartServer.
    void SetLegacyClientDelay(std::chrono::nanoseconds delay);

    // ---- publications of the main loop and the other subsystems ----
    // Main loop, right before PublishData: keeps a copy of the state.
    void SetCurrentPos(const DataTypes::RobotState& state);
    // True from the pass that queues a VARIABLES round until its last
    // message has been handed to the socket (tests, diagnostics).
    bool VariablesPending() const { return m_VariablesQueued.load(std::memory_order_acquire); }
    // Main loop, once per pass while the connection runs: the configuration
    // on the first pass, STATUS every pass and the slower messages on their
    // schedule (RUNSTATE, GRIPPERSTATE, CYCLESTAT, OPINFO, VARIABLES, in
    // parts when one frame cannot hold every variable) and the
    // project-saved notification. A standard exception is logged ("CRI-Server
    // write error: ...") and ends the connection; the counters stay.
    void PublishData();
    // The first pass's messages: version, configuration, velocity setting,
    // a serious failure, the apps and the active state.
    void PublishConfiguration();
    // Asks the project manager for a deferred save; nothing when it is gone.
    // Reader thread; returns at once.
    void SaveProjectConfig();
    // "RUNSTATE MAIN ..." and then "RUNSTATE LOGIC ...".
    void SendRunState();
    // The apps' UI changes.
    void PublishAppUIElements();
    // Main loop: queues every entry of the logger's CRI buffer as "LOGMSG
    // <level> <ms since the logger began> <text>" (at most 1023 characters;
    // reserved tokens lowered, with a note). Entries taken here go to no other
    // connection. Nothing while the connection does not run.
    void PublishLogMessage();
    // Keeps "Serious Failure <text>" or "ErrorMsg <text>" for the next
    // SendServerMessage. Any thread.
    void ShowErrorDialog(const std::string& text, bool serious);
    // Queues "VARINFO <entry>" (CRIVariableText) for a changed variable while
    // the connection runs; nothing for "#position". Any thread; catches
    // nothing.
    void SendVariable(const std::shared_ptr<const Programs::MemoryPosition>& variable);
    void RegisterApp(const std::string& appName);
    void UnregisterApp(const std::string& appName);
    // Queues each line as one message (nothing for no line). Camera
    // manager's updater thread.
    void PublishCameraConfig(const std::list<std::string>& lines);
    // "CONFIG Cloud ..." from the cloud link; nothing without one. Any
    // thread (the cloud's change callback): the cloud calls it without
    // holding a lock of its own.
    void PublishCloudInfo();

    // ---- server messages ----
    // Keeps the text for the next SendServerMessage (at most 10, the oldest is
    // dropped); nothing while the connection does not run. Any thread.
    void OnServerMessage(const std::string& text);
    // Main loop: queues every pending text as "MESSAGE <text>", oldest first.
    void SendServerMessage();

    // ---- robot and connection commands (CRICommandTable's handlers; reader
    // thread) ----
    // Replies CMDACK or CMDERROR with the client's counter unless noted. The
    // hardware-driving ones (Reset, Enable, Disable, SetJointsToZero) hold
    // the reader until the master returns.
    // Writes a pending project save at once; CMDERROR "project manager not
    // available" without one, CMDERROR with the reason when the save fails
    // (the file on disk stays the last one written).
    void CmdSaveConfig(CRIMessage& message, int counter);
    // Refused: CMDERROR "not available".
    void CmdConnect(CRIMessage& message, int counter);
    void CmdDisconnect(CRIMessage& message, int counter);
    // "INFO Version Velkor 17".
    void CmdGetVersion(CRIMessage& message, int counter);
    // "CMD Active true" or "CMD Active false".
    void CmdGetActive(CRIMessage& message, int counter);
    // "true" asks the manager for the active role, any other word for the
    // passive one (nothing in CAN bridge mode); then reports as GetActive.
    void CmdSetActive(CRIMessage& message, int counter);
    // "DOUT|DIN|GSIG <number> <state>": number as C integer (0x hex, leading 0
    // octal), outputs and inputs 0 to 63, signals 0 to 99; only the word
    // "true" switches on. DOUT is refused while the motion program runs, DIN
    // outside simulation.
    void CmdDigitalOut(CRIMessage& message, int counter);
    void CmdDigitalIn(CRIMessage& message, int counter);
    void CmdGlobalSignal(CRIMessage& message, int counter);
    // Mode 0, 1, 2 becomes the pending master command 7, 8, 9; without a
    // number the last mode received decides.
    void CmdProgramReplayMode(CRIMessage& message, int counter);
    void CmdReset(CRIMessage& message, int counter);
    void CmdEnable(CRIMessage& message, int counter);
    void CmdDisable(CRIMessage& message, int counter);
    void CmdSetJointsToZero(CRIMessage& message, int counter);
    // Pending master command 16.
    void CmdReferenceAllJoints(CRIMessage& message, int counter);
    // "<A|E|T|P><index>" (0-based); CMDERROR "could not parse command" when unreadable.
    void CmdReferenceSingleJoint(CRIMessage& message, int counter);
    // Starts the referencing with a program: CMDACK, or CMDERROR with the
    // refusal (which every client also gets as an error message).
    void CmdReferenceWithProg(CRIMessage& message, int counter);
    // "INFO ReferencingInfo ..."; all protocol values 0 without a protocol.
    void CmdGetReferencingInfo(CRIMessage& message, int counter);
    // Clamped to 0 to 100; a change is logged and saved. CMDERROR "could not
    // parse command" when the value is no finite number.
    void CmdOverride(CRIMessage& message, int counter);
    void CmdMotionTypeJoint(CRIMessage& message, int counter);
    void CmdMotionTypeCartBase(CRIMessage& message, int counter);
    void CmdMotionTypeCartTool(CRIMessage& message, int counter);
    void CmdMotionTypePlatform(CRIMessage& message, int counter);
    // An active connection's word switches the mode; always replies "CMD
    // ZeroTorque <allowed> <on>" (True/False).
    void CmdZeroTorque(CRIMessage& message, int counter);
    // Read and acknowledged; moving the gripper comes with the tool. CMDERROR
    // "could not parse command" when the value is no finite number.
    void CmdGripper(CRIMessage& message, int counter);

    // ---- state for the rest of the controller ----
    bool IsRunning() const { return m_Running.load(std::memory_order_acquire); }
    // True once the connection has stopped serving its client (the ending
    // callback has run or is running); it then only ends.
    bool HasEnded() const { return m_Ended.load(std::memory_order_acquire); }
    // When the client's last frame came (its connect when none has).
    std::chrono::steady_clock::time_point LastHeard() const
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_LastHeard.load(std::memory_order_acquire)));
    }
    // Since when the connection holds its place (its creation).
    std::chrono::steady_clock::time_point HeldSince() const { return m_CreationTime; }
    // "<address>:<port>" of the client.
    const std::string& Peer() const { return m_Peer; }
    // Ends the connection from the server's side, as a stop of its reader
    // does; the writer may still send during the close delay. Any thread.
    void EndByServer() { StopRunning(); }
    // Another connection's upload (client uploader) stored target (name as
    // that client gave it; amount "<n> bytes" or "<n> lines"): the client is
    // told, and when the loss of the active role ended its own upload of
    // that file, that the file no longer stays as it was. Any thread; takes
    // this connection's upload lock, so never while holding another's.
    void OnUploadStoredElsewhere(const std::string& uploader, const std::string& name, const std::string& target,
                                 const std::string& amount);
    int GetSocket() const { return m_Socket.load(std::memory_order_acquire); }
    // The private kinematic copy; null when the master had none. Reader thread.
    Kinematic::RobotKinematic* GetKinematic() { return m_Kinematic.get(); }

    // ---- program commands (CRICommandTable's handlers; reader thread) ----
    // Motion interpreter unless named "Logic". Each is answered once: CMDACK
    // when it did what it says, else CMDERROR with why. The pause and stop
    // commands always answer CMDACK: a refusal shows in the interpreter's
    // events and the run state. The start commands wait (bounded) for a load
    // under way and answer CMDACK once the program runs; a refused start
    // gets CMDERROR with its reason (the message every client gets). The
    // loads answer once they have ended. A load or delete whose name cannot
    // be read gets CMDERROR "invalid command".
    // Offsets 0, then the master's start.
    void CmdStartProgram(CRIMessage& message, int counter);
    // Up to 15 offsets (nine joint, six cartesian; the unread ones 0), then the start.
    void CmdStartProgramWithOffset(CRIMessage& message, int counter);
    // The master's start, asked when the frame's bytes came; offsets are
    // taken only by a start from the first command. Answers the command.
    void StartProgramWithOffsets(const Programs::ProgramOffsets::Values& offsets, int counter);
    void CmdPauseProgram(CRIMessage& message, int counter);
    void CmdStopProgram(CRIMessage& message, int counter);
    // Removes the programs and queues a project save.
    void CmdDeleteProgram(CRIMessage& message, int counter);
    void CmdDeleteLogicProgram(CRIMessage& message, int counter);
    // Deletes a file below the programs folder; CMDERROR "Could not delete
    // program" when nothing was removed.
    void CmdDeleteProgramFromFileSystem(CRIMessage& message, int counter);
    // A folder name ("/" at the end) changes the browser folder; a file is
    // loaded, and once the loader took it the program is stopped and a
    // project save queued.
    void CmdLoadProgram(CRIMessage& message, int counter);
    // Loads and starts the logic program on a loader thread; queues a save.
    void CmdLoadLogicProgram(CRIMessage& message, int counter);
    // Name and command index of the next start; CMDERROR "invalid command"
    // without both, CMDERROR with the interpreter's text when it refuses.
    void CmdStartAt(CRIMessage& message, int counter);
    // "INFO ProgramInfo <main> <active> <count> <current>" ("none" for no file).
    void CmdGetProgramInfo(CRIMessage& message, int counter);
    void CmdGetLogicProgramInfo(CRIMessage& message, int counter);

    // ---- program building, kinematic and project information (the PROG,
    // KINEMATIC and INFO rows of CRICommandTable; reader thread) ----
    // "PROG <index> <kind> ...": appends one command numbered index to the
    // motion program and replies "PROGACK <counter> <index>", or "PROGERROR
    // <counter> <index> incomplete_argument" (fields missing, not finite or
    // out of range; nothing appended) or "PROGERROR <counter> 0
    // unknown_command". Active connections only (the table's row).
    void ProgBuildCommand(CRIMessage& message, int counter);
    // "KINEMATIC TranslateToCart|TranslateToJoint ...": answered under the
    // request's counter with "KINEMATIC Translate Result ..." or "KINEMATIC
    // Translate Error <text>"; another subcommand is ignored. Passive
    // connections too. The master's kinematic is only copied, under its
    // mutex, and never changed.
    void KinematicRequest(CRIMessage& message, int counter);
    // "INFO GetProjectInfo" answers "INFO ProjectInfo "<robot name>"
    // "<author>"" (escaped); "INFO SetProjectInfo "<name>" ["<author>"]" from
    // an active connection changes them (a project save follows); nothing
    // without a project manager, and nothing for another subcommand.
    void InfoRequest(CRIMessage& message, int counter);

    // ---- VAR commands (CRICommandTable's handlers; reader thread) ----
    // Names are lower-cased; the CRI never creates a variable. The reads are
    // open to passive connections and answer VARINFO, VARERROR or VARLIST;
    // the sets answer CMDACK, CMDERROR "variable_not_known" or CMDERROR
    // "wrong_nr_of_arguments_in_cmd" (a value missing or no finite number:
    // nothing changes).
    void VarGetNrVariable(CRIMessage& message, int counter);
    void VarGetPosVariable(CRIMessage& message, int counter);
    void VarGetNrVariableList(CRIMessage& message, int counter);
    void VarGetPosVariableList(CRIMessage& message, int counter);
    // Negative numbers are unknown; a number the state singleton does not
    // keep answers the value -1.
    void VarGetSystemVariable(CRIMessage& message, int counter);
    // Only logs that it is not available.
    void VarGetPersistentNrVariable(CRIMessage& message, int counter);
    void VarSetVariableSingle(CRIMessage& message, int counter);
    void VarSetVariablePosCart(CRIMessage& message, int counter);
    void VarSetVariablePosJoint(CRIMessage& message, int counter);

    // ---- motion requests, camera trigger and user frames (CMD rows of
    // CRICommandTable; reader thread) ----
    // "Move <kind> <nine values> <velocity> [<frame>]" replaces the move-to
    // interpreter's program and starts it: CMDACK once the scan and, for the
    // absolute kinds (Joint, Cart), the referencing check pass (whether the
    // motion can be planned shows in the interpreter's events); CMDERROR
    // "incomplete move command" (a value missing or no finite number, a frame
    // name over 1024 characters), "robot not referenced" or "invalid move
    // command". "Move Stop" stops the move-to motion, not a program.
    void CmdMove(CRIMessage& message, int counter);
    // CMDACK when the camera manager knows the camera (and triggered it);
    // CMDERROR "could not find camera" or "invalid TriggerCamera command".
    void CmdTriggerCamera(CRIMessage& message, int counter);
    // The frame commands are silent on a failed scan. An unknown frame or
    // points that span no plane end the connection (the registry's error).
    // Define takes its three points from "#userframe-a", "-b" and "-c". Each
    // acknowledges after the registry has sent its USERFRAMES line.
    void CmdDefineUserFrame(CRIMessage& message, int counter);
    void CmdDeleteUserFrame(CRIMessage& message, int counter);
    void CmdSelectUserFrame(CRIMessage& message, int counter);
    // Passive connections too.
    void CmdRequestUserFrames(CRIMessage& message, int counter);
    // Queues "USERFRAMES <active>" and per stored frame, by lower-cased name,
    // the name, its three points and the sixteen elements of its base-to-user
    // matrix (six significant digits). Any thread; takes the registry's lock
    // for its copies only.
    void SendUserFrames();

    // ---- SYSTEM and CANBridge commands (reader thread; never a CMDACK or
    // CMDERROR, a refusal is a log line) ----
    // "INFO BoardTemp" / "INFO MotorTemp" and the 16 values of the latest
    // state the main loop handed over, each "%f" and a blank.
    void SysGetBoardTemp(CRIMessage& message, int counter);
    void SysGetMotorTemp(CRIMessage& message, int counter);
    // "INFO DataDirectory <root>/Data".
    void SysGetDataDirectory(CRIMessage& message, int counter);
    // Marks the client as current; "INFO ProjectFile <path>" while there is a
    // project manager.
    void SysGetProjectFile(CRIMessage& message, int counter);
    // "INFO Platform Linux <board type>".
    void SysGetPlatform(CRIMessage& message, int counter);
    // 99, 100 and 101 request the software shutdown, the system shutdown and
    // the restart (ShutdownRequest: the main loop serves the first request);
    // 102 restarts the motor modules and the connection goes on.
    void SysShutdown(CRIMessage& message, int counter);
    // Disables the motors and switches to CAN bridge mode; refused during a
    // serious failure.
    void CanBridgeSwitchOn(CRIMessage& message, int counter);
    // Back to normal mode from CAN bridge mode only; the motors stay disabled.
    void CanBridgeSwitchOff(CRIMessage& message, int counter);
    // "Msg ID <id> Len <length> Data <eight bytes>": in CAN bridge mode one
    // frame to the protocol's CAN link, the data cut to 8 bits. An identifier
    // outside 0..2047 or a length outside 0..8 (or not read) is refused.
    void CanBridgeMsg(CRIMessage& message, int counter);

    // ---- file transfer (CRICommandTable's handlers; reader thread) ----
    // Names are paths below the data folder ("Data" below the state
    // singleton's root folder), "/" as separator. A name that is absolute,
    // has a ".." component or whose canonical path leaves the canonical data
    // folder is refused.
    // Base64 downloads carry this many file bytes per chunk (fewer where a
    // chunk's text would hold a reserved token); a text download sends a line
    // longer than this as several chunks of at most this many characters.
    static constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 102400;
    // A download waits while more of its messages than this are unsent.
    static constexpr std::uint64_t DOWNLOAD_UNSENT_LIMIT = 4;
    // "INFO FileList <path> <entry> ..." with the request's counter: the
    // folder's entries relative to the data folder, as the file system lists
    // them. CMDERROR "invalid format" / "path does not exist".
    void CmdListFiles(CRIMessage& message, int counter);
    // An upload goes to a temporary file beside the target; UploadFileFinish
    // syncs it and puts it in the target's place and tells the uploader
    // "MESSAGE <name> uploaded, <n> bytes" (or "<n> lines"), every other
    // client "MESSAGE CRI-Server: client <peer> uploaded <name>, ..."
    // (OnUploadStoredElsewhere). Refusals go out as server messages; an
    // incomplete UploadFileInit gets CMDERROR, and so does the finish of an
    // upload that the loss of the active role ended, passive as the
    // connection may be: CMDERROR <counter> "CRI-Server: Upload of <name>
    // ended, the connection lost the active role; " and what became of the
    // file since.
    void CmdUploadFileInit(CRIMessage& message, int counter);
    void CmdUploadFileLine(CRIMessage& message, int counter);
    void CmdUploadFileChunk(CRIMessage& message, int counter);
    void CmdUploadFileFinish(CRIMessage& message, int counter);
    // Mode 0 text, 1 Base64; CMDACK and then the download's messages, or
    // CMDERROR "Could not parse request", "Invalid file name", "File \"<name>\" not found.".
    void CmdDownloadFile(CRIMessage& message, int counter);

    // ---- apps (reader thread, unless noted) ----
    // The APP family: List, Install, Update and "<app> UIEvent|Enable|
    // Disable|Remove|Backup|SplitScreen ...". Never answers CMDACK or
    // CMDERROR; a word a command needs that is missing throws
    // std::out_of_range (the connection ends).
    void CmdApp(CRIMessage& message, int counter);
    // Installation and backup on the registry's thread; the result goes to
    // this connection while the manager still lists it, else it is logged.
    void InstallAppAsync(const std::string& archive, bool update);
    void BackupAppAsync(const std::string& name);

    // ---- configuration messages (the CONFIG row and subcommands of
    // CRICommandTable; reader thread) ----
    // Reads the subcommand and runs it when the table knows it and it is open
    // to this connection; anything else is ignored without log or answer.
    // Answers go to this connection only (SendToClient).
    void ConfigMessage(CRIMessage& message, int counter);
    // A Get request: sends the message of its builder.
    template <void (CRIServer::*Send)()>
    void ConfigGet(CRIMessage& /*message*/, int /*counter*/)
    {
        (this->*Send)();
    }
    // "CONFIG Axes", then this client counts as current.
    void ConfigGetAxes(CRIMessage& message, int counter);
    // The Set requests: each changes its setting, persists it (robot file or
    // project save) and answers with its message, unless noted there.
    void ConfigSetDIOModules(CRIMessage& message, int counter);
    void ConfigSetDOutDefaults(CRIMessage& message, int counter);
    void ConfigSetInputNames(CRIMessage& message, int counter);
    void ConfigSetOutputNames(CRIMessage& message, int counter);
    void ConfigSetGSigNames(CRIMessage& message, int counter);
    void ConfigSetKinematicLimits(CRIMessage& message, int counter);
    void ConfigSetGantryLength(CRIMessage& message, int counter);
    void ConfigSetBrake(CRIMessage& message, int counter);
    void ConfigSetProgramDefaultState(CRIMessage& message, int counter);
    void ConfigSetTool(CRIMessage& message, int counter);
    void ConfigSetReferencingProgram(CRIMessage& message, int counter);
    void ConfigSetVBox(CRIMessage& message, int counter);
    void ConfigSetExternalAxis(CRIMessage& message, int counter);
    // The answers; each builds and queues one or more "CONFIG ..." messages.
    // "CONFIG Axes": nothing without a kinematic copy or hardware protocol.
    void SendAxisConfig();
    void SendDIOModulesConfig();
    void SendDOutDefaults();
    // The names messages: nothing without a project manager.
    void SendInputNames();
    void SendOutputNames();
    void SendGlobalSignalNames();
    // "CONFIG KinematicLimits" and "CONFIG VBox" from the master's kinematic
    // (under its mutex): nothing without one.
    void SendKinematicLimits();
    void SendGantryLengths();
    void SendBrakeConfig();
    void SendProgramDefaultState();
    void SendToolConfig();
    void PublishReferencingProgramConfig();
    void SendVirtualBoxConfig();
    // One "CONFIG ExternalAxis" per external axis, "CONFIG ExternalAxis 0 0" without.
    void SendExternalAxesConfig();

    // ---- PLC interface, camera, Modbus and cloud configuration (CONFIG
    // subcommands; reader thread) ----
    // None of these Set requests answers; refusals are log lines only.
    void ConfigSetPLCInterface(CRIMessage& message, int counter);
    void ConfigSetPLCInterfaceEnabled(CRIMessage& message, int counter);
    void ConfigClearPLCTriggers(CRIMessage& message, int counter);
    void ConfigAddPLCTrigger(CRIMessage& message, int counter);
    // Stops the motion program first, whatever follows, and always queues a
    // project save; the camera manager only queues the change.
    void ConfigSetCamera(CRIMessage& message, int counter);
    void ConfigClearCameras(CRIMessage& message, int counter);
    void ConfigSetModbus(CRIMessage& message, int counter);
    void ConfigSetCloudConnection(CRIMessage& message, int counter);
    void ConfigSetCloudInfo(CRIMessage& message, int counter);
    void SendPLCInterfaceConfig();
    void SendPLCInterfaceEnabled();
    // One "CONFIG PLCTrigger" per trigger, "CONFIG PLCTrigger 0 0" without.
    void SendPLCTriggers();
    // The camera manager's lines, or "CONFIG Camera 0".
    void SendCameraConfig();
    // "CONFIG Modbus ..."; an ERROR line without a project manager.
    void SendModbusConfig();

protected:
    // Runs one message whose counter and type word (the message's last word)
    // were read: the type dispatch and the command. Reader thread.
    virtual void DispatchMessage(CRIMessage& message, int counter);

private:
    // ---- used only by the connection's own files ----
    // An upload chunk (reader thread): rearms the watchdog, and from now on
    // until the next ALIVEJOG every frame of the client rearms it too, so
    // only a client that sends nothing at all for the watchdog's time is
    // closed. The jog values still stop WATCHDOG_START passes after the last
    // ALIVEJOG.
    void KeepAliveByAnyFrame();
    // Whether the lines of this connection's connect are logged.
    bool ConnectLogged() const { return m_ConnectLogged; }
    // "CONFIG ProjectFile <path>" of the project manager, when it exists.
    void SendNotificationProjectFileChanged();
    // The app list.
    void PublishApps();
    // Opens the file (a readable regular file, else the not-found reply) and
    // hands it to the connection's download queue (CRIDownloadQueue), which
    // runs one transfer after another on its own thread, each until its
    // messages have left the queue. Acknowledged when accepted; beyond the
    // queue's bounds CMDERROR "Too many downloads in progress, at most 8 per
    // connection" (or "... at most 16 on the controller").
    void HandleDownload(int counter, int mode, const std::string& name);
    // "APP List" with one entry per loaded app.
    void SendAppsList();
    // The announcement: "APP <name> Register <vkapp.xml>" and, with a UI
    // definition, "APP <name> UIRegister <ui.xml>". Any thread.
    void PublishApp(const std::string& name, const std::string& configuration, const std::string& ui);

    void ReadLoop();
    // True when a refusal line of this kind is logged now (LogRefusal);
    // else line is counted, and the count's line quotes it.
    bool AdmitRefusal(Logging::LogLevel level, const char* format, std::string_view line);
    // Asks the connection log whether this end's lines are logged, and keeps
    // the answer (CloseLogged). Reader thread, once.
    bool AdmitClose(CRIConnectionLog::Event event);
    // The refusal limiter's report: count lines of one kind (null: of the
    // kinds that found no room) were suppressed.
    void ReportRefusals(const LogRateLimiter::Key* kind, std::string_view line, std::uint64_t count);
    // Interpreter steps (reader thread).
    void RunCommandFamily(CRIMessageKind family, CRIMessage& message, int counter);
    void AliveJog(const CRIMessage& message);
    // The two KINEMATIC requests.
    void TranslateToCart(CRIMessage& message, int counter);
    void TranslateToJoint(CRIMessage& message, int counter);
    // The VAR reads and position sets of one shape.
    void VarGetVariable(CRIMessage& message, Programs::VariableType kind);
    void VarSetVariablePosition(CRIMessage& message, int counter, bool cartesian);
    // Absolute moves need a protocol whose robot is referenced, or one that
    // does not ask for referencing.
    bool RobotReferencedForMove();
    // "INFO <kind>" and 16 values.
    void SendTemperatures(const char* kind, const std::array<float, 16>& values);
    void Quit();
    void WriteLoop();
    // One pass's work; may throw.
    void PublishPass();
    void SendStatus();
    // Queues the round of VARIABLES messages that CRIVariablePublisher
    // formats off the main loop; once it is complete the writer sends its
    // messages one per pass, after the high-priority messages queued
    // meanwhile. A connection whose last round is still unsent skips this one.
    void QueueVariables();
    // Reader end: stop, give the writer its last moment, close, report.
    void EndConnection();
    // Frames and sends one message; false when the stream failed and the
    // connection ends. Send mutex held.
    bool InternalSendMessage(CRIQueuedMessage& message);
    // Frames one message into the gathered pieces (its text stays where it
    // is until SendGathered); a text with a reserved token is logged and
    // left out, and then takes no counter. Send mutex held.
    void GatherFrame(const CRIQueuedMessage& message);
    void GatherFrame(int counter, const std::string& text);
    // Bytes handed to the socket that it has not passed on to the client
    // yet (0 when it cannot tell). Writer.
    std::size_t SocketBacklog() const;
    // Sends the gathered pieces in as few calls as the socket takes them;
    // waits (poll) while the client reads too slowly and the connection
    // runs. False when the stream failed and the connection ends. Empties
    // the gathered pieces in every case. Send mutex held.
    bool SendGathered();
    bool SendPieces(iovec* pieces, std::size_t count);
    // Reader thread, for a high-priority message: when the send mutex is
    // free and nothing waits to be sent ahead of the message (the high
    // queue and the carry are empty), frames it and sends it at once,
    // without waiting: what the socket does not take goes to the carry and
    // the writer is woken for it. The frame is the one the writer would
    // have sent, counter included; the reader is spared the hand-over to
    // the writer and the client the writer's wake-up. False (nothing done)
    // on any other thread, when it must queue, and once the connection ends.
    // Never blocks; allocates only for a carry.
    bool SendDirect(int counter, const std::string& text);
    // Sends the carry first of all; false when the stream failed. Writer,
    // send mutex held.
    bool SendCarry();
    // Appends to a queue and wakes the writer.
    void Enqueue(CRIMessageQueue& queue, CRIQueuedMessage message);
    // Appends every message of batch in order under one lock and wakes the
    // writer once; empties batch.
    void EnqueueAll(CRIMessageQueue& queue, CRIMessageQueue::Batch& batch);
    // Reports a queue that took no more: the client stopped reading.
    void QueueFull();
    // Why the server ended a connection whose client fell behind.
    enum class EndReason : int { NONE, QUEUE_FULL, NOT_DRAINED };
    // Ends the connection for reason (the first reason is kept); the line
    // comes with the connection's end, which knows what was lost.
    void EndLagging(EndReason reason);
    // Writer: false (the connection ends, NOT_DRAINED) when for the drain
    // limit bytes handed to the socket waited for the client and it took
    // (acknowledged) none of them.
    bool ClientKeepsUp();
    // The line of a connection ended by EndLagging (reader's end).
    void LogLagging(EndReason reason);
    void WakeWriter();
    // Clears the run flag and wakes the reader; true when this call cleared it.
    bool StopRunning();
    // Shuts the socket's receiving side down, so a reader waiting for a
    // client's next byte returns at once; the writer may still send. Nothing
    // when another thread is closing the socket or waking the reader right
    // now. Any thread; never blocks.
    void WakeReader();

    // ---- file transfer ----
    // The upload in progress: the reader's commands, and a change of role,
    // which ends it; under m_UploadMutex.
    struct Upload {
        std::string name;      // as received
        std::string target;    // full path
        std::string temporary; // the file written, beside the target
        OutputFile file;
        int announced = 0;
        int chunks = 0;
        long long bytes = 0;
        bool base64 = false;
        // Why the file cannot be stored (the first chunk missing, repeated
        // or out of order, a line cut short); nothing more is written then.
        std::string fault;
        // An upload ended by the loss of the active role, until the next
        // UploadFileInit: its finish is answered, and the client is told
        // when another client's upload replaces the file after all.
        struct Ended {
            std::string name;
            std::string target;
            std::string outcome; // what became of the file since
            bool finishAnswered = false;
        };
        std::optional<Ended> ended;
    };
    // Drops an open upload and its temporary file; the target stays.
    void AbandonUpload();
    void AbandonUploadLocked();
    // A change of role that made the connection passive: an open upload
    // ends at once, its temporary file removed, and the client is told.
    void EndUploadOnRoleLoss();
    // "CRI-Server: Upload of <name> ended, the connection lost the active
    // role; <outcome>".
    static std::string UploadEndedText(const Upload::Ended& ended);
    // Ends the open upload as the loss of the role does and returns its
    // record; under m_UploadMutex.
    Upload::Ended& EndUploadLocked();
    // UploadFileFinish under m_UploadMutex: true when the file was stored
    // (amount "<n> bytes" or "<n> lines"); every answer is sent here.
    bool FinishUploadLocked(int counter, std::string& amount);
    // Tells the other connections that an upload of this one stored target.
    void ReportUploadStored(const std::string& name, const std::string& target, const std::string& amount);
    // One accepted download on the queue's thread: the hook, the transfer,
    // then the wait until its messages have left.
    void RunDownload(CRIDownloadQueue::Job& job);
    // The transfers of one download, on the opened file (closed here).
    // False when the connection ended or the file failed; no finish then.
    bool DownloadText(int descriptor, const std::string& path);
    bool DownloadBase64(int descriptor, const std::string& path);
    // Queues one low-priority message of a download once at most
    // DOWNLOAD_UNSENT_LIMIT are unsent; false when the connection ended.
    bool QueueDownloadMessage(const std::string& text, const std::string& path);
    // Waits until every low-priority message has left; false when the connection ended.
    bool WaitDownloadSent(const std::string& path);
    // Waits while more than unsent low-priority messages are unsent; false
    // when the connection ended, or when nothing left for the socket during
    // the stall limit: the client takes no data, and the connection is ended
    // with a line naming path and the client.
    bool WaitDownloadRoom(std::uint64_t unsent, const std::string& path);

    // Per app and element the state and visibility times sent (steady-clock
    // counts); main loop only.
    std::map<std::string, std::map<std::string, std::pair<std::int64_t, std::int64_t>>> m_SentUITimes;

    std::mutex m_UploadMutex;
    Upload m_Upload;
    // The motion interpreter's loads ended or settled (IPO::AskStart) when
    // the bytes of the frame being handled came: sampled once a receive that
    // began with nothing waiting has returned them, and kept when bytes
    // already waited (they came while the reader was busy, perhaps with a
    // load, and keep the sample from before). Reader thread.
    std::uint64_t m_LoadsEndedAtRead = 0;
    // Made by the first download; closed when the connection ends (reader
    // thread, then the destructor).
    std::shared_ptr<CRIDownloadQueue> m_Downloads;
    bool m_DownloadRefusalLogged = false; // reader thread
    // Low-priority messages appended and handled by the writer (sent or dropped).
    std::atomic<std::uint64_t> m_LowQueued { 0 };
    std::atomic<std::uint64_t> m_LowSent { 0 };
    // Bytes handed to the socket (writer and direct sends); a download's
    // stall check watches it.
    std::atomic<std::uint64_t> m_BytesSent { 0 };
    // Messages queued (or sent directly) and messages handed to the socket
    // whole or dropped as unsendable: the difference is lost when the
    // connection ends.
    std::atomic<std::uint64_t> m_MessagesQueued { 0 };
    std::atomic<std::uint64_t> m_MessagesSent { 0 };
    std::atomic<EndReason> m_EndReason { EndReason::NONE };
    std::chrono::milliseconds m_DrainLimit { DRAIN_LIMIT };
    std::chrono::milliseconds m_CloseDelay { CLOSE_DELAY };
    // Set by RequestStop: the close delay ends at once.
    std::atomic<bool> m_StopRequested { false };
    // How often the close delay looks whether a stop cut it short.
    static constexpr std::chrono::milliseconds CLOSE_DELAY_STEP { 10 };
    // Writer: when the drain clock started, the bytes the client had taken
    // then and the bytes handed to the socket by then.
    std::uint64_t m_Taken = 0;
    std::uint64_t m_WaitingUpTo = 0;
    std::chrono::steady_clock::time_point m_TakenAt {};

    PendingCommandSlot m_PendingCommand;

    // The client's address, for the lines about it.
    const std::string m_Peer;
    // Refusal lines of this client: kinds are a level and a format's address.
    // Made by StartServer unless the interval is zero.
    std::chrono::nanoseconds m_RefusalInterval { LogRateLimiter::DEFAULT_INTERVAL };
    std::optional<LogRateLimiter> m_RefusalLog;
    static void ReportRoleRequests(const LogRateLimiter::Key* kind, std::uint64_t repeats);
    LogRateLimiter m_RoleRequestLog { LogRateLimiter::Reporter(&CRIServer::ReportRoleRequests), 2 };
    // Connects and closes of all connections (SetConnectionLog); null: all logged.
    std::shared_ptr<CRIConnectionLog> m_ConnectionLog;
    bool m_ConnectLogged = true;
    std::atomic<bool> m_CloseLogged { true };

    // Marks the reader busy with one message for its scope.
    class HandlingMessage {
    public:
        explicit HandlingMessage(CRIServer& connection);
        ~HandlingMessage();
        HandlingMessage(const HandlingMessage&) = delete;
        HandlingMessage& operator=(const HandlingMessage&) = delete;

    private:
        CRIServer& m_Connection;
    };

    JogValues m_JogValues {};
    std::mutex m_JogMutex;
    std::atomic<int> m_Watchdog { 0 };
    // Passes the jog values stay after the last ALIVEJOG (m_JogMutex; 0:
    // not armed).
    int m_JogWatchdog = 0;
    // Set by an upload chunk, cleared by ALIVEJOG: every frame rearms the watchdog.
    std::atomic<bool> m_AnyFrameKeepsAlive { false };
    // Under m_JogMutex: the reader carries out a message; the watchdog ran
    // out meanwhile and was held.
    bool m_HandlingMessage = false;
    bool m_WatchdogHeld = false;
    bool m_JogWatchdogHeld = false;

    ConnectionClosedCallback m_ConnectionClosed;
    ConnectionClosedCallback m_ConnectionEnding;
    std::atomic<bool> m_Ended { false };
    std::atomic<std::chrono::steady_clock::rep> m_LastHeard { 0 };
    ChangeActiveRequestCallback m_ChangeActiveRequest;

    std::thread m_ReaderThread;
    std::thread m_WriterThread;
    std::atomic<bool> m_Stop { true };
    std::atomic<bool> m_Running { false };
    std::atomic<bool> m_Passive { false };
    // Counts PublishActiveState: the SetActive command reports the state only
    // when the request itself told the client nothing.
    std::atomic<std::uint64_t> m_RoleReports { 0 };
    std::atomic<bool> m_Started { false };
    // Set by the reader's end after its delay: the writer sends nothing more.
    std::atomic<bool> m_Ending { false };
    std::atomic<bool> m_WriterDone { false };
    // Advanced by every append and stop; the idle writer waits on it.
    std::atomic<std::uint32_t> m_WriterWake { 0 };

    // Held while frames are taken from the high queue, framed and sent: by
    // the writer for each batch, by the reader for a direct send (which
    // never waits for it). Guards the message counter, the gathered pieces
    // and the carry; the writer may hold it while it waits on a slow client.
    std::mutex m_SendMutex;
    // The bytes of a direct send that the socket did not take: the writer
    // sends them before anything else.
    std::string m_Carry;
    // The reader thread while it reads (direct sends come only from it).
    std::atomic<std::thread::id> m_ReaderId {};
    int m_MessageCounter = 0; // send mutex
    // The frames of one send: per frame its head, text and trailer
    // (send mutex, reused).
    using FrameHead = std::array<char, 24>;
    std::vector<iovec> m_Gather;
    std::unique_ptr<FrameHead[]> m_FrameHeads; // GATHER_FRAMES, made on first use
    std::size_t m_GatheredFrames = 0;
    std::size_t m_GatheredMessages = 0; // queued messages among them
    std::atomic<int> m_Socket;
    // Taken while the socket is closed or shut down: no shutdown ever hits
    // a number the system has handed out again.
    std::mutex m_SocketMutex;
    std::chrono::milliseconds m_FrameTimeLimit { CRIFrameReader::FRAME_TIME_LIMIT };
    std::chrono::milliseconds m_DownloadStallLimit { CRIDownloadQueue::STALL_LIMIT };

    std::shared_ptr<RobotMaster> m_Master;
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;
    // The reader's copy of the robot's kinematic configuration for
    // TranslateToJoint, made again when the configuration's version moves on.
    std::unique_ptr<Kinematic::RobotKinematic> m_SolveKinematic;
    std::uint64_t m_SolveKinematicVersion = 0;
    std::weak_ptr<ProjectManager> m_ProjectManager;
    std::weak_ptr<Cloud::ICloudClient> m_Cloud;

    CRIMessageQueue m_HighQueue { HIGH_QUEUE_LIMIT, HIGH_QUEUE_BYTE_LIMIT };
    CRIMessageQueue m_LowQueue;

    // Publication (main loop only; SetCurrentPos and the temperature requests
    // of the reader take m_CurrentStateMutex, the cycle never does).
    DataTypes::RobotState m_CurrentState;
    std::mutex m_CurrentStateMutex;
    int m_PublishPhase = 0;   // 0 .. 20
    int m_OpInfoCounter = 0;  // 0 .. 100
    int m_VariableCounter = 0; // 0 .. 19
    std::uint64_t m_LastVariableRound = 0; // main loop: the round last queued
    bool m_VariableSkipLogged = false;     // main loop
    // A round is queued and not yet sent (main loop sets it, the writer clears it).
    std::atomic<bool> m_VariablesQueued { false };
    std::atomic<bool> m_ConfigurationSent { false };

    std::deque<std::string> m_ServerMessages;
    std::mutex m_ServerMessageMutex;

    const std::chrono::steady_clock::time_point m_CreationTime;
    std::atomic<bool> m_CurrentClient { false };
    bool m_LegacyWarningSent = false; // main loop only
    std::chrono::nanoseconds m_LegacyClientDelay { LEGACY_CLIENT_DELAY };
};

} // namespace Velkor
