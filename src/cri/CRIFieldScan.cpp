#include "cri/CRIFieldScan.h"

#include <charconv>
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace Velkor {

namespace {

// White space as isspace has it in the "C" locale, without a call per character.
bool IsBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The unread rest of the text.
class Input {
public:
    explicit Input(std::string_view text) :
        m_Rest(text.substr(0, text.find('\0')))
    {
    }

    bool Empty() const { return m_Rest.empty(); }
    char Peek(std::size_t offset = 0) const { return offset < m_Rest.size() ? m_Rest[offset] : '\0'; }
    void Skip(std::size_t count) { m_Rest.remove_prefix(count); }
    std::string_view Rest() const { return m_Rest; }

    void SkipBlanks()
    {
        while (!m_Rest.empty() && IsBlank(m_Rest.front()))
            m_Rest.remove_prefix(1);
    }

private:
    std::string_view m_Rest;
};

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// "%d" (base 10) or "%i" (base 0: by its prefix). Saturates at the int range.
std::optional<int> ReadInteger(Input& input, bool anyBase)
{
    input.SkipBlanks();
    std::size_t at = 0;
    bool negative = false;
    if (input.Peek() == '+' || input.Peek() == '-') {
        negative = input.Peek() == '-';
        ++at;
    }
    int base = 10;
    if (anyBase && input.Peek(at) == '0') {
        if ((input.Peek(at + 1) == 'x' || input.Peek(at + 1) == 'X') && DigitValue(input.Peek(at + 2)) < 16) {
            base = 16;
            at += 2;
        } else {
            base = 8; // the leading 0 is itself an octal digit
        }
    }
    const std::size_t firstDigit = at;
    // Far beyond every int; stops growing there.
    constexpr long long LIMIT = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    while (DigitValue(input.Peek(at)) < base) {
        magnitude = std::min(magnitude * base + DigitValue(input.Peek(at)), LIMIT);
        ++at;
    }
    if (at == firstDigit)
        return std::nullopt;
    input.Skip(at);
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value); // at least -(INT_MAX + 1) == INT_MIN
}

// "%f" (float) or "%lf" (double): a finite decimal number.
template <typename Number>
std::optional<Number> ReadFloat(Input& input)
{
    input.SkipBlanks();
    std::string_view rest = input.Rest();
    std::size_t sign = 0;
    // from_chars takes a minus sign only; the plus sign is read here.
    if (!rest.empty() && rest.front() == '+' && (rest.size() < 2 || rest[1] != '-'))
        sign = 1;
    Number value = 0;
    const char* begin = rest.data() + sign;
    const auto [end, error] = std::from_chars(begin, rest.data() + rest.size(), value, std::chars_format::general);
    if (error != std::errc() || !std::isfinite(value))
        return std::nullopt;
    input.Skip(static_cast<std::size_t>(end - rest.data()));
    return value;
}

// "%s" or "%<width>s": a word of at most maxLength characters.
std::optional<std::string> ReadWord(Input& input, std::size_t maxLength)
{
    input.SkipBlanks();
    std::size_t length = 0;
    while (length < input.Rest().size() && !IsBlank(input.Peek(length)))
        ++length;
    if (length == 0 || length > maxLength)
        return std::nullopt;
    std::string word(input.Rest().substr(0, length));
    input.Skip(length);
    return word;
}

// The end of the decimal width that may stand at format[at].
std::size_t SkipWidth(std::string_view format, std::size_t at)
{
    while (at < format.size() && format[at] >= '0' && format[at] <= '9')
        ++at;
    return at;
}

// The width of "%<width>s" (digits from..to), at most MAX_FIELD_WIDTH;
// MAX_WORD_LENGTH without a width.
std::size_t WordLimit(std::string_view format, std::size_t from, std::size_t to)
{
    std::size_t width = 0;
    for (std::size_t at = from; at < to; ++at)
        width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(format[at] - '0'),
                                      CRIFieldScan::MAX_FIELD_WIDTH);
    return from == to ? CRIFieldScan::MAX_WORD_LENGTH : width;
}

// The conversion at format[at] ("%lf" reads as 'L') and the index of its
// last character.
char Conversion(std::string_view format, std::size_t& at)
{
    if (format[at] == 'l' && at + 1 < format.size() && format[at + 1] == 'f') {
        ++at;
        return 'L';
    }
    return format[at];
}

bool Fits(const CRIFieldScan::Target& target, char conversion)
{
    switch (conversion) {
    case 'd':
    case 'i':
        return std::holds_alternative<int*>(target) && std::get<int*>(target) != nullptr;
    case 'f':
        return std::holds_alternative<float*>(target) && std::get<float*>(target) != nullptr;
    case 'L': // "%lf"
        return std::holds_alternative<double*>(target) && std::get<double*>(target) != nullptr;
    case 's':
        return std::holds_alternative<std::string*>(target) && std::get<std::string*>(target) != nullptr;
    case 'c':
        return std::holds_alternative<char*>(target) && std::get<char*>(target) != nullptr;
    default:
        throw std::invalid_argument(std::string("CRIFieldScan: unknown conversion %") + conversion);
    }
}

// Checks the targets against the format before any input is read, so that a
// caller's mismatch shows on every input.
void CheckTargets(std::string_view format, std::initializer_list<CRIFieldScan::Target> targets)
{
    const CRIFieldScan::Target* next = targets.begin();
    for (std::size_t f = 0; f < format.size(); ++f) {
        if (format[f] != '%')
            continue;
        const std::size_t widthEnd = SkipWidth(format, f + 1);
        if (widthEnd != f + 1 && (widthEnd == format.size() || format[widthEnd] != 's'))
            throw std::invalid_argument("CRIFieldScan: a width is allowed on %s only");
        f = widthEnd;
        if (f == format.size())
            throw std::invalid_argument("CRIFieldScan: format ends in %");
        const char conversion = Conversion(format, f);
        if (next == targets.end() || !Fits(*next++, conversion))
            throw std::invalid_argument(std::string("CRIFieldScan: no fitting target for %") + format[f]);
    }
    if (next != targets.end())
        throw std::invalid_argument("CRIFieldScan: more targets than conversions");
}

} // namespace

int CRIFieldScan::ScanTargets(std::string_view text, std::string_view format, std::initializer_list<Target> targets)
{
    CheckTargets(format, targets);
    Input input(text);
    const Target* target = targets.begin();
    int read = 0;
    for (std::size_t f = 0; f < format.size(); ++f) {
        const char c = format[f];
        if (IsBlank(c)) {
            input.SkipBlanks();
            continue;
        }
        if (c != '%') {
            if (input.Peek() != c)
                return read;
            input.Skip(1);
            continue;
        }
        const std::size_t widthStart = f + 1;
        f = SkipWidth(format, widthStart);
        const std::size_t conversionStart = f;
        switch (Conversion(format, f)) {
        case 'd':
        case 'i': {
            const std::optional<int> value = ReadInteger(input, format[f] == 'i');
            if (!value)
                return read;
            *std::get<int*>(*target) = *value;
            break;
        }
        case 'f': {
            const std::optional<float> value = ReadFloat<float>(input);
            if (!value)
                return read;
            *std::get<float*>(*target) = *value;
            break;
        }
        case 'L': {
            const std::optional<double> value = ReadFloat<double>(input);
            if (!value)
                return read;
            *std::get<double*>(*target) = *value;
            break;
        }
        case 's': {
            std::optional<std::string> value = ReadWord(input, WordLimit(format, widthStart, conversionStart));
            if (!value)
                return read;
            *std::get<std::string*>(*target) = std::move(*value);
            break;
        }
        default: // 'c', as CheckTargets made sure
            if (input.Empty())
                return read;
            *std::get<char*>(*target) = input.Peek();
            input.Skip(1);
            break;
        }
        ++target;
        ++read;
    }
    return read;
}

} // namespace Velkor
