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
// The sign and magnitude of an integer text in base 10, or of a hexadecimal
// text in base 16 (see ReadHexInteger; never negative); NotInteger or
// OutOfRange (above 2^64 - 1) else.
IntegerRead SplitInteger(std::string_view text, int base, bool& negative, std::uint64_t& magnitude);

template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead ReadInBase(std::string_view text, int base, T& value)
{
    bool negative = false;
    std::uint64_t magnitude = 0;
    const IntegerRead split = SplitInteger(text, base, negative, magnitude);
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

template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead QueryAttributeInBase(const tinyxml2::XMLElement& element, const char* name, int base, T& value)
{
    const char* text = element.Attribute(name);
    if (text == nullptr)
        return IntegerRead::Missing;
    return ReadInBase(std::string_view(text), base, value);
}
} // namespace Detail

// Reads text into value; value is changed only when the result is Read.
template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead ReadInteger(std::string_view text, T& value)
{
    return Detail::ReadInBase(text, 10, value);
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
    return Detail::QueryAttributeInBase(element, name, 10, value);
}

// Addresses are written in hexadecimal: hex digits (either case), with or
// without a "0x" or "0X" prefix, blanks allowed around them, no sign ("607C",
// "0x607c"). Refused as a whole like a decimal text: "607Czz", "0x", a value
// outside the target type. value is changed only when the result is Read.
template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead ReadHexInteger(std::string_view text, T& value)
{
    return Detail::ReadInBase(text, 16, value);
}

// An attribute of element read as hexadecimal as above: Missing when the
// element has no attribute of that name.
template <std::integral T>
    requires(!std::same_as<T, bool>)
IntegerRead QueryHexAttribute(const tinyxml2::XMLElement& element, const char* name, T& value)
{
    return Detail::QueryAttributeInBase(element, name, 16, value);
}

} // namespace StringUtils
