#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "apps/RefusalLog.h"
#include "apps/UIElement.h"
#include "apps/subprocess/Popen.h"
#include "foundation/Configuration.h"
#include "foundation/LogLevel.h"
#include "velkorapp.pb.h"

namespace Velkor::Apps {

// One loaded app: its configuration ("vkapp.xml" in its own directory), the
// executables that its monitor thread starts and supervises, the functions
// robot programs call and the calls under way, and its UI state.
//
// Held by shared pointer. Name, directory, executable paths and function
// definitions never change after construction and are read without locking.
// Not for the control cycle, except IsRunning (atomics only) and
// TryStartAppFunction.
class App {
public:
    using Clock = std::chrono::steady_clock;
    // Identity of one action stream in the sent-to sets of queued events.
    using StreamId = std::uint64_t;
    using Callback = std::function<void(bool)>;
    // Per action stream: element name -> state time of the last update the stream sent.
    using SentTimes = std::map<std::string, Clock::time_point>;

    static constexpr const char* CONFIG_FILE_NAME = "vkapp.xml";
    // Parameter names a function may not use (compared byte for byte).
    static const std::array<std::string, 3> INVALID_PARAM_NAMES;
    // Address port when the port provider gives none.
    static constexpr int DEFAULT_SERVICE_PORT = 5000;
    // Longest piece of executable output logged as one line.
    static constexpr std::size_t MAX_OUTPUT_LINE = 64 * 1024;
    // Bytes read from an output pipe per wake-up.
    static constexpr unsigned OUTPUT_CHUNK = 2048;
    // How long the monitor waits for output of one executable, and at most idles.
    static constexpr std::chrono::milliseconds MONITOR_POLL{500};

    // ---- errors of function definitions and calls ----

    class ParameterInvalidName : public std::invalid_argument {
    public:
        explicit ParameterInvalidName(const std::string& name);
        const std::string& GetName() const { return m_Name; }

    private:
        std::string m_Name;
    };

    // A parameter of a call and the value kind its definition expects.
    class ParameterTypeError : public std::invalid_argument {
    public:
        const std::string& GetName() const { return m_Name; }
        velkorapp::AppFunction_Parameter::ValueCase GetExpected() const { return m_Expected; }

    protected:
        ParameterTypeError(const std::string& message, const std::string& name,
                           velkorapp::AppFunction_Parameter::ValueCase expected);

    private:
        std::string m_Name;
        velkorapp::AppFunction_Parameter::ValueCase m_Expected;
    };

    class ParameterMissing : public ParameterTypeError {
    public:
        ParameterMissing(const std::string& name, velkorapp::AppFunction_Parameter::ValueCase expected);
    };

    class ParameterInvalidType : public ParameterTypeError {
    public:
        ParameterInvalidType(const std::string& name, velkorapp::AppFunction_Parameter::ValueCase expected);
    };

    class FunctionNotDefined : public std::invalid_argument {
    public:
        FunctionNotDefined(const std::string& functionName, const App& app);
        const std::string& GetName() const { return m_Name; }

    private:
        std::string m_Name;
    };

    // ---- records ----

    // One executable. Written only by the monitor thread; started is read by
    // any thread.
    struct Process {
        // How long destruction waits for a child after SIGTERM before SIGKILL.
        static constexpr double TERMINATE_GRACE_SECONDS = 5.0;

        Process() = default;
        Process(const Process&) = delete;
        Process& operator=(const Process&) = delete;
        // A child that is still there gets SIGTERM (unless the stop sent it one),
        // TERMINATE_GRACE_SECONDS to end, then SIGKILL; it is always reaped.
        ~Process();

        subprocess::Popen popen;          // the last start; empty: never started
        std::uint32_t restartCounter = 0; // grows with short runs; 0 again at each start of the app
        Clock::time_point lastStart{};    // epoch until the first start since the app's start
        std::string outputBuffer;         // unterminated rest of standard output
        std::string errorBuffer;          // the same for standard error
        std::atomic<bool> started{false}; // running, as last seen by the monitor
        bool terminateSent = false;       // the stop sent SIGTERM to this child
        bool endLogged = false;           // the end of this child has been said (or was asked by a stop)
        // The last start failed (the process could not be spawned); read by any thread.
        std::atomic<bool> startFailed{false};
        // A failed start was logged since the app was started (enabled) or
        // the executable last started: the restart rule's retries add no line.
        bool startFailureLogged = false;
    };

    // One call under way.
    struct RunningAppFunction {
        std::weak_ptr<velkorapp::AppFunction> function; // expired: the caller gave up the call
        Callback callback;                              // true: done, false: aborted
    };

    // One event waiting in the outgoing queue.
    struct EventCounter {
        std::set<StreamId> sentTo; // streams that have written it
        velkorapp::Event event;
    };

    // The parsed "ui.xml" (none when the app has no UI or it could not be read) and its path.
    struct UiXmlState {
        std::shared_ptr<tinyxml2::XMLDocument> document;
        std::string path;
    };

    // What the client list shows of one executable.
    struct ExecutableState {
        std::string path;
        bool started;
    };

    // ---- restart rule ----

    // Decision for an executable found not running.
    struct RestartStep {
        bool startNow;         // start it in this pass
        std::uint32_t counter; // the counter to keep (adjusted when startNow)
        Clock::time_point due; // when not startNow: the first time a start is due
    };

    // Back-off min(500 ms * 2^n, 30 s) after the last start; counter 0 starts at
    // once. A start after a run shorter than 2^n seconds raises the counter by
    // one, a longer run lowers it by one. Pure. Each start of the app (Start)
    // begins with counter 0 and no last start: enabling starts at once.
    static RestartStep ApplyRestartRule(std::uint32_t counter, Clock::time_point lastStart, Clock::time_point now);

    // A start the monitor decided on: the counter before the decision, the
    // previous start (epoch before the first) and the time of this one.
    struct RestartDecision {
        std::uint32_t counterBefore;
        Clock::time_point lastStart;
        Clock::time_point now;
    };
    using RestartObserver = std::function<void(const std::string& executable, const RestartDecision&)>;
    // Called on the monitor's thread before each start; set it before Start.
    void SetRestartObserver(RestartObserver observer) { m_RestartObserver = std::move(observer); }

    // ---- loading ----

    // The app of an "App" element; directory is the app's absolute directory.
    // Returns an empty pointer (ERROR "App name must not be empty") for an empty
    // name. Throws Configuration::ParameterNotFoundException without "name",
    // std::invalid_argument for a name with "/", "\" or "..", and passes on
    // ParameterInvalidName. Executables and functions with a missing attribute
    // are left out with ERROR lines.
    static std::shared_ptr<App> FromConfig(const std::shared_ptr<Configuration::Configuration>& config,
                                           const std::string& directory);

    // The definition of one "function" element. Throws
    // Configuration::ParameterNotFoundException and ParameterInvalidName;
    // parameters of an unknown type are left out with an ERROR line.
    static velkorapp::AppFunction FunctionFromConfig(const std::shared_ptr<Configuration::Configuration>& config);

    // Later definitions of one function name and later equal executable paths
    // are discarded.
    App(std::string name, const std::vector<std::string>& executables, std::vector<velkorapp::AppFunction> functions,
        std::string directory, UiXmlState uiXmlState);
    // Stops a started app (see Stop); children still there get the treatment of ~Process.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& GetName() const { return m_Name; }
    const std::string& GetDirectory() const { return m_Directory; }
    const std::map<std::string, velkorapp::AppFunction>& GetFunctions() const { return m_Functions; }
    // Paths (map order) and started flags; any thread, no lock.
    std::vector<ExecutableState> GetExecutableStates() const;

    // The run flag: the registry counts an app with it set as enabled.
    bool GetRunFlag() const { return m_Run.load(); }
    bool IsSplitScreen() const { return m_SplitScreen.load(); }
    void SetSplitScreen(bool splitScreen) { m_SplitScreen.store(splitScreen); }

    // The current text of "vkapp.xml", read anew (regular files only). Throws
    // std::runtime_error "Could not read app configuration file \"<path>\"".
    std::string GetConfigurationXml() const;

    // Set by the registry before it shares the app.
    // A document whose printed text does not parse again is refused like
    // an unreadable file (logged; see RefuseUnprintableDocument).
    void SetUiXmlState(UiXmlState state);
    // The port of the controller's app service, asked at each start of an
    // executable; none, or a value not above 0, means DEFAULT_SERVICE_PORT.
    // Set by the registry before it shares the app.
    void SetPortProvider(std::function<int()> provider) { m_PortProvider = std::move(provider); }

    // ---- supervision ----

    // Sets the run flag and starts the monitor thread, which starts the
    // executables in its first pass (the restart back-off begins afresh);
    // nothing when the flag is already set. Throws std::system_error when no
    // thread can be made.
    void Start();
    // Clears the run flag and returns once the monitor has sent SIGTERM to its
    // children (it does not wait for them to end); at once when none runs.
    void Stop();
    // Says the counts of the app's start, stop and end lines whose last line
    // is an interval or more back (all of them with a time an interval
    // ahead). Any thread; takes the limiters' locks briefly.
    void FlushLines(RefusalLog::TimePoint now);
    // Monitor thread there and run flag set. Atomics only: never blocks.
    bool IsRunning() const { return m_MonitorStarted.load() && m_Run.load(); }
    // The last start of one of the executables failed (it could not be
    // spawned); the restart rule tries it again. Atomics only: never blocks.
    bool CannotStart() const;
    // Monitor threads of this app inside their body (0 or 1 while Start and
    // Stop keep their promise). Counted by the thread itself, so after Stop
    // (which joins it) its end is always seen. Atomics only: never blocks.
    int MonitorThreadsRunning() const { return m_MonitorsRunning.load(); }
    // The monitor's wait for output and its longest idle wait, MONITOR_POLL
    // unless changed here before Start. Tests make it longer than they run, so
    // that whatever waited for its end would hang.
    void SetMonitorPoll(std::chrono::milliseconds poll) { m_MonitorPoll = poll; }
    // Passes the monitor has begun over its executables since construction
    // (tests bound how often an idle monitor wakes). Atomics only: never blocks.
    std::uint64_t MonitorPasses() const { return m_MonitorPasses.load(); }

    // ---- function calls ----

    // A call instance of the function named in the program element's "Name",
    // with the values of its "Param_<name>" attributes. Throws
    // ParameterNotFoundException (no "Name"), FunctionNotDefined,
    // ParameterMissing, ParameterInvalidType (vector3 and cartesian
    // parameters) and the conversion errors ("stol", "stod", the boolean
    // text); an int64 outside the 32-bit range raises std::out_of_range "stol".
    std::shared_ptr<velkorapp::AppFunction>
    AppFunctionInstanceFromConfig(const std::shared_ptr<Configuration::Configuration>& config) const;

    // Registers a call of instance and queues its event; the result is its
    // call id (the smallest free one). The call stays wanted while the caller
    // holds instance; callback runs once under the app lock with true (done)
    // or false (aborted), never when the caller gave up the instance.
    int StartAppFunction(const std::shared_ptr<velkorapp::AppFunction>& instance, const Callback& callback);
    // The smallest id from 0 up that no call uses.
    int CreateUniqueCallId();
    // A call with this id is registered and still wanted. A registered call
    // whose caller gave up its instance is forgotten, with its queued event.
    bool IsAppFunctionRunning(int id);
    // The app reported the call done (only the low 32 bits of id count): its
    // callback runs with true when still wanted; the call and its queued event
    // are forgotten. Unknown ids change nothing.
    void FunctionIsDone(std::int64_t id);
    // Every wanted call ends with callback false, in id order; all calls and
    // their queued events are forgotten.
    void AbortRunningFunctions();

    // The call of StartAppFunction for the control cycle: only tries the app
    // lock and gives nothing, registering nothing, while another thread holds it.
    std::optional<int> TryStartAppFunction(const std::shared_ptr<velkorapp::AppFunction>& instance,
                                           const Callback& callback);

    // ---- action streams ----
    // Each open action stream of the app has an id of its own, never reused
    // in the app's lifetime. A queued event leaves the queue once every open
    // stream has written it; while no stream is open it stays. Any thread;
    // each takes the app lock briefly and waits for nothing else under it.

    // Registers a new open stream and returns its id.
    StreamId OpenStream();
    // Removes the stream from the open ones; events every remaining open
    // stream has written leave the queue.
    void CloseStream(StreamId id);
    // Open streams now; atomics only.
    int OpenStreamCount() const { return m_OpenStreamCount.load(); }
    // Copies of the queued events the stream has not written, in queue order,
    // marked as written by it; events every open stream has written leave the
    // queue. The caller writes them without the app lock.
    std::vector<velkorapp::Event> TakeUnsentEvents(StreamId id);

    // Runs visitor on the outgoing event queue under the app lock.
    void VisitEventQueue(const std::function<void(std::deque<std::unique_ptr<EventCounter>>&)>& visitor);

    // ---- UI state ----
    // The app's "ui.xml" document, its saved elements and every element in it
    // are guarded by the UI lock (recursive); every operation below takes it.
    // The document is changed in memory only, never written back.

    std::recursive_mutex& GetUiMutex() const { return m_UiMutex; }

    // An element built from the first XML element of that name (search order
    // of QueryXmlUIElements), with WARN "UI element name collision in app ..."
    // when there are several. Throws std::runtime_error "could not find app UI
    // element ..." when there is none or no document.
    UIElement GetAppUIElementFromXML(const std::string& name) const;
    // The document printed indented; "" without a (readable) document.
    std::string GetXmlUIDefinition() const;

    // Applies a change from the app or a client to its saved element and to
    // the XML elements of its name. Ignored without a log line: an empty name,
    // no document or one with an error. ERROR lines: an update with neither
    // state nor visibility, a name the document does not define (nothing is
    // saved then). Returns the state time it stored, taken in the same hold of
    // the UI lock; none when no state was stored.
    std::optional<Clock::time_point> SaveUIChange(const velkorapp::AppUIElement& update);
    // The saved element of that name, built from the document and saved on
    // first use. Throws std::runtime_error for an empty or undefined name. The
    // caller holds the UI lock while it uses the element.
    UIElement& GetCurrentUIState(const std::string& name);
    // Calls callback for every saved element in name order; the callback may
    // call the other UI operations of this app.
    void ForEachSavedUIElement(const std::function<void(const std::string&, const UIElement&)>& callback) const;

    // Appends to event the last update of every saved element that sentTimes
    // does not show as sent, and records their state times in sentTimes.
    void AddUpdatedUIElements(velkorapp::Event& event, SentTimes& sentTimes) const;
    // One element of AddUpdatedUIElements; true when its last update was appended.
    bool AddNewUpdates(const UIElement& element, SentTimes& sentTimes, velkorapp::Event& event) const;
    // Appends the current state of each saved element that action asks for
    // (request_ui_state, in order; unsaved names give nothing).
    void AddRequestedUIElements(velkorapp::Event& event, const SentTimes& sentTimes,
                                const velkorapp::AppAction& action) const;
    // One name of AddRequestedUIElements; true when it was saved and appended.
    bool AddCurrentUIState(const std::string& name, const SentTimes& sentTimes, velkorapp::Event& event) const;

private:
    // Refuses (and logs) a UI document that does not read back after printing.
    void RefuseUnprintableUi(const UiXmlState& state) const;
    // Body of the monitor thread.
    void Monitor();
    // One pass over the executables; returns when a stop is signalled.
    void MonitorPass();
    // Waits for output of a running executable and relays it; false when a stop was signalled.
    bool RelayOutput(Process& process, const std::string& name);
    // Logs what one read of fd brings; false when the descriptor reached its end (or failed).
    bool LogOutput(int fd, const std::string& name, std::string& buffer, Logging::LogLevel level) const;
    void LogOutputLine(const std::string& name, const std::string& line, Logging::LogLevel level) const;
    void StartExecutable(const std::filesystem::path& path, Process& process);
    // Logs the end of a child the monitor found ended, once per child.
    void LogEnd(const std::string& name, Process& process);
    // Sends SIGTERM to every child not yet collected (the stop actions of the monitor).
    void TerminateExecutables();
    // Sleeps until deadline (at most the monitor poll) or a stop signal.
    void IdleWait(Clock::time_point deadline) const;
    // The stop signal of the monitor's waits.
    void SignalStop() const;
    void ClearStopSignal() const;

    bool IsAppFunctionRunningLocked(int id);
    // Registers the call and queues its event (the lock is held).
    int StartAppFunctionLocked(std::unique_ptr<EventCounter> record, const std::shared_ptr<velkorapp::AppFunction>& instance,
                               const Callback& callback);
    // Drops the queued events that every open stream has written (the lock is held).
    void RemoveWrittenEventsLocked();
    // Removes the queued call event of id (the lock is held).
    void RemoveCallEventLocked(int id);

    const std::string m_Name;
    std::map<std::filesystem::path, Process> m_Executables;
    const std::string m_Directory;
    std::thread m_Monitor;
    RestartObserver m_RestartObserver; // set before Start, read by the monitor
    std::atomic<bool> m_Run{false};
    std::atomic<bool> m_SplitScreen{false};
    std::map<std::string, velkorapp::AppFunction> m_Functions;
    std::map<int, RunningAppFunction> m_RunningFunctions;
    std::deque<std::unique_ptr<EventCounter>> m_Events;
    std::mutex m_AppMutex; // running functions, event queue and open streams
    std::set<StreamId> m_OpenStreams;
    StreamId m_NextStreamId = 1;
    std::atomic<int> m_OpenStreamCount{0};
    UiXmlState m_UiXmlState;
    mutable std::recursive_mutex m_UiMutex; // UI document and saved elements
    std::map<std::string, UIElement> m_SavedElements;

    std::function<int()> m_PortProvider;
    std::mutex m_StartStopMutex; // Start and Stop; never taken by the monitor
    std::atomic<bool> m_MonitorStarted{false};
    std::atomic<int> m_MonitorsRunning{0};
    std::chrono::milliseconds m_MonitorPoll{MONITOR_POLL}; // set before Start, read by the monitor
    std::atomic<std::uint64_t> m_MonitorPasses{0};
    int m_StopEvent = -1; // eventfd, close-on-exec
    // The lines an enable/disable loop or a crash loop repeats (the monitor's
    // start, the executables' starts, stops and ends), rate-limited per app
    // and executable with their counts: INFO, and the unasked ends at WARN.
    RefusalLog m_LifeLines{Logging::INFO};
    RefusalLog m_EndLines{Logging::WARN};
};

} // namespace Velkor::Apps
