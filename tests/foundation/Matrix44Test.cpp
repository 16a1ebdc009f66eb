/*
 * Checks the 4x4 float matrix: element access, products, rotations given as angles or as axis and
 * angle, inversion, normalising and a small linear solver. Expected values come from hand-worked
 * cases or from references computed apart from the class, ExactRotation and AbcByQuotients. Axis
 * and angle are mostly tested by turning them back into a matrix, because different pairs can
 * describe the same rotation. Random tests draw a new seed for each run and print it with a
 * failure, so that the case can be repeated.
 */
#include "foundation/Matrix44.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ThrownText.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using DataTypes::VectorN;
using VelkorTest::ThrownText;

namespace {

constexpr double kPi = 3.14159265358979323846;

Matrix44 Translation(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

// The other elements keep the zeros of the identity that a default matrix starts as.
Matrix44 Diagonal(float a, float b, float c, float d)
{
    Matrix44 m;
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    m(3, 3) = d;
    return m;
}

// Rotation about a unit axis, computed in double and rounded once per element.
Matrix44 ExactRotation(double x, double y, double z, double degrees)
{
    // The axis may have any length except zero, which would divide by zero and fill the matrix
    // with NaN; callers have to keep such axes out.
    const double l = std::sqrt(x * x + y * y + z * z);
    x /= l;
    y /= l;
    z /= l;
    const double t = degrees * kPi / 180.0;
    const double c = std::cos(t), s = std::sin(t), k = 1.0 - c;
    Matrix44 m;
    // The signs follow the convention that a matrix multiplies a column vector from the left. For
    // the axis (0, 0, 1) and 90 degrees, (1, 0) becomes 1 and (0, 1) becomes -1, which turns x
    // towards y. The fourth row and column stay those of the identity.
    m(0, 0) = static_cast<float>(c + x * x * k);
    m(0, 1) = static_cast<float>(x * y * k - z * s);
    m(0, 2) = static_cast<float>(x * z * k + y * s);
    m(1, 0) = static_cast<float>(y * x * k + z * s);
    m(1, 1) = static_cast<float>(c + y * y * k);
    m(1, 2) = static_cast<float>(y * z * k - x * s);
    m(2, 0) = static_cast<float>(z * x * k - y * s);
    m(2, 1) = static_cast<float>(z * y * k + x * s);
    m(2, 2) = static_cast<float>(c + z * z * k);
    return m;
}

// Rotates the identity by the axis and angle that GetAxisAngle reports.
Matrix44 RoundTrip(const Matrix44& m)
{
    // An axis with its angle and the opposite axis with the negated angle give the same matrix.
    // Comparing matrices accepts either answer, which a direct comparison of axis and angle would
    // not.
    Vector3 axis;
    float angle = 0;
    m.GetAxisAngle(&axis, &angle);
    Matrix44 r;
    r.RotateAxisAngle(axis, angle);
    return r;
}

// A tolerance of 0 demands equal values, which the tests use for parts that must stay untouched. A
// NaN component fails under any tolerance.
void ExpectVector(const Vector3& actual, const Vector3& expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

} // namespace

TEST(Matrix44Test, ConstructionAndElementAccess)
{
    const Matrix44 identity;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(identity(r, c), r == c ? 1.0f : 0.0f);

    // The four arguments are columns, not rows: the first one appears as 1, 2, 3 down column 0.
    // The last column is the translation, and the bottom row is filled with 0, 0, 0, 1.
    const Matrix44 m({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12});
    const float expected[4][4] = {{1, 4, 7, 10}, {2, 5, 8, 11}, {3, 6, 9, 12}, {0, 0, 0, 1}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(m(r, c), expected[r][c]) << r << "," << c;
    EXPECT_FLOAT_EQ(m.Trace3x3(), 15.0f);
    ExpectVector(m.GetTranslation(), {10, 11, 12}, 0);

    // The whole 4x4 matrix is transposed, so the translation moves to the bottom row and the zeros
    // of that row take its place.
    Matrix44 t = m;
    t.Transpose();
    EXPECT_EQ(t(3, 0), 10.0f);
    EXPECT_EQ(t(0, 3), 0.0f);
    EXPECT_EQ(t(1, 0), 4.0f);
}

TEST(Matrix44Test, IndexOutOfRangeThrowsForBothForms)
{
    Matrix44 m;
    const Matrix44& cm = m;
    // Row and column need a check each. In a flat array stored row by row, (0, 4) would be index 4
    // and quietly reach element (1, 0).
    for (auto [r, c] : std::vector<std::pair<int, int>>{{4, 0}, {0, -1}, {-1, 0}, {0, 4}}) {
        EXPECT_EQ(ThrownText([&] { m(r, c) = 5; }), "matrix index out of range");
        EXPECT_THROW((void)cm(r, c), std::out_of_range);
    }
    // The refused writes must not have changed any element.
    EXPECT_TRUE(m.Equals(Matrix44(), 0));
}

TEST(Matrix44Test, ProductAppliesLeftOperandFirst)
{
    const Matrix44 a = Translation(1, 0, 0);
    Matrix44 b;
    b.SetRotationDeg(Matrix44::Z, 90);

    // In a * b the shift acts first: the origin goes to (1, 0, 0) and is then turned to (0, 1, 0).
    // In b * a the turn leaves the origin where it is and the shift gives (1, 0, 0).
    ExpectVector((a * b) * Vector3(0, 0, 0), {0, 1, 0}, 1e-6f);
    ExpectVector((b * a) * Vector3(0, 0, 0), {1, 0, 0}, 1e-6f);

    // The product of two general poses maps a point as applying both in turn.
    Matrix44 p, q;
    p.SetRotationABCDeg(10, 20, 30);
    p.SetTranslation(5, -3, 8);
    q.SetRotationABCDeg(-40, 15, 70);
    q.SetTranslation(-2, 7, 1);
    const Vector3 point(3, -1, 4);
    // The order reads reversed on the two sides: p * q as a product means p first, which for
    // single points is q * (p * point).
    ExpectVector((p * q) * point, q * (p * point), 1e-4f);
}

TEST(Matrix44Test, VectorProducts)
{
    Matrix44 m;
    m.SetRotationDeg(Matrix44::X, 90);
    m.SetTranslation(1, 2, 3);
    // The quarter turn about X takes (0, 1, 0) to (0, 0, 1), and the translation (1, 2, 3) is
    // added afterwards, giving (1, 2, 4).
    ExpectVector(m * Vector3(0, 1, 0), {1, 2, 4}, 1e-5f);

    const VectorN h = m * VectorN{0, 1, 0, 1};
    ASSERT_EQ(h.size(), 4u);
    EXPECT_NEAR(h[0], 1, 1e-5);
    EXPECT_NEAR(h[1], 2, 1e-5);
    EXPECT_NEAR(h[2], 4, 1e-5);
    EXPECT_NEAR(h[3], 1, 1e-5);
    // Without the homogeneous 1 the translation does not take part.
    const VectorN d = m * VectorN{0, 1, 0, 0};
    // The same vector gave 4 above; without the shift of 3 in z, 1 is left.
    EXPECT_NEAR(d[2], 1, 1e-5);

    // Both a shorter and a longer vector than four elements must be refused; a length of 3 is not
    // completed with a homogeneous 1.
    const VectorN three{1, 2, 3};
    EXPECT_EQ(ThrownText([&] { (void)(m * three); }),
              "Matrix44: multiplication with VectorN of this length is not implemented");
    EXPECT_THROW((void)(m * VectorN(5)), std::length_error);
    EXPECT_EQ(three.size(), 3u);
}

TEST(Matrix44Test, SingleAxisRotations)
{
    Matrix44 m = Translation(4, 5, 6);
    m.SetRotationDeg(Matrix44::Z, 90);
    // The degree form converts with 3.141592, which leaves a small rest on the diagonal.
    EXPECT_NEAR(m(0, 0), 3.2679e-7, 1e-10);
    // 90 * 3.141592 / 180 is 1.570796, which is short of a quarter turn by about 3.268e-7, and the
    // cosine there is about that same number. The tolerance of 1e-10 pins the constant down: a
    // more exact pi would fail this check.
    EXPECT_NEAR(m(1, 1), 3.2679e-7, 1e-10);
    EXPECT_FLOAT_EQ(m(1, 0), 1.0f);
    EXPECT_FLOAT_EQ(m(0, 1), -1.0f);
    // Setting a rotation replaces the 3x3 part and has to keep the translation set before it.
    ExpectVector(m.GetTranslation(), {4, 5, 6}, 0);

    Matrix44 x, y;
    x.SetRotationRad(Matrix44::X, kPi / 2);
    ExpectVector(x * Vector3(0, 1, 0), {0, 0, 1}, 1e-6f);
    y.SetRotationRad(Matrix44::Y, kPi / 2);
    ExpectVector(y * Vector3(0, 0, 1), {1, 0, 0}, 1e-6f);

    Matrix44 unchanged = Translation(1, 2, 3);
    // An axis outside X, Y and Z leaves the matrix as it was, without an exception.
    unchanged.SetRotationDeg(static_cast<Matrix44::Axis>(3), 45);
    unchanged.SetRotationRad(static_cast<Matrix44::Axis>(-1), 1);
    EXPECT_TRUE(unchanged.Equals(Translation(1, 2, 3), 0));
}

TEST(Matrix44Test, ABCRoundTripOverGrid)
{
    for (double a = -180; a <= 180; a += 30) {
        // The range stops 0.2 degrees short of 90 on purpose. At 90 degrees A and C can no longer
        // be told apart, so the three angles would not come back singly; that case has its own
        // test.
        for (double b = -89.8; b <= 89.8; b += 29.9) {
            for (double c = -170; c <= 180; c += 35) {
                Matrix44 m = Translation(7, 8, 9);
                m.SetRotationABCDeg(a, b, c);
                float ra, rb, rc;
                m.GetABCDeg(&ra, &rb, &rc);
                SCOPED_TRACE(testing::Message() << "a=" << a << " b=" << b << " c=" << c);
                // +-180 are the same angle.
                EXPECT_NEAR(std::remainder(ra - a, 360.0), 0, 2e-3);
                // B needs no wrap at 360 degrees because it is reported between -90 and 90, unlike
                // A and C.
                EXPECT_NEAR(rb, b, 2e-3);
                EXPECT_NEAR(std::remainder(rc - c, 360.0), 0, 2e-3);
                ExpectVector(m.GetTranslation(), {7, 8, 9}, 0);
            }
        }
    }
    Matrix44 z;
    z.SetRotationABCDeg(90, 0, 0);
    // 6.1e-17 is the cosine of pi / 2 as a double gives it. The ABC form thus works with a
    // full-precision pi, whereas SetRotationDeg leaves about 3.3e-7 in the same place.
    EXPECT_NEAR(z(0, 0), 6.1e-17, 1e-18);
}

// GetABCDeg with the quotients by cos B written out, as the angles are defined.
void AbcByQuotients(const Matrix44& m, float* a, float* b, float* c)
{
    // For a rotation this sum is the square of cos B. Its root is not negative, which keeps B
    // between -90 and 90 degrees.
    const float sumSq = m(0, 0) * m(0, 0) + m(1, 0) * m(1, 0);
    const float B = static_cast<float>(std::atan2(static_cast<double>(-m(2, 0)), std::sqrt(static_cast<double>(sumSq))));
    float A = 0.0f;
    float C = 0.0f;
    // Within 0.001 rad of a quarter turn cos B is almost zero and the quotients below lose their
    // meaning. A stays 0 and C takes up the combined turn: C - A at +90 degrees and, in the next
    // branch, A + C at -90. A NaN in B fails both comparisons and so reaches the last branch,
    // where it spreads to A and C.
    if (std::fabs(static_cast<double>(B) - kPi / 2) < static_cast<double>(0.001f)) {
        C = static_cast<float>(std::atan2(static_cast<double>(m(0, 1)), static_cast<double>(m(1, 1))));
    } else if (std::fabs(static_cast<double>(B) + kPi / 2) < static_cast<double>(0.001f)) {
        C = static_cast<float>(-std::atan2(static_cast<double>(m(0, 1)), static_cast<double>(m(1, 1))));
    } else {
        // cos B is positive in this branch, so dividing both arguments by it does not change the
        // quadrant that atan2 picks, nor the angle apart from rounding, overflow and underflow.
        const float cB = static_cast<float>(std::cos(static_cast<double>(B)));
        A = static_cast<float>(std::atan2(static_cast<double>(m(1, 0) / cB), static_cast<double>(m(0, 0) / cB)));
        C = static_cast<float>(std::atan2(static_cast<double>(m(2, 1) / cB), static_cast<double>(m(2, 2) / cB)));
    }
    *a = static_cast<float>(A * 57.29577951308232);
    *b = static_cast<float>(B * 57.29577951308232);
    *c = static_cast<float>(C * 57.29577951308232);
}

// One float step above |v|.
double FloatStep(float v)
{
    // The absolute value makes the step point away from zero for negative numbers too; for 0 the
    // result is the smallest subnormal float, so the tolerance never becomes exactly zero there.
    const float a = std::fabs(v);
    return static_cast<double>(std::nextafter(a, std::numeric_limits<float>::infinity())) - a;
}

// Both NaN, or apart by no more than float rounding explains: the quotients'
// rounding turns an angle by up to 2^-24 rad, and the angle is rounded to
// float twice, in radians and in degrees.
testing::AssertionResult WithinFloatRounding(float ours, float reference)
{
    constexpr double degrees = 57.29577951308232;
    const float radians = static_cast<float>(reference / degrees);
    // Near 180 degrees the float step is 2^-22 in radians and 2^-16 in degrees, so the tolerance
    // is about 57.3 * 2.98e-7 + 1.53e-5 = 3.2e-5 degrees. Angles are not wrapped: 180 against -180
    // counts as a failure. If just one side is NaN, both conditions are false and the check fails
    // as well.
    const double tolerance = degrees * (0x1p-24 + FloatStep(radians)) + FloatStep(reference);
    if ((std::isnan(ours) && std::isnan(reference)) || std::fabs(static_cast<double>(ours) - reference) <= tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << ours << " against " << reference;
}

TEST(Matrix44Test, ABCMatchesTheQuotientDefinition)
{
    const unsigned int seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<double> tilt(-90.0, 90.0);
    std::uniform_real_distribution<float> element(-1.0f, 1.0f);
    std::vector<Matrix44> cases;
    // Each pass adds a proper rotation and a matrix of arbitrary elements, because the angles must
    // agree with the definition even where the columns are neither perpendicular nor of unit
    // length.
    for (int n = 0; n < 20000; ++n) {
        Matrix44 m;
        m.SetRotationABCDeg(angle(rng), tilt(rng), angle(rng));
        cases.push_back(m);
        Matrix44 any; // no rotation at all
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                any(r, c) = element(rng);
        cases.push_back(any);
    }
    // Elements whose quotients would overflow or fall below the normal range,
    // zeros, and NaN.
    for (const float extreme : {1e36f, -3e38f, 1e-40f, -2e-42f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        // The four slots are (0, 0), (1, 0), (2, 1) and (2, 2), exactly the elements that the
        // reference divides by cos B. The remaining elements keep the values of an ordinary
        // rotation.
        for (int slot = 0; slot < 4; ++slot) {
            Matrix44 m;
            m.SetRotationABCDeg(20, 60, -30);
            const int rows[4] = {0, 1, 2, 2};
            const int columns[4] = {0, 0, 1, 2};
            m(rows[slot], columns[slot]) = extreme;
            cases.push_back(m);
        }
    }
    for (const Matrix44& m : cases) {
        float a, b, c, ra, rb, rc;
        m.GetABCDeg(&a, &b, &c);
        AbcByQuotients(m, &ra, &rb, &rc);
        SCOPED_TRACE(testing::Message() << "seed " << seed << "\n" << m.ToString());
        // Assertions stop at the first bad matrix; with more than 40,000 cases, expectations could
        // flood the output.
        ASSERT_TRUE(WithinFloatRounding(a, ra));
        ASSERT_TRUE(WithinFloatRounding(b, rb));
        ASSERT_TRUE(WithinFloatRounding(c, rc));
    }
}

TEST(Matrix44Test, ABCAtGimbalLock)
{
    // At B = +90 only the difference C - A can be recovered: 50 - 30 = 20 and 10 + 40 = 50. At B =
    // -90 it is the sum: 30 + 50 = 80 and -40 + 10 = -30. A has to be reported as exactly 0, so
    // that C alone carries the rest.
    struct Case {
        double a, b, c;
        float expectedC;
    };
    for (const Case& k : {Case{30, 90, 50, 20}, Case{-40, 90, 10, 50}, Case{30, -90, 50, 80},
                          Case{-40, -90, 10, -30}}) {
        Matrix44 m;
        m.SetRotationABCDeg(k.a, k.b, k.c);
        float a, b, c;
        m.GetABCDeg(&a, &b, &c);
        SCOPED_TRACE(testing::Message() << "b=" << k.b << " a=" << k.a << " c=" << k.c);
        EXPECT_EQ(a, 0.0f);
        EXPECT_NEAR(b, k.b, 1e-4);
        EXPECT_NEAR(c, k.expectedC, 1e-3);
    }
}

TEST(Matrix44Test, Inverse)
{
    EXPECT_TRUE(Matrix44().Inverse().Equals(Matrix44(), 0));

    // A general pose, and one whose largest elements lie off the diagonal, so that
    // the pivot search has to exchange rows and columns.
    Matrix44 general;
    general.SetRotationABCDeg(35, -20, 110);
    general.SetTranslation(12, -4.5f, 30);
    Matrix44 permuted({0, 0, 2}, {3, 0, 0}, {0, 0.5f, 0}, {1, 2, 3});
    for (const Matrix44& m : {general, permuted}) {
        // The product is checked from both sides, since with rounding a good result on one side
        // does not prove the other.
        const Matrix44 inverse = m.Inverse();
        EXPECT_TRUE((m * inverse).Equals(Matrix44(), 1e-5f)) << (m * inverse).ToString();
        EXPECT_TRUE((inverse * m).Equals(Matrix44(), 1e-5f)) << (inverse * m).ToString();
    }

    Matrix44 zero = Diagonal(0, 0, 0, 0);
    EXPECT_EQ(ThrownText([&] { (void)zero.Inverse(); }), "Matrix inversion: determinant is zero");
    // The determinant here is about 1e-12, not exactly zero, and is still refused. The matrix with
    // 0.003 on its diagonal, about 2.7e-8, must be inverted, so the limit for zero has to lie
    // between the two.
    EXPECT_THROW((void)Diagonal(0.0001f, 0.0001f, 0.0001f, 1).Inverse(), std::runtime_error);

    const Matrix44 small = Diagonal(0.003f, 0.003f, 0.003f, 1).Inverse();
    EXPECT_NEAR(small(0, 0), 1 / 0.003, 1e-2);
    EXPECT_NEAR(small(2, 2), 1 / 0.003, 1e-2);
    EXPECT_EQ(small(3, 3), 1.0f);
}

// A NaN or infinite element anywhere has no inverse (an infinite pivot used to
// give diag(0, 1, 1, 1) for the identity with an infinite first element).
TEST(Matrix44Test, InverseRefusesNonFiniteMatrices)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float bad : {inf, -inf, nan}) {
        // Runs through all 16 elements, the translation and the bottom row included: 7 is row 1,
        // column 3. The matrix is otherwise an invertible rotation, so the bad element alone
        // causes the refusal.
        for (int element = 0; element < 16; ++element) {
            Matrix44 m;
            m.SetRotationABCDeg(10, 20, 30);
            m(element / 4, element % 4) = bad;
            EXPECT_EQ(ThrownText([&] { (void)m.Inverse(); }), "Matrix inversion: determinant is zero")
                << bad << " at " << element;
        }
    }
}

TEST(Matrix44Test, AxisAngleOfANonFiniteMatrixIsNaN)
{
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // The nine elements are those of the 3x3 part, from which axis and angle are taken.
        for (int element = 0; element < 9; ++element) {
            Matrix44 m;
            m(element / 3, element % 3) = bad;
            // Axis and angle start with ordinary numbers, so the NaN checks prove that both
            // outputs were written.
            Vector3 axis(1, 2, 3);
            float angle = 0.0f;
            m.GetAxisAngle(&axis, &angle);
            EXPECT_TRUE(std::isnan(angle)) << bad << " at " << element << ": " << angle;
            EXPECT_TRUE(std::isnan(axis.x) && std::isnan(axis.y) && std::isnan(axis.z));
        }
    }
}

TEST(Matrix44Test, RotateAxisAngle)
{
    Matrix44 m = Translation(1, 2, 3);
    // The axis is five units long and still gives a plain 90 degree turn. The point (1, 0, 0)
    // becomes (0, 1, 0) and then gets (1, 2, 3) added, so the translation itself is not turned;
    // otherwise the result would be (-2, 2, 3).
    m.RotateAxisAngle({0, 0, 5}, 90);
    ExpectVector(m * Vector3(1, 0, 0), {1, 3, 3}, 1e-5f);

    // The rotation acts about the outer axis after the existing one.
    Matrix44 r;
    r.SetRotationDeg(Matrix44::X, 90);
    r.RotateAxisAngle({0, 0, 1}, 90);
    // The A angle turns about Z and the C angle about X, with C acting first, so A = 90 and C = 90
    // describe the same two steps.
    Matrix44 expected;
    expected.SetRotationABCDeg(90, 0, 90);
    EXPECT_TRUE(r.Equals(expected, 1e-6f));

    Matrix44 unchanged = Translation(1, 2, 3);
    // An angle this small returns before the axis is looked at, so even a zero axis is accepted.
    // With 1 degree the same axis throws, and the matrix must be unchanged after that too.
    unchanged.RotateAxisAngle({0, 0, 0}, 0.00005f);
    EXPECT_TRUE(unchanged.Equals(Translation(1, 2, 3), 0));
    EXPECT_EQ(ThrownText([&] { unchanged.RotateAxisAngle({0, 0, 0}, 1); }), "rotation axis vector has 0 length");
    EXPECT_THROW(unchanged.RotateAxisAngle({0, 0, 0}, 1), std::invalid_argument);
    EXPECT_TRUE(unchanged.Equals(Translation(1, 2, 3), 0));
}

TEST(Matrix44Test, AxisAngleOfSimpleRotations)
{
    Vector3 axis;
    float angle = -1;
    // No rotation has no particular axis, so the angle alone is checked here. It starts at -1 to
    // show that it was written.
    Matrix44().GetAxisAngle(&axis, &angle);
    EXPECT_EQ(angle, 0.0f);

    Matrix44 z;
    z.RotateAxisAngle({0, 0, 1}, 30);
    z.GetAxisAngle(&axis, &angle);
    ExpectVector(axis, {0, 0, 1}, 1e-6f);
    EXPECT_NEAR(angle, 30, 1e-4);

    // A half turn keeps the signs of its axis (up to the direction along it).
    const Matrix44 half = ExactRotation(1, -1, 0, 180);
    half.GetAxisAngle(&axis, &angle);
    EXPECT_NEAR(angle, 180, 1e-3);
    // At 180 degrees an axis and its opposite describe the same turn. Hence x is compared by size,
    // and the next check demands opposite signs of x and y whichever direction was chosen.
    EXPECT_NEAR(std::fabs(axis.x), 0.70710678, 1e-5);
    EXPECT_NEAR(axis.x, -axis.y, 1e-5);
    EXPECT_NEAR(axis.z, 0, 1e-5);
}

TEST(Matrix44Test, AxisAngleRoundTripsHalfTurnsAndGeneralAngles)
{
    const std::vector<Vector3> axes = {{1, 0, 0}, {0, 1, 1}, {1, -1, 0}, {-1, 0.5f, 0.2f}, {0, 0, -1},
                                       {0.3f, -0.8f, 0.5f}};
    const std::vector<double> angles = {180, 0.01, 1, 30, 90, 135, 160, 170, -45, -170};
    for (const Vector3& a : axes) {
        for (double degrees : angles) {
            SCOPED_TRACE(testing::Message() << "axis " << a.ToString() << " angle " << degrees);
            // Both through RotateAxisAngle and through an exactly rounded matrix.
            Matrix44 built;
            // This matrix comes from the class itself, so a fault shared by RotateAxisAngle and
            // GetAxisAngle might cancel out. The one from ExactRotation closes that gap, as it is
            // computed without either of them.
            built.RotateAxisAngle(a, static_cast<float>(degrees));
            const Matrix44 exact = ExactRotation(a.x, a.y, a.z, degrees);
            EXPECT_TRUE(RoundTrip(built).Equals(built, 1e-5f)) << RoundTrip(built).ToString();
            EXPECT_TRUE(RoundTrip(exact).Equals(exact, 1e-5f)) << RoundTrip(exact).ToString();
        }
    }
}

TEST(Matrix44Test, AxisAngleRoundTripsCloseToHalfTurn)
{
    const std::vector<Vector3> axes = {{1, 0, 0}, {0, 0, 1}, {0, 1, 1},          {1, -1, 0},
                                       {-1, 0.5f, 0.2f}, {0.001f, 0, 1}, {0.3f, -0.8f, 0.5f}};
    for (const Vector3& a : axes) {
        // Close to a half turn the differences of mirrored elements, 2 * sin(angle) times an axis
        // component, shrink towards zero: the sine is about 1.7e-3 at 179.9 degrees and 1.7e-7 at
        // the last value, which is near the float step around 1. An axis read from these
        // differences alone would be mostly rounding error.
        for (double degrees : {171.0, 175.0, 179.0, 179.9, 179.999, 180.0 - 1e-5}) {
            SCOPED_TRACE(testing::Message() << "axis " << a.ToString() << " angle " << degrees);
            const Matrix44 exact = ExactRotation(a.x, a.y, a.z, degrees);
            EXPECT_TRUE(RoundTrip(exact).Equals(exact, 1e-5f)) << RoundTrip(exact).ToString();

            // The axis keeps its direction where the angle still tells it apart.
            Vector3 axis;
            float angle;
            exact.GetAxisAngle(&axis, &angle);
            // The result is dereferenced without a check, so an axis added to the list must not
            // have zero length.
            const Vector3 unit = *a.Normalized();
            // Beyond this angle the sign of the axis may be lost in rounding. The opposite axis
            // then gives nearly the same matrix, which the round trip above accepts.
            if (degrees <= 179.9) {
                EXPECT_GT(Vector3::Dot(axis, unit), 0.9999f);
            }
        }
    }
}

TEST(Matrix44Test, AxisAngleRandomRoundTrip)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Angles from 0 to 180 cover every rotation, since a larger one equals a smaller one about the
    // opposite axis.
    std::uniform_real_distribution<double> component(-1, 1), degrees(0, 180);
    for (int i = 0; i < 2000; ++i) {
        double x = component(random), y = component(random), z = component(random);
        // Drops axes shorter than 0.1 before ExactRotation divides by their length. Skipped draws
        // are not replaced, so slightly fewer than 2000 cases are run.
        if (x * x + y * y + z * z < 0.01)
            continue;
        const double d = degrees(random);
        const Matrix44 m = ExactRotation(x, y, z, d);
        ASSERT_TRUE(RoundTrip(m).Equals(m, 1e-5f)) << "axis " << x << " " << y << " " << z << " angle " << d;
    }
}

TEST(Matrix44Test, Normalize)
{
    Matrix44 m({2, 0, 0}, {0, 0, -3}, {0, 0.5f, 0}, {4, 5, 6});
    m.Normalize();
    // Each column is divided by its own length, so signs survive: (0, 0, -3) becomes (0, 0, -1).
    // The translation column is not scaled.
    Matrix44 expected({1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {4, 5, 6});
    EXPECT_TRUE(m.Equals(expected, 1e-7f));

    // The second column has a length of 0.00005 and already counts as zero. As the first column
    // would have been scaled from 2 to 1, the exact comparison at the end shows that no column is
    // changed before all of them have been accepted.
    const Matrix44 withZero({2, 0, 0}, {0, 0.00005f, 0}, {0, 0, 3}, {1, 1, 1});
    Matrix44 copy = withZero;
    EXPECT_EQ(ThrownText([&] { copy.Normalize(); }), "Tried to normalize matrix with zero column");
    EXPECT_TRUE(copy.Equals(withZero, 0));
}

TEST(Matrix44Test, SolveLinear2)
{
    // The solver looks for x and y with a * x + b * y = c, where a, b and c are the first three
    // columns. For example, (0, 1, 2) * 2 + (1, 1, 1) * 3 gives (3, 5, 7). There are three rows
    // for two unknowns, so rows that contradict each other make the system unsolvable.
    struct Case {
        const char* name;
        Vector3 a, b, c;
        bool solvable;
        Vector3 expected;
    };
    // If one column is zero its unknown is free and is reported as 0, provided that the rows agree
    // on the other one: (2, 4, 0) * 0.5 gives (1, 2, 0), while (1, 1, 0) cannot give (1, 2, 0).
    // Elements of 0.00005 are too small to serve as a pivot.
    const std::vector<Case> cases = {
        {"unit columns", {1, 0, 0}, {0, 1, 0}, {2, 3, 0}, true, {2, 3, 0}},
        {"a and b zero", {0, 0, 0}, {0, 0, 0}, {1, 2, 3}, false, {0, 0, 0}},
        {"a zero, rows disagree", {0, 0, 0}, {1, 1, 0}, {1, 2, 0}, false, {0, 0, 0}},
        {"a zero, rows agree", {0, 0, 0}, {2, 4, 0}, {1, 2, 0}, true, {0, 0.5f, 0}},
        {"b zero", {0, 2, 0}, {0, 0, 0}, {0, 6, 0}, true, {3, 0, 0}},
        {"general, pivot in row 1", {0, 1, 2}, {1, 1, 1}, {3, 5, 7}, true, {2, 3, 0}},
        {"general, three rows", {1, 2, 3}, {2, -1, 1}, {7, 1, 8}, true, {1.8f, 2.6f, 0}},
        {"no pivot for x", {0.00005f, 0.00005f, 0.00005f}, {0.00005f, 0, 0}, {1, 1, 1}, false, {0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The fourth column takes no part in the system; its nines would disturb the result if it
        // were read.
        Matrix44 m(k.a, k.b, k.c, {9, 9, 9});
        // Starts away from zero, so the unsolvable cases show that the result is set to zero on
        // failure and not left as it was.
        Vector3 result(7, 7, 7);
        EXPECT_EQ(m.SolveLinear2(result), k.solvable);
        ExpectVector(result, k.expected, 1e-5f);
    }
}

TEST(Matrix44Test, EqualsRefusesNonFiniteValues)
{
    Matrix44 a, b;
    // A tolerance of 0 still accepts equal elements, so the limit itself is included. Other tests
    // use this as an exact comparison.
    EXPECT_TRUE(a.Equals(b, 0));
    b(1, 2) = 0.001f;
    EXPECT_FALSE(a.Equals(b, 0.0005f));
    EXPECT_TRUE(a.Equals(b, 0.0011f));

    const float inf = std::numeric_limits<float>::infinity();
    Matrix44 nan;
    nan(2, 1) = std::numeric_limits<float>::quiet_NaN();
    // With an infinite tolerance a plain test for a difference above the limit would let a NaN
    // pass, as comparisons with NaN are false. The refusal has to hold with the NaN on either
    // side.
    EXPECT_FALSE(nan.Equals(a, inf));
    EXPECT_FALSE(a.Equals(nan, inf));
    Matrix44 infinite;
    infinite(0, 0) = inf;
    // Even compared with itself an infinite matrix is not equal: infinity minus infinity is NaN.
    EXPECT_FALSE(infinite.Equals(infinite, inf));
}

TEST(Matrix44Test, ToString)
{
    EXPECT_EQ(Matrix44().ToString(), "( 1.000 0.000 0.000 0.000 )\n"
                                     "( 0.000 1.000 0.000 0.000 )\n"
                                     "( 0.000 0.000 1.000 0.000 )\n"
                                     "( 0.000 0.000 0.000 1.000 )\n");
    Matrix44 m = Translation(-0.0004f, 1234.5678f, 0);
    const std::string text = m.ToString();
    // -0.0004 rounds to zero at three decimals but keeps its minus sign in the text.
    EXPECT_EQ(text.substr(0, text.find('\n')), "( 1.000 0.000 0.000 -0.000 )");
    EXPECT_NE(text.find("1234.568 )"), std::string::npos);
}
