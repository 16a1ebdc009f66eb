/*
 * Feeds a moving average known inputs and checks each result: the window held between 1 and 25,
 * the ramp from empty, and the reset.
 */
#include "foundation/FilterAverage.h"

#include <gtest/gtest.h>

using DataTypes::FilterAverage;

TEST(FilterAverageTest, WindowIsLimited)
{
    const struct {
        int requested, window;
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {5, 5}, {25, 25}, {26, 25}, {100, 25}};
    for (const auto& c : cases)
        EXPECT_EQ(FilterAverage(c.requested).GetWindow(), c.window) << c.requested;

    // A window of one follows the input.
    FilterAverage single(0);
    EXPECT_FLOAT_EQ(single.GetNewAverage(3.0f), 3.0f);
    EXPECT_FLOAT_EQ(single.GetNewAverage(-7.5f), -7.5f);

    // A window of 25 settles after 25 values.
    FilterAverage wide(100);
    float last = 0.0f;
    for (int i = 0; i < 25; ++i)
        last = wide.GetNewAverage(50.0f);
    EXPECT_FLOAT_EQ(last, 50.0f);
    // The zero pushes out one of the 25 values, leaving 24 * 50 / 25 = 48.
    EXPECT_FLOAT_EQ(wide.GetNewAverage(0.0f), 48.0f);
}

TEST(FilterAverageTest, RampsUpAndResets)
{
    FilterAverage filter(5);
    EXPECT_EQ(filter.GetAverage(), 0.0f);
    // Places not yet filled count as zero and the divisor is the whole window: 10 / 5 = 2, then 20
    // / 5 = 4.
    for (float expected : {2.0f, 4.0f, 6.0f, 8.0f, 10.0f})
        EXPECT_FLOAT_EQ(filter.GetNewAverage(10.0f), expected);
    EXPECT_FLOAT_EQ(filter.GetNewAverage(0.0f), 8.0f);
    EXPECT_FLOAT_EQ(filter.GetAverage(), 8.0f);
    // The ring keeps only the window: five more zeros push every 10 out.
    for (float expected : {6.0f, 4.0f, 2.0f, 0.0f, 0.0f})
        EXPECT_FLOAT_EQ(filter.GetNewAverage(0.0f), expected);

    filter.ResetFilter();
    EXPECT_EQ(filter.GetAverage(), 0.0f);
    // The ramp starts again at 10 / 5, as in a new filter.
    EXPECT_FLOAT_EQ(filter.GetNewAverage(10.0f), 2.0f);
    EXPECT_FLOAT_EQ(filter.GetNewAverage(10.0f), 4.0f);
}
