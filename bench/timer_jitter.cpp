// Wake-up lateness of the cycle timer: runs the timer for 10 s (VELKOR_JITTER_SECONDS
// overrides) at 1 ms and at 4 ms in each precision mode and reports how late each cycle
// started against its target, as p50, p99 and max in microseconds. Compare with
//   cyclictest -m -i 1000 -l 10000 -q -h 2000        (and -p 1 for the spinning modes)
// run on the same machine right after.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/Timer.h"

namespace {

using Velkor::Timer;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Timer::Clock::now().time_since_epoch()).count();
}

double RunSeconds()
{
    const char* text = std::getenv("VELKOR_JITTER_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 10.0;
}

void BM_TimerJitter(benchmark::State& state)
{
    const auto precision = static_cast<Timer::TimerPrecision>(state.range(0));
    const std::int64_t periodNs = state.range(1) * 1000;
    const double seconds = RunSeconds();
    state.SetLabel(Timer::TimerPrecisionToString(precision) + " " + std::to_string(state.range(1)) + " us");

    std::vector<std::int64_t> lateness;
    for (auto _ : state) {
        std::vector<std::int64_t> starts;
        starts.reserve(static_cast<std::size_t>(seconds * 1e9 / static_cast<double>(periodNs)) + 1000);
        auto timer = Timer::Create([&starts] {
            if (starts.size() < starts.capacity())
                starts.push_back(NowNs());
        });
        timer->m_Period = periodNs;
        timer->m_Precision = precision;
        timer->Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        timer->Stop();
        state.SetIterationTime(seconds);

        // Target of each start: one period after the previous start, or the next grid
        // boundary of the steady clock in BusyWaitTimeSlot mode.
        for (std::size_t i = 1; i < starts.size(); ++i) {
            const std::int64_t late = precision == Timer::BusyWaitTimeSlot ? starts[i] % periodNs
                                                                            : starts[i] - starts[i - 1] - periodNs;
            lateness.push_back(std::max<std::int64_t>(late, 0));
        }
    }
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

BENCHMARK(BM_TimerJitter)
    ->ArgNames({"mode", "period_us"})
    ->ArgsProduct({{Timer::Simulation, Timer::Normal, Timer::BusyWait, Timer::BusyWaitTimeSlot}, {1000, 4000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
