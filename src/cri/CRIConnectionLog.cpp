/*
 * Decides for a connection event or refused request whether its log line is written now or only
 * counted, and later writes the counts as summary lines. Two rate limiters do the counting, one
 * for connection events and one for refusals, both keyed by a hash of the client's host and run on
 * the same clock. Admit and AdmitRefusal feed them; the limiters call back into Report and
 * ReportRefusals, which decode the key to choose level and wording. Flush brings out the counts
 * that are due, FlushAll those left at the end.
 */
#include "cri/CRIConnectionLog.h"

#include <functional>

#include "foundation/Log.h"

namespace Velkor {

namespace {

// A log level fits these bits of a refusal kind's source.
constexpr unsigned LEVEL_BITS = 4;
// Four bits give the mask 15, so levels 0 to 15 survive the packing in AdmitRefusal and the
// unpacking in ReportRefusals.
constexpr std::size_t LEVEL_MASK = (std::size_t { 1 } << LEVEL_BITS) - 1;

} // namespace

// A zero or negative interval falls back to the default. m_Interval is declared ahead of the
// limiters, so it is set before they read it. The first limiter is sized for 16 hosts times the
// seven events, 112 kinds; the second for 16 times 4, 64 kinds, and is given no burst.
CRIConnectionLog::CRIConnectionLog(Clock::duration interval, ClockFunction clock)
    : m_Interval(interval > Clock::duration::zero() ? interval : LogRateLimiter::DEFAULT_INTERVAL),
      m_Clock(clock),
      m_Limiter(
          LogRateLimiter::LabelledReporter(
              [this](const LogRateLimiter::Key* kind, std::string_view host, std::uint64_t count) {
                  Report(kind, host, count);
              }),
          HOSTS * 7, m_Interval, BURST),
      m_Refusals(
          LogRateLimiter::DetailedReporter([this](const LogRateLimiter::Key* kind, std::string_view host,
                                                  std::string_view line,
                                                  std::uint64_t count) { ReportRefusals(kind, host, line, count); }),
          HOSTS * 4, m_Interval)
{
}

CRIConnectionLog::Clock::time_point CRIConnectionLog::Now() const
{
    return m_Clock != nullptr ? m_Clock() : Clock::now();
}

std::string_view CRIConnectionLog::Host(std::string_view peer)
{
    const std::size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos)
        return peer;
    std::string_view host = peer.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

// The key holds only the hash, so the host's text goes along for the summary line; hosts with
// equal hashes would share a count.
bool CRIConnectionLog::Admit(Event event, std::string_view peer)
{
    const std::string_view host = Host(peer);
    const LogRateLimiter::Key kind { static_cast<std::int64_t>(std::hash<std::string_view> {}(host)),
                                     static_cast<std::int64_t>(event) };
    return m_Limiter.Admit(kind, Now(), host);
}

// The same wording at two addresses makes two kinds. The shift drops the hash's top four bits to
// make room for the level.
bool CRIConnectionLog::AdmitRefusal(std::string_view peer, Logging::LogLevel level, const char* format,
                                    std::string_view line)
{
    const std::string_view host = Host(peer);
    // The host and the level share the source (the level in its low bits);
    // the format's address is the code.
    const auto source = static_cast<std::int64_t>((std::hash<std::string_view> {}(host) << LEVEL_BITS)
                                                  | (static_cast<std::size_t>(level) & LEVEL_MASK));
    const LogRateLimiter::Key kind { source, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(format)) };
    return m_Refusals.Admit(kind, Now(), host, line);
}

void CRIConnectionLog::Flush()
{
    const Clock::time_point now = Now();
    m_Limiter.Flush(now);
    m_Refusals.Flush(now);
}

void CRIConnectionLog::FlushAll()
{
    // Moving the time one interval ahead makes the pending counts look old enough to be due, so
    // the normal flush writes them without waiting.
    const Clock::time_point later = Now() + m_Interval;
    m_Limiter.Flush(later);
    m_Refusals.Flush(later);
}

void CRIConnectionLog::ReportRefusals(const LogRateLimiter::Key* kind, std::string_view host, std::string_view line,
                                      std::uint64_t count)
{
    const auto repeats = static_cast<unsigned long long>(count);
    // A null kind is the count shared by clients beyond the table: there is no level to unpack, so
    // the line goes out as a warning.
    if (kind == nullptr) {
        Log::instance()->addInternal(Logging::WARN,
                                     "CRI-Server: %llu more lines about refused requests of other clients suppressed",
                                     repeats);
        return;
    }
    // Undoes the packing of AdmitRefusal, so the summary appears at the level of the lines it
    // replaces.
    const auto level = static_cast<Logging::LogLevel>(static_cast<std::size_t>(kind->source) & LEVEL_MASK);
    Log::instance()->addInternal(level, "CRI-Server: %llu more lines like \"%s\" about client %s suppressed",
                                 repeats, line, host);
}

void CRIConnectionLog::Report(const LogRateLimiter::Key* kind, std::string_view host, std::uint64_t count)
{
    const auto repeats = static_cast<unsigned long long>(count);
    if (kind == nullptr) {
        Log::instance()->addInternal(Logging::INFO,
                                     "CRIServerManager: %llu more connections and closes of other clients, not "
                                     "logged one by one",
                                     repeats);
        return;
    }
    // Admit stored the event as the code, so the cast gives back an enumerator. Ordinary comings
    // and goings are information, a shortage of places is a warning and a failed read an error. A
    // new event needs a case here, or its count is dropped without a line.
    switch (static_cast<Event>(kind->code)) {
    case Event::CONNECTED:
        Log::instance()->addInternal(Logging::INFO,
                                     "CRIServerManager: %llu more connections of client %s, not logged one by one",
                                     repeats, host);
        break;
    case Event::CLOSED_BY_CLIENT:
        Log::instance()->addInternal(Logging::INFO,
                                     "CRI-Server: %llu more connections closed by client %s, not logged one by one",
                                     repeats, host);
        break;
    case Event::READ_ERROR:
        Log::instance()->addInternal(Logging::ERROR,
                                     "CRI-Server: %llu more connections of client %s ended by a read error, not "
                                     "logged one by one",
                                     repeats, host);
        break;
    case Event::CLOSED_BY_SERVER:
        Log::instance()->addInternal(Logging::INFO,
                                     "CRI-Server: %llu more connections of client %s closed by the server, not "
                                     "logged one by one",
                                     repeats, host);
        break;
    case Event::WAITING:
        Log::instance()->addInternal(Logging::WARN,
                                     "CRIServerManager: %llu more connections of client %s waited for a free place, "
                                     "not logged one by one",
                                     repeats, host);
        break;
    case Event::GAVE_WAY:
        Log::instance()->addInternal(Logging::WARN,
                                     "CRIServerManager: %llu more connections of client %s closed to give way, not "
                                     "logged one by one",
                                     repeats, host);
        break;
    case Event::TURNED_AWAY:
        Log::instance()->addInternal(Logging::WARN,
                                     "CRIServerManager: %llu more connections of client %s closed unserved, not "
                                     "logged one by one",
                                     repeats, host);
        break;
    }
}

} // namespace Velkor
