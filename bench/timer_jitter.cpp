// Cycles of the cycle timer against its schedule: runs the timer for 10 s
// (VELKOR_JITTER_SECONDS overrides; 60 for a real measurement) at 1 ms and at 4 ms in
// each precision mode. The schedule is the first start plus whole periods (in
// BusyWaitTimeSlot mode the period grid from the first boundary after the first
// start), so lateness is never hidden by measuring from the previous start:
//   cycles      cycles counted; expected  whole periods in the time the timer ran
//   lost        expected - cycles (a stall that swallowed cycles shows here)
//   drift_ms    how far the last start lies behind its place in the schedule
//   p50/p99/max_us  lateness of each start against its own slot of the schedule
// and the timer thread's CPU share.
//
// When cyclictest (rt-tests) is installed, it runs right after for the same time at the
// timer's priority, "cyclictest -m -p 1 -i <period> -l <n> -q -h <limit>", and its min,
// average, p99 (from the histogram; overflows count as beyond the limit) and max latency
// are reported beside.
#include <algorithm>
#include <chrono>
#include <cmath>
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
    std::int64_t cycles = 0;
    std::int64_t expected = 0;
    std::int64_t driftNs = 0;
    for (auto _ : state) {
        // Room for twice the scheduled cycles: a timer that runs too fast shows as well.
        std::vector<std::int64_t> starts;
        starts.reserve(static_cast<std::size_t>(2 * seconds * 1e9 / static_cast<double>(periodNs)) + 1000);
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
        const std::int64_t stopped = NowNs();
        state.SetIterationTime(seconds);
        if (starts.empty())
            continue;

        // Slot 0 of the schedule: the first start, or the first grid boundary at or after it.
        const std::int64_t origin = precision == Timer::BusyWaitTimeSlot
                                        ? (starts.front() + periodNs - 1) / periodNs * periodNs
                                        : starts.front();
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::int64_t slot = origin + static_cast<std::int64_t>(i) * periodNs;
            lateness.push_back(std::max<std::int64_t>(starts[i] - slot, 0));
        }
        cycles = static_cast<std::int64_t>(starts.size());
        expected = (stopped - origin) / periodNs + 1;
        driftNs = starts.back() - (origin + (cycles - 1) * periodNs);
        if (starts.size() > 1)
            cpuShare = static_cast<double>(lastCpu - firstCpu) / static_cast<double>(starts.back() - starts.front());
    }
    state.counters["cycles"] = static_cast<double>(cycles);
    state.counters["expected"] = static_cast<double>(expected);
    state.counters["lost"] = static_cast<double>(std::max<std::int64_t>(expected - cycles, 0));
    state.counters["drift_ms"] = static_cast<double>(driftNs) / 1e6;
    ReportPercentiles(state, std::move(lateness));
    state.counters["cpu_share"] = cpuShare;
}

BENCHMARK(BM_TimerJitter)
    ->ArgNames({"mode", "period_us"})
    ->ArgsProduct({{Timer::Simulation, Timer::Normal, Timer::BusyWait, Timer::BusyWaitTimeSlot}, {1000, 4000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// cyclictest at the timer's priority, for the same time, with a latency histogram
// up to HISTOGRAM_LIMIT_US: bucket lines "000012 000345" (microseconds, count), then
// "# Total:", "# Min Latencies:", "# Avg Latencies:", "# Max Latencies:" and
// "# Histogram Overflows:" (cycles later than the limit).
constexpr long HISTOGRAM_LIMIT_US = 20000;

void BM_Cyclictest(benchmark::State& state)
{
    if (std::system("command -v cyclictest >/dev/null 2>&1") != 0) {
        state.SkipWithError("cyclictest is not installed (rt-tests)");
        return;
    }
    const long periodUs = static_cast<long>(state.range(0));
    const double seconds = RunSeconds();
    const long loops = static_cast<long>(seconds * 1e6 / static_cast<double>(periodUs));
    const std::string arguments = "-m -p 1 -i " + std::to_string(periodUs) + " -l " + std::to_string(loops) +
                                  " -q -h " + std::to_string(HISTOGRAM_LIMIT_US);
    state.SetLabel("cyclictest " + arguments);
    for (auto _ : state) {
        const std::string command = "cyclictest " + arguments + " 2>&1";
        FILE* output = ::popen(command.c_str(), "r");
        if (output == nullptr) {
            state.SkipWithError("cyclictest could not be started");
            return;
        }
        std::vector<long> histogram(static_cast<std::size_t>(HISTOGRAM_LIMIT_US), 0);
        char line[512];
        long total = -1, min = -1, avg = -1, max = -1, overflows = 0;
        while (std::fgets(line, sizeof line, output) != nullptr) {
            long bucket = 0, count = 0;
            if (line[0] != '#' && std::sscanf(line, "%ld %ld", &bucket, &count) == 2) {
                if (bucket >= 0 && bucket < HISTOGRAM_LIMIT_US)
                    histogram[static_cast<std::size_t>(bucket)] = count;
                continue;
            }
            std::sscanf(line, "# Total: %ld", &total);
            std::sscanf(line, "# Min Latencies: %ld", &min);
            std::sscanf(line, "# Avg Latencies: %ld", &avg);
            std::sscanf(line, "# Max Latencies: %ld", &max);
            std::sscanf(line, "# Histogram Overflows: %ld", &overflows);
        }
        ::pclose(output);
        state.SetIterationTime(seconds);
        if (total < 0 || avg < 0) {
            state.SkipWithError("no histogram summary from cyclictest");
            return;
        }
        // p99 over every cycle, the overflows included (they lie beyond the limit).
        const long cycles = total + overflows;
        const auto needed = static_cast<long>(std::ceil(0.99 * static_cast<double>(cycles)));
        long p99 = HISTOGRAM_LIMIT_US; // beyond the histogram
        long seen = 0;
        for (std::size_t bucket = 0; bucket < histogram.size(); ++bucket) {
            seen += histogram[bucket];
            if (seen >= needed) {
                p99 = static_cast<long>(bucket);
                break;
            }
        }
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["expected"] = static_cast<double>(loops);
        state.counters["min_us"] = static_cast<double>(min);
        state.counters["avg_us"] = static_cast<double>(avg);
        state.counters["p99_us"] = static_cast<double>(p99);
        state.counters["max_us"] = static_cast<double>(max);
        state.counters["overflows"] = static_cast<double>(overflows);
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
