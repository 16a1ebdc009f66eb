#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/LogLevel.h"

namespace Velkor::Logging {

// One output of the logger. Writers are owned through shared pointers created
// for their concrete type, so the interface needs no virtual destructor.
class ILogWriter {
public:
    virtual void Write(const std::string& text, LogLevel level) = 0;

    // The time field of a log line: the time since the process logger started.
    std::string GetTimeString() const;

    // The time field for an elapsed time in nanoseconds:
    // "%02d:%02d:%02d.%03d", with "%dd " in front once a day has passed.
    static std::string FormatElapsed(std::int64_t elapsedNs);

    // "<time>\t<LEVEL>:\t<text>" without the newline.
    std::string BuildLine(const std::string& text, LogLevel level) const;

protected:
    ILogWriter() = default;
    ILogWriter(const ILogWriter&) = default;
    ILogWriter& operator=(const ILogWriter&) = default;
    ~ILogWriter() = default;
};

} // namespace Velkor::Logging
