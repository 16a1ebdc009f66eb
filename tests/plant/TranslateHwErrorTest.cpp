/*
 * Checks the rewriting of hardware error texts into readable wording, and the regular-expression
 * replacement helper beside it.
 */
#include <string>

#include <gtest/gtest.h>

#include "plant/TranslateHwError.h"

namespace {

using Velkor::Cloud::Replace;
using Velkor::Cloud::TranslateHwError;

TEST(TranslateHwError, RewritesTheProtocolsWordingInTableOrder)
{
    // Text that is already translated is rewritten again, hence "Bus Bus not connected". Codes
    // inside a longer text are replaced one by one and the rest is kept.
    const struct {
        const char* text;
        const char* translated;
    } cases[] = {
        {"Status: MNE", "Motors not enabled"},
        {"no error", "No error"},
        {"No_Error", "No error"},
        {"NotConnected", "Bus not connected"},
        {"Joint_1", "Joint1"},
        {"VLAG", "Velocity lag"},
        {"LAG velLag", "Position lag Velocity lag"},
        {"Bus not connected", "Bus Bus not connected"},
        {"A1: ENC, OC; A2: BOWD", "A1: Encoder error, Overcurrent; A2: Brown out/Watchdog"},
        {"COM CAN BUS DEAD", "Comm. watchdog CAN error Bus dead Module dead"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslateHwError(c.text), c.translated) << c.text;
}

TEST(TranslateHwError, ReplaceUsesRegularExpressionsWithoutOverlap)
{
    // The search goes on behind each match: "aaaa" matches at 0 and 2, not at 1.
    EXPECT_EQ(Replace("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(Replace("a1b22", "[0-9]+", "<$&>"), "a<1>b<22>");
    EXPECT_EQ(Replace("x", "y", "z"), "x");
}

} // namespace
