// The main loop's pass beside a failing cloud link. A simulated robot master
// from a copy of demo/, the cloud client on a mosquitto test broker, the CRI
// server with one client and the main loop's pass every 25 ms (state copy,
// CRI publication, a project save every 160 passes that reads the cloud
// settings). The run connects, kills the broker, lets the first reconnect
// fail (after 15 s), restarts the broker and waits for the next reconnect
// (30 s later), publishes for a minute with a subscriber counting the
// telemetry bursts and pictures (a simulated camera is the environment and
// the work-area camera), then stops the broker with SIGSTOP while a
// CRI-side thread switches the link off (which waits for the unconfirmed
// "Disconnected").
// Reports the pass times, also the worst of the passes without a save (the
// save itself writes and syncs a file). Goal: worst pass below 50 ms. Run
// by hand (about two minutes).

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "plant/DeviceIdentifier.h"
#include "support/CloudMainLoop.h"
#include "support/MosquittoBroker.h"
#include "support/MqttSubscriber.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

void BM_CloudMainLoop(benchmark::State& state)
{
    const std::filesystem::path demo = VELKOR_DEMO_DIR;
    Velkor::Cloud::DeviceIdentifier::SetForTesting(std::string("bench-device-01"));
    for (auto _ : state) {
        VelkorTest::MosquittoBroker broker("user", "bench-password");
        VelkorTest::CloudMainLoop loop(demo, broker.Address(),
                                       VelkorTest::TestCertificates::Instance().Ca().string(), "bench-password");
        Velkor::Cloud::MqttClient& cloud = *loop.cloud;
        cloud.SetEnabled(true);
        const bool connected = VelkorTest::WaitUntil([&] { return cloud.IsConnected(); });
        std::this_thread::sleep_for(2s);
        broker.Kill(SIGKILL);
        VelkorTest::WaitUntil([&] { return !cloud.IsConnected(); });
        std::this_thread::sleep_for(18s); // the first attempt, after 15 s, fails
        broker.Start();
        const bool reconnected = VelkorTest::WaitUntil([&] { return cloud.IsConnected(); }, 40s);
        int bursts = 0;
        int pictures = 0;
        {
            VelkorTest::MqttSubscriber subscriber(broker.Address(),
                                                  VelkorTest::TestCertificates::Instance().Ca().string(),
                                                  "user/user/robot/robot01/#", "user", "bench-password");
            std::this_thread::sleep_for(60s);
            for (const auto& message : subscriber.Messages()) {
                bursts += message.topic.ends_with("/Status/CurrentCommand") ? 1 : 0;
                pictures += message.topic.find("/Pictures/") != std::string::npos ? 1 : 0;
            }
        }
        broker.Pause();
        std::thread criSide([&] { cloud.SetEnabled(false); });
        criSide.join();
        std::this_thread::sleep_for(1s);
        broker.Continue();
        std::this_thread::sleep_for(1s);

        std::vector<std::chrono::microseconds> passes = loop.Passes();
        std::sort(passes.begin(), passes.end());
        const auto at = [&](double q) {
            return passes.empty() ? 0.0
                                  : static_cast<double>(
                                        passes[std::min(passes.size() - 1, static_cast<std::size_t>(q * passes.size()))]
                                            .count());
        };
        state.counters["connected"] = connected ? 1 : 0;
        state.counters["reconnected"] = reconnected ? 1 : 0;
        state.counters["passes"] = static_cast<double>(passes.size());
        state.counters["saves"] = loop.Saves();
        state.counters["telemetry_bursts_per_min"] = bursts;
        state.counters["pictures_per_min"] = pictures;
        state.counters["status_frames"] = loop.Statuses();
        state.counters["pass_p50_us"] = at(0.50);
        state.counters["pass_p99_us"] = at(0.99);
        state.counters["pass_worst_us"] = passes.empty() ? 0.0 : static_cast<double>(passes.back().count());
        const std::vector<std::chrono::microseconds> others = loop.PassesWithoutSave();
        state.counters["pass_worst_without_save_us"] =
            others.empty() ? 0.0 : static_cast<double>(std::max_element(others.begin(), others.end())->count());
    }
}

} // namespace

BENCHMARK(BM_CloudMainLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
