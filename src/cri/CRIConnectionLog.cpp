#include "cri/CRIConnectionLog.h"

#include <functional>

#include "foundation/Log.h"

namespace Velkor {

CRIConnectionLog::CRIConnectionLog(Clock::duration interval, ClockFunction clock)
    : m_Interval(interval > Clock::duration::zero() ? interval : LogRateLimiter::DEFAULT_INTERVAL),
      m_Clock(clock),
      m_Limiter(
          LogRateLimiter::LabelledReporter(
              [this](const LogRateLimiter::Key* kind, std::string_view host, std::uint64_t count) {
                  Report(kind, host, count);
              }),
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

bool CRIConnectionLog::Admit(Event event, std::string_view peer)
{
    const std::string_view host = Host(peer);
    const LogRateLimiter::Key kind { static_cast<std::int64_t>(std::hash<std::string_view> {}(host)),
                                     static_cast<std::int64_t>(event) };
    return m_Limiter.Admit(kind, Now(), host);
}

void CRIConnectionLog::Flush()
{
    m_Limiter.Flush(Now());
}

void CRIConnectionLog::FlushAll()
{
    m_Limiter.Flush(Now() + m_Interval);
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
    }
}

} // namespace Velkor
