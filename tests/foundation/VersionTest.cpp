/*
 * Pins the exact version texts: the long form is the short one plus "-5".
 */
#include <gtest/gtest.h>

#include "foundation/Version.h"

namespace {

TEST(VersionTest, VersionTexts)
{
    EXPECT_EQ(Velkor::Version::GetVersionMajorMinorPatch(), "V980-14-002-5");
    EXPECT_EQ(Velkor::Version::GetVersionMajorMinor(), "V980-14-002");
    EXPECT_STREQ(Velkor::Version::Suffix, "");
}

} // namespace
