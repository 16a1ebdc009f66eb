// Forward and inverse kinematics of the six-axis arm (default geometry, no
// tool), beside Orocos KDL on the same chain: our SetJoints and SetPosition,
// KDL's recursive forward solver and its Levenberg-Marquardt inverse solver
// seeded a few degrees off the solution.
//
// Before timing, the program checks our forward pose against KDL's for 1000
// random joint sets and stops when they disagree.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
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

void BM_Velkor_SetPosition(benchmark::State& state)
{
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    arm.SetJoints(s.joints[0], true);
    JointArray seed = s.joints[0];
    std::size_t i = 0;
    for (auto _ : state) {
        arm.SetPosition(s.poses[i], seed);
        benchmark::DoNotOptimize(arm.joints);
        i = (i + 1) % s.poses.size();
    }
}
BENCHMARK(BM_Velkor_SetPosition);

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

void BM_KDL_ChainIkSolverPos_LMA(benchmark::State& state)
{
    const Samples& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::ChainIkSolverPos_LMA ik(chain);
    std::vector<KDL::JntArray> seeds;
    std::vector<KDL::Frame> targets;
    for (const JointArray& j : s.joints) {
        KDL::Frame f;
        fk.JntToCart(KdlJoints(arm, j), f);
        targets.push_back(f);
        seeds.push_back(KdlJoints(arm, j, 3.0)); // every joint 3 degrees off
    }
    KDL::JntArray out(6);
    std::size_t i = 0;
    long failures = 0;
    for (auto _ : state) {
        failures += ik.CartToJnt(seeds[i], targets[i], out) < 0 ? 1 : 0;
        benchmark::DoNotOptimize(out);
        i = (i + 1) % targets.size();
    }
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_KDL_ChainIkSolverPos_LMA);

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
