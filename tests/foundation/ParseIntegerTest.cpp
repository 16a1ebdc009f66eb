/*
 * Checks how text is turned into whole numbers, decimal and hexadecimal, and how the outcome is
 * told. ParseInteger answers a refused text with an empty optional, while the Read and Query forms
 * return an IntegerRead and fill a variable of the caller. The tables run the same text through
 * several target types, because a number can fit one and overflow another. Variables are preset to
 * a known value before a read, so a refusal that still wrote something shows up. The attribute
 * tests parse a one-element XML document in memory and query its root.
 */
#include "foundation/ParseInteger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

using StringUtils::IntegerRead;
using StringUtils::ParseInteger;
using StringUtils::QueryIntegerAttribute;
using StringUtils::QueryHexAttribute;
using StringUtils::ReadHexInteger;
using StringUtils::ReadInteger;

namespace {

// Texts that are no whole number or lie outside every 32-bit type; none may
// give a cut, wrapped or partial value.
const char* const REFUSED_EVERYWHERE[] = {
    "4294967298", "-99999999999", "3.7", "1e3", "0x10", "", " ", "+", "-", "+-5", "--5", "- 5", "7 7", "7x", "x7",
    "٣", "\v7", "7\f", "0b1", "1_000", "1,5", "nan",
};

} // namespace

// Spaces, tabs and line ends may stand on either side, and a plus sign and leading zeros are
// accepted: "007" is the decimal 7.
TEST(ParseInteger, WholeNumbersWithBlanksAroundThem)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"7", 7},   {" 7", 7},     {"7 ", 7},     {"\t7\r\n", 7}, {"+7", 7},
        {"-7", -7}, {"007", 7},    {"-0", 0},     {"0", 0},       {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {" -12 ", -12},
    };
    // The same expected int serves both widths, so a row added here must fit 32 bits.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInteger<int>(c.text), c.value) << '"' << c.text << '"';
        EXPECT_EQ(ParseInteger<std::int64_t>(c.text), c.value) << '"' << c.text << '"';
    }
}

// Blanks are narrower than what isspace accepts: a vertical tab or form feed next to the 7 makes
// the text invalid. Digits other than ASCII ones are refused too.
TEST(ParseInteger, AnythingElseIsRefusedForEveryType)
{
    // 4294967298 is 2 to the 32nd plus 2, so a conversion that cut it to 32 bits would give 2
    // where no value may come back.
    for (const char* text : REFUSED_EVERYWHERE) {
        EXPECT_EQ(ParseInteger<int>(text), std::nullopt) << '"' << text << '"';
        EXPECT_EQ(ParseInteger<unsigned>(text), std::nullopt) << '"' << text << '"';
        EXPECT_EQ(ParseInteger<std::int16_t>(text), std::nullopt) << '"' << text << '"';
    }
    // The 64-bit types hold the large ones; the rest stays refused.
    EXPECT_EQ(ParseInteger<std::int64_t>("4294967298"), 4294967298);
    EXPECT_EQ(ParseInteger<std::int64_t>("-99999999999"), -99999999999);
    // These fail by their form and not by their size, so a wider type does not help them.
    for (const char* text : {"3.7", "1e3", "0x10", ""})
        EXPECT_EQ(ParseInteger<std::int64_t>(text), std::nullopt) << '"' << text << '"';
}

// Tells the two refusals apart. A well-formed number is OutOfRange however long it is, even past
// 64 bits, and so is a negative one for an unsigned type; 3.7 is NotInteger for all four types.
TEST(ParseInteger, TheEdgesOfEachType)
{
    // Neighbouring rows sit on both sides of a limit: 4294967295 is the largest unsigned, and
    // 4294967296 already needs 64 bits.
    const struct {
        std::string text;
        IntegerRead asInt;
        IntegerRead asUnsigned;
        IntegerRead asInt64;
        IntegerRead asUint64;
    } cases[] = {
        {"2147483648", IntegerRead::OutOfRange, IntegerRead::Read, IntegerRead::Read, IntegerRead::Read},
        {"-2147483649", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::Read, IntegerRead::OutOfRange},
        {"4294967295", IntegerRead::OutOfRange, IntegerRead::Read, IntegerRead::Read, IntegerRead::Read},
        {"4294967296", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::Read, IntegerRead::Read},
        {"-1", IntegerRead::Read, IntegerRead::OutOfRange, IntegerRead::Read, IntegerRead::OutOfRange},
        {"9223372036854775807", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::Read,
         IntegerRead::Read},
        {"-9223372036854775808", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::Read,
         IntegerRead::OutOfRange},
        {"9223372036854775808", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::OutOfRange,
         IntegerRead::Read},
        {"18446744073709551615", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::OutOfRange,
         IntegerRead::Read},
        {"18446744073709551616", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::OutOfRange,
         IntegerRead::OutOfRange},
        {"-99999999999999999999999", IntegerRead::OutOfRange, IntegerRead::OutOfRange, IntegerRead::OutOfRange,
         IntegerRead::OutOfRange},
        {"3.7", IntegerRead::NotInteger, IntegerRead::NotInteger, IntegerRead::NotInteger, IntegerRead::NotInteger},
    };
    for (const auto& c : cases) {
        // Fresh variables for each row, so a value read from one text cannot hide what happens
        // with the next.
        int i = 1;
        unsigned u = 1;
        std::int64_t l = 1;
        std::uint64_t ul = 1;
        EXPECT_EQ(ReadInteger(c.text, i), c.asInt) << c.text;
        EXPECT_EQ(ReadInteger(c.text, u), c.asUnsigned) << c.text;
        EXPECT_EQ(ReadInteger(c.text, l), c.asInt64) << c.text;
        EXPECT_EQ(ReadInteger(c.text, ul), c.asUint64) << c.text;
        // Of these rows only -1 fits an int; for the others i must still hold its preset 1, not 0
        // or a clamped limit.
        if (c.asInt != IntegerRead::Read) {
            EXPECT_EQ(i, 1) << c.text << ": a refused text leaves the value";
        }
    }
    // The loop compares results only, so the values at the 64-bit ends are checked apart. Minus
    // zero is the one negative spelling an unsigned type takes.
    EXPECT_EQ(ParseInteger<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ParseInteger<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ParseInteger<unsigned>("-0"), 0u);
}

TEST(ParseInteger, AttributesAreMissingInvalidOrRead)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<E a=" 7" b="7 " c="4294967298" d="3.7" e="" f="-4"/>)"), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement& element = *document.RootElement();
    // The -1 has to outlast four refusals in a row; the second check of it covers c, d and e
    // together.
    int value = -1;
    EXPECT_EQ(QueryIntegerAttribute(element, "missing", value), IntegerRead::Missing);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(QueryIntegerAttribute(element, "c", value), IntegerRead::OutOfRange);
    EXPECT_EQ(QueryIntegerAttribute(element, "d", value), IntegerRead::NotInteger);
    // The attribute is there but empty, which counts as NotInteger and not as Missing.
    EXPECT_EQ(QueryIntegerAttribute(element, "e", value), IntegerRead::NotInteger);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(QueryIntegerAttribute(element, "a", value), IntegerRead::Read);
    EXPECT_EQ(value, 7);
    // Cleared, so the 7 expected from b cannot be the one left by a.
    value = 0;
    EXPECT_EQ(QueryIntegerAttribute(element, "b", value), IntegerRead::Read);
    EXPECT_EQ(value, 7);
    unsigned width = 9;
    // -4 is a proper whole number below the range of unsigned, so width keeps its 9.
    EXPECT_EQ(QueryIntegerAttribute(element, "f", width), IntegerRead::OutOfRange);
    EXPECT_EQ(width, 9u);
}

// Unlike the decimal form, no sign is accepted. The prefix may appear once, in either case, and a
// digit must follow it directly.
TEST(ParseInteger, AddressesAreReadInHexadecimalWithOrWithoutPrefix)
{
    struct Case {
        std::string_view text;
        IntegerRead result;
        unsigned value; // when read
    };
    // ffffffff fills all 32 bits, while 100000000 needs a 33rd and is out of range.
    const std::vector<Case> cases = {
        {"607C", IntegerRead::Read, 0x607C},     {"0x607c", IntegerRead::Read, 0x607C},
        {" 0X1A00 ", IntegerRead::Read, 0x1A00}, {"0", IntegerRead::Read, 0},
        {"ffffffff", IntegerRead::Read, 0xFFFFFFFF},
        {"100000000", IntegerRead::OutOfRange, 0}, {"607Czz", IntegerRead::NotInteger, 0},
        {"0x", IntegerRead::NotInteger, 0},        {"", IntegerRead::NotInteger, 0},
        {"-1", IntegerRead::NotInteger, 0},        {"+1", IntegerRead::NotInteger, 0},
        {"0x 1", IntegerRead::NotInteger, 0},      {"60 7C", IntegerRead::NotInteger, 0},
        {"0x0x1", IntegerRead::NotInteger, 0},
    };
    for (const Case& c : cases) {
        unsigned value = 7;
        EXPECT_EQ(ReadHexInteger(c.text, value), c.result) << c.text;
        // The value column counts for rows that are read; a refused row must leave the preset 7.
        EXPECT_EQ(value, c.result == IntegerRead::Read ? c.value : 7u) << c.text;
    }
    // Hexadecimal 100 is 256, one more than a uint8_t holds.
    std::uint8_t subIndex = 0;
    EXPECT_EQ(ReadHexInteger("100", subIndex), IntegerRead::OutOfRange);

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(R"(<E a="1A" b="1G"/>)"), tinyxml2::XML_SUCCESS);
    int value = -1;
    EXPECT_EQ(QueryHexAttribute(*document.RootElement(), "missing", value), IntegerRead::Missing);
    // G is no hexadecimal digit, so the whole text is refused instead of giving the leading 1.
    EXPECT_EQ(QueryHexAttribute(*document.RootElement(), "b", value), IntegerRead::NotInteger);
    EXPECT_EQ(QueryHexAttribute(*document.RootElement(), "a", value), IntegerRead::Read);
    EXPECT_EQ(value, 0x1A);
}
