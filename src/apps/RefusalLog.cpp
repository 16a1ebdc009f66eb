#include "apps/RefusalLog.h"

#include <functional>

#include "foundation/Log.h"

namespace Velkor::Apps {

namespace {

// The source of the names of no installed app; an installed app's is never 0.
constexpr std::int64_t NOT_INSTALLED = 0;

std::int64_t HashOf(std::string_view text)
{
    return static_cast<std::int64_t>(std::hash<std::string_view>{}(text));
}

void Report(const LogRateLimiter::Key* kind, std::string_view label, std::uint64_t repeats)
{
    if (kind == nullptr)
        Log::instance()->addInternal(Logging::ERROR, "AppManager: %llu more refusals of other kinds were not logged",
                                     static_cast<unsigned long long>(repeats));
    else
        Log::instance()->addInternal(Logging::ERROR, "AppManager: %llu more %s were not logged",
                                     static_cast<unsigned long long>(repeats), std::string(label));
}

} // namespace

RefusalLog::RefusalLog() : m_Limiter(LogRateLimiter::LabelledReporter(&Report), LogRateLimiter::DEFAULT_CAPACITY, INTERVAL)
{
}

bool RefusalLog::Admit(std::string_view kind, const std::string& app, bool installed, TimePoint now)
{
    std::int64_t source = NOT_INSTALLED;
    if (installed) {
        source = HashOf(app);
        if (source == NOT_INSTALLED)
            source = 1;
    }
    const std::string label =
        std::string(kind) + (installed ? " (app '" + app + "')" : std::string(" (names of no installed app)"));
    return m_Limiter.Admit({source, HashOf(kind)}, now, label);
}

void RefusalLog::Flush(TimePoint now) { m_Limiter.Flush(now); }

} // namespace Velkor::Apps
