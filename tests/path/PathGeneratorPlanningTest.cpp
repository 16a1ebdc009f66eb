// How PathGenerator_02Linear takes commands into its window and plans them:
// one main element per command, a blend at every corner, the cuts, the
// timing, and the failures of planning. Real Linear, Joint and Circular
// commands with literal targets in "#base".

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "PathGeneratorTestSupport.h"
#include "foundation/LogLevel.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "path/PathElementCircular.h"
#include "path/PathElementJointSet.h"
#include "path/PathElementLine.h"
#include "kinematics/KinematicError.h"
#include "path/PathElementSpline.h"
#include "path/PathElementSpline6.h"
#include "support/LogCapture.h"
#include "support/SetPointChecker.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using PathGenTest::Circular;
using PathGenTest::Joint;
using PathGenTest::Linear;
using PathGenTest::MakeGenerator;
using PathGenTest::PlanWindow;
using Velkor::Kinematic::RobotKinematicArticulatedArm6Axis;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::PathCommand;
using Velkor::Programs::PathElement;
using Velkor::Programs::PathElementCircular;
using Velkor::Programs::PathElementJointSet;
using Velkor::Programs::PathElementLine;
using Velkor::Programs::PathElementSpline;
using Velkor::Programs::PathElementSpline6;
using Velkor::Programs::PathGenerator_02Linear;
using VelkorTest::LogCapture;
using VelkorTest::SetPointChecker;
using VelkorTest::SetPointLimits;
using VelkorTest::SetPointSample;

using Window = std::vector<std::shared_ptr<PathCommand>>;

// Compares each axis on its own, so the distance between the two points may be slightly more than
// the tolerance.
void ExpectNear(const Vector3& actual, const Vector3& expected, float tolerance = 1e-3f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Returns the element at k as the wanted kind. A wrong kind or an index past the end throws, which
// fails the test with a message instead of reading through a null pointer. The reference lives
// only as long as the generator keeps that element, so it must not be used after a new plan.
template <typename Kind> const Kind& ElementAs(const PathGenerator_02Linear& generator, std::size_t k)
{
    const auto* element = dynamic_cast<const Kind*>(generator.elements.at(k).get());
    if (element == nullptr)
        throw std::runtime_error("element " + std::to_string(k) + " is a " + generator.elements.at(k)->GetType());
    return *element;
}

class PathGeneratorPlanningTest : public ::testing::Test {
protected:
    // The singleton outlives each test. It is reset before the test so that nothing left by others
    // is seen, and again afterwards so that nothing is left behind.
    void SetUp() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }
};

TEST_F(PathGeneratorPlanningTest, OneCommandGivesOneElementAtRestAtBothEndsAndUncut)
{
    auto generator = MakeGenerator();
    ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, 100, 50)}, {}, 7, 8));
    // PlanWindow returning true only says that the planning ran. Whether it produced a path is
    // told by pathAvailable, and the failure tests below rely on that difference.
    ASSERT_TRUE(generator->pathAvailable);
    ASSERT_EQ(generator->elements.size(), 1u);
    const auto& line = ElementAs<PathElementLine>(*generator, 0);
    ExpectNear(line.motion.startState.pose.GetTranslation(), {0, 0, 0});
    // The command asks for a smoothing of 50, but without a second command there is no corner to
    // round, so the line keeps its full 100 mm.
    ExpectNear(line.motion.endState.pose.GetTranslation(), {100, 0, 0});
    const auto& travel = line.motion.curves[Velkor::Programs::CartesianMotion::TRAVEL];
    EXPECT_EQ(travel.velStart, 0.0f);
    EXPECT_EQ(travel.velEnd, 0.0f);
    EXPECT_EQ(line.commandIndex, 7);
    EXPECT_EQ(line.successorIndex, 8);
    // endTimes holds the running sum of the durations, one entry per element, so with a single
    // element it is just that element's duration.
    EXPECT_EQ(generator->endTimes, std::vector<double>{line.GetDuration()});
}

TEST_F(PathGeneratorPlanningTest, SeveralCommandsAlternateMainElementsAndBlends)
{
    for (const bool joints : {false, true}) {
        for (std::size_t n = 2; n <= 4; ++n) {
            SCOPED_TRACE((joints ? "joint window of " : "cartesian window of ") + std::to_string(n));
            auto generator = MakeGenerator();
            Window window;
            for (std::size_t i = 0; i < n; ++i) {
                // Both shapes turn at each inner target so that each corner needs a blend. The
                // second joint goes 5, 0, 15, 10 for steps 1 to 4, and the lines zig-zag through
                // (60, 0), (120, 40), (180, 0) and (240, 40).
                const float step = static_cast<float>(i + 1);
                if (joints)
                    window.push_back(Joint({10 * step, 5 * (step - 2 * static_cast<float>(i % 2)), 0, 0, 0, 0, 0, 0, 0},
                                           50, 100, 50));
                else
                    window.push_back(Linear({60 * step, 40.0f * static_cast<float>(i % 2), 0}, 150, 100, 50));
            }
            ASSERT_TRUE(PlanWindow(*generator, window, {}, 4, -2));
            ASSERT_TRUE(generator->pathAvailable) << generator->GetErrorText();
            // n main elements with a blend between each pair of neighbours give n + (n - 1)
            // elements, so 7 for a window of four.
            ASSERT_EQ(generator->elements.size(), 2 * n - 1);
            double end = 0.0;
            for (std::size_t k = 0; k < generator->elements.size(); ++k) {
                const PathElement& element = *generator->elements[k];
                // Main elements sit at even places and blends at odd ones. The casts to
                // PathElement below only give both branches of the conditional a common pointer
                // type; a failed dynamic_cast stays null through them.
                const bool blend = k % 2 == 1;
                if (joints)
                    EXPECT_NE(blend ? dynamic_cast<const PathElementSpline6*>(&element)
                                    : static_cast<const PathElement*>(dynamic_cast<const PathElementJointSet*>(&element)),
                              nullptr)
                        << k;
                else
                    EXPECT_NE(blend ? dynamic_cast<const PathElementSpline*>(&element)
                                    : static_cast<const PathElement*>(dynamic_cast<const PathElementLine*>(&element)),
                              nullptr)
                        << k;
                // main i and the blend leading into it carry command i
                const int command = 4 + static_cast<int>((k + 1) / 2);
                // For n = 3 the elements 0 to 4 carry the commands 4, 5, 5, 6, 6. Their successors
                // are 5, 6, 6, -2, -2, because the last command takes the -2 given to PlanWindow.
                EXPECT_EQ(element.commandIndex, command) << k;
                EXPECT_EQ(element.successorIndex, command == 4 + static_cast<int>(n) - 1 ? -2 : command + 1) << k;
                // Added up in double and in path order, because the comparison with endTimes is
                // exact and another order or type could round differently.
                end += element.GetDuration();
                EXPECT_EQ(generator->endTimes.at(k), end) << k;
            }
        }
    }
}

// Three lines with smoothing 50, 40 and 0 and a smoothing distance of 20 mm.
TEST_F(PathGeneratorPlanningTest, LinesAreCutBySmoothingAroundEachCorner)
{
    auto generator = MakeGenerator(20.0f);
    PathGenTest::ApplyLimits(*generator, PathGenTest::CartesianLimits());
    ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, 100, 50), Linear({100, 100, 0}, 100, 100, 40),
                                        Linear({200, 100, 0}, 100, 100, 0)}));
    ASSERT_EQ(generator->elements.size(), 5u);
    const auto& line0 = ElementAs<PathElementLine>(*generator, 0);
    const auto& line1 = ElementAs<PathElementLine>(*generator, 2);
    const auto& line2 = ElementAs<PathElementLine>(*generator, 4);
    // The smoothing of the command that ends at a corner is a percentage of the 20 mm. 50 cuts 10
    // mm from both lines at the first corner, so they end at x = 90 and start at y = 10. 40 cuts 8
    // mm at the second, giving y = 92 and x = 108. The outer ends stay where they are.
    ExpectNear(line0.motion.startState.pose.GetTranslation(), {0, 0, 0});
    ExpectNear(line0.motion.endState.pose.GetTranslation(), {90, 0, 0});
    ExpectNear(line1.motion.startState.pose.GetTranslation(), {100, 10, 0});
    ExpectNear(line1.motion.endState.pose.GetTranslation(), {100, 92, 0});
    ExpectNear(line2.motion.startState.pose.GetTranslation(), {108, 100, 0});
    ExpectNear(line2.motion.endState.pose.GetTranslation(), {200, 100, 0});
    // between two lines the corner itself is the middle control point
    const auto& blend1 = ElementAs<PathElementSpline>(*generator, 1);
    ExpectNear(blend1.controlPoints[0], {90, 0, 0});
    ExpectNear(blend1.controlPoints[1], {100, 0, 0});
    ExpectNear(blend1.controlPoints[3], {100, 10, 0});
    const auto& blend2 = ElementAs<PathElementSpline>(*generator, 3);
    ExpectNear(blend2.controlPoints[1], {100, 100, 0});
    // the blends run from the velocity of the element before to that of the element after
    EXPECT_EQ(blend1.velStart, line0.GetVel());
    EXPECT_EQ(blend1.velEnd, line1.GetVel());
}

TEST_F(PathGeneratorPlanningTest, BlendRunsFromThePreviousVelocityToTheNext)
{
    auto generator = MakeGenerator(20.0f);
    // The two lines have different speeds, 100 and 200, so start and end velocity of the blend
    // cannot be mixed up unnoticed. The last check makes sure that they really differ after
    // planning.
    ASSERT_TRUE(PlanWindow(*generator, {Linear({300, 0, 0}, 100, 100, 50), Linear({300, 300, 0}, 200, 100, 0)}));
    ASSERT_EQ(generator->elements.size(), 3u);
    const PathElement& blend = *generator->elements[1];
    EXPECT_EQ(blend.velStart, generator->elements[0]->GetVel());
    EXPECT_EQ(blend.velEnd, generator->elements[2]->GetVel());
    EXPECT_LT(blend.velStart, blend.velEnd);
}

// A zig-zag of the six-axis arm whose corners slow their moves by different
// factors: the speeds are lowered over several rounds with a new build each,
// and its two sharpest corners are not rounded after the first round.
struct SlowedZigZag {
    // The joint limits are kept next to the generator so that a test can measure the finished path
    // against the same numbers it was planned with.
    std::unique_ptr<PathGenerator_02Linear> generator;
    std::array<float, 9> jointVel{};
    std::array<float, 9> jointAcc{};
};

// backwards: from the zig-zag's last point through the others to its start.
SlowedZigZag PlanSlowedZigZag(bool backwards = false)
{
    SlowedZigZag plan;
    plan.generator = std::make_unique<PathGenerator_02Linear>(20.0f, 5.0f, 10);
    auto arm = std::make_unique<RobotKinematicArticulatedArm6Axis>();
    std::array<float, 9> accInc{};
    for (std::size_t j = 0; j < accInc.size(); ++j) {
        // The arm's own limits are used where they are positive. Entries of zero or less, such as
        // axes without a stored limit, get fixed values, so that all nine limits are above zero.
        plan.jointVel[j] = arm->maxJointVelocities[j] > 0 ? arm->maxJointVelocities[j] : 90.0f;
        plan.jointAcc[j] = arm->maxJointAccelerations[j] > 0 ? arm->maxJointAccelerations[j] : 500.0f;
        accInc[j] = arm->maxJointAccelerationIncs[j] > 0 ? arm->maxJointAccelerationIncs[j] : 1500.0f;
    }
    // The start is set in joints and its pose read back from the arm, so that pose and joint
    // set-point of the start state belong together.
    arm->SetJoints(Velkor::Kinematic::JointArray{0, 0, 0, 0, 30, 0, 0, 0, 0}, false);
    RobotState start;
    arm->GetPosition(start);
    start.jointsSetPoint = {0, 0, 0, 0, 30, 0, 0, 0, 0};
    const Vector3 home = start.pose.GetTranslation();
    const Vector3 abc{start.angleA, start.angleB, start.angleC};
    // Ten targets around the start pose: x alternates between -40 and 0, y falls from +120 to -150
    // in steps of 30, and each third point is 20 lower. The offsets begin (-40, 120, 0), (0, 90,
    // 0), (-40, 60, -20). The first move is about 126 mm long, the others only 50 to 54 mm.
    std::vector<Vector3> points{home};
    for (int i = 1; i <= 10; ++i)
        points.push_back(home + Vector3(i % 2 == 1 ? -40.0f : 0.0f, 150.0f - 30.0f * static_cast<float>(i),
                                        i % 3 == 0 ? -20.0f : 0.0f));
    // The path now begins at the former last point, so the start state has to be made anew. The
    // arm solves that point from the old joints, keeping the orientation, and then pose and joints
    // are both read back from it, so that they match again.
    if (backwards) {
        std::reverse(points.begin(), points.end());
        DataTypes::Matrix44 pose = start.pose;
        pose.SetTranslation(points.front());
        arm->SetPosition(pose, start.jointsSetPoint);
        arm->GetPosition(start);
        arm->GetJoints(start.jointsSetPoint);
    }
    PathGenerator_02Linear& generator = *plan.generator;
    // The arm is handed over only now, because its limits and the start state are read from it
    // above. After the move the local pointer is empty.
    generator.kinematic = std::move(arm);
    generator.Init(false, 50, true);
    generator.InitVelAcc(plan.jointVel.data(), plan.jointAcc.data(), accInc.data(), 250.0, 1000.0, 3000.0, 90.0,
                         500.0, 1500.0);
    Window window;
    // Point 0 is the start state and not a target, so the loop begins at 1. The ten commands just
    // fill the window of 10. The last one gets no smoothing, as no corner follows it.
    for (std::size_t i = 1; i < points.size(); ++i)
        window.push_back(Linear(points[i], 200, 100, i + 1 < points.size() ? 50 : 0, abc));
    // ASSERT cannot be used in a function that returns a value, so the plan is returned even after
    // a failure. The callers therefore check pathAvailable again before they touch the elements.
    EXPECT_TRUE(PlanWindow(generator, window, start));
    EXPECT_TRUE(generator.pathAvailable) << generator.GetErrorText();
    return plan;
}

// Every blend of the last build, rebuilt or kept from the one before, next
// to moves rebuilt or kept, still starts where the move before it ends, ends
// where the next one starts, and runs from the one's velocity to the
// other's. Forwards the later rounds slow the first moves, backwards the
// last ones, after moves kept from the build before.
TEST_F(PathGeneratorPlanningTest, BlendsOfSlowedMovesStillJoinTheirNeighbours)
{
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "backwards" : "forwards");
        const SlowedZigZag plan = PlanSlowedZigZag(backwards);
        ASSERT_TRUE(plan.generator->pathAvailable);
        const PathGenerator_02Linear* generator = plan.generator.get();
        const auto& elements = generator->elements;
        // Ten moves and nine blends. The loops below depend on this alternation: moves at even
        // places, blends at odd ones.
        ASSERT_EQ(elements.size(), 19u);

        // The two start values are the outer bounds, the commanded speed of 200 and standstill, so
        // that the first move replaces them if it was slowed.
        float slowest = 200.0f;
        float fastest = 0.0f;
        for (std::size_t k = 0; k < elements.size(); k += 2) {
            slowest = std::min(slowest, elements[k]->GetVel());
            fastest = std::max(fastest, elements[k]->GetVel());
        }
        EXPECT_LT(fastest, 200.0f) << "no move was slowed: the case checks nothing";
        EXPECT_LT(slowest, 0.9f * fastest) << "the moves were slowed alike";
        for (std::size_t k = 1; k + 1 < elements.size(); k += 2) {
            SCOPED_TRACE("blend " + std::to_string(k));
            const PathElement& before = *elements[k - 1];
            const PathElement& blend = *elements[k];
            const PathElement& after = *elements[k + 1];
            RobotState a;
            RobotState b;
            // A time equal to the duration is already outside the element's range, yet GetPosition
            // still has to fill in the end pose. The state a is reused further down for the end of
            // the blend.
            before.GetPosition(before.GetDuration(), a);
            blend.GetPosition(0.0f, b);
            ExpectNear(b.pose.GetTranslation(), a.pose.GetTranslation());
            blend.GetPosition(blend.GetDuration(), a);
            after.GetPosition(0.0f, b);
            ExpectNear(a.pose.GetTranslation(), b.pose.GetTranslation());
            // Compared exactly: a blend kept from an earlier round while its neighbour got a new
            // speed would differ here, even if the positions still met.
            EXPECT_EQ(blend.velStart, before.GetVel());
            EXPECT_EQ(blend.velEnd, after.GetVel());
        }
    }
}

// The limit checks take a blend's joints from the cubic through joints
// solved at nodes along its curve, in every round whatever its speeds.
// Sampled every 1 ms as the cycle samples the path, no joint exceeds its
// velocity or its acceleration (over 5 ms) anywhere, blends and lines alike,
// also after corners were stopped.
TEST_F(PathGeneratorPlanningTest, SlowedMovesKeepEveryJointLimitAtEachMillisecond)
{
    const SlowedZigZag plan = PlanSlowedZigZag();
    PathGenerator_02Linear& generator = *plan.generator;
    ASSERT_TRUE(generator.pathAvailable);
    int stopped = 0;
    // A corner counts as stopped when the line before its blend ends with a velocity of exactly 0.
    // The loop leaves out the last line, which ends at rest in any case and would make the check
    // below pass by itself.
    for (std::size_t k = 1; k + 1 < generator.elements.size(); k += 2)
        stopped += ElementAs<PathElementLine>(generator, k - 1)
                               .motion.curves[Velkor::Programs::CartesianMotion::TRAVEL]
                               .velEnd == 0.0f
                       ? 1
                       : 0;
    EXPECT_GT(stopped, 0) << "every corner is still rounded: no element moved between the rounds";
    SetPointLimits limits;
    limits.cycleMs = 1.0;
    limits.jointVel = plan.jointVel;
    limits.jointAcc = plan.jointAcc;
    SetPointChecker checker(limits);
    RobotState current;
    // endTimes is in milliseconds, the path is sampled in microseconds. The cast drops the
    // fraction, so the loop runs one more millisecond to take in the end of the path and the
    // standstill there.
    const auto end = static_cast<std::int64_t>(generator.endTimes.back() * 1000.0);
    for (std::int64_t us = 0; us <= end + 1000; us += 1000) {
        SetPointSample sample;
        int command = 0;
        std::int64_t advanced = 0;
        // The same state is passed to each call, while the joints are written to a fresh sample,
        // which the checker then compares with the ones before it.
        generator.GetJointPosition(us, us, 1, current, -1.0, sample.joints.data(), command, advanced);
        sample.jointLimited = true;
        checker.Add(sample);
    }
    EXPECT_EQ(checker.FailureCount(), 0u) << checker.Report();
    EXPECT_LE(checker.WorstVelocityRatio(), 1.0);
    EXPECT_LE(checker.WorstAccelerationRatio(), 1.0);
    // The upper bounds alone would also hold for a path that is far too slow, so the worst
    // acceleration has to reach at least 80 % of a limit.
    EXPECT_GT(checker.WorstAccelerationRatio(), 0.8) << "no joint came near its limit: the case checks nothing";
}

// The checks solve a blend's joints at nodes along its curve. A node that
// cannot be solved does not fail the plan by itself: the checks then solve
// each set-point of that blend, and the plan comes out as it would have. A
// set-point that cannot be solved fails the plan with the kinematic's
// exception, as before. Each solve of the plan is made to fail in turn.
TEST_F(PathGeneratorPlanningTest, ABlendNodeThatCannotBeSolvedLeavesTheBlendToItsSetPoints)
{
    const Window window{PathGenTest::FakeLine({100, 0, 0}, 100.0f, 250.0f),
                        PathGenTest::FakeLine({100, 100, 0}, 100.0f, 250.0f),
                        PathGenTest::FakeLine({0, 150, 0}, 0.0f, 250.0f)};
    // The results are copied out of the generator, because it is destroyed when the lambda
    // returns.
    struct Outcome {
        bool planned = false;
        int solves = 0;
        std::vector<double> ends;
        std::string error;
    };
    // Plans the same window with a new generator each time, so that the count of solves begins at
    // zero and no run inherits anything from the one before. The failing solve has to be set
    // before planning, and the number of solves is read after it.
    const auto plan = [&](int failAt) {
        auto generator = MakeGenerator(20.0f);
        PathGenTest::ApplyLimits(*generator, PathGenTest::CartesianLimits());
        PathGenTest::KinematicOf(*generator).failAtSolve = failAt;
        Outcome outcome;
        outcome.planned = PlanWindow(*generator, window) && generator->pathAvailable;
        outcome.solves = PathGenTest::KinematicOf(*generator).solves;
        outcome.ends = generator->endTimes;
        outcome.error = generator->GetErrorText();
        return outcome;
    };
    // The solves are numbered from 1, so 0 gives the run in which none is made to fail. Its end
    // times and its number of solves are the measure for all other runs.
    const Outcome reference = plan(0);
    ASSERT_TRUE(reference.planned) << reference.error;
    // The text is taken from the exception itself, so the test follows its wording instead of
    // repeating it.
    const std::string reach = Velkor::Kinematic::OutOfReachException('x', 0).what();
    int fellBack = 0;
    int failed = 0;
    // Up to solve n a run goes just like the reference, so the reference's count is enough to hit
    // each of its solves once. What follows the failure may take more solves than the reference
    // did.
    for (int n = 1; n <= reference.solves; ++n) {
        SCOPED_TRACE("solve " + std::to_string(n) + " fails");
        const Outcome outcome = plan(n);
        // Both outcomes are allowed for a single n. A failed plan must name the kinematic's
        // reason, and has no end times worth comparing.
        if (!outcome.planned) {
            ++failed;
            EXPECT_NE(outcome.error.find(reach), std::string::npos) << outcome.error;
            continue;
        }
        ++fellBack;
        ASSERT_EQ(outcome.ends.size(), reference.ends.size());
        for (std::size_t k = 0; k < outcome.ends.size(); ++k)
            EXPECT_NEAR(outcome.ends[k], reference.ends[k], 1e-6 * reference.ends.back());
    }
    EXPECT_GT(fellBack, 0) << "no solve was a blend's node";
    EXPECT_GT(failed, 0) << "no solve was a set-point";
}

// The test kinematic with a ball it cannot reach: a pose whose position lies
// within radius of centre throws OutOfReachException.
class PocketKinematic : public PathGenTest::CountingKinematic {
public:
    PocketKinematic(const Vector3& centre_, float radius_) : centre(centre_), radius(radius_) {}
    // The new object belongs to the caller. Without this override a clone would be made by the
    // base class and lack the ball, so planning on a clone would find each pose within reach.
    PocketKinematic* clone() const override { return new PocketKinematic(*this); }
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override
    {
        // A pose exactly on the surface of the ball still counts as reachable. The throw comes
        // before the call of the base class, so joints is left as it was.
        if ((target.GetTranslation() - centre).Length() < radius)
            throw Velkor::Kinematic::OutOfReachException('x', 0);
        CountingKinematic::SetPosition(target, joints);
    }

    Vector3 centre;
    float radius;
};

// The reach test solves a line at most as far apart as the fastest move the
// limits allow goes in 20 ms (1000 mm/s here: 20 mm), in its slow parts near
// a stop as well as in its fast middle: a ball out of reach that is wider
// than that, inside a line whose two ends are in reach, fails the plan with
// the kinematic's exception wherever it lies along the line.
TEST_F(PathGeneratorPlanningTest, AnUnreachableStretchInsideALineFailsThePlan)
{
    const Window window{PathGenTest::FakeLine({300, 0, 0}, 50.0f, 250.0f),
                        PathGenTest::FakeLine({300, 300, 0}, 0.0f, 250.0f)};
    const std::string reach = Velkor::Kinematic::OutOfReachException('x', 0).what();
    {
        // First the same window without a ball: it has to plan, or the failures below would prove
        // nothing about the ball.
        auto generator = MakeGenerator(20.0f);
        ASSERT_TRUE(PlanWindow(*generator, window));
        ASSERT_TRUE(generator->pathAvailable) << generator->GetErrorText();
    }
    // With a radius of 10.5 the line runs through 21 mm of each ball, just more than the 20 mm
    // between two solves, so at least one solve falls inside. The centres at x = 11 and y = 289
    // are 11 mm from the start and the end of the path, which therefore stay within reach.
    for (const Vector3& centre : {Vector3{11, 0, 0}, Vector3{40, 0, 0}, Vector3{77, 0, 0}, Vector3{150, 0, 0},
                                  Vector3{222, 0, 0}, Vector3{279, 0, 0}, Vector3{300, 40, 0},
                                  Vector3{300, 150, 0}, Vector3{300, 289, 0}}) {
        SCOPED_TRACE("ball at " + centre.ToString());
        auto generator = MakeGenerator(20.0f);
        // Replaces the kinematic that MakeGenerator assigned. This has to happen before the window
        // is planned.
        generator->kinematic = std::make_unique<PocketKinematic>(centre, 10.5f);
        ASSERT_TRUE(PlanWindow(*generator, window));
        EXPECT_FALSE(generator->pathAvailable);
        EXPECT_NE(generator->GetErrorText().find(reach), std::string::npos) << generator->GetErrorText();
    }
}

// Next to an arc the blend leaves and meets the elements along their
// tangents: inner control points at 0.3 × chord.
TEST_F(PathGeneratorPlanningTest, LineNextToAnArcGetsAFourPointBlend)
{
    auto generator = MakeGenerator(20.0f);
    PathGenTest::ApplyLimits(*generator, PathGenTest::CartesianLimits());
    // The arc is the upper half circle around (150, 0) with radius 50. It starts in the +y
    // direction, square to the first line, and ends in the -y direction, the same way the last
    // line goes. So the first join is a real corner, while at the second the direction is
    // continuous.
    ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, 100, 50), Circular({150, 50, 0}, {200, 0, 0}, 100, 100, 50),
                                        Linear({200, -100, 0}, 100, 100, 0)}));
    ASSERT_TRUE(generator->pathAvailable) << generator->GetErrorText();
    ASSERT_EQ(generator->elements.size(), 5u);
    const auto& line0 = ElementAs<PathElementLine>(*generator, 0);
    const auto& arc = ElementAs<PathElementCircular>(*generator, 2);
    const auto& line2 = ElementAs<PathElementLine>(*generator, 4);
    // Holds references into the generator's elements, so it is valid only while the generator
    // lives and is not planned again.
    struct Join {
        const PathElementSpline& blend;
        const PathElement& before;
        Vector3 blendStart;
        const PathElement& after;
        Vector3 blendEnd;
    };
    const std::vector<Join> joins = {
        {ElementAs<PathElementSpline>(*generator, 1), line0, line0.motion.endState.pose.GetTranslation(), arc,
         arc.motion.startState.pose.GetTranslation()},
        {ElementAs<PathElementSpline>(*generator, 3), arc, arc.motion.endState.pose.GetTranslation(), line2,
         line2.motion.startState.pose.GetTranslation()},
    };
    for (std::size_t j = 0; j < joins.size(); ++j) {
        SCOPED_TRACE(j == 0 ? "line to arc" : "arc to line");
        const Join& join = joins[j];
        // The distance of the inner control points from the ends of the blend. A chord of 15 mm,
        // for example, gives 4.5 mm.
        const float arm = 0.3f * (join.blendEnd - join.blendStart).Length();
        ExpectNear(join.blend.controlPoints[0], join.blendStart);
        ExpectNear(join.blend.controlPoints[1], join.blendStart + join.before.endDirection * arm);
        // startDirection points into the element that follows, so the control point lies against
        // it, before the join. The blend then arrives already heading the way the next element
        // leaves.
        ExpectNear(join.blend.controlPoints[2], join.blendEnd - join.after.startDirection * arm);
        ExpectNear(join.blend.controlPoints[3], join.blendEnd);
        // If the blend had shrunk to a point, all four control points would coincide and the
        // checks above would pass without saying anything about the tangents.
        EXPECT_GT(arm, 1.0f);
    }
    // the arc is the command's own circle
    EXPECT_EQ(arc.circle.get(), std::static_pointer_cast<Velkor::Programs::CommandCircular>(generator->commands[1])
                                    ->GetCircle()
                                    .get());
}

TEST_F(PathGeneratorPlanningTest, WithoutSmoothingDistanceCornersAreHeldOrTakeNoTime)
{
    // cartesian: the blend lasts one 5 ms table step at the corner
    auto cartesian = MakeGenerator(0.0f, 0.0f);
    PathGenTest::ApplyLimits(*cartesian, PathGenTest::CartesianLimits());
    // The commands still ask for a smoothing of 50, but 50 % of a distance of 0 cuts nothing, so
    // the first line reaches the corner itself.
    ASSERT_TRUE(PlanWindow(*cartesian, {Linear({100, 0, 0}, 100, 100, 50), Linear({100, 100, 0}, 100, 100, 50)}));
    ASSERT_EQ(cartesian->elements.size(), 3u);
    ExpectNear(ElementAs<PathElementLine>(*cartesian, 0).motion.endState.pose.GetTranslation(), {100, 0, 0});
    const PathElement& blend = *cartesian->elements[1];
    EXPECT_GE(blend.GetDuration(), 5.0f);
    // The times all lie before the 5 ms are over, from the start of the blend to just before its
    // end, and the position must not leave the corner at any of them.
    for (const float t : {0.0f, 2.5f, 4.9f}) {
        RobotState sample;
        blend.GetPosition(t, sample);
        ExpectNear(sample.pose.GetTranslation(), {100, 0, 0});
    }
    // joint space: the blend takes no time
    auto joint = MakeGenerator(0.0f, 0.0f);
    ASSERT_TRUE(PlanWindow(*joint, {Joint({20, 0, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 50),
                                    Joint({20, 20, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 50)}));
    // The blend is still in the list although it takes no time, so moves stay at even places and
    // blends at odd ones. Its end time repeats that of the move before it.
    ASSERT_EQ(joint->elements.size(), 3u);
    EXPECT_EQ(joint->elements[1]->GetDuration(), 0.0f);
    EXPECT_EQ(joint->endTimes[1], joint->endTimes[0]);
}

TEST_F(PathGeneratorPlanningTest, NegativeOrNonFiniteSmoothingCountsAsZero)
{
    // NaN is neither below nor above zero, so a plain test for negative values would miss it and
    // the cut points would become NaN. Both smoothing distances get the bad value, and both kinds
    // of motion are planned with it.
    for (const float distance : {-20.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(distance);
        auto cartesian = MakeGenerator(distance, distance);
        ASSERT_TRUE(PlanWindow(*cartesian, {Linear({100, 0, 0}, 100, 100, 50), Linear({100, 100, 0}, 100, 100, 0)}));
        ASSERT_TRUE(cartesian->pathAvailable) << cartesian->GetErrorText();
        ExpectNear(ElementAs<PathElementLine>(*cartesian, 0).motion.endState.pose.GetTranslation(), {100, 0, 0});
        ExpectNear(ElementAs<PathElementLine>(*cartesian, 2).motion.startState.pose.GetTranslation(), {100, 0, 0});

        auto joint = MakeGenerator(distance, distance);
        ASSERT_TRUE(PlanWindow(*joint, {Joint({20, 0, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 50),
                                        Joint({20, 20, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 0)}));
        ASSERT_TRUE(joint->pathAvailable) << joint->GetErrorText();
        // Nothing is cut off: the first move brings joint 0 all the way to 20, and only then does
        // the second begin, with joint 1 still at 0.
        EXPECT_EQ(ElementAs<PathElementJointSet>(*joint, 0).endJoints[0], 20.0f);
        EXPECT_EQ(ElementAs<PathElementJointSet>(*joint, 2).startJoints[1], 0.0f);
    }
}

TEST_F(PathGeneratorPlanningTest, CommandOfTheOtherKindClosesTheWindowForGood)
{
    auto generator = MakeGenerator();
    // The linear command in third place closes the window. The joint command after it would fit
    // the kind again but is not taken either, so two commands remain, which give two moves and one
    // blend.
    ASSERT_TRUE(PlanWindow(*generator, {Joint({10, 0, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 50),
                                        Joint({10, 10, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 50),
                                        Linear({100, 0, 0}, 100, 100, 50),
                                        Joint({20, 10, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 50)}));
    EXPECT_TRUE(generator->windowClosed);
    EXPECT_EQ(generator->commandCount, 2);
    EXPECT_EQ(generator->elements.size(), 3u);
    EXPECT_TRUE(generator->pathAvailable);
}

TEST_F(PathGeneratorPlanningTest, FullWindowLogsAndKeepsItsCommands)
{
    // The third argument is the number of commands the window holds, so two commands fill it.
    auto generator = MakeGenerator(20.0f, 10.0f, 2);
    const auto first = Linear({100, 0, 0}, 100, 100, 50);
    const auto second = Linear({100, 100, 0}, 100, 100, 50);
    RobotState start;
    generator->SetFirstCmd(first, &start, 0, 1);
    generator->SetNextCmd(second, 1, 2);
    // Created only after the two accepted commands, so that just the message about the refused one
    // is compared.
    LogCapture log;
    generator->SetNextCmd(Linear({0, 100, 0}, 100, 100, 50), 2, 3);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"PGLinear::Could not set Position, look-ahead is limited"});
    EXPECT_EQ(generator->commandCount, 2);
    // The pointers are compared, so the window must still hold the very same command objects. The
    // successor of the second one stays 2, although the refused command came with the indices 2
    // and 3.
    EXPECT_EQ(generator->commands[0], first);
    EXPECT_EQ(generator->commands[1], second);
    EXPECT_EQ(generator->successorIndices[1], 2);
}

TEST_F(PathGeneratorPlanningTest, LinearWithoutAccelerationFailsTheProfile)
{
    constexpr const char* TEXT = "PathBasicCurveAcc: accInc must not be 0!";
    // The callback is optional. Without one the planning has to fail in the same way, with the
    // same error text and the same log line.
    for (const bool withCallback : {true, false}) {
        SCOPED_TRACE(withCallback ? "with callback" : "without callback");
        auto generator = MakeGenerator();
        std::vector<std::string> reported;
        if (withCallback)
            generator->errorCallback = [&](const std::string& text) { reported.push_back(text); };
        LogCapture log;
        // The acceleration of -1 is accepted with the command and is noticed only when the motion
        // profile is built, so the failure comes out of the planning and not out of SetFirstCmd.
        ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, -1, 0)}));
        EXPECT_FALSE(generator->pathAvailable);
        EXPECT_TRUE(generator->pathError);
        // The same reason is reported in three places: bare in GetErrorText, and with a different
        // prefix each in the log and in the callback.
        EXPECT_EQ(generator->GetErrorText(), TEXT);
        EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{std::string("Invalid argument during path generation: ") + TEXT});
        if (withCallback) {
            EXPECT_EQ(reported, std::vector<std::string>{std::string("PathGen ERROR: ") + TEXT});
        }
    }
}

TEST_F(PathGeneratorPlanningTest, PlanningWithoutAKinematicOrWithABrokenWindowMarksNoPath)
{
    auto generator = MakeGenerator();
    generator->kinematic.reset();
    // Taking the command works without a kinematic. Its absence is noticed by the planning and
    // reported as an error of the path.
    ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, 100, 0)}));
    EXPECT_TRUE(generator->pathError);
    EXPECT_EQ(generator->GetErrorText(), "PGLinear: no kinematic assigned");

    // more commands than the window holds: logged, neither a path nor an error
    auto broken = MakeGenerator(20.0f, 10.0f, 2);
    RobotState start;
    broken->SetFirstCmd(Linear({100, 0, 0}, 100, 100, 0), &start, 0, 1);
    // The count is set by hand to more than the window of 2 can hold. The planning has three
    // set-points, the start and one for each command, so it stops at 9 > 3 before it reads past
    // them.
    broken->commandCount = 9;
    LogCapture log;
    // The window was filled by hand, so only the planning is started here.
    ASSERT_TRUE(PathGenTest::PlanAndWait(*broken));
    EXPECT_FALSE(broken->pathAvailable);
    // After this failure pathError stays false, so a caller who looks only at that flag would miss
    // it. pathAvailable has to be checked as well.
    EXPECT_FALSE(broken->pathError);
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{"PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): 9 > 3"});
}

TEST_F(PathGeneratorPlanningTest, NewWindowDropsTheOldPathAndStartsTheKinematicAtTheSetPoint)
{
    auto generator = MakeGenerator();
    ASSERT_TRUE(PlanWindow(*generator, {Linear({100, 0, 0}, 100, 100, 0)}));
    ASSERT_TRUE(generator->pathAvailable);
    // Moved off 0 by hand, so that the reset by the new window can be seen.
    generator->currentElement = 1;

    RobotState start;
    start.jointsSetPoint = {1, 2, 3, 10, 20, 30, 4, 5, 6};
    // Nothing is planned after this call: the first command of a new window drops the old path by
    // itself. It is a joint command after a linear one, so the kind of the window has to change
    // too.
    generator->SetFirstCmd(Joint({0, 0, 0, 0, 0, 0, 0, 0, 0}, 50, 100, 0), &start, 3, 4);
    EXPECT_FALSE(generator->pathAvailable);
    EXPECT_TRUE(generator->elements.empty());
    EXPECT_TRUE(generator->endTimes.empty());
    EXPECT_EQ(generator->currentElement, 0);
    EXPECT_EQ(generator->firstCommandType, PathCommand::JointSpace);
    std::array<float, 9> joints{};
    generator->kinematic->GetJoints(joints);
    // Nine different values, compared exactly: the kinematic gets the set-point unchanged and in
    // the same order, so the next plan starts from where the robot was told to be.
    EXPECT_EQ(joints, start.jointsSetPoint);
}

TEST_F(PathGeneratorPlanningTest, InitAndInitVelAccLogUnlessQuiet)
{
    PathGenerator_02Linear generator(20.0f, 10.0f, 10);
    // 90.25 has an exact binary form and lies halfway between two values of one decimal. The log
    // below shows it as 90.2, because the tie goes to the even digit, while jointVel keeps the
    // full value.
    const std::array<float, 9> vel{10, 20, 30, 40, 50, 60, 70, 80, 90.25f};
    const std::array<float, 9> acc{100, 100, 100, 100, 100, 100, 100, 100, 100};
    const std::array<float, 9> accInc{300, 300, 300, 300, 300, 300, 300, 300, 300};
    LogCapture log;
    // The last argument of Init is the quiet flag. It is remembered, because InitVelAcc has no
    // such argument and still logs nothing here.
    generator.Init(true, 50, true);
    generator.InitVelAcc(vel.data(), acc.data(), accInc.data(), 250, 1000, 3000, 90, 500, 1500);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(generator.optimize);
    EXPECT_EQ(generator.jointVel, vel);
    EXPECT_EQ(generator.oriAccInc, 1500.0f);

    // The same generator is set up again, now not quiet, so both calls log. The first text shows
    // the new optimize flag as 0 and the look-ahead of 10 given to the constructor. The empty
    // texts are separate log entries and part of the expected output.
    generator.Init(false, 50, false);
    generator.InitVelAcc(vel.data(), acc.data(), accInc.data(), 250, 1000, 3000, 90, 500, 1500);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{
                                   "PGLinear: Optimize: 0 LookAhead: 10",
                                   "",
                                   "PGLinear - Motion base parameters:",
                                   "JointVel:    10.0 20.0 30.0 40.0 50.0 60.0 70.0 80.0 90.2",
                                   "JointAcc:    100.0 100.0 100.0 100.0 100.0 100.0 100.0 100.0 100.0",
                                   "JointAccInc: 300.0 300.0 300.0 300.0 300.0 300.0 300.0 300.0 300.0",
                                   "Cart -  Vel: 250.0  Acc: 1000.0  AccInc: 3000.0",
                                   "Ori  -  Vel: 90.0  Acc: 500.0  AccInc: 1500.0",
                                   "",
                               }));
}

} // namespace
