// The app service's resident memory under large GetProgramVariables
// requests: a child process sends VARIABLE_REQUESTS requests at once (default
// 4), each of VARIABLE_NAMES names (default 500,000) of a number variable "c",
// on channels of their own, and reads what comes back. Figures of the
// server's process: resident memory before, at its highest while the
// requests run and VARIABLE_AFTER_SECONDS (default 10) after they all ended
// (rss_kb_before, rss_kb_most, rss_kb_after), the requests refused with
// INVALID_ARGUMENT, the answers read and the seconds until the last request
// ended. Goal: rss_kb_after within 40 MB of rss_kb_before. Run it as well
// with VARIABLE_NAMES=10000 (the most one request may ask for) to see a
// request that is served.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "ChildClient.h"
#include "DemoAppService.h"
#include "VariableRequestsClient.h"
#include "programs/ProgramMemory.h"
#include "support/ProcessFigures.h"
#include "velkorapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using VelkorBench::EnvOr;
using VelkorBench::ReadExactly;

using Outcome = VelkorBench::VariableRequestsOutcome;

void BM_LargeVariableRequests(benchmark::State& state)
{
    const int requests = EnvOr("VARIABLE_REQUESTS", 4);
    const int names = EnvOr("VARIABLE_NAMES", 500000);
    const auto after = std::chrono::seconds(EnvOr("VARIABLE_AFTER_SECONDS", 10));
    for (auto _ : state) {
        VelkorBench::ChildClient child([&](int fromParent, int toParent) {
            VelkorBench::VariableRequestsClient(fromParent, toParent, requests, names);
        });
        if (!child.Ok()) {
            state.SkipWithError("fork");
            return;
        }
        Velkor::Programs::ProgramMemory memory;
        memory.SetVariableSingle("c", 1, true);
        VelkorBench::DemoAppService service([&](std::string_view name) { return memory.GetVariable(name); });
        Velkor::Apps::AppManager& registry = service.registry;
        const int port = service.Port();
        const long rssBefore = VelkorTest::ResidentKilobytesOf();

        // The most resident memory, sampled while the requests run.
        std::atomic<bool> running{true};
        std::atomic<long> rssMost{rssBefore};
        std::thread sampler([&] {
            while (running.load()) {
                rssMost.store(std::max(rssMost.load(), VelkorTest::ResidentKilobytesOf()));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const Clock::time_point start = Clock::now();
        Outcome outcome;
        const bool ended = ::write(child.ToChild(), &port, sizeof port) == sizeof port &&
                           ReadExactly(child.FromChild(), &outcome, sizeof outcome);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        running = false;
        sampler.join();
        child.Wait();
        if (!ended) {
            state.SkipWithError("the client process failed");
            registry.EndProcessSteps();
            return;
        }
        std::this_thread::sleep_for(after);
        const long rssAfter = VelkorTest::ResidentKilobytesOf();
        registry.EndProcessSteps();

        state.counters["requests"] = requests;
        state.counters["names"] = names;
        state.counters["rss_kb_before"] = static_cast<double>(rssBefore);
        state.counters["rss_kb_most"] = static_cast<double>(rssMost.load());
        state.counters["rss_kb_after"] = static_cast<double>(rssAfter);
        state.counters["refused"] = static_cast<double>(outcome.refused);
        state.counters["failed"] = static_cast<double>(outcome.failed);
        state.counters["answers"] = static_cast<double>(outcome.answers);
        state.counters["seconds_to_end"] = seconds;
        state.counters["goal_met"] = rssAfter <= rssBefore + 40 * 1024 ? 1 : 0;
    }
}
BENCHMARK(BM_LargeVariableRequests)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
