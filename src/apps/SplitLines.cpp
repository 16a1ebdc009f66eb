/*
 * Cuts text at line feeds into trimmed lines plus an untrimmed remainder, which a caller can put
 * before the next chunk.
 */
#include "apps/SplitLines.h"

namespace Velkor::Apps {

SplitText splitLines(std::string_view text)
{
    SplitText result;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        result.lines.push_back(trimRight(text.substr(start, end - start)));
        start = end + 1;
    }
    // "a \r\n\nb" gives the lines "a" and "" with the rest "b"; a text ending in a line feed
    // leaves the rest empty.
    result.rest = std::string(text.substr(start));
    return result;
}

std::string trimRight(std::string_view text)
{
    const std::size_t last = text.find_last_not_of(" \t\n\v\f\r");
    return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

} // namespace Velkor::Apps
