// The text helpers of StringUtils on untrusted text: backslash escaping round
// trips, SplitIgnoreEscaped on raw text and on texts built from escaped fields,
// Replace and UnescapeHtml, and the small helpers around them.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/StringUtils.h"

namespace {

constexpr const char* TARGET = "string_utils";

// Separators used in the field round trip: none of them is an escape letter.
constexpr char SEPARATORS[] = {',', ';', ':', ' ', '|', '\t', '"', '\''};

std::string Quote(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return "\"" + out + "\"";
}

// Escapes a field so that SplitIgnoreEscaped gives it back: backslash escapes
// and every separator preceded by one backslash (quotes already are).
std::string EscapeField(const std::string& value, char separator)
{
    const bool escapedAlready = separator == '"' || separator == '\'';
    std::string out;
    for (const char c : StringUtils::EscapeBackslash(value)) {
        if (c == separator && !escapedAlready)
            out += '\\';
        out += c;
    }
    return out;
}

// Separators that are not escaped by an odd number of backslashes.
std::size_t CountSeparators(const std::string& text, char separator)
{
    std::size_t count = 0;
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == separator && backslashes % 2 == 0)
            ++count;
        backslashes = 0;
    }
    return count;
}

void CheckEscaping(const std::string& text)
{
    const std::string escaped = StringUtils::EscapeBackslash(text);
    const std::string back = StringUtils::UnescapeBackslash(escaped);
    if (back != text)
        VelkorFuzz::Fail(TARGET, "UnescapeBackslash(EscapeBackslash(" + Quote(text) + ")) = " + Quote(back));
    // Unescaping never makes a text longer.
    if (StringUtils::UnescapeBackslash(text).size() > text.size())
        VelkorFuzz::Fail(TARGET, "UnescapeBackslash made " + Quote(text) + " longer");
}

void CheckSplitRaw(const std::string& text, char separator, bool quoted)
{
    const std::vector<std::string> tokens = StringUtils::SplitIgnoreEscaped(text, separator, quoted);
    if (separator == '\\')
        return; // a backslash separator escapes itself: no simple count
    const std::size_t separators = CountSeparators(text, separator);
    const std::size_t expected = quoted ? separators / 2 : separators + 1;
    if (tokens.size() != expected)
        VelkorFuzz::Fail(TARGET, "SplitIgnoreEscaped(" + Quote(text) + ", " + Quote(std::string(1, separator)) +
                                     (quoted ? ", quoted" : "") + ") gave " + std::to_string(tokens.size()) +
                                     " tokens, expected " + std::to_string(expected));
}

void CheckSplitFields(const std::vector<std::string>& values, char separator, bool quoted)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string field = EscapeField(values[i], separator);
        if (quoted)
            text += separator + field + separator;
        else
            text += (i > 0 ? std::string(1, separator) : std::string()) + field;
    }
    const std::vector<std::string> tokens = StringUtils::SplitIgnoreEscaped(text, separator, quoted);
    const std::size_t expected = quoted ? values.size() : std::max<std::size_t>(values.size(), 1);
    if (tokens.size() != expected)
        VelkorFuzz::Fail(TARGET, "SplitIgnoreEscaped(" + Quote(text) + ") gave " + std::to_string(tokens.size()) +
                                     " tokens for " + std::to_string(values.size()) + " fields");
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Unquoted, the last token is returned as it stands.
        const bool last = !quoted && i + 1 == values.size();
        const std::string want = last ? EscapeField(values[i], separator) : values[i];
        if (tokens[i] != want)
            VelkorFuzz::Fail(TARGET, "SplitIgnoreEscaped(" + Quote(text) + ") token " + std::to_string(i) + " is " +
                                         Quote(tokens[i]) + ", expected " + Quote(want));
    }
}

// The documented rule taken literally: replace the first occurrence, search
// again from the very start, until none is left. False when the text would grow
// past the bounds (the rule does not terminate for every pair).
bool ReferenceReplace(const std::string& text, const std::string& from, const std::string& to, std::string& result)
{
    constexpr std::size_t MAX_LENGTH = 16 * 1024;
    constexpr std::size_t MAX_STEPS = 4096;
    result = text;
    for (std::size_t steps = 0;; ++steps) {
        const std::size_t pos = result.find(from);
        if (pos == std::string::npos)
            return true;
        if (steps == MAX_STEPS || result.size() - from.size() + to.size() > MAX_LENGTH)
            return false;
        result.replace(pos, from.size(), to);
    }
}

void CheckReplace(const std::string& text, const std::string& from, const std::string& to)
{
    const bool valid = !from.empty() && to.find(from) == std::string::npos;
    std::string expected;
    // Some valid pairs keep creating occurrences across their own boundary
    // and never finish; Replace refuses those. A pair the literal rule
    // finishes within its bounds must be replaced exactly like it.
    const bool ends = valid && ReferenceReplace(text, from, to, expected);

    std::string result;
    try {
        result = StringUtils::Replace(text, from, to);
    } catch (const std::logic_error&) {
        if (ends)
            VelkorFuzz::Fail(TARGET, "Replace(" + Quote(text) + ", " + Quote(from) + ", " + Quote(to) +
                                         ") threw for a pair that ends");
        return;
    }
    if (!valid)
        VelkorFuzz::Fail(TARGET, "Replace accepted " + Quote(from) + " -> " + Quote(to));
    if (ends && result != expected)
        VelkorFuzz::Fail(TARGET, "Replace(" + Quote(text) + ", " + Quote(from) + ", " + Quote(to) + ") = " +
                                     Quote(result) + ", expected " + Quote(expected));
    // No occurrence is left.
    if (result.find(from) != std::string::npos)
        VelkorFuzz::Fail(TARGET, "Replace(" + Quote(text) + ", " + Quote(from) + ", " + Quote(to) + ") = " +
                                     Quote(result) + " still contains from");
}

void CheckHelpers(const std::string& a, const std::string& b, char ch)
{
    const std::string html = StringUtils::UnescapeHtml(a);
    if (a.find('&') == std::string::npos && html != a)
        VelkorFuzz::Fail(TARGET, "UnescapeHtml changed " + Quote(a));
    if (html.size() > a.size())
        VelkorFuzz::Fail(TARGET, "UnescapeHtml made " + Quote(a) + " longer");

    const std::string last = StringUtils::SplitGetLast(a, b);
    if (last.size() > a.size() || a.compare(a.size() - last.size(), last.size(), last) != 0)
        VelkorFuzz::Fail(TARGET, "SplitGetLast(" + Quote(a) + ", " + Quote(b) + ") is not a suffix");

    const std::string trimmed = StringUtils::Trim(a, ch);
    if (!trimmed.empty() && (trimmed.front() == ch || trimmed.back() == ch))
        VelkorFuzz::Fail(TARGET, "Trim left the character at an end of " + Quote(a));
    if (a.find(trimmed) == std::string::npos)
        VelkorFuzz::Fail(TARGET, "Trim result is no part of " + Quote(a));

    const std::string top = StringUtils::TrimTopFolder(a);
    if (top.size() > a.size())
        VelkorFuzz::Fail(TARGET, "TrimTopFolder made " + Quote(a) + " longer");
    if (StringUtils::ToLower(a).size() != a.size())
        VelkorFuzz::Fail(TARGET, "ToLower changed the length");
    StringUtils::ParseBool(a, true);
    StringUtils::ParseBool(a.c_str(), false);

    // A strict weak order: irreflexive and asymmetric.
    if (StringUtils::FileComparator(a, a))
        VelkorFuzz::Fail(TARGET, "FileComparator(a, a) for " + Quote(a));
    if (StringUtils::FileComparator(a, b) && StringUtils::FileComparator(b, a))
        VelkorFuzz::Fail(TARGET, "FileComparator is not asymmetric for " + Quote(a) + ", " + Quote(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const char separator = input.ConsumeIntegral<char>();
    const bool quoted = input.ConsumeBool();
    const std::string from = input.ConsumeRandomLengthString(8);
    const std::string to = input.ConsumeRandomLengthString(8);
    const char fieldSeparator = input.PickValueInArray(SEPARATORS);
    std::vector<std::string> fields;
    const std::size_t fieldCount = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < fieldCount; ++i)
        fields.push_back(input.ConsumeRandomLengthString(32));
    const std::string text = input.ConsumeRemainingBytesAsString();

    CheckEscaping(text);
    CheckSplitRaw(text, separator, quoted);
    CheckSplitFields(fields, fieldSeparator, quoted);
    CheckReplace(text, from, to);
    CheckHelpers(text, from, separator);
    return 0;
}
