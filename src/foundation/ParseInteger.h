#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <tinyxml2.h>

// The one reader of integers in files and on the command line. A text is an
// integer when it holds an optional sign and decimal digits, with blanks
// (space, tab, carriage return, line feed) allowed around them, and its value
// lies within the target type. Anything else is refused as a whole: no
// fraction is cut ("3.7"), no exponent or hex prefix is read ("1e3", "0x10"),
// no value wraps ("4294967298" is no int). Throws nothing, allocates nothing;
// any thread.
namespace StringUtils {

enum class IntegerRead {
    Read,       // the value was stored
    Missing,    // no text (an absent attribute)
    NotInteger, // a text, but no sign-and-digits integer
    OutOfRange, // an integer outside the target type
};

namespace Detail {
// The sign and magnitude of an integer text; NotInteger or OutOfRange (above
// 2^64 - 1) else.
IntegerRead SplitInteger(std::string_view text, bool& negative, std::uint64_t& magnitude);
} // namespace Detail

// Reads text into value; value is changed only when the result is Read.
template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead ReadInteger(std::string_view text, T& value)
{
    bool negative = false;
    std::uint64_t magnitude = 0;
    const IntegerRead split = Detail::SplitInteger(text, negative, magnitude);
    if (split != IntegerRead::Read)
        return split;
    if (magnitude == 0) {
        value = 0;
        return IntegerRead::Read;
    }
    if (negative) {
        if constexpr (std::is_unsigned_v<T>) {
            return IntegerRead::OutOfRange;
        } else {
            // |min| = max + 1: compare magnitude - 1 with max.
            if (magnitude - 1 > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return IntegerRead::OutOfRange;
            value = static_cast<T>(-static_cast<T>(magnitude - 1) - 1);
            return IntegerRead::Read;
        }
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return IntegerRead::OutOfRange;
    value = static_cast<T>(magnitude);
    return IntegerRead::Read;
}

// The value of text, or nothing when ReadInteger refuses it.
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::optional<T> ParseInteger(std::string_view text)
{
    T value{};
    if (ReadInteger(text, value) != IntegerRead::Read)
        return std::nullopt;
    return value;
}

// An attribute of element read as above: Missing when the element has no
// attribute of that name.
template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead QueryIntegerAttribute(const tinyxml2::XMLElement& element, const char* name, T& value)
{
    const char* text = element.Attribute(name);
    if (text == nullptr)
        return IntegerRead::Missing;
    return ReadInteger(std::string_view(text), value);
}

} // namespace StringUtils
