/*
 * Runs the executables of one app and keeps what they share with the controller: function calls,
 * open streams and UI elements. A monitor thread, begun by Start and joined by Stop, starts the
 * executables, relays their output and restarts them with a growing back-off. A call is built by
 * AppFunctionInstanceFromConfig and queued by StartAppFunction; the streams copy it out with
 * TakeUnsentEvents, and FunctionIsDone or an abort ends it through its callback. Calls and streams
 * are guarded by m_AppMutex, UI state by m_UiMutex, and m_StartStopMutex keeps Start and Stop
 * apart.
 */
#include "apps/App.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "apps/GrpcUtils.h"
#include "apps/SplitLines.h"
#include "apps/UIXml.h"
#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/pipe.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/ThreadName.h"

namespace Velkor::Apps {

namespace {

using ValueCase = velkorapp::AppFunction_Parameter::ValueCase;
using ParameterNotFound = Configuration::Configuration::ParameterNotFoundException;

template <typename... Args>
void LogAt(Logging::LogLevel level, const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(level, format, args...);
}

// The call id that a done report names: its low 32 bits.
int CallIdOf(std::int64_t reported)
{
    // Going through unsigned types keeps just the low half: 4294967301 becomes 5, and 4294967295
    // becomes -1, which no call has, since ids count up from 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(reported)));
}

} // namespace

// Compared exactly in FunctionFromConfig, so "Nr" is refused while "nr" passes.
const std::array<std::string, 3> App::INVALID_PARAM_NAMES = {"name", "app", "Nr"};

// ---- exceptions ----

App::ParameterInvalidName::ParameterInvalidName(const std::string& name)
    : std::invalid_argument("Parameters can not have name '" + name + "'."), m_Name(name)
{
}

// Common base of the two errors below, so that one handler can catch a missing and a wrongly typed
// parameter alike.
App::ParameterTypeError::ParameterTypeError(const std::string& message, const std::string& name, ValueCase expected)
    : std::invalid_argument(message), m_Name(name), m_Expected(expected)
{
}

App::ParameterMissing::ParameterMissing(const std::string& name, ValueCase expected)
    : ParameterTypeError("Parameter '" + name + "' is missing (expected type : '" + Utils::type_to_string(expected) +
                             "').",
                         name, expected)
{
}

App::ParameterInvalidType::ParameterInvalidType(const std::string& name, ValueCase expected)
    : ParameterTypeError("Parameter '" + name + "' has wrong type (expected type : '" +
                             Utils::type_to_string(expected) + "').",
                         name, expected)
{
}

// Only text is taken from app, so the exception may outlive it.
App::FunctionNotDefined::FunctionNotDefined(const std::string& functionName, const App& app)
    : std::invalid_argument("'" + app.GetName() + "' has no function '" + functionName + "' defined."),
      m_Name(functionName)
{
}

// ---- loading ----

std::shared_ptr<App> App::FromConfig(const std::shared_ptr<Configuration::Configuration>& config,
                                     const std::string& directory)
{
    // A bad name ends in one of three ways: a missing one leaves as ParameterNotFound, an empty
    // one gives nullptr, and one with folder parts throws std::invalid_argument. A caller has to
    // be ready for all three.
    const std::string name = config->GetParameter<std::string>("name");
    if (name.empty()) {
        Log::addError("App name must not be empty");
        return nullptr;
    }
    // The name becomes a file name (backups): no folder parts.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos)
        throw std::invalid_argument("App name \"" + name + "\" is not allowed");

    // StartExecutable runs the child inside the app's directory, where a path relative to the
    // controller's own working directory would lead elsewhere. With directory "/apps/demo",
    // "bin/run" becomes "/apps/demo/bin/run", while "/opt/run" stays as it is.
    const std::filesystem::path base = std::filesystem::absolute(directory);
    std::vector<std::string> executables;
    for (const auto& executable : config->GetSubConfig("executable")) {
        try {
            const std::filesystem::path path = executable->GetParameter<std::string>("path");
            executables.push_back(path.has_root_directory() ? path.string() : (base / path).string());
        } catch (const ParameterNotFound& e) {
            LogAt(Logging::ERROR, "Error while loading executable for app \"%s\" (\"%s\"): %s", name, directory,
                  e.what());
            Log::addError("Skipping this executable");
        }
    }

    std::vector<velkorapp::AppFunction> functions;
    // A function that lacks a required entry is left out and the others stay. A forbidden
    // parameter name is not caught here: ParameterInvalidName ends the loading of the whole app.
    for (const auto& function : config->GetSubConfig("function")) {
        try {
            functions.push_back(FunctionFromConfig(function));
        } catch (const ParameterNotFound& e) {
            LogAt(Logging::ERROR, "Error while loading function from app \"%s\" (\"%s\"): %s", name, directory,
                  e.what());
        }
    }
    return std::make_shared<App>(name, executables, std::move(functions), directory, UiXmlState{});
}

velkorapp::AppFunction App::FunctionFromConfig(const std::shared_ptr<Configuration::Configuration>& config)
{
    velkorapp::AppFunction definition;
    definition.set_name(config->GetParameter<std::string>("name"));
    const Configuration::Configuration::Parameters& attributes = config->GetParameters();
    if (const auto label = attributes.find("label"); label != attributes.end())
        definition.set_label(label->second);
    if (const auto hint = attributes.find("ui_hint"); hint != attributes.end())
        definition.set_ui_hint(hint->second);

    for (const auto& element : config->GetSubConfig("parameter")) {
        const std::string type = element->GetParameter<std::string>("type");
        const std::string name = element->GetParameter<std::string>("name");
        if (std::find(INVALID_PARAM_NAMES.begin(), INVALID_PARAM_NAMES.end(), name) != INVALID_PARAM_NAMES.end())
            throw ParameterInvalidName(name);

        velkorapp::AppFunction_Parameter parameter;
        parameter.set_name(name);
        if (type == "bool") {
            // The value is a placeholder. Setting it selects the case of the oneof, and that case
            // is how the declared type is stored; AppFunctionInstanceFromConfig reads it back with
            // value_case().
            parameter.set_bool_value(false);
        } else if (type == "int64") {
            parameter.set_int64_value(0);
        } else if (type == "double") {
            parameter.set_double_value(0.0);
        } else if (type == "string") {
            parameter.set_string_value("");
        } else if (type == "vector3") {
            // For message types the mutable access alone selects the case. Such a parameter can be
            // declared, but AppFunctionInstanceFromConfig refuses to build a call that has one.
            parameter.mutable_vector3_value();
        } else if (type == "cartesian") {
            parameter.mutable_cartesian_value();
        } else {
            LogAt(Logging::ERROR,
                  "Error while loading app function from config: unknown type \"%s\" of parameter \"%s\" of "
                  "function \"%s\"",
                  type, name, definition.name());
            // Drops this parameter and keeps the function, which can then be called without it.
            continue;
        }
        *definition.add_parameters() = std::move(parameter);
    }
    return definition;
}

App::App(std::string name, const std::vector<std::string>& executables, std::vector<velkorapp::AppFunction> functions,
         std::string directory, UiXmlState uiXmlState)
    : m_Name(std::move(name)), m_Directory(std::move(directory)), m_UiXmlState(std::move(uiXmlState))
{
    // Needs no lock, as no other thread can know this object yet.
    RefuseUnprintableUi(m_UiXmlState);
    for (velkorapp::AppFunction& function : functions) {
        // The name is copied out before function is moved from. Of two functions with the same
        // name the first is kept, because try_emplace leaves an existing entry alone.
        std::string key = function.name();
        m_Functions.try_emplace(std::move(key), std::move(function));
    }
    // Process holds atomics and cannot be moved, so it is built in place. A path listed twice
    // gives one process.
    for (const std::string& path : executables)
        m_Executables.try_emplace(std::filesystem::path(path));
    // The event stays readable from SignalStop until ClearStopSignal, so a stop signalled just
    // before a poll begins still ends that poll. Non-blocking mode lets a clear return at once
    // when nothing was signalled.
    m_StopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_StopEvent < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

App::~App()
{
    // The monitor uses the members and the stop event, so it has to end before either goes; the
    // descriptor is therefore closed last.
    Stop();
    // What the limiters still count is said now.
    try {
        FlushLines(RefusalLog::Clock::now() + RefusalLog::INTERVAL);
    } catch (...) {
    }
    ::close(m_StopEvent);
}

// Ends a child that still runs: ask, wait up to TERMINATE_GRACE_SECONDS, then kill and wait
// without limit so that it is reaped. TerminateExecutables asks without waiting, so destroying an
// app can take the grace time for each executable in turn.
App::Process::~Process()
{
    try {
        // A pid of 0 means that the handle has no child, and a true poll() that the child has
        // ended; neither leaves anything to do.
        if (popen.pid == 0 || popen.poll())
            return;
        // When TerminateExecutables has already asked, the request is not repeated; the grace time
        // still counts from here.
        if (!terminateSent)
            popen.terminate();
        try {
            popen.wait(TERMINATE_GRACE_SECONDS);
        } catch (const subprocess::TimeoutExpired&) {
            popen.kill();
            popen.wait();
        }
    } catch (...) {
        // Destruction goes on; the handle's own destructor reaps what is left.
    }
}

// Takes no lock although the monitor may be running: the entries are made in the constructor, and
// started is atomic.
std::vector<App::ExecutableState> App::GetExecutableStates() const
{
    std::vector<ExecutableState> states;
    states.reserve(m_Executables.size());
    for (const auto& [path, process] : m_Executables)
        states.push_back({path.string(), process.started.load()});
    return states;
}

// Tells whether the latest start attempt of at least one executable threw. An attempt that
// succeeds clears the flag; an executable that starts and then ends at once does not set it.
bool App::CannotStart() const
{
    return std::any_of(m_Executables.begin(), m_Executables.end(),
                       [](const auto& executable) { return executable.second.startFailed.load(); });
}

// Read from disk at each call rather than kept from loading, so later edits show up. A status
// other than Ok becomes an exception, never a partial text.
std::string App::GetConfigurationXml() const
{
    const std::string path = (std::filesystem::path(m_Directory) / CONFIG_FILE_NAME).string();
    std::string content;
    if (Filesystem::ReadRegularFile(path, content, Filesystem::MAX_READ_FILE_BYTES, Filesystem::Links::Refuse) !=
        Filesystem::ReadStatus::Ok)
        throw std::runtime_error("Could not read app configuration file \"" + path + "\"");
    return content;
}

// ---- supervision ----

App::RestartStep App::ApplyRestartRule(std::uint32_t counter, Clock::time_point lastStart, Clock::time_point now)
{
    // 2^n; beyond the double range it is infinite, which the comparisons take as it is.
    const double power = std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(counter, 4096)));
    // The back-off is 500 ms times 2^n, at most 30 s, here in nanoseconds: n = 1 gives 1 s, n = 3
    // gives 4 s, and n = 6 would give 32 s and is cut to 30 s.
    const double backoffNs = std::min(500.0 * power, 30000.0) * 1e6;
    const double elapsedNs = std::chrono::duration<double, std::nano>(now - lastStart).count();
    // With a counter of 3 the back-off is 4 s and the limit for a quick end 8 s. If 2 s have
    // passed since the last start, the restart waits; after 5 s it happens now and the counter
    // goes to 4; after 10 s it happens now and the counter falls to 2.
    if (counter == 0 || elapsedNs > backoffNs) {
        std::uint32_t next = counter;
        // The counter stops at its largest value, because wrapping round to 0 would switch the
        // back-off off.
        if (elapsedNs < power * 1e9)
            next = counter == UINT32_MAX ? counter : counter + 1;
        else if (counter > 0)
            next = counter - 1;
        return {true, next, now};
    }
    const auto backoff =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(backoffNs));
    // The test above wants more than the back-off, so at exactly that time it would still say no;
    // one clock tick later it says yes.
    return {false, counter, lastStart + backoff + Clock::duration(1)};
}

void App::Start()
{
    std::lock_guard lock(m_StartStopMutex);
    // A second Start while the app runs changes nothing.
    if (m_Run.exchange(true))
        return;
    // Assigning to a std::thread that is still joinable would end the program, so a monitor that
    // has finished but was never joined is joined first.
    if (m_Monitor.joinable())
        m_Monitor.join();
    // A signal left by the last Stop would cut short each wait of the new monitor, so it is
    // cleared before that thread exists.
    ClearStopSignal();
    // A start that fails is logged once per start of the app, the monitor
    // not running now; the back-off begins afresh, so that the first pass
    // starts every executable.
    for (auto& [path, process] : m_Executables) {
        process.startFailureLogged = false;
        process.restartCounter = 0;
        // At the clock's zero point the last start lies far back, so the first start normally
        // leaves the counter at 0 instead of counting as a quick restart.
        process.lastStart = {};
    }
    try {
        m_Monitor = std::thread([this] { Monitor(); });
    } catch (...) {
        // With no thread running the flag must go down again, or a later Start would return early
        // and do nothing.
        m_Run.store(false);
        throw;
    }
    m_MonitorStarted.store(true);
}

// Must not be called from the monitor thread, which would then join itself; the restart observer
// and the callbacks of aborted calls run there. On return the executables have been asked to end
// but may still be running.
void App::Stop()
{
    std::lock_guard lock(m_StartStopMutex);
    // The flag goes down before the signal, so that a monitor woken by the event finds it false at
    // its next loop test.
    m_Run.store(false);
    SignalStop();
    if (m_Monitor.joinable())
        m_Monitor.join();
    m_MonitorStarted.store(false);
    // Comes after the join, when the monitor no longer uses the limiters.
    FlushLines(RefusalLog::Clock::now());
}

void App::FlushLines(RefusalLog::TimePoint now)
{
    m_LifeLines.Flush(now);
    m_EndLines.Flush(now);
}

void App::Monitor()
{
    SetThreadName(ThreadNames::APP_MONITOR);
    ++m_MonitorsRunning;
    // An exception that left the thread function would end the whole program, so even this log
    // line is guarded.
    try {
        if (m_LifeLines.Admit("monitor starts", m_Name, true))
            LogAt(Logging::INFO, "Started monitor thread for App \"%s\".", m_Name);
    } catch (...) {
    }
    while (m_Run.load()) {
        ++m_MonitorPasses;
        try {
            FlushLines(RefusalLog::Clock::now());
            MonitorPass();
        } catch (const std::exception& e) {
            LogAt(Logging::ERROR, "AppManager: Error in the monitor of app \"%s\": %s", m_Name, e.what());
            // Keeps an error that returns at each pass from filling the log in a tight loop; a
            // stop still cuts the wait short.
            IdleWait(Clock::now() + m_MonitorPoll);
        } catch (...) {
            LogAt(Logging::ERROR, "AppManager: Error in the monitor of app \"%s\"", m_Name);
            IdleWait(Clock::now() + m_MonitorPoll);
        }
    }
    // Done on this thread after the last pass, so no executable can be started once it has been
    // told to end.
    TerminateExecutables();
    --m_MonitorsRunning;
}

// Looks once at the app's executables. One that runs has its output relayed, which may wait up to
// m_MonitorPoll; for one that does not, the end is logged, open calls are aborted and the restart
// rule decides between starting now and waiting.
void App::MonitorPass()
{
    // Whether this pass waited for output or started something; otherwise the
    // monitor sleeps until the next due restart.
    bool busy = false;
    Clock::time_point nextDue = Clock::time_point::max();
    for (auto& [path, process] : m_Executables) {
        const std::string name = path.filename().string();
        try {
            if (process.popen.pid != 0 && !process.popen.poll()) {
                process.started.store(true);
                // With both pipes closed there is nothing to wait for here; the executable still
                // counts as running, and IdleWait paces the next look at it.
                if (process.popen.cout != -1 || process.popen.cerr != -1) {
                    busy = true;
                    // False means that a stop was signalled, so the remaining executables are not
                    // waited for.
                    if (!RelayOutput(process, name))
                        return;
                }
            } else {
                process.started.store(false);
                LogEnd(name, process);
                // Calls belong to the app and not to one executable, so the end of any executable
                // aborts them all. This is repeated at each pass while it is down, which also
                // reaches calls queued in the meantime.
                AbortRunningFunctions();
                const Clock::time_point now = Clock::now();
                const RestartStep step = ApplyRestartRule(process.restartCounter, process.lastStart, now);
                if (step.startNow) {
                    // The observer gets the counter and last start that the rule decided on; both
                    // are overwritten right after.
                    if (m_RestartObserver)
                        m_RestartObserver(name, {process.restartCounter, process.lastStart, now});
                    // Stored before the attempt, so that a start that throws counts as well. An
                    // executable that fails at once is retried immediately, then after about 1, 2,
                    // 4, 8 and 16 s, and from then on every 30 s.
                    process.restartCounter = step.counter;
                    process.lastStart = now;
                    busy = true;
                    try {
                        StartExecutable(path, process);
                    } catch (const std::exception& e) {
                        // Retried by the restart rule; said once, not at every retry.
                        process.startFailed.store(true);
                        process.started.store(false);
                        if (!process.startFailureLogged) {
                            process.startFailureLogged = true;
                            LogAt(Logging::ERROR, "Error with executable \"%s\" of app \"%s\": %s", name, m_Name,
                                  e.what());
                        }
                        continue;
                    }
                    process.startFailed.store(false);
                    process.startFailureLogged = false;
                } else {
                    // The earliest of the pending restarts limits the idle wait at the end of the
                    // pass.
                    nextDue = std::min(nextDue, step.due);
                }
            }
        } catch (const std::exception& e) {
            LogAt(Logging::ERROR, "Error with executable \"%s\" of app \"%s\": %s", name, m_Name, e.what());
            process.started.store(false);
            continue;
        }
        sched_yield();
    }
    if (!busy)
        IdleWait(nextDue);
}

// Waits up to m_MonitorPoll for output or a stop and reads at most one chunk from each pipe. False
// is returned only for a stop; a failed poll returns true, so the pass goes on.
bool App::RelayOutput(Process& process, const std::string& name)
{
    pollfd fds[3];
    nfds_t count = 0;
    // A closed pipe takes no place in fds, so positions shift: with cout closed, cerr is at 0 and
    // the stop event at 1. An index of -1 marks a pipe that is not polled.
    int outIndex = -1;
    int errIndex = -1;
    if (process.popen.cout != -1) {
        outIndex = static_cast<int>(count);
        fds[count++] = {process.popen.cout, POLLIN, 0};
    }
    if (process.popen.cerr != -1) {
        errIndex = static_cast<int>(count);
        fds[count++] = {process.popen.cerr, POLLIN, 0};
    }
    const nfds_t stopIndex = count;
    fds[count++] = {m_StopEvent, POLLIN, 0};

    if (::poll(fds, count, static_cast<int>(m_MonitorPoll.count())) < 0) {
        const int error = errno;
        if (error != EINTR)
            LogAt(Logging::ERROR, "AppManager: poll failed: %s", std::generic_category().message(error));
        return true;
    }
    // At the end of a pipe (or on a read error) its descriptor is closed and polled no more.
    if (outIndex >= 0 && fds[outIndex].revents != 0 &&
        !LogOutput(process.popen.cout, name, process.outputBuffer, Logging::APP_INFO)) {
        // The condition takes any event and not just POLLIN, because a pipe whose far end has
        // closed may report a hang-up alone. Setting -1 afterwards matters, since the system may
        // give the same descriptor number to something else.
        subprocess::pipe_close(process.popen.cout);
        process.popen.cout = -1;
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0 &&
        !LogOutput(process.popen.cerr, name, process.errorBuffer, Logging::APP_ERROR)) {
        subprocess::pipe_close(process.popen.cerr);
        process.popen.cerr = -1;
    }
    return fds[stopIndex].revents == 0;
}

// Logs the complete lines of one chunk and leaves the unfinished rest in buffer for the next call.
// False tells RelayOutput to close the pipe.
bool App::LogOutput(int fd, const std::string& name, std::string& buffer, Logging::LogLevel level) const
{
    char chunk[OUTPUT_CHUNK];
    const int count = subprocess::pipe_read(fd, chunk, OUTPUT_CHUNK);
    // An interrupted read, or one that finds no data yet, is not the end of the pipe, so it is
    // kept open.
    if (count < 0)
        return errno == EINTR || errno == EAGAIN;
    if (count == 0)
        return false;
    SplitText split = splitLines(std::string_view(chunk, static_cast<std::size_t>(count)));
    for (std::string& line : split.lines) {
        // The first line of a chunk completes what the last read left over: with "Hel" in buffer,
        // the chunk "lo\nWor" gives the line "Hello", and "Wor" is kept.
        if (!buffer.empty()) {
            line.insert(0, buffer);
            buffer.clear();
        }
        if (!line.empty())
            LogOutputLine(name, line, level);
    }
    buffer += split.rest;
    // A line without end is logged in pieces rather than collected without bound.
    while (buffer.size() >= MAX_OUTPUT_LINE) {
        LogOutputLine(name, buffer.substr(0, MAX_OUTPUT_LINE), level);
        buffer.erase(0, MAX_OUTPUT_LINE);
    }
    return true;
}

void App::LogOutputLine(const std::string& name, const std::string& line, Logging::LogLevel level) const
{
    // If MAX_OUTPUT_LINE were 4, "abcdefghij" would be logged as "abcd", "efgh" and "ij".
    for (std::size_t start = 0; start < line.size(); start += MAX_OUTPUT_LINE)
        LogAt(level, "[app: \"%s\" exec: \"%s\"]: %s", m_Name, name, line.substr(start, MAX_OUTPUT_LINE));
}

void App::StartExecutable(const std::filesystem::path& path, Process& process)
{
    // Asked for at each start, so a restarted executable gets the port in use now. Without a
    // provider, or with a port of 0 or less, the default is taken.
    const int port = m_PortProvider ? m_PortProvider() : -1;
    const std::string address = "localhost:" + std::to_string(port > 0 ? port : DEFAULT_SERVICE_PORT);
    std::vector<std::string> command;
    // The option -u turns off Python's output buffering; through a pipe, lines would otherwise
    // arrive late and in blocks. The extension must be ".py" exactly, anything else is run
    // directly.
    if (path.extension() == ".py")
        command = {"python3", "-u", path.string(), address};
    else
        command = {path.string(), address};

    subprocess::RunOptions options;
    options.cin = subprocess::PipeOption::close;
    options.cout = subprocess::PipeOption::pipe;
    options.cerr = subprocess::PipeOption::pipe;
    options.cwd = m_Directory;
    // If Popen throws, the old handle and endLogged stay as they are, so an end already logged is
    // not logged again at each failed retry.
    process.popen = subprocess::Popen(command, options);
    process.terminateSent = false;
    process.endLogged = false;
    const std::string name = path.filename().string();
    if (m_LifeLines.Admit("starts of executable \"" + name + "\"", m_Name, true))
        LogAt(Logging::INFO, "Started executable \"%s\" of app \"%s\".", name, m_Name);
}

// Called at each pass while the executable is down, but reports an end once. It relies on the
// poll() in MonitorPass having found the end, which is what fills returncode.
void App::LogEnd(const std::string& name, Process& process)
{
    if (process.popen.pid == 0 || process.endLogged)
        return;
    // Set before the line is written, so that an error while logging does not bring the same end
    // up again.
    process.endLogged = true;
    const int code = process.popen.returncode;
    std::string how;
    // A negative code is a signal number with its sign turned: -9 reads "by signal 9" and 3 reads
    // "with exit status 3".
    if (code >= 0) {
        how = "with exit status " + std::to_string(code);
    } else {
        const char* text = ::strsignal(-code);
        how = "by signal " + std::to_string(-code) + (text != nullptr ? " (" + std::string(text) + ")" : std::string());
    }
    // An end the stop asked for is ordinary; any other is worth a warning.
    const std::string kind = "ends of executable \"" + name + "\"";
    // Both branches use the same kind, so separate limiters keep ordinary ends from counting
    // against the warnings.
    if (process.terminateSent) {
        if (m_LifeLines.Admit(kind, m_Name, true))
            LogAt(Logging::INFO, "Executable \"%s\" of app \"%s\" ended %s after it was stopped.", name, m_Name, how);
    } else if (m_EndLines.Admit(kind, m_Name, true)) {
        LogAt(Logging::WARN, "Executable \"%s\" of app \"%s\" ended %s.", name, m_Name, how);
    }
}

void App::TerminateExecutables()
{
    for (auto& [path, process] : m_Executables) {
        if (process.popen.pid == 0)
            continue;
        // A log line that fails must not keep the executable from being asked to end.
        try {
            const std::string name = path.filename().string();
            if (m_LifeLines.Admit("stops of executable \"" + name + "\"", m_Name, true))
                LogAt(Logging::INFO, "Stopping executable \"%s\" of app \"%s\".", name, m_Name);
        } catch (...) {
        }
        process.started.store(false);
        // The flag is read in two places: LogEnd then treats the end as wanted, and the destructor
        // of Process does not ask again.
        if (process.popen.terminate())
            process.terminateSent = true;
    }
}

void App::IdleWait(Clock::time_point deadline) const
{
    const Clock::time_point now = Clock::now();
    // The cap of one m_MonitorPoll lets the monitor notice an executable that ends meanwhile, and
    // it keeps time_point::max(), which stands for no pending restart, out of the conversion to
    // int. A deadline already past gives 0 below, since a negative time would make poll wait
    // without end.
    const Clock::time_point limit = std::min(deadline, now + m_MonitorPoll);
    // Rounded up, so that a due restart is never woken for too early.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit - now, Clock::duration::zero()));
    // The event is watched but not read, so it stays set for later waits until Start clears it.
    pollfd stop{m_StopEvent, POLLIN, 0};
    ::poll(&stop, 1, static_cast<int>(wait.count()));
}

void App::SignalStop() const
{
    // An eventfd takes a value of 8 bytes and adds it to its counter, so several stops in a row
    // simply leave it readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_StopEvent, &one, sizeof one);
}

void App::ClearStopSignal() const
{
    std::uint64_t value = 0;
    // One read sets the counter back to 0, however many stops were signalled.
    [[maybe_unused]] const ssize_t read = ::read(m_StopEvent, &value, sizeof value);
}

// ---- function calls ----

namespace {

// "Parameter '<name>' value "<text>" <what>", the text cut to a readable length.
std::string ParameterValueText(const std::string& name, const std::string& text, const char* what)
{
    constexpr std::size_t kShown = 40;
    // A text of 40 bytes is shown whole, one of 41 as its first 40 and "...".
    const std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
    return "Parameter '" + name + "' value \"" + shown + "\" " + what;
}

} // namespace

// Copies the stored definition and fills in the values of one call, reading parameter "speed" from
// "Param_speed". The caller has to keep the returned instance alive: once it is gone, the call
// counts as given up and its callback is not run.
std::shared_ptr<velkorapp::AppFunction>
App::AppFunctionInstanceFromConfig(const std::shared_ptr<Configuration::Configuration>& config) const
{
    const std::string functionName = config->GetParameter<std::string>("Name");
    const auto definition = m_Functions.find(functionName);
    if (definition == m_Functions.end())
        throw FunctionNotDefined(functionName, *this);

    auto instance = std::make_shared<velkorapp::AppFunction>(definition->second);
    const Configuration::Configuration::Parameters& values = config->GetParameters();
    for (velkorapp::AppFunction_Parameter& parameter : *instance->mutable_parameters()) {
        // The case set when the definition was loaded is the declared type. Types other than these
        // four are refused even when a value is given.
        const ValueCase type = parameter.value_case();
        if (type != velkorapp::AppFunction_Parameter::kBoolValue &&
            type != velkorapp::AppFunction_Parameter::kInt64Value &&
            type != velkorapp::AppFunction_Parameter::kDoubleValue &&
            type != velkorapp::AppFunction_Parameter::kStringValue)
            throw ParameterInvalidType(parameter.name(), type);
        // The loop follows the definition, so a value is required for each declared parameter,
        // while a "Param_" entry that the function does not declare goes unnoticed.
        const auto value = values.find("Param_" + parameter.name());
        if (value == values.end())
            throw ParameterMissing(parameter.name(), type);
        const std::string& text = value->second;
        switch (type) {
        case velkorapp::AppFunction_Parameter::kBoolValue:
            parameter.set_bool_value(Configuration::FromString<bool>(text));
            break;
        case velkorapp::AppFunction_Parameter::kInt64Value: {
            // Program values are 32-bit, whatever the width of long here.
            std::int32_t number = 0;
            // Overflow and bad text are told apart: "3000000000" throws std::out_of_range, "abc"
            // throws std::invalid_argument.
            switch (StringUtils::ReadInteger(text, number)) {
            case StringUtils::IntegerRead::Read: break;
            case StringUtils::IntegerRead::OutOfRange:
                throw std::out_of_range(ParameterValueText(parameter.name(), text, "is outside the 32-bit range"));
            default: throw std::invalid_argument(ParameterValueText(parameter.name(), text, "is not a whole number"));
            }
            parameter.set_int64_value(number);
            break;
        }
        case velkorapp::AppFunction_Parameter::kDoubleValue:
            // The exceptions are replaced by ones of the same type whose text names the parameter
            // and quotes its value.
            try {
                parameter.set_double_value(Configuration::FromString<double>(text));
            } catch (const std::out_of_range&) {
                throw std::out_of_range(ParameterValueText(parameter.name(), text, "is outside the range of a double"));
            } catch (const std::invalid_argument&) {
                throw std::invalid_argument(ParameterValueText(parameter.name(), text, "is not a number"));
            }
            break;
        // Only kStringValue gets here, as the check at the top of the loop has refused the other
        // types; the text is taken unchanged.
        default:
            parameter.set_string_value(text);
            break;
        }
    }
    return instance;
}

namespace {

// The queued event of a call of instance; its call id is set on registration.
std::unique_ptr<App::EventCounter> CallRecord(const std::shared_ptr<velkorapp::AppFunction>& instance,
                                              const App::Callback& callback)
{
    // Runs before the app lock is taken, so copying the message holds up nobody and refused
    // arguments leave nothing registered.
    if (!instance || !callback)
        throw std::invalid_argument("An app function call needs an instance and a callback");
    auto record = std::make_unique<App::EventCounter>();
    *record->event.mutable_function() = *instance;
    return record;
}

} // namespace

int App::StartAppFunction(const std::shared_ptr<velkorapp::AppFunction>& instance, const Callback& callback)
{
    std::unique_ptr<EventCounter> record = CallRecord(instance, callback);
    // Chosen and registered in one hold: two callers never get the same id.
    std::lock_guard lock(m_AppMutex);
    return StartAppFunctionLocked(std::move(record), instance, callback);
}

std::optional<int> App::TryStartAppFunction(const std::shared_ptr<velkorapp::AppFunction>& instance,
                                            const Callback& callback)
{
    std::unique_ptr<EventCounter> record = CallRecord(instance, callback);
    // An empty result means only that the lock was busy: nothing was registered, and the caller
    // can try again later.
    std::unique_lock lock(m_AppMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return std::nullopt;
    return StartAppFunctionLocked(std::move(record), instance, callback);
}

int App::StartAppFunctionLocked(std::unique_ptr<EventCounter> record,
                                const std::shared_ptr<velkorapp::AppFunction>& instance, const Callback& callback)
{
    // Takes the lowest free id: with 0, 1 and 3 running, the new call gets 2. The test also clears
    // calls whose instance is gone, so their ids become free here.
    int id = 0;
    while (IsAppFunctionRunningLocked(id))
        ++id;
    // The id goes into the queued copy and not into instance, so the caller learns it from the
    // return value.
    record->event.mutable_function()->set_call_id(id);
    m_RunningFunctions.try_emplace(id, RunningAppFunction{instance, callback});
    m_Events.push_back(std::move(record));
    return id;
}

// The id is not reserved, so it is free only at the moment of asking. StartAppFunction does not
// use this method; it picks its id in the same hold that registers it.
int App::CreateUniqueCallId()
{
    std::lock_guard lock(m_AppMutex);
    int id = 0;
    while (IsAppFunctionRunningLocked(id))
        ++id;
    return id;
}

bool App::IsAppFunctionRunning(int id)
{
    std::lock_guard lock(m_AppMutex);
    return IsAppFunctionRunningLocked(id);
}

// Asking can change the state: a call whose instance has been dropped is erased together with its
// queued event, without running its callback. m_AppMutex must be held.
bool App::IsAppFunctionRunningLocked(int id)
{
    const auto call = m_RunningFunctions.find(id);
    if (call == m_RunningFunctions.end())
        return false;
    if (!call->second.function.expired())
        return true;
    m_RunningFunctions.erase(call);
    RemoveCallEventLocked(id);
    return false;
}

void App::FunctionIsDone(std::int64_t reported)
{
    const int id = CallIdOf(reported);
    std::lock_guard lock(m_AppMutex);
    const auto found = m_RunningFunctions.find(id);
    // A report for a call that is unknown, already done or aborted is ignored.
    if (found == m_RunningFunctions.end())
        return;
    // Taken out of the map before the callback runs, so the call already counts as ended. The
    // callback runs with m_AppMutex held; the app's other calls and streams wait until it returns.
    const RunningAppFunction call = std::move(found->second);
    m_RunningFunctions.erase(found);
    RemoveCallEventLocked(id);
    if (!call.function.expired())
        call.callback(true);
}

void App::AbortRunningFunctions()
{
    std::lock_guard lock(m_AppMutex);
    std::map<int, RunningAppFunction> calls;
    // After the swap the loop runs over a map of its own, and the calls already count as ended
    // while their callbacks run.
    calls.swap(m_RunningFunctions);
    for (const auto& [id, call] : calls) {
        RemoveCallEventLocked(id);
        if (call.function.expired())
            continue;
        // A callback that throws must not keep the remaining calls from being told of the abort.
        try {
            call.callback(false);
        } catch (const std::exception& e) {
            LogAt(Logging::ERROR, "AppManager: Error in the abort of a call of app \"%s\": %s", m_Name, e.what());
        }
    }
}

// Removes the event even if some streams have not had it, as an ended call must not be started any
// more. Ids are reused, so an event left behind could also be mistaken for a later call.
void App::RemoveCallEventLocked(int id)
{
    std::erase_if(m_Events, [id](const std::unique_ptr<EventCounter>& record) {
        return record->event.has_function() && record->event.function().call_id() == static_cast<std::int64_t>(id);
    });
}

// ---- action streams ----

App::StreamId App::OpenStream()
{
    std::lock_guard lock(m_AppMutex);
    // Stream ids only count up, so a new stream is never taken for a closed one in the sentTo set
    // of an event.
    const StreamId id = m_NextStreamId++;
    m_OpenStreams.insert(id);
    m_OpenStreamCount.store(static_cast<int>(m_OpenStreams.size()));
    return id;
}

void App::CloseStream(StreamId id)
{
    std::lock_guard lock(m_AppMutex);
    m_OpenStreams.erase(id);
    m_OpenStreamCount.store(static_cast<int>(m_OpenStreams.size()));
    // The closed stream may have been the last one an event was waiting for: sent to stream 1 but
    // not to 2, it can go once 2 closes.
    RemoveWrittenEventsLocked();
}

// Marks events as sent to this stream when they are copied out, before they are written; insert
// reports true just the first time, so a stream gets an event once.
std::vector<velkorapp::Event> App::TakeUnsentEvents(StreamId id)
{
    std::vector<velkorapp::Event> events;
    std::lock_guard lock(m_AppMutex);
    for (const std::unique_ptr<EventCounter>& record : m_Events)
        if (record->sentTo.insert(id).second)
            events.push_back(record->event);
    RemoveWrittenEventsLocked();
    return events;
}

void App::RemoveWrittenEventsLocked()
{
    // An empty set is contained in any set, so without this test the queue would be emptied while
    // no stream is open, and calls made before the app connects would be lost.
    if (m_OpenStreams.empty())
        return;
    // An event sent to streams 1, 2 and 3 goes when 2 and 3 are open; one sent to 2 alone stays.
    // std::includes needs sorted ranges, so both containers must stay ordered.
    std::erase_if(m_Events, [this](const std::unique_ptr<EventCounter>& record) {
        return std::includes(record->sentTo.begin(), record->sentTo.end(), m_OpenStreams.begin(),
                             m_OpenStreams.end());
    });
}

// The visitor works on the live queue under the app lock and must not keep references to it after
// it returns.
void App::VisitEventQueue(const std::function<void(std::deque<std::unique_ptr<EventCounter>>&)>& visitor)
{
    std::lock_guard lock(m_AppMutex);
    visitor(m_Events);
}

// ---- UI state ----

void App::SetUiXmlState(UiXmlState state)
{
    // Checked before the lock is taken, as only the caller's state is looked at. Elements already
    // saved are not read again from the new document.
    RefuseUnprintableUi(state);
    std::lock_guard lock(m_UiMutex);
    m_UiXmlState = std::move(state);
}

void App::RefuseUnprintableUi(const UiXmlState& state) const
{
    if (state.document && RefuseUnprintableDocument(*state.document))
        LogAt(Logging::ERROR, "UI definition \"%s\" of app \"%s\" does not read back after printing, not used",
              state.path, m_Name);
}

UIElement App::GetAppUIElementFromXML(const std::string& name) const
{
    std::lock_guard lock(m_UiMutex);
    const std::shared_ptr<tinyxml2::XMLDocument> doc = m_UiXmlState.document;
    const std::deque<tinyxml2::XMLElement*> found =
        doc ? QueryXmlUIElements(doc, name) : std::deque<tinyxml2::XMLElement*>{};
    // Having no UI definition at all ends here too. If several elements share the name, the first
    // one found is used and a warning logged.
    if (found.empty())
        throw std::runtime_error("could not find app UI element \"" + name + "\" in XML UI definition of app \"" +
                                 m_Name + "\"");
    if (found.size() > 1)
        LogAt(Logging::WARN, "UI element name collision in app \"%s\", element name \"%s\"", m_Name, name);
    return UIElement(*found.front());
}

std::string App::GetXmlUIDefinition() const
{
    std::lock_guard lock(m_UiMutex);
    const std::shared_ptr<tinyxml2::XMLDocument> doc = m_UiXmlState.document;
    if (!doc || doc->Error())
        return {};
    // Without a file the printer collects the text in its own memory, and false asks for line
    // breaks and indents. The text is copied into the result before the printer goes.
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc->Print(&printer);
    return printer.CStr();
}

// Returns the time under which a state was stored, for the calling stream to note as already known
// to the app. An empty result covers a refused or failed update and also a change that carries no
// state, such as visibility alone.
std::optional<App::Clock::time_point> App::SaveUIChange(const velkorapp::AppUIElement& update)
{
    const std::string& name = update.element_name();
    if (name.empty())
        return std::nullopt;
    std::lock_guard lock(m_UiMutex);
    const std::shared_ptr<tinyxml2::XMLDocument> doc = m_UiXmlState.document;
    if (!doc || doc->Error())
        return std::nullopt;
    if (!UIElement::HasState(update) && !update.has_is_visible()) {
        LogAt(Logging::ERROR, "Received empty ui change (element \"%s\")!  app: \"%s\"", name, m_Name);
        return std::nullopt;
    }
    try {
        UIElement& element = GetCurrentUIState(name);
        // Worked out before ApplyUpdate, which may alter the element that is tested.
        const bool storesState = UIElement::HasState(update) && UIElement::HasState(element.GetCurrentState());
        const bool accepted = element.ApplyUpdate(update);
        // The document is updated as well as the saved element, so that GetXmlUIDefinition keeps
        // up with the changes.
        element.ApplyUpdateToXml(update, *doc, QueryXmlUIElements(doc, name), accepted);
        if (storesState && accepted)
            return element.GetStateTime();
    } catch (const std::exception&) {
        LogAt(Logging::ERROR, "Could not update UI element \"%s\" for app \"%s\"", name, m_Name);
    }
    return std::nullopt;
}

// Reads an element from the XML at its first use and returns the saved one from then on. The lock
// ends with the call, so whoever goes on using the reference has to hold m_UiMutex, as
// SaveUIChange does.
UIElement& App::GetCurrentUIState(const std::string& name)
{
    if (name.empty())
        throw std::runtime_error("empty app UI element name");
    // SaveUIChange arrives here with this mutex held, and GetAppUIElementFromXML takes it once
    // more, so it has to stay recursive.
    std::lock_guard lock(m_UiMutex);
    if (const auto saved = m_SavedElements.find(name); saved != m_SavedElements.end())
        return saved->second;
    return m_SavedElements.emplace(name, GetAppUIElementFromXML(name)).first->second;
}

void App::ForEachSavedUIElement(const std::function<void(const std::string&, const UIElement&)>& callback) const
{
    std::lock_guard lock(m_UiMutex);
    for (const auto& [name, element] : m_SavedElements)
        callback(name, element);
}

void App::AddUpdatedUIElements(velkorapp::Event& event, SentTimes& sentTimes) const
{
    // One hold for the whole loop, so the event shows the elements as they were at one moment.
    // sentTimes belongs to the calling stream, which guards it with its own lock.
    std::lock_guard lock(m_UiMutex);
    for (const auto& [name, element] : m_SavedElements)
        AddNewUpdates(element, sentTimes, event);
}

bool App::AddNewUpdates(const UIElement& element, SentTimes& sentTimes, velkorapp::Event& event) const
{
    std::lock_guard lock(m_UiMutex);
    const std::string& name = element.GetCurrentState().element_name();
    if (name.empty() || !element.HasLastUpdate())
        return false;
    // A stream with no entry for this name gets the last update, which is how a new stream catches
    // up. With an entry of time 5, a state of time 5 is skipped and one of time 8 goes out.
    const auto sent = sentTimes.find(name);
    if (sent != sentTimes.end() && sent->second >= element.GetStateTime())
        return false;
    *event.add_ui_updates() = element.GetLastUpdate();
    // Notes the time of the state and not the present time, so a change that follows is newer than
    // the entry and is not skipped.
    sentTimes[name] = element.GetStateTime();
    return true;
}

void App::AddRequestedUIElements(velkorapp::Event& event, const SentTimes& sentTimes,
                                 const velkorapp::AppAction& action) const
{
    for (const std::string& name : action.request_ui_state())
        AddCurrentUIState(name, sentTimes, event);
}

// Gives the full current state whether or not it has changed, because the app asked for it.
// sentTimes stays as it is, so the writer may still send a pending update of the same element.
bool App::AddCurrentUIState(const std::string& name, const SentTimes& sentTimes, velkorapp::Event& event) const
{
    std::lock_guard lock(m_UiMutex);
    const auto saved = m_SavedElements.find(name);
    // An element not yet saved through GetCurrentUIState gets no answer, even if the XML defines
    // it.
    if (saved == m_SavedElements.end())
        return false;
    *event.add_ui_updates() = saved->second.GetCurrentState();
    return true;
}

} // namespace Velkor::Apps
