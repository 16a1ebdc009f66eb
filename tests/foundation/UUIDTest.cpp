/*
 * Generates 200 identifiers and checks their layout, their uniqueness and the spread of the
 * variant digit.
 */
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "foundation/UUID.h"

namespace {

TEST(UUIDTest, GivesDistinctVersion4Texts)
{
    const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid::generate_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, layout)) << id;
        // Index 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 = 19.
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // all four variant digits turn up
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

} // namespace
