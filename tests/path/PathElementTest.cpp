// The element base: defaults, limits, sign and time range.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "path/PathElementMainBase.h"
#include "support/ThrownText.h"

namespace {

using Velkor::Programs::PathElement;

// The least element: a fixed duration.
class FixedElement : public Velkor::Programs::PathElementMainBase {
public:
    // The indices 3 and 4 are fixed here so that the first test can read them back as commandIndex
    // and successorIndex.
    explicit FixedElement(float durationMs) : PathElementMainBase(3, 4), m_Duration(durationMs) {}
    std::string GetType() const override { return "Fixed"; }
    void PrepareAcceleration() override {}
    // Returns true once the time lies outside the element's range, so true means the element is
    // over. The state is left untouched.
    bool GetPosition(float tMs, DataTypes::RobotState&) const override { return !IsTimeInRange(tMs); }
    float GetVel() const override { return 0.0f; }
    float GetDuration() const override { return m_Duration; }
    std::string ToString() const override { return "FixedElement"; }
    void Init(const DataTypes::RobotState&, float, float, float, float, float, float) override {}
    void PrepareGeometry(DataTypes::RobotState&, float, float, DataTypes::RobotState&) override {}

private:
    float m_Duration;
};

TEST(PathElementTest, NewElementHasTheDefaultLimitsUntilTheyAreSet)
{
    FixedElement element(10.0f);
    EXPECT_EQ(element.commandIndex, 3);
    EXPECT_EQ(element.successorIndex, 4);
    EXPECT_EQ(element.vel, 100.0f);
    EXPECT_EQ(element.velStart, 0.0f);
    EXPECT_EQ(element.velEnd, 0.0f);
    EXPECT_EQ(element.cartVel, 100.0f);
    EXPECT_EQ(element.cartAcc, 1000.0f);
    EXPECT_EQ(element.cartAccInc, 3000.0f);
    EXPECT_EQ(element.oriVel, 100.0f);
    EXPECT_EQ(element.oriAcc, 1000.0f);
    EXPECT_EQ(element.oriAccInc, 3000.0f);
    // The joint limits start at zero, unlike the cartesian and orientation limits above, which
    // start at usable values.
    EXPECT_EQ(element.jointVel, (std::array<float, 9>{}));
    EXPECT_EQ(element.jointAcc, (std::array<float, 9>{}));
    EXPECT_EQ(element.jointAccInc, (std::array<float, 9>{}));
    EXPECT_FALSE(element.debug);
    EXPECT_TRUE(element.lookUpTable.empty());

    // No value occurs twice in the three arrays, so a swapped array or a shifted index would show
    // in the comparisons below.
    const std::array<float, 9> vel{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::array<float, 9> acc{10, 20, 30, 40, 50, 60, 70, 80, 90};
    const std::array<float, 9> accInc{11, 21, 31, 41, 51, 61, 71, 81, 91};
    element.SetMotionParameter(vel.data(), acc.data(), accInc.data(), 250, 2500, 7500, 45, 450, 1350);
    EXPECT_EQ(element.jointVel, vel);
    EXPECT_EQ(element.jointAcc, acc);
    EXPECT_EQ(element.jointAccInc, accInc);
    EXPECT_EQ(element.cartVel, 250.0f);
    EXPECT_EQ(element.cartAcc, 2500.0f);
    EXPECT_EQ(element.cartAccInc, 7500.0f);
    EXPECT_EQ(element.oriVel, 45.0f);
    EXPECT_EQ(element.oriAcc, 450.0f);
    EXPECT_EQ(element.oriAccInc, 1350.0f);
    // Only the first pointer is null. The call has to throw instead of reading nine floats through
    // it.
    EXPECT_THROW(element.SetMotionParameter(nullptr, acc.data(), accInc.data(), 1, 1, 1, 1, 1, 1),
                 std::invalid_argument);

    element.SetDebugFlag(true);
    EXPECT_TRUE(element.debug);
}

TEST(PathElementTest, SignumOfSpecialValues)
{
    const struct {
        float x;
        float sign;
    } cases[] = {{0.0f, 0.0f},
                 {-0.0f, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {1e-30f, 1.0f},
                 {-1e-30f, -1.0f},
                 {std::numeric_limits<float>::infinity(), 1.0f},
                 {-250.0f, -1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        const float sign = PathElement::signumLocal(c.x);
        EXPECT_EQ(sign, c.sign);
        // EXPECT_EQ takes -0.0f and 0.0f as equal, so the comparison above cannot tell them apart;
        // the sign bit can.
        EXPECT_FALSE(std::signbit(sign) && sign == 0.0f); // never -0
    }
}

TEST(PathElementTest, TimeRangeExcludesTheDurationAndNegativeTimes)
{
    FixedElement element(20.0f);
    DataTypes::RobotState state;
    EXPECT_TRUE(element.IsTimeInRange(0.0f));
    // nextafter gives the largest float below 20, so together with the next check this pins the
    // upper bound: 20 itself is already outside.
    EXPECT_TRUE(element.IsTimeInRange(std::nextafter(20.0f, 0.0f)));
    EXPECT_FALSE(element.IsTimeInRange(20.0f));
    EXPECT_FALSE(element.IsTimeInRange(-0.001f));
    // NaN compares false with everything. A test for "below zero or past the end" would let it
    // through, so the range has to be asked for positively.
    EXPECT_FALSE(element.IsTimeInRange(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(element.GetPosition(20.0f, state));
    EXPECT_TRUE(element.GetPosition(-1.0f, state));

    // With a duration of 0 the range from 0 up to but excluding 0 is empty, so even time 0 is
    // outside.
    FixedElement empty(0.0f);
    EXPECT_FALSE(empty.IsTimeInRange(0.0f));
}

} // namespace
