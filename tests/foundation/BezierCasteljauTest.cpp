/*
 * Exercises the Bezier curve class: evaluating points, measuring length, stepping along the curve
 * and refusing bad input. Most expectations come from shapes with results known by hand, chiefly a
 * straight line of length 10 on which x is 10t. The chord length is instead compared bit for bit
 * with a polyline rebuilt from the class's own interpolation.
 */
#include "foundation/BezierCasteljau.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using DataTypes::BezierCasteljau;
using DataTypes::Vector3;
using DataTypes::VectorN;

namespace {

BezierCasteljau Line()
{
    BezierCasteljau curve(3);
    curve.AddStartPoint(Vector3(0, 0, 0));
    curve.AddStartPoint(Vector3(10, 0, 0));
    return curve;
}

// The size is asserted first because the lines after it index three values; a failed assertion
// leaves this helper only, and the calling test goes on.
void ExpectPoint(const VectorN& p, float x, float y, float z)
{
    ASSERT_EQ(p.size(), 3u);
    EXPECT_NEAR(p[0], x, 1e-5);
    EXPECT_NEAR(p[1], y, 1e-5);
    EXPECT_NEAR(p[2], z, 1e-5);
}

} // namespace

TEST(BezierCasteljauTest, InterpolatesAndExtrapolates)
{
    const BezierCasteljau line = Line();
    // Parameters outside 0 to 1 are not clamped but continue the line: 1.5 gives 15 and -0.5 gives
    // -5.
    const struct {
        float t, x;
    } cases[] = {{0.0f, 0.0f}, {0.5f, 5.0f}, {1.0f, 10.0f}, {1.5f, 15.0f}, {-0.5f, -5.0f}};
    for (const auto& c : cases) {
        // Starts at -1 so that the expected zeros prove that y and z were really written.
        float out[3] = {-1, -1, -1};
        line.Interpolate(c.t, out);
        EXPECT_FLOAT_EQ(out[0], c.x) << c.t;
        EXPECT_FLOAT_EQ(out[1], 0.0f);
        EXPECT_FLOAT_EQ(out[2], 0.0f);
    }

    // At 0.5 the first blend gives (0.5, 1) and (1.5, 1), the second (1, 1). The curve thus passes
    // below its middle control point (1, 2).
    BezierCasteljau arc(2);
    arc.AddStartPoint(VectorN{0, 0});
    arc.AddStartPoint(VectorN{1, 2});
    arc.AddStartPoint(VectorN{2, 0});
    float out[2];
    arc.Interpolate(0.5f, out);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);

    // Raw values and single values fill the point; the rest of a single value is 0.
    BezierCasteljau joints(9);
    const float raw[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A bare pointer carries no length, so the array must hold as many values as the curve has
    // dimensions, here 9.
    joints.AddStartPoint(raw);
    joints.AddStartPoint(3.0f);
    float joint[9];
    joints.Interpolate(1.0f, joint);
    EXPECT_FLOAT_EQ(joint[0], 3.0f);
    for (int d = 1; d < 9; ++d)
        EXPECT_FLOAT_EQ(joint[d], 0.0f) << d;
    // Parameter 0 returns the first point and 1 the last, so the two calls read back what each
    // overload stored.
    joints.Interpolate(0.0f, joint);
    EXPECT_FLOAT_EQ(joint[8], 9.0f);
}

TEST(BezierCasteljauTest, LongCurvesInterpolateLikeShortOnes)
{
    // Evenly spaced control points 0, 1, ..., n-1 give the line (n-1)·t, for
    // curves whose scratch row is on the stack and for longer ones.
    for (const int points : {2, 4, 8, 9, 25}) {
        BezierCasteljau curve(1);
        for (int k = 0; k < points; ++k)
            curve.AddStartPoint(static_cast<float>(k));
        // With 25 points at t = 0.3 the expected value is 24 * 0.3 = 7.2.
        for (const float t : {0.0f, 0.3f, 1.0f}) {
            float out = -1.0f;
            curve.Interpolate(t, &out);
            EXPECT_NEAR(out, t * static_cast<float>(points - 1), 1e-5f) << points << " points at " << t;
        }
    }
}

TEST(BezierCasteljauTest, MeasuresLengthOverAllDimensions)
{
    const BezierCasteljau line = Line();
    EXPECT_FLOAT_EQ(line.GetLength3D(4), 10.0f);
    EXPECT_FLOAT_EQ(line.GetLength3D(1), 10.0f);
    // Zero and negative arguments give a length of 0 instead of an exception.
    EXPECT_EQ(line.GetLength3D(0), 0.0f);
    EXPECT_EQ(line.GetLength3D(-3), 0.0f);

    // The points differ in the fourth value only; a length taken over three values would be 0
    // instead of 2.
    BezierCasteljau fourD(4);
    fourD.AddStartPoint(VectorN{0, 0, 0, 0});
    fourD.AddStartPoint(VectorN{0, 0, 0, 2});
    EXPECT_FLOAT_EQ(fourD.GetLength3D(8), 2.0f);
}

TEST(BezierCasteljauTest, ChordLengthToEndIsThePolylineThroughItsPoints)
{
    // The polyline through the points Interpolate gives, to the last bit,
    // for the blends' curves (unrolled) and for curves with scratch on the heap.
    const auto curveOf = [](int dimension, int points) {
        BezierCasteljau curve(dimension);
        std::vector<float> values(static_cast<std::size_t>(dimension));
        for (int k = 0; k < points; ++k) {
            // The remainder scatters the values between -5 and 32.4 without a random source, so
            // every run sees the same curves. Point 1 has 14 * 1.7 - 5 = 18.8 as its first value.
            for (int d = 0; d < dimension; ++d)
                values[static_cast<std::size_t>(d)] = static_cast<float>((k * 37 + d * 11) % 23) * 1.7f - 5.0f;
            curve.AddStartPoint(values.data());
        }
        return curve;
    };
    const auto polyline = [](const BezierCasteljau& curve, double u, int chords) {
        const auto dimension = static_cast<std::size_t>(curve.GetDimension());
        std::vector<float> a(dimension);
        std::vector<float> b(dimension);
        curve.Interpolate(static_cast<float>(u), a.data());
        double length = 0.0;
        for (int i = 1; i <= chords; ++i) {
            // The parameter is computed in double and narrowed only for the call, and the
            // differences below are taken in double as well. The comparison is exact, so another
            // order of operations or another precision here could fail the test by a last bit.
            curve.Interpolate(static_cast<float>(u + (1.0 - u) * i / chords), b.data());
            double squared = 0.0;
            for (std::size_t d = 0; d < dimension; ++d)
                squared += (static_cast<double>(b[d]) - a[d]) * (static_cast<double>(b[d]) - a[d]);
            length += std::sqrt(squared);
            a.swap(b);
        }
        return length;
    };
    const struct {
        int dimension;
        int points;
    } shapes[] = {{3, 3}, {3, 4}, {9, 3}, {2, 5}, {3, 12}, {12, 3}};
    for (const auto& shape : shapes) {
        const BezierCasteljau curve = curveOf(shape.dimension, shape.points);
        for (const double u : {0.0, 0.37, 0.9999, 1.0}) {
            for (const int chords : {1, 16}) {
                EXPECT_EQ(curve.ChordLengthToEnd(u, chords), polyline(curve, u, chords))
                    << shape.dimension << " dimensions, " << shape.points << " points, from " << u;
            }
        }
        // From u = 1 all chords start and end at the same point, and with no chords there is
        // nothing to add, so both lengths are exactly 0.
        EXPECT_EQ(curve.ChordLengthToEnd(1.0, 16), 0.0);
        EXPECT_EQ(curve.ChordLengthToEnd(0.5, 0), 0.0);
    }
    EXPECT_THROW(BezierCasteljau(3).ChordLengthToEnd(0.0, 4), std::invalid_argument);
}

TEST(BezierCasteljauTest, ProceedsAlongTheCurve)
{
    const BezierCasteljau line = Line();

    double t = 0.0;
    // The parameter is both input and output. A distance of 2.5 ends at 0.25, between the
    // multiples of the step 0.1, so the step does not limit where a walk can end.
    ExpectPoint(line.ProceedCart(&t, 2.5, 0.1), 2.5f, 0, 0);
    EXPECT_DOUBLE_EQ(t, 0.25);

    // A start beyond the end returns the end point but leaves the parameter at 1.5; code that
    // waits for exactly 1 would miss this case.
    t = 1.5;
    ExpectPoint(line.ProceedCart(&t, 2.5, 0.1), 10, 0, 0);
    EXPECT_EQ(t, 1.5);

    // Only 0.04 * 10 = 0.4 of the line remains, less than the distance asked for, so the walk ends
    // on the last point and sets the parameter to exactly 1.
    t = 0.96;
    ExpectPoint(line.ProceedCart(&t, 2.5, 0.1), 10, 0, 0);
    EXPECT_EQ(t, 1.0);

    // A distance of zero or less moves half a step back.
    t = 0.5;
    ExpectPoint(line.ProceedCart(&t, 0.0, 0.1), 4.5f, 0, 0);
    EXPECT_DOUBLE_EQ(t, 0.45);
}

TEST(BezierCasteljauTest, RefusesSteppingThatCannotAdvance)
{
    const BezierCasteljau line = Line();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A step of 1e-300 is positive, yet 0.5 + 1e-300 is still 0.5 in double, so a walk would never
    // move. Starting from minus infinity has the same effect, and an infinite distance could never
    // be covered. A step of zero is refused even with a negative distance, which needs no walk
    // forward.
    const struct {
        double t, distance, step;
    } cases[] = {
        {0.0, 2.5, 0.0},  {0.0, 2.5, -0.1}, {0.0, 2.5, nan},  {0.0, -1.0, 0.0},
        {0.5, 2.5, 1e-300}, {-std::numeric_limits<double>::infinity(), 2.5, 0.1}, {nan, 2.5, 0.1},
        {0.0, 2.5, std::numeric_limits<double>::infinity()}, {0.0, 2.5, -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        // The call writes through the pointer, so it gets a copy and the table stays constant.
        double t = c.t;
        EXPECT_THROW(line.ProceedCart(&t, c.distance, c.step), std::invalid_argument)
            << c.t << " " << c.distance << " " << c.step;
    }
}

TEST(BezierCasteljauTest, RefusesWrongInput)
{
    EXPECT_THROW(BezierCasteljau(0), std::invalid_argument);
    EXPECT_THROW(BezierCasteljau(-1), std::invalid_argument);

    BezierCasteljau single(3);
    single.AddStartPoint(Vector3(1, 2, 3));
    float out[3];
    double t = 0.0;
    // One point is too few for each of these calls, and the last entry shows the same for a curve
    // without points. All must report the same text, which callers of the arc length see too.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { single.Interpolate(0.5f, out); },
             [&] { single.GetLength3D(4); },
             [&] { single.ProceedCart(&t, 1.0, 0.1); },
             [&] { single.Test(); },
             [&] { BezierCasteljau(3).GetLength3D(4); },
         }) {
        // Caught by hand because the message is checked as well. ADD_FAILURE records the missing
        // exception and lets the loop go on to the next call.
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "BezierCasteljau: not enough points to interpolate");
        }
    }

    BezierCasteljau joints(9);
    joints.AddStartPoint(VectorN(9, 1.0f));
    // One value too few and one too many are both refused, and so is a three-value vector on a
    // curve of nine dimensions.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { joints.AddStartPoint(Vector3(1, 2, 3)); },
             [&] { joints.AddStartPoint(VectorN(8)); },
             [&] { joints.AddStartPoint(VectorN(10)); },
         }) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Bezier: wrong dimension!");
        }
        // A refused point must leave the curve as it was, so the count stays at 1 after each
        // attempt.
        EXPECT_EQ(joints.GetNumberOfPoints(), 1u);
    }
}

TEST(BezierCasteljauTest, TestPrintsAtMostThreeValues)
{
    BezierCasteljau curve(2);
    curve.AddStartPoint(VectorN{1, 2});
    curve.AddStartPoint(VectorN{3, 4});
    // Capturing has to start before the call and is ended by fetching the text, which also gives
    // standard output back to later tests.
    VelkorTest::CaptureStdout();
    curve.Test();
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the very beginning, so this tests the
    // prefix. It stops before the first computed point, whose printed digits are left open.
    EXPECT_EQ(out.rfind("\n Bezier: 2 points, 2 dim\n    Point 0: 1 2\n    Point 1: 3 4\nt: 0.02 -> ", 0), 0u) << out;
    // The listing must end its walk at parameter 1 on the last control point, followed by an empty
    // line.
    EXPECT_NE(out.find("t: 1 -> 3 4\n\n"), std::string::npos) << out;
}
