// Forward and inverse kinematics of the six-axis arm (default geometry, no
// tool) beside two baselines on the same chain:
//
// - an analytic solver of the ortho-parallel arm with a spherical wrist (the
//   closed form of Brandstoetter, Angerer and Hofbaur, as industrial robot
//   libraries use it), in double precision: its forward pose, and its inverse
//   with all eight solutions (ours returns one, in the arm's configuration);
// - Orocos KDL: its recursive forward solver and its Levenberg-Marquardt
//   inverse solver (weights (1, 1, 1, 100, 100, 100): its default weights are
//   made for metres and leave the orientation nearly unweighted on this
//   millimetre chain).
//
// The samples cover the whole joint range and every arm configuration (front
// or back, both elbow sides, both signs of A5); only the neighbourhoods of the
// singularities our solver refuses by design are left out (wrist centre near
// the A1 axis, the arm stretched to its reach margin, A5 near 0). Before each
// of our inverse solutions the arm is put into the configuration of the
// sample's joints, as the control cycle's last SetJoints leaves it.
//
// Every comparison runs ours and its baseline by turns in short slices
// (Interleaved.h) and reports both and their ratio. Before timing the program
// checks that our forward pose matches both baselines for 1000 random joint
// sets, and that one of the analytic solver's eight solutions is each
// sample's joints; it stops when one does not hold.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "Interleaved.h"
#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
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
using namespace std::chrono_literals;

constexpr double DegToRad = 3.141592653589793 / 180.0;
constexpr double DegToRadAsSetRotationDeg = 3.141592 / 180.0;
// A solution counts as right within this of every joint of the sample.
constexpr double RightWithinDeg = 0.01;
// Each comparison: this long in total, in slices of this length, timed in
// batches of this many calls.
constexpr auto Total = 1500ms;
constexpr auto Slice = 10ms;
constexpr int Batch = 64;

// ---- the analytic baseline -------------------------------------------------

// Ortho-parallel arm: a1, a2 offsets along x, b along y, c1 to c4 lengths
// along z; joint i of the formulas is offset[i] + sign[i] * joint.
struct Opw {
    double a1 = 0, a2 = 0, b = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    std::array<double, 6> offset{};
    std::array<double, 6> sign{1, 1, 1, 1, 1, 1};
};

// Row-major 3x4: rotation and translation.
using Pose = std::array<double, 12>;

Opw OpwOf(const RobotKinematicArticulatedArm6Axis& arm)
{
    Opw p;
    p.a1 = arm.lx1;
    p.a2 = -arm.lz3;
    p.c1 = arm.lz0 + arm.lz1;
    p.c2 = arm.lx2;
    p.c3 = arm.lx3 + arm.lx4;
    p.c4 = arm.lx6;
    for (int j = 0; j < 6; ++j)
        p.offset[static_cast<std::size_t>(j)] = arm.brandTrafoJointOffsets[j] * DegToRad;
    return p;
}

Pose OpwForward(const Opw& p, const std::array<double, 6>& joints)
{
    std::array<double, 6> q;
    for (std::size_t j = 0; j < 6; ++j)
        q[j] = joints[j] * p.sign[j] + p.offset[j];
    const double psi3 = std::atan2(p.a2, p.c3);
    const double k = std::sqrt(p.a2 * p.a2 + p.c3 * p.c3);
    const double cx1 = p.c2 * std::sin(q[1]) + k * std::sin(q[1] + q[2] + psi3) + p.a1;
    const double cy1 = p.b;
    const double cz1 = p.c2 * std::cos(q[1]) + k * std::cos(q[1] + q[2] + psi3);
    const double s1 = std::sin(q[0]), c1 = std::cos(q[0]);
    const double s2 = std::sin(q[1]), c2 = std::cos(q[1]);
    const double s3 = std::sin(q[2]), c3 = std::cos(q[2]);
    const double s4 = std::sin(q[3]), c4 = std::cos(q[3]);
    const double s5 = std::sin(q[4]), c5 = std::cos(q[4]);
    const double s6 = std::sin(q[5]), c6 = std::cos(q[5]);
    const double c23 = c2 * c3 - s2 * s3;
    const double s23 = s2 * c3 + c2 * s3;
    // R0c = Rz(q1) Ry(q2 + q3), Rce = Rz(q4) Ry(q5) Rz(q6).
    const double r0c[3][3] = {{c1 * c23, -s1, c1 * s23}, {s1 * c23, c1, s1 * s23}, {-s23, 0, c23}};
    const double rce[3][3] = {{c4 * c5 * c6 - s4 * s6, -c4 * c5 * s6 - s4 * c6, c4 * s5},
                              {s4 * c5 * c6 + c4 * s6, -s4 * c5 * s6 + c4 * c6, s4 * s5},
                              {-s5 * c6, s5 * s6, c5}};
    Pose pose{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            pose[static_cast<std::size_t>(r * 4 + c)] =
                r0c[r][0] * rce[0][c] + r0c[r][1] * rce[1][c] + r0c[r][2] * rce[2][c];
    pose[3] = cx1 * c1 - cy1 * s1 + p.c4 * pose[2];
    pose[7] = cx1 * s1 + cy1 * c1 + p.c4 * pose[6];
    pose[11] = cz1 + p.c1 + p.c4 * pose[10];
    return pose;
}

// All eight solutions, six joints each; an unreachable one is NaN.
using Solutions = std::array<double, 48>;

void OpwInverse(const Opw& p, const Pose& pose, Solutions& out)
{
    const double e11 = pose[0], e12 = pose[1], e13 = pose[2];
    const double e21 = pose[4], e22 = pose[5], e23 = pose[6];
    const double e31 = pose[8], e32 = pose[9], e33 = pose[10];
    // Wrist centre.
    const double cx0 = pose[3] - p.c4 * e13;
    const double cy0 = pose[7] - p.c4 * e23;
    const double cz0 = pose[11] - p.c4 * e33;

    const double nx1 = std::sqrt(cx0 * cx0 + cy0 * cy0 - p.b * p.b) - p.a1;
    const double tmp1 = std::atan2(cy0, cx0);
    const double tmp2 = std::atan2(p.b, nx1 + p.a1);
    const double theta1i = tmp1 - tmp2;
    const double theta1ii = tmp1 + tmp2 - 3.141592653589793;

    const double tmp3 = cz0 - p.c1;
    const double s1sq = nx1 * nx1 + tmp3 * tmp3;
    const double tmp4 = nx1 + 2.0 * p.a1;
    const double s2sq = tmp4 * tmp4 + tmp3 * tmp3;
    const double kappasq = p.a2 * p.a2 + p.c3 * p.c3;
    const double c2sq = p.c2 * p.c2;
    const double s1 = std::sqrt(s1sq);
    const double s2 = std::sqrt(s2sq);

    const double tmp13 = std::acos((s1sq + c2sq - kappasq) / (2.0 * s1 * p.c2));
    const double tmp14 = std::atan2(nx1, tmp3);
    const double theta2i = -tmp13 + tmp14;
    const double theta2ii = tmp13 + tmp14;
    const double tmp15 = std::acos((s2sq + c2sq - kappasq) / (2.0 * s2 * p.c2));
    const double tmp16 = std::atan2(tmp4, tmp3);
    const double theta2iii = -tmp15 - tmp16;
    const double theta2iv = tmp15 - tmp16;

    const double tmp9 = 2.0 * p.c2 * std::sqrt(kappasq);
    const double tmp10 = std::atan2(p.a2, p.c3);
    const double tmp11 = std::acos((s1sq - c2sq - kappasq) / tmp9);
    const double tmp12 = std::acos((s2sq - c2sq - kappasq) / tmp9);
    const double theta3i = tmp11 - tmp10;
    const double theta3ii = -tmp11 - tmp10;
    const double theta3iii = tmp12 - tmp10;
    const double theta3iv = -tmp12 - tmp10;

    const double arms[4][3] = {{theta1i, theta2i, theta3i},
                               {theta1i, theta2ii, theta3ii},
                               {theta1ii, theta2iii, theta3iii},
                               {theta1ii, theta2iv, theta3iv}};
    for (int a = 0; a < 4; ++a) {
        const double t1 = arms[a][0], t2 = arms[a][1], t3 = arms[a][2];
        const double sin1 = std::sin(t1), cos1 = std::cos(t1);
        const double s23 = std::sin(t2 + t3), c23 = std::cos(t2 + t3);
        const double m = e13 * s23 * cos1 + e23 * s23 * sin1 + e33 * c23;
        const double t5 = std::atan2(std::sqrt(1.0 - m * m), m);
        const double t4 = std::atan2(e23 * cos1 - e13 * sin1, e13 * c23 * cos1 + e23 * c23 * sin1 - e33 * s23);
        const double t6 = std::atan2(e12 * s23 * cos1 + e22 * s23 * sin1 + e32 * c23,
                                     -e11 * s23 * cos1 - e21 * s23 * sin1 - e31 * c23);
        const double first[6] = {t1, t2, t3, t4, t5, t6};
        const double flipped[6] = {t1, t2, t3, t4 + 3.141592653589793, -t5, t6 - 3.141592653589793};
        for (std::size_t j = 0; j < 6; ++j) {
            out[static_cast<std::size_t>(a) * 6 + j] = (first[j] - p.offset[j]) * p.sign[j];
            out[static_cast<std::size_t>(a + 4) * 6 + j] = (flipped[j] - p.offset[j]) * p.sign[j];
        }
    }
}

// ---- samples -----------------------------------------------------------------

struct Sample {
    JointArray joints{};            // user form
    std::array<double, 6> radians{}; // the same, for the analytic solver
    Matrix44 pose;
    Pose opwPose{};
    bool front = true;
    bool elbow = true;
    bool wrist = false;
};

// Range of each joint (user form), the arm's default software limits.
constexpr float JointRange[6][2] = {{-120, 120}, {-180, 100}, {-180, 180}, {-180, 180}, {-180, 180}, {-180, 180}};

const std::vector<Sample>& TheSamples()
{
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> s;
        RobotKinematicArticulatedArm6Axis arm;
        arm.cycleTimeMs = 4.0;
        const double shoulder = arm.lz0 + arm.lz1;
        const double reach = arm.lx2 + arm.lx3 + arm.lx4 - arm.singularityEllbow;
        std::mt19937 rng(20240611);
        std::array<int, 8> configurations{};
        while (s.size() < 1024) {
            Sample sample;
            for (int i = 0; i < 6; ++i)
                sample.joints[i] = std::uniform_real_distribution<float>(JointRange[i][0], JointRange[i][1])(rng);
            arm.SetJoints(sample.joints, false);
            // Clear of the refused neighbourhoods by a margin.
            const auto& w = arm.wristCenter;
            const double height = w.z - shoulder;
            const double distance = std::sqrt(w.x * w.x + w.y * w.y + height * height);
            const double internalA5 = sample.joints[4] + arm.brandTrafoJointOffsets[4];
            if ((std::fabs(w.x) < arm.singularityCenter + 10 && std::fabs(w.y) < arm.singularityCenter + 10) ||
                distance > reach - 10 || std::fabs(std::sin(internalA5 * DegToRad)) < std::sin(10 * DegToRad))
                continue;
            for (int i = 0; i < 6; ++i)
                sample.radians[static_cast<std::size_t>(i)] = sample.joints[i] * DegToRad;
            sample.pose = arm.pose;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c)
                    sample.opwPose[static_cast<std::size_t>(r * 4 + c)] = arm.pose(r, c);
            sample.front = arm.frontFlag;
            sample.elbow = arm.elbowFlag;
            sample.wrist = arm.wristFlag;
            ++configurations[(sample.front ? 4 : 0) + (sample.elbow ? 2 : 0) + (sample.wrist ? 1 : 0)];
            s.push_back(sample);
        }
        std::printf("%zu samples over the joint range; per configuration (front, elbow, A5 <= 0):", s.size());
        for (int c = 0; c < 8; ++c)
            std::printf(" %d%d%d:%d", c >> 2 & 1, c >> 1 & 1, c & 1, configurations[static_cast<std::size_t>(c)]);
        std::printf("\n");
        return s;
    }();
    return samples;
}

// Seeds of our inverse: one control cycle off the sample's joints, or cold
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

double JointErrorDeg(const JointArray& a, const JointArray& b)
{
    double error = 0.0;
    for (int j = 0; j < 6; ++j)
        error = std::fmax(error, std::fabs(std::remainder(static_cast<double>(a[j]) - b[j], 360.0)));
    return error;
}

// Our SetPosition in the sample's configuration; false on an error or other
// joints than the sample's.
bool VelkorSolves(RobotKinematicArticulatedArm6Axis& arm, const Sample& sample, const JointArray& seed)
{
    arm.frontFlag = sample.front;
    arm.elbowFlag = sample.elbow;
    arm.wristFlag = sample.wrist;
    JointArray q = seed;
    try {
        arm.SetPosition(sample.pose, q);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// ---- the comparisons ---------------------------------------------------------

// Our SetJoints with its checks, one call a sample, round and round.
auto CheckedSetJoints(RobotKinematicArticulatedArm6Axis& arm, const std::vector<Sample>& samples)
{
    return [&arm, &samples, next = std::size_t{0}]() mutable {
        arm.SetJoints(samples[next].joints, true);
        benchmark::DoNotOptimize(arm.pose);
        next = (next + 1) % samples.size();
        return true;
    };
}

// The baseline's side of a comparison: one call a sample, round and round,
// the forward pose when Forward, else the eight inverse solutions.
template <bool Forward>
struct AnalyticCalls {
    const Opw opw;
    const std::vector<Sample>& samples;
    std::size_t next = 0;
    Solutions solutions{};

    bool operator()()
    {
        const Sample& sample = samples[next];
        next = (next + 1) % samples.size();
        if constexpr (Forward) {
            Pose pose = OpwForward(opw, sample.radians);
            benchmark::DoNotOptimize(pose);
        } else {
            OpwInverse(opw, sample.opwPose, solutions);
            benchmark::DoNotOptimize(solutions);
        }
        return true;
    }
};

// Our SetJoints with its checks (joint NaN and limit test with velocities,
// virtual box; pose stored, its A, B, C left to their first read) beside the
// analytic forward pose.
void BM_SetJointsChecked_vs_AnalyticForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    const Opw opw = OpwOf(arm);
    for (auto _ : state) {
        VelkorBench::CompareBatched(
            state, "forward", Total, Slice, Batch,
            CheckedSetJoints(arm, s),
            AnalyticCalls<true>{opw, s});
    }
}
BENCHMARK(BM_SetJointsChecked_vs_AnalyticForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same followed by GetPosition, as the control cycle reads the pose with
// its A, B, C after each solution: the angles are paid here.
void BM_SetJointsCheckedAndRead_vs_AnalyticForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    const Opw opw = OpwOf(arm);
    DataTypes::RobotState read;
    for (auto _ : state) {
        VelkorBench::CompareBatched(
            state, "forward", Total, Slice, Batch,
            [setJoints = CheckedSetJoints(arm, s), &arm, &read]() mutable {
                setJoints();
                arm.GetPosition(read);
                benchmark::DoNotOptimize(read);
                return true;
            },
            AnalyticCalls<true>{opw, s});
    }
}
BENCHMARK(BM_SetJointsCheckedAndRead_vs_AnalyticForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our forward chain alone (no joint conversion, checks or store step).
void BM_ForwardKin_vs_AnalyticForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const Opw opw = OpwOf(arm);
    std::vector<JointArray> internal;
    for (const Sample& sample : s) {
        JointArray q = sample.joints;
        for (int j = 0; j < 6; ++j)
            q[j] += arm.brandTrafoJointOffsets[j];
        internal.push_back(q);
    }
    for (auto _ : state) {
        std::size_t i = 0;
        Matrix44 out;
        VelkorBench::CompareBatched(
            state, "forward", Total, Slice, Batch,
            [&] {
                arm.ForwardKin(internal[i], out);
                benchmark::DoNotOptimize(out);
                i = (i + 1) % internal.size();
                return true;
            },
            AnalyticCalls<true>{opw, s});
    }
}
BENCHMARK(BM_ForwardKin_vs_AnalyticForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our SetPosition (the checks, one solution in the arm's configuration, the
// store step) beside the analytic inverse with all eight solutions. Failures
// are solutions other than the sample's joints.
void BM_SetPosition_vs_AnalyticInverseAll8(benchmark::State& state)
{
    const int seed = static_cast<int>(state.range(0));
    const std::vector<Sample>& s = TheSamples();
    std::vector<JointArray> seeds;
    for (const Sample& sample : s)
        seeds.push_back(SeedFor(sample.joints, seed));
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    const Opw opw = OpwOf(arm);
    // Argument 1: the pose is read with its A, B, C after each solution, as
    // the control cycle does (the angles are computed on that read).
    const bool read = state.range(1) != 0;
    DataTypes::RobotState readState;
    for (auto _ : state) {
        std::size_t i = 0;
        VelkorBench::CompareBatched(
            state, "inverse", Total, Slice, Batch,
            [&] {
                const bool solved = VelkorSolves(arm, s[i], seeds[i]);
                benchmark::DoNotOptimize(arm.joints);
                if (read) {
                    arm.GetPosition(readState);
                    benchmark::DoNotOptimize(readState);
                }
                i = (i + 1) % s.size();
                return solved;
            },
            AnalyticCalls<false>{opw, s});
        // Right joints, not only no error.
        double largest = 0.0;
        long wrong = 0;
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (!VelkorSolves(arm, s[k], seeds[k])) {
                ++wrong;
                continue;
            }
            JointArray q;
            arm.GetJoints(q);
            const double error = JointErrorDeg(q, s[k].joints);
            if (error > RightWithinDeg)
                ++wrong;
            else
                largest = std::fmax(largest, error);
        }
        state.counters["ours_wrong_solutions"] = static_cast<double>(wrong);
        state.counters["ours_largest_error_deg"] = largest;
    }
}
BENCHMARK(BM_SetPosition_vs_AnalyticInverseAll8)
    ->Args({OneCycleOff, 0})
    ->Args({Cold, 0})
    ->Args({OneCycleOff, 1})
    ->ArgNames({"seed_cold", "read"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Our inverse alone (no checks, no store step) beside the same.
void BM_InverseKin_vs_AnalyticInverseAll8(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const Opw opw = OpwOf(arm);
    for (auto _ : state) {
        std::size_t i = 0;
        JointArray q{};
        VelkorBench::CompareBatched(
            state, "inverse", Total, Slice, Batch,
            [&] {
                arm.frontFlag = s[i].front;
                arm.elbowFlag = s[i].elbow;
                arm.wristFlag = s[i].wrist;
                bool solved = true;
                try {
                    arm.InverseKin(s[i].pose, q);
                } catch (const std::exception&) {
                    solved = false;
                }
                benchmark::DoNotOptimize(q);
                i = (i + 1) % s.size();
                return solved;
            },
            AnalyticCalls<false>{opw, s});
    }
}
BENCHMARK(BM_InverseKin_vs_AnalyticInverseAll8)->Iterations(1)->Unit(benchmark::kMillisecond);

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

double KdlErrorDeg(const KDL::JntArray& solved, const KDL::JntArray& expected)
{
    double error = 0.0;
    for (unsigned j = 0; j < 6; ++j)
        error = std::fmax(error, std::fabs(std::remainder(solved(j) - expected(j), 2.0 * 3.141592653589793)));
    return error / DegToRadAsSetRotationDeg;
}

void BM_SetJointsChecked_vs_KdlForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    std::vector<KDL::JntArray> q;
    for (const Sample& sample : s)
        q.push_back(KdlJoints(arm, sample.joints));
    for (auto _ : state) {
        std::size_t n = 0;
        KDL::Frame f;
        VelkorBench::CompareBatched(
            state, "forward", Total, Slice, Batch,
            CheckedSetJoints(arm, s),
            [&] {
                fk.JntToCart(q[n], f);
                benchmark::DoNotOptimize(f);
                n = (n + 1) % q.size();
                return true;
            });
    }
}
BENCHMARK(BM_SetJointsChecked_vs_KdlForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// KDL's numeric inverse, seeded as ours; a failure is an error result or
// other joints than the sample's.
void BM_SetPosition_vs_KdlLma(benchmark::State& state)
{
    const int seed = static_cast<int>(state.range(0));
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
    Eigen::Matrix<double, 6, 1> weights;
    weights << 1, 1, 1, 100, 100, 100;
    KDL::ChainIkSolverPos_LMA ik(chain, weights);
    std::vector<JointArray> seeds;
    std::vector<KDL::JntArray> kdlSeeds;
    std::vector<KDL::JntArray> expected;
    std::vector<KDL::Frame> targets;
    for (const Sample& sample : s) {
        seeds.push_back(SeedFor(sample.joints, seed));
        expected.push_back(KdlJoints(arm, sample.joints));
        KDL::Frame f;
        fk.JntToCart(expected.back(), f);
        targets.push_back(f);
        kdlSeeds.push_back(seed == OneCycleOff ? KdlJoints(arm, sample.joints, 0.1) : KdlJoints(arm, JointArray{}));
    }
    for (auto _ : state) {
        std::size_t i = 0;
        std::size_t n = 0;
        KDL::JntArray out(6);
        VelkorBench::CompareBatched(
            state, "inverse", Total, Slice, 8,
            [&] {
                const bool solved = VelkorSolves(arm, s[i], seeds[i]);
                benchmark::DoNotOptimize(arm.joints);
                i = (i + 1) % s.size();
                return solved;
            },
            [&] {
                const int result = ik.CartToJnt(kdlSeeds[n], targets[n], out);
                const bool right = result >= 0 && KdlErrorDeg(out, expected[n]) <= RightWithinDeg;
                n = (n + 1) % targets.size();
                return right;
            });
    }
}
BENCHMARK(BM_SetPosition_vs_KdlLma)
    ->Arg(OneCycleOff)
    ->Arg(Cold)
    ->ArgName("seed_cold")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#endif

// ---- checks before timing ------------------------------------------------------

// Our forward pose against the baselines' for 1000 random joint sets.
bool ForwardMatchesBaselines()
{
    RobotKinematicArticulatedArm6Axis arm;
    const Opw opw = OpwOf(arm);
#if defined(VELKOR_BENCH_KDL)
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
#endif
    std::mt19937 rng(7);
    double position = 0.0;
    double rotation = 0.0;
    for (int n = 0; n < 1000; ++n) {
        JointArray j{};
        std::array<double, 6> radians{};
        for (int i = 0; i < 6; ++i) {
            j[i] = std::uniform_real_distribution<float>(JointRange[i][0], JointRange[i][1])(rng);
            radians[static_cast<std::size_t>(i)] = j[i] * DegToRad;
        }
        arm.SetJoints(j, false);
        const Pose pose = OpwForward(opw, radians);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                const double d = std::fabs(arm.pose(r, c) - pose[static_cast<std::size_t>(r * 4 + c)]);
                (c == 3 ? position : rotation) = std::fmax(c == 3 ? position : rotation, d);
            }
#if defined(VELKOR_BENCH_KDL)
        KDL::Frame f;
        fk.JntToCart(KdlJoints(arm, j), f);
        for (int r = 0; r < 3; ++r) {
            position = std::fmax(position, std::fabs(arm.pose(r, 3) - f.p(r)));
            for (int c = 0; c < 3; ++c)
                rotation = std::fmax(rotation, std::fabs(arm.pose(r, c) - f.M(r, c)));
        }
#endif
    }
    std::printf("forward poses of 1000 joint sets beside the baselines: largest deviation %.3g mm, %.3g in the "
                "rotation\n",
                position, rotation);
    return position <= 1e-3 && rotation <= 1e-4;
}

// One of the eight analytic solutions is each sample's joints.
bool AnalyticInverseFindsTheSamples()
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const Opw opw = OpwOf(arm);
    Solutions solutions{};
    double worst = 0.0;
    for (const Sample& sample : s) {
        OpwInverse(opw, sample.opwPose, solutions);
        double best = 1e9;
        for (std::size_t k = 0; k < 8; ++k) {
            double error = 0.0;
            for (std::size_t j = 0; j < 6; ++j)
                error = std::fmax(error, std::fabs(std::remainder(solutions[k * 6 + j] / DegToRad -
                                                                      sample.joints[static_cast<int>(j)],
                                                                  360.0)));
            if (std::isfinite(error))
                best = std::fmin(best, error);
        }
        worst = std::fmax(worst, best);
    }
    std::printf("analytic inverse: largest error of the nearest of its eight solutions %.3g deg\n", worst);
    return worst <= RightWithinDeg;
}

} // namespace

int main(int argc, char** argv)
{
    if (!ForwardMatchesBaselines()) {
        std::fprintf(stderr, "forward kinematics disagree with a baseline\n");
        return 1;
    }
    if (!AnalyticInverseFindsTheSamples()) {
        std::fprintf(stderr, "the analytic inverse misses a sample\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
