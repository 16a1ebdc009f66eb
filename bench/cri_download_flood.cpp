// A download flood from a passive client: the controller ("velkor -s" of this
// build in a temporary copy of demo/) gets 3,000 "CMD DownloadFile 0
// mid.txt" (a 2 MB file; CRI_FLOOD_REQUESTS sets the count) from a client
// with a 4 KB receive buffer that never reads. The controller's threads are
// sampled from /proc/<pid>/status every 10 ms. A new client connects while
// the flood stands and another right after the flooding client has closed;
// each is timed from its connect to its first STATUS. Goal: threads stay
// under 100 and both new clients get STATUS within 2 s.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include "ControllerClient.h"
#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Threads of a process; 0 when they cannot be read.
long ThreadCount(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atol(line.c_str() + 8);
    return 0;
}

using VelkorBench::ConnectTo;
using VelkorBench::SecondsToStatus;

void BM_DownloadFloodFromAPassiveClient(benchmark::State& state)
{
    const char* count = std::getenv("CRI_FLOOD_REQUESTS");
    const int requests = count != nullptr ? std::atoi(count) : 3000;
    const fs::path run = fs::temp_directory_path() / ("cri_download_flood_" + std::to_string(::getpid()));
    fs::remove_all(run);
    fs::copy(fs::path(VELKOR_DEMO_DIR), run, fs::copy_options::recursive);
    {
        std::ofstream file(run / "Data" / "mid.txt", std::ios::binary);
        const std::string line(99, 'x');
        for (std::size_t written = 0; written < (2u << 20); written += line.size() + 1)
            file << line << '\n';
    }
    VelkorTest::HeldPort held;
    const int port = held.Port();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(port)}, run);
    const pid_t controller = velkor.Pid();

    for (auto _ : state) {
        // The controller is up once a first client gets its state.
        if (SecondsToStatus(port) < 0) {
            state.SkipWithError("no STATUS from the controller");
            break;
        }
        const long threadsBefore = ThreadCount(controller);
        std::atomic<long> peak{threadsBefore};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak.load(), ThreadCount(controller));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });

        std::unique_ptr<VelkorTest::LoopbackClient> flood = ConnectTo(port, 4096);
        // Passive, as a second PC that only watches.
        std::string frames = "CRISTART 1 CMD SetActive false CRIEND";
        for (int i = 0; i < requests; ++i)
            frames += "CRISTART " + std::to_string(i % 1000) + " CMD DownloadFile 0 mid.txt CRIEND";
        const bool sent = flood && flood->Send(frames);
        // The flood stands: a new client meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double during = SecondsToStatus(port);
        flood.reset();
        const double after = SecondsToStatus(port);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        done = true;
        sampler.join();

        state.counters["requests"] = requests;
        state.counters["threads_before"] = static_cast<double>(threadsBefore);
        state.counters["threads_peak"] = static_cast<double>(peak.load());
        state.counters["status_during_s"] = during;
        state.counters["status_after_s"] = after;
        state.counters["goal_met"] =
            sent && peak.load() < 100 && during >= 0 && during <= 2.0 && after >= 0 && after <= 2.0 ? 1 : 0;
    }
    velkor.Signal(SIGTERM);
    velkor.WaitForExit();
    fs::remove_all(run);
}
BENCHMARK(BM_DownloadFloodFromAPassiveClient)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
