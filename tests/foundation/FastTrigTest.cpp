#include "foundation/FastTrig.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace FastTrig = DataTypes::FastTrig;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place (0 for two NaNs, large across signs).
std::int64_t Ulps(double a, double b)
{
    if (std::isnan(a) && std::isnan(b))
        return 0;
    auto key = [](double v) {
        const auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Largest distance from the C library's sine and cosine over the arguments.
std::int64_t SinCosDeviation(const std::vector<double>& xs, double* worst)
{
    std::int64_t most = 0;
    for (const double x : xs) {
        double s;
        double c;
        FastTrig::SinCos(x, s, c);
        const std::int64_t d = std::max(Ulps(s, std::sin(x)), Ulps(c, std::cos(x)));
        if (d > most) {
            most = d;
            *worst = x;
        }
    }
    return most;
}

} // namespace

TEST(FastTrigTest, SinCosAgreesWithTheLibraryOverDenseRanges)
{
    std::vector<double> xs;
    for (double x = -12.0; x <= 12.0; x += 3.7e-6)
        xs.push_back(x);
    // Joint angles in float degrees, converted as the rotation setters do.
    for (float d = -400.0f; d <= 400.0f; d += 0.01f)
        xs.push_back(static_cast<double>(d) * 3.141592 / 180.0);
    // Arguments right beside multiples of pi/2, where the reduction cancels.
    for (int k = -2000; k <= 2000; ++k) {
        double x = k * (std::numbers::pi / 2);
        for (int step = 0; step < 4; ++step) {
            xs.push_back(x);
            xs.push_back(-x);
            x = std::nextafter(x, kInf);
        }
    }
    const std::uint32_t seed = std::random_device{}();
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> wide(-FastTrig::kSinCosLimit, FastTrig::kSinCosLimit);
    for (int i = 0; i < 300000; ++i)
        xs.push_back(wide(rng));

    double worst = 0.0;
    EXPECT_LE(SinCosDeviation(xs, &worst), 2) << "at x = " << worst << ", seed " << seed;
}

TEST(FastTrigTest, SinCosSpecialValues)
{
    struct Case {
        double x;
        double s;
        double c;
    };
    // Zeros keep their sign; tiny arguments give x and 1.
    for (const Case& k : {Case{0.0, 0.0, 1.0}, Case{-0.0, -0.0, 1.0}, Case{1e-310, 1e-310, 1.0},
                          Case{-0x1p-30, -0x1p-30, 1.0}}) {
        double s;
        double c;
        FastTrig::SinCos(k.x, s, c);
        EXPECT_TRUE(SameBits(s, k.s)) << k.x << ": " << s;
        EXPECT_TRUE(SameBits(c, k.c)) << k.x << ": " << c;
    }
    // The library's values at +-pi, at the limit and beyond it, and for the
    // arguments without a value.
    for (const double x : {std::numbers::pi, -std::numbers::pi, FastTrig::kSinCosLimit, -FastTrig::kSinCosLimit,
                           std::nextafter(FastTrig::kSinCosLimit, kInf), 1e22, -1e300, kInf, -kInf, kNaN}) {
        double s;
        double c;
        FastTrig::SinCos(x, s, c);
        EXPECT_LE(Ulps(s, std::sin(x)), 1) << x;
        EXPECT_LE(Ulps(c, std::cos(x)), 1) << x;
        if (std::fabs(x) > FastTrig::kSinCosLimit || std::isnan(x)) {
            EXPECT_TRUE(SameBits(s, std::sin(x)) || (std::isnan(s) && std::isnan(std::sin(x)))) << x;
            EXPECT_TRUE(SameBits(c, std::cos(x)) || (std::isnan(c) && std::isnan(std::cos(x)))) << x;
        }
    }
}

TEST(FastTrigTest, ArrayFormGivesTheScalarResults)
{
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> joint(-5.0, 5.0);
    const std::array<double, 6> specials = {0.0, -0.0, 1e-320, std::numbers::pi / 2, 2e5, kNaN};
    for (int n = 0; n < 20000; ++n) {
        std::array<double, 6> x;
        for (double& v : x)
            v = joint(rng);
        if (n % 7 == 0)
            x[n % 6] = specials[static_cast<std::size_t>(n / 7) % specials.size()];
        std::array<double, 6> s;
        std::array<double, 6> c;
        FastTrig::SinCos(x, s, c);
        std::array<double, 3> x3 = {x[0], x[1], x[2]};
        std::array<double, 3> s3;
        std::array<double, 3> c3;
        FastTrig::SinCos(x3, s3, c3);
        for (std::size_t i = 0; i < 6; ++i) {
            double si;
            double ci;
            FastTrig::SinCos(x[i], si, ci);
            ASSERT_TRUE(SameBits(s[i], si) || (std::isnan(s[i]) && std::isnan(si))) << x[i];
            ASSERT_TRUE(SameBits(c[i], ci) || (std::isnan(c[i]) && std::isnan(ci))) << x[i];
            if (i < 3) {
                ASSERT_TRUE(SameBits(s3[i], si) || (std::isnan(s3[i]) && std::isnan(si))) << x[i];
                ASSERT_TRUE(SameBits(c3[i], ci) || (std::isnan(c3[i]) && std::isnan(ci))) << x[i];
            }
        }
    }
}

TEST(FastTrigTest, Atan2AgreesWithTheLibrary)
{
    std::int64_t most = 0;
    double worstY = 0.0;
    double worstX = 0.0;
    auto check = [&](double y, double x) {
        const std::int64_t d = Ulps(FastTrig::Atan2(y, x), std::atan2(y, x));
        if (d > most) {
            most = d;
            worstY = y;
            worstX = x;
        }
    };
    // Every quadrant and every reduction interval, their borders included.
    for (double t = -4.0; t <= 4.0; t += 1.3e-5) {
        check(t, 1.0);
        check(t, -1.0);
        check(1.0, t);
        check(-1.0, t);
    }
    for (const double border : {0.4375, 0.6875, 1.1875, 2.4375})
        for (int k = -300; k <= 300; ++k) {
            const double t = border * (1.0 + k * 0x1p-52);
            check(t, 1.0);
            check(-t, -1.0);
        }
    const std::uint32_t seed = std::random_device{}();
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0);
    for (int i = 0; i < 300000; ++i) {
        check(unit(rng), unit(rng));
        check(unit(rng) * std::pow(10.0, exponent(rng)), unit(rng) * std::pow(10.0, exponent(rng)));
    }
    EXPECT_LE(most, 2) << "at (" << worstY << ", " << worstX << "), seed " << seed;
}

TEST(FastTrigTest, Atan2SpecialValuesAreTheLibrarys)
{
    const std::array<double, 12> values = {0.0, -0.0, 1.0, -1.0, 1e-320, -1e-320, 0x1p-500, 0x1p501,
                                           1e300, kInf, -kInf, kNaN};
    for (const double y : values) {
        for (const double x : values) {
            const double ours = FastTrig::Atan2(y, x);
            const double library = std::atan2(y, x);
            SCOPED_TRACE(testing::Message() << "atan2(" << y << ", " << x << ")");
            EXPECT_LE(Ulps(ours, library), 1);
            EXPECT_EQ(std::signbit(ours), std::signbit(library));
        }
    }
    EXPECT_TRUE(SameBits(FastTrig::Atan2(-0.0, 1.0), -0.0));
    EXPECT_TRUE(SameBits(FastTrig::Atan2(0.0, -1.0), std::numbers::pi));
    EXPECT_TRUE(SameBits(FastTrig::Atan2(-1.0, 0.0), -std::numbers::pi / 2));
}

// Rounded to float, as the pose and angle setters store them, the results
// are the library's.
TEST(FastTrigTest, FloatResultsMatchTheLibrary)
{
    int differing = 0;
    for (float d = -360.0f; d <= 360.0f; d += 0.001f) {
        const double x = static_cast<double>(d) * 3.141592 / 180.0;
        double s;
        double c;
        FastTrig::SinCos(x, s, c);
        differing += static_cast<float>(s) != static_cast<float>(std::sin(x));
        differing += static_cast<float>(c) != static_cast<float>(std::cos(x));
        const double y = std::sin(x * 1.7) * 2.0;
        differing += static_cast<float>(FastTrig::Atan2(y, c)) != static_cast<float>(std::atan2(y, c));
    }
    EXPECT_EQ(differing, 0);
}
