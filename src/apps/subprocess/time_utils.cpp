/*
 * Provides a process-wide clock that never runs back and a sleep measured with it. All threads
 * share the zero point and the largest value stored so far; the first call of either function sets
 * that zero point.
 */
#include "apps/subprocess/time_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

namespace subprocess {

double monotonic_seconds()
{
    static const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    static std::atomic<double> last_value{0.0};
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
    const double value = static_cast<double>(elapsed.count()) / 1e9;
    double last = last_value.load(std::memory_order_relaxed);
    // A failed exchange reloads last, so the loop ends once the stored value has caught up. A
    // thread with an older reading then returns the stored one.
    while (value > last && !last_value.compare_exchange_weak(last, value, std::memory_order_relaxed)) {
    }
    return value > last ? value : last;
}

double sleep_seconds(double seconds)
{
    const double start = monotonic_seconds();
    if (seconds > 0) {
        constexpr double LONGEST = 1e9; // s; keeps the conversion to time_t defined
        double whole = 0;
        const double rest = std::modf(std::min(seconds, LONGEST), &whole);
        timespec remaining{static_cast<time_t>(whole), static_cast<long>(rest * 1e9)};
        // nanosleep writes the time left into remaining, so a signal does not restart the full
        // wait.
        while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
    return monotonic_seconds() - start;
}

} // namespace subprocess
