// Program variables from an app while the control cycle runs: a stand-in
// cycle at 4 ms applies the queued writes once per tick, as the robot master
// does, and records the time from the end of one tick to the end of the next.
// First 2 s with no client (the baseline of the same run), then one real gRPC
// client sends SetProgramVariables with 50,000 new names; the cycle runs on
// until every write is applied and 0.5 s more. Goal: no gap above 1.5 cycles
// (6 ms) while the writes are applied, every write applied. The stand-in
// cycle runs at SCHED_FIFO priority 1 where the machine allows it, as the
// controller's cycle timer does ("realtime" says whether it did).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <sched.h>

#include "ScratchFolder.h"
#include "apps/AppManager.h"
#include "programs/CycleThread.h"
#include "programs/ProgramMemory.h"
#include "support/LoopbackTcp.h"
#include "velkorapp.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto CYCLE = std::chrono::milliseconds(4);
constexpr int VARIABLES = 50000;

struct Gaps {
    double maxGapMs = 0;
    double maxApplyUs = 0;
    // Of the tick that ended the longest gap: how late the thread woke after
    // its due time, and how long its application took. A gap made by the
    // machine's scheduling shows in the first, one made by our work in the
    // second.
    double worstLateMs = 0;
    double worstApplyUs = 0;
    double p99ApplyUs = 0;
    int ticks = 0;
    bool realtime = false;
};

// Ticks every 4 ms until stop says so; each tick applies the queued writes.
Gaps RunCycle(Velkor::Apps::AppManager& registry, Velkor::Programs::ProgramMemory& memory,
              const std::function<bool(bool drained)>& stop)
{
    Gaps gaps;
    std::vector<double> applies;
    applies.reserve(4096);
    std::thread cycle([&] {
        Velkor::Programs::CycleThread::SetCurrent(true);
        const sched_param priority{1};
        gaps.realtime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
        Clock::time_point next = Clock::now();
        Clock::time_point lastEnd = next;
        for (;;) {
            const Clock::time_point start = Clock::now();
            const bool drained = registry.UpdateProgramMemory(memory);
            const Clock::time_point end = Clock::now();
            const double applyUs = std::chrono::duration<double, std::micro>(end - start).count();
            gaps.maxApplyUs = std::max(gaps.maxApplyUs, applyUs);
            if (applies.size() < applies.capacity())
                applies.push_back(applyUs);
            const double gapMs = std::chrono::duration<double, std::milli>(end - lastEnd).count();
            if (gaps.ticks > 0 && gapMs > gaps.maxGapMs) {
                gaps.maxGapMs = gapMs;
                gaps.worstLateMs = std::chrono::duration<double, std::milli>(start - next).count();
                gaps.worstApplyUs = applyUs;
            }
            lastEnd = end;
            ++gaps.ticks;
            if (stop(drained))
                break;
            next += CYCLE;
            std::this_thread::sleep_until(next);
        }
    });
    cycle.join();
    if (!applies.empty()) {
        const auto p99 = applies.begin() + static_cast<std::ptrdiff_t>(applies.size() * 99 / 100);
        std::nth_element(applies.begin(), p99, applies.end());
        gaps.p99ApplyUs = *p99;
    }
    return gaps;
}

void BM_FiftyThousandVariablesBesideTheCycle(benchmark::State& state)
{
    for (auto _ : state) {
        VelkorBench::ScratchFolder scratch;
        VelkorTest::HeldPort held;
        Velkor::Apps::AppManager registry(scratch.path);
        Velkor::Programs::ProgramMemory memory;
        registry.StartGrpcServer(
            "127.0.0.1", held.Port(), [](DataTypes::RobotState&) { return std::uint64_t{0}; },
            [](std::uint64_t last) { return last; }, nullptr);
        auto stub = velkorapp::VelkorApp::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(held.Port()),
                                                                      grpc::InsecureChannelCredentials()));

        const Clock::time_point idleEnd = Clock::now() + std::chrono::seconds(2);
        const Gaps idle = RunCycle(registry, memory, [&](bool) { return Clock::now() >= idleEnd; });

        velkorapp::SetProgramVariablesRequest request;
        for (int i = 0; i < VARIABLES; ++i) {
            velkorapp::ProgramVariable* variable = request.add_variables();
            variable->set_name("flood" + std::to_string(i));
            variable->set_number(i);
        }
        std::atomic<bool> sent{false};
        bool ok = false;
        std::thread client([&] {
            grpc::ClientContext context;
            velkorapp::SetProgramVariablesResponse reply;
            ok = stub->SetProgramVariables(&context, request, &reply).ok();
            sent = true;
        });
        Clock::time_point drainedAt{};
        const Gaps flood = RunCycle(registry, memory, [&](bool drained) {
            if (!sent.load() || !drained)
                return false;
            if (drainedAt == Clock::time_point{})
                drainedAt = Clock::now();
            return Clock::now() - drainedAt > std::chrono::milliseconds(500);
        });
        client.join();
        const bool all = memory.HasVariable("flood0") && memory.HasVariable("flood" + std::to_string(VARIABLES - 1)) &&
                         memory.GetVariableNames().size() >= static_cast<std::size_t>(VARIABLES);
        registry.EndProcessSteps();

        state.counters["idle_max_gap_ms"] = idle.maxGapMs;
        state.counters["flood_max_gap_ms"] = flood.maxGapMs;
        state.counters["flood_max_apply_us"] = flood.maxApplyUs;
        state.counters["flood_p99_apply_us"] = flood.p99ApplyUs;
        state.counters["idle_worst_late_ms"] = idle.worstLateMs;
        state.counters["flood_worst_late_ms"] = flood.worstLateMs;
        state.counters["flood_worst_apply_us"] = flood.worstApplyUs;
        state.counters["flood_ticks"] = flood.ticks;
        state.counters["realtime"] = flood.realtime ? 1 : 0;
        state.counters["goal_met"] = ok && all && flood.maxGapMs <= 6.0 ? 1 : 0;
        if (!ok)
            state.SkipWithError("SetProgramVariables failed");
    }
}
BENCHMARK(BM_FiftyThousandVariablesBesideTheCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
