// CRI publication under load: five clients on a running controller for a
// while; every client must receive one STATUS per main-loop pass with no gap
// in the frame counter, 20 STATUS between two VARIABLES and 101 between two
// OPINFO. Goal: zero lost frames. The counter runs modulo 1000: a jump counts
// its missing frames, and whole turns of the counter count too when the frames
// the server must have sent in between (the acknowledgements of this client's
// commands, and STATUS with its VARIABLES and OPINFO at the rate seen so far
// for the time between) reach them, so a loss of k x 1000 frames does not pass
// as none. A client that is merely slow to read (its frames wait in the socket)
// shows no loss: its commands wait with it.
//
// Meanwhile each client sends, one outstanding at a time, a command that any
// client may send and that is acknowledged ("CMD GSIG 99 false") and measures
// the round trip to its CMDACK: from just before the send to the return of
// the receive that brought the acknowledgement (parsing lies outside): p50
// and p99 per client and overall. Goal: p99 below 2 ms on loopback, still
// with zero lost frames.
//
// By default it starts <build>/src/controller/velkor -s --port <free> in a
// temporary copy of demo/; CRI_LOAD_PORT=<port> attaches to a running
// controller instead. CRI_LOAD_SECONDS sets the duration (default 60).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int CLIENTS = 5;
constexpr int COUNTER_MODULUS = 1000;

int FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

int Connect(int port)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return s;
        ::close(s);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// A command that is not acknowledged within this time is counted and replaced.
constexpr auto ACK_TIMEOUT = 1s;

// What one client saw.
struct Tally {
    long frames = 0;
    long status = 0;
    long lost = 0;           // frames missing between received ones
    long scheduleErrors = 0; // STATUS counts between VARIABLES / OPINFO off
    long unanswered = 0;     // commands without CMDACK within ACK_TIMEOUT
    std::vector<double> ackMicroseconds; // round trip of each acknowledged command
};

// The p-quantile (0 < p <= 1) by the nearest rank; 0 without values.
double Quantile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

// Sends one command, one outstanding at a time, and times its CMDACK.
class CommandTimer {
public:
    explicit CommandTimer(int socket) : m_Socket(socket) {}

    // Sends the next command when none is outstanding or the last one timed out.
    void SendIfIdle(Tally& tally)
    {
        const auto now = std::chrono::steady_clock::now();
        if (m_Outstanding && now - m_SentAt < ACK_TIMEOUT)
            return;
        if (m_Outstanding)
            ++tally.unanswered;
        ++m_Counter;
        const std::string frame = "CRISTART " + std::to_string(m_Counter) + " CMD GSIG 99 false CRIEND";
        m_SentAt = std::chrono::steady_clock::now();
        m_Outstanding = ::send(m_Socket, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    // Commands sent so far.
    int Sent() const { return m_Counter; }

    // A CMDACK with its counter, in the bytes received at `received`.
    void Acknowledged(int counter, std::chrono::steady_clock::time_point received, Tally& tally)
    {
        if (!m_Outstanding || counter != m_Counter)
            return;
        m_Outstanding = false;
        tally.ackMicroseconds.push_back(std::chrono::duration<double, std::micro>(received - m_SentAt).count());
    }

private:
    int m_Socket;
    int m_Counter = 0;
    bool m_Outstanding = false;
    std::chrono::steady_clock::time_point m_SentAt;
};

// Frames sent between two received ones: the step their counters show
// (modulo COUNTER_MODULUS), plus the whole turns of the counter that the
// frames the server must have sent in between leave room for (`due`: the
// acknowledgements of the commands sent meanwhile and the STATUS, VARIABLES
// and OPINFO of the time between). 1 when nothing was lost.
long FramesSent(int last, int counter, double due)
{
    const long step = ((counter - last) % COUNTER_MODULUS + COUNTER_MODULUS - 1) % COUNTER_MODULUS + 1;
    const double turns = std::floor((due - static_cast<double>(step)) / COUNTER_MODULUS + 0.5);
    return step + static_cast<long>(std::max(turns, 0.0)) * COUNTER_MODULUS;
}

void Observe(int socket, std::chrono::steady_clock::time_point end, Tally& tally)
{
    timeval timeout { 0, 200000 };
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string pending;
    char buffer[65536];
    int lastCounter = -1;
    std::chrono::steady_clock::time_point firstAt;
    std::chrono::steady_clock::time_point lastAt;
    long statusSeen = 0;    // STATUS received since the first frame
    int commandsAtLast = 0; // commands sent up to the last frame received
    long statusSinceVariables = -1;
    long statusSinceOpinfo = -1;
    CommandTimer commands(socket);
    while (std::chrono::steady_clock::now() < end) {
        commands.SendIfIdle(tally);
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        const auto received = std::chrono::steady_clock::now();
        if (got == 0)
            break;
        if (got < 0)
            continue;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t lineEnd; (lineEnd = pending.find('\n', start)) != std::string::npos; start = lineEnd + 1) {
            const std::string line = pending.substr(start, lineEnd - start);
            int counter = -1;
            char type[32] = {};
            if (std::sscanf(line.c_str(), "CRISTART %d %31s", &counter, type) != 2)
                continue;
            ++tally.frames;
            if (lastCounter >= 0) {
                // The STATUS rate is taken from the frames before this one; under ten
                // seconds of them are too few to judge a silence by.
                const double span = std::chrono::duration<double>(lastAt - firstAt).count();
                const double statusRate = span >= 10.0 ? static_cast<double>(statusSeen) / span : 0.0;
                const double gap = std::chrono::duration<double>(received - lastAt).count();
                const double due = static_cast<double>(commands.Sent() - commandsAtLast) +
                                   gap * statusRate * (1.0 + 1.0 / 20 + 1.0 / 101);
                tally.lost += FramesSent(lastCounter, counter, due) - 1;
            } else {
                firstAt = received;
            }
            lastCounter = counter;
            lastAt = received;
            commandsAtLast = commands.Sent();
            const std::string word = type;
            if (int acknowledged = 0; word == "CMDACK"
                && std::sscanf(line.c_str(), "CRISTART %*d CMDACK %d", &acknowledged) == 1)
                commands.Acknowledged(acknowledged, received, tally);
            if (word == "STATUS") {
                ++tally.status;
                ++statusSeen;
                if (statusSinceVariables >= 0)
                    ++statusSinceVariables;
                if (statusSinceOpinfo >= 0)
                    ++statusSinceOpinfo;
            } else if (word == "VARIABLES") {
                if (statusSinceVariables >= 0 && statusSinceVariables != 20)
                    ++tally.scheduleErrors;
                statusSinceVariables = 0;
            } else if (word == "OPINFO") {
                if (statusSinceOpinfo >= 0 && statusSinceOpinfo != 101)
                    ++tally.scheduleErrors;
                statusSinceOpinfo = 0;
            }
        }
        pending.erase(0, start);
    }
}

void BM_CriLoad(benchmark::State& state)
{
    const char* seconds = std::getenv("CRI_LOAD_SECONDS");
    const auto duration = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 60);
    const char* attach = std::getenv("CRI_LOAD_PORT");
    int port = attach != nullptr ? std::atoi(attach) : FreePort();

    pid_t controller = -1;
    fs::path run;
    if (attach == nullptr) {
        const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
        const fs::path program = build / "src" / "controller" / "velkor";
        run = fs::temp_directory_path() / ("cri_load_" + std::to_string(::getpid()));
        fs::remove_all(run);
        fs::copy(fs::path(VELKOR_DEMO_DIR), run, fs::copy_options::recursive);
        controller = ::fork();
        if (controller == 0) {
            if (::chdir(run.c_str()) != 0)
                _exit(127);
            // The controller's console would mix with the figures.
            if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) {
                ::dup2(quiet, STDOUT_FILENO);
                ::dup2(quiet, STDERR_FILENO);
            }
            const std::string portText = std::to_string(port);
            ::execl(program.c_str(), program.c_str(), "-s", "--port", portText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    Tally total;
    for (auto _ : state) {
        std::vector<Tally> tallies(CLIENTS);
        std::vector<std::thread> clients;
        const auto end = std::chrono::steady_clock::now() + duration;
        for (int c = 0; c < CLIENTS; ++c) {
            const int socket = Connect(port);
            if (socket < 0) {
                state.SkipWithError("no controller on the CRI port");
                break;
            }
            clients.emplace_back([socket, end, &tally = tallies[static_cast<std::size_t>(c)]] {
                Observe(socket, end, tally);
                ::close(socket);
            });
        }
        for (std::thread& client : clients)
            client.join();
        for (std::size_t c = 0; c < tallies.size(); ++c) {
            const Tally& tally = tallies[c];
            total.frames += tally.frames;
            total.status += tally.status;
            total.lost += tally.lost;
            total.scheduleErrors += tally.scheduleErrors;
            total.unanswered += tally.unanswered;
            total.ackMicroseconds.insert(total.ackMicroseconds.end(), tally.ackMicroseconds.begin(),
                                         tally.ackMicroseconds.end());
            const std::string client = "client" + std::to_string(c);
            state.counters[client + "_acks"] = static_cast<double>(tally.ackMicroseconds.size());
            state.counters[client + "_ack_p50_us"] = Quantile(tally.ackMicroseconds, 0.50);
            state.counters[client + "_ack_p99_us"] = Quantile(tally.ackMicroseconds, 0.99);
        }
    }
    state.counters["frames"] = static_cast<double>(total.frames);
    state.counters["status_frames"] = static_cast<double>(total.status);
    state.counters["lost_frames"] = static_cast<double>(total.lost);
    state.counters["schedule_errors"] = static_cast<double>(total.scheduleErrors);
    state.counters["acks"] = static_cast<double>(total.ackMicroseconds.size());
    state.counters["unanswered_commands"] = static_cast<double>(total.unanswered);
    state.counters["ack_p50_us"] = Quantile(total.ackMicroseconds, 0.50);
    state.counters["ack_p99_us"] = Quantile(total.ackMicroseconds, 0.99);

    if (controller > 0) {
        ::kill(controller, SIGTERM);
        int status = 0;
        ::waitpid(controller, &status, 0);
        fs::remove_all(run);
    }
}

BENCHMARK(BM_CriLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
