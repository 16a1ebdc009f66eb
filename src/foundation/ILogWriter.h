#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

    // Writes the time field for elapsedNs (the text of FormatElapsed) into
    // out and returns its length. Allocates nothing.
    static std::size_t WriteElapsed(std::span<char, 32> out, std::int64_t elapsedNs);

    // Room on the caller's stack for a whole line; longer lines take the heap.
    static constexpr std::size_t LINE_ROOM = 512;

    // "<time>\t<LEVEL>:\t<text>" and the newline, the time taken now: made
    // in room when it fits (no allocation), else in spill. The result views
    // the one used.
    std::string_view MakeLine(std::span<char, LINE_ROOM> room, std::string& spill, const std::string& text,
                              LogLevel level) const;
    // The same with the time field for elapsedNs (an entry made earlier).
    static std::string_view MakeLine(std::span<char, LINE_ROOM> room, std::string& spill, std::string_view text,
                                     LogLevel level, std::int64_t elapsedNs);
    // Nanoseconds since the process logger started, at time.
    static std::int64_t Elapsed(std::chrono::steady_clock::time_point time);

protected:
    ILogWriter() = default;
    ILogWriter(const ILogWriter&) = default;
    ILogWriter& operator=(const ILogWriter&) = default;
    ~ILogWriter() = default;
};

} // namespace Velkor::Logging
