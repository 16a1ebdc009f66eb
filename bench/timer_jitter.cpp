// Wake-up lateness of the cycle timer: runs the timer for 10 s (VELKOR_JITTER_SECONDS
// overrides; 60 for a real measurement) at 1 ms and at 4 ms in each precision mode and
// reports how late each cycle started against its target, as p50, p99 and max in
// microseconds, and the timer thread's CPU share. The target of a cycle is one period
// after the previous start, or in BusyWaitTimeSlot mode the first boundary of the
// period grid after the previous start: a stall longer than a period shows in full.
//
// When cyclictest (rt-tests) is installed, it runs right after for the same time at the
// timer's priority, "cyclictest -m -p 1 -i <period> -l <n> -q", and its min, average and
// max latency are reported beside.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/Timer.h"

namespace {

using Velkor::Timer;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Timer::Clock::now().time_since_epoch()).count();
}

std::int64_t ThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double RunSeconds()
{
    const char* text = std::getenv("VELKOR_JITTER_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 10.0;
}

void ReportPercentiles(benchmark::State& state, std::vector<std::int64_t> lateness)
{
    if (lateness.empty())
        return;
    std::sort(lateness.begin(), lateness.end());
    auto percentileUs = [&](double p) {
        const auto index = static_cast<std::size_t>(p * static_cast<double>(lateness.size() - 1));
        return static_cast<double>(lateness[index]) / 1000.0;
    };
    state.counters["cycles"] = static_cast<double>(lateness.size());
    state.counters["p50_us"] = percentileUs(0.50);
    state.counters["p99_us"] = percentileUs(0.99);
    state.counters["max_us"] = static_cast<double>(lateness.back()) / 1000.0;
}

void BM_TimerJitter(benchmark::State& state)
{
    const auto precision = static_cast<Timer::TimerPrecision>(state.range(0));
    const std::int64_t periodNs = state.range(1) * 1000;
    const double seconds = RunSeconds();
    state.SetLabel(Timer::TimerPrecisionToString(precision) + " " + std::to_string(state.range(1)) + " us");

    std::vector<std::int64_t> lateness;
    double cpuShare = 0.0;
    for (auto _ : state) {
        std::vector<std::int64_t> starts;
        starts.reserve(static_cast<std::size_t>(seconds * 1e9 / static_cast<double>(periodNs)) + 1000);
        std::int64_t firstCpu = -1;
        std::int64_t lastCpu = 0;
        auto timer = Timer::Create([&] {
            if (starts.size() == starts.capacity())
                return;
            starts.push_back(NowNs());
            lastCpu = ThreadCpuNs();
            if (firstCpu < 0)
                firstCpu = lastCpu;
        });
        timer->m_Period = periodNs;
        timer->m_Precision = precision;
        timer->Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        timer->Stop();
        state.SetIterationTime(seconds);

        for (std::size_t i = 1; i < starts.size(); ++i) {
            const std::int64_t target = precision == Timer::BusyWaitTimeSlot
                                            ? (starts[i - 1] / periodNs + 1) * periodNs
                                            : starts[i - 1] + periodNs;
            lateness.push_back(std::max<std::int64_t>(starts[i] - target, 0));
        }
        if (starts.size() > 1)
            cpuShare = static_cast<double>(lastCpu - firstCpu) / static_cast<double>(starts.back() - starts.front());
    }
    ReportPercentiles(state, std::move(lateness));
    state.counters["cpu_share"] = cpuShare;
}

BENCHMARK(BM_TimerJitter)
    ->ArgNames({"mode", "period_us"})
    ->ArgsProduct({{Timer::Simulation, Timer::Normal, Timer::BusyWait, Timer::BusyWaitTimeSlot}, {1000, 4000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// cyclictest at the timer's priority, for the same time: its summary line reads
// "T: 0 (<pid>) P: 1 I:1000 C: 10000 Min: 3 Act: 5 Avg: 5 Max: 40" (microseconds).
void BM_Cyclictest(benchmark::State& state)
{
    if (std::system("command -v cyclictest >/dev/null 2>&1") != 0) {
        state.SkipWithError("cyclictest is not installed (rt-tests)");
        return;
    }
    const long periodUs = static_cast<long>(state.range(0));
    const double seconds = RunSeconds();
    const long loops = static_cast<long>(seconds * 1e6 / static_cast<double>(periodUs));
    state.SetLabel("cyclictest -m -p 1 -i " + std::to_string(periodUs) + " -l " + std::to_string(loops) + " -q");
    for (auto _ : state) {
        const std::string command = "cyclictest -m -p 1 -i " + std::to_string(periodUs) + " -l " +
                                    std::to_string(loops) + " -q 2>&1";
        FILE* output = ::popen(command.c_str(), "r");
        if (output == nullptr) {
            state.SkipWithError("cyclictest could not be started");
            return;
        }
        char line[512];
        long cycles = 0, min = -1, act = 0, avg = -1, max = -1;
        while (std::fgets(line, sizeof line, output) != nullptr) {
            const char* summary = std::strstr(line, "C:");
            if (summary != nullptr)
                std::sscanf(summary, "C: %ld Min: %ld Act: %ld Avg: %ld Max: %ld", &cycles, &min, &act, &avg, &max);
        }
        ::pclose(output);
        state.SetIterationTime(seconds);
        if (avg < 0) {
            state.SkipWithError("no summary line from cyclictest");
            return;
        }
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["min_us"] = static_cast<double>(min);
        state.counters["avg_us"] = static_cast<double>(avg);
        state.counters["max_us"] = static_cast<double>(max);
    }
}

BENCHMARK(BM_Cyclictest)
    ->ArgName("period_us")
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
