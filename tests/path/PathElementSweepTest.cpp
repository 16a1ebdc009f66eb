// Every element kind sampled each millisecond as the cycle would: it starts at
// its cut start, makes steady progress, never jumps, and ends exactly at its
// cut end; and where a blend joins two main elements the path is continuous.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "PathTestSupport.h"
#include "path/CircleParameters.h"
#include "path/PathElementCircular.h"
#include "path/PathElementJointSet.h"
#include "path/PathElementLine.h"
#include "path/PathElementSpline.h"
#include "path/PathElementSpline6.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathTest::CartState;
using PathTest::JointState;
using Velkor::Programs::CircleParameters;
using Velkor::Programs::PathElement;
using Velkor::Programs::PathElementCircular;
using Velkor::Programs::PathElementJointSet;
using Velkor::Programs::PathElementLine;
using Velkor::Programs::PathElementSpline;
using Velkor::Programs::PathElementSpline6;

// Distance of two states: their positions (mm) or, for joint elements, their
// joint vectors.
using Distance = std::function<double(const RobotState&, const RobotState&)>;

double CartDistance(const RobotState& a, const RobotState& b)
{
    return (a.pose.GetTranslation() - b.pose.GetTranslation()).Length();
}

double JointDistance(const RobotState& a, const RobotState& b)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < 9; ++i)
        sum += std::pow(static_cast<double>(a.jointsSetPoint[i]) - b.jointsSetPoint[i], 2);
    return std::sqrt(sum);
}

// Samples the elements every millisecond of path time. Checks that each
// answers false inside its range, that no step moves further than maxStep and
// that progress (a measure of the way made) never goes back; returns the end.
RobotState Sweep(const std::vector<const PathElement*>& elements, const RobotState& start, const Distance& distance,
                 double maxStep, const std::function<double(const RobotState&)>& progress)
{
    RobotState previous = start;
    double worstStep = 0.0;
    double worstBack = 0.0;
    int outsideInRange = 0;
    PathTest::SamplePath(elements, 1.0f, [&](const RobotState& state, bool outside) {
        outsideInRange += outside ? 1 : 0;
        worstStep = std::max(worstStep, distance(previous, state));
        worstBack = std::max(worstBack, progress(previous) - progress(state));
        previous = state;
    });
    EXPECT_EQ(outsideInRange, 1); // the end only
    EXPECT_LE(worstStep, maxStep);
    EXPECT_LE(worstBack, 1e-4);
    return previous;
}

void ExpectSameState(const RobotState& actual, const RobotState& expected)
{
    EXPECT_LT(CartDistance(actual, expected), 1e-4);
    EXPECT_LT(PathTest::TurnBetween(actual.pose, expected.pose), 1e-3f);
    EXPECT_LT(JointDistance(actual, expected), 1e-4);
}

TEST(PathElementSweepTest, LineBlendArcIsContinuousAndEndsAtItsTarget)
{
    // A line along x, a blend round its end, a half circle of radius 100.
    const RobotState a = CartState({0, 0, 0}, 0, 0, 0, {0, 0, 0});
    const RobotState b = CartState({200, 0, 0}, 20, 0, 0, {20, 0, 0});
    const RobotState c = CartState({400, 0, 0}, 50, 0, 0, {40, 0, 0});
    PathTest::Limits limits;
    limits.jointVel.fill(100);
    PathElementLine line(0, 1);
    auto circle = std::make_shared<const CircleParameters>(Vector3(200, 0, 0), Vector3(300, 100, 0), Vector3(400, 0, 0));
    PathElementCircular arc(1, 2, circle);
    PathElementSpline blend(1, 2);
    const PathTest::BlendedStates cut = PathTest::PlanBlended(line, blend, arc, a, b, c, 100, true, 20, 0, limits);
    const RobotState& lineStart = cut.first.start;
    const RobotState& lineEnd = cut.first.end;
    const RobotState& arcStart = cut.second.start;
    const RobotState& arcEnd = cut.second.end;
    EXPECT_NEAR(blend.velStart, 100.0f, 1e-3f);

    // Each piece starts where the one before it ended.
    RobotState first;
    line.GetPosition(0.0f, first);
    ExpectSameState(first, lineStart);
    RobotState lineLast;
    line.GetPosition(line.GetDuration(), lineLast);
    ExpectSameState(lineLast, lineEnd);
    RobotState blendFirst;
    blend.GetPosition(0.0f, blendFirst);
    ExpectSameState(blendFirst, lineEnd);
    RobotState arcFirst;
    arc.GetPosition(0.0f, arcFirst);
    ExpectSameState(arcFirst, arcStart);

    // At most 100 mm/s: 0.1 mm a millisecond. Progress: x rises along the line
    // and the blend, then the arc's angle about (300, 0, 0) runs from pi down to 0.
    const auto progress = [](const RobotState& s) {
        const Vector3 p = s.pose.GetTranslation();
        return p.x <= 200.0f ? static_cast<double>(p.x)
                             : 200.0 + 100.0 * (3.141592653589793 - std::atan2(p.y, p.x - 300.0f));
    };
    const RobotState last = Sweep({&line, &blend, &arc}, first, CartDistance, 0.1 * 1.01, progress);
    ExpectSameState(last, arcEnd);
    EXPECT_LT(CartDistance(last, c), 1e-3);
    EXPECT_NEAR(last.angleA, 50.0f, 1e-3f);
}

TEST(PathElementSweepTest, JointMovesAndTheirBlendAreContinuous)
{
    const RobotState a = JointState({0, 0, 0, 0, 0, 0, 0, 0, 0});
    const RobotState b = JointState({30, 0, 0, 0, 0, 0, 0, 0, 6});
    const RobotState c = JointState({30, -30, 10, 0, 0, 0, 0, 0, 6});
    PathElementJointSet first(0, 1);
    PathElementJointSet second(1, 2);
    PathElementSpline6 blend(1, 2);
    const PathTest::BlendedStates cut = PathTest::PlanBlended(first, blend, second, a, b, c, 1, true, 5);
    const RobotState& firstEnd = cut.first.end;
    const RobotState& secondStart = cut.second.start;

    RobotState blendFirst;
    blend.GetPosition(0.0f, blendFirst);
    EXPECT_LT(JointDistance(blendFirst, firstEnd), 1e-4);
    RobotState secondFirst;
    second.GetPosition(0.0f, secondFirst);
    EXPECT_LT(JointDistance(secondFirst, secondStart), 1e-4);

    // Every joint at most 10 deg/s, so the joint vector at most sqrt(3)·10.
    const auto progress = [](const RobotState& s) {
        return static_cast<double>(s.jointsSetPoint[0]) - s.jointsSetPoint[1];
    };
    const RobotState last =
        Sweep({&first, &blend, &second}, a, JointDistance, std::sqrt(3.0) * 10.0 / 1000.0 * 1.01, progress);
    EXPECT_LT(JointDistance(last, c), 1e-4);
}

} // namespace
