// The blend splines: the time table, the pose and joints along the curve,
// the entry and exit velocities of a joint blend, and the speeds that would
// keep the table from ending.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "PathTestSupport.h"
#include "path/PathElementSpline.h"
#include "path/PathElementSpline6.h"
#include "support/ThrownText.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;
using PathTest::CartState;
using PathTest::JointState;
using Velkor::Programs::PathElementSpline;
using Velkor::Programs::PathElementSpline6;
using VelkorTest::ThrownText;

// A corner blend from (0, 0, 0) past (100, 0, 0) to (100, 100, 0), turning
// 90 deg about z, E1 from 0 to 20.
PathElementSpline Corner(float velStart, float velEnd)
{
    PathElementSpline blend(4, 5);
    PathTest::Apply(blend);
    blend.InitSpline(CartState({0, 0, 0}), CartState({100, 0, 0}, 45, 0, 0, {10, 0, 0}),
                     CartState({100, 100, 0}, 90, 0, 0, {20, 0, 0}), 150, velStart, velEnd, 0, 0, 0);
    blend.PrepareAcceleration();
    return blend;
}

Vector3 Column(const Matrix44& m, int column)
{
    return {m(0, column), m(1, column), m(2, column)};
}

TEST(PathElementSplineTest, BlendWithoutSpeedTakesNoTime)
{
    const PathElementSpline blend = Corner(0, 0);
    EXPECT_NEAR(static_cast<double>(blend.lookUpTable.size()), 20000.0, 5.0);
    for (const auto& entry : blend.lookUpTable)
        ASSERT_EQ(entry.time, 0.0f);
    EXPECT_EQ(blend.splineDuration, 0.0);
    EXPECT_EQ(blend.GetDuration(), 0.0f);
    EXPECT_FALSE(blend.IsTimeInRange(0.0f));
    RobotState state;
    EXPECT_TRUE(blend.GetPosition(0.0f, state));
    EXPECT_LT((state.pose.GetTranslation() - Vector3(100, 100, 0)).Length(), 1e-4f);
    EXPECT_EQ(blend.GetVel(), 0.0f);
}

TEST(PathElementSplineTest, TableStepsFollowTheSpeedAlongTheCurve)
{
    const PathElementSpline blend = Corner(100, 200);
    const auto& table = blend.lookUpTable;
    ASSERT_GT(table.size(), 3u);
    EXPECT_EQ(table[0].u, 0.0f);
    EXPECT_EQ(table[0].length, 0.0f);
    EXPECT_EQ(table[0].time, 0.0f);
    EXPECT_FLOAT_EQ(table[1].length, 0.5f);
    float previousStep = 0.0f;
    for (std::size_t i = 1; i + 1 < table.size(); ++i) {
        EXPECT_FLOAT_EQ(table[i].time - table[i - 1].time, 5.0f) << i;
        const float step = table[i].length - table[i - 1].length;
        EXPECT_GE(step, previousStep - 1e-4f) << i;
        EXPECT_LE(step, 1.0f + 1e-4f) << i;
        EXPECT_GT(table[i].u, table[i - 1].u) << i;
        previousStep = step;
    }
    EXPECT_GT(previousStep, 0.99f);
    // The last step covers only the rest of the curve and lasts its share of
    // 5 ms: the speed there stays that of the blend's end, without a dip.
    const auto last = table.back();
    const auto beforeLast = table[table.size() - 2];
    EXPECT_EQ(last.u, 1.0f);
    EXPECT_GT(last.time - beforeLast.time, 0.0f);
    EXPECT_LE(last.time - beforeLast.time, 5.0f);
    EXPECT_NEAR((last.length - beforeLast.length) / (last.time - beforeLast.time) * 1000.0f, 200.0f, 2.0f);
    EXPECT_EQ(blend.splineDuration, static_cast<double>(table.back().time));
    EXPECT_EQ(blend.GetVel(), 200.0f);
    EXPECT_FLOAT_EQ(blend.GetVelOnSpline(0.5f), 150.0f);
    EXPECT_FLOAT_EQ(blend.GetVelOnSpline(3.0f), 200.0f);

    // At exactly its duration the blend is at its end.
    RobotState end;
    EXPECT_TRUE(blend.GetPosition(blend.GetDuration(), end));
    EXPECT_LT((end.pose.GetTranslation() - Vector3(100, 100, 0)).Length(), 1e-4f);
    EXPECT_NEAR(end.angleA, 90.0f, 1e-3f);
    EXPECT_NEAR(end.jointsSetPoint[6], 20.0f, 1e-4f);
    RobotState inside;
    EXPECT_FALSE(blend.GetPosition(std::nextafter(blend.GetDuration(), 0.0f), inside));
}

TEST(PathElementSplineTest, PoseAlongTheBlendIsOrthonormal)
{
    const PathElementSpline blend = Corner(100, 100);
    for (float t = 0.0f; t < blend.GetDuration(); t += 7.0f) {
        RobotState state;
        blend.GetPosition(t, state);
        const Vector3 x = Column(state.pose, 0);
        const Vector3 y = Column(state.pose, 1);
        const Vector3 z = Column(state.pose, 2);
        EXPECT_NEAR(x.Length(), 1.0f, 1e-5f);
        EXPECT_NEAR(y.Length(), 1.0f, 1e-5f);
        EXPECT_NEAR(Vector3::Dot(x, y), 0.0f, 1e-5f);
        EXPECT_NEAR(Vector3::Dot(y, z), 0.0f, 1e-5f);
        EXPECT_NEAR(Vector3::Dot(x, z), 0.0f, 1e-5f);
        RobotState abc = state;
        abc.UpdateABC();
        EXPECT_EQ(state.angleA, abc.angleA);
        EXPECT_EQ(state.angleC, abc.angleC);
    }
}

// A blend whose control points share the tool's orientation and the
// external axes keeps them at every point, exactly; one whose corner alone
// is turned, or alone moves E1, turns and moves on the way.
TEST(PathElementSplineTest, KeptOrientationHoldsAndATurnedCornerTurns)
{
    const RobotState from = CartState({0, 0, 0}, 30, 20, 10, {5, 0, 0});
    const RobotState to = CartState({100, 100, 0}, 30, 20, 10, {5, 0, 0});
    PathElementSpline kept(0, 1);
    PathTest::Apply(kept);
    kept.InitSpline(from, CartState({100, 0, 0}, 30, 20, 10, {5, 0, 0}), to, 100, 100, 100, 0, 0, 0);
    kept.PrepareAcceleration();
    RobotState first;
    kept.GetPosition(0.0f, first);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_NEAR(first.pose(row, col), from.pose(row, col), 1e-6f);
    for (float t = 0.0f; t <= kept.GetDuration(); t += 3.0f) {
        RobotState state;
        kept.GetPosition(t, state);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                EXPECT_EQ(state.pose(row, col), first.pose(row, col)) << "at " << t << " ms";
        EXPECT_EQ(state.jointsSetPoint[6], 5.0f);
    }

    PathElementSpline turned(0, 1);
    PathTest::Apply(turned);
    turned.InitSpline(from, CartState({100, 0, 0}, 70, 20, 10, {25, 0, 0}), to, 100, 100, 100, 0, 0, 0);
    turned.PrepareAcceleration();
    RobotState middle;
    turned.GetPosition(turned.GetDuration() / 2.0f, middle);
    middle.UpdateABC();
    EXPECT_GT(middle.angleA, 40.0f);
    EXPECT_GT(middle.jointsSetPoint[6], 10.0f);
}

TEST(PathElementSplineTest, FourPointFormBlendsOnlyThePositionThroughAllFour)
{
    const RobotState p0 = CartState({0, 0, 0}, 0, 0, 0, {0, 0, 0});
    const RobotState p1 = CartState({30, 0, 0}, 20, 0, 0, {3, 0, 0});
    // p2 turned far away: the axis and external curves do not see it.
    const RobotState p2 = CartState({60, 30, 0}, -170, 80, 0, {300, 0, 0});
    const RobotState p3 = CartState({60, 60, 0}, 40, 0, 0, {6, 0, 0});
    PathElementSpline blend(0, 1);
    PathTest::Apply(blend);
    blend.InitSpline(p0, p1, p2, p3, 100, 100, 100, 0, 0, 0);
    blend.PrepareAcceleration();

    const float u = 0.5f;
    float position[3];
    blend.positionCurve.Interpolate(u, position);
    // Cubic: (p0 + 3 p1 + 3 p2 + p3) / 8.
    EXPECT_FLOAT_EQ(position[0], (0 + 3 * 30 + 3 * 60 + 60) / 8.0f);
    EXPECT_FLOAT_EQ(position[1], (3 * 30 + 60) / 8.0f);
    EXPECT_EQ(blend.xAxisCurve.GetNumberOfPoints(), 3u);
    float external[3];
    blend.externalCurve.Interpolate(u, external);
    EXPECT_FLOAT_EQ(external[0], (0 + 2 * 3 + 6) / 4.0f);
    EXPECT_EQ(blend.ToString(), "PathElementSpline from (0.0, 0.0, 0.0) to (60.0, 60.0, 0.0)");

    RobotState end;
    blend.GetPosition(blend.GetDuration(), end);
    EXPECT_NEAR(end.angleA, 40.0f, 1e-3f);

    // The three-point form leaves slot 2 of each group empty.
    const PathElementSpline three = Corner(0, 0);
    EXPECT_EQ(three.controlPoints[2].Length(), 0.0f);
    EXPECT_EQ(three.controlPoints[4 + 2].Length(), 0.0f);
    EXPECT_EQ(three.ToString(), "PathElementSpline from (0.0, 0.0, 0.0) to (100.0, 100.0, 0.0)");
    EXPECT_EQ(three.GetType(), "Spline");
}

TEST(PathElementSplineTest, JointBlendEntersAndLeavesAlongItsSides)
{
    PathElementSpline6 blend(2, 3);
    PathTest::Limits limits;
    limits.jointVel = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    PathTest::Apply(blend, limits);
    // Only joint 1 moves before the corner, only joint 2 after it.
    blend.InitSpline(JointState({0, 0, 0}), JointState({0, 10, 0}), JointState({0, 10, -10}), 0.5f, 0.5f, 0.25f, 0,
                     0, 0);
    blend.PrepareAcceleration();
    const std::array<float, 9> entry{0, 10, 0, 0, 0, 0, 0, 0, 0};
    const std::array<float, 9> exit{0, 0, -7.5f, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(blend.entryVelocity, entry);
    EXPECT_EQ(blend.exitVelocity, exit);
    EXPECT_DOUBLE_EQ(blend.entrySpeed, 10.0);
    EXPECT_DOUBLE_EQ(blend.exitSpeed, 7.5);
    EXPECT_EQ(blend.GetVel(), 0.5f);
    EXPECT_EQ(blend.GetType(), "Spline");
    EXPECT_EQ(blend.ToString(), "PathElementSpline6 from (0.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00) to "
                                "(0.00, 10.00, -10.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00)");

    RobotState end = PathTest::CartState({1, 2, 3});
    EXPECT_TRUE(blend.GetPosition(blend.GetDuration(), end));
    EXPECT_NEAR(end.jointsSetPoint[1], 10.0f, 1e-5f);
    EXPECT_NEAR(end.jointsSetPoint[2], -10.0f, 1e-5f);
    EXPECT_EQ(end.pose.GetTranslation().z, 3.0f);
}

TEST(PathElementSplineTest, JointBlendScalesTheOtherJointsToTheLeadingOne)
{
    PathElementSpline6 blend(2, 3);
    PathTest::Apply(blend); // 10 per s for every joint
    // Before the corner joint 0 moves 20 and joint 3 -5; after it joint 4 moves 8.
    blend.InitSpline(JointState({0, 0, 0, 0}), JointState({20, 0, 0, -5}), JointState({20, 0, 0, -5, 8}), 1, 1, 1, 0,
                     0, 0);
    blend.PrepareAcceleration();
    EXPECT_FLOAT_EQ(blend.entryVelocity[0], 10.0f);
    EXPECT_FLOAT_EQ(blend.entryVelocity[3], -2.5f);
    EXPECT_FLOAT_EQ(blend.exitVelocity[4], 10.0f);
    EXPECT_NEAR(blend.entrySpeed, std::sqrt(100.0 + 6.25), 1e-5);
    EXPECT_FLOAT_EQ(Velkor::Programs::Magnitude(blend.entryVelocity.data()), static_cast<float>(blend.entrySpeed));
}

TEST(PathElementSplineTest, SpeedsThatWouldNeverEndTheTableAreRefused)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float INF = std::numeric_limits<float>::infinity();
    const struct {
        float velStart, velEnd;
        const char* text;
    } cases[] = {
        {NaN, 100, "PathElementSpline: velStart must be finite!"},
        {100, -1, "PathElementSpline: velEnd must not be negative!"},
        {INF, 0, "PathElementSpline: velStart must be finite!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PathElementSpline blend = Corner(0, 0);
        const std::size_t entries = blend.lookUpTable.size();
        blend.velStart = c.velStart;
        blend.velEnd = c.velEnd;
        EXPECT_EQ(ThrownText<std::invalid_argument>([&] { blend.PrepareAcceleration(); }), c.text);
        EXPECT_EQ(blend.lookUpTable.size(), entries);
    }

    PathElementSpline6 joints(0, 1);
    PathTest::Apply(joints);
    joints.InitSpline(JointState({0}), JointState({10}), JointState({10, 10}), 1, NaN, 1, 0, 0, 0);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { joints.PrepareAcceleration(); }),
              "PathElementSpline6: entrySpeed must be finite!");
    EXPECT_TRUE(joints.lookUpTable.empty());
}

// Length of the curve from u to its end by chords of 1e-4 in the parameter.
double FineLengthToEnd(const DataTypes::BezierCasteljau& curve, double u)
{
    const std::size_t dimension = static_cast<std::size_t>(curve.GetDimension());
    std::vector<float> a(dimension);
    std::vector<float> b(dimension);
    curve.Interpolate(static_cast<float>(u), a.data());
    double length = 0.0;
    for (double v = std::min(u + 0.0001, 1.0);; v = std::min(v + 0.0001, 1.0)) {
        curve.Interpolate(static_cast<float>(v), b.data());
        double squares = 0.0;
        for (std::size_t d = 0; d < dimension; ++d)
            squares += static_cast<double>(b[d] - a[d]) * (b[d] - a[d]);
        length += std::sqrt(squares);
        a.swap(b);
        if (v >= 1.0)
            return length;
    }
}

// The table as the walk in parameter steps of 1e-4 summing chord lengths
// builds it, ten thousand curve points per blend: the reference. Its last
// step lasts its share of the 5 ms, as the blends' own.
std::vector<PathElementSpline::TableElem> FineWalkTable(const DataTypes::BezierCasteljau& curve,
                                                        const std::function<float(float)>& speedAt)
{
    std::vector<PathElementSpline::TableElem> table;
    double u = 0.0;
    double walked = 0.0;
    double time = 0.0;
    while (u < 1.0) {
        table.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
        const double step = static_cast<double>(speedAt(static_cast<float>(u))) * 5.0 / 1000.0;
        const double from = u;
        curve.ProceedCart(&u, step, 0.0001);
        if (step > 0.0 && u >= 1.0 - 0.0001) {
            const double rest = std::min(FineLengthToEnd(curve, from), step);
            walked += rest;
            time += from == 0.0 && rest == 0.0 ? 5.0 : 5.0 * rest / step;
            u = 1.0;
            break;
        }
        walked += step;
        if (step > 0.0)
            time += 5.0;
        else
            u += 0.0001;
    }
    table.push_back({static_cast<float>(u), static_cast<float>(walked), static_cast<float>(time)});
    return table;
}

// The parameter at tMs of a table, interpolated as the blends do.
float ParameterOf(const std::vector<PathElementSpline::TableElem>& table, float tMs)
{
    for (std::size_t i = 1; i < table.size(); ++i)
        if (table[i].time > tMs)
            return table[i - 1].u +
                   (tMs - table[i - 1].time) / (table[i].time - table[i - 1].time) * (table[i].u - table[i - 1].u);
    return 1.0f;
}

// Largest distance between the curve points the blend's table and the fine
// walk's table give for the same time, every 0.5 ms over both durations.
double LargestDeviation(const DataTypes::BezierCasteljau& curve,
                        const std::vector<PathElementSpline::TableElem>& table,
                        const std::vector<PathElementSpline::TableElem>& reference)
{
    const std::size_t dimension = static_cast<std::size_t>(curve.GetDimension());
    std::vector<float> a(dimension);
    std::vector<float> b(dimension);
    double largest = 0.0;
    const float end = std::max(table.back().time, reference.back().time) + 5.0f;
    for (float t = 0.0f; t <= end; t += 0.5f) {
        curve.Interpolate(ParameterOf(table, t), a.data());
        curve.Interpolate(ParameterOf(reference, t), b.data());
        double squares = 0.0;
        for (std::size_t d = 0; d < dimension; ++d)
            squares += static_cast<double>(a[d] - b[d]) * (a[d] - b[d]);
        largest = std::max(largest, std::sqrt(squares));
    }
    return largest;
}

// The tables find their steps by the curve's arc length: wherever a blend is,
// at any time, it is within 0.01 mm (0.01 deg in joint space) of where the
// chord walk puts it, for corners, turns back, kinks, starts from rest and
// points far from the origin alike.
TEST(PathElementSplineTest, TableFollowsTheCurveAsTheFineWalkDoes)
{
    const struct {
        const char* name;
        RobotState p0, p1, p2;
        float velStart, velEnd;
    } corners[] = {
        {"right angle", CartState({0, 0, 0}), CartState({100, 0, 0}, 45), CartState({100, 100, 0}, 90), 100, 200},
        {"shallow, fast", CartState({0, 0, 0}), CartState({500, 0, 0}), CartState({990, 87, 0}), 2000, 1500},
        {"turning back", CartState({0, 0, 0}), CartState({50, 0, 0}), CartState({0, 1, 0}), 250, 250},
        {"far from the origin", CartState({1200, -800, 900}), CartState({1210, -800, 905}),
         CartState({1210, -790, 905}), 40, 10},
        {"from rest", CartState({0, 0, 0}), CartState({20, 0, 0}), CartState({20, 20, 20}), 0, 300},
    };
    for (const auto& c : corners) {
        SCOPED_TRACE(c.name);
        PathElementSpline blend(0, 1);
        PathTest::Apply(blend);
        blend.InitSpline(c.p0, c.p1, c.p2, 100, c.velStart, c.velEnd, 0, 0, 0);
        blend.PrepareAcceleration();
        if (blend.rateTiming)
            continue; // a turn back is timed by its parameter, not by a table
        const auto reference = FineWalkTable(blend.positionCurve, [&](float u) { return blend.GetVelOnSpline(u); });
        EXPECT_LT(LargestDeviation(blend.positionCurve, blend.lookUpTable, reference), 0.01);
        EXPECT_NEAR(blend.splineDuration, reference.back().time, 5.0);
    }

    {
        SCOPED_TRACE("next to an arc");
        PathElementSpline blend(0, 1);
        PathTest::Apply(blend);
        blend.InitSpline(CartState({0, 0, 0}), CartState({30, 0, 0}), CartState({60, 30, 0}), CartState({60, 60, 0}),
                         100, 150, 80, 0, 0, 0);
        blend.PrepareAcceleration();
        const auto reference = FineWalkTable(blend.positionCurve, [&](float u) { return blend.GetVelOnSpline(u); });
        EXPECT_LT(LargestDeviation(blend.positionCurve, blend.lookUpTable, reference), 0.01);
    }

    const struct {
        const char* name;
        std::array<float, 9> p0, p1, p2;
    } joints[] = {
        {"zig-zag turning back in A1", {20, 0, 0}, {30, 0, 0}, {20, 0, 0}},
        {"corner in three joints", {-50, 10, 90, 0, 30, 0}, {-40, 10, 80, 0, 30, 0}, {-40, 20, 80, 5, 35, 0}},
        {"with external axes", {0, 0, 0, 0, 0, 0, 100, 0, 0}, {5, 0, 0, 0, 0, 0, 300, 0, 0},
         {5, 0, 0, 0, 0, 0, 300, 90, 0}},
    };
    for (const auto& c : joints) {
        SCOPED_TRACE(c.name);
        PathElementSpline6 blend(0, 1);
        PathTest::Limits limits;
        limits.jointVel = {120, 120, 150, 200, 200, 300, 500, 90, 90};
        PathTest::Apply(blend, limits);
        blend.InitSpline(JointState(c.p0), JointState(c.p1), JointState(c.p2), 1, 1, 0.5f, 0, 0, 0);
        blend.PrepareAcceleration();
        const auto reference = FineWalkTable(blend.jointCurve, [&](float u) { return blend.GetVelOnSpline(u); });
        EXPECT_LT(LargestDeviation(blend.jointCurve, blend.lookUpTable, reference), 0.01);
        EXPECT_NEAR(blend.splineDuration, reference.back().time, 5.0);
    }
}

} // namespace

namespace {

// A blend timed by its table over the corner (0, 0, 0), (100, 0, 0), (100, far, 0).
PathElementSpline Blend(float far, float velStart, float velEnd, const PathElementSpline* sharing)
{
    PathElementSpline blend(4, 5);
    PathTest::Apply(blend);
    blend.InitSpline(CartState({0, 0, 0}), CartState({100, 0, 0}), CartState({100, far, 0}), 150, velStart, velEnd,
                     0, 0, 0);
    if (sharing != nullptr)
        blend.ShareArcLengthOf(*sharing);
    blend.PrepareAcceleration();
    return blend;
}

// A blend given the arc length of another times and samples exactly as one
// that measured its own curve: taken where the curves are the same, ignored
// where they differ even slightly.
TEST(PathElementSplineTest, SharedArcLengthIsTakenOnlyForTheSameCurve)
{
    const PathElementSpline lender = Blend(100.0f, 150, 150, nullptr);
    for (const float far : {100.0f, std::nextafter(100.0f, 200.0f), 60.0f}) {
        const PathElementSpline own = Blend(far, 80, 200, nullptr);
        const PathElementSpline shared = Blend(far, 80, 200, &lender);
        ASSERT_EQ(shared.lookUpTable.size(), own.lookUpTable.size()) << far;
        ASSERT_EQ(shared.GetDuration(), own.GetDuration()) << far;
        for (float t = 0.0f; t < own.GetDuration(); t += 0.7f) {
            RobotState a;
            RobotState b;
            own.GetPosition(t, a);
            shared.GetPosition(t, b);
            ASSERT_TRUE(a.pose.Equals(b.pose, 0.0f)) << far << " " << t;
        }
    }
}

TEST(PathElementSplineTest, AtEachEntrysTimeTheBlendIsAtItsParameter)
{
    // The entry a time falls after is found from the 5 ms steps where they
    // hold and by search where they do not (a blend from rest, whose first
    // entries creep on at no time, and its short last step).
    const struct {
        const char* name;
        float velStart, velEnd;
    } speeds[] = {{"steady", 150, 150}, {"from rest", 0, 300}, {"to rest", 300, 0}, {"slow", 7, 3}};
    for (const auto& c : speeds) {
        SCOPED_TRACE(c.name);
        const PathElementSpline blend = Corner(c.velStart, c.velEnd);
        const auto& table = blend.lookUpTable;
        ASSERT_GT(table.size(), 2u);
        std::size_t checked = 0;
        for (std::size_t i = 0; i + 1 < table.size(); ++i) {
            if (table[i + 1].time == table[i].time)
                continue; // a step of no time: the blend passes it at once
            RobotState at;
            blend.GetPosition(table[i].time, at);
            float expected[3];
            blend.positionCurve.Interpolate(table[i].u, expected);
            ASSERT_LT((at.pose.GetTranslation() - Vector3(expected[0], expected[1], expected[2])).Length(), 1e-4f) << i;
            // Halfway to the next entry it lies between the two.
            RobotState half;
            blend.GetPosition(0.5f * (table[i].time + table[i + 1].time), half);
            float next[3];
            blend.positionCurve.Interpolate(table[i + 1].u, next);
            const Vector3 from(expected[0], expected[1], expected[2]);
            const Vector3 to(next[0], next[1], next[2]);
            const float chord = (to - from).Length();
            ASSERT_LE((half.pose.GetTranslation() - from).Length(), chord + 1e-4f) << i;
            ASSERT_LE((half.pose.GetTranslation() - to).Length(), chord + 1e-4f) << i;
            ++checked;
        }
        EXPECT_GT(checked, 2u);
    }
}

} // namespace
