// The log lines that action-stream loops add: for STREAM_LOOP_SECONDS
// (default 30) one client opens action streams and closes them before their
// first action, and beside it an app connects and disconnects its action
// stream, each as fast as the server answers. Figures: the loops of each
// (closed_loops, app_loops), the lines about them (lines; lines_all with the
// server's own start and end), those of each
// kind as logged (read_failed, connected, disconnected), the lines of counts
// (count_lines) and the loops they count (counted). Goal: at most 200 lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "ChildClient.h"
#include "ScratchFolder.h"
#include "apps/AppManager.h"
#include "support/LoopbackTcp.h"
#include "support/LogCapture.h"
#include "support/StatePublisher.h"
#include "velkorapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// One action stream: the app's first action when given, then the close.
bool StreamOnce(velkorapp::VelkorApp::Stub& stub, const char* app)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const auto stream = stub.RecieveActions(&context);
    if (app != nullptr) {
        velkorapp::AppAction action;
        action.set_app_name(app);
        stream->Write(action);
    }
    stream->WritesDone();
    velkorapp::Event event;
    while (stream->Read(&event)) {
    }
    return stream->Finish().ok();
}

void BM_StreamLoopLog(benchmark::State& state)
{
    const auto duration = std::chrono::seconds(VelkorBench::EnvOr("STREAM_LOOP_SECONDS", 30));
    for (auto _ : state) {
        VelkorBench::ScratchFolder scratch;
        VelkorBench::WriteBareApp(scratch.path, "demo");
        VelkorTest::HeldPort held;
        VelkorTest::StatePublisher publisher;
        VelkorTest::LogCapture capture;
        std::vector<VelkorTest::LogCapture::Entry> entries;
        auto registry = std::make_unique<Velkor::Apps::AppManager>(scratch.path);
        registry->LoadApps();
        registry->EnableApp("demo");
        registry->StartGrpcServer(
            "127.0.0.1", held.Port(), [&](DataTypes::RobotState& s) { return publisher.Get(s); },
            [&](std::uint64_t last) { return publisher.Wait(last); }, nullptr);
        const auto stub = velkorapp::VelkorApp::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(registry->GetServicePort()), grpc::InsecureChannelCredentials()));
        capture.Take();

        std::atomic<bool> running{true};
        std::atomic<long> closedLoops{0};
        std::atomic<long> appLoops{0};
        std::thread closed([&] {
            while (running.load())
                closedLoops += StreamOnce(*stub, nullptr) ? 1 : 0;
        });
        std::thread app([&] {
            while (running.load())
                appLoops += StreamOnce(*stub, "demo") ? 1 : 0;
        });
        // Taken often: the capture keeps only the newest entries.
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end) {
            for (auto& entry : capture.Take())
                entries.push_back(std::move(entry));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        running = false;
        closed.join();
        app.join();
        // The end of the registry says the counts still open.
        registry->EndProcessSteps();
        for (auto& entry : capture.Take())
            entries.push_back(std::move(entry));

        long lines = 0;
        const long allLines = static_cast<long>(entries.size());
        long readFailed = 0;
        long connected = 0;
        long disconnected = 0;
        long countLines = 0;
        long counted = 0;
        const std::regex count("AppManager: ([0-9]+) more (action streams closed before their first action|"
                               "connections to the actions api|disconnections from the actions api) .* were not logged");
        std::smatch match;
        for (const auto& entry : entries) {
            const std::string& text = entry.text;
            if (text.find("actions api") == std::string::npos && text.find("first action") == std::string::npos &&
                text.find("Read failed") == std::string::npos)
                continue;
            ++lines;
            readFailed += text == "AppManager: Read failed (connection closed?)" ? 1 : 0;
            connected += text == "AppManager: App 'demo' connected to actions api" ? 1 : 0;
            disconnected += text == "AppManager: App 'demo' disconnected from actions api" ? 1 : 0;
            if (std::regex_match(text, match, count)) {
                ++countLines;
                counted += std::stol(match[1]);
            }
        }
        state.counters["seconds"] = static_cast<double>(duration.count());
        state.counters["closed_loops"] = static_cast<double>(closedLoops.load());
        state.counters["app_loops"] = static_cast<double>(appLoops.load());
        state.counters["lines"] = static_cast<double>(lines);
        state.counters["lines_all"] = static_cast<double>(allLines);
        state.counters["read_failed"] = static_cast<double>(readFailed);
        state.counters["connected"] = static_cast<double>(connected);
        state.counters["disconnected"] = static_cast<double>(disconnected);
        state.counters["count_lines"] = static_cast<double>(countLines);
        state.counters["counted"] = static_cast<double>(counted);
        state.counters["goal_met"] = allLines <= 200 ? 1 : 0;
    }
}
BENCHMARK(BM_StreamLoopLog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
