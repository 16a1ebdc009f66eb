/*
 * Thins out log lines that a peer can provoke, by giving a rate limiter a key made of a source and
 * a kind of line. Admit derives the source from the app name and AdmitClient from the client's
 * host, and both return whether the caller should log its own line. Repeats are only counted, and
 * the limiter's reporter writes the count later, for instance when Flush is called.
 */
#include "apps/RefusalLog.h"

#include <functional>

#include "foundation/Log.h"

namespace Velkor::Apps {

namespace {

// The source of the names of no installed app; an installed app's is never 0.
constexpr std::int64_t NOT_INSTALLED = 0;
// Sources of clients are told from apps' by their code's top bit.
constexpr std::int64_t CLIENT_CODE = std::int64_t(1) << 62;

std::int64_t HashOf(std::string_view text)
{
    return static_cast<std::int64_t>(std::hash<std::string_view>{}(text));
}

} // namespace

RefusalLog::RefusalLog(Logging::LogLevel level, Clock::duration interval)
    : m_Level(level), m_Interval(interval),
      m_Limiter(
          LogRateLimiter::LabelledReporter([level](const LogRateLimiter::Key* kind, std::string_view label,
                                                   std::uint64_t repeats) {
              // Without a kind the count covers lines of several kinds, so no label can be named.
              if (kind == nullptr)
                  Log::instance()->addInternal(level, "AppManager: %llu more lines of other kinds were not logged",
                                               static_cast<unsigned long long>(repeats));
              else
                  Log::instance()->addInternal(level, "AppManager: %llu more %s were not logged",
                                               static_cast<unsigned long long>(repeats), std::string(label));
          }),
          LogRateLimiter::DEFAULT_CAPACITY, interval)
{
}

bool RefusalLog::Admit(std::string_view kind, const std::string& app, bool installed, TimePoint now)
{
    std::int64_t source = NOT_INSTALLED;
    if (installed) {
        source = HashOf(app);
        // An installed app whose name hashes to 0 is moved to 1, or it would share its count with
        // the names of no installed app.
        if (source == NOT_INSTALLED)
            source = 1;
    }
    const std::string label =
        std::string(kind) + (installed ? " (app '" + app + "')" : std::string(" (names of no installed app)"));
    // Clearing the bit here and setting it in AdmitClient keeps the keys apart even if an app name
    // and a host have the same hash.
    return m_Limiter.Admit({source, HashOf(kind) & ~CLIENT_CODE}, now, label);
}

bool RefusalLog::AdmitClient(std::string_view kind, const std::string& peer, TimePoint now)
{
    // The label shows the full address with its port, while the key uses only the host, so a
    // reconnect from another port meets the same limit.
    const std::string label = std::string(kind) + " (client " + peer + ")";
    return m_Limiter.Admit({HashOf(HostOf(peer)), HashOf(kind) | CLIENT_CODE}, now, label);
}

void RefusalLog::Flush(TimePoint now) { m_Limiter.Flush(now); }

std::string_view RefusalLog::HostOf(std::string_view peer)
{
    if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:"))
        return peer;
    // In "ipv6:[::1]" the last colon lies inside the brackets and no ']' precedes it, so the
    // address is returned whole. A colon at index 4 is the one of the scheme, which means there is
    // no port.
    const std::size_t colon = peer.rfind(':');
    // The port follows the last colon; an IPv6 host ends with its bracket.
    if (colon <= 4 || (peer.starts_with("ipv6:") && peer[colon - 1] != ']'))
        return peer;
    return peer.substr(0, colon);
}

} // namespace Velkor::Apps
