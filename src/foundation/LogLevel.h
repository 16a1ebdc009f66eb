#pragma once

#include <string>

namespace Velkor::Logging {

// Severity of a log entry. The numbers are fixed: the level filter compares
// them, so the app output levels rank below INFO.
enum LogLevel : int {
    DEBUG = 0,
    APP_INFO = 1,
    APP_ERROR = 2,
    INFO = 3,
    WARN = 4,
    ERROR = 5,
    FATAL = 6,
};

// The level text of a log line; "UNKNOWN" for a value outside the table.
std::string LogLevelToString(LogLevel level);

} // namespace Velkor::Logging
