// The control cycle (RobotMaster::tick) of a simulated six-axis robot at its
// period while a program of a joint move, straight moves and a circular move
// runs in REPEAT mode and two CRI clients are attached: the simulated
// protocol, connected and enabled, the real path generator and interpreters,
// the CRI server publishing to both clients (each read on a thread of its
// own), a 4 ms cycle with the benchmark's thread as the cycle thread. Each
// tick starts at its slot of the 4 ms schedule (never back to back), so the
// caches and the planning thread behave as in the controller, and is timed
// on its own.
//
// The main loop's stand-in publishes the state, server messages and log
// lines to the clients every 25 ms as the controller's does; by turns of a
// second it only delivers the cycle's notices, and the ticks of those turns
// are the baseline: ours_tick_* against base_tick_*, and their ratios. Both
// sides get the same number of ticks (the run is a whole number of pairs of
// turns), and each side's ticks per second count only the time its ticks
// took (their busy time, not the period).
//
// Counters: p50, p99 and max of every tick; the ticks that begin a path (they
// start a planning thread, or no path was there before and one is after: the
// window and the planning thread, several times per lap) apart, with their
// p50 and max; the allocations per tick counted with a replaced
// operator new (tests/support/AllocationCounter.h): their maximum in any
// tick, in a steady tick and in a path-start tick, and the ticks that
// allocated at all. Goals: no allocation in any tick, path-start ticks at
// most 50 us, late_ticks 0 (a tick that began a whole period after its slot).
// ROBOT_TICK_SECONDS sets the run time (default 20 s).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/CycleNotices.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/CycleThread.h"
#include "support/AllocationCounter.h"
#include "support/LoopbackTcp.h"
#include "support/SimulatedArm.h"

#include "Interleaved.h"

namespace {

using Velkor::CRIServerManager;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::Programs::IPO;
using namespace std::chrono_literals;

constexpr int CYCLE_MS = 4;
constexpr int CLIENTS = 2;
// Ticks of one turn with and one without the main loop's publication.
constexpr long TICKS_PER_TURN = 1000 / CYCLE_MS;

// A lap: a joint move to the start posture, a straight move, a half circle of
// 15 mm radius, two straight moves back, all beside the pose at its
// orientation (A, B, C).
std::string MixedProgram(const DataTypes::Matrix44& pose, float a, float b, float c)
{
    const DataTypes::Vector3 p = pose.GetTranslation();
    const auto& start = VelkorTest::SIMULATED_ARM_START;
    char text[2400];
    std::snprintf(
        text, sizeof text,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n"
        "  <Joint Nr=\"1\" AbortCondition=\"false\" velPercent=\"50\" acc=\"50\" a1=\"%f\" a2=\"%f\" a3=\"%f\" "
        "a4=\"%f\" a5=\"%f\" a6=\"%f\" e1=\"0\" e2=\"0\" e3=\"0\"/>\n"
        "  <Linear Nr=\"2\" AbortCondition=\"false\" x=\"%f\" y=\"%f\" z=\"%f\" a=\"%f\" b=\"%f\" c=\"%f\" "
        "vel=\"100\" acc=\"100\" smooth=\"0\"/>\n"
        "  <Circular Nr=\"3\" AbortCondition=\"false\" vel=\"100\" acc=\"100\" smooth=\"0\" useAngle=\"false\" "
        "angle=\"0\" Source=\"numerical\" p1x=\"%f\" p1y=\"%f\" p1z=\"%f\" p2x=\"%f\" p2y=\"%f\" p2z=\"%f\" "
        "a=\"%f\" b=\"%f\" c=\"%f\" e1=\"0\" e2=\"0\" e3=\"0\"/>\n"
        "  <Linear Nr=\"4\" AbortCondition=\"false\" x=\"%f\" y=\"%f\" z=\"%f\" a=\"%f\" b=\"%f\" c=\"%f\" "
        "vel=\"100\" acc=\"100\" smooth=\"20\"/>\n"
        "  <Linear Nr=\"5\" AbortCondition=\"false\" x=\"%f\" y=\"%f\" z=\"%f\" a=\"%f\" b=\"%f\" c=\"%f\" "
        "vel=\"100\" acc=\"100\" smooth=\"0\"/>\n"
        "</Program>\n",
        start[0], start[1], start[2], start[3], start[4], start[5],   //
        p.x - 30, p.y, p.z, a, b, c,                                 // straight
        p.x - 15, p.y + 15, p.z, p.x, p.y, p.z, a, b, c,             // half circle back to the pose
        p.x, p.y + 30, p.z, a, b, c,                                 // straight, blended
        p.x, p.y, p.z, a, b, c);                                     // straight back
    return text;
}

double RunSeconds()
{
    const char* text = std::getenv("ROBOT_TICK_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 20.0;
}

void BM_TickAtItsPeriodWithTwoClients(benchmark::State& state)
{
    char folder[] = "/tmp/velkor-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path root(folder);
    StateSingleton::m_Instance.m_RootPath = root;
    VelkorTest::WriteTextFile(root / "Data/Robots/Arm/Arm.xml", VelkorTest::SimulatedArmRobotFile(CYCLE_MS));
    Velkor::Programs::CycleThread::SetCurrent(true);
    {
        auto master = std::make_shared<RobotMaster>(0, true);
        master->Init("Arm", "Arm", "Arm/Arm.xml");
        {
            // The copies made by FinishInit start from the same posture.
            const std::lock_guard lock(master->m_kinematicMutex);
            master->m_kinematic->SetJoints(VelkorTest::SIMULATED_ARM_START, true);
        }
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        master->tick(); // reads the first error text ("NoError") back

        CRIServerManager& manager = CRIServerManager::Instance();
        manager.SetStopWhenUnused(false);
        manager.Init(master, {}, {}, 0, false);
        manager.Start();
        for (int i = 0; i < 500 && !manager.IsListening(); ++i)
            std::this_thread::sleep_for(10ms);
        std::vector<std::unique_ptr<VelkorTest::LoopbackClient>> clients;
        for (int c = 0; c < CLIENTS; ++c)
            clients.push_back(std::make_unique<VelkorTest::LoopbackClient>(manager.GetPort()));
        for (int i = 0; i < 500 && manager.GetInstances().size() != CLIENTS; ++i)
            std::this_thread::sleep_for(10ms);
        if (manager.GetInstances().size() != CLIENTS) {
            state.SkipWithError("the CRI clients are not connected");
            return;
        }
        std::atomic<bool> reading{true};
        std::atomic<long> linesRead{0};
        std::vector<std::thread> readers;
        for (auto& client : clients)
            readers.emplace_back([&reading, &linesRead, &client = *client] {
                while (reading.load())
                    if (client.ReadLine(50ms))
                        ++linesRead;
            });
        // The main loop's part: delivers what the cycle handed over and, while
        // `publishing` is set, copies the state and publishes it to the CRI
        // clients as the controller's main loop does every pass.
        std::atomic<bool> publishing { true };
        std::jthread drainer([&master, &manager, &publishing](std::stop_token stop) {
            DataTypes::RobotState published;
            while (!stop.stop_requested()) {
                Velkor::CycleNotices::Deliver();
                if (publishing.load()) {
                    master->UpdateRobotState(published);
                    manager.CallSetCurrentPos(published);
                    manager.CallPublishData();
                    std::this_thread::sleep_for(1ms);
                    manager.CallSendServerMessage();
                    std::this_thread::sleep_for(1ms);
                    manager.CallPublishLogMessage();
                }
                std::this_thread::sleep_for(25ms);
            }
        });
        const auto finish = [&] {
            reading.store(false);
            for (std::thread& reader : readers)
                reader.join();
            readers.clear();
            drainer.request_stop();
            drainer.join();
            manager.Stop(5s);
        };

        DataTypes::Matrix44 pose;
        float a = 0, b = 0, c = 0;
        {
            const std::lock_guard lock(master->m_kinematicMutex);
            pose = master->m_kinematic->pose;
            a = master->m_kinematic->PoseA();
            b = master->m_kinematic->PoseB();
            c = master->m_kinematic->PoseC();
        }
        VelkorTest::WriteTextFile(root / "Data/Programs/mixed.xml", MixedProgram(pose, a, b, c));
        if (master->m_ipo.LoadProgramSynchronous("mixed.xml", true) != 0 || !master->m_ipo.IsProgramLoaded()) {
            finish();
            state.SkipWithError("program not loaded");
            return;
        }
        master->m_ipo.m_ReplayMode = IPO::REPEAT;
        master->m_ipo.Start();

        const Velkor::Programs::PathGenerator& generator = *master->m_ipo.m_PathGenerator;
        const auto period = std::chrono::milliseconds(CYCLE_MS);
        auto slot = std::chrono::steady_clock::now();
        // Into the steady run at the period: the first plans and a lap.
        for (int i = 0; i < 1000; ++i) {
            slot += period;
            std::this_thread::sleep_until(slot);
            master->tick();
        }
        if (master->m_ipo.GetRunState() != IPO::RUNNING) {
            finish();
            state.SkipWithError("the program does not run");
            return;
        }

        // Whole pairs of turns: as many ticks with publication as without.
        const long pairs = std::max<long>(1, std::lround(RunSeconds() * 1000.0 / CYCLE_MS / (2 * TICKS_PER_TURN)));
        const long ticks = pairs * 2 * TICKS_PER_TURN;
        std::vector<double> all;
        std::vector<double> pathStarts;
        all.reserve(static_cast<std::size_t>(ticks));
        VelkorBench::Timings ours;
        VelkorBench::Timings silent;
        ours.microseconds.reserve(static_cast<std::size_t>(ticks));
        silent.microseconds.reserve(static_cast<std::size_t>(ticks));
        long allocatingTicks = 0;
        long maxAllocations = 0;
        long maxSteadyAllocations = 0;
        long maxPathStartAllocations = 0;
        long late = 0;
        const long linesBefore = linesRead.load();
        slot = std::chrono::steady_clock::now();
        for (auto _ : state) {
            for (long i = 0; i < ticks; ++i) {
                // By turns of a second: the main loop publishes to the CRI
                // clients (ours), or only delivers the cycle's notices (the
                // baseline, the tick without publication beside it).
                const bool publishingSlice = i / TICKS_PER_TURN % 2 == 0;
                publishing.store(publishingSlice);
                slot += period;
                std::this_thread::sleep_until(slot);
                const bool computingBefore = generator.computing.load();
                const bool noPath = !generator.pathAvailable.load() && !computingBefore;
                const auto start = std::chrono::steady_clock::now();
                const long allocations = VelkorTest::CountAllocations([&] { master->tick(); });
                const auto end = std::chrono::steady_clock::now();
                const bool computingAfter = generator.computing.load();
                const bool pathStart = (!computingBefore && computingAfter) || (noPath && generator.pathAvailable.load());
                const double micros = std::chrono::duration<double, std::micro>(end - start).count();
                all.push_back(micros);
                VelkorBench::Timings& side = publishingSlice ? ours : silent;
                side.microseconds.push_back(micros);
                ++side.operations;
                side.seconds += micros * 1e-6;
                if (pathStart) {
                    pathStarts.push_back(micros);
                    maxPathStartAllocations = std::max(maxPathStartAllocations, allocations);
                } else {
                    maxSteadyAllocations = std::max(maxSteadyAllocations, allocations);
                }
                allocatingTicks += allocations > 0 ? 1 : 0;
                maxAllocations = std::max(maxAllocations, allocations);
                // Behind by a whole period: the schedule starts again from now.
                if (end - slot >= period) {
                    ++late;
                    slot = end;
                }
            }
            state.SetIterationTime(static_cast<double>(ticks) * CYCLE_MS / 1000.0);
        }
        const bool running = master->m_ipo.GetRunState() == IPO::RUNNING;
        const long lines = linesRead.load() - linesBefore;
        finish();

        state.counters["ticks"] = static_cast<double>(all.size());
        state.counters["p50_us"] = VelkorBench::Quantile(all, 0.50);
        state.counters["p99_us"] = VelkorBench::Quantile(all, 0.99);
        state.counters["max_us"] = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
        state.counters["path_start_ticks"] = static_cast<double>(pathStarts.size());
        state.counters["path_start_p50_us"] = VelkorBench::Quantile(pathStarts, 0.50);
        state.counters["path_start_max_us"] = VelkorBench::Quantile(pathStarts, 1.0);
        state.counters["allocating_ticks"] = static_cast<double>(allocatingTicks);
        state.counters["allocs_max"] = static_cast<double>(maxAllocations);
        state.counters["steady_allocs_max"] = static_cast<double>(maxSteadyAllocations);
        state.counters["path_start_allocs_max"] = static_cast<double>(maxPathStartAllocations);
        state.counters["late_ticks"] = static_cast<double>(late);
        VelkorBench::Report(state, "tick", ours, silent);
        state.counters["client_lines"] = static_cast<double>(lines);
        state.counters["running"] = running ? 1 : 0;
    }
    Velkor::Programs::CycleThread::SetCurrent(false);
    std::filesystem::remove_all(root);
}

} // namespace

BENCHMARK(BM_TickAtItsPeriodWithTwoClients)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
