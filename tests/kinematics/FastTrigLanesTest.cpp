// The array forms of the trigonometry the arm solutions use (two and four
// lanes at a time) against the scalar forms, bit for bit.
#include "foundation/FastTrig.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "support/TestSeed.h"

namespace FastTrig = DataTypes::FastTrig;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool SameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Joint angles in radians over several turns, with zeros, multiples of pi/2
// and values on the reduction's edges mixed in.
double DrawAngle(std::mt19937& rng)
{
    static constexpr double specials[] = {0.0, -0.0, std::numbers::pi / 2, -std::numbers::pi, 1e-310,
                                          3.141592 / 180.0 * 90.0, FastTrig::kSinCosLimit};
    std::uniform_int_distribution<int> pick(0, 15);
    const int k = pick(rng);
    if (k < static_cast<int>(std::size(specials)))
        return specials[k];
    return std::uniform_real_distribution<double>(-4.0 * std::numbers::pi, 4.0 * std::numbers::pi)(rng);
}

// Atan2 arguments of every kind: both signs, zeros, tiny and huge ratios,
// the bounds of the ratio intervals, and lanes the library has to take.
double DrawCoordinate(std::mt19937& rng)
{
    static constexpr double specials[] = {0.0, -0.0, 1.0, -1.0, 0.4375, 0.6875, 1.1875, 2.4375, 1e-300, 1e300,
                                          kInf, -kInf, kNaN};
    std::uniform_int_distribution<int> pick(0, 40);
    const int k = pick(rng);
    if (k < static_cast<int>(std::size(specials)))
        return specials[k];
    return std::uniform_real_distribution<double>(-2000.0, 2000.0)(rng);
}

template <std::size_t N>
void ExpectSinCosLanes(std::mt19937& rng)
{
    std::array<double, N> x;
    for (double& v : x)
        v = DrawAngle(rng);
    std::array<double, N> s;
    std::array<double, N> c;
    FastTrig::SinCos(x, s, c);
    std::array<double, N> s2;
    std::array<double, N> c2;
    FastTrig::Detail::SinCosTwoLanes(x, s2, c2);
    for (std::size_t i = 0; i < N; ++i) {
        double si;
        double ci;
        FastTrig::SinCos(x[i], si, ci);
        ASSERT_TRUE(SameBits(s[i], si) && SameBits(c[i], ci)) << "N " << N << " x " << x[i];
        if (std::fabs(x[i]) <= FastTrig::kSinCosLimit) {
            ASSERT_TRUE(SameBits(s2[i], si) && SameBits(c2[i], ci)) << "two lanes, x " << x[i];
        }
    }
}

template <std::size_t N>
void ExpectAtan2Lanes(std::mt19937& rng)
{
    std::array<double, N> y;
    std::array<double, N> x;
    for (std::size_t i = 0; i < N; ++i) {
        y[i] = DrawCoordinate(rng);
        x[i] = DrawCoordinate(rng);
    }
    std::array<double, N> a;
    FastTrig::Atan2(y, x, a);
    std::array<double, N> a2;
    FastTrig::Detail::Atan2TwoLanes(y, x, a2);
    for (std::size_t i = 0; i < N; ++i) {
        const double expected = FastTrig::Atan2(y[i], x[i]);
        ASSERT_TRUE(SameBits(a[i], expected)) << "N " << N << " atan2(" << y[i] << ", " << x[i] << ")";
        ASSERT_TRUE(SameBits(a2[i], expected)) << "two lanes, atan2(" << y[i] << ", " << x[i] << ")";
    }
}

} // namespace

// Every lane count the kinematics uses (and one more group of four) gives
// the scalar form's bits, on the two-lane way and on the way this processor
// takes (four lanes where it has AVX2).
TEST(FastTrigLanesTest, ArrayFormsGiveTheScalarBits)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    for (int n = 0; n < 20000; ++n) {
        ExpectSinCosLanes<2>(rng);
        ExpectSinCosLanes<3>(rng);
        ExpectSinCosLanes<6>(rng);
        ExpectAtan2Lanes<2>(rng);
        ExpectAtan2Lanes<3>(rng);
        ExpectAtan2Lanes<4>(rng);
        ExpectAtan2Lanes<7>(rng);
        if (HasFatalFailure())
            return;
    }
}
