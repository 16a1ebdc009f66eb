// One control cycle (RobotMaster::tick) of a simulated six-axis robot while a
// program of linear moves runs in REPEAT mode: the simulated protocol,
// connected and enabled, the real path generator and interpreters, a 4 ms
// cycle, the test's thread as the cycle thread and no timer. Each tick is
// timed on its own; the counters give the median, the 99th percentile and the
// longest tick.
//
// Allocations per tick are counted with a replaced operator new (this file
// only): in the whole tick, and apart from it in the two places that once
// allocated, the moving command's abort condition (now parsed once, on its
// first evaluation) and the "#position" write with its change notification
// (a handler like the CRI server's, which skips "#position"); both should
// show 0. A steady tick allocates nothing beyond those two; the ticks that begin a
// new path (the window and its planning thread, once per lap of the program)
// are counted apart. Goal: p99 < 100 us, no allocation on the steady path.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "path/PathGenerator.h"
#include "programs/Command.h"
#include "programs/CycleThread.h"
#include "support/AllocationCounter.h"
#include "support/SimulatedArm.h"

namespace {

using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::Programs::IPO;

constexpr int CYCLE_MS = 4;

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_TickWhileALinearProgramRuns(benchmark::State& state)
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
        RobotMaster master(0, true);
        master.Init("Arm", "Arm", "Arm/Arm.xml");
        {
            // The copies made by FinishInit start from the same posture.
            const std::lock_guard lock(master.m_kinematicMutex);
            master.m_kinematic->SetJoints(VelkorTest::SIMULATED_ARM_START, true);
        }
        master.FinishInitWithoutTimer();
        master.m_programMemory.m_VariableChangedCallback =
            [](std::shared_ptr<const Velkor::Programs::MemoryPosition> variable) {
                if (variable->name == "#position")
                    return;
                benchmark::DoNotOptimize(variable->value);
            };
        master.m_protocol->Connect();
        master.m_protocol->EnableMotors(true);
        master.tick(); // reads the first error text ("NoError") back
        DataTypes::Matrix44 pose;
        float a = 0, b = 0, c = 0;
        {
            const std::lock_guard lock(master.m_kinematicMutex);
            pose = master.m_kinematic->pose;
            a = master.m_kinematic->poseA;
            b = master.m_kinematic->poseB;
            c = master.m_kinematic->poseC;
        }
        VelkorTest::WriteTextFile(root / "Data/Programs/square.xml", VelkorTest::LinearSquareProgram(pose, a, b, c));
        if (master.m_ipo.LoadProgramSynchronous("square.xml", true) != 0 || !master.m_ipo.IsProgramLoaded()) {
            state.SkipWithError("program not loaded");
            return;
        }
        master.m_ipo.m_ReplayMode = IPO::REPEAT;
        master.m_ipo.Start();
        // Into the steady run: the first plan and some laps of the square.
        for (int i = 0; i < 3000; ++i) {
            master.tick();
            if (master.m_ipo.m_PathGenerator->computing.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (master.m_ipo.GetRunState() != IPO::RUNNING) {
            state.SkipWithError("the program does not run");
            return;
        }

        std::vector<double> micros;
        micros.reserve(1 << 20);
        long totalAllocations = 0;
        long abortCost = 0;    // allocations of one abort-condition evaluation
        long positionCost = 0; // allocations of one "#position" write
        long ticks = 0;
        std::map<long, long> histogram;
        for (auto _ : state) {
            long allocations = 0;
            const auto start = std::chrono::steady_clock::now();
            allocations = VelkorTest::CountAllocations([&] { master.tick(); });
            const auto end = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(end - start).count();
            state.SetIterationTime(seconds);
            micros.push_back(seconds * 1e6);
            totalAllocations += allocations;
            ++histogram[allocations];
            ++ticks;

            // The two allowed sources, measured on their own outside the timed part.
            state.PauseTiming();
            const int command = master.m_ipo.getCurrentCommand();
            const int program = master.m_ipo.m_ActiveProgram.load();
            if (command >= 0 && program >= 0) {
                const auto& commands = master.m_ipo.m_Programs.at(static_cast<std::size_t>(program)).commands;
                DataTypes::RobotState copy = master.m_state;
                abortCost = std::max(abortCost, VelkorTest::CountAllocations(
                    [&] { commands.at(static_cast<std::size_t>(command))->InterpolateLogic(CYCLE_MS, 100.0f, &copy); }));
            }
            positionCost = std::max(positionCost, VelkorTest::CountAllocations([&] {
                master.m_programMemory.TrySetVariablePos("#position", master.m_state, true,
                                                         Velkor::Programs::StoreContentType::BOTH);
            }));
            if (master.m_ipo.m_PathGenerator->computing.load())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.ResumeTiming();
        }
        state.counters["p50_us"] = Percentile(micros, 0.50);
        state.counters["p99_us"] = Percentile(micros, 0.99);
        state.counters["max_us"] = *std::max_element(micros.begin(), micros.end());
        const double n = static_cast<double>(ticks);
        state.counters["allocs_per_tick"] = static_cast<double>(totalAllocations) / n;
        state.counters["abort_condition_allocs"] = static_cast<double>(abortCost);
        state.counters["position_allocs"] = static_cast<double>(positionCost);
        // A steady tick allocates nothing but the abort condition's and the
        // "#position" write's share; the others start a new path (window and
        // planning thread, once per lap of the program).
        long steady = 0;
        long beyond = 0;
        long beyondMax = 0;
        for (const auto& [count, n] : histogram) {
            if (count == 0 || count == abortCost || count == positionCost || count == abortCost + positionCost) {
                steady += n;
            } else {
                beyond += n;
                beyondMax = std::max(beyondMax, count);
            }
        }
        state.counters["steady_ticks"] = static_cast<double>(steady);
        state.counters["path_start_ticks"] = static_cast<double>(beyond);
        state.counters["path_start_allocs_max"] = static_cast<double>(beyondMax);
        state.counters["running"] = master.m_ipo.GetRunState() == IPO::RUNNING ? 1 : 0;
        for (const auto& [count, n] : histogram)
            std::printf("ticks with %ld allocations: %ld\n", count, n);
    }
    Velkor::Programs::CycleThread::SetCurrent(false);
    std::filesystem::remove_all(root);
}

} // namespace

BENCHMARK(BM_TickWhileALinearProgramRuns)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

BENCHMARK_MAIN();
