#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/server.h>

#include "apps/App.h"
#include "apps/RefusalLog.h"
#include "apps/StreamWatch.h"
#include "foundation/Configuration.h"
#include "foundation/RobotState.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "velkorapp.grpc.pb.h"

namespace Velkor::Apps {

// The process-wide registry of the loaded apps below "Data/Apps": loads them,
// enables and disables them (their executables run while enabled), tells the
// CRI server and the project manager through callbacks, and holds the program
// variable writes of apps until the control cycle applies them.
//
// "Enabled" means loaded with the app's run flag set. Apart from that, each app
// carries a mark "enabled in the project": set by EnableApp, cleared by
// DisableApp and UnloadApp, kept by StopApp, StopAllApps and EndProcessSteps,
// so that the project saved at shutdown still lists the apps a user enabled
// (ForEachProjectEnabledApp).
//
// Threads: every operation may be called from any thread; the registry lock
// guards the map of apps and the project marks. Lock order: install lock,
// registry lock, an app's locks. The pending-variables lock is never held with
// the registry lock. Only UpdateProgramMemory and TryGetApp are for the
// control cycle. A release thread of the registry frees the variable writes
// the cycle has applied; it ends with EndProcessSteps.
class AppManager : public velkorapp::VelkorApp::Service {
public:
    using AppFunction = std::function<void(const std::shared_ptr<App>&)>;
    using NameCallback = std::function<void(const std::string&)>;

    static constexpr const char* APP_UI_FILE_NAME = "ui.xml";
    static constexpr const char* APP_DATA_DIR = "AppData";
    static constexpr const char* TEMP_DIR_NAME = "Temp";

    // The process's registry on the working directory at its first use. The
    // first creation is thread-safe. Never destroyed: the process ends
    // through _exit after EndProcessSteps.
    static AppManager& Instance();
    // The process's registry when Instance has made it, else null. Any thread.
    static AppManager* ExistingInstance() { return m_instance.load(); }

    // A registry on root/"Data"/"Apps" (the instance passes the working
    // directory). Empties and re-creates "Temp" below it; a failure there is
    // logged at WARN and construction goes on.
    explicit AppManager(const std::filesystem::path& root);
    // Runs EndProcessSteps, then waits for the install and backup requests
    // under way (InstallAppAsync, BackupAppAsync) to end, their callbacks
    // called: their threads use the registry until then.
    ~AppManager() override;
    AppManager(const AppManager&) = delete;
    AppManager& operator=(const AppManager&) = delete;

    // The asynchronous requests under way, counted by their threads.
    struct RunningOperations {
        std::mutex mutex;
        std::condition_variable done;
        int count = 0;
    };

    // The end of the registry: clears the running flag, stops the gRPC server
    // when one runs, and stops every app (INFO "Stopped App \"%s\"." each,
    // name order). Later calls do nothing. Blocks up to one monitor pass per app.
    void EndProcessSteps();

    const std::filesystem::path& GetAppsDirectory() const { return m_AppsDirectory; }
    const std::filesystem::path& GetTempDirectory() const { return m_TempDirectory; }
    // -1 until the gRPC server runs.
    int GetServicePort() const { return m_ServicePort.load(); }
    bool IsRunning() const { return m_Running.load(); }
    // State-stream handlers running now (each holds a server thread). Any thread.
    int StateStreamHandlers() const { return m_StateStreamHandlers.load(); }

    // ---- lookup ----

    // The loaded app of that name, or empty.
    std::shared_ptr<App> GetApp(const std::string& name);
    bool IsAppEnabled(const std::string& name);
    // Call function for each loaded (enabled) app in name order, holding the
    // registry lock: function must not call back into the registry.
    void ForEachApp(const AppFunction& function);
    void ForEachEnabledApp(const AppFunction& function);
    // The same for the apps marked as enabled in the project, enabled or not.
    void ForEachProjectEnabledApp(const AppFunction& function);
    // The loaded apps whose run flag is the opposite of the argument.
    std::unordered_set<std::shared_ptr<App>> GetEnabledApps(bool disabled);

    // ---- loading ----

    // Every app directory of the apps directory, in listing order. A
    // directory whose load fails with any standard error is logged at ERROR
    // "Can't load app in folder \"%s\": %s" and skipped.
    void LoadApps();
    // LoadApp for each directory, in list order, errors logged as above.
    void LoadApps(const std::vector<std::filesystem::path>& directories);
    // Loads and registers the app of directory. Returns empty when it is no
    // directory or (logged at ERROR) its "vkapp.xml" is unusable or the app's
    // name is missing or empty. A second app of a registered name is logged,
    // not registered, and still returned. Other errors of the app's
    // configuration (App::ParameterInvalidName, std::invalid_argument) are
    // passed on.
    std::shared_ptr<App> LoadApp(const std::filesystem::path& directory);
    std::shared_ptr<App> LoadApp(const std::shared_ptr<Configuration::Configuration>& config,
                                 const std::filesystem::path& directory);
    // The sub-directories of directory that hold "vkapp.xml", in listing order.
    std::vector<std::filesystem::path> CheckFolderForApps(const std::filesystem::path& directory);
    // True when no app of that name is loaded any more; false (logged) when it is enabled.
    bool UnloadApp(const std::string& name);

    // ---- enabling ----

    // Starts a loaded, not enabled app, then calls the register-app and
    // project-save callbacks (without the registry lock). Otherwise nothing.
    void EnableApp(const std::string& name);
    void EnableApps(const std::set<std::string>& names);
    // Stops an enabled app, then calls the unregister-app and project-save callbacks.
    void DisableApp(const std::string& name);
    // Starts an app whose run flag is set but whose monitor is not running.
    void StartApp(const std::string& name);
    // Stops a loaded app; no callback.
    void StopApp(const std::string& name);
    void StartAllApps();
    // Stops every loaded app in name order (shutdown); no callback.
    void StopAllApps();
    // true: only the named app keeps the split-screen flag; false: only the
    // named app's flag is cleared.
    void SetSplitScreen(std::string name, bool splitScreen);

    // ---- temporary directory ----

    // The temporary directory, created (with the apps directory) when missing.
    // Throws std::runtime_error when a non-directory is in its place, and
    // std::filesystem::filesystem_error when it cannot be made.
    std::filesystem::path CreateTempBaseDir();
    // A new, empty directory with a random name below the temporary directory.
    std::filesystem::path CreateTempUniqueDir();
    // Removes the temporary directory with its content (errors logged).
    void DeleteTempBaseDir();

    // ---- installation, update, backup and removal ----
    // Archive paths are relative to "Data" (the apps directory's parent);
    // absolute ones must lie below it too. One installation or backup runs at
    // a time under the install lock; a second one is refused, not queued.
    // Blocking file and process work: never on the control cycle.

    static constexpr const char* BUSY_TEXT = "another app is still being processed";
    using InstallSuccessCallback = std::function<void()>;
    // (archive path as given, error text)
    using InstallErrorCallback = std::function<void(const std::string&, const std::string&)>;
    // (app name, archive path relative to "Data" with "/" separators)
    using BackupSuccessCallback = std::function<void(const std::string&, const std::string&)>;
    // (app name, error text)
    using BackupErrorCallback = std::function<void(const std::string&, const std::string&)>;

    // InstallApp on a new detached thread; returns at once. The thread calls
    // exactly one callback: error with BUSY_TEXT when the install lock is
    // taken, else success or error with the failure's text, holding the lock.
    // A callback that throws is logged; the lock is released in every case.
    void InstallAppAsync(const std::string& archive, InstallSuccessCallback success, InstallErrorCallback error,
                         bool update);
    // Unpacks the archive into a new working directory below "Temp" and moves
    // each top-level app directory into the apps directory (with update: an
    // installed app of that directory is updated in place, see
    // UpdateAppFromDirectory), loads the placed apps disabled and syncs. An
    // archive without apps installs nothing. Throws std::runtime_error with
    // the failure's text (logged at ERROR "AppManager: <text>"); directories
    // placed before the failure are loaded all the same, and the working
    // directory is removed at once. Refused before anything moves: an archive
    // with a link (symbolic, or a second name of a file) or a special file
    // anywhere, one beyond Compression's extraction bounds, and an app whose
    // directory name, name, "vkapp.xml" or "ui.xml" holds a frame word of the
    // CRI protocol, an app whose "vkapp.xml" cannot be loaded or names an
    // executable inside the app that neither the archive nor (on an update)
    // the installed app holds, and an update whose "vkapp.xml" renames the
    // installed app; the text names the file and the fault.
    void InstallApp(const std::string& archive, bool update);
    // Lists the archive, refusing links and archives beyond the bounds, then
    // unpacks it into workDirectory under watch and refuses what the disk
    // shows to be a link or special file. std::runtime_error with the reason.
    void Unpack(const std::filesystem::path& archive, const std::filesystem::path& workDirectory);
    // Renames extracted to target (one file system) and makes its executables executable.
    void InstallAppFromDirectory(const std::filesystem::path& extracted, const std::filesystem::path& target);
    // Replaces "vkapp.xml", "ui.xml", the executables the installed or the
    // new configuration names and "AppData" of the disabled app in installed
    // by those of extracted, unloading the app first; an executable that
    // extracted lacks keeps its installed file. Every executable inside the
    // app that the new configuration names ends up executable (mode 0775),
    // as an installation leaves it. Throws std::runtime_error
    // when the app is enabled or its configuration is unreadable (nothing
    // changed then) and when a file cannot be replaced.
    void UpdateAppFromDirectory(const std::filesystem::path& extracted, const std::filesystem::path& installed);
    // Mode 0775 for each executable of the first "App" of the directory's
    // "vkapp.xml". Only regular files inside the directory are touched (see
    // LocateAppExecutable); others are left with a WARN line. Throws
    // std::runtime_error for a missing "vkapp.xml" or executable.
    void MakeBinariesExecutable(const std::filesystem::path& directory);
    // BackupApp on a new detached thread, reporting like InstallAppAsync.
    void BackupAppAsync(const std::string& name, BackupSuccessCallback success, BackupErrorCallback error);
    // Packs the loaded app's directory into "<Temp>/<uuid>/<name>.zip" with the
    // app directory's name at the archive's top; returns that path. Throws
    // std::runtime_error (logged at ERROR "AppManager: <text>") on failure.
    std::filesystem::path BackupApp(const std::string& name);
    // Removes a loaded, disabled app's directory and the app from the
    // registry; an unknown or enabled app is only logged. Syncs in every
    // case. No callback, no install lock.
    void RemoveApp(const std::string& name);
    // The install lock when it is free (tests: a held lock makes requests
    // refused; a free one shows that an operation's thread is done with the
    // registry).
    std::unique_lock<std::mutex> TryLockInstall() { return std::unique_lock(m_InstallMutex, std::try_to_lock); }

    // ---- program variables written by apps ----

    // Queues the write behind every write queued before it; when the last
    // queued write is one of the same name, the new value takes its place
    // (consecutive writes of a name collapse into one application). Refuses
    // (ERROR naming the variable, false) a number that is not finite and a
    // joint, external or matrix value that is not finite as a float, and
    // (ERROR, false) a write the full queue has no room for.
    // The variable the write would create is made here, before the pending
    // lock, so that the cycle only stores it (see UpdateProgramMemory).
    // gRPC threads; allocates; holds the pending lock for one list splice.
    bool SetVariable(const velkorapp::ProgramVariable& variable);
    // Queues the writes of one request in their order, in one step, so that
    // no other request's writes come between them. A request is refused
    // whole, nothing of it queued: INVALID_ARGUMENT naming the first write
    // with a value that is not finite (logged as by SetVariable), and
    // RESOURCE_EXHAUSTED (ERROR "AppManager: Refused %d program variable
    // writes: %d are queued, at most %d may be") when its entries do not all
    // fit beside the queued writes (MAX_PENDING_WRITES). The refusals'
    // lines go through the refusal log under the app name the request gave.
    grpc::Status SetVariables(const google::protobuf::RepeatedPtrField<velkorapp::ProgramVariable>& variables,
                              const std::string& app = {});
    // The most writes queued at once (a bound on the memory a client that
    // writes faster than the cycle applies can take).
    static constexpr std::size_t MAX_PENDING_WRITES = 131072;
    // The most queued writes one UpdateProgramMemory looks at.
    static constexpr std::size_t MAX_VARIABLES_PER_UPDATE = 64;
    // Applies the queued writes to memory in the order they were queued, at
    // most MAX_VARIABLES_PER_UPDATE of them per call (the rest stay queued,
    // in order, for the next calls) and no more than the report room (see
    // SetReportRoom) takes. Never waits: when the pending lock is
    // taken nothing is applied; when the memory is busy for the oldest write
    // the call ends there and it stays first in the queue, so that no later
    // write overtakes it. A write whose application throws is logged at
    // ERROR and dropped. True when nothing stays queued. The control cycle,
    // once per tick, and the program command "App" (which waits for true
    // before the program goes on).
    // Allocates and frees nothing while the memory holds fewer than
    // ProgramMemory::RESERVED_VARIABLES variables (logging an error aside): a
    // new variable is the one SetVariable made, and the applied writes are
    // moved to a list that the registry's release thread frees.
    bool UpdateProgramMemory(Programs::ProgramMemory& memory);
    // How many changes of variables the receivers of the cycle's reports
    // take now; UpdateProgramMemory applies no more writes than that, so
    // that a flood of writes waits in the queue rather than crowd reports
    // out. Set at start-up, before the control cycle runs; never waits or
    // allocates. Unset: MAX_VARIABLES_PER_UPDATE.
    using ReportRoom = std::function<std::size_t()>;
    void SetReportRoom(ReportRoom room) { m_ReportRoom = std::move(room); }
    // Frees the writes the cycle has applied; true while writes stay queued.
    // Any thread but the cycle's (the release thread calls it every
    // RELEASE_PERIOD while writes are queued); waits for the pending lock.
    bool ReleaseAppliedWrites();
    static constexpr std::chrono::milliseconds RELEASE_PERIOD{50};
    // The pending-variables lock, held (tests: the cycle must not wait for it).
    std::unique_lock<std::mutex> LockPendingVariables() { return std::unique_lock(m_PendingMutex); }

    // ---- the app service (gRPC) ----
    // The registry serves VelkorApp to the app executables. Every method runs
    // on a thread of the gRPC server; the stream methods end when the call is
    // cancelled, a write fails or the registry ends.

    // Copies the published robot state and returns its publication count.
    using RobotStateFunction = std::function<std::uint64_t(DataTypes::RobotState&)>;
    // Takes the count of the last state sent; returns the count now, at once
    // when it is newer, else after the next publication or a short bound.
    using NewStateWait = std::function<std::uint64_t(std::uint64_t)>;
    // A copy of the program variable; throws Programs::ProgramMemory::VariableNotDefined.
    using VariableLookup = std::function<Programs::MemoryPosition(std::string_view)>;

    static constexpr int DEFAULT_SERVICE_PORT = App::DEFAULT_SERVICE_PORT;
    // Ports tried: the given one and the next ones.
    static constexpr int SERVICE_PORT_ATTEMPTS = 10;
    // How long the end waits for open calls before it cancels them.
    static constexpr std::chrono::seconds SERVER_SHUTDOWN_DEADLINE{1};
    // Most threads the server runs calls on: the streams' bounds
    // (StreamWatch::MAX_STREAMS, the pool of names of no installed app and
    // that of action streams not named yet, with those closing) and room for
    // the short calls beside them. A call that finds none is refused with
    // RESOURCE_EXHAUSTED.
    static constexpr int MAX_SERVER_THREADS =
        static_cast<int>(StreamWatch::MAX_STREAMS + StreamWatch::POOL_STREAMS + StreamWatch::UNNAMED_STREAMS +
                         StreamWatch::UNNAMED_CLOSING) +
        32;
    // The server's threads kept waiting for calls: at least the first, at
    // most the second; a thread whose call ended beyond those ends.
    static constexpr int MIN_IDLE_THREADS = 2;
    static constexpr int MAX_IDLE_THREADS = 8;
    // The most names one GetProgramVariables request may ask for; a request
    // with more is refused whole with INVALID_ARGUMENT naming the bound.
    static constexpr int MAX_VARIABLE_NAMES = 10000;
    // The read loop's pause after each action.
    static constexpr std::chrono::milliseconds ACTION_PAUSE{5};

    // The keep-alive of the server's connections: a connection that has
    // carried nothing for `time` is pinged, and one whose peer has not
    // answered a ping within `timeout` is closed; its calls end with it, so
    // that the streams of a host that is gone free their room. A peer that
    // answers keeps its connection however long it is idle.
    // Apps may ping the server as well, with or without calls open, as
    // often as every `clientPing` (gRPC lets them come a tenth sooner, a
    // margin for the apps' timers). gRPC closes the connection of an app
    // that pings more often (GOAWAY "too_many_pings" after the third such
    // ping); the registry then logs at WARN which app it was and what the
    // server accepts.
    struct KeepAlive {
        std::chrono::milliseconds time{10000};
        std::chrono::milliseconds timeout{20000};
        std::chrono::milliseconds clientPing{10000};
    };
    // Applies to the server StartGrpcServer starts next (tests shorten it).
    void SetKeepAlive(const KeepAlive& keepAlive) { m_KeepAlive = keepAlive; }
    const KeepAlive& GetKeepAlive() const { return m_KeepAlive; }

    // Starts the server on address:port (a port outside 1..65535 means
    // DEFAULT_SERVICE_PORT), else on the next of SERVICE_PORT_ATTEMPTS ports
    // that no other socket holds; the service port is -1 when none could be
    // used. The functions serve the calls; call once, at start-up.
    void StartGrpcServer(std::string address, int port, RobotStateFunction getRobotState, NewStateWait waitForNewState,
                         VariableLookup getVariable);

    grpc::Status GetTCP(grpc::ServerContext* context, const velkorapp::GetTCPRequest* request,
                        velkorapp::Matrix44* reply) override;
    grpc::Status GetRobotState(grpc::ServerContext* context, const velkorapp::RobotStateRequest* request,
                               velkorapp::RobotState* reply) override;
    grpc::Status GetRobotStateStream(grpc::ServerContext* context, const velkorapp::RobotStateRequest* request,
                                     grpc::ServerWriter<velkorapp::RobotState>* writer) override;
    grpc::Status GetProgramVariables(grpc::ServerContext* context, const velkorapp::ProgramVariablesRequest* request,
                                     grpc::ServerWriter<velkorapp::ProgramVariable>* writer) override;
    grpc::Status SetProgramVariables(grpc::ServerContext* context,
                                     const velkorapp::SetProgramVariablesRequest* request,
                                     velkorapp::SetProgramVariablesResponse* reply) override;
    grpc::Status RecieveActions(grpc::ServerContext* context,
                                grpc::ServerReaderWriter<velkorapp::Event, velkorapp::AppAction>* stream) override;

    // The bound on open streams and the watch on their writes (tests set
    // its unread bound before they open streams).
    StreamWatch& Streams() { return m_StreamWatch; }
    // The rate limit on the service's refusal lines (tests flush it).
    RefusalLog& Refusals() { return m_RefusalLog; }
    // The rate limit on the INFO lines a client's loop causes: apps'
    // connects and disconnects to the actions api, enablings and disablings
    // (tests flush it).
    RefusalLog& Connections() { return m_ConnectionLog; }

    // GetApp for the control cycle: false, app untouched, while another thread
    // holds the registry lock.
    bool TryGetApp(const std::string& name, std::shared_ptr<App>& app);

    // Start-up sets these before other threads reach the registry; empty ones are skipped.
    NameCallback m_RegisterAppCallback;
    NameCallback m_UnregisterAppCallback;
    std::function<void()> m_ProjectSaveCallback;

private:
    // One queued write with the variable it creates when its name is new.
    struct PendingWrite {
        velkorapp::ProgramVariable message;
        Programs::ProgramMemory::NewVariable created;
    };
    // In the order of queueing. Nodes move between the lists by splicing,
    // which neither allocates nor frees.
    using PendingWrites = std::list<PendingWrite>;

    // The writes of variables made ready for the queue (allocates; no lock).
    static PendingWrites PrepareWrites(const google::protobuf::RepeatedPtrField<velkorapp::ProgramVariable>& variables);
    // Appends prepared to the queue (pending lock held), merging a write into
    // the queue's last one of the same name; what the merges left over stays
    // in prepared, to be freed after the lock.
    void QueueLocked(PendingWrites& prepared);
    enum class ApplyResult { APPLIED, BUSY };
    static ApplyResult ApplyVariable(PendingWrite& write, Programs::ProgramMemory& memory);
    // The release thread: frees applied writes every RELEASE_PERIOD from a
    // write on until nothing is queued, then sleeps until the next write.
    void RunReleaseThread();
    // Wakes the release thread (writers, after the pending lock).
    void WakeReleaseThread();
    // The registered app of that name (registry lock held), or empty.
    std::shared_ptr<App> FindLocked(const std::string& name) const;

    static std::atomic<AppManager*> m_instance;

    const std::filesystem::path m_AppsDirectory;
    const std::filesystem::path m_TempDirectory;
    // The app check of the service for a call of method: the enabled app of
    // that name, else CANCELLED (logged through the refusal log).
    grpc::Status CheckApp(const std::string& name, std::shared_ptr<App>& app, const char* method);
    // RefusalLog::Admit for the app name a request gave, counted under the
    // installed app of that name when there is one.
    bool AdmitRefusal(std::string_view kind, const std::string& app);
    // The app check, then the published state.
    grpc::Status ReadPublishedState(const std::string& appName, DataTypes::RobotState& state, const char* method);

    RobotStateFunction m_GetRobotState;
    NewStateWait m_WaitForNewState;
    VariableLookup m_GetVariable;
    std::atomic<bool> m_Running{true};
    std::atomic<int> m_StateStreamHandlers{0};
    // Looks of the stream watch that still give free memory back to the
    // system after a refused request of too many names (about 2 s of them).
    static constexpr int TRIM_LOOKS = 8;
    std::atomic<int> m_TrimLooks{0};
    // The most streams open since the last trim (the watch's thread only): a
    // crowd of streams that has left is trimmed after as well.
    std::size_t m_StreamsMost = 0;
    // The peers whose connection gRPC closed for too many pings, told by its
    // log (GrpcLogWatch) and logged by the stream watch's next look.
    void NoteTooManyPings(std::string_view peer);
    void LogTooManyPings();
    // Says the apps' counted start, stop and end lines that are due (the
    // stream watch's look; skipped while the registry lock is taken).
    void FlushAppLines();
    static constexpr std::size_t MAX_NOTED_PEERS = 16;
    std::mutex m_PingMutex; // a leaf lock: m_TooManyPings
    std::vector<std::string> m_TooManyPings;
    int m_GrpcLogListener = 0;

    RefusalLog m_RefusalLog; // before the stream watch, which flushes it
    RefusalLog m_ConnectionLog{Logging::INFO}; // the same
    StreamWatch m_StreamWatch; // before the server: outlives its calls
    std::unique_ptr<grpc::Server> m_Server;
    KeepAlive m_KeepAlive;
    std::atomic<int> m_ServicePort{-1};

    std::mutex m_AppsMutex; // registry lock: m_Apps and m_ProjectEnabled
    std::map<std::string, std::shared_ptr<App>> m_Apps;
    std::set<std::string> m_ProjectEnabled; // names marked "enabled in the project"

    ReportRoom m_ReportRoom;
    std::mutex m_PendingMutex;
    PendingWrites m_PendingVariables;
    // The writes the cycle took out of the queue, for the release thread to free.
    PendingWrites m_AppliedWrites;

    std::mutex m_ReleaseMutex; // the release thread's flags
    std::condition_variable m_ReleaseWake;
    bool m_ReleaseWanted = false;
    bool m_ReleaseStop = false;
    std::thread m_ReleaseThread;

    std::mutex m_InstallMutex;
    // The install and backup threads under way; the destructor waits until
    // none is left, its callback called.
    RunningOperations m_Operations;
};

} // namespace Velkor::Apps
