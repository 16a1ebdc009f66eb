/*
 * Formats printf-style text into a string of limited length.
 */
#include "foundation/FormatBounded.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace StringUtils {

std::string FormatBounded(std::size_t capacity, const char* format, ...)
{
    if (capacity == 0)
        return {};
    std::string text(capacity, '\0');
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text.data(), capacity, format, args);
    va_end(args);
    // vsnprintf returns the uncut length: 20 characters at capacity 8 give min(20, 7) = 7. A
    // negative result gives empty text.
    text.resize(length < 0 ? 0 : std::min(static_cast<std::size_t>(length), capacity - 1));
    return text;
}

} // namespace StringUtils
