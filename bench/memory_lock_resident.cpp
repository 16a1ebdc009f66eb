// What the memory lock costs: the controller ("velkor -s" of this build in a
// temporary copy of demo/ with every service on: CRI, the app service with
// the app "demo" enabled, Modbus, a simulated camera, the cloud link) is run
// with its memory locked and, as the baseline, with VELKOR_MEMORY_LOCK=off,
// one after the other in one run. Of each its resident memory (VmRSS) is
// read after MEMORY_IDLE_SECONDS (default 30) idle, at its highest while
// MEMORY_REQUESTS (default 4) GetProgramVariables requests of MEMORY_NAMES
// (default 500,000) names run at once (refused INVALID_ARGUMENT), and
// MEMORY_AFTER_SECONDS (default 10) after they ended. Goal: locked within 1.2x of unlocked, idle and
// after the requests (ratio_idle, ratio_after, goal_met).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ChildClient.h"
#include "ControllerClient.h"
#include "VariableRequestsClient.h"
#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/ProcessFigures.h"

namespace {

namespace fs = std::filesystem;
using VelkorBench::EnvOr;

// A copy of the demo installation whose project turns every service on.
fs::path DemoWithEveryService(const std::string& name, int modbusPort)
{
    const fs::path run = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(run);
    VelkorTest::CopyDemo(run);
    VelkorBench::WriteBareApp(run.string(), "demo");
    const fs::path project = run / "Data" / "Projects" / "Sorvane.prj";
    std::string text = VelkorTest::TempDir::Read(project);
    const auto replace = [&text](const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
    };
    replace("<ModbusServer Active=\"false\" Port=\"502\"",
            "<ModbusServer Active=\"true\" Port=\"" + std::to_string(modbusPort) + "\"");
    replace("<Cameras/>", R"(<Cameras><HwCamera Type="Sim" Name="cam1" X="0" Y="0" Z="0" A="0" B="0" C="0"/></Cameras>)");
    replace("<Cloud Active=\"false\"", "<Cloud Active=\"true\"");
    replace("<Apps/>", R"(<Apps><App Name="demo" Enabled="true" Splitscreen="false"/></Apps>)");
    std::ofstream(project, std::ios::trunc) << text;
    return run;
}

struct Figures {
    long idle = 0;
    long most = 0;
    long after = 0;
    long refused = 0;
    bool ok = false;
};

// One controller from start to end: idle, requests, after.
Figures Measure(bool locked, int requests, int names, int idleSeconds, int afterSeconds)
{
    Figures figures;
    // Forked before anything of gRPC is made in this process.
    VelkorBench::ChildClient child([&](int fromParent, int toParent) {
        VelkorBench::VariableRequestsClient(fromParent, toParent, requests, names);
    });
    if (!child.Ok())
        return figures;
    const VelkorTest::HeldPort criPort;
    const VelkorTest::HeldPort modbusPort;
    const fs::path run = DemoWithEveryService(locked ? "memory_locked" : "memory_unlocked", modbusPort.Port());
    if (locked)
        ::unsetenv("VELKOR_MEMORY_LOCK");
    else
        ::setenv("VELKOR_MEMORY_LOCK", "off", 1);
    {
        VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(criPort.Port())}, run);
        ::unsetenv("VELKOR_MEMORY_LOCK");
        const pid_t pid = velkor.Pid();
        if (VelkorBench::SecondsToStatus(criPort.Port()) < 0 ||
            !velkor.WaitForOutput(locked ? "Memory locked" : "Memory not locked"))
            return figures;
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        figures.idle = VelkorTest::ResidentKilobytesOf(pid);

        std::atomic<bool> running{true};
        std::atomic<long> most{figures.idle};
        std::thread sampler([&] {
            while (running.load()) {
                most.store(std::max(most.load(), VelkorTest::ResidentKilobytesOf(pid)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const int port = velkor.AppServicePort();
        VelkorBench::VariableRequestsOutcome outcome;
        const bool ended = ::write(child.ToChild(), &port, sizeof port) == sizeof port &&
                           VelkorBench::ReadExactly(child.FromChild(), &outcome, sizeof outcome);
        running = false;
        sampler.join();
        child.Wait();
        std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
        figures.after = VelkorTest::ResidentKilobytesOf(pid);
        figures.most = most.load();
        figures.refused = outcome.refused;
        figures.ok = ended;
        velkor.WriteLine("exit");
        (void)velkor.WaitForExit();
    }
    fs::remove_all(run);
    return figures;
}

void BM_MemoryLockResident(benchmark::State& state)
{
    const int requests = EnvOr("MEMORY_REQUESTS", 4);
    const int names = EnvOr("MEMORY_NAMES", 500000);
    const int idleSeconds = EnvOr("MEMORY_IDLE_SECONDS", 30);
    const int afterSeconds = EnvOr("MEMORY_AFTER_SECONDS", 10);
    for (auto _ : state) {
        const Figures locked = Measure(true, requests, names, idleSeconds, afterSeconds);
        const Figures unlocked = Measure(false, requests, names, idleSeconds, afterSeconds);
        if (!locked.ok || !unlocked.ok) {
            state.SkipWithError("a controller or its client failed");
            return;
        }
        const auto ratio = [](long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
        state.counters["locked_idle_kb"] = static_cast<double>(locked.idle);
        state.counters["unlocked_idle_kb"] = static_cast<double>(unlocked.idle);
        state.counters["ratio_idle"] = ratio(locked.idle, unlocked.idle);
        state.counters["locked_most_kb"] = static_cast<double>(locked.most);
        state.counters["unlocked_most_kb"] = static_cast<double>(unlocked.most);
        state.counters["locked_after_kb"] = static_cast<double>(locked.after);
        state.counters["unlocked_after_kb"] = static_cast<double>(unlocked.after);
        state.counters["ratio_after"] = ratio(locked.after, unlocked.after);
        state.counters["refused"] = static_cast<double>(locked.refused + unlocked.refused);
        state.counters["goal_met"] =
            ratio(locked.idle, unlocked.idle) <= 1.2 && ratio(locked.after, unlocked.after) <= 1.2 ? 1 : 0;
    }
}
BENCHMARK(BM_MemoryLockResident)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
