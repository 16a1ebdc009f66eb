#include "foundation/ParseInteger.h"

#include <cctype>
#include <charconv>

namespace StringUtils::Detail {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

IntegerRead SplitInteger(std::string_view text, int base, bool& negative, std::uint64_t& magnitude)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    negative = false;
    if (base == 16) {
        // An address: an optional prefix, no sign.
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
            text.remove_prefix(2);
    } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only digits may follow the sign or prefix: no blank, no second sign.
    const bool digit = !text.empty() && (base == 16 ? std::isxdigit(static_cast<unsigned char>(text.front())) != 0
                                                    : text.front() >= '0' && text.front() <= '9');
    if (!digit)
        return IntegerRead::NotInteger;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Digits followed by anything else: a fraction, an exponent, a hex prefix, text.
    if (end != text.data() + text.size())
        return IntegerRead::NotInteger;
    if (error == std::errc::result_out_of_range)
        return IntegerRead::OutOfRange;
    if (error != std::errc())
        return IntegerRead::NotInteger;
    magnitude = value;
    return IntegerRead::Read;
}

} // namespace StringUtils::Detail
