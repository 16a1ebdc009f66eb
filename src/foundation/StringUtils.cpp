#include "foundation/StringUtils.h"

#include <charconv>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <strings.h>

namespace StringUtils {

namespace {

// Escape letter and the character it stands for.
struct EscapePair {
    char letter;
    char character;
};

constexpr EscapePair EscapePairs[] = {
    {'\\', '\\'}, {'"', '"'},   {'\'', '\''}, {'?', '?'},   {'a', '\a'}, {'b', '\b'},
    {'f', '\f'},  {'n', '\n'},  {'r', '\r'},  {'t', '\t'},  {'v', '\v'},
};

} // namespace

std::string SplitGetLast(const std::string& text, const std::string& separator)
{
    if (separator.empty())
        return text;
    // Occurrences found from the left, without overlapping: what follows the
    // last of them.
    std::size_t start = 0;
    for (std::size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start))
        start = pos + separator.size();
    return text.substr(start);
}

bool FileComparator(const std::string& a, const std::string& b)
{
    if (a.empty())
        return !b.empty();
    if (b.empty())
        return false;
    const bool aFolder = a.back() == '/';
    const bool bFolder = b.back() == '/';
    if (aFolder != bFolder)
        return aFolder;
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string ToLower(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string Replace(const std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        throw std::logic_error("can not replace when from an empty string");
    if (to.find(from) != std::string::npos)
        throw std::logic_error("can not replace '" + from + "' to '" + to +
                               "' in string, it is contained in the to value");

    std::string result = text;
    // Every search starts again at the beginning, so an occurrence that a
    // replacement creates across its boundary is replaced too. No occurrence
    // can start before the last one found less (from.size() - 1), so the
    // search resumes there, with the same result.
    //
    // Such created occurrences can also feed themselves for ever ("abb" with
    // "ab" to "bbbaaaaa" grows without end although to does not contain from),
    // and whether a pair ends cannot be told in advance: some end only after
    // thousands of replacements. So the work is bounded far above what one
    // pass over the text needs, and a replacement beyond that is refused.
    const std::size_t onePassSize = text.size() + (text.size() / from.size() + 1) * to.size();
    const std::size_t maxSize = 64 * 1024 + 16 * onePassSize;
    const std::size_t maxCount = 100000 + 4 * text.size();
    std::size_t count = 0;
    std::size_t pos = result.find(from);
    while (pos != std::string::npos) {
        if (++count > maxCount || result.size() - from.size() + to.size() > maxSize)
            throw std::logic_error("can not replace '" + from + "' to '" + to +
                                   "' in string, the replacement does not end");
        result.replace(pos, from.size(), to);
        const std::size_t resume = pos >= from.size() - 1 ? pos - (from.size() - 1) : 0;
        pos = result.find(from, resume);
    }
    return result;
}

std::string UnescapeHtml(const std::string& text)
{
    return Replace(Replace(text, "&quot;", "\""), "&amp;", "&");
}

std::string Trim(const std::string& text, char ch)
{
    const std::size_t first = text.find_first_not_of(ch);
    if (first == std::string::npos)
        return "";
    const std::size_t last = text.find_last_not_of(ch);
    return text.substr(first, last - first + 1);
}

bool ParseBool(const std::string& text, bool defaultValue)
{
    const std::string lower = ToLower(text);
    if (lower == "true" || lower == "1")
        return true;
    if (lower == "false" || lower == "0")
        return false;
    return defaultValue;
}

bool ParseBool(const char* text, bool defaultValue)
{
    if (text == nullptr)
        return defaultValue;
    return ParseBool(std::string(text), defaultValue);
}

std::string TrimTopFolder(const std::string& path)
{
    const std::size_t pos = path.find_first_of("/\\");
    if (pos == std::string::npos)
        return path;
    return path.substr(pos + 1);
}

std::string EscapeBackslash(const std::string& text)
{
    std::vector<char> result;
    result.reserve(text.size() * 2);
    for (const char c : text) {
        const auto* pair = std::find_if(std::begin(EscapePairs), std::end(EscapePairs),
                                        [c](const EscapePair& p) { return p.character == c; });
        if (pair != std::end(EscapePairs)) {
            result.push_back('\\');
            result.push_back(pair->letter);
        } else {
            result.push_back(c);
        }
    }
    return std::string(result.begin(), result.end());
}

std::string UnescapeBackslash(const std::string& text)
{
    std::vector<char> result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            result.push_back(c);
            continue;
        }
        if (++i == text.size())
            break; // a backslash at the very end is dropped
        const char next = text[i];
        switch (next) {
        case 'a': result.push_back('\a'); break;
        case 'b': result.push_back('\b'); break;
        case 'f': result.push_back('\f'); break;
        case 'n': result.push_back('\n'); break;
        case 'r': result.push_back('\r'); break;
        case 't': result.push_back('\t'); break;
        case 'v': result.push_back('\v'); break;
        default: result.push_back(next); break;
        }
    }
    return std::string(result.begin(), result.end());
}

std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char separator, bool quoted)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    std::size_t backslashes = 0;
    std::size_t separators = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c != separator || backslashes % 2 == 1) {
            backslashes = 0;
            continue;
        }
        backslashes = 0;
        if (!quoted || separators % 2 == 1)
            tokens.push_back(UnescapeBackslash(text.substr(start, i - start)));
        start = i + 1;
        ++separators;
    }
    if (!quoted)
        tokens.push_back(text.substr(start)); // kept as it stands
    return tokens;
}

namespace {

template <typename T>
std::string ShortestText(T value)
{
    // Longest shortest form: sign, 17 digits, point, "e-308". The exponent has
    // at least two digits, as printf writes it ("1e-07").
    char buffer[32];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string NumberToText(float value) { return ShortestText(value); }

std::string NumberToText(double value) { return ShortestText(value); }

} // namespace StringUtils
