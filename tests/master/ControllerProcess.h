#pragma once

// Runs the controller program "velkor" as a child process for the start-up
// tests: in a given working directory, standard input through a pipe,
// standard output and error into files read back while it runs, signals
// with kill. Header-only.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "hardware/InheritedCanSocketBackend.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

// The controller program of the build: $VELKOR_BUILD_DIR/src/controller/velkor
// (CTest sets the variable), else beside this suite's build folder.
inline std::string ControllerProgram()
{
    if (const char* build = std::getenv("VELKOR_BUILD_DIR"))
        return std::string(build) + "/src/controller/velkor";
    return std::string(VELKOR_TEST_PROGRAM_DIR) + "/../../src/controller/velkor";
}

// The tracked demo installation, "demo/" of the source tree.
inline std::filesystem::path DemoFolder()
{
    if (const char* data = std::getenv("VELKOR_TEST_DATA"))
        return (std::filesystem::path(data) / ".." / ".." / "demo").lexically_normal();
    // The source tree as the build names it: __FILE__ may be relative (a
    // compiler cache's base directory), so it is not used.
    return (std::filesystem::path(VELKOR_SOURCE_DIR) / "demo").lexically_normal();
}

// Copies the demo installation to `to` with its robots' front-panel display
// on displayPort: empty (the default) switches the display off, so that the
// controller opens none of the machine's serial devices; a test that plays
// the display names its pseudo-terminal.
inline void CopyDemo(const std::filesystem::path& to, const std::string& displayPort = "")
{
    std::filesystem::copy(DemoFolder(), to, std::filesystem::copy_options::recursive);
    const std::string attribute = "DisplayPort=\"";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(to / "Data" / "Robots")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".xml")
            continue;
        std::string text = TempDir::Read(entry.path());
        for (std::size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at)) {
            at += attribute.size();
            text.replace(at, text.find('"', at) - at, displayPort);
        }
        std::ofstream(entry.path(), std::ios::trunc) << text;
    }
}

// A connected TCP client of 127.0.0.1:port, or -1 (closed by the caller).
inline int ConnectTo(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// A client of the controller's CRI port once the controller listens on it;
// null when it does not within the time.
inline std::unique_ptr<LoopbackClient> ConnectCriClient(int port,
                                                        std::chrono::milliseconds wait = std::chrono::seconds(30))
{
    std::unique_ptr<LoopbackClient> client;
    WaitUntil(
        [&] {
            try {
                client = std::make_unique<LoopbackClient>(port);
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        },
        wait);
    return client;
}

// What the controller's child process gets besides its arguments.
struct ControllerProcessOptions {
    // The descriptor of its CAN bus (the link's end of a FakeCanSocketBackend),
    // inherited as VELKOR_CAN_SOCKET_FD; -1: none.
    int busFd = -1;
    // Its standard output (a pipe's write end, say); -1: a file read back by Out().
    int stdoutFd = -1;
};

class ControllerProcess {
public:
    using Options = ControllerProcessOptions;

    // Starts the controller with args in workDir. With removeWorkDir the
    // child removes its working directory before it starts the program.
    ControllerProcess(const std::vector<std::string>& args, const std::filesystem::path& workDir,
                      bool removeWorkDir = false, Options options = Options())
        : m_Out((m_Output / "stdout").string()), m_Err((m_Output / "stderr").string())
    {
        std::vector<std::string> argvStrings{ControllerProgram()};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The environment, with the app service on a port held for this
        // controller.
        // No display is searched on the machine's serial devices.
        std::vector<std::string> environmentStrings;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::string_view(*variable).rfind("VELKOR_APP_SERVICE_PORT=", 0) != 0
                && std::string_view(*variable).rfind("VELKOR_DISPLAY_PORTS=", 0) != 0)
                environmentStrings.emplace_back(*variable);
        environmentStrings.push_back("VELKOR_APP_SERVICE_PORT=" + std::to_string(m_AppServicePort.Port()));
        environmentStrings.push_back("VELKOR_DISPLAY_PORTS=");
        if (options.busFd >= 0)
            environmentStrings.push_back(std::string(Velkor::Hardware::InheritedCanSocketBackend::ENVIRONMENT_VARIABLE) +
                                         "=" + std::to_string(CHILD_BUS_FD));
        std::vector<char*> environment;
        for (std::string& variable : environmentStrings)
            environment.push_back(variable.data());
        environment.push_back(nullptr);
        const std::string dir = workDir.string();
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");

        m_Pid = ::fork();
        if (m_Pid == 0) {
            const int out = ::open(m_Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(m_Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || (removeWorkDir && ::rmdir(dir.c_str()) != 0) ||
                ::dup2(input[0], 0) < 0 || ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : out, 1) < 0 ||
                ::dup2(err, 2) < 0)
                _exit(126);
            // (dup2 onto itself would keep close-on-exec.)
            if (options.busFd >= 0 && (options.busFd == CHILD_BUS_FD ? ::fcntl(options.busFd, F_SETFD, 0)
                                                                     : ::dup2(options.busFd, CHILD_BUS_FD)) < 0)
                _exit(126);
            // The signals a test sends have their default action, however the
            // suite was started (nohup ignores SIGHUP, a shell's background job
            // SIGINT and SIGQUIT): the controller keeps an ignored one ignored.
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM})
                ::sigaction(signalNumber, &byDefault, nullptr);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), environment.data());
            _exit(127);
        }
        ::close(input[0]);
        m_Stdin = input[1];
        if (m_Pid < 0)
            throw std::runtime_error("fork");
    }

    ~ControllerProcess()
    {
        CloseStdin();
        if (!m_ExitCode && m_Pid > 0) {
            ::kill(m_Pid, SIGKILL);
            ::waitpid(m_Pid, nullptr, 0);
        }
    }

    ControllerProcess(const ControllerProcess&) = delete;
    ControllerProcess& operator=(const ControllerProcess&) = delete;

    void WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(m_Stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to the controller's standard input");
    }
    void CloseStdin()
    {
        if (m_Stdin >= 0)
            ::close(m_Stdin);
        m_Stdin = -1;
    }
    void Signal(int signalNumber) { ::kill(m_Pid, signalNumber); }
    pid_t Pid() const { return m_Pid; }

    // The exit status once the program ended within timeout (a program ended
    // by a signal gives 128 + the signal); empty while it still runs.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        WaitUntil(
            [&] {
                int status = 0;
                if (m_ExitCode || ::waitpid(m_Pid, &status, WNOHANG) != m_Pid)
                    return m_ExitCode.has_value();
                m_ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                m_TermSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return true;
            },
            timeout);
        return m_ExitCode;
    }

    // Once it ended: the signal that ended it, 0 for an exit.
    int TermSignal() const { return m_TermSignal; }

    // Waits until standard output or error holds text (true), or the time is up.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return WaitUntil([&] { return (Out() + Err()).find(text) != std::string::npos; }, timeout);
    }

    // The port the controller's app service listens on (held for it).
    int AppServicePort() const { return m_AppServicePort.Port(); }
    std::string Out() const { return TempDir::Read(m_Out); }
    std::string Err() const { return TempDir::Read(m_Err); }

private:
    // The controller's CAN socket in the child.
    static constexpr int CHILD_BUS_FD = 3;

    TempDir m_Output; // apart from the working directory
    const HeldPort m_AppServicePort;
    std::string m_Out;
    std::string m_Err;
    pid_t m_Pid = -1;
    int m_Stdin = -1;
    std::optional<int> m_ExitCode;
    int m_TermSignal = 0;
};

} // namespace VelkorTest
