// Continuity of the set-points the control cycle hands to the drives while
// other threads work the controller as a cell does. The demo robot
// (demo/Data/Robots/VelkorArm6) runs simulated with its own cycle timer at a
// 4 ms and a 10 ms cycle time, a joint zig-zag program at 100 % override runs
// in REPEAT mode, the CRI server listens on 127.0.0.1 and a stand-in of the
// main loop publishes to its clients every 25 ms. During each scenario a
// recorder thread copies every published robot state (the bounded wait of
// the state streams) and keeps its set-point and the time it saw it.
//
// Scenarios (argument "scenario"):
//   0 kinematic: two CRI clients loop "KINEMATIC TranslateToJoint 488.6 0
//     286.3 180 0 180", each waiting for its answer before the next;
//   1 publication: five CRI clients connected, reading the publication;
//   2 appends: 100,000 time waits appended to the running program
//     (IPO::AddCommandWait), as fast as they go (bounded by the run time);
//   3 config: the active CRI client changes the joint limits (narrowing to
//     a range that still holds the zig-zag, widening back to the robot
//     file's) and the virtual box (a box around the whole work space, on and
//     off), each change acknowledged before the next.
//
// Counters of each run:
//   gap_max_cycles       longest time between two published set-points seen
//                        one after the other, in cycles
//   gaps_over_1_5        such gaps longer than 1.5 cycles
//   timer_gap_max_cycles the longest interval between two cycles in the
//                        cycle timer's own statistics (windows of 50
//                        cycles that ended during the run), in cycles: the
//                        same gap seen from the cycle's thread, free of the
//                        recorder's own wake-up delay
//   frozen_mid_motion    ticks whose set-point equals the one before while the
//                        robot is in the middle of a motion (the set-points
//                        before and after the standing run move by more
//                        than twice the joint's limit acceleration allows
//                        from rest)
//   acc1_ratio_max       worst joint acceleration between two successive
//                        ticks against the joint's acceleration limit
//   acc5_ratio_max       the same over five ticks
//   publications         publications seen; unseen: publications the
//                        recorder missed (the figures skip over them)
//   moving_ticks         ticks in which a joint moved; load_ops: requests
//                        answered or appends made; running: the program still
//                        runs at the end
// Goals with the robot moving: frozen_mid_motion 0, gap_max_cycles at most
// 1.5, acc1_ratio_max at most 1.5.
//
// Not measured here: the settle waits of the PLC operations (Enable, Reset,
// reference all) on the KelmCAN and CANopen links.
//
// CYCLE_CONTINUITY_SECONDS sets the measured time of each run (default 5 s).
// The controller's log lines go to /dev/null while a run lasts, so that they
// do not mix with the figures.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "cri/CRIServerManager.h"
#include "foundation/CycleNotices.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "foundation/Timer.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"
#include "support/LoopbackTcp.h"
#include "support/SimulatedArm.h"

namespace {

namespace fs = std::filesystem;
using Velkor::CRIServerManager;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::Programs::IPO;
using namespace std::chrono_literals;

constexpr int JOINTS = 6;
constexpr const char* ROBOT = "VelkorArm6";

enum Scenario : int { KINEMATIC = 0, PUBLICATION = 1, APPENDS = 2, CONFIG = 3 };

double RunSeconds()
{
    const char* text = std::getenv("CYCLE_CONTINUITY_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 5.0;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of attribute `name` in the first element `element` of the text; 0 when absent.
double Attribute(const std::string& text, const std::string& element, const std::string& name)
{
    const std::size_t at = text.find("<" + element + " ");
    if (at == std::string::npos)
        return 0.0;
    const std::size_t end = text.find('>', at);
    const std::size_t value = text.find(" " + name + "=\"", at);
    if (value == std::string::npos || value > end)
        return 0.0;
    return std::atof(text.c_str() + value + name.size() + 3);
}

// The demo robot's file at this cycle time below root; returns the joints'
// acceleration limits (deg/s²) the file gives.
std::array<double, JOINTS> WriteRobotFile(const fs::path& root, int cycleMs)
{
    std::string text = ReadText(fs::path(VELKOR_DEMO_DIR) / "Data/Robots" / ROBOT / (std::string(ROBOT) + ".xml"));
    const std::string from = "CycleTimeMS=\"";
    const std::size_t at = text.find(from);
    if (at != std::string::npos) {
        const std::size_t end = text.find('"', at + from.size());
        text.replace(at + from.size(), end - at - from.size(), std::to_string(cycleMs));
    }
    VelkorTest::WriteTextFile(root / "Data/Robots" / ROBOT / (std::string(ROBOT) + ".xml"), text);
    std::array<double, JOINTS> acceleration{};
    for (int j = 0; j < JOINTS; ++j)
        acceleration[static_cast<std::size_t>(j)] = Attribute(text, "JointAccelerations", "A" + std::to_string(j + 1));
    return acceleration;
}

// Two postures within every joint's range (and within the narrowed limits of
// the config scenario), visited by turns with full speed and acceleration.
constexpr std::array<std::array<float, JOINTS>, 2> ZIG_ZAG{{{40, 30, 30, 60, 60, 60}, {-40, -20, -20, -60, 10, -60}}};

std::string ZigZagProgram()
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n";
    // Eight moves: a pass of about 15 s, longer than a run's appends.
    for (int i = 0; i < 8; ++i) {
        const auto& p = ZIG_ZAG[static_cast<std::size_t>(i % 2)];
        char line[300];
        std::snprintf(line, sizeof line,
                      "  <Joint Nr=\"%d\" AbortCondition=\"false\" velPercent=\"100\" acc=\"100\" a1=\"%g\" a2=\"%g\" "
                      "a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\" e1=\"0\" e2=\"0\" e3=\"0\"/>\n",
                      i + 1, p[0], p[1], p[2], p[3], p[4], p[5]);
        text += line;
    }
    return text + "</Program>\n";
}

// Sends the controller's console (standard output and error) to /dev/null
// while it lives.
class QuietConsole {
public:
    QuietConsole()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        for (std::size_t i = 0; i < STREAMS.size(); ++i) {
            m_Saved[i] = ::dup(STREAMS[i]);
            if (quiet >= 0)
                ::dup2(quiet, STREAMS[i]);
        }
        if (quiet >= 0)
            ::close(quiet);
    }
    ~QuietConsole()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (std::size_t i = 0; i < STREAMS.size(); ++i)
            if (m_Saved[i] >= 0) {
                ::dup2(m_Saved[i], STREAMS[i]);
                ::close(m_Saved[i]);
            }
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    static constexpr std::array<int, 2> STREAMS{STDOUT_FILENO, STDERR_FILENO};
    std::array<int, 2> m_Saved{-1, -1};
};

// One published state as the recorder saw it.
struct Sample {
    std::uint64_t publication = 0;
    std::chrono::steady_clock::time_point seen;
    std::array<float, JOINTS> joints{};
};

// Copies every published state on a thread of its own until stopped.
class Recorder {
public:
    Recorder(std::shared_ptr<RobotMaster> master, std::size_t capacity) : m_Master(std::move(master))
    {
        m_Samples.reserve(capacity);
        m_Thread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~Recorder() { Stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void Stop()
    {
        if (m_Thread.joinable()) {
            m_Thread.request_stop();
            m_Thread.join();
        }
    }
    // After Stop.
    const std::vector<Sample>& Samples() const { return m_Samples; }
    // The longest interval between two cycles that the cycle timer's own
    // statistics reported in a window that ended while recording (ns).
    std::int64_t TimerIntervalMax() const { return m_TimerIntervalMax; }

private:
    void Run(const std::stop_token& stop)
    {
        DataTypes::RobotState state;
        std::uint64_t seen = m_Master->UpdateRobotState(state);
        const Velkor::Timer& timer = *m_Master->m_timer;
        // A window counts once its figures changed: the first one seen may
        // have ended before the recording began.
        const auto windowOf = [&timer] {
            return std::array<std::int64_t, 3>{timer.m_CycleTimeMax.load(), timer.m_CycleTimeMean.load(),
                                               timer.m_CycleTimeMin.load()};
        };
        auto window = windowOf();
        bool windowChanged = false;
        while (!stop.stop_requested() && m_Samples.size() < m_Samples.capacity()) {
            if (m_Master->WaitForNewRobotState(seen) <= seen)
                continue;
            Sample sample;
            sample.publication = m_Master->UpdateRobotState(state);
            sample.seen = std::chrono::steady_clock::now();
            std::copy_n(state.jointsSetPoint.begin(), JOINTS, sample.joints.begin());
            seen = sample.publication;
            m_Samples.push_back(sample);
            const auto now = windowOf();
            if (now != window) {
                window = now;
                windowChanged = true;
            }
            if (windowChanged)
                m_TimerIntervalMax = std::max(m_TimerIntervalMax, window[0]);
        }
    }

    std::shared_ptr<RobotMaster> m_Master;
    std::vector<Sample> m_Samples;
    std::int64_t m_TimerIntervalMax = 0;
    std::jthread m_Thread;
};

struct Figures {
    double gapMaxCycles = 0.0;
    long gapsOver = 0;
    long frozen = 0;
    double acc1 = 0.0;
    double acc5 = 0.0;
    long unseen = 0;
    long moving = 0;
};

Figures Evaluate(const std::vector<Sample>& samples, int cycleMs, const std::array<double, JOINTS>& accLimit)
{
    Figures figures;
    const double dt = cycleMs / 1000.0;
    const double slowest = *std::min_element(accLimit.begin(), accLimit.end());
    // A step below this is what leaving or reaching rest gives.
    const double restStep = 2.0 * slowest * dt * dt;
    // Runs of samples one publication apart are judged on their own.
    std::size_t begin = 0;
    while (begin < samples.size()) {
        std::size_t end = begin + 1;
        while (end < samples.size() && samples[end].publication == samples[end - 1].publication + 1) {
            const double gap = std::chrono::duration<double>(samples[end].seen - samples[end - 1].seen).count() / dt;
            figures.gapMaxCycles = std::max(figures.gapMaxCycles, gap);
            figures.gapsOver += gap > 1.5 ? 1 : 0;
            ++end;
        }
        if (end < samples.size())
            figures.unseen += static_cast<long>(samples[end].publication - samples[end - 1].publication - 1);

        const std::size_t count = end - begin;
        std::vector<std::array<double, JOINTS>> velocity(count);
        std::vector<double> step(count, 0.0);
        for (std::size_t n = 1; n < count; ++n)
            for (std::size_t j = 0; j < JOINTS; ++j) {
                const double delta =
                    static_cast<double>(samples[begin + n].joints[j]) - samples[begin + n - 1].joints[j];
                velocity[n][j] = delta / dt;
                step[n] = std::max(step[n], std::fabs(delta));
            }
        for (std::size_t n = 1; n < count; ++n) {
            figures.moving += step[n] > 0.0 ? 1 : 0;
            for (std::size_t j = 0; j < JOINTS; ++j) {
                if (n >= 2)
                    figures.acc1 =
                        std::max(figures.acc1, std::fabs(velocity[n][j] - velocity[n - 1][j]) / dt / accLimit[j]);
                if (n >= 6)
                    figures.acc5 = std::max(figures.acc5,
                                            std::fabs(velocity[n][j] - velocity[n - 5][j]) / (5 * dt) / accLimit[j]);
            }
        }
        // A standing run [first, last] between moving steps is a freeze.
        for (std::size_t n = 2; n + 1 < count;) {
            if (step[n] != 0.0 || step[n - 1] <= restStep) {
                ++n;
                continue;
            }
            std::size_t last = n;
            while (last + 1 < count && step[last + 1] == 0.0)
                ++last;
            if (last + 1 < count && step[last + 1] > restStep)
                figures.frozen += static_cast<long>(last - n + 1);
            n = last + 1;
        }
        begin = end;
    }
    return figures;
}

std::string Frame(long counter, const std::string& text)
{
    return "CRISTART " + std::to_string(counter) + " " + text + " CRIEND";
}

// Sends the request and reads lines until one holds `answer`; false on time-out.
bool Request(VelkorTest::LoopbackClient& client, long counter, const std::string& text, const std::string& answer)
{
    if (!client.Send(Frame(counter, text)))
        return false;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = client.ReadLine(100ms);
        if (line && line->find(answer) != std::string::npos)
            return true;
    }
    return false;
}

void BM_CycleContinuity(benchmark::State& state)
{
    const auto scenario = static_cast<Scenario>(state.range(0));
    const int cycleMs = static_cast<int>(state.range(1));
    const fs::path root = fs::temp_directory_path() / ("velkor-continuity-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::array<double, JOINTS> accLimit = WriteRobotFile(root, cycleMs);
    VelkorTest::WriteTextFile(root / "Data/Programs/zigzag.xml", ZigZagProgram());
    // Every run starts from the state a fresh controller has.
    StateSingleton::m_Instance.ResetForTest();
    StateSingleton::m_Instance.m_RootPath = root;

    Figures figures;
    long loadOps = 0;
    long loadFailures = 0;
    long publications = 0;
    double timerGapCycles = 0.0;
    bool running = false;
    std::string failure;
    {
        const QuietConsole quiet;
        auto master = std::make_shared<RobotMaster>(0, true);
        master->Init(ROBOT, ROBOT, std::string(ROBOT) + "/" + ROBOT + ".xml");
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        master->FinishInit();

        CRIServerManager& manager = CRIServerManager::Instance();
        manager.SetStopWhenUnused(false);
        manager.Init(master, {}, {}, 0, false);
        manager.Start();
        for (int i = 0; i < 500 && !manager.IsListening(); ++i)
            std::this_thread::sleep_for(10ms);

        // The main loop's part: the cycle's notices, the state to the CRI clients.
        std::jthread mainLoop([&master, &manager](std::stop_token stop) {
            DataTypes::RobotState published;
            while (!stop.stop_requested()) {
                Velkor::CycleNotices::Deliver();
                master->UpdateRobotState(published);
                manager.CallSetCurrentPos(published);
                manager.CallPublishData();
                manager.CallSendServerMessage();
                manager.CallPublishLogMessage();
                std::this_thread::sleep_for(25ms);
            }
        });

        const int clientCount = scenario == KINEMATIC ? 2 : scenario == PUBLICATION ? 5 : scenario == CONFIG ? 1 : 0;
        std::vector<std::unique_ptr<VelkorTest::LoopbackClient>> clients;
        try {
            for (int c = 0; c < clientCount; ++c)
                clients.push_back(std::make_unique<VelkorTest::LoopbackClient>(manager.GetPort()));
        } catch (const std::exception& e) {
            failure = std::string("CRI client: ") + e.what();
        }
        for (int i = 0; i < 500 && static_cast<int>(manager.GetInstances().size()) != clientCount; ++i)
            std::this_thread::sleep_for(10ms);
        if (failure.empty() && static_cast<int>(manager.GetInstances().size()) != clientCount)
            failure = "the CRI clients are not connected";

        if (failure.empty()) {
            master->m_ipo.m_ReplayMode = IPO::REPEAT;
            if (master->m_ipo.LoadProgramSynchronous("zigzag.xml", true) != 0 || !master->m_ipo.IsProgramLoaded())
                failure = "program not loaded";
            else
                master->m_ipo.Start();
        }
        // Into the motion: the first move under way.
        for (int i = 0; failure.empty() && i < 300 && master->m_ipo.GetRunState() != IPO::RUNNING; ++i)
            std::this_thread::sleep_for(10ms);
        if (failure.empty() && master->m_ipo.GetRunState() != IPO::RUNNING)
            failure = "the program does not run";

        if (failure.empty()) {
            std::this_thread::sleep_for(500ms);
            const auto runTime = std::chrono::duration<double>(RunSeconds());
            const auto capacity = static_cast<std::size_t>(RunSeconds() * 1000.0 / cycleMs * 2 + 1000);
            std::atomic<long> ops{0};
            std::atomic<long> failed{0};
            std::vector<std::jthread> load;
            for (auto _ : state) {
                Recorder recorder(master, capacity);
                const auto start = std::chrono::steady_clock::now();
                const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(runTime);
                switch (scenario) {
                case KINEMATIC:
                    for (auto& client : clients)
                        load.emplace_back([&, &client = *client](std::stop_token stop) {
                            for (long n = 1; !stop.stop_requested() && std::chrono::steady_clock::now() < until; ++n)
                                ++(Request(client, n, "KINEMATIC TranslateToJoint 488.6 0 286.3 180 0 180",
                                           "KINEMATIC Translate")
                                       ? ops
                                       : failed);
                        });
                    break;
                case PUBLICATION:
                    for (auto& client : clients)
                        load.emplace_back([&, &client = *client](std::stop_token stop) {
                            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                                if (client.ReadLine(50ms))
                                    ++ops;
                        });
                    break;
                case APPENDS:
                    load.emplace_back([&](std::stop_token stop) {
                        for (int n = 0; n < 100000 && !stop.stop_requested() && std::chrono::steady_clock::now() < until;
                             ++n) {
                            master->m_ipo.AddCommandWait(1000 + n, 0);
                            ++ops;
                        }
                    });
                    break;
                case CONFIG:
                    load.emplace_back([&, &client = *clients.front()](std::stop_token stop) {
                        static const char* const CHANGES[] = {
                            "CONFIG SetKinematicLimits -60 60 -40 50 -40 50 -90 90 -30 90 -90 90",
                            "CONFIG SetVBox true -3000 3000 -3000 3000 -3000 3000",
                            "CONFIG SetKinematicLimits -170 170 -60 90 -90 90 -170 170 -120 120 -170 170",
                            "CONFIG SetVBox false -3000 3000 -3000 3000 -3000 3000",
                        };
                        static const char* const ANSWERS[] = {"CONFIG KinematicLimits", "CONFIG VBox",
                                                             "CONFIG KinematicLimits", "CONFIG VBox"};
                        for (long n = 1; !stop.stop_requested() && std::chrono::steady_clock::now() < until; ++n) {
                            const std::size_t k = static_cast<std::size_t>(n % 4);
                            ++(Request(client, n, CHANGES[k], ANSWERS[k]) ? ops : failed);
                            std::this_thread::sleep_for(20ms);
                        }
                    });
                    break;
                }
                std::this_thread::sleep_until(until);
                load.clear(); // stops and joins
                recorder.Stop();
                state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                figures = Evaluate(recorder.Samples(), cycleMs, accLimit);
                publications = static_cast<long>(recorder.Samples().size());
                timerGapCycles = static_cast<double>(recorder.TimerIntervalMax()) / (cycleMs * 1e6);
            }
            loadOps = ops.load();
            loadFailures = failed.load();
            running = master->m_ipo.GetRunState() == IPO::RUNNING;
            master->m_ipo.Stop(IPO::USER, "end of the run");
        }

        for (auto& client : clients)
            client->Close();
        mainLoop.request_stop();
        mainLoop.join();
        manager.Stop(5s);
        // The manager lets go of this run's master, so that its timer ends with it.
        manager.Init(std::make_shared<RobotMaster>(0, true), {}, {}, 0, false);
        master.reset();
    }
    fs::remove_all(root);
    // Figures of a robot that stood say nothing about continuity.
    if (failure.empty() && figures.moving < publications / 2)
        failure = "the robot stood for most of the run (the program stopped)";
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["gap_max_cycles"] = figures.gapMaxCycles;
    state.counters["timer_gap_max_cycles"] = timerGapCycles;
    state.counters["gaps_over_1_5"] = static_cast<double>(figures.gapsOver);
    state.counters["frozen_mid_motion"] = static_cast<double>(figures.frozen);
    state.counters["acc1_ratio_max"] = figures.acc1;
    state.counters["acc5_ratio_max"] = figures.acc5;
    state.counters["publications"] = static_cast<double>(publications);
    state.counters["unseen"] = static_cast<double>(figures.unseen);
    state.counters["moving_ticks"] = static_cast<double>(figures.moving);
    state.counters["load_ops"] = static_cast<double>(loadOps);
    state.counters["load_failures"] = static_cast<double>(loadFailures);
    state.counters["running"] = running ? 1 : 0;
}

} // namespace

BENCHMARK(BM_CycleContinuity)
    ->ArgNames({"scenario", "cycle_ms"})
    ->ArgsProduct({{KINEMATIC, PUBLICATION, APPENDS, CONFIG}, {4, 10}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
