// The app service on loopback. GetRobotState round trips of a real gRPC
// client (p50, p99) beside, in the same run and alternating with them call
// by call (the order turning each time), the round trips of a bare service
// of our own on another port that answers the same request with the same
// message, converted beforehand: the floor of the transport (ours_state_*,
// base_state_*, ratio_state_*). The bare server runs with the thread
// settings of ours (the same pollers and thread bound), so that it differs
// only in the work of the call. Every reply of ours must equal the bare
// one's; the run fails otherwise. Each side's calls per second count the
// time its own calls took. Goal: p99 below 2 ms and at most 1.5 times the
// bare service's p99.
//
// Then a GetRobotStateStream client reads for 10 s (APP_STREAM_SECONDS sets
// the duration) while a publisher stands for the control cycle at 4 ms,
// stamping each state's publication count into joint 1: every state must
// arrive once, in order, none skipped. Goal: zero skipped, zero doubled.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "Interleaved.h"
#include "ScratchFolder.h"
#include "apps/AppManager.h"
#include "apps/GrpcUtils.h"
#include "support/LoopbackTcp.h"
#include "support/StatePublisher.h"
#include "velkorapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The floor: the same method answering the same message, converted once
// beforehand, with no app check and no state copy.
class BareService final : public velkorapp::VelkorApp::Service {
public:
    void SetReply(const DataTypes::RobotState& state) { Velkor::Utils::convert_to_grpc_type(state, m_Reply); }

private:
    grpc::Status GetRobotState(grpc::ServerContext*, const velkorapp::RobotStateRequest*,
                               velkorapp::RobotState* reply) override
    {
        *reply = m_Reply;
        return grpc::Status::OK;
    }

    velkorapp::RobotState m_Reply;
};

// The registry with the app "demo" enabled and its server on a held port.
struct ServiceUnderTest {
    ServiceUnderTest()
    {
        const std::filesystem::path dir = std::filesystem::path(scratch.path) / "Data" / "Apps" / "demo";
        std::filesystem::create_directories(dir);
        FILE* file = std::fopen((dir / "vkapp.xml").c_str(), "w");
        std::fputs("<App name=\"demo\"/>", file);
        std::fclose(file);
        registry = std::make_unique<Velkor::Apps::AppManager>(scratch.path);
        registry->LoadApps();
        registry->EnableApp("demo");
        registry->StartGrpcServer(
            "127.0.0.1", held.Port(), [this](DataTypes::RobotState& state) { return publisher.Get(state); },
            [this](std::uint64_t last) { return publisher.Wait(last); }, nullptr);
        if (registry->GetServicePort() != held.Port())
            std::abort();
        stub = velkorapp::VelkorApp::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(held.Port()),
                                                                 grpc::InsecureChannelCredentials()));

        // The server settings of AppManager::StartGrpcServer.
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(bareHeld.Port()), grpc::InsecureServerCredentials());
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        grpc::ResourceQuota quota("bare");
        quota.SetMaxThreads(Velkor::Apps::AppManager::MAX_SERVER_THREADS);
        builder.SetResourceQuota(quota);
        builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
        builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 8);
        builder.RegisterService(&bare);
        bareServer = builder.BuildAndStart();
        if (!bareServer)
            std::abort();
        bareStub = velkorapp::VelkorApp::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(bareHeld.Port()), grpc::InsecureChannelCredentials()));
    }

    ~ServiceUnderTest()
    {
        registry->EndProcessSteps();
        bareServer->Shutdown();
    }

    VelkorBench::ScratchFolder scratch;
    VelkorTest::HeldPort held;
    VelkorTest::HeldPort bareHeld;
    VelkorTest::StatePublisher publisher;
    std::unique_ptr<Velkor::Apps::AppManager> registry;
    std::unique_ptr<velkorapp::VelkorApp::Stub> stub;
    BareService bare;
    std::unique_ptr<grpc::Server> bareServer;
    std::unique_ptr<velkorapp::VelkorApp::Stub> bareStub;
};

void BM_GetRobotStateBesideBareService(benchmark::State& state)
{
    ServiceUnderTest service;
    service.publisher.Publish();
    DataTypes::RobotState published;
    service.publisher.Get(published);
    service.bare.SetReply(published);
    velkorapp::RobotStateRequest request;
    request.set_app_name("demo");
    VelkorBench::Timings robotState;
    VelkorBench::Timings bare;
    velkorapp::RobotState oursReply;
    velkorapp::RobotState bareReply;
    const auto call = [&](velkorapp::VelkorApp::Stub& stub, VelkorBench::Timings& timings,
                          velkorapp::RobotState& reply) {
        grpc::ClientContext context;
        reply.Clear();
        const Clock::time_point start = Clock::now();
        const bool ok = stub.GetRobotState(&context, request, &reply).ok();
        timings.AddOperation(start, !ok);
    };
    bool oursFirst = true;
    long differing = 0;
    for (auto _ : state) {
        if (oursFirst)
            call(*service.stub, robotState, oursReply);
        call(*service.bareStub, bare, bareReply);
        if (!oursFirst)
            call(*service.stub, robotState, oursReply);
        oursFirst = !oursFirst;
        // Compared outside the timed calls.
        if (!google::protobuf::util::MessageDifferencer::Equals(oursReply, bareReply))
            ++differing;
    }
    VelkorBench::Report(state, "state", robotState, bare);
    const double p99 = VelkorBench::Quantile(robotState.microseconds, 0.99);
    const double bareP99 = VelkorBench::Quantile(bare.microseconds, 0.99);
    const bool failed = robotState.failures + bare.failures > 0;
    state.counters["replies_differing"] = static_cast<double>(differing);
    state.counters["goal_met"] = !failed && differing == 0 && p99 < 2000.0 && p99 <= 1.5 * bareP99 ? 1 : 0;
    if (failed)
        state.SkipWithError("a call failed");
    else if (differing > 0)
        state.SkipWithError("a reply of ours differs from the bare service's");
}
BENCHMARK(BM_GetRobotStateBesideBareService)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_StateStreamAtA4msCycle(benchmark::State& state)
{
    const char* env = std::getenv("APP_STREAM_SECONDS");
    const auto duration = std::chrono::seconds(env != nullptr ? std::max(1, std::atoi(env)) : 10);
    for (auto _ : state) {
        ServiceUnderTest service;
        grpc::ClientContext context;
        velkorapp::RobotStateRequest request;
        request.set_app_name("demo");
        auto reader = service.stub->GetRobotStateStream(&context, request);
        velkorapp::RobotState message;
        if (!reader->Read(&message)) {
            state.SkipWithError("no first state");
            return;
        }
        std::int64_t last = static_cast<std::int64_t>(message.joints(0).position().target_position());
        std::int64_t received = 0;
        std::int64_t skipped = 0;
        std::int64_t doubled = 0;

        // The cycle publishes for the duration, then leaves the stream time to
        // deliver the last state before the client ends it.
        std::thread cycle([&] {
            auto next = Clock::now();
            const auto end = next + duration;
            while (next < end) {
                service.publisher.Publish();
                next += std::chrono::milliseconds(4);
                std::this_thread::sleep_until(next);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            context.TryCancel();
        });
        while (reader->Read(&message)) {
            const auto count = static_cast<std::int64_t>(message.joints(0).position().target_position());
            ++received;
            if (count <= last)
                ++doubled;
            else
                skipped += count - last - 1;
            last = count;
        }
        cycle.join();
        reader->Finish();
        // States published but never read (the stream fell behind at the end).
        skipped += static_cast<std::int64_t>(service.publisher.Count()) - last;
        state.counters["published"] = static_cast<double>(service.publisher.Count());
        state.counters["received"] = static_cast<double>(received);
        state.counters["skipped"] = static_cast<double>(skipped);
        state.counters["doubled"] = static_cast<double>(doubled);
        state.counters["goal_met"] = skipped == 0 && doubled == 0 ? 1 : 0;
    }
}
BENCHMARK(BM_StateStreamAtA4msCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
