// 50,000 new program variables written by an app beside a running program,
// through the whole controller ("velkor -s" of this build in a temporary copy
// of demo/, 10 ms cycle). One CRI client (active, reading everything) starts
// a program of Joint and Wait commands; an app's gRPC client reads the robot
// state stream throughout; a second gRPC client on the same channel sends
// the 50,000 writes in one SetProgramVariables request. First 10 s idle (the
// stream's baseline of the same run), then program and writes together; the
// flood lasts until the last variable reads back, the run until the
// program's EXECEND. Gaps above three times the idle one are printed with
// their time. FLOOD_VARIABLES_OFF=1 runs the same without the writes.
// Goal: no "reports ... lost" line of the controller, an EXECACK for every
// command and the EXECEND, and the stream's longest gap while flooded within
// three times its longest gap idle.

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "velkorapp.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int VARIABLES = 50000;
constexpr int MOVES = 12; // the program: MOVES times a Joint move and a short Wait
constexpr int COMMANDS = 2 * MOVES;
const char* const APP = "flood";

// The program, the app and a project that loads the program once and enables the app.
void PrepareRun(const fs::path& run)
{
    fs::copy(fs::path(VELKOR_DEMO_DIR), run, fs::copy_options::recursive);
    {
        std::ofstream program(run / "Data" / "Programs" / "flood_motion.xml", std::ios::binary);
        program << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n"
                   "    <Header Software=\"V902-14-002\" RobotName=\"DemoArm\" RobotType=\"VelkorArm6\" "
                   "VelocitySetting=\"0\"/>\n";
        for (int i = 0; i < MOVES; ++i) {
            program << "    <Joint Nr=\"" << 2 * i + 1 << "\" a1=\"" << (i % 2 == 0 ? 5 : -5)
                    << "\" a2=\"20\" a3=\"10\" a4=\"0\" a5=\"60\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" "
                       "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
            program << "    <Wait Nr=\"" << 2 * i + 2 << "\" Type=\"Time\" Seconds=\"0.05\"/>\n";
        }
        program << "</Program>\n";
    }
    fs::create_directories(run / "Data" / "Apps" / APP);
    std::ofstream(run / "Data" / "Apps" / APP / "vkapp.xml", std::ios::binary) << "<App name=\"" << APP << "\"/>\n";
    const fs::path projectFile = run / "Data" / "Projects" / "Sorvane.prj";
    std::ifstream in(projectFile, std::ios::binary);
    std::string project((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    project = std::regex_replace(project, std::regex("File=\"demo_motion.xml\""), "File=\"flood_motion.xml\"");
    project = std::regex_replace(project, std::regex("Repeat=\"true\""), "Repeat=\"false\"");
    project = std::regex_replace(project, std::regex("<Apps/>"),
                                 std::string("<Apps><App Name=\"") + APP + "\" Enabled=\"true\"/></Apps>");
    std::ofstream(projectFile, std::ios::binary | std::ios::trunc) << project;
}

// The CRI client's reader: every payload, EXECACK command numbers and the EXECEND noted.
class CriReader {
public:
    explicit CriReader(VelkorTest::LoopbackClient& client) : m_Client(client)
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~CriReader()
    {
        m_Stop = true;
        m_Thread.join();
    }
    bool Saw(const std::string& prefix)
    {
        const std::lock_guard lock(m_Mutex);
        return std::any_of(m_Payloads.begin(), m_Payloads.end(),
                           [&](const std::string& payload) { return payload.rfind(prefix, 0) == 0; });
    }
    std::set<int> Acks()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Acks;
    }
    int Ends() const { return m_Ends.load(); }
    void ForgetPayloads()
    {
        const std::lock_guard lock(m_Mutex);
        m_Payloads.clear();
    }

private:
    void Run()
    {
        static const std::string start = "CRISTART ";
        static const std::string end = " CRIEND\n";
        while (!m_Stop) {
            const std::optional<std::string> line = m_Client.ReadLine(100ms);
            if (!line || line->rfind(start, 0) != 0 || !line->ends_with(end))
                continue;
            const std::size_t counterEnd = line->find(' ', start.size());
            if (counterEnd == std::string::npos || counterEnd + 1 > line->size() - end.size())
                continue;
            const std::string payload = line->substr(counterEnd + 1, line->size() - end.size() - counterEnd - 1);
            const std::lock_guard lock(m_Mutex);
            if (payload.rfind("EXECACK ", 0) == 0)
                m_Acks.insert(std::atoi(payload.c_str() + 8));
            if (payload.rfind("EXECEND ", 0) == 0)
                ++m_Ends;
            if (payload.rfind("STATUS ", 0) != 0 && payload.rfind("VARIABLE", 0) != 0 && m_Payloads.size() < 10000)
                m_Payloads.push_back(payload);
        }
    }

    VelkorTest::LoopbackClient& m_Client;
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::vector<std::string> m_Payloads;
    std::set<int> m_Acks;
    std::atomic<int> m_Ends{0};
    std::thread m_Thread;
};

// Arrival times of the state stream's messages.
class StreamWatch {
public:
    StreamWatch(velkorapp::VelkorApp::Stub& stub)
    {
        m_Thread = std::thread([this, &stub] {
            velkorapp::RobotStateRequest request;
            request.set_app_name(APP);
            auto reader = stub.GetRobotStateStream(&m_Context, request);
            for (velkorapp::RobotState message; reader->Read(&message);) {
                const std::lock_guard lock(m_Mutex);
                m_Times.push_back(Clock::now());
            }
            reader->Finish();
        });
    }
    ~StreamWatch()
    {
        m_Context.TryCancel();
        m_Thread.join();
    }
    std::size_t Count()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Times.size();
    }
    // The longest time between two messages that arrived in [from, to], and
    // when it began (ms after from).
    std::pair<double, double> LongestGap(Clock::time_point from, Clock::time_point to)
    {
        const std::lock_guard lock(m_Mutex);
        double longest = 0;
        double began = 0;
        for (std::size_t i = 1; i < m_Times.size(); ++i) {
            const double gap = std::chrono::duration<double, std::milli>(m_Times[i] - m_Times[i - 1]).count();
            if (m_Times[i - 1] >= from && m_Times[i] <= to && gap > longest) {
                longest = gap;
                began = std::chrono::duration<double, std::milli>(m_Times[i - 1] - from).count();
            }
        }
        return {longest, began};
    }
    // Prints every gap in [from, to] above limit, with when it began (ms after from).
    void PrintGapsAbove(Clock::time_point from, Clock::time_point to, double limit)
    {
        const std::lock_guard lock(m_Mutex);
        for (std::size_t i = 1; i < m_Times.size(); ++i) {
            const double gap = std::chrono::duration<double, std::milli>(m_Times[i] - m_Times[i - 1]).count();
            if (m_Times[i - 1] >= from && m_Times[i] <= to && gap > limit)
                std::fprintf(stderr, "stream gap %.1f ms at %.0f ms\n", gap,
                             std::chrono::duration<double, std::milli>(m_Times[i - 1] - from).count());
        }
    }

private:
    grpc::ClientContext m_Context;
    std::mutex m_Mutex;
    std::vector<Clock::time_point> m_Times;
    std::thread m_Thread;
};

bool AwaitCondition(const std::function<bool()>& condition, std::chrono::milliseconds wait)
{
    const auto end = Clock::now() + wait;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The "reports ... lost" lines of the controller's output and the reports they count.
std::pair<int, long> LostReports(const std::string& output)
{
    static const std::string text = " reports of the control cycle lost";
    int lines = 0;
    long reports = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        std::size_t digits = at;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(output[digits - 1])) != 0)
            --digits;
        ++lines;
        reports += std::atol(output.c_str() + digits);
    }
    return {lines, reports};
}

bool VariableApplied(velkorapp::VelkorApp::Stub& stub, const std::string& name)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    velkorapp::ProgramVariablesRequest request;
    request.set_app_name(APP);
    request.add_variable_names(name);
    auto reader = stub.GetProgramVariables(&context, request);
    bool found = false;
    for (velkorapp::ProgramVariable variable; reader->Read(&variable);)
        found = true;
    return reader->Finish().ok() && found;
}

void BM_FiftyThousandVariablesBesideARunningProgram(benchmark::State& state)
{
    const fs::path run = fs::temp_directory_path() / ("app_variables_order_flood_" + std::to_string(::getpid()));
    fs::remove_all(run);
    PrepareRun(run);
    VelkorTest::HeldPort held;
    const int port = held.Port();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(port)}, run);

    for (auto _ : state) {
        const std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(port);
        if (!client) {
            state.SkipWithError("no controller on the CRI port");
            break;
        }
        CriReader cri(*client);
        const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(velkor.AppServicePort()),
                                                 grpc::InsecureChannelCredentials());
        if (!channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) {
            state.SkipWithError("no app service");
            break;
        }
        auto stub = velkorapp::VelkorApp::NewStub(channel);
        StreamWatch stream(*stub);
        if (!AwaitCondition([&] { return stream.Count() > 10; }, 30s)) {
            state.SkipWithError("no state stream");
            break;
        }
        client->Send("CRISTART 1 CMD ReferenceAllJoints CRIEND");
        AwaitCondition([&] { return cri.Saw("MESSAGE Ref All Joints with Program"); }, 10s);

        // Idle: the stream alone (the reference runs out meanwhile), about
        // as long as the writes take to be applied.
        const Clock::time_point idleStart = Clock::now();
        std::this_thread::sleep_for(10s);
        const Clock::time_point idleEnd = Clock::now();

        velkorapp::SetProgramVariablesRequest request;
        for (int i = 0; i < VARIABLES; ++i) {
            velkorapp::ProgramVariable* variable = request.add_variables();
            variable->set_name("flood" + std::to_string(i));
            variable->set_number(i);
        }
        const Clock::time_point floodStart = Clock::now();
        client->Send("CRISTART 2 CMD StartProgram CRIEND");
        std::atomic<bool> sent{false};
        Clock::time_point sentAt{};
        bool ok = false;
        std::thread writer([&] {
            if (std::getenv("FLOOD_VARIABLES_OFF") != nullptr) {
                ok = true;
                sentAt = Clock::now();
                sent = true;
                return;
            }
            grpc::ClientContext context;
            velkorapp::SetProgramVariablesResponse reply;
            ok = stub->SetProgramVariables(&context, request, &reply).ok();
            sentAt = Clock::now();
            sent = true;
        });
        const bool applied = AwaitCondition(
            [&] {
                return sent.load() && (std::getenv("FLOOD_VARIABLES_OFF") != nullptr ||
                                       VariableApplied(*stub, "flood" + std::to_string(VARIABLES - 1)));
            },
            120s);
        const Clock::time_point floodEnd = Clock::now();
        const bool ended = AwaitCondition([&] { return cri.Ends() > 0; }, 120s);
        const Clock::time_point endedAt = Clock::now();
        writer.join();

        const std::set<int> acks = cri.Acks();
        int acked = 0;
        for (int command = 0; command < COMMANDS; ++command) { // command indices from 0
            if (acks.count(command) > 0)
                ++acked;
            else
                std::fprintf(stderr, "no EXECACK for command %d\n", command);
        }
        const auto [lostLines, lostReports] = LostReports(velkor.Out() + velkor.Err());
        const double idleGap = stream.LongestGap(idleStart, idleEnd).first;
        const auto [floodGap, floodGapAt] = stream.LongestGap(floodStart, floodEnd);
        state.counters["flood_gap_at_ms"] = floodGapAt;
        stream.PrintGapsAbove(floodStart, floodEnd, 3 * idleGap);
        state.counters["request_done_ms"] = std::chrono::duration<double, std::milli>(sentAt - floodStart).count();
        state.counters["idle_max_gap_ms"] = idleGap;
        state.counters["flood_max_gap_ms"] = floodGap;
        state.counters["flood_s"] = std::chrono::duration<double>(floodEnd - floodStart).count();
        state.counters["idle_s"] = std::chrono::duration<double>(idleEnd - idleStart).count();
        state.counters["program_s"] = std::chrono::duration<double>(endedAt - floodStart).count();
        state.counters["lost_lines"] = lostLines;
        state.counters["lost_reports"] = static_cast<double>(lostReports);
        state.counters["execack_commands"] = acked;
        state.counters["execack_expected"] = COMMANDS;
        state.counters["execend"] = cri.Ends();
        state.counters["variables_applied"] = applied ? 1 : 0;
        state.counters["goal_met"] =
            ok && applied && ended && lostLines == 0 && acked == COMMANDS && floodGap <= 3 * idleGap ? 1 : 0;
        if (!ok)
            state.SkipWithError("SetProgramVariables failed");
    }
    velkor.WriteLine("exit");
    velkor.WaitForExit();
    fs::remove_all(run);
}
BENCHMARK(BM_FiftyThousandVariablesBesideARunningProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
