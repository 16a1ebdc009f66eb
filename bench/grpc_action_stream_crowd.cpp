// An installed app beside a crowd of action streams that never name an app:
// CROWD_PROCESSES child processes (default 8) each keep CROWD_STREAMS (default
// 8) action streams open on a connection of their own, never send a first
// action and open a new one as each ends, while the app "demo" opens its
// action stream with a first action once a second for CROWD_SECONDS (default
// 35). Figures: the seconds the app got in (app_in of app_tries; refused and
// closed ones apart), the crowd's streams opened, and the server's threads
// and resident memory before, at their highest during and after the crowd
// (threads_*, rss_kb_*; after: once the crowd's processes are gone and the
// server settled, at most SETTLE_SECONDS, default 20). Goal: the app gets in
// every second.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "ChildClient.h"
#include "DemoAppService.h"
#include "support/ProcessFigures.h"
#include "velkorapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using VelkorBench::EnvOr;
using VelkorBench::ReadExactly;
using VelkorBench::WriteByte;

// A channel over a connection of its own.
std::unique_ptr<velkorapp::VelkorApp::Stub> OwnConnection(int port)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return velkorapp::VelkorApp::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                                   grpc::InsecureChannelCredentials(), arguments));
}

// The child: keeps its streams open, reopened as they end, until its parent
// closes the pipe; then it vanishes without closing them. Forked before the
// parent makes anything of gRPC. Reports the streams it opened.
[[noreturn]] void CrowdClient(int fromParent, int toParent, int streams)
{
    int port = 0;
    if (!ReadExactly(fromParent, &port, sizeof port))
        _exit(1);
    const auto stub = OwnConnection(port);
    std::atomic<long> opened{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < streams; ++i)
        loops.emplace_back([&] {
            for (;;) {
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
                const auto stream = stub->RecieveActions(&context);
                ++opened;
                velkorapp::Event event;
                while (stream->Read(&event)) {
                }
                stream->Finish();
            }
        });
    char done = 0;
    ReadExactly(fromParent, &done, 1);
    const long count = opened.load();
    ::write(toParent, &count, sizeof count);
    _exit(0);
}

enum class Outcome { IN, REFUSED, CLOSED, OTHER };

// One connection of the app: its stream with a first action, in once the
// registry counts it open; then closed by the app.
Outcome AppConnects(velkorapp::VelkorApp::Stub& stub, Velkor::Apps::App& app)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const auto stream = stub.RecieveActions(&context);
    velkorapp::AppAction action;
    action.set_app_name("demo");
    stream->Write(action);
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        velkorapp::Event event;
        while (stream->Read(&event)) {
        }
        ended = true;
    });
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(5);
    bool in = false;
    while (!ended.load() && Clock::now() < bound && !(in = app.OpenStreamCount() > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->WritesDone();
    reader.join();
    const grpc::Status status = stream->Finish();
    if (in)
        return Outcome::IN;
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED)
        return Outcome::REFUSED;
    return status.error_code() == grpc::StatusCode::CANCELLED ? Outcome::CLOSED : Outcome::OTHER;
}

void BM_ActionStreamCrowd(benchmark::State& state)
{
    const int processes = EnvOr("CROWD_PROCESSES", 8);
    const int streams = EnvOr("CROWD_STREAMS", 8);
    const int seconds = EnvOr("CROWD_SECONDS", 35);
    const auto settle = std::chrono::seconds(EnvOr("SETTLE_SECONDS", 20));
    for (auto _ : state) {
        std::vector<std::unique_ptr<VelkorBench::ChildClient>> crowd;
        for (int i = 0; i < processes; ++i) {
            crowd.push_back(std::make_unique<VelkorBench::ChildClient>(
                [&](int fromParent, int toParent) { CrowdClient(fromParent, toParent, streams); }));
            if (!crowd.back()->Ok()) {
                state.SkipWithError("fork");
                return;
            }
        }
        VelkorBench::DemoAppService service;
        Velkor::Apps::AppManager& registry = service.registry;
        const int port = service.Port();
        const std::shared_ptr<Velkor::Apps::App> demo = registry.GetApp("demo");
        const auto app = OwnConnection(port);
        AppConnects(*app, *demo); // the app's channel is up before the first figures
        const std::size_t threadsBefore = VelkorTest::ThreadsOf();
        const long rssBefore = VelkorTest::ResidentKilobytesOf();

        for (auto& client : crowd)
            if (::write(client->ToChild(), &port, sizeof port) != sizeof port) {
                state.SkipWithError("the client process failed");
                return;
            }
        std::atomic<bool> watching{true};
        std::atomic<std::size_t> threadsMost{threadsBefore};
        std::atomic<long> rssMost{rssBefore};
        std::thread watch([&] {
            while (watching.load()) {
                threadsMost = std::max(threadsMost.load(), VelkorTest::ThreadsOf());
                rssMost = std::max(rssMost.load(), VelkorTest::ResidentKilobytesOf());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // The crowd fills the pool first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long in = 0;
        long refused = 0;
        long closed = 0;
        long other = 0;
        Clock::time_point next = Clock::now();
        for (int i = 0; i < seconds; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::seconds(1);
            switch (AppConnects(*app, *demo)) {
            case Outcome::IN: ++in; break;
            case Outcome::REFUSED: ++refused; break;
            case Outcome::CLOSED: ++closed; break;
            case Outcome::OTHER: ++other; break;
            }
        }
        const std::size_t threadsDuring = VelkorTest::ThreadsOf();
        const long rssDuring = VelkorTest::ResidentKilobytesOf();
        long crowdOpened = 0;
        for (auto& client : crowd) {
            WriteByte(client->ToChild(), 'd');
            long count = 0;
            if (ReadExactly(client->FromChild(), &count, sizeof count))
                crowdOpened += count;
            client->Wait();
        }
        watching = false;
        watch.join();
        // The server settles: the crowd's calls end, idle threads leave.
        const Clock::time_point settled = Clock::now() + settle;
        while (Clock::now() < settled &&
               (registry.Streams().OpenStreams() > 0 || VelkorTest::ThreadsOf() > threadsBefore))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t threadsAfter = VelkorTest::ThreadsOf();
        const long rssAfter = VelkorTest::ResidentKilobytesOf();
        registry.EndProcessSteps();

        state.counters["app_tries"] = seconds;
        state.counters["app_in"] = static_cast<double>(in);
        state.counters["app_refused"] = static_cast<double>(refused);
        state.counters["app_closed"] = static_cast<double>(closed);
        state.counters["app_other"] = static_cast<double>(other);
        state.counters["crowd_opened"] = static_cast<double>(crowdOpened);
        state.counters["threads_before"] = static_cast<double>(threadsBefore);
        state.counters["threads_during"] = static_cast<double>(threadsDuring);
        state.counters["threads_most"] = static_cast<double>(threadsMost.load());
        state.counters["threads_after"] = static_cast<double>(threadsAfter);
        state.counters["rss_kb_before"] = static_cast<double>(rssBefore);
        state.counters["rss_kb_during"] = static_cast<double>(rssDuring);
        state.counters["rss_kb_most"] = static_cast<double>(rssMost.load());
        state.counters["rss_kb_after"] = static_cast<double>(rssAfter);
        state.counters["goal_met"] = in == seconds ? 1 : 0;
    }
}
BENCHMARK(BM_ActionStreamCrowd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
