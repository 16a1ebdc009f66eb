/*
 * Measures the gap between successive cycle starts and turns overlong ones into rate-limited WARN
 * lines. Judge hands each late cycle to the limiter, which either admits it for a line of its own
 * or counts it and later passes the count to Report. Both kinds of line clear the longest gap and
 * its lateness, so these members cover just what has been counted since the last line.
 */
#include "master/CycleLateness.h"

#include <algorithm>
#include <cstdio>

#include "foundation/CycleNotices.h"

namespace Velkor {

namespace {

std::int64_t Nanoseconds(CycleLateness::Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

double Milliseconds(std::int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

} // namespace

CycleLateness::CycleLateness()
    : m_limiter(LogRateLimiter::DetailedReporter(
                    [this](const LogRateLimiter::Key*, std::string_view, std::string_view detail,
                           std::uint64_t repeats) { Report(detail, repeats); }),
                1, INTERVAL)
{
}

void CycleLateness::Judge(Clock::time_point start, Clock::duration period)
{
    if (!m_started) {
        m_started = true;
        m_previousStart = start;
        return;
    }
    const std::int64_t gap = Nanoseconds(start - m_previousStart);
    m_previousStart = start;
    // The floor of 1 ns keeps the limit below positive for a zero or negative period.
    const std::int64_t periodNs = std::max<std::int64_t>(Nanoseconds(period), 1);
    const std::int64_t late = gap - periodNs;
    // With a 2 ms period, a 6 ms gap is 4 ms late and still passes; a 50 ms gap is 48 ms late and
    // goes on.
    if (late <= LATE_PERIODS * periodNs) {
        m_limiter.Flush(start); // a count whose time has come
        return;
    }

    // The longest since the last line, this one included: what a count
    // that this cycle joins names.
    std::int64_t longestGap = m_longestGap;
    std::int64_t longestLate = m_longestLate;
    if (gap > longestGap) {
        longestGap = gap;
        longestLate = late;
    }
    char detail[96];
    std::snprintf(detail, sizeof detail, "the longest %.1f ms since the cycle before, late by %.1f ms",
                  Milliseconds(longestGap), Milliseconds(longestLate));
    m_reported = false;
    if (m_limiter.Admit({}, start, {}, detail)) {
        CycleNotices::PostLog(Logging::WARN,
                              "RobotMaster: control cycle late by %.1f ms (%.1f ms since the cycle before, "
                              "period %.1f ms)",
                              Milliseconds(late), Milliseconds(gap), Milliseconds(periodNs));
        m_longestGap = 0;
        m_longestLate = 0;
        return;
    }
    // If Report ran inside Admit, its line already named this cycle; storing the values then would
    // carry them into the next count.
    if (!m_reported) {
        m_longestGap = longestGap;
        m_longestLate = longestLate;
    }
}

void CycleLateness::Report(std::string_view detail, std::uint64_t repeats)
{
    CycleNotices::PostLog(Logging::WARN, "RobotMaster: control cycle late %llu more times since the last line (%.*s)",
                          static_cast<unsigned long long>(repeats), static_cast<int>(detail.size()), detail.data());
    m_longestGap = 0;
    m_longestLate = 0;
    m_reported = true;
}

} // namespace Velkor
