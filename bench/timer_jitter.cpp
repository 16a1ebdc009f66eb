// Cycles of the cycle timer against their due times, beside cyclictest
// (rt-tests) in the same run: for 10 s (VELKOR_JITTER_SECONDS overrides; 60
// for a real measurement) at 1 ms and at 4 ms in each precision mode, the
// timer and cyclictest take turns of 2 s. Each start is measured against its
// own due time, the one the timer aimed at (the previous start plus a period,
// or in BusyWaitTimeSlot the first grid boundary after the previous cycle
// ended), so a lost or late cycle moves only the next due time, and an early
// start counts as negative lateness, not as on time:
//   ours_cycles, ours_expected  cycles counted, whole periods in the time run
//   ours_lost                   expected - cycles
//   ours_early                  starts before their due time
//   ours_min/p50/p99/max_us     lateness, signed
//   ours_cpu_share              the timer thread's CPU share
// cyclictest runs at the timer's priority, "cyclictest -m -p 1 -i <period> -l
// <n> -q -h <limit>"; base_min/p50/p99/max_us are its latencies (p50 and p99
// from the histogram summed over the turns; overflows count as beyond the
// limit), ratio_p99 is ours over its p99.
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

// Signed percentiles (early starts stay negative) of nanosecond values, in microseconds.
double PercentileUs(const std::vector<std::int64_t>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[index]) / 1000.0;
}

// What one side saw over all its turns.
struct TimerFigures {
    std::vector<std::int64_t> lateness; // ns, each start against its own due time
    std::int64_t cycles = 0;
    std::int64_t expected = 0;
    std::int64_t early = 0;
    std::int64_t cpuNs = 0;
    std::int64_t busyNs = 0; // first to last start of each turn
};

// One turn of the timer: runs it for `seconds` and adds each cycle's
// lateness against its own due time: the previous start plus one period
// (Simulation, Normal, BusyWait: the timer aims at that), or the first grid
// boundary after the previous cycle ended (BusyWaitTimeSlot). A start that
// comes early counts as negative, not as on time; one late start moves only
// the due time of the next.
void RunTimerTurn(Timer::TimerPrecision precision, std::int64_t periodNs, double seconds, TimerFigures& figures)
{
    struct Cycle {
        std::int64_t start;
        std::int64_t end;
    };
    // Room for twice the scheduled cycles: a timer that runs too fast shows as well.
    std::vector<Cycle> cycles;
    cycles.reserve(static_cast<std::size_t>(2 * seconds * 1e9 / static_cast<double>(periodNs)) + 1000);
    std::int64_t firstCpu = -1;
    std::int64_t lastCpu = 0;
    auto timer = Timer::Create([&] {
        if (cycles.size() == cycles.capacity())
            return;
        const std::int64_t start = NowNs();
        lastCpu = ThreadCpuNs();
        if (firstCpu < 0)
            firstCpu = lastCpu;
        cycles.push_back({ start, NowNs() });
    });
    timer->m_Period = periodNs;
    timer->m_Precision = precision;
    const std::int64_t started = NowNs();
    timer->Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    timer->Stop();
    const std::int64_t stopped = NowNs();
    if (cycles.empty())
        return;
    const std::int64_t periodUs = periodNs / 1000;
    for (std::size_t i = 1; i < cycles.size(); ++i) {
        const std::int64_t due = precision == Timer::BusyWaitTimeSlot
            ? (cycles[i - 1].end / 1000 / periodUs + 1) * periodUs * 1000
            : cycles[i - 1].start + periodNs;
        const std::int64_t lateness = cycles[i].start - due;
        figures.lateness.push_back(lateness);
        figures.early += lateness < 0 ? 1 : 0;
    }
    figures.cycles += static_cast<std::int64_t>(cycles.size());
    figures.expected += (stopped - started) / periodNs;
    figures.cpuNs += lastCpu - firstCpu;
    figures.busyNs += cycles.back().start - cycles.front().start;
}

// cyclictest's latency histogram up to HISTOGRAM_LIMIT_US, summed over turns.
constexpr long HISTOGRAM_LIMIT_US = 20000;

struct CyclictestFigures {
    std::vector<long> histogram = std::vector<long>(static_cast<std::size_t>(HISTOGRAM_LIMIT_US), 0);
    long cycles = 0;
    long overflows = 0;
    long min = -1;
    long max = -1;
    bool failed = false;

    // The p-quantile in microseconds; HISTOGRAM_LIMIT_US when it lies beyond.
    long Quantile(double p) const
    {
        const auto needed = static_cast<long>(std::ceil(p * static_cast<double>(cycles)));
        long seen = 0;
        for (std::size_t bucket = 0; bucket < histogram.size(); ++bucket) {
            seen += histogram[bucket];
            if (seen >= needed)
                return static_cast<long>(bucket);
        }
        return HISTOGRAM_LIMIT_US;
    }
};

bool CyclictestInstalled()
{
    return std::system("command -v cyclictest >/dev/null 2>&1") == 0;
}

// One turn of cyclictest at the timer's priority and period, "cyclictest -m
// -p 1 -i <period> -l <n> -q -h <limit>": bucket lines "000012 000345"
// (microseconds, count), then "# Total:", "# Min Latencies:", "# Max
// Latencies:" and "# Histogram Overflows:" (cycles later than the limit).
void RunCyclictestTurn(long periodUs, double seconds, CyclictestFigures& figures)
{
    const long loops = static_cast<long>(seconds * 1e6 / static_cast<double>(periodUs));
    const std::string command = "cyclictest -m -p 1 -i " + std::to_string(periodUs) + " -l " + std::to_string(loops)
        + " -q -h " + std::to_string(HISTOGRAM_LIMIT_US) + " 2>&1";
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) {
        figures.failed = true;
        return;
    }
    char line[512];
    long total = -1, min = -1, max = -1, overflows = 0;
    while (std::fgets(line, sizeof line, output) != nullptr) {
        long bucket = 0, count = 0;
        if (line[0] != '#' && std::sscanf(line, "%ld %ld", &bucket, &count) == 2) {
            if (bucket >= 0 && bucket < HISTOGRAM_LIMIT_US)
                figures.histogram[static_cast<std::size_t>(bucket)] += count;
            continue;
        }
        std::sscanf(line, "# Total: %ld", &total);
        std::sscanf(line, "# Min Latencies: %ld", &min);
        std::sscanf(line, "# Max Latencies: %ld", &max);
        std::sscanf(line, "# Histogram Overflows: %ld", &overflows);
    }
    ::pclose(output);
    if (total < 0) {
        figures.failed = true;
        return;
    }
    figures.cycles += total + overflows;
    figures.overflows += overflows;
    figures.min = figures.min < 0 ? min : std::min(figures.min, min);
    figures.max = std::max(figures.max, max);
}

// Our timer and cyclictest by turns of TURN_SECONDS for the run time, each
// cycle's lateness against its own due time. ours_* are the timer's figures
// (signed: an early start is negative; early counts them), base_* are
// cyclictest's (a wake-up latency, never negative), ratio_p99 ours over base.
constexpr double TURN_SECONDS = 2.0;

void BM_TimerJitter(benchmark::State& state)
{
    const auto precision = static_cast<Timer::TimerPrecision>(state.range(0));
    const std::int64_t periodNs = state.range(1) * 1000;
    const double seconds = RunSeconds();
    const bool baseline = CyclictestInstalled();
    state.SetLabel(Timer::TimerPrecisionToString(precision) + " " + std::to_string(state.range(1)) + " us"
                   + (baseline ? " beside cyclictest" : " (cyclictest not installed: no baseline)"));

    TimerFigures ours;
    CyclictestFigures base;
    for (auto _ : state) {
        for (double done = 0; done < seconds; done += TURN_SECONDS) {
            const double turn = std::min(TURN_SECONDS, seconds - done);
            RunTimerTurn(precision, periodNs, turn, ours);
            if (baseline)
                RunCyclictestTurn(static_cast<long>(periodNs / 1000), turn, base);
        }
        state.SetIterationTime(seconds);
    }
    std::sort(ours.lateness.begin(), ours.lateness.end());
    state.counters["ours_cycles"] = static_cast<double>(ours.cycles);
    state.counters["ours_expected"] = static_cast<double>(ours.expected);
    state.counters["ours_lost"] = static_cast<double>(std::max<std::int64_t>(ours.expected - ours.cycles, 0));
    state.counters["ours_early"] = static_cast<double>(ours.early);
    state.counters["ours_min_us"] = PercentileUs(ours.lateness, 0.0);
    state.counters["ours_p50_us"] = PercentileUs(ours.lateness, 0.50);
    state.counters["ours_p99_us"] = PercentileUs(ours.lateness, 0.99);
    state.counters["ours_max_us"] = PercentileUs(ours.lateness, 1.0);
    state.counters["ours_cpu_share"]
        = ours.busyNs > 0 ? static_cast<double>(ours.cpuNs) / static_cast<double>(ours.busyNs) : 0.0;
    if (!baseline || base.failed || base.cycles == 0)
        return;
    const double baseP99 = static_cast<double>(base.Quantile(0.99));
    state.counters["base_cycles"] = static_cast<double>(base.cycles);
    state.counters["base_min_us"] = static_cast<double>(base.min);
    state.counters["base_p50_us"] = static_cast<double>(base.Quantile(0.50));
    state.counters["base_p99_us"] = baseP99;
    state.counters["base_max_us"] = static_cast<double>(base.max);
    state.counters["base_overflows"] = static_cast<double>(base.overflows);
    // cyclictest's histogram has whole microseconds: a p99 of 0 counts as 1.
    state.counters["ratio_p99"] = PercentileUs(ours.lateness, 0.99) / std::max(baseP99, 1.0);
}

BENCHMARK(BM_TimerJitter)
    ->ArgNames({"mode", "period_us"})
    ->ArgsProduct({{Timer::Simulation, Timer::Normal, Timer::BusyWait, Timer::BusyWaitTimeSlot}, {1000, 4000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
