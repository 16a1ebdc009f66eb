#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/LogLevel.h"
#include "foundation/LogRateLimiter.h"

namespace Velkor::Apps {

// The lines of the app service that a peer's loop can cause (refusals, a
// client's streams opened and closed, an app's connects and disconnects),
// logged so that a loop cannot push the rest of the log out of its files: of
// one kind of line from one source the first is logged by the caller as it
// is, and the repeats within the interval are counted and said in one line
// "AppManager: <count> more <kind> (<source>) were not logged" at the log's
// level. A source is an app, or a client by its host (the address gRPC gives
// without the port, so that the connections of one client count as one; the
// line names the address of the first). The names of no installed app count
// as one app ("(names of no installed app)"), so that a client that varies
// the name gets no more lines than one app.
//
// Threads: any. Admit and Flush take the limiter's lock for one pass over its
// table; a report is logged under it. Admit allocates (the kind's label).
class RefusalLog {
public:
    using Clock = LogRateLimiter::Clock;
    using TimePoint = LogRateLimiter::TimePoint;

    static constexpr Clock::duration INTERVAL = std::chrono::seconds(10);

    // Count lines at level (refusals: ERROR), one per kind and source per
    // interval at most.
    explicit RefusalLog(Logging::LogLevel level = Logging::ERROR, Clock::duration interval = INTERVAL);

    // One line of the kind (a plural, e.g. "refused actions") for the app
    // name a request gave, installed or not: true when the caller logs its
    // own line for it.
    bool Admit(std::string_view kind, const std::string& app, bool installed, TimePoint now = Clock::now());
    // The same for a client, by gRPC's address of it ("ipv4:127.0.0.1:40000").
    bool AdmitClient(std::string_view kind, const std::string& peer, TimePoint now = Clock::now());

    // Says the counts whose last line is an interval or more back (the stream
    // watch calls it on every look; the registry's end with a time an
    // interval ahead, so that no count stays unsaid).
    void Flush(TimePoint now);
    Clock::duration GetInterval() const { return m_Interval; }

    // The host of gRPC's address of a client: "ipv4:127.0.0.1" of
    // "ipv4:127.0.0.1:40000", "ipv6:[::1]" of "ipv6:[::1]:40000"; other
    // forms as they are.
    static std::string_view HostOf(std::string_view peer);

private:
    const Logging::LogLevel m_Level;
    const Clock::duration m_Interval;
    LogRateLimiter m_Limiter;
};

} // namespace Velkor::Apps
