/*
 * Checks a float vector whose length is set at run time: arithmetic, assignment, magnitude,
 * normalising and text form. Most results are compared exactly through the values member, so a
 * change in rounding can fail a test. Each test builds its own vectors and shares no state with
 * the others.
 */
#include "foundation/VectorN.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ThrownText.h"

using DataTypes::VectorN;
using VelkorTest::ThrownText;

TEST(VectorNTest, ElementWiseArithmetic)
{
    const VectorN a{1, 2, 3}, b{0.5f, -1, 4};
    EXPECT_EQ((a + b).values, (std::vector<float>{1.5f, 1, 7}));
    EXPECT_EQ((a - b).values, (std::vector<float>{0.5f, 3, -1}));
    EXPECT_EQ((-a).values, (std::vector<float>{-1, -2, -3}));
    EXPECT_EQ((a * 2.0f).values, (std::vector<float>{2, 4, 6}));
    // The double product 3 * 0.1 is rounded to float once, at the end.
    EXPECT_EQ((a * 0.1).values, (std::vector<float>{0.1f, 0.2f, static_cast<float>(3 * 0.1)}));
    EXPECT_EQ((a / 2.0f).values, (std::vector<float>{0.5f, 1, 1.5f}));
    EXPECT_EQ((a / 4.0).values, (std::vector<float>{0.25f, 0.5f, 0.75f}));

    VectorN c = a;
    VectorN& self = (c += b);
    EXPECT_EQ(&self, &c);
    c -= a;
    EXPECT_EQ(c.values, b.values);

    EXPECT_TRUE((VectorN() + VectorN()).empty());
    EXPECT_TRUE(std::isinf((a / 0.0f)[0]));
}

TEST(VectorNTest, DifferentLengthsThrowAndLeaveOperandsAlone)
{
    VectorN nine(9, 1.0f), six(6, 2.0f);
    EXPECT_EQ(ThrownText([&] { (void)(nine + six); }), "tried to add VectorN with different sizes");
    EXPECT_EQ(ThrownText([&] { nine += six; }), "tried to add VectorN with different sizes");
    EXPECT_EQ(ThrownText([&] { (void)(nine - six); }), "tried to subtract VectorN with different sizes");
    EXPECT_EQ(ThrownText([&] { nine -= six; }), "tried to subtract VectorN with different sizes");
    // A longer right side must throw too, not only a shorter one.
    EXPECT_THROW(six += nine, std::invalid_argument);
    // The size check has to come before the first element is written.
    EXPECT_EQ(nine.values, std::vector<float>(9, 1.0f));
    EXPECT_EQ(six.values, std::vector<float>(6, 2.0f));
}

TEST(VectorNTest, AssignmentTakesTheSourceLength)
{
    VectorN target(9, 3.0f);
    const VectorN source{1, 2};
    target = source;
    EXPECT_EQ(target.values, source.values);
    // Writing to the copy shows that it does not share storage with source.
    target[0] = 5;
    EXPECT_EQ(source[0], 1.0f);

    VectorN& alias = target;
    target = alias;
    EXPECT_EQ(target.values, (std::vector<float>{5, 2}));
}

TEST(VectorNTest, MagnitudeAndNormalize)
{
    EXPECT_DOUBLE_EQ((VectorN{3, 4}).Magnitude(), 5.0);
    EXPECT_DOUBLE_EQ((VectorN{3, 4}).MagnitudeQ(), 25.0);
    EXPECT_EQ(VectorN().Magnitude(), 0.0);
    EXPECT_EQ(VectorN().MagnitudeQ(), 0.0);
    // Summed in double: the squares of these floats overflow in float.
    EXPECT_NEAR((VectorN{3e30f, 4e30f}).Magnitude(), 5e30, 1e24);

    VectorN v{0, 3, 0, -4};
    v.Normalize();
    // The magnitude is sqrt(9 + 16) = 5, which leaves 3 / 5 and -4 / 5.
    EXPECT_EQ(v.values, (std::vector<float>{0, 0.6f, 0, -0.8f}));

    VectorN zero(9);
    // Dividing by the zero magnitude would give NaN, which never compares equal.
    zero.Normalize();
    EXPECT_EQ(zero.values, std::vector<float>(9, 0.0f));
    VectorN empty;
    empty.Normalize();
    EXPECT_TRUE(empty.empty());
}

TEST(VectorNTest, ToString)
{
    EXPECT_EQ((VectorN{1, -0.5f}).ToString(2), "(1.00, -0.50)");
    EXPECT_EQ(VectorN().ToString(2), "()");
    // 2.5 is a tie and rounds to the even digit, 2.
    EXPECT_EQ((VectorN{2.5f}).ToString(0), "(2)");
    // A value wider than any fixed buffer is printed whole.
    const std::string huge = VectorN{3e38f}.ToString(20);
    // Two brackets, 39 integer digits, the point and 20 decimals: 62 characters.
    EXPECT_EQ(huge.size(), 2 + 39 + 1 + 20u);
    EXPECT_EQ(huge.substr(0, 4), "(300");
    EXPECT_EQ(huge.back(), ')');
}
