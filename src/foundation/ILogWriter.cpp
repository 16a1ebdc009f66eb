#include "foundation/ILogWriter.h"

#include <cstdio>

#include "foundation/Log.h"

namespace Velkor::Logging {

std::string ILogWriter::GetTimeString() const
{
    const auto elapsed = std::chrono::steady_clock::now() - Log::instance()->GetStartTime();
    return FormatElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

std::string ILogWriter::FormatElapsed(std::int64_t elapsedNs)
{
    const std::int64_t hours = elapsedNs / 3600000000000LL;
    const std::int64_t days = hours / 24;
    const std::int64_t minutes = (elapsedNs / 60000000000LL) % 60;
    const std::int64_t seconds = (elapsedNs / 1000000000LL) % 60;
    const std::int64_t millis = (elapsedNs / 1000000LL) % 1000;

    char buffer[32];
    if (days != 0)
        std::snprintf(buffer, sizeof buffer, "%dd %02d:%02d:%02d.%03d", static_cast<int>(days),
                      static_cast<int>(hours % 24), static_cast<int>(minutes), static_cast<int>(seconds),
                      static_cast<int>(millis));
    else
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", static_cast<int>(hours % 24),
                      static_cast<int>(minutes), static_cast<int>(seconds), static_cast<int>(millis));
    return buffer;
}

std::string ILogWriter::BuildLine(const std::string& text, LogLevel level) const
{
    std::string line = GetTimeString();
    line += '\t';
    line += LogLevelToString(level);
    line += ":\t";
    line += text;
    return line;
}

} // namespace Velkor::Logging
