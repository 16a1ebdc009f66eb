/*
 * Pins down which numbers are valid (0 to 2047), their text form and their use as a plain value
 * and map key.
 */
#include <map>

#include <gtest/gtest.h>

#include "foundation/CanId.h"

namespace {

using Velkor::Hardware::CanId;

TEST(CanIdTest, ValidRangeAndText)
{
    EXPECT_EQ(CanId().GetId(), -1);
    EXPECT_FALSE(CanId().IsValid());
    EXPECT_FALSE(CanId(2048).IsValid());
    EXPECT_FALSE(CanId(-5).IsValid());
    EXPECT_TRUE(CanId(0).IsValid());
    EXPECT_TRUE(CanId(2047).IsValid());

    // Valid numbers print as upper-case hex with at least two digits: 416 is 256 + 160, so 0x1A0,
    // and 0 is padded to 0x00.
    EXPECT_EQ(CanId(16).to_string(), "0x10");
    EXPECT_EQ(CanId(416).to_string(), "0x1A0");
    EXPECT_EQ(CanId(0).to_string(), "0x00");
    EXPECT_EQ(CanId(-1).to_string(), "-1");
    EXPECT_EQ(CanId().to_string(), "-1");
}

TEST(CanIdTest, IsAValueThatOrdersByItsNumber)
{
    CanId a = 5; // from an int
    const CanId b = a;
    EXPECT_EQ(a, b);
    EXPECT_LT(CanId(3), CanId(4));
    std::map<CanId, int> byId{{CanId(0x181), 1}, {CanId(0x182), 2}};
    EXPECT_EQ(byId.at(CanId(0x182)), 2);
}

} // namespace
