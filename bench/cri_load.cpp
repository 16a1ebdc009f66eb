// CRI acknowledgements and publication under load, beside the floor of the
// transport: clients on a running controller send varied commands, one
// outstanding at a time, and time the round trip to each command's answer
// (from just before the send to the return of the receive that brought it);
// in the same run, by turns of the same number of round trips (as many as
// each client's commands are answered in CRI_LOAD_SLICE_MS, default 500 ms,
// at the start), the same clients time a bare loopback TCP echo of the same
// size (a process of its own, as the controller is, that sends back what it
// receives); all clients take their turns together, the order turning each
// round. Reported for each: p50, p99 and answers per second over the time
// of its own turns, and our ratio to the echo.
//
// Runs with 1 and with 5 clients, each with two command mixes: "logging"
// (CMD GSIG <n> <true|false> and CMD ProgramReplayMode <m>, acknowledged with
// CMDACK; each writes a log line, which the main loop sends as LOGMSG to the
// first connection ahead of later acknowledgements) and "quiet" (CMD
// GetVersion, GetProgramInfo and GetActive, answered with INFO or CMD Active
// and logging nothing). With 5 clients the first connection's p99 (it gets
// the log lines) is reported beside the others'.
//
// Every client must also receive one STATUS per main-loop pass with no gap in
// the frame counter, 20 STATUS between two VARIABLES and 101 between two
// OPINFO. Goal: zero lost frames. The counter runs modulo 1000: a jump counts
// its missing frames, and whole turns of the counter count too when the frames
// the server must have sent in between (the answers of this client's commands,
// and STATUS with its VARIABLES and OPINFO at the rate seen so far for the
// time between) reach them, so a loss of k x 1000 frames does not pass as
// none. A client that is merely slow to read (its frames wait in the socket,
// as during its echo turns) shows no loss.
//
// An unanswered command of the logging mix is looked at: whether the
// connection's other frames kept coming while it waited (its own path held
// it: the reader, a lock, a log lane) or nothing came for over a second
// (the writer or the whole controller stood), whether the client's own
// loop stood meanwhile (the bench's thread, not the controller), and when
// its late acknowledgement came.
//
// Goals: p50 at most 3x and p99 at most 5x the echo's, answers per second at
// least 0.3x the echoes per second, zero lost frames; with 5 logging clients
// (whose lines the controller's log writes off their path) p50 at most 1.5x
// and p99 at most 3x the echo's, said as "goal ... met" or "MISSED".
//
// By default it starts <build>/src/controller/velkor -s --port <free> in a
// temporary copy of demo/; CRI_LOAD_PORT=<port> attaches to a running
// controller instead. CRI_LOAD_SECONDS sets the duration of each run, both
// sides together (default 20). CRI_LOAD_BEFORE_PROGRAM=<path to a velkor
// program> runs every case first with that controller (an older build, the
// "before" of a change), then with this build's, in the same run.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Interleaved.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The commands a client cycles through, each with the reply that answers it.
struct Command {
    std::string text; // after "CRISTART <counter> "
    std::string answer; // the answer's message text begins with it; "CMDACK": CMDACK <counter>
};

// Command `n` of a mix: logging (acknowledged, each logs a line) or quiet.
Command NextCommand(bool logging, int n)
{
    if (logging) {
        if (n % 4 == 3)
            return { "CMD ProgramReplayMode " + std::to_string(n / 4 % 3), "CMDACK" };
        return { "CMD GSIG " + std::to_string(n * 7 % 100) + (n % 2 == 0 ? " true" : " false"), "CMDACK" };
    }
    static const Command QUIET[] = {
        { "CMD GetVersion", "INFO Version " },
        { "CMD GetProgramInfo", "INFO ProgramInfo " },
        { "CMD GetActive", "CMD Active " },
    };
    return QUIET[n % 3];
}

// What one client saw.
struct Tally {
    long frames = 0;
    long status = 0;
    long lost = 0;           // frames missing between received ones
    long scheduleErrors = 0; // STATUS counts between VARIABLES / OPINFO off
    VelkorBench::Timings answers; // round trip of each answered command; failures: unanswered
    VelkorBench::Timings echoes;  // round trip of each echo
    // What held the unanswered commands (acknowledged ones: the logging
    // mix): the longest time to a late acknowledgement, and how many waited
    // while the connection's other frames kept coming (the writer sent; the
    // command's own path held it) or while nothing came for over a second
    // (the writer, or the whole controller, stood).
    double lateAnswerMaxMs = 0.0;
    long heldWhileFramesCame = 0;
    long heldWhileNothingCame = 0;
    // Of those, the ones whose client itself stood for over half the time
    // (its thread kept off the processor): the bench's, not the controller's.
    long heldWhileClientStood = 0;
};

// One client's CRI connection: sends commands, one outstanding at a time,
// times their answers and checks the frame counters and the schedule.
class CriClient {
public:
    CriClient(int socket, bool logging) : m_Socket(socket), m_Logging(logging)
    {
        timeval timeout { 0, 20000 };
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    // Sends and times commands until `count` were answered or failed (no
    // answer within ACK_TIMEOUT), or the first answer after `end`; returns
    // the commands done.
    long Run(long count, std::chrono::steady_clock::time_point end, Tally& tally)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto doneSoFar = [&] {
            return static_cast<long>(tally.answers.microseconds.size()) + tally.answers.failures;
        };
        const long before = doneSoFar();
        m_LoopAt = start;
        while (doneSoFar() - before < count && (m_Outstanding || std::chrono::steady_clock::now() < end)) {
            // A pass takes at most the receive time-out and the frames' work.
            const auto passAt = std::chrono::steady_clock::now();
            if (m_Outstanding)
                m_LongestStand = std::max(m_LongestStand, passAt - m_LoopAt);
            m_LoopAt = passAt;
            SendIfIdle(tally);
            Receive(tally);
            const auto now = std::chrono::steady_clock::now();
            if (m_Outstanding && now >= end && now - m_SentAt >= ACK_TIMEOUT) {
                Unanswered(tally);
                m_Outstanding = false;
            }
        }
        tally.answers.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return doneSoFar() - before;
    }

private:
    // The outstanding command had no answer in ACK_TIMEOUT: counted, and
    // its acknowledgement, should it come later, is looked for.
    void Unanswered(Tally& tally)
    {
        ++tally.answers.failures;
        if (m_Command.answer != "CMDACK")
            return;
        // The longest silence of the connection while it waited.
        const auto silence
            = std::max(m_LongestSilence, std::chrono::steady_clock::now() - std::max(m_LastAt, m_SentAt));
        ++(silence > ACK_TIMEOUT ? tally.heldWhileNothingCame : tally.heldWhileFramesCame);
        if (m_LongestStand > ACK_TIMEOUT / 2)
            ++tally.heldWhileClientStood;
        m_Late.emplace_back(m_Counter, m_SentAt);
    }

    void SendIfIdle(Tally& tally)
    {
        const auto now = std::chrono::steady_clock::now();
        if (m_Outstanding && now - m_SentAt < ACK_TIMEOUT)
            return;
        if (m_Outstanding)
            Unanswered(tally);
        ++m_Counter;
        m_Command = NextCommand(m_Logging, m_Counter);
        const std::string frame = "CRISTART " + std::to_string(m_Counter) + " " + m_Command.text + " CRIEND";
        m_SentAt = std::chrono::steady_clock::now();
        m_LongestSilence = {};
        m_LongestStand = {};
        m_Outstanding = ::send(m_Socket, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    void Receive(Tally& tally)
    {
        const ssize_t got = ::recv(m_Socket, m_Buffer, sizeof m_Buffer, 0);
        const auto received = std::chrono::steady_clock::now();
        if (got <= 0)
            return;
        m_Pending.append(m_Buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t lineEnd; (lineEnd = m_Pending.find('\n', start)) != std::string::npos; start = lineEnd + 1)
            Frame(std::string_view(m_Pending).substr(start, lineEnd - start), received, tally);
        m_Pending.erase(0, start);
    }

    void Frame(std::string_view line, std::chrono::steady_clock::time_point received, Tally& tally)
    {
        int counter = -1;
        int textAt = 0;
        const std::string copy(line);
        if (std::sscanf(copy.c_str(), "CRISTART %d %n", &counter, &textAt) != 1 || textAt == 0)
            return;
        const std::string_view text = line.substr(static_cast<std::size_t>(textAt));
        ++tally.frames;
        if (m_LastCounter >= 0) {
            // The STATUS rate is taken from the frames before this one; under ten
            // seconds of them are too few to judge a silence by.
            const double span = std::chrono::duration<double>(m_LastAt - m_FirstAt).count();
            const double statusRate = span >= 10.0 ? static_cast<double>(m_StatusSeen) / span : 0.0;
            const double gap = std::chrono::duration<double>(received - m_LastAt).count();
            const double due
                = static_cast<double>(m_Counter - m_CommandsAtLast) + gap * statusRate * (1.0 + 1.0 / 20 + 1.0 / 101);
            tally.lost += FramesSent(m_LastCounter, counter, due) - 1;
        } else {
            m_FirstAt = received;
        }
        m_LastCounter = counter;
        if (m_Outstanding)
            m_LongestSilence = std::max(m_LongestSilence, received - std::max(m_LastAt, m_SentAt));
        m_LastAt = received;
        if (!m_Late.empty() && text.starts_with("CMDACK "))
            for (auto late = m_Late.begin(); late != m_Late.end(); ++late)
                if (text == "CMDACK " + std::to_string(late->first) + " CRIEND") {
                    tally.lateAnswerMaxMs = std::max(
                        tally.lateAnswerMaxMs,
                        std::chrono::duration<double, std::milli>(received - late->second).count());
                    m_Late.erase(late);
                    break;
                }
        m_CommandsAtLast = m_Counter;

        if (m_Outstanding && Answers(text)) {
            m_Outstanding = false;
            tally.answers.microseconds.push_back(
                std::chrono::duration<double, std::micro>(received - m_SentAt).count());
            ++tally.answers.operations;
        }
        if (text.starts_with("STATUS ")) {
            ++tally.status;
            ++m_StatusSeen;
            if (m_StatusSinceVariables >= 0)
                ++m_StatusSinceVariables;
            if (m_StatusSinceOpinfo >= 0)
                ++m_StatusSinceOpinfo;
        } else if (text.starts_with("VARIABLES")) {
            if (m_StatusSinceVariables >= 0 && m_StatusSinceVariables != 20)
                ++tally.scheduleErrors;
            m_StatusSinceVariables = 0;
        } else if (text.starts_with("OPINFO")) {
            if (m_StatusSinceOpinfo >= 0 && m_StatusSinceOpinfo != 101)
                ++tally.scheduleErrors;
            m_StatusSinceOpinfo = 0;
        }
    }

    bool Answers(std::string_view text) const
    {
        if (m_Command.answer == "CMDACK")
            return text == "CMDACK " + std::to_string(m_Counter) + " CRIEND";
        return text.starts_with(m_Command.answer);
    }

    int m_Socket;
    bool m_Logging;
    int m_Counter = 0;
    Command m_Command;
    bool m_Outstanding = false;
    std::chrono::steady_clock::time_point m_SentAt;
    std::string m_Pending;
    char m_Buffer[65536];
    int m_LastCounter = -1;
    std::chrono::steady_clock::time_point m_FirstAt;
    std::chrono::steady_clock::time_point m_LastAt;
    long m_StatusSeen = 0;  // STATUS received since the first frame
    int m_CommandsAtLast = 0; // commands sent up to the last frame received
    long m_StatusSinceVariables = -1;
    long m_StatusSinceOpinfo = -1;
    // Since the outstanding command was sent: the longest time between two
    // frames, and between two passes of this client's own loop.
    std::chrono::steady_clock::duration m_LongestSilence {};
    std::chrono::steady_clock::duration m_LongestStand {};
    std::chrono::steady_clock::time_point m_LoopAt;
    // Commands counted unanswered whose acknowledgement may still come.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> m_Late;
};

// The floor: a process of its own, as the controller is, whose threads send
// every connection's bytes straight back. A peer in another process costs
// a round trip the switch between address spaces that the controller's
// answers pay too; an echo thread of this program would not.
class EchoServer {
public:
    EchoServer()
    {
        m_Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_Listener, 16) != 0
            || ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_Port = ntohs(address.sin_port);
        m_Pid = ::fork();
        if (m_Pid < 0)
            std::abort();
        if (m_Pid == 0)
            Serve(m_Listener); // never returns
        ::close(m_Listener);
    }
    ~EchoServer()
    {
        ::kill(m_Pid, SIGKILL);
        int status = 0;
        ::waitpid(m_Pid, &status, 0);
    }
    int Port() const { return m_Port; }

private:
    // The child: a thread per connection until it is killed.
    [[noreturn]] static void Serve(int listener)
    {
        for (;;) {
            const int socket = ::accept(listener, nullptr, nullptr);
            if (socket < 0)
                continue;
            std::thread([socket] {
                char buffer[4096];
                for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
                    if (::send(socket, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
                        break;
                ::close(socket);
            }).detach();
        }
    }

    int m_Listener = -1;
    int m_Port = 0;
    pid_t m_Pid = -1;
};

// Times `count` round trips of `size` bytes through the echo.
void RunEcho(int socket, std::size_t size, long count, Tally& tally)
{
    const std::string message(size, 'e');
    std::vector<char> back(size);
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n) {
        const auto sentAt = std::chrono::steady_clock::now();
        if (::send(socket, message.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            ++tally.echoes.failures;
            break;
        }
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(socket, back.data() + got, size - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        const auto received = std::chrono::steady_clock::now();
        if (got < size) {
            ++tally.echoes.failures;
            break;
        }
        tally.echoes.microseconds.push_back(std::chrono::duration<double, std::micro>(received - sentAt).count());
        ++tally.echoes.operations;
    }
    tally.echoes.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The controller of the run: started from the build tree in a copy of the
// demo installation, or the one at CRI_LOAD_PORT.
class Controller {
public:
    // program: the controller to start; empty: this build's.
    explicit Controller(fs::path program)
    {
        const char* attach = std::getenv("CRI_LOAD_PORT");
        if (attach != nullptr) {
            m_Port = std::atoi(attach);
            return;
        }
        m_Port = FreePort();
        const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
        if (program.empty())
            program = build / "src" / "controller" / "velkor";
        m_Run = fs::temp_directory_path() / ("cri_load_" + std::to_string(::getpid()));
        fs::remove_all(m_Run);
        fs::copy(fs::path(VELKOR_DEMO_DIR), m_Run, fs::copy_options::recursive);
        m_Pid = ::fork();
        if (m_Pid == 0) {
            if (::chdir(m_Run.c_str()) != 0)
                _exit(127);
            // The controller's console would mix with the figures.
            if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) {
                ::dup2(quiet, STDOUT_FILENO);
                ::dup2(quiet, STDERR_FILENO);
            }
            const std::string portText = std::to_string(m_Port);
            ::execl(program.c_str(), program.c_str(), "-s", "--port", portText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Controller()
    {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGTERM);
            int status = 0;
            ::waitpid(m_Pid, &status, 0);
            fs::remove_all(m_Run);
        }
    }
    int Port() const { return m_Port; }

private:
    int m_Port = 0;
    pid_t m_Pid = -1;
    fs::path m_Run;
};

void BM_CriLoad(benchmark::State& state, const fs::path& program)
{
    const int clientCount = static_cast<int>(state.range(0));
    const bool logging = state.range(1) != 0;
    const char* seconds = std::getenv("CRI_LOAD_SECONDS");
    const auto duration = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 20);
    const char* sliceText = std::getenv("CRI_LOAD_SLICE_MS");
    const auto slice = std::chrono::milliseconds(sliceText != nullptr ? std::atoi(sliceText) : 500);

    const Controller controller(program);
    EchoServer echo;
    std::vector<Tally> tallies(static_cast<std::size_t>(clientCount));
    for (auto _ : state) {
        std::vector<int> sockets;
        for (int c = 0; c < clientCount; ++c) {
            const int cri = Connect(controller.Port());
            const int bare = Connect(echo.Port());
            if (cri < 0 || bare < 0) {
                state.SkipWithError("no controller on the CRI port");
                break;
            }
            for (const int socket : { cri, bare }) {
                const int on = 1;
                ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            sockets.push_back(cri);
            sockets.push_back(bare);
        }
        if (sockets.size() != static_cast<std::size_t>(2 * clientCount))
            break;
        // The echo carries as many bytes as a typical command of the mix.
        const std::size_t echoSize = ("CRISTART 100 " + NextCommand(logging, 100).text + " CRIEND").size();
        // Every client takes its turns together with the others: a first
        // slice of ours counts the round trips of a turn (its answers not
        // reported), then rounds of a turn of ours and one of the echo, the
        // order turning each round.
        const long rounds = std::max<long>(1, duration / (2 * slice));
        std::barrier turns(clientCount);
        std::vector<std::thread> clients;
        for (int c = 0; c < clientCount; ++c) {
            clients.emplace_back([&, c] {
                Tally& tally = tallies[static_cast<std::size_t>(c)];
                CriClient cri(sockets[static_cast<std::size_t>(2 * c)], logging);
                Tally first;
                const long count = std::max<long>(1, cri.Run(LONG_MAX, std::chrono::steady_clock::now() + slice, first));
                tally.frames += first.frames;
                tally.status += first.status;
                tally.lost += first.lost;
                tally.scheduleErrors += first.scheduleErrors;
                const auto farEnd = std::chrono::steady_clock::time_point::max();
                for (long k = 0; k < 2 * rounds; ++k) {
                    turns.arrive_and_wait();
                    if ((k + k / 2) % 2 == 0)
                        cri.Run(count, farEnd, tally);
                    else
                        RunEcho(sockets[static_cast<std::size_t>(2 * c + 1)], echoSize, count, tally);
                }
            });
        }
        for (std::thread& client : clients)
            client.join();
        for (const int socket : sockets)
            ::close(socket);
    }

    Tally total;
    std::vector<double> firstClient;
    std::vector<double> otherClients;
    for (std::size_t c = 0; c < tallies.size(); ++c) {
        const Tally& tally = tallies[c];
        total.frames += tally.frames;
        total.status += tally.status;
        total.lost += tally.lost;
        total.scheduleErrors += tally.scheduleErrors;
        total.lateAnswerMaxMs = std::max(total.lateAnswerMaxMs, tally.lateAnswerMaxMs);
        total.heldWhileFramesCame += tally.heldWhileFramesCame;
        total.heldWhileNothingCame += tally.heldWhileNothingCame;
        total.heldWhileClientStood += tally.heldWhileClientStood;
        total.answers.Add(tally.answers);
        total.echoes.Add(tally.echoes);
        auto& group = c == 0 ? firstClient : otherClients;
        group.insert(group.end(), tally.answers.microseconds.begin(), tally.answers.microseconds.end());
    }
    // Rates over the clients' mean time of their turns, not their sum.
    total.answers.seconds /= static_cast<double>(clientCount);
    total.echoes.seconds /= static_cast<double>(clientCount);
    VelkorBench::Report(state, "answer", total.answers, total.echoes);
    state.counters["frames"] = static_cast<double>(total.frames);
    state.counters["status_frames"] = static_cast<double>(total.status);
    state.counters["lost_frames"] = static_cast<double>(total.lost);
    state.counters["schedule_errors"] = static_cast<double>(total.scheduleErrors);
    state.counters["unanswered_commands"] = static_cast<double>(total.answers.failures);
    state.counters["unanswered_frames_came"] = static_cast<double>(total.heldWhileFramesCame);
    state.counters["unanswered_nothing_came"] = static_cast<double>(total.heldWhileNothingCame);
    state.counters["unanswered_client_stood"] = static_cast<double>(total.heldWhileClientStood);
    state.counters["late_answer_max_ms"] = total.lateAnswerMaxMs;
    if (clientCount > 1) {
        // The first connection takes the main loop's log lines ahead of its answers.
        state.counters["first_client_p99_us"] = VelkorBench::Quantile(firstClient, 0.99);
        state.counters["other_clients_p99_us"] = VelkorBench::Quantile(otherClients, 0.99);
    }
    if (clientCount == 5 && logging) {
        const double p50 = VelkorBench::Ratio(VelkorBench::Quantile(total.answers.microseconds, 0.50),
                                              VelkorBench::Quantile(total.echoes.microseconds, 0.50));
        const double p99 = VelkorBench::Ratio(VelkorBench::Quantile(total.answers.microseconds, 0.99),
                                              VelkorBench::Quantile(total.echoes.microseconds, 0.99));
        std::printf("%s: 5 logging clients, answer / echo p50 %.2fx, p99 %.2fx: goal (<= 1.5x, <= 3x) %s\n",
                    program.empty() ? "this build" : program.c_str(), p50, p99,
                    p50 <= 1.5 && p99 <= 3.0 ? "met" : "MISSED");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const char* before = std::getenv("CRI_LOAD_BEFORE_PROGRAM");
    const std::pair<int, int> cases[] = { { 1, 1 }, { 5, 1 }, { 1, 0 }, { 5, 0 } };
    for (const auto& [clients, logging] : cases) {
        std::vector<std::pair<std::string, fs::path>> programs;
        if (before != nullptr)
            programs.emplace_back("BM_CriLoad/before", fs::path(before));
        programs.emplace_back("BM_CriLoad", fs::path());
        for (const auto& [name, program] : programs)
            benchmark::RegisterBenchmark(name.c_str(), [program](benchmark::State& state) { BM_CriLoad(state, program); })
                ->ArgNames({ "clients", "logging" })
                ->Args({ clients, logging })
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
