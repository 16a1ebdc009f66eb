/*
 * Pins down the arithmetic, rotation and orthonormalisation of a three-component float vector,
 * edge cases included. Results mostly go through one component-wise comparison, with tolerance 0
 * where the answer must be exact and a small one where rounding is expected. Failure takes
 * different forms: a bad index or a zero axis throws, a vector that is too short normalises to an
 * empty optional, and division by zero or non-finite input carries on as infinity or NaN.
 * Rotations, GramSchmidt and CreateCoordSystem change their operands in place, so the tests
 * inspect the operands afterwards.
 */
#include "foundation/Vector3.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ThrownText.h"

using DataTypes::Vector3;
using VelkorTest::ThrownText;

namespace {

// A tolerance of 0 demands equal components, though 0 and -0 still match.
void ExpectVector(const Vector3& actual, const Vector3& expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

} // namespace

TEST(Vector3Test, Arithmetic)
{
    const Vector3 a(1, 2, 3), b(-4, 0.5f, 2);
    ExpectVector(a + b, {-3, 2.5f, 5}, 0);
    ExpectVector(a - b, {5, 1.5f, 1}, 0);
    ExpectVector(-a, {-1, -2, -3}, 0);
    ExpectVector(a * 2.0f, {2, 4, 6}, 0);
    ExpectVector(a * 0.1, {0.1f, 0.2f, 0.3f}, 0);
    ExpectVector(a / 2.0f, {0.5f, 1, 1.5f}, 0);
    ExpectVector(a / 4.0, {0.25f, 0.5f, 0.75f}, 0);
    Vector3 c = a;
    c += b;
    c -= a;
    ExpectVector(c, b, 0);

    EXPECT_FLOAT_EQ(Vector3::Dot(a, b), 3.0f);
    ExpectVector(Vector3::Cross({1, 0, 0}, {0, 1, 0}), {0, 0, 1}, 0);
    // By components: 2*2 - 3*0.5 = 2.5, 3*(-4) - 1*2 = -14, 1*0.5 - 2*(-4) = 8.5.
    ExpectVector(Vector3::Cross(a, b), {2.5f, -14, 8.5f}, 1e-6f);
    EXPECT_FLOAT_EQ(Vector3(3, 4, 12).Length(), 13.0f);

    // Division by zero is not guarded.
    const Vector3 inf = a / 0.0f;
    EXPECT_TRUE(std::isinf(inf.x));
}

TEST(Vector3Test, ComponentAccess)
{
    Vector3 v(1, 2, 3);
    v[1] = 7;
    EXPECT_EQ(v.y, 7.0f);
    const Vector3& cv = v;
    EXPECT_EQ(cv[0], 1.0f);
    EXPECT_EQ(cv[2], 3.0f);
    EXPECT_EQ(ThrownText([&] { v[3] = 1; }), "vector component out of range");
    EXPECT_THROW((void)cv[100], std::out_of_range);
    // The refused write to index 3 must leave the vector as it was; only the earlier v[1] = 7
    // shows.
    ExpectVector(v, {1, 7, 3}, 0);
}

TEST(Vector3Test, CosAndAngle)
{
    // Cos drops the sign, so opposite vectors give 1, while Angle below still tells them apart and
    // returns pi.
    EXPECT_FLOAT_EQ(Vector3::Cos({1, 0, 0}, {-1, 0, 0}), 1.0f);
    EXPECT_NEAR(Vector3::Cos({2, 0, 0}, {1, 1, 0}), std::sqrt(0.5), 1e-6);
    EXPECT_EQ(Vector3::Cos({0, 0, 0}, {1, 0, 0}), 0.0f);
    // These vectors are parallel but so short that they count as having no direction, giving 0
    // like the zero vector above.
    EXPECT_EQ(Vector3::Cos({1e-5f, 0, 0}, {1e-4f, 0, 0}), 0.0f);

    EXPECT_EQ(Vector3::Angle({2, 0, 0}, {2, 0, 0}), 0.0f);
    EXPECT_NEAR(Vector3::Angle({1, 0, 0}, {0, 1, 0}), M_PI / 2, 1e-6);
    EXPECT_NEAR(Vector3::Angle({1, 0, 0}, {-3, 0, 0}), M_PI, 1e-6);
}

TEST(Vector3Test, Rotations)
{
    struct Case {
        const char* name;
        // Every rotation has this signature, so the unit of angle depends on the method chosen:
        // degrees for the Deg rows, radians for the Rad rows.
        void (Vector3::*rotate)(float);
        float angle;
        Vector3 from, to;
    };
    // Positive angles turn x to y, y to z and z to x. For -pi/2 about z, (x, y) becomes (y, -x),
    // so (1, 2, 3) gives (2, -1, 3).
    const std::vector<Case> cases = {
        {"z deg", &Vector3::RotateZDeg, 90, {1, 0, 0}, {0, 1, 0}},
        {"x deg", &Vector3::RotateXDeg, 90, {0, 1, 0}, {0, 0, 1}},
        {"y deg", &Vector3::RotateYDeg, 90, {0, 0, 1}, {1, 0, 0}},
        {"z rad", &Vector3::RotateZRad, static_cast<float>(-M_PI / 2), {1, 2, 3}, {2, -1, 3}},
        {"x rad", &Vector3::RotateXRad, static_cast<float>(M_PI), {1, 2, 3}, {1, -2, -3}},
        {"y rad", &Vector3::RotateYRad, static_cast<float>(M_PI / 2), {1, 2, 3}, {3, 2, -1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Vector3 v = k.from;
        (v.*k.rotate)(k.angle);
        ExpectVector(v, k.to, 1e-6f);
    }
}

TEST(Vector3Test, Normalized)
{
    // The cutoff is on length: 0.0001 is still refused, while 0.0002 below already yields a unit
    // vector.
    EXPECT_FALSE(Vector3(0, 0, 0.0001f).Normalized().has_value());
    EXPECT_FALSE(Vector3(0, 0, 0).Normalized().has_value());
    const auto n = Vector3(0, 0, 0.0002f).Normalized();
    ASSERT_TRUE(n.has_value());
    ExpectVector(*n, {0, 0, 1}, 0);
    ExpectVector(*Vector3(3, 0, -4).Normalized(), {0.6f, 0, -0.8f}, 1e-7f);

    // Components too large to square are scaled first, up to the largest float.
    for (const float big : {1e20f, 1e30f, 1e38f, std::numeric_limits<float>::max()}) {
        // The square of 1e20 is 1e40, beyond the float maximum of about 3.4e38. At the largest
        // float even the true length, 1.41 times big, does not fit.
        ExpectVector(*Vector3(big, big, 0).Normalized(), {0.70710678f, 0.70710678f, 0}, 1e-7f);
        ExpectVector(*Vector3(0, -big, 0).Normalized(), {0, -1, 0}, 0);
        // Dividing by 5 before multiplying keeps both components in range; the length is then
        // about big, giving 3/5 and -4/5.
        ExpectVector(*Vector3(3 * (big / 5), 0, -4 * (big / 5)).Normalized(), {0.6f, 0, -0.8f}, 1e-6f);
    }
    // A NaN or infinite component gives NaN, not a plausible direction.
    const float inf = std::numeric_limits<float>::infinity();
    for (const Vector3& v : {Vector3(inf, 0, 0), Vector3(1, -inf, 0), Vector3(0, 0, std::nanf(""))}) {
        const auto bad = v.Normalized();
        // The optional is filled even for non-finite input, so a caller testing only has_value()
        // will not notice the NaN.
        ASSERT_TRUE(bad.has_value());
        EXPECT_TRUE(std::isnan(bad->x) && std::isnan(bad->y) && std::isnan(bad->z)) << v.ToString();
    }
}

TEST(Vector3Test, GramSchmidt)
{
    // b loses its part along a, (1, 3, 0) to (0, 3, 0), and c its parts along both, (1, 1, 5) to
    // (0, 0, 5); each is then scaled to length 1.
    Vector3 a(2, 0, 0), b(1, 3, 0), c(1, 1, 5);
    Vector3::GramSchmidt(a, b, c);
    ExpectVector(a, {1, 0, 0}, 1e-7f);
    ExpectVector(b, {0, 1, 0}, 1e-7f);
    ExpectVector(c, {0, 0, 1}, 1e-7f);

    // b parallel to a degenerates to zero; c is still made orthonormal to a.
    a = {0, 0, 3};
    b = {0, 0, -1};
    c = {1, 0, 1};
    Vector3::GramSchmidt(a, b, c);
    ExpectVector(a, {0, 0, 1}, 0);
    ExpectVector(b, {0, 0, 0}, 0);
    ExpectVector(c, {1, 0, 0}, 1e-7f);

    a = {0, 0, 0};
    b = {0, 0, 0};
    c = {0, 0, 0};
    // All-zero input neither throws nor turns into NaN.
    Vector3::GramSchmidt(a, b, c);
    ExpectVector(c, {0, 0, 0}, 0);
}

TEST(Vector3Test, CreateCoordSystem)
{
    struct Case {
        Vector3 x, up;
        Vector3 third, upOut, xOut;
    };
    // The expected values match third = up × x with both inputs at unit length, then up = x ×
    // third. For x = (2, 0, 0) and up = (1, 1, 0), third is (0, 0, -0.707); its length is the sine
    // of the 45 degrees between them, and the new up inherits it.
    const std::vector<Case> cases = {
        // x along the up hint: (1, 0, 0) is used as up instead.
        {{0, 0, 1}, {0, 0, 2}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{1, 0, 0}, {0, 1, 1}, {0, 0.70710678f, -0.70710678f}, {0, 0.70710678f, 0.70710678f}, {1, 0, 0}},
        // Third and up are not normalised.
        {{2, 0, 0}, {1, 1, 0}, {0, 0, -0.70710678f}, {0, 0.70710678f, 0}, {1, 0, 0}},
        // x along (1, 0, 0) with an up hint within 5 degrees of it.
        {{1, 0, 0}, {1, 0.05f, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.x.ToString() + " " + k.up.ToString());
        // Copies are needed because the call overwrites its arguments and the table is const.
        Vector3 x = k.x, up = k.up, third;
        Vector3::CreateCoordSystem(x, up, third);
        ExpectVector(x, k.xOut, 1e-6f);
        ExpectVector(third, k.third, 1e-6f);
        ExpectVector(up, k.upOut, 1e-6f);
    }

    // With x and up both zero, the message names x, so x is checked first. The 5s in third are a
    // marker for the check at the end.
    Vector3 x(0, 0, 0), up(0, 0, 0), third(5, 5, 5);
    EXPECT_EQ(ThrownText([&] { Vector3::CreateCoordSystem(x, up, third); }),
              "could not create coordinate system, vector x is 0");
    x = {1, 0, 0};
    EXPECT_EQ(ThrownText([&] { Vector3::CreateCoordSystem(x, up, third); }),
              "could not create coordinate system, vector up is 0");
    EXPECT_THROW(Vector3::CreateCoordSystem(x, up, third), std::invalid_argument);
    // Neither failure may write to the output: third still holds its marker values.
    ExpectVector(third, {5, 5, 5}, 0);
}

TEST(Vector3Test, ToString)
{
    EXPECT_EQ(Vector3(1.26f, 0, -3).ToString(), "(1.3, 0.0, -3.0)");
    // A small negative keeps its sign as -0.0, large values are written without an exponent, and
    // 2.25, an exact tie in binary, rounds to the even digit, 2.2.
    EXPECT_EQ(Vector3(-0.04f, 1e6f, 2.25f).ToString(), "(-0.0, 1000000.0, 2.2)");
}
