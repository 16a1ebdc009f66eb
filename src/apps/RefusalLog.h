#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/LogRateLimiter.h"

namespace Velkor::Apps {

// The refusals of the app service, logged so that an app that repeats a
// refused request in a loop cannot push the rest of the log out of its files:
// of one kind of refusal from one app the first is logged by the caller as it
// is, and the repeats within INTERVAL are counted and said in one ERROR line
// "AppManager: <count> more <kind> (app '<name>') were not logged". The names
// of no installed app count as one app ("(names of no installed app)"), so
// that a client that varies the name gets no more lines than one app.
//
// Threads: any. Admit and Flush take the limiter's lock for one pass over its
// table; a report is logged under it. Admit allocates (the kind's label).
class RefusalLog {
public:
    using Clock = LogRateLimiter::Clock;
    using TimePoint = LogRateLimiter::TimePoint;

    static constexpr Clock::duration INTERVAL = std::chrono::seconds(10);

    RefusalLog();

    // One refusal of the kind (a plural, e.g. "refused actions") for the
    // app name a request gave, installed or not: true when the caller logs
    // its own line for it.
    bool Admit(std::string_view kind, const std::string& app, bool installed, TimePoint now = Clock::now());

    // Says the counts whose last line is INTERVAL or more back (the stream
    // watch calls it on every look; the registry's end with a time INTERVAL
    // ahead, so that no count stays unsaid).
    void Flush(TimePoint now);

private:
    LogRateLimiter m_Limiter;
};

} // namespace Velkor::Apps
