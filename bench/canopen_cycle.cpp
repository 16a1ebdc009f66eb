// The CANopen protocol's exchange on the real timer: every 4 ms SetJoints,
// SendSync, GetJoints and the I/O images of six enabled interpolating drives
// and one I/O node with PDOs, through a FakeCanInterface; an answering thread
// sends each drive's transmit PDO 1 (and the node's inputs) after every
// SYNC. Reports the CPU time of the cycle thread (and the exchange's own part
// of it) and of the answering thread over the run as a percentage of one
// core, and as baseline the KelmCANv2 exchange of bench/kelmcan_cycle at the
// same period. Run time: 60 s per protocol, VELKOR_BENCH_SECONDS to change
// it. Goal: < 2 % of one core for the cycle thread of the CANopen exchange.

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/TimerLinux.h"
#include "hardware/HardwareProtocolKelmCANV2.h"
#include "support/CanOpenSteadyExchange.h"
#include "support/FakeCanInterface.h"
#include "support/KelmModuleResponder.h"
#include "support/KelmSteadyExchange.h"

namespace {

using namespace Velkor::Hardware;
using namespace std::chrono_literals;

constexpr std::int64_t PERIOD_NS = 4000000;

double ThreadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::chrono::seconds RunTime()
{
    const char* text = std::getenv("VELKOR_BENCH_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::max(1, std::atoi(text)) : 60);
}

// Runs `exchange` on the real timer for the run time while another thread
// runs `answer` after each exchange; reports both threads' CPU share.
void RunOnTimer(benchmark::State& state, const std::function<void()>& exchange, const std::function<void()>& answer)
{
    std::mutex mutex;
    std::condition_variable changed;
    long pending = 0;
    bool stopping = false;
    double answerCpu = 0.0;
    std::thread answering([&] {
        const double start = ThreadCpuSeconds();
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || pending > 0; });
            if (stopping)
                break;
            --pending;
            lock.unlock();
            answer();
            lock.lock();
        }
        answerCpu = ThreadCpuSeconds() - start;
    });

    double cycleStart = -1.0;
    double cycleCpu = 0.0;
    double exchangeCpu = 0.0;
    long cycles = 0;
    Velkor::TimerLinux timer([&] {
        const double before = ThreadCpuSeconds();
        if (cycleStart < 0.0)
            cycleStart = before;
        exchange();
        ++cycles;
        const double after = ThreadCpuSeconds();
        exchangeCpu += after - before;
        cycleCpu = after - cycleStart;
        {
            std::lock_guard lock(mutex);
            ++pending;
        }
        changed.notify_one();
    });
    timer.m_Period = PERIOD_NS;
    timer.m_Precision = Velkor::Timer::Simulation;
    const std::chrono::seconds runTime = RunTime();
    for (auto _ : state) {
        timer.Start();
        std::this_thread::sleep_for(runTime);
        timer.Stop();
    }
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_one();
    answering.join();
    const double seconds = static_cast<double>(runTime.count());
    state.counters["cycles"] = static_cast<double>(cycles);
    state.counters["cycle_cpu_pct"] = 100.0 * cycleCpu / seconds;
    // The exchange's own part of it, without the timer's waits and statistics.
    state.counters["exchange_cpu_pct"] = 100.0 * exchangeCpu / seconds;
    state.counters["answer_cpu_pct"] = 100.0 * answerCpu / seconds;
}

void BM_CanOpenCycleOnTimer(benchmark::State& state)
{
    auto link = std::make_shared<VelkorTest::FakeCanInterface>();
    VelkorTest::CanOpenSteadyExchange steady(link);
    HardwareProtocolCANopen& protocol = steady.protocol;
    link->Connect();

    DataTypes::RobotState robot;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    std::int32_t k = 0;
    auto answer = [&] { steady.Answer(k); };
    answer(); // the drives are alive from the first cycle
    auto exchange = [&] {
        ++k;
        robot.jointsSetPoint[0] = 10.0f + 0.001f * static_cast<float>(k % 100);
        protocol.SetJoints(robot);
        protocol.SendSync();
        protocol.GetJoints(&robot);
        protocol.SetDigitalOutputs(outputs);
        protocol.GetDigitalInputs(inputs);
    };
    RunOnTimer(state, exchange, answer);
    const std::vector<CanMessage> written = link->TakeWritten();
    state.counters["set_points"] = static_cast<double>(std::count_if(
        written.begin(), written.end(), [](const CanMessage& f) { return f.GetId().GetId() == 0x201; }));
}
BENCHMARK(BM_CanOpenCycleOnTimer)->Iterations(1)->Unit(benchmark::kSecond);

void BM_KelmCanCycleOnTimer(benchmark::State& state)
{
    VelkorTest::KelmSteadyExchange steady;
    HardwareProtocolKelmCANV2& protocol = steady.protocol;
    VelkorTest::KelmModuleResponder& responder = steady.responder;
    DataTypes::RobotState robot;
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    std::int32_t k = 0;
    auto answer = [&] {
        for (const int axis : {0x10, 0x20, 0x30, 0x40, 0x50, 0x60})
            responder.Axis(axis, 0, k, static_cast<std::uint16_t>(k), 0xD0);
        responder.IO(0x100, 0, static_cast<std::uint8_t>(k));
        responder.MainBoard(0x0960, 0x0CE4, 0x80, 0x80);
    };
    auto exchange = [&] {
        ++k;
        robot.jointsSetPoint[0] = 10.0f + 0.001f * static_cast<float>(k % 100);
        protocol.SetJoints(robot);
        protocol.GetJoints(&robot);
        protocol.SetDigitalOutputs(outputs);
        protocol.GetDigitalInputs(inputs);
    };
    RunOnTimer(state, exchange, answer);
}
BENCHMARK(BM_KelmCanCycleOnTimer)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
