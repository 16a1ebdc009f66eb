// Long lists cut into frames: a list that fits is one plain message; a longer
// one is PART messages ending with one plain message, every item once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cri/CRIMessageParts.h"

namespace VelkorTest {
namespace {

using Messages = std::vector<std::string>;

Messages Cut(const std::vector<std::string>& items, std::size_t messageText, std::size_t partText)
{
    Velkor::CRIMessageParts list("VARLIST NR", messageText, partText);
    for (const std::string& item : items)
        EXPECT_TRUE(list.Add(" " + item)) << item;
    return list.Finish();
}

TEST(CRIMessageParts, ListsThatFitStayOneMessageAndLongerOnesEndWithThePlainOne)
{
    struct Case {
        const char* what;
        std::vector<std::string> items;
        std::size_t messageText;
        Messages messages;
        std::size_t partText = 1000; // no bound beyond the message's
    };
    // "VARLIST NR a b c d e" is 20 characters; "PART VARLIST NR a b" 19.
    const std::vector<Case> cases {
        { "empty", {}, 20, { "VARLIST NR" } },
        { "fits", { "a", "b" }, 20, { "VARLIST NR a b" } },
        { "fits exactly, only without the marks", { "a", "b", "c", "d", "e" }, 20, { "VARLIST NR a b c d e" } },
        { "one over",
          { "a", "b", "c", "d", "e" },
          19,
          { "PART VARLIST NR a b", "PART VARLIST NR c d", "VARLIST NR e" } },
        { "two parts", { "abcde", "fghij" }, 21, { "PART VARLIST NR abcde", "VARLIST NR fghij" } },
        // Parts shorter than a message: a list that fits a message stays one.
        { "fits, short parts", { "a", "b", "c", "d", "e" }, 20, { "VARLIST NR a b c d e" }, 17 },
        { "short parts",
          { "a", "b", "c", "d", "e", "f" },
          20,
          { "PART VARLIST NR a", "PART VARLIST NR b", "PART VARLIST NR c", "PART VARLIST NR d", "PART VARLIST NR e",
            "VARLIST NR f" },
          17 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.messages, Cut(c.items, c.messageText, c.partText));
    }
}

TEST(CRIMessageParts, AnItemNoMessageCanHoldIsLeftOutAndTheBuilderStartsAfresh)
{
    Velkor::CRIMessageParts list("VARLIST NR", 20);
    EXPECT_TRUE(list.Add(" a"));
    EXPECT_FALSE(list.Add(" abcde")); // "PART VARLIST NR abcde" is 21
    EXPECT_EQ(Messages { "VARLIST NR a" }, list.Finish());
    EXPECT_EQ(Messages { "VARLIST NR" }, list.Finish());
}

} // namespace
} // namespace VelkorTest
