/*
 * Pins the behaviour of the text helpers by fixed examples: splitting with escapes, cascading
 * replacement, unescaping, trimming, bool parsing, file ordering and number text. The tests call
 * the helpers directly and hand nothing to each other, so their order does not matter. Expected
 * results are exact, exception messages included, so rewording a message fails a test. Numbers are
 * checked twice, first against fixed texts and then as random bit patterns that go through
 * tinyxml2 attributes and are compared bit for bit.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "foundation/StringUtils.h"
#include "support/TestSeed.h"

namespace {

using Tokens = std::vector<std::string>;

// With quoted set, separator is the quote character and the tokens are what stands between pairs
// of it. Without it, n unescaped separators give n + 1 tokens, empty ones included, so an empty
// text still gives one token while the quoted form gives none.
struct SplitCase {
    std::string text;
    char separator;
    bool quoted;
    Tokens tokens;
};

TEST(StringUtilsTest, SplitIgnoreEscapedGivesTheTokensOfEachExample)
{
    const std::vector<SplitCase> cases = {
        {"a b\\ c d", ' ', false, {"a", "b c", "d"}},
        {"a  b", ' ', false, {"a", "", "b"}},
        {"a\\\\ b", ' ', false, {"a\\", "b"}},
        {"a,b\\,c,", ',', false, {"a", "b,c", ""}},
        // the last token keeps its backslashes
        {"a b\\ c", ' ', false, {"a", "b\\ c"}},
        {"x \"one two\" y \"3\"", '"', true, {"one two", "3"}},
        // an unclosed last quote is dropped, text outside quotes too
        {"\"a\" b \"c", '"', true, {"a"}},
        // an escaped quote inside a quoted token is unescaped
        {"\"say \\\"hi\\\"\"", '"', true, {"say \"hi\""}},
        // three backslashes: an escaped backslash, then an escaped separator
        {"a\\\\\\ b c", ' ', false, {"a\\ b", "c"}},
        {"", ' ', false, {""}},
        {"", '"', true, {}},
        {" ", ' ', false, {"", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtils::SplitIgnoreEscaped(c.text, c.separator, c.quoted), c.tokens)
            << "text [" << c.text << "] quoted " << c.quoted;
}

TEST(StringUtilsTest, SplitIgnoreEscapedUnescapesAllButTheUnquotedLastToken)
{
    // Both tokens hold a backslash and a t; the first becomes a real tab, the last comes back as
    // it was written.
    EXPECT_EQ(StringUtils::SplitIgnoreEscaped("a\\tb c\\td", ' ', false), (Tokens{"a\tb", "c\\td"}));
}

TEST(StringUtilsTest, ReplaceSearchesAgainFromTheStart)
{
    // One pass would stop at "ab": "aab" becomes "ab", and only the search from the start finds
    // that new match and gives "b".
    EXPECT_EQ(StringUtils::Replace("aab", "ab", "b"), "b");
    EXPECT_EQ(StringUtils::Replace("aaaab", "ab", "b"), "b");
    EXPECT_EQ(StringUtils::Replace("x-y-z", "-", "+"), "x+y+z");
    EXPECT_EQ(StringUtils::Replace("none", "q", "r"), "none");
    EXPECT_EQ(StringUtils::Replace("", "q", "r"), "");
    // An empty replacement is allowed and deletes each match; only an empty search text is
    // refused.
    EXPECT_EQ(StringUtils::Replace("abcabc", "abc", ""), "");
}

TEST(StringUtilsTest, ReplaceRejectsAnEmptyFromAndAToContainingFrom)
{
    // FAIL leaves the test at once, so a missing exception can't pass silently. Catching by hand
    // instead of using EXPECT_THROW gives access to the message.
    try {
        // An empty text is found at every position, so repeated searching would never run out of
        // matches.
        StringUtils::Replace("abc", "", "x");
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "can not replace when from an empty string");
    }
    try {
        // "aa" contains "a", so each replacement would leave a new match behind.
        StringUtils::Replace("abc", "a", "aa");
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "can not replace 'a' to 'aa' in string, it is contained in the to value");
    }
}

TEST(StringUtilsTest, ReplaceThatNeverEndsIsRefused)
{
    // Each replacement creates a new "ab" at its end, for ever.
    try {
        // "bbbaaaaa" does not contain "ab", so the containment check alone can't catch this. The
        // first step turns "abb" into "bbbaaaaab", which ends in a new match, and each step makes
        // the text six characters longer.
        StringUtils::Replace("abb", "ab", "bbbaaaaa");
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "can not replace 'ab' to 'bbbaaaaa' in string, the replacement does not end");
    }
    // Cascades that do end are carried out in full: a long one, and one whose
    // replacements multiply before they end.
    const std::string cascade = std::string(200, 'a') + "b";
    // Each step moves the b one place to the left and leaves "xa" behind it, so 200 letters a take
    // 200 replacements and end as b followed by 200 times "xa".
    std::string expected = "b";
    for (int i = 0; i < 200; ++i)
        expected += "xa";
    EXPECT_EQ(StringUtils::Replace(cascade, "ab", "bxa"), expected);

    // Moving one "FF" left past a zero byte turns that byte into six. The four pairs of F
    // therefore take the two zero bytes to 12, 72, 432 and at last 2592, with all eight F in
    // front. The strings are built by length because a literal would end at its first zero byte.
    const std::string text = std::string(2, '\0') + std::string(8, 'F');
    const std::string from = std::string(1, '\0') + "FF";
    const std::string to = "FF" + std::string(6, '\0');
    EXPECT_EQ(StringUtils::Replace(text, from, to), std::string(8, 'F') + std::string(2592, '\0'));
}

TEST(StringUtilsTest, UnescapeHtmlDecodesQuotAndAmpTwice)
{
    // The first decoding gives "&amp;" and the second "&"; a single pass would stop halfway.
    EXPECT_EQ(StringUtils::UnescapeHtml("&amp;amp;"), "&");
    EXPECT_EQ(StringUtils::UnescapeHtml("&quot;a&quot; &amp; b"), "\"a\" & b");
    EXPECT_EQ(StringUtils::UnescapeHtml("&lt;"), "&lt;");
}

TEST(StringUtilsTest, EscapeBackslashRoundTripsEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    const std::string escaped = StringUtils::EscapeBackslash(all);
    EXPECT_EQ(StringUtils::UnescapeBackslash(escaped), all);
    // The escaped text is 11 characters longer in all, so a byte added to or dropped from the
    // escaped set shows here even if the round trip still works.
    EXPECT_EQ(escaped.size(), all.size() + 11);

    EXPECT_EQ(StringUtils::EscapeBackslash("a\\b\"c\n"), "a\\\\b\\\"c\\n");
    // A backslash before a character with no special meaning is dropped and the character kept; a
    // lone backslash at the end disappears.
    EXPECT_EQ(StringUtils::UnescapeBackslash("\\q\\,x\\"), "q,x");
}

TEST(StringUtilsTest, SplitGetLastTrimAndTrimTopFolderEdgeCases)
{
    EXPECT_EQ(StringUtils::SplitGetLast("Data/Projects/a.prj", "/"), "a.prj");
    // An empty separator splits nothing, so the whole text comes back.
    EXPECT_EQ(StringUtils::SplitGetLast("Data/Projects/a.prj", ""), "Data/Projects/a.prj");
    EXPECT_EQ(StringUtils::SplitGetLast("a/b/", "/"), "");
    EXPECT_EQ(StringUtils::SplitGetLast("abc", "/"), "abc");
    // occurrences are found from the left and do not overlap
    EXPECT_EQ(StringUtils::SplitGetLast("aaa", "aa"), "a");

    EXPECT_EQ(StringUtils::Trim("xxaxx", 'x'), "a");
    EXPECT_EQ(StringUtils::Trim("xxxx", 'x'), "");
    EXPECT_EQ(StringUtils::Trim("", 'x'), "");
    EXPECT_EQ(StringUtils::Trim(" x ", ' '), "x");
    EXPECT_EQ(StringUtils::Trim("xaxbx", 'x'), "axb");

    // The cut comes after the first slash or backslash. A leading one counts as the end of an
    // empty top folder, and a text without either is returned unchanged.
    EXPECT_EQ(StringUtils::TrimTopFolder("Robots/Arm/x"), "Arm/x");
    EXPECT_EQ(StringUtils::TrimTopFolder("/x"), "x");
    EXPECT_EQ(StringUtils::TrimTopFolder("a\\b"), "b");
    EXPECT_EQ(StringUtils::TrimTopFolder("plain"), "plain");

    EXPECT_EQ(StringUtils::ToLower("AbC-1"), "abc-1");
}

TEST(StringUtilsTest, ParseBoolBothForms)
{
    EXPECT_TRUE(StringUtils::ParseBool(std::string("TRUE"), false));
    // A text that is neither true, false, 1 nor 0 gives the default, so "yes" follows the second
    // argument both ways.
    EXPECT_TRUE(StringUtils::ParseBool(std::string("yes"), true));
    EXPECT_FALSE(StringUtils::ParseBool(std::string("yes"), false));
    EXPECT_FALSE(StringUtils::ParseBool(std::string("0"), true));
    EXPECT_TRUE(StringUtils::ParseBool(std::string("1"), false));
    EXPECT_FALSE(StringUtils::ParseBool(std::string("False"), true));
    EXPECT_TRUE(StringUtils::ParseBool(std::string(" true"), true)); // not trimmed: the default
    EXPECT_FALSE(StringUtils::ParseBool(std::string(" true"), false));
    // The cast selects the const char* form, where null counts as no value and gives the default.
    EXPECT_TRUE(StringUtils::ParseBool(static_cast<const char*>(nullptr), true));
    EXPECT_FALSE(StringUtils::ParseBool(static_cast<const char*>(nullptr), false));
    EXPECT_TRUE(StringUtils::ParseBool("tRuE", false));
}

TEST(StringUtilsTest, FileComparatorSortsFoldersFirstThenCaseInsensitive)
{
    // A trailing slash marks a folder, which is why "c/" comes before "a.xml".
    std::vector<std::string> names{"b.xml", "A/", "a.xml", "c/"};
    std::sort(names.begin(), names.end(), StringUtils::FileComparator);
    EXPECT_EQ(names, (std::vector<std::string>{"A/", "c/", "a.xml", "b.xml"}));

    EXPECT_TRUE(StringUtils::FileComparator("", "a"));
    EXPECT_FALSE(StringUtils::FileComparator("a", ""));
    // std::sort needs a strict order; a comparator that returned true for equal names would give
    // it undefined behaviour.
    EXPECT_FALSE(StringUtils::FileComparator("", ""));
    // strict: names equal but for case do not sort before each other
    EXPECT_FALSE(StringUtils::FileComparator("A.xml", "a.xml"));
    EXPECT_FALSE(StringUtils::FileComparator("a.xml", "A.xml"));
}

} // namespace

TEST(StringUtilsTest, NumberToTextIsTheShortestExactText)
{
    const struct {
        float value;
        const char* text;
    } floats[] = {
        {100.000015f, "100.000015"}, // eight digits would give 100.00002, one step off
        {1.17549435e-38f, "1.1754944e-38"},
        {-0.0f, "-0"},
        {16777217.0f, "16777216"}, // not a float: the nearest one
        {3.4028235e38f, "3.4028235e+38"},
        {1e-7f, "1e-07"},
        {0.25f, "0.25"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto& c : floats) {
        EXPECT_EQ(StringUtils::NumberToText(c.value), c.text);
        const float back = std::strtof(c.text, nullptr);
        // Compared as bits because == takes -0 and 0 as equal and would miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(c.value)) << c.text;
    }
    EXPECT_EQ(StringUtils::NumberToText(0.1), "0.1");
    EXPECT_EQ(StringUtils::NumberToText(-1e300), "-1e+300");
}

// Random bit patterns (every finite float and double) come back bit for bit
// through tinyxml2's attribute queries, as the file readers take them.
TEST(StringUtilsTest, NumberToTextReadsBackThroughTinyxml2)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    // Failures below carry the seed text; the same seed gives the same sequence of numbers again.
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937_64 rng(seed);
    tinyxml2::XMLDocument doc;
    // The document owns the element even though it is never inserted, and frees it at the end.
    tinyxml2::XMLElement* element = doc.NewElement("E");
    for (int n = 0; n < 20000; ++n) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        const double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
        // Infinities and NaNs are skipped. They are 1 in 256 random floats and 1 in 2048 random
        // doubles, so about 88 of the 20000 pairs drop out.
        if (!std::isfinite(f) || !std::isfinite(d))
            continue;
        // Passing text matters: the float overload of SetAttribute would format the number itself
        // and leave NumberToText untested.
        element->SetAttribute("f", StringUtils::NumberToText(f).c_str());
        element->SetAttribute("d", StringUtils::NumberToText(d).c_str());
        float fBack = 0.0f;
        double dBack = 0.0;
        ASSERT_EQ(element->QueryFloatAttribute("f", &fBack), tinyxml2::XML_SUCCESS) << element->Attribute("f");
        ASSERT_EQ(element->QueryDoubleAttribute("d", &dBack), tinyxml2::XML_SUCCESS) << element->Attribute("d");
        ASSERT_EQ(std::bit_cast<std::uint32_t>(fBack), std::bit_cast<std::uint32_t>(f)) << element->Attribute("f");
        ASSERT_EQ(std::bit_cast<std::uint64_t>(dBack), std::bit_cast<std::uint64_t>(d)) << element->Attribute("d");
    }
}
