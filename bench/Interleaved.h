#pragma once

// Ours beside a baseline in one run: the two take turns in short slices, so
// both meet the same machine load, and the figures of each are the sum of its
// slices. Header-only.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace VelkorBench {

// What one side measured: a time per operation in microseconds, the time it
// ran and the operations that failed.
struct Timings {
    std::vector<double> microseconds;
    double seconds = 0;
    long failures = 0;

    void Add(const Timings& other)
    {
        microseconds.insert(microseconds.end(), other.microseconds.begin(), other.microseconds.end());
        seconds += other.seconds;
        failures += other.failures;
    }
    double PerSecond() const { return seconds > 0 ? static_cast<double>(microseconds.size()) / seconds : 0; }
};

// The p-quantile (0 < p <= 1) by the nearest rank; 0 without values.
inline double Quantile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

inline double Ratio(double ours, double baseline)
{
    return baseline > 0 ? ours / baseline : 0;
}

// Runs ours(slice) and baseline(slice) by turns until each ran `total`;
// each call measures for about `slice` and returns what it saw.
template <typename Ours, typename Baseline>
void Interleave(std::chrono::milliseconds total, std::chrono::milliseconds slice, Ours&& ours, Baseline&& baseline,
                Timings& oursTimings, Timings& baselineTimings)
{
    for (std::chrono::milliseconds done { 0 }; done < total; done += slice) {
        oursTimings.Add(ours(slice));
        baselineTimings.Add(baseline(slice));
    }
}

// One side's slice for operations too short to time one by one: runs op()
// in batches of `batch` calls for about `slice`; each batch adds its mean
// time per call. op() returns false for a failed operation.
template <typename Op>
Timings TimeBatches(std::chrono::milliseconds slice, int batch, Op&& op)
{
    using Clock = std::chrono::steady_clock;
    Timings timings;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (now - start < slice) {
        const Clock::time_point before = Clock::now();
        for (int i = 0; i < batch; ++i)
            if (!op())
                ++timings.failures;
        now = Clock::now();
        timings.microseconds.push_back(std::chrono::duration<double, std::micro>(now - before).count() / batch);
    }
    timings.seconds = std::chrono::duration<double>(now - start).count();
    // Operations per second count calls, not batches.
    timings.seconds /= batch;
    return timings;
}

// Reports (below) ours beside the baseline, each an operation of one call
// (returning false when it failed), run by turns for `total` in slices of
// `slice`, timed in batches of `batch` calls.
template <typename Ours, typename Baseline>
void CompareBatched(benchmark::State& state, const std::string& name, std::chrono::milliseconds total,
                    std::chrono::milliseconds slice, int batch, Ours&& ours, Baseline&& baseline);

// The counters <name>_p50_us, _p99_us, _per_s and _failures of both sides
// ("ours_" and "base_" before the name) and their ratios.
inline void Report(benchmark::State& state, const std::string& name, const Timings& ours, const Timings& baseline)
{
    const double p50 = Quantile(ours.microseconds, 0.50);
    const double p99 = Quantile(ours.microseconds, 0.99);
    const double baseP50 = Quantile(baseline.microseconds, 0.50);
    const double baseP99 = Quantile(baseline.microseconds, 0.99);
    state.counters["ours_" + name + "_p50_us"] = p50;
    state.counters["ours_" + name + "_p99_us"] = p99;
    state.counters["ours_" + name + "_per_s"] = ours.PerSecond();
    state.counters["ours_" + name + "_failures"] = static_cast<double>(ours.failures);
    state.counters["base_" + name + "_p50_us"] = baseP50;
    state.counters["base_" + name + "_p99_us"] = baseP99;
    state.counters["base_" + name + "_per_s"] = baseline.PerSecond();
    state.counters["base_" + name + "_failures"] = static_cast<double>(baseline.failures);
    state.counters["ratio_" + name + "_p50"] = Ratio(p50, baseP50);
    state.counters["ratio_" + name + "_p99"] = Ratio(p99, baseP99);
    state.counters["ratio_" + name + "_per_s"] = Ratio(ours.PerSecond(), baseline.PerSecond());
}

template <typename Ours, typename Baseline>
void CompareBatched(benchmark::State& state, const std::string& name, std::chrono::milliseconds total,
                    std::chrono::milliseconds slice, int batch, Ours&& ours, Baseline&& baseline)
{
    Timings oursTimings;
    Timings baselineTimings;
    Interleave(
        total, slice, [&](std::chrono::milliseconds s) { return TimeBatches(s, batch, ours); },
        [&](std::chrono::milliseconds s) { return TimeBatches(s, batch, baseline); }, oursTimings, baselineTimings);
    Report(state, name, oursTimings, baselineTimings);
}

} // namespace VelkorBench
