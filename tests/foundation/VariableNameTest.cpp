// The rule for program-variable names, and how a refused name is shown.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/VariableName.h"

namespace {

using Velkor::VariableName;
using namespace std::string_literals;

// Each row runs through both Problem and IsAllowed, so the reason text and the yes/no answer
// cannot drift apart.
TEST(VariableName, OneWordOfPrintableCharactersUpToTheLongestEveryMessageCarries)
{
    struct Case {
        // Held as std::string because some names contain a zero byte; the s suffix on those
        // literals keeps the full length, where a plain literal would end at the zero.
        std::string name;
        const char* problem; // null: allowed
    };
    // The length rows sit on both sides of the limit: MAX_LENGTH characters pass, one more is
    // refused. The expected text spells out 255, so changing the constant means changing these
    // rows too.
    const std::vector<Case> cases {
        { "counter", nullptr },
        { "#parts-good", nullptr },
        { "P1.x", nullptr },
        { "z\xc3\xa4hler", nullptr }, // UTF-8 letters
        { std::string(VariableName::MAX_LENGTH, 'v'), nullptr },
        { "", "is empty" },
        { std::string(VariableName::MAX_LENGTH + 1, 'v'), "is longer than 255 characters" },
        { std::string(600, 'v'), "is longer than 255 characters" },
        { "two words", "holds a blank" },
        { " lead", "holds a blank" },
        { "a\0b"s, "holds a control character" },
        { "\0"s, "holds a control character" },
        { "tab\there", "holds a control character" },
        { "line\n", "holds a control character" },
        { "del\x7f", "holds a control character" },
        { "esc\x1b[0m", "holds a control character" },
    };
    for (const Case& c : cases) {
        // Printable keeps raw control bytes out of the failure trace.
        SCOPED_TRACE(VariableName::Printable(c.name));
        const char* problem = VariableName::Problem(c.name);
        if (c.problem == nullptr) {
            // The streamed message is evaluated only on failure, when problem is not null.
            EXPECT_EQ(nullptr, problem) << problem;
            EXPECT_TRUE(VariableName::IsAllowed(c.name));
        } else {
            ASSERT_NE(nullptr, problem);
            EXPECT_STREQ(c.problem, problem);
            EXPECT_FALSE(VariableName::IsAllowed(c.name));
        }
    }
}

TEST(VariableName, RefusalShowsTheNameWithoutControlCharactersAndCut)
{
    // In the raw string \x00 is four visible characters. The name's own backslash comes out
    // doubled, which keeps it distinct from an escape.
    EXPECT_EQ(R"(program variable name "a\x00b\x7f\\c" holds a control character)", VariableName::Refusal("a\0b\x7f\\c"s));
    EXPECT_EQ(R"(program variable name "two words" holds a blank)", VariableName::Refusal("two words"));
    EXPECT_EQ(R"(program variable name "" is empty)", VariableName::Refusal(""));
    // A 600-character name is cut to its first MAX_LENGTH characters, with the dots placed inside
    // the closing quote.
    EXPECT_EQ("program variable name \"" + std::string(VariableName::MAX_LENGTH, 'v') +
                  "...\" is longer than 255 characters",
              VariableName::Refusal(std::string(600, 'v')));
}

} // namespace
