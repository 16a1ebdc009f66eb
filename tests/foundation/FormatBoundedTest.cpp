/*
 * Checks that the size passed in counts the terminating null, so at most size - 1 characters of
 * the formatted text come back.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/FormatBounded.h"

namespace {

using StringUtils::FormatBounded;

TEST(FormatBoundedTest, CutsWhereTheBufferWouldEnd)
{
    EXPECT_EQ(FormatBounded(64, "invalid DIn number in condition (%d > %d)", 65, 64),
              "invalid DIn number in condition (65 > 64)");
    const std::string name(2000, 'n');
    const std::string cut = FormatBounded(512, "Could not find variable \"%s\"!", name.c_str());
    EXPECT_EQ(cut.size(), 511u);
    EXPECT_EQ(cut, ("Could not find variable \"" + name).substr(0, 511));
    EXPECT_EQ(FormatBounded(4, "%s", "abcdef"), "abc");
    EXPECT_EQ(FormatBounded(1, "%s", "abc"), "");
    // Zero needs its own case: size - 1 would wrap around for an unsigned size.
    EXPECT_EQ(FormatBounded(0, "%s", "abc"), "");
}

} // namespace
