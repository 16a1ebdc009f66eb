// Forward and inverse kinematics of the six-axis arm (default geometry, no
// tool) beside two baselines on the same chain:
//
// - an analytic solver of the ortho-parallel arm with a spherical wrist (the
//   closed form of Brandstoetter, Angerer and Hofbaur, as industrial robot
//   libraries use it), in double precision and in float (the precision ours
//   computes in), both in every run: its forward pose, and its inverse with
//   all eight solutions (ours returns one, in the arm's configuration); the
//   counters base_f64_* and ratio_f64_* against the double one, base_f32_*
//   and ratio_f32_* against the float one;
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
// Every comparison runs ours and its baselines by turns of the same number of
// calls on the same samples (Interleaved.h) and reports each and the ratios.
// Before timing the program checks that our forward pose matches the
// baselines for 1000 random joint sets, and that one of the analytic solver's
// eight solutions is each sample's joints, in both precisions; it stops when
// one does not hold.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <type_traits>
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
// The float baseline's own rounding: its poses and solutions within these.
constexpr double FloatWithinMm = 0.05;
constexpr double FloatWithin = 1e-4;
constexpr double FloatRightWithinDeg = 0.05;
// Each comparison: this long in total, in slices of this length, timed in
// batches of this many calls.
constexpr auto Total = 1500ms;
constexpr auto Slice = 10ms;
constexpr int Batch = 64;

// ---- the analytic baseline -------------------------------------------------

// The solver in the precision T: double, and float as ours computes; every
// constant and intermediate in T.
//
// Ortho-parallel arm: a1, a2 offsets along x, b along y, c1 to c4 lengths
// along z; joint i of the formulas is offset[i] + sign[i] * joint.
template <typename T>
struct Opw {
    T a1 = 0, a2 = 0, b = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    std::array<T, 6> offset{};
    std::array<T, 6> sign{1, 1, 1, 1, 1, 1};
};

// Row-major 3x4: rotation and translation.
template <typename T>
using Pose = std::array<T, 12>;

template <typename T>
constexpr T Pi = T(3.141592653589793);

template <typename T>
Opw<T> OpwOf(const RobotKinematicArticulatedArm6Axis& arm)
{
    Opw<T> p;
    p.a1 = arm.lx1;
    p.a2 = -arm.lz3;
    p.c1 = arm.lz0 + arm.lz1;
    p.c2 = arm.lx2;
    p.c3 = arm.lx3 + arm.lx4;
    p.c4 = arm.lx6;
    for (int j = 0; j < 6; ++j)
        p.offset[static_cast<std::size_t>(j)] = static_cast<T>(arm.brandTrafoJointOffsets[j] * DegToRad);
    return p;
}

template <typename T>
Pose<T> OpwForward(const Opw<T>& p, const std::array<T, 6>& joints)
{
    std::array<T, 6> q;
    for (std::size_t j = 0; j < 6; ++j)
        q[j] = joints[j] * p.sign[j] + p.offset[j];
    const T psi3 = std::atan2(p.a2, p.c3);
    const T k = std::sqrt(p.a2 * p.a2 + p.c3 * p.c3);
    const T cx1 = p.c2 * std::sin(q[1]) + k * std::sin(q[1] + q[2] + psi3) + p.a1;
    const T cy1 = p.b;
    const T cz1 = p.c2 * std::cos(q[1]) + k * std::cos(q[1] + q[2] + psi3);
    const T s1 = std::sin(q[0]), c1 = std::cos(q[0]);
    const T s2 = std::sin(q[1]), c2 = std::cos(q[1]);
    const T s3 = std::sin(q[2]), c3 = std::cos(q[2]);
    const T s4 = std::sin(q[3]), c4 = std::cos(q[3]);
    const T s5 = std::sin(q[4]), c5 = std::cos(q[4]);
    const T s6 = std::sin(q[5]), c6 = std::cos(q[5]);
    const T c23 = c2 * c3 - s2 * s3;
    const T s23 = s2 * c3 + c2 * s3;
    // R0c = Rz(q1) Ry(q2 + q3), Rce = Rz(q4) Ry(q5) Rz(q6).
    const T r0c[3][3] = {{c1 * c23, -s1, c1 * s23}, {s1 * c23, c1, s1 * s23}, {-s23, 0, c23}};
    const T rce[3][3] = {{c4 * c5 * c6 - s4 * s6, -c4 * c5 * s6 - s4 * c6, c4 * s5},
                              {s4 * c5 * c6 + c4 * s6, -s4 * c5 * s6 + c4 * c6, s4 * s5},
                              {-s5 * c6, s5 * s6, c5}};
    Pose<T> pose{};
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
template <typename T>
using Solutions = std::array<T, 48>;

template <typename T>
void OpwInverse(const Opw<T>& p, const Pose<T>& pose, Solutions<T>& out)
{
    const T e11 = pose[0], e12 = pose[1], e13 = pose[2];
    const T e21 = pose[4], e22 = pose[5], e23 = pose[6];
    const T e31 = pose[8], e32 = pose[9], e33 = pose[10];
    // Wrist centre.
    const T cx0 = pose[3] - p.c4 * e13;
    const T cy0 = pose[7] - p.c4 * e23;
    const T cz0 = pose[11] - p.c4 * e33;

    const T nx1 = std::sqrt(cx0 * cx0 + cy0 * cy0 - p.b * p.b) - p.a1;
    const T tmp1 = std::atan2(cy0, cx0);
    const T tmp2 = std::atan2(p.b, nx1 + p.a1);
    const T theta1i = tmp1 - tmp2;
    const T theta1ii = tmp1 + tmp2 - Pi<T>;

    const T tmp3 = cz0 - p.c1;
    const T s1sq = nx1 * nx1 + tmp3 * tmp3;
    const T tmp4 = nx1 + T(2) * p.a1;
    const T s2sq = tmp4 * tmp4 + tmp3 * tmp3;
    const T kappasq = p.a2 * p.a2 + p.c3 * p.c3;
    const T c2sq = p.c2 * p.c2;
    const T s1 = std::sqrt(s1sq);
    const T s2 = std::sqrt(s2sq);

    const T tmp13 = std::acos((s1sq + c2sq - kappasq) / (T(2) * s1 * p.c2));
    const T tmp14 = std::atan2(nx1, tmp3);
    const T theta2i = -tmp13 + tmp14;
    const T theta2ii = tmp13 + tmp14;
    const T tmp15 = std::acos((s2sq + c2sq - kappasq) / (T(2) * s2 * p.c2));
    const T tmp16 = std::atan2(tmp4, tmp3);
    const T theta2iii = -tmp15 - tmp16;
    const T theta2iv = tmp15 - tmp16;

    const T tmp9 = T(2) * p.c2 * std::sqrt(kappasq);
    const T tmp10 = std::atan2(p.a2, p.c3);
    const T tmp11 = std::acos((s1sq - c2sq - kappasq) / tmp9);
    const T tmp12 = std::acos((s2sq - c2sq - kappasq) / tmp9);
    const T theta3i = tmp11 - tmp10;
    const T theta3ii = -tmp11 - tmp10;
    const T theta3iii = tmp12 - tmp10;
    const T theta3iv = -tmp12 - tmp10;

    const T arms[4][3] = {{theta1i, theta2i, theta3i},
                               {theta1i, theta2ii, theta3ii},
                               {theta1ii, theta2iii, theta3iii},
                               {theta1ii, theta2iv, theta3iv}};
    for (int a = 0; a < 4; ++a) {
        const T t1 = arms[a][0], t2 = arms[a][1], t3 = arms[a][2];
        const T sin1 = std::sin(t1), cos1 = std::cos(t1);
        const T s23 = std::sin(t2 + t3), c23 = std::cos(t2 + t3);
        const T m = e13 * s23 * cos1 + e23 * s23 * sin1 + e33 * c23;
        const T t5 = std::atan2(std::sqrt(T(1) - m * m), m);
        const T t4 = std::atan2(e23 * cos1 - e13 * sin1, e13 * c23 * cos1 + e23 * c23 * sin1 - e33 * s23);
        const T t6 = std::atan2(e12 * s23 * cos1 + e22 * s23 * sin1 + e32 * c23,
                                     -e11 * s23 * cos1 - e21 * s23 * sin1 - e31 * c23);
        const T first[6] = {t1, t2, t3, t4, t5, t6};
        const T flipped[6] = {t1, t2, t3, t4 + Pi<T>, -t5, t6 - Pi<T>};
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
    std::array<float, 6> radiansFloat{};
    Matrix44 pose;
    Pose<double> opwPose{};
    Pose<float> opwPoseFloat{};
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
            for (int i = 0; i < 6; ++i) {
                sample.radians[static_cast<std::size_t>(i)] = sample.joints[i] * DegToRad;
                sample.radiansFloat[static_cast<std::size_t>(i)] = static_cast<float>(sample.joints[i] * DegToRad);
            }
            sample.pose = arm.pose;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c) {
                    sample.opwPose[static_cast<std::size_t>(r * 4 + c)] = arm.pose(r, c);
                    sample.opwPoseFloat[static_cast<std::size_t>(r * 4 + c)] = static_cast<float>(arm.pose(r, c));
                }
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
// the forward pose when Forward, else the eight inverse solutions; in the
// precision T, on the sample's joints and pose converted to it beforehand.
template <bool Forward, typename T>
struct AnalyticCalls {
    const Opw<T> opw;
    const std::vector<Sample>& samples;
    std::size_t next = 0;
    Solutions<T> solutions{};

    bool operator()()
    {
        const Sample& sample = samples[next];
        next = (next + 1) % samples.size();
        if constexpr (Forward) {
            Pose<T> pose;
            if constexpr (std::is_same_v<T, float>)
                pose = OpwForward(opw, sample.radiansFloat);
            else
                pose = OpwForward(opw, sample.radians);
            benchmark::DoNotOptimize(pose);
        } else {
            if constexpr (std::is_same_v<T, float>)
                OpwInverse(opw, sample.opwPoseFloat, solutions);
            else
                OpwInverse(opw, sample.opwPose, solutions);
            benchmark::DoNotOptimize(solutions);
        }
        return true;
    }
};

// Ours beside the analytic solver in double and in float, by turns in one
// run; reports ours and each baseline with the ratios (base_f64_*,
// ratio_f64_*, base_f32_*, ratio_f32_*).
template <bool Forward, typename Ours>
void CompareAnalytic(benchmark::State& state, const std::string& name, const RobotKinematicArticulatedArm6Axis& arm,
                     const std::vector<Sample>& samples, Ours&& ours)
{
    AnalyticCalls<Forward, double> inDouble{OpwOf<double>(arm), samples};
    AnalyticCalls<Forward, float> inFloat{OpwOf<float>(arm), samples};
    const std::vector<VelkorBench::Timings> timings =
        VelkorBench::InterleaveBatched(Total, Slice, Batch, ours, inDouble, inFloat);
    VelkorBench::Report(state, name, timings[0], timings[1], "base_f64", "ratio_f64");
    VelkorBench::Report(state, name, timings[0], timings[2], "base_f32", "ratio_f32");
}

// Our SetJoints with its checks (joint NaN and limit test with velocities,
// virtual box; pose stored, its A, B, C left to their first read) beside the
// analytic forward pose.
void BM_SetJointsChecked_vs_AnalyticForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    for (auto _ : state)
        CompareAnalytic<true>(state, "forward", arm, s, CheckedSetJoints(arm, s));
}
BENCHMARK(BM_SetJointsChecked_vs_AnalyticForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same followed by GetPosition, as the control cycle reads the pose with
// its A, B, C after each solution: the angles are paid here.
void BM_SetJointsCheckedAndRead_vs_AnalyticForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    DataTypes::RobotState read;
    for (auto _ : state)
        CompareAnalytic<true>(state, "forward", arm, s,
                              [setJoints = CheckedSetJoints(arm, s), &arm, &read]() mutable {
                                  setJoints();
                                  arm.GetPosition(read);
                                  benchmark::DoNotOptimize(read);
                                  return true;
                              });
}
BENCHMARK(BM_SetJointsCheckedAndRead_vs_AnalyticForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our forward chain alone (no joint conversion, checks or store step).
void BM_ForwardKin_vs_AnalyticForward(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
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
        CompareAnalytic<true>(state, "forward", arm, s, [&] {
            arm.ForwardKin(internal[i], out);
            benchmark::DoNotOptimize(out);
            i = (i + 1) % internal.size();
            return true;
        });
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
    // Argument 1: the pose is read with its A, B, C after each solution, as
    // the control cycle does (the angles are computed on that read).
    const bool read = state.range(1) != 0;
    DataTypes::RobotState readState;
    for (auto _ : state) {
        std::size_t i = 0;
        CompareAnalytic<false>(state, "inverse", arm, s, [&] {
            const bool solved = VelkorSolves(arm, s[i], seeds[i]);
            benchmark::DoNotOptimize(arm.joints);
            if (read) {
                arm.GetPosition(readState);
                benchmark::DoNotOptimize(readState);
            }
            i = (i + 1) % s.size();
            return solved;
        });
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
    for (auto _ : state) {
        std::size_t i = 0;
        JointArray q{};
        CompareAnalytic<false>(state, "inverse", arm, s, [&] {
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
        });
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
    const Opw<double> opw = OpwOf<double>(arm);
    const Opw<float> opwFloat = OpwOf<float>(arm);
#if defined(VELKOR_BENCH_KDL)
    const KDL::Chain chain = KdlChain(arm);
    KDL::ChainFkSolverPos_recursive fk(chain);
#endif
    std::mt19937 rng(7);
    double position = 0.0;
    double rotation = 0.0;
    double floatPosition = 0.0;
    double floatRotation = 0.0;
    for (int n = 0; n < 1000; ++n) {
        JointArray j{};
        std::array<double, 6> radians{};
        std::array<float, 6> radiansFloat{};
        for (int i = 0; i < 6; ++i) {
            j[i] = std::uniform_real_distribution<float>(JointRange[i][0], JointRange[i][1])(rng);
            radians[static_cast<std::size_t>(i)] = j[i] * DegToRad;
            radiansFloat[static_cast<std::size_t>(i)] = static_cast<float>(j[i] * DegToRad);
        }
        arm.SetJoints(j, false);
        const Pose<double> pose = OpwForward(opw, radians);
        const Pose<float> poseFloat = OpwForward(opwFloat, radiansFloat);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                const auto k = static_cast<std::size_t>(r * 4 + c);
                const double d = std::fabs(arm.pose(r, c) - pose[k]);
                (c == 3 ? position : rotation) = std::fmax(c == 3 ? position : rotation, d);
                const double f = std::fabs(arm.pose(r, c) - static_cast<double>(poseFloat[k]));
                (c == 3 ? floatPosition : floatRotation) = std::fmax(c == 3 ? floatPosition : floatRotation, f);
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
                "rotation; beside the analytic one in float %.3g mm, %.3g\n",
                position, rotation, floatPosition, floatRotation);
    return position <= 1e-3 && rotation <= 1e-4 && floatPosition <= FloatWithinMm && floatRotation <= FloatWithin;
}

// The largest error (deg) of the nearest of the analytic solver's eight
// solutions to each sample's joints, in the precision T.
template <typename T>
double AnalyticInverseError()
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    const Opw<T> opw = OpwOf<T>(arm);
    Solutions<T> solutions{};
    double worst = 0.0;
    for (const Sample& sample : s) {
        if constexpr (std::is_same_v<T, float>)
            OpwInverse(opw, sample.opwPoseFloat, solutions);
        else
            OpwInverse(opw, sample.opwPose, solutions);
        double best = 1e9;
        for (std::size_t k = 0; k < 8; ++k) {
            double error = 0.0;
            for (std::size_t j = 0; j < 6; ++j)
                error = std::fmax(error, std::fabs(std::remainder(static_cast<double>(solutions[k * 6 + j]) / DegToRad -
                                                                      sample.joints[static_cast<int>(j)],
                                                                  360.0)));
            if (std::isfinite(error))
                best = std::fmin(best, error);
        }
        worst = std::fmax(worst, best);
    }
    return worst;
}

// One of the eight analytic solutions is each sample's joints, in both precisions.
bool AnalyticInverseFindsTheSamples()
{
    const double inDouble = AnalyticInverseError<double>();
    const double inFloat = AnalyticInverseError<float>();
    std::printf("analytic inverse: largest error of the nearest of its eight solutions %.3g deg, in float %.3g deg\n",
                inDouble, inFloat);
    return inDouble <= RightWithinDeg && inFloat <= FloatRightWithinDeg;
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
