/*
 * Checks the arc length of Bezier curves and its inverse against an independent reference, a sum
 * of very short chords computed in double. One helper builds a curve from plain numbers, the other
 * evaluates it from its control values alone, so an error in the measured class cannot hide in the
 * reference. Further tests cover walking along a curve by a distance, input that is refused, and
 * searches that start from a remembered place.
 */
#include "foundation/BezierArcLength.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/ThrownText.h"

using DataTypes::BezierArcLength;
using DataTypes::BezierCasteljau;
using DataTypes::VectorN;

namespace {

// Each point needs as many values as the dimension says, since a curve refuses points of another
// size.
BezierCasteljau Curve(int dimension, const std::vector<std::vector<float>>& points)
{
    BezierCasteljau curve(dimension);
    for (const auto& point : points)
        curve.AddStartPoint(VectorN(point));
    return curve;
}

// The count also serves as the scale of the test's indices: entry k of the reference belongs to u
// = k / 100000, so 25000 stands for u = 0.25.
constexpr int CHORDS = 100000;

// Length from 0 to each u = k / CHORDS by chords in double: the reference.
std::vector<double> ChordLengths(const BezierCasteljau& curve)
{
    // The curve needs at least one point here: with none, n - 1 would wrap around to a huge level.
    const auto dimension = static_cast<std::size_t>(curve.GetDimension());
    const std::vector<float>& values = curve.GetControlValues();
    const std::size_t n = curve.GetNumberOfPoints();
    std::vector<double> row(n);
    const auto point = [&](double t, std::vector<double>& out) {
        for (std::size_t d = 0; d < dimension; ++d) {
            // The control values lie point after point, so value d of point i is at i * dimension
            // + d.
            for (std::size_t i = 0; i < n; ++i)
                row[i] = values[i * dimension + d];
            // Each level blends neighbours in place and shortens the row by one until row[0] is
            // the point. Going upwards is essential, as row[i + 1] must still hold the previous
            // level's value. For 0, 10, 0 at t = 0.5 the row becomes 5, 5 and then 5.
            for (std::size_t level = n - 1; level >= 1; --level)
                for (std::size_t i = 0; i < level; ++i)
                    row[i] += (row[i + 1] - row[i]) * t;
            out[d] = row[0];
        }
    };
    std::vector<double> previous(dimension);
    std::vector<double> current(dimension);
    point(0.0, previous);
    // The leading 0 belongs to u = 0 and keeps index and parameter aligned, giving CHORDS + 1
    // entries.
    std::vector<double> lengths{0.0};
    for (int k = 1; k <= CHORDS; ++k) {
        point(static_cast<double>(k) / CHORDS, current);
        double squares = 0.0;
        for (std::size_t d = 0; d < dimension; ++d)
            squares += (current[d] - previous[d]) * (current[d] - previous[d]);
        lengths.push_back(lengths.back() + std::sqrt(squares));
        previous.swap(current);
    }
    return lengths;
}

} // namespace

TEST(BezierArcLengthTest, LengthAndItsInverseMatchTheCurve)
{
    const struct {
        const char* name;
        BezierCasteljau curve;
    } cases[] = {
        {"straight line", Curve(3, {{0, 0, 0}, {10, 0, 0}})},
        {"turning back on itself", Curve(1, {{0}, {10}, {0}})},
        {"right-angle corner", Curve(3, {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}})},
        {"cubic next to an arc", Curve(3, {{1000, 0, 500}, {1030, 0, 500}, {1060, 30, 500}, {1060, 60, 510}})},
        // Stops at u = 2/3 and turns back.
        {"joints, a kink off the middle", Curve(9, {{20, 0, 0, 0, 0, 0, 0, 0, 0}, {30, 5, 0, 0, 0, 0, 0, 0, 0},
                                                    {25, 2.5f, 0, 0, 0, 0, 0, 0, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BezierArcLength arc(c.curve);
        const std::vector<double> reference = ChordLengths(c.curve);
        const double total = reference.back();
        EXPECT_NEAR(arc.GetLength(), total, 1e-6 * total);
        // 66667 lies just behind the turn at u = 2/3 and 50000 exactly on the turn at u = 0.5,
        // where the speed is zero and the inverse is hardest to find.
        for (const int k : {0, 10000, 25000, 50000, 61000, 66667, 75000, 99900, CHORDS}) {
            const double u = static_cast<double>(k) / CHORDS;
            SCOPED_TRACE(u);
            const double length = arc.LengthAt(u);
            EXPECT_NEAR(length, reference[static_cast<std::size_t>(k)], 1e-6 * total);
            // The inverse gets the length just computed, not the reference, so its much tighter
            // bound is free of the chords' own error.
            EXPECT_NEAR(arc.ParameterAt(length), u, 1e-9);
        }
        // Bounds the number of pieces, so that accuracy at a kink is not bought with an ever finer
        // division.
        EXPECT_LT(arc.GetPieceCount(), 200u);
    }
    // The turn back at u = 0.5 (the point 5): 6.25 at u = 0.75 (the point 3.75).
    const BezierArcLength back(Curve(1, {{0}, {10}, {0}}));
    // The point is 20u(1 - u), so the way out adds 5 and the way back 5 - 3.75 = 1.25. Length
    // keeps growing although the point returns.
    EXPECT_NEAR(back.LengthAt(0.75), 6.25, 1e-9);
    EXPECT_NEAR(back.ParameterAt(6.25), 0.75, 1e-9);
}

TEST(BezierArcLengthTest, AdvanceStopsAtTheEndAndNeverGoesBack)
{
    const BezierArcLength line(Curve(3, {{0, 0, 0}, {10, 0, 0}}));
    // The line is 10 long at constant speed, so a distance of 2.5 adds 0.25 to the parameter.
    EXPECT_NEAR(line.Advance(0.25, 2.5), 0.5, 1e-12);
    EXPECT_EQ(line.Advance(0.25, 0.0), 0.25);
    EXPECT_EQ(line.Advance(0.25, -3.0), 0.25);
    // The walk would reach 1.4 but ends at exactly 1.0; a start beyond the end is likewise brought
    // back to 1.0.
    EXPECT_EQ(line.Advance(0.9, 5.0), 1.0);
    EXPECT_EQ(line.Advance(1.5, 1.0), 1.0);
    EXPECT_EQ(line.ParameterAt(-1.0), 0.0);
    // A NaN length answers with the end rather than NaN, so the result stays a usable parameter.
    EXPECT_EQ(line.ParameterAt(std::numeric_limits<double>::quiet_NaN()), 1.0);

    // A curve that does not move: every walk ends at once.
    const BezierArcLength still(Curve(3, {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}}));
    EXPECT_EQ(still.GetLength(), 0.0);
    EXPECT_EQ(still.Advance(0.0, 1e-9), 1.0);
}

TEST(BezierArcLengthTest, CurvesThatCannotBeMeasuredAreRefused)
{
    EXPECT_EQ(VelkorTest::ThrownText<std::invalid_argument>([] { BezierArcLength arc(Curve(3, {{1, 2, 3}})); }),
              "BezierCasteljau: not enough points to interpolate");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only one value of the middle point is NaN; construction itself must fail, so that no object
    // with a NaN length comes into being.
    EXPECT_EQ(VelkorTest::ThrownText<std::invalid_argument>(
                  [&] { BezierArcLength arc(Curve(2, {{0, 0}, {nan, 1}, {2, 2}})); }),
              "BezierArcLength: the control points must be finite");
}

TEST(BezierArcLengthTest, SearchesFromAnyPlaceGiveTheSameAnswers)
{
    // A place only tells where a search starts: from a near one, a far one on
    // either side or the curve's ends, the answers are those without it.
    const BezierCasteljau curves[] = {
        Curve(3, {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}}),
        Curve(3, {{1000, 0, 500}, {1030, 0, 500}, {1060, 30, 500}, {1060, 60, 510}}),
        Curve(1, {{0}, {10}, {0}}),
        Curve(9, {{20, 0, 0, 0, 0, 0, 0, 0, 0}, {30, 5, 0, 0, 0, 0, 0, 0, 0}, {25, 2.5f, 0, 0, 0, 0, 0, 0, 0}}),
    };
    for (const auto& curve : curves) {
        const BezierArcLength arc(curve);
        SCOPED_TRACE(arc.GetPieceCount());
        std::vector<BezierArcLength::Place> places;
        for (const double u : {0.0, 0.001, 0.25, 0.5, 0.75, 0.999, 1.0})
            places.push_back(arc.PlaceAt(u));
        // Steps of 1 / 1024 land on the knots themselves too.
        for (int k = -2; k <= 1026; ++k) {
            // k runs from -2 to 1026, so both parameters and lengths also lie slightly before the
            // start and past the end.
            const double u = k / 1024.0;
            const BezierArcLength::Place place = arc.PlaceAt(u);
            // Compared exactly, not within a tolerance: a starting place may shorten the search
            // but must not change the arithmetic.
            ASSERT_EQ(place.length, arc.LengthAt(u)) << u;
            const double length = arc.GetLength() * k / 1024.0;
            const double parameter = arc.ParameterAt(length);
            for (const auto& near : places) {
                ASSERT_EQ(arc.PlaceAt(u, near).length, place.length) << u;
                // On a knot two pieces meet with the same length, so the piece is compared too; it
                // must not depend on the side the search came from.
                ASSERT_EQ(arc.PlaceAt(u, near).piece, place.piece) << u;
                ASSERT_EQ(arc.ParameterAfter(near, length), parameter) << length;
            }
        }
        // The place used is the one at u = 0.5. Lengths count from the curve's start, not from the
        // place, so -1 has to lead back to 0.
        EXPECT_EQ(arc.ParameterAfter(places[3], -1.0), 0.0);
        EXPECT_EQ(arc.ParameterAfter(places[3], std::numeric_limits<double>::quiet_NaN()), 1.0);
        EXPECT_EQ(arc.ParameterAfter(places[3], arc.GetLength()), 1.0);
    }
}
