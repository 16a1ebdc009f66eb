#pragma once

// Ours beside a baseline in one run: the sides take turns, each turn the same
// number of operations on the same inputs, so that both meet the same machine
// load and neither is given more of the run than its operations take. The
// figures of each side are the sum of its turns: its operation times, and the
// time its operations took in all (not a share of the run), so that the
// operations per second of the sides differ as their speeds do. Header-only.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace VelkorBench {

using Clock = std::chrono::steady_clock;

// What one side measured: a time per operation in microseconds (one value
// per operation, or per batch of operations timed together), the operations
// done, the time they took in all and the operations that failed.
struct Timings {
    std::vector<double> microseconds;
    long operations = 0;
    double seconds = 0;
    long failures = 0;

    // One operation that began at `start` and ended now.
    void AddOperation(Clock::time_point start, bool failed = false)
    {
        const std::chrono::duration<double> took = Clock::now() - start;
        microseconds.push_back(took.count() * 1e6);
        ++operations;
        seconds += took.count();
        failures += failed ? 1 : 0;
    }
    void Add(const Timings& other)
    {
        microseconds.insert(microseconds.end(), other.microseconds.begin(), other.microseconds.end());
        operations += other.operations;
        seconds += other.seconds;
        failures += other.failures;
    }
    double PerSecond() const { return seconds > 0 ? static_cast<double>(operations) / seconds : 0; }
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

// One side's turn: runs its operations (as many as every other side's turn)
// and returns what it measured.
using Turn = std::function<Timings()>;

// Runs the sides by turns, `rounds` rounds of one turn each; the order turns
// by one from round to round, so that no side always follows the same other.
// timings[k] gets the sum of side k's turns.
inline void Interleave(int rounds, const std::vector<Turn>& sides, std::vector<Timings>& timings)
{
    timings.assign(sides.size(), Timings{});
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < sides.size(); ++k) {
            const std::size_t side = (k + static_cast<std::size_t>(round)) % sides.size();
            timings[side].Add(sides[side]());
        }
}

// One side's turn for operations too short to time one by one: `batches`
// batches of `batch` calls of op(); each batch adds its mean time per call.
// op() returns false for a failed operation.
template <typename Op>
Timings TimeBatches(long batches, int batch, Op& op)
{
    Timings timings;
    for (long b = 0; b < batches; ++b) {
        const Clock::time_point before = Clock::now();
        for (int i = 0; i < batch; ++i)
            if (!op())
                ++timings.failures;
        const std::chrono::duration<double> took = Clock::now() - before;
        timings.microseconds.push_back(took.count() * 1e6 / batch);
        timings.operations += batch;
        timings.seconds += took.count();
    }
    return timings;
}

// How many batches of `batch` calls of op() take about `slice` (at least
// one); runs them, which also warms op up.
template <typename Op>
long BatchesIn(std::chrono::milliseconds slice, int batch, Op& op)
{
    long batches = 0;
    const Clock::time_point start = Clock::now();
    do {
        for (int i = 0; i < batch; ++i)
            op();
        ++batches;
    } while (Clock::now() - start < slice);
    return batches;
}

// The counters <name>_p50_us, _p99_us, _per_s and _failures of both sides
// (`ours_` and `<base>_` before the name) and their ratios (`<ratio>_`
// before the name). Another baseline of the same run reports under other
// prefixes.
inline void Report(benchmark::State& state, const std::string& name, const Timings& ours, const Timings& baseline,
                   const std::string& base = "base", const std::string& ratio = "ratio")
{
    const double p50 = Quantile(ours.microseconds, 0.50);
    const double p99 = Quantile(ours.microseconds, 0.99);
    const double baseP50 = Quantile(baseline.microseconds, 0.50);
    const double baseP99 = Quantile(baseline.microseconds, 0.99);
    state.counters["ours_" + name + "_p50_us"] = p50;
    state.counters["ours_" + name + "_p99_us"] = p99;
    state.counters["ours_" + name + "_per_s"] = ours.PerSecond();
    state.counters["ours_" + name + "_failures"] = static_cast<double>(ours.failures);
    state.counters[base + "_" + name + "_p50_us"] = baseP50;
    state.counters[base + "_" + name + "_p99_us"] = baseP99;
    state.counters[base + "_" + name + "_per_s"] = baseline.PerSecond();
    state.counters[base + "_" + name + "_failures"] = static_cast<double>(baseline.failures);
    state.counters[ratio + "_" + name + "_p50"] = Ratio(p50, baseP50);
    state.counters[ratio + "_" + name + "_p99"] = Ratio(p99, baseP99);
    state.counters[ratio + "_" + name + "_per_s"] = Ratio(ours.PerSecond(), baseline.PerSecond());
}

// Ours beside one or more baselines, each an operation of one call (returning
// false when it failed): each side's turn is as many batches of `batch` calls
// as the slowest side runs in about `slice`, and the sides take total / slice
// rounds of turns. Timings of ours first, then of each baseline in order.
template <typename Ours, typename... Baselines>
std::vector<Timings> InterleaveBatched(std::chrono::milliseconds total, std::chrono::milliseconds slice, int batch,
                                       Ours& ours, Baselines&... baselines)
{
    // As many as the slowest side runs in a slice: no side's turn is longer.
    long batches = BatchesIn(slice, batch, ours);
    ((batches = std::min(batches, BatchesIn(slice, batch, baselines))), ...);
    const int rounds = std::max<int>(1, static_cast<int>(total / slice));
    std::vector<Turn> sides{[&] { return TimeBatches(batches, batch, ours); }};
    (sides.push_back([&] { return TimeBatches(batches, batch, baselines); }), ...);
    std::vector<Timings> timings;
    Interleave(rounds, sides, timings);
    return timings;
}

// Ours beside one baseline (see InterleaveBatched); reports both and their
// ratios (Report).
template <typename Ours, typename Baseline>
void CompareBatched(benchmark::State& state, const std::string& name, std::chrono::milliseconds total,
                    std::chrono::milliseconds slice, int batch, Ours&& ours, Baseline&& baseline)
{
    const std::vector<Timings> timings = InterleaveBatched(total, slice, batch, ours, baseline);
    Report(state, name, timings[0], timings[1]);
}

} // namespace VelkorBench
