// A text download of a file without line feeds: the controller
// ("velkor -s" of this build in a temporary copy of demo/) sends a
// 200 MB file (CRI_DOWNLOAD_MB sets the size) as text to one client, which
// reads every frame. The controller's resident memory is sampled from
// /proc/<pid>/status every 10 ms; the figure before the request is the
// baseline of the same run. Goal: every frame within the 204,795-byte frame
// limit, the chunks together give the file, and the resident memory stays
// below 64 MB above the baseline.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include "master/ControllerProcess.h"
#include "support/LoopbackTcp.h"
#include "support/ProcessFigures.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FRAME_LIMIT = 204795;

void BM_TextDownloadWithoutLineFeeds(benchmark::State& state)
{
    const char* megabytes = std::getenv("CRI_DOWNLOAD_MB");
    const std::size_t size = static_cast<std::size_t>(megabytes != nullptr ? std::atoi(megabytes) : 200) << 20;
    const fs::path run = fs::temp_directory_path() / ("cri_text_download_" + std::to_string(::getpid()));
    fs::remove_all(run);
    fs::copy(fs::path(VELKOR_DEMO_DIR), run, fs::copy_options::recursive);
    {
        std::ofstream file(run / "Data" / "long.txt", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t written = 0; written < size; written += block.size())
            file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    VelkorTest::HeldPort held;
    const int port = held.Port();
    VelkorTest::ControllerProcess velkor({"-s", "--port", std::to_string(port)}, run);
    const pid_t controller = velkor.Pid();

    for (auto _ : state) {
        std::unique_ptr<VelkorTest::LoopbackClient> client;
        for (int attempt = 0; attempt < 300 && !client; ++attempt) {
            try {
                client = std::make_unique<VelkorTest::LoopbackClient>(port);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (!client) {
            state.SkipWithError("no controller on the CRI port");
            break;
        }
        // Let the first passes settle before the baseline is taken.
        for (int i = 0; i < 50; ++i)
            client->ReadLine(std::chrono::seconds(10));
        const long baseline = VelkorTest::ResidentKilobytesOf(controller);
        std::atomic<long> peak{baseline};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak.load(), VelkorTest::ResidentKilobytesOf(controller));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        client->Send("CRISTART 1 CMD DownloadFile 0 long.txt CRIEND\n");
        std::size_t longest = 0;
        std::size_t received = 0;
        std::size_t chunks = 0;
        bool finished = false;
        // A client shows it is alive, or the connection's watchdog ends it.
        auto alive = std::chrono::steady_clock::now();
        while (const std::optional<std::string> line = client->ReadLine(std::chrono::seconds(30))) {
            if (std::chrono::steady_clock::now() - alive > std::chrono::milliseconds(500)) {
                client->Send("CRISTART 2 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND\n");
                alive = std::chrono::steady_clock::now();
            }
            longest = std::max(longest, line->size() - 1); // without the line end
            const std::size_t at = line->find(" CMD DownloadFileChunk ");
            if (at != std::string::npos) {
                const std::size_t data = line->find(' ', at + 23) + 1;
                received += line->size() - data - 8; // " CRIEND\n"
                ++chunks;
            } else if (line->find(" CMD DownloadFileFinished ") != std::string::npos) {
                finished = true;
                break;
            }
        }
        done = true;
        sampler.join();
        state.counters["file_mb"] = static_cast<double>(size >> 20);
        state.counters["chunks"] = static_cast<double>(chunks);
        state.counters["longest_frame"] = static_cast<double>(longest);
        state.counters["baseline_rss_mb"] = static_cast<double>(baseline) / 1024.0;
        state.counters["peak_rss_mb"] = static_cast<double>(peak.load()) / 1024.0;
        state.counters["goal_met"] =
            finished && received == size && longest <= FRAME_LIMIT && peak.load() - baseline < 64 * 1024 ? 1 : 0;
    }
    velkor.Signal(SIGTERM);
    velkor.WaitForExit();
    fs::remove_all(run);
}
BENCHMARK(BM_TextDownloadWithoutLineFeeds)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
