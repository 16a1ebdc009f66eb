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
// save itself writes and syncs a file). Beside each pass, in the same slot
// and in turning order, the least pass that does the same publishing is
// timed as baseline: the published state copied, the values of our STATUS
// line formatted into one line and handed to a writer thread that sends it
// on a loopback TCP connection whose other end a thread drains, and at each
// save the project file parsed with tinyxml2 and written to a file of its
// own (temporary file, sync, rename). Every STATUS line of ours and every
// line of the baseline must arrive; the run fails otherwise. Counters
// ours_pass_*, base_pass_* and ratio_pass_*. Goal: worst pass below 50 ms.
// Run by hand (about two minutes).

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "Interleaved.h"

#include "plant/DeviceIdentifier.h"
#include "support/CloudMainLoop.h"
#include "support/LoopbackTcp.h"
#include "support/MosquittoBroker.h"
#include "support/MqttSubscriber.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// The main loop's work done plainly (see above): the least pass that
// publishes what ours does. The state copied, its STATUS values (joints set
// and current with the tool's, pose and angles, override, inputs and
// outputs, emergency stop, supply, currents, error codes, kinematic state,
// speed) formatted into one line and appended to a queue that a writer
// thread takes every millisecond and sends on a loopback TCP connection
// whose other end a thread drains and counts: no system call on the pass (no
// send, not even a wake-up: waking the writer made the pass cost some 130 us
// at its median on a loaded machine, twice all of ours), as the pass of a
// real-time loop hands its output over. The loop calls it beside each pass.
class PlainPass {
public:
    PlainPass() : m_Client(m_Listener.Port()), m_Server(m_Listener.Accept())
    {
        m_Writer = std::thread([this] { Write(); });
        m_Drain = std::thread([this] {
            while (!m_Stopping) {
                if (m_Client.ReadLine(std::chrono::seconds(1)))
                    ++m_Received;
                else if (m_Client.ClosedByServer())
                    break;
            }
        });
    }
    ~PlainPass()
    {
        m_Stopping = true;
        m_Writer.join();
        ::shutdown(m_Server, SHUT_RDWR);
        m_Drain.join();
        ::close(m_Server);
    }
    PlainPass(const PlainPass&) = delete;
    PlainPass& operator=(const PlainPass&) = delete;

    void operator()(VelkorTest::CloudMainLoop& loop, int pass)
    {
        loop.master->UpdateRobotState(m_State);
        const DataTypes::RobotState& s = m_State;
        const auto d = [](float value) { return static_cast<double>(value); };
        std::uint64_t inputs = 0;
        std::uint64_t outputs = 0;
        for (std::size_t n = 0; n < 64; ++n) {
            inputs |= static_cast<std::uint64_t>(s.digitalInputs[n]) << n;
            outputs |= static_cast<std::uint64_t>(s.digitalOutputs[n]) << n;
        }
        char line[2048];
        int length = std::snprintf(line, sizeof line, "STATUS %d", pass);
        const auto put = [&](const char* format, auto value) {
            if (length < static_cast<int>(sizeof line))
                length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), format, value);
        };
        for (std::size_t j = 0; j < 9; ++j)
            put(" %.2f", d(s.jointsSetPoint[j]));
        for (std::size_t j = 0; j < 3; ++j)
            put(" %.2f", d(s.toolSetPoint[j]));
        for (std::size_t j = 0; j < 9; ++j)
            put(" %.2f", d(s.jointsCurrent[j]));
        for (std::size_t j = 0; j < 3; ++j)
            put(" %.2f", d(s.toolCurrent[j]));
        for (int r = 0; r < 3; ++r)
            put(" %.1f", d(s.pose(r, 3)));
        put(" %.2f", d(s.angleA));
        put(" %.2f", d(s.angleB));
        put(" %.2f", d(s.angleC));
        put(" %.1f", d(s.velocityOverride));
        put(" %llx", static_cast<unsigned long long>(inputs));
        put(" %llx", static_cast<unsigned long long>(outputs));
        put(" %lu", s.emergencyStop.to_ulong());
        put(" %d", s.supplyVoltage);
        put(" %d", s.supplyCurrent);
        for (std::size_t j = 0; j < 9; ++j)
            put(" %d", s.jointCurrents[j]);
        put(" %s", s.errorText.c_str());
        for (std::size_t j = 0; j < 16; ++j)
            put(" %d", static_cast<int>(s.jointErrorCodes[j]));
        put(" %d", s.kinematicState);
        put(" %.1f", d(s.cartSpeed));
        length = std::min(length, static_cast<int>(sizeof line) - 1);
        line[length] = '\n';
        {
            const std::lock_guard lock(m_Mutex);
            m_Queued.append(line, static_cast<std::size_t>(length) + 1);
            ++m_Lines;
        }
        if (pass % VelkorTest::CloudMainLoop::SAVE_EVERY == 0)
            Save();
    }

    // Lines handed to the writer, and lines the other end received.
    long Lines() const
    {
        const std::lock_guard lock(m_Mutex);
        return m_Lines;
    }
    long Received() const { return m_Received.load(); }

private:
    // Sends what the passes queued, every millisecond, until stopped (the
    // last lines included).
    void Write()
    {
        std::string sending;
        for (bool last = false; !last;) {
            last = m_Stopping.load();
            {
                const std::lock_guard lock(m_Mutex);
                sending.swap(m_Queued);
            }
            for (std::size_t sent = 0; sent < sending.size();) {
                const ssize_t n = ::send(m_Server, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            sending.clear();
            if (!last)
                std::this_thread::sleep_for(1ms);
        }
    }

    // The project read and written to a file of its own, replaced when complete.
    static void Save()
    {
        tinyxml2::XMLDocument project;
        if (project.LoadFile("Data/Projects/Sorvane.prj") != tinyxml2::XML_SUCCESS)
            return;
        FILE* file = std::fopen("Data/Projects/plain.prj.tmp", "w");
        if (file == nullptr)
            return;
        project.SaveFile(file);
        std::fflush(file);
        ::fsync(::fileno(file));
        std::fclose(file);
        std::rename("Data/Projects/plain.prj.tmp", "Data/Projects/plain.prj");
    }

    VelkorTest::LoopbackListener m_Listener;
    VelkorTest::LoopbackClient m_Client;
    int m_Server;
    mutable std::mutex m_Mutex;
    std::string m_Queued; // guarded by m_Mutex
    long m_Lines = 0;     // guarded by m_Mutex
    std::atomic<bool> m_Stopping{false};
    std::atomic<long> m_Received{0};
    std::thread m_Writer;
    std::thread m_Drain;
    DataTypes::RobotState m_State;
};

// Pass times as Timings (one operation each).
VelkorBench::Timings AsTimings(const std::vector<std::chrono::microseconds>& passes)
{
    VelkorBench::Timings timings;
    for (const std::chrono::microseconds pass : passes) {
        timings.microseconds.push_back(static_cast<double>(pass.count()));
        ++timings.operations;
        timings.seconds += static_cast<double>(pass.count()) * 1e-6;
    }
    return timings;
}

void BM_CloudMainLoop(benchmark::State& state)
{
    const std::filesystem::path demo = VELKOR_DEMO_DIR;
    Velkor::Cloud::DeviceIdentifier::SetForTesting(std::string("bench-device-01"));
    for (auto _ : state) {
        VelkorTest::MosquittoBroker broker("user", "bench-password");
        PlainPass plain;
        VelkorTest::CloudMainLoop loop(demo, broker.Address(),
                                       VelkorTest::TestCertificates::Instance().Ca().string(), "bench-password",
                                       nullptr, std::ref(plain));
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
        // Both sides published every pass: each line arrives (the loop goes
        // on meanwhile, so the counts are those of the passes taken here).
        // Ours may miss the passes of the first second, before the CRI server
        // serves the connection that the loop's client opened.
        const long plainLines = plain.Lines();
        constexpr int BeforeServed = static_cast<int>(1000ms / VelkorTest::CloudMainLoop::PASS_SLEEP);
        const bool allArrived = VelkorTest::WaitUntil(
            [&] {
                return loop.Statuses() >= static_cast<int>(passes.size()) - BeforeServed &&
                       plain.Received() >= plainLines;
            },
            20s);
        state.counters["ours_published"] = loop.Statuses();
        state.counters["base_published"] = static_cast<double>(plain.Received());
        if (!allArrived)
            state.SkipWithError("a side's lines did not all arrive");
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
        // Ours beside the plain pass, the same passes of the same slots.
        const VelkorBench::Timings ours = AsTimings(loop.Passes());
        const VelkorBench::Timings plainPasses = AsTimings(loop.PlainPasses());
        VelkorBench::Report(state, "pass", ours, plainPasses);
        state.counters["ours_pass_worst_us"] = VelkorBench::Quantile(ours.microseconds, 1.0);
        state.counters["base_pass_worst_us"] = VelkorBench::Quantile(plainPasses.microseconds, 1.0);
        const VelkorBench::Timings oursNoSave = AsTimings(others);
        const VelkorBench::Timings plainNoSave = AsTimings(loop.PlainPassesWithoutSave());
        state.counters["ours_pass_worst_without_save_us"] = VelkorBench::Quantile(oursNoSave.microseconds, 1.0);
        state.counters["base_pass_worst_without_save_us"] = VelkorBench::Quantile(plainNoSave.microseconds, 1.0);
        state.counters["ratio_pass_worst_without_save"] =
            VelkorBench::Ratio(state.counters["ours_pass_worst_without_save_us"],
                               state.counters["base_pass_worst_without_save_us"]);
    }
}

} // namespace

BENCHMARK(BM_CloudMainLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
