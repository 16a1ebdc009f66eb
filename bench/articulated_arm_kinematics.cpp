// Forward and inverse kinematics of the six-axis arm (default geometry, no
// tool), beside Orocos KDL on the same chain: our SetJoints and SetPosition,
// KDL's recursive forward solver and its Levenberg-Marquardt inverse solver.
//
// Both inverses are seeded one control cycle off the solution (0.1 degrees on
// every joint) and cold (all joints 0). KDL's solver runs with the weights
// (1, 1, 1, 100, 100, 100): its default weights are made for metres and leave
// the orientation nearly unweighted on this millimetre chain. Before timing,
// every inverse is checked against the joints the poses came from: failures
// (an error, or other joints than the sample's) and the largest joint error
// of the right solutions are shown as counters.
//
// Before timing, the program checks our forward pose against KDL's for 1000
// random joint sets and stops when they disagree.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#if __has_include(<kdl/chain.hpp>)
#define VELKOR_BENCH_KDL 1
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#endif

namespace {

using DataTypes::Matrix44;
using Velkor::Kinematic::JointArray;
using Velkor::Kinematic::RobotKinematicArticulatedArm6Axis;

constexpr double DegToRadAsSetRotationDeg = 3.141592 / 180.0;

// Joint sets (user form) in one arm configuration (front, elbow set, A5
// negative), so that every target solves in the configuration of the last
// SetJoints, as in the control cycle.
struct Samples {
    std::vector<JointArray> joints;
    std::vector<Matrix44> poses;
};

const Samples& TheSamples()
{
    static const Samples samples = [] {
        Samples s;
        RobotKinematicArticulatedArm6Axis arm;
        arm.cycleTimeMs = 4.0;
        std::mt19937 rng(20240611);
        std::uniform_real_distribution<float> spread(-15.0f, 15.0f);
        while (s.joints.size() < 64) {
            JointArray j{};
            const float nominal[6] = {10, 20, -30, 10, -40, 25};
            for (int i = 0; i < 6; ++i)
                j[i] = nominal[i] + spread(rng);
            arm.SetJoints(j, false);
            if (!arm.frontFlag || !arm.elbowFlag || !arm.wristFlag)
                continue;
            s.joints.push_back(j);
            s.poses.push_back(arm.pose);
        }
        return s;
    }();
    return samples;
}

void BM_Velkor_SetJoints(benchmark::State& state)
{
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    std::size_t i = 0;
    for (auto _ : state) {
        arm.SetJoints(s.joints[i], true);
        benchmark::DoNotOptimize(arm.pose);
        i = (i + 1) % s.joints.size();
    }
}
BENCHMARK(BM_Velkor_SetJoints);

// The forward chain alone (what KDL's solver computes), without the joint
// conversion, the limit check and the store step with its A, B, C angles.
void BM_Velkor_ForwardKin(benchmark::State& state)
{
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    std::vector<JointArray> internal;
    for (const JointArray& j : s.joints) {
        JointArray q = j;
        for (int i = 0; i < 6; ++i)
            q[i] += arm.brandTrafoJointOffsets[i];
        internal.push_back(q);
    }
    Matrix44 out;
    std::size_t i = 0;
    for (auto _ : state) {
        arm.ForwardKin(internal[i], out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % internal.size();
    }
}
BENCHMARK(BM_Velkor_ForwardKin);

// Seeds of the inverses: one control cycle off the sample's joints, or cold
// (the user joints all 0, the robot at home).
enum Seed { OneCycleOff = 0, Cold = 1 };

JointArray SeedFor(const JointArray& joints, int seed)
{
    JointArray q{};
    if (seed == OneCycleOff)
        for (int j = 0; j < 6; ++j)
            q[j] = joints[j] + 0.1f;
    return q;
}

// Outcome of solving every sample once.
struct Accuracy {
    int failures = 0;        // an error, or other joints than the sample's
    double largestError = 0; // degrees, over the right solutions
};

// A solution counts as right within this of every joint of the sample.
constexpr double RightWithinDeg = 0.01;

void Report(benchmark::State& state, const Accuracy& accuracy)
{
    state.counters["failures"] = accuracy.failures;
    state.counters["largest_error_deg"] = accuracy.largestError;
}

Accuracy VelkorAccuracy(int seed)
{
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    arm.SetJoints(s.joints[0], true);
    Accuracy accuracy;
    for (std::size_t i = 0; i < s.poses.size(); ++i) {
        JointArray q = SeedFor(s.joints[i], seed);
        try {
            arm.SetPosition(s.poses[i], q);
        } catch (const std::exception&) {
            ++accuracy.failures;
            continue;
        }
        arm.GetJoints(q);
        double error = 0.0;
        for (int j = 0; j < 6; ++j)
            error = std::fmax(error, std::fabs(static_cast<double>(q[j]) - s.joints[i][j]));
        if (error > RightWithinDeg)
            ++accuracy.failures;
        else
            accuracy.largestError = std::fmax(accuracy.largestError, error);
    }
    return accuracy;
}

// The cycle's case: the robot stands in the configuration of the targets.
void BM_Velkor_SetPosition(benchmark::State& state)
{
    const int seed = static_cast<int>(state.range(0));
    const Samples& s = TheSamples();
    std::vector<JointArray> seeds;
    for (const JointArray& j : s.joints)
        seeds.push_back(SeedFor(j, seed));
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    arm.SetJoints(s.joints[0], true);
    std::size_t i = 0;
    for (auto _ : state) {
        arm.SetPosition(s.poses[i], seeds[i]);
        benchmark::DoNotOptimize(arm.joints);
        i = (i + 1) % s.poses.size();
    }
    Report(state, VelkorAccuracy(seed));
}
BENCHMARK(BM_Velkor_SetPosition)->Arg(OneCycleOff)->Arg(Cold)->ArgName("seed_cold");

#if defined(VELKOR_BENCH_KDL)

// The same chain as segments: Rz.Trans(lx1, 0, lz0 + lz1), Ry.Trans(0, 0, lx2),
// Ry.Trans(-lz3, 0, lx3 + lx4), Rz, Ry, Rz.Trans(0, 0, lx6).
KDL::Chain KdlChain(const RobotKinematicArticulatedArm6Axis& arm)
{
    using KDL::Frame;
    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    KDL::Chain chain;
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(arm.lx1, 0, arm.lz0 + arm.lz1))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, arm.lx2))));
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(-arm.lz3, 0, arm.lx3 + arm.lx4))));
    chain.addSegment(Segment(Joint(Joint::RotZ)));
    chain.addSegment(Segment(Joint(Joint::RotY)));
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0, 0, arm.lx6))));
    return chain;
}

// Internal joint values as radians, converted as SetRotationDeg does.
KDL::JntArray KdlJoints(const RobotKinematicArticulatedArm6Axis& arm, const JointArray& user, double offsetDeg = 0.0)
{
    KDL::JntArray q(6);
    for (int j = 0; j < 6; ++j)
        q(j) = (user[j] + arm.brandTrafoJointOffsets[j] + offsetDeg) * DegToRadAsSetRotationDeg;
    return q;
}

void BM_KDL_ChainFkSolverPos_recursive(benchmark::State& state)
{
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    std::vector<KDL::JntArray> q;
    for (const JointArray& j : s.joints)
        q.push_back(KdlJoints(arm, j));
    KDL::Frame f;
    std::size_t i = 0;
    for (auto _ : state) {
        fk.JntToCart(q[i], f);
        benchmark::DoNotOptimize(f);
        i = (i + 1) % q.size();
    }
}
BENCHMARK(BM_KDL_ChainFkSolverPos_recursive);

// The internal joints of a sample in radians, as KdlJoints gives them.
double KdlErrorDeg(const KDL::JntArray& solved, const KDL::JntArray& expected)
{
    double error = 0.0;
    for (unsigned j = 0; j < 6; ++j)
        error = std::fmax(error, std::fabs(std::remainder(solved(j) - expected(j), 2.0 * 3.141592653589793)));
    return error / DegToRadAsSetRotationDeg;
}

void BM_KDL_ChainIkSolverPos_LMA(benchmark::State& state)
{
    const int seed = static_cast<int>(state.range(0));
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    Eigen::Matrix<double, 6, 1> weights;
    weights << 1, 1, 1, 100, 100, 100;
    KDL::ChainIkSolverPos_LMA ik(chain, weights);
    std::vector<KDL::JntArray> seeds;
    std::vector<KDL::JntArray> expected;
    std::vector<KDL::Frame> targets;
    for (const JointArray& j : s.joints) {
        KDL::Frame f;
        expected.push_back(KdlJoints(arm, j));
        fk.JntToCart(expected.back(), f);
        targets.push_back(f);
        seeds.push_back(seed == OneCycleOff ? KdlJoints(arm, j, 0.1) : KdlJoints(arm, JointArray{}));
    }
    KDL::JntArray out(6);
    std::size_t i = 0;
    for (auto _ : state) {
        ik.CartToJnt(seeds[i], targets[i], out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % targets.size();
    }

    Accuracy accuracy;
    double iterations = 0.0;
    for (std::size_t n = 0; n < targets.size(); ++n) {
        const int result = ik.CartToJnt(seeds[n], targets[n], out);
        iterations += ik.lastNrOfIter;
        const double error = KdlErrorDeg(out, expected[n]);
        if (result < 0 || error > RightWithinDeg)
            ++accuracy.failures;
        else
            accuracy.largestError = std::fmax(accuracy.largestError, error);
    }
    Report(state, accuracy);
    state.counters["iterations"] = iterations / static_cast<double>(targets.size());
}
BENCHMARK(BM_KDL_ChainIkSolverPos_LMA)->Arg(OneCycleOff)->Arg(Cold)->ArgName("seed_cold");

// Our forward pose against KDL's for 1000 random joint sets inside the limits.
bool ForwardMatchesKdl()
{
    RobotKinematicArticulatedArm6Axis arm;
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    std::mt19937 rng(7);
    const float limits[6][2] = {{-120, 120}, {-180, 100}, {-180, 180}, {-180, 180}, {-180, 180}, {-180, 180}};
    double position = 0.0;
    double rotation = 0.0;
    for (int n = 0; n < 1000; ++n) {
        JointArray j{};
        for (int i = 0; i < 6; ++i)
            j[i] = std::uniform_real_distribution<float>(limits[i][0], limits[i][1])(rng);
        arm.SetJoints(j, false);
        KDL::Frame f;
        fk.JntToCart(KdlJoints(arm, j), f);
        for (int r = 0; r < 3; ++r) {
            position = std::fmax(position, std::fabs(arm.pose(r, 3) - f.p(r)));
            for (int c = 0; c < 3; ++c)
                rotation = std::fmax(rotation, std::fabs(arm.pose(r, c) - f.M(r, c)));
        }
    }
    std::printf("KDL oracle, 1000 joint sets: largest deviation %.3g mm, %.3g in the rotation\n", position,
                rotation);
    return position <= 1e-3 && rotation <= 1e-4;
}

#endif

} // namespace

int main(int argc, char** argv)
{
#if defined(VELKOR_BENCH_KDL)
    if (!ForwardMatchesKdl()) {
        std::fprintf(stderr, "forward kinematics disagree with KDL\n");
        return 1;
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
