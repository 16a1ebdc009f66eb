#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/LogLevel.h"
#include "foundation/LogRateLimiter.h"

namespace Velkor {

// Keeps a client that connects and closes in a loop, or repeats a request
// the server refuses on every connection, from flooding the log. Each
// connection asks once when it is accepted and once when it ends whether its
// lines of that event are logged (the listener's "Client accepted", the
// connection's "starting" and "connected as ..."; the reason of the end,
// "connection closed" and the listener's "Removing closed CRIServer"), and
// for every line about a refused request (AdmitRefusal). Kinds are the
// client's host (not its port, which a reconnecting client changes) and the
// event or the line's format; the rules are those of LogRateLimiter: the
// first BURST events of a kind (as many as the server has places, so
// clients that connect together are each named), and the first BURST after
// the kind was quiet for the interval, are logged; the others are counted
// and said in a line of their own at most once per interval
// ("CRIServerManager: 57 more connections of client 10.0.0.7, not logged one
// by one"). Refused requests are logged one of a kind (BURST does not apply).
//
// Any thread; Admit and Flush allocate nothing but the report lines.
class CRIConnectionLog {
public:
    using Clock = LogRateLimiter::Clock;
    // The time of the events (tests step their own); null: the steady clock.
    using ClockFunction = Clock::time_point (*)();

    enum class Event : std::int64_t {
        CONNECTED = 1,
        CLOSED_BY_CLIENT = 2, // the client ended the stream between two frames
        READ_ERROR = 3,       // a read failed, the client stopped mid-frame or took too long
        CLOSED_BY_SERVER = 4, // stop, watchdog, a send that failed, a refused command
        WAITING = 5,          // accepted while every place is taken: waits for one
        GAVE_WAY = 6,         // closed for a client of a host that holds fewer than its share
        TURNED_AWAY = 7,      // closed unserved: too many clients wait
    };

    // Hosts told apart at once; more share one count.
    static constexpr std::size_t HOSTS = 16;
    // A client that reconnects every few seconds is counted, not logged each time.
    static constexpr Clock::duration DEFAULT_INTERVAL = std::chrono::seconds(10);
    // Events of a kind logged one by one before they are counted: the
    // server's places (CRIServerManager::MAX_CLIENTS).
    static constexpr std::size_t BURST = 5;

    explicit CRIConnectionLog(Clock::duration interval = DEFAULT_INTERVAL, ClockFunction clock = nullptr);
    CRIConnectionLog(const CRIConnectionLog&) = delete;
    CRIConnectionLog& operator=(const CRIConnectionLog&) = delete;

    // True when the lines of this event of a client at peer ("<host>:<port>"
    // or "(address unknown)") are logged now; else it is counted.
    bool Admit(Event event, std::string_view peer);
    // True when a line about a refused request of the client at peer is
    // logged now. Lines of one level and format (a string literal: the kind
    // is its address) are one kind per host; line is the line itself, which
    // the count line quotes (the last one counted).
    bool AdmitRefusal(std::string_view peer, Logging::LogLevel level, const char* format, std::string_view line);
    // Says the counts whose last line is an interval or more back; the
    // listener calls it every pass.
    void Flush();
    // Says every count left, as at the end of the server.
    void FlushAll();

    // The host of "<host>:<port>" ("[::1]:5" and "::1:5" give "::1").
    static std::string_view Host(std::string_view peer);

private:
    void Report(const LogRateLimiter::Key* kind, std::string_view host, std::uint64_t count);
    void ReportRefusals(const LogRateLimiter::Key* kind, std::string_view host, std::string_view line,
                        std::uint64_t count);
    Clock::time_point Now() const;

    const Clock::duration m_Interval;
    const ClockFunction m_Clock;
    LogRateLimiter m_Limiter;
    // Refused requests: per host, level and format.
    LogRateLimiter m_Refusals;
};

} // namespace Velkor
