/*
 * Builds finished log lines: elapsed time, tab, level, colon, tab, text, newline. Both MakeLine
 * forms end in the one that takes the elapsed time, which gets its time text from WriteElapsed and
 * fills the caller's room, or spill when the line is too long. The returned view points into that
 * storage and holds only while it is unchanged. Times count from the log's start on the steady
 * clock, so setting the wall clock does not shift them.
 */
#include "foundation/ILogWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/Log.h"

namespace Velkor::Logging {

std::string ILogWriter::GetTimeString() const
{
    const auto elapsed = std::chrono::steady_clock::now() - Log::instance()->GetStartTime();
    return FormatElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

std::string ILogWriter::FormatElapsed(std::int64_t elapsedNs)
{
    char buffer[32];
    return std::string(buffer, WriteElapsed(buffer, elapsedNs));
}

std::size_t ILogWriter::WriteElapsed(std::span<char, 32> out, std::int64_t elapsedNs)
{
    const std::int64_t hours = elapsedNs / 3600000000000LL;
    const std::int64_t days = hours / 24;
    // For 3723004 ms this gives 62 % 60 = 2 minutes, with 1 hour, 3 seconds and 4 ms:
    // "01:02:03.004".
    const std::int64_t minutes = (elapsedNs / 60000000000LL) % 60;
    const std::int64_t seconds = (elapsedNs / 1000000000LL) % 60;
    const std::int64_t millis = (elapsedNs / 1000000LL) % 1000;

    // Without days the hours stay below 24, so two digits hold them; a negative value would yield
    // characters that are no digits.
    if (days == 0 && elapsedNs >= 0) {
        // The usual case, without printf: "HH:MM:SS.mmm".
        const auto digits = [&out](std::size_t at, std::int64_t value) {
            out[at] = static_cast<char>('0' + value / 10);
            out[at + 1] = static_cast<char>('0' + value % 10);
        };
        digits(0, hours);
        out[2] = ':';
        digits(3, minutes);
        out[5] = ':';
        digits(6, seconds);
        out[8] = '.';
        out[9] = static_cast<char>('0' + millis / 100);
        digits(10, millis % 100);
        out[12] = '\0';
        return 12;
    }
    int length = 0;
    // 90061 seconds give "1d 01:01:01.000".
    if (days != 0)
        length = std::snprintf(out.data(), out.size(), "%dd %02d:%02d:%02d.%03d", static_cast<int>(days),
                               static_cast<int>(hours % 24), static_cast<int>(minutes), static_cast<int>(seconds),
                               static_cast<int>(millis));
    else
        length = std::snprintf(out.data(), out.size(), "%02d:%02d:%02d.%03d", static_cast<int>(hours % 24),
                               static_cast<int>(minutes), static_cast<int>(seconds), static_cast<int>(millis));
    // snprintf reports the uncut length, so it is limited to what the buffer holds.
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), out.size() - 1);
}

std::int64_t ILogWriter::Elapsed(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time - Log::instance()->GetStartTime()).count();
}

std::string_view ILogWriter::MakeLine(std::span<char, LINE_ROOM> room, std::string& spill, const std::string& text,
                                      LogLevel level) const
{
    return MakeLine(room, spill, text, level, Elapsed(std::chrono::steady_clock::now()));
}

std::string_view ILogWriter::MakeLine(std::span<char, LINE_ROOM> room, std::string& spill, std::string_view text,
                                      LogLevel level, std::int64_t elapsedNs)
{
    char time[32];
    const std::size_t timeLength = WriteElapsed(time, elapsedNs);
    const std::string levelText = LogLevelToString(level);
    // The exact size including separators and newline, without a terminator; a line that just
    // fills room still fits.
    const std::size_t length = timeLength + 1 + levelText.size() + 2 + text.size() + 1;
    if (length > room.size()) {
        spill.reserve(length);
        spill.assign(time, timeLength);
        spill += '\t';
        spill += levelText;
        spill += ":\t";
        spill += text;
        spill += '\n';
        return spill;
    }
    char* at = room.data();
    // Copies without a bounds check and relies on the length test above.
    const auto put = [&at](const char* data, std::size_t size) {
        std::memcpy(at, data, size);
        at += size;
    };
    put(time, timeLength);
    put("\t", 1);
    put(levelText.data(), levelText.size());
    put(":\t", 2);
    put(text.data(), text.size());
    put("\n", 1);
    return std::string_view(room.data(), length);
}

} // namespace Velkor::Logging
