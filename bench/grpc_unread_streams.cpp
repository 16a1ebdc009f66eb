// The app service under 1,000 robot-state streams whose client never reads
// (UNREAD_STREAMS sets the number), opened by a child process on 10
// channels while the server publishes at a 10 ms cycle. Figures of the
// server's process: threads and resident memory before, at their highest
// during and after the streams (threads_*, rss_kb_*), the streams still
// open at the end, and the round trips of another client's GetRobotState
// calls made all along (unary_p50_us, unary_p99_us, unary_max_us,
// unary_failures, of which unary_refused with RESOURCE_EXHAUSTED), over UNREAD_SECONDS (default 15: the unread bound and
// the time the windows take to fill). Goal: threads within the server's
// thread bound above the start, RSS within 20 MB of the start, no unary
// call failed, p99 below 5 ms.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "Interleaved.h"
#include "support/ProcessFigures.h"
#include "velkorapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using VelkorBench::EnvOr;
using VelkorBench::ReadExactly;
using VelkorBench::WriteByte;

// The child: opens the streams, reports, reads nothing until told to end.
// Forked before the parent makes anything of gRPC.
[[noreturn]] void UnreadClient(int fromParent, int toParent, int streams)
{
    int port = 0;
    if (!ReadExactly(fromParent, &port, sizeof port))
        _exit(1);
    constexpr int CHANNELS = 10;
    std::vector<std::unique_ptr<velkorapp::VelkorApp::Stub>> stubs;
    for (int c = 0; c < CHANNELS; ++c)
        stubs.push_back(velkorapp::VelkorApp::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<velkorapp::RobotState>>> readers;
    velkorapp::RobotStateRequest request;
    request.set_app_name("demo");
    for (int i = 0; i < streams; ++i) {
        contexts.push_back(std::make_unique<grpc::ClientContext>());
        readers.push_back(stubs[static_cast<std::size_t>(i % CHANNELS)]->GetRobotStateStream(contexts.back().get(),
                                                                                            request));
    }
    char done = 0;
    if (!WriteByte(toParent, 'o') || !ReadExactly(fromParent, &done, 1))
        _exit(1);
    // Ends without finishing the calls: a client that went away.
    _exit(0);
}

void BM_UnreadStateStreams(benchmark::State& state)
{
    const int streams = EnvOr("UNREAD_STREAMS", 1000);
    const auto duration = std::chrono::seconds(EnvOr("UNREAD_SECONDS", 15));
    for (auto _ : state) {
        VelkorBench::ChildClient child([&](int fromParent, int toParent) { UnreadClient(fromParent, toParent, streams); });
        if (!child.Ok()) {
            state.SkipWithError("fork");
            return;
        }
        VelkorBench::DemoAppService service;
        Velkor::Apps::AppManager& registry = service.registry;
        VelkorTest::StatePublisher& publisher = service.publisher;
        const int port = service.Port();
        publisher.Run(std::chrono::milliseconds(10));
        const auto other = velkorapp::VelkorApp::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        velkorapp::RobotStateRequest request;
        request.set_app_name("demo");
        VelkorBench::Timings unary;
        long exhausted = 0; // failures that were the server's refusal
        const auto call = [&] {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
            velkorapp::RobotState reply;
            const Clock::time_point start = Clock::now();
            const grpc::Status status = other->GetRobotState(&context, request, &reply);
            unary.failures += status.ok() ? 0 : 1;
            exhausted += status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? 1 : 0;
            return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        };
        call(); // the other client's channel is up before the first figures
        unary.failures = 0;
        exhausted = 0;
        const std::size_t threadsBefore = VelkorTest::ThreadsOf();
        const long rssBefore = VelkorTest::ResidentKilobytesOf();

        char opened = 0;
        if (::write(child.ToChild(), &port, sizeof port) != sizeof port || !ReadExactly(child.FromChild(), &opened, 1)) {
            state.SkipWithError("the client process failed");
            return;
        }
        std::size_t threadsMost = threadsBefore;
        long rssMost = rssBefore;
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end) {
            unary.microseconds.push_back(call());
            threadsMost = std::max(threadsMost, VelkorTest::ThreadsOf());
            rssMost = std::max(rssMost, VelkorTest::ResidentKilobytesOf());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::size_t threadsAfter = VelkorTest::ThreadsOf();
        const long rssAfter = VelkorTest::ResidentKilobytesOf();
        const std::size_t stillOpen = registry.Streams().OpenStreams();
        WriteByte(child.ToChild(), 'd');
        child.Wait();
        publisher.Stop();
        registry.EndProcessSteps();

        const double p50 = VelkorBench::Quantile(unary.microseconds, 0.50);
        const double p99 = VelkorBench::Quantile(unary.microseconds, 0.99);
        const double most = *std::max_element(unary.microseconds.begin(), unary.microseconds.end());
        state.counters["streams"] = streams;
        state.counters["threads_before"] = static_cast<double>(threadsBefore);
        state.counters["threads_most"] = static_cast<double>(threadsMost);
        state.counters["threads_after"] = static_cast<double>(threadsAfter);
        state.counters["rss_kb_before"] = static_cast<double>(rssBefore);
        state.counters["rss_kb_most"] = static_cast<double>(rssMost);
        state.counters["rss_kb_after"] = static_cast<double>(rssAfter);
        state.counters["streams_open_at_end"] = static_cast<double>(stillOpen);
        state.counters["unary_calls"] = static_cast<double>(unary.microseconds.size());
        state.counters["unary_failures"] = static_cast<double>(unary.failures);
        state.counters["unary_refused"] = static_cast<double>(exhausted);
        state.counters["unary_p50_us"] = p50;
        state.counters["unary_p99_us"] = p99;
        state.counters["unary_max_us"] = most;
        state.counters["goal_met"] =
            threadsMost <= threadsBefore + Velkor::Apps::AppManager::MAX_SERVER_THREADS &&
                    rssMost <= rssBefore + 20 * 1024 && unary.failures == 0 && p99 < 5000.0
                ? 1
                : 0;
    }
}
BENCHMARK(BM_UnreadStateStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
