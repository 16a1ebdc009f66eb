/*
 * Turns a level into its fixed log text with one stateless switch.
 */
#include "foundation/LogLevel.h"

namespace Velkor::Logging {

std::string LogLevelToString(LogLevel level)
{
    // Switched on as a plain number: 7, which no enumerator has, lands in default.
    switch (static_cast<int>(level)) {
    case DEBUG: return "DEBUG";
    case APP_INFO: return "APP_INFO";
    case APP_ERROR: return "APP_ERROR";
    case INFO: return "INFO";
    case WARN: return "WARN";
    case ERROR: return "ERROR";
    case FATAL: return "FATAL";
    default: return "UNKNOWN";
    }
}

} // namespace Velkor::Logging
