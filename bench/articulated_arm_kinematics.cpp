// Forward and inverse kinematics of the six-axis arm (default geometry, no
// tool) beside two baselines on the same chain:
//
// - an analytic solver of the ortho-parallel arm with a spherical wrist (the
//   closed form of Brandstoetter, Angerer and Hofbaur, as industrial robot
//   libraries use it), tuned as such a solver is (constants derived once,
//   sine and cosine in one call, no trigonometry that algebra saves), in
//   double precision and in float (the precision ours computes in), both in
//   every run: its forward pose; its inverse with all eight solutions (ours
//   returns one, in the arm's configuration); and its inverse followed by
//   the pick of the solution nearest a seed, as every caller of it needs one
//   (beside our SetPosition with the same seed). The counters base_f64_* and
//   ratio_f64_* are against the double one, base_f32_* and ratio_f32_*
//   against the float one;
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
// baselines for 1000 random joint sets, that one of the analytic solver's
// eight solutions is each sample's joints, and that our SetPosition gives the
// joints of the analytic solution nearest the same seed, in both precisions;
// it stops when one does not hold. A comparison in which a side fails a call
// fails.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <math.h>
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
// constant and intermediate in T. Written as a tuned closed-form solver is:
// the constants of the arm derived once with its parameters, sine and cosine
// of one angle in one call, the sines and cosines of A1's two solutions and
// the arm's shared sums taken from the wrist centre without trigonometry.
//
// Ortho-parallel arm: a1, a2 offsets along x, b along y, c1 to c4 lengths
// along z; joint i of the formulas is offset[i] + sign[i] * joint.
template <typename T>
struct Opw {
    T a1 = 0, a2 = 0, b = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    std::array<T, 6> offset{};
    std::array<T, 6> sign{1, 1, 1, 1, 1, 1};
    // Derived from the above (Derive).
    T psi3 = 0;          // atan2(a2, c3)
    T kappaSquared = 0;  // a2^2 + c3^2
    T c2Squared = 0;
    T twoC2 = 0;
    T twoC2Kappa = 0;    // 2 c2 sqrt(kappaSquared)

    void Derive()
    {
        psi3 = std::atan2(a2, c3);
        kappaSquared = a2 * a2 + c3 * c3;
        c2Squared = c2 * c2;
        twoC2 = T(2) * c2;
        twoC2Kappa = twoC2 * std::sqrt(kappaSquared);
    }
};

// Row-major 3x4: rotation and translation.
template <typename T>
using Pose = std::array<T, 12>;

template <typename T>
constexpr T Pi = T(3.141592653589793);

inline void SinCos(double x, double& s, double& c) { ::sincos(x, &s, &c); }
inline void SinCos(float x, float& s, float& c) { ::sincosf(x, &s, &c); }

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
    p.Derive();
    return p;
}

template <typename T>
Pose<T> OpwForward(const Opw<T>& p, const std::array<T, 6>& joints)
{
    T s[6];
    T c[6];
    for (std::size_t j = 0; j < 6; ++j)
        SinCos(joints[j] * p.sign[j] + p.offset[j], s[j], c[j]);
    const T s23 = s[1] * c[2] + c[1] * s[2];
    const T c23 = c[1] * c[2] - s[1] * s[2];
    // Wrist centre in the plane of A1: c2 along A2's angle, then the forearm
    // (c3 along, a2 across) along A2 + A3.
    const T cx1 = p.c2 * s[1] + p.c3 * s23 + p.a2 * c23 + p.a1;
    const T cz1 = p.c2 * c[1] + p.c3 * c23 - p.a2 * s23;
    // R0c = Rz(q1) Ry(q2 + q3), Rce = Rz(q4) Ry(q5) Rz(q6).
    const T r0c[3][3] = {{c[0] * c23, -s[0], c[0] * s23}, {s[0] * c23, c[0], s[0] * s23}, {-s23, 0, c23}};
    const T c5c6 = c[4] * c[5];
    const T c5s6 = c[4] * s[5];
    const T rce[3][3] = {{c[3] * c5c6 - s[3] * s[5], -c[3] * c5s6 - s[3] * c[5], c[3] * s[4]},
                         {s[3] * c5c6 + c[3] * s[5], -s[3] * c5s6 + c[3] * c[5], s[3] * s[4]},
                         {-s[4] * c[5], s[4] * s[5], c[4]}};
    Pose<T> pose;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            pose[static_cast<std::size_t>(r * 4 + k)] = r0c[r][0] * rce[0][k] + r0c[r][1] * rce[1][k] + r0c[r][2] * rce[2][k];
    pose[3] = cx1 * c[0] - p.b * s[0] + p.c4 * pose[2];
    pose[7] = cx1 * s[0] + p.b * c[0] + p.c4 * pose[6];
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

    // A1: both solutions, and their sines and cosines from the wrist
    // centre (cos, sin of atan2(cy0, cx0) are cx0 / r, cy0 / r; those of
    // atan2(b, nx1 + a1) are (nx1 + a1) / r, b / r).
    const T rSquared = cx0 * cx0 + cy0 * cy0;
    const T along = std::sqrt(rSquared - p.b * p.b); // nx1 + a1
    const T nx1 = along - p.a1;
    const T tmp1 = std::atan2(cy0, cx0);
    const T tmp2 = std::atan2(p.b, along);
    const T theta1[2] = {tmp1 - tmp2, tmp1 + tmp2 - Pi<T>};
    const T inverse = T(1) / rSquared;
    const T sin1[2] = {(cy0 * along - cx0 * p.b) * inverse, -(cy0 * along + cx0 * p.b) * inverse};
    const T cos1[2] = {(cx0 * along + cy0 * p.b) * inverse, -(cx0 * along - cy0 * p.b) * inverse};

    // A2 and A3 of the four arms.
    const T tmp3 = cz0 - p.c1;
    const T s1Squared = nx1 * nx1 + tmp3 * tmp3;
    const T tmp4 = nx1 + T(2) * p.a1;
    const T s2Squared = tmp4 * tmp4 + tmp3 * tmp3;
    const T tmp13 = std::acos((s1Squared + p.c2Squared - p.kappaSquared) / (p.twoC2 * std::sqrt(s1Squared)));
    const T tmp14 = std::atan2(nx1, tmp3);
    const T tmp15 = std::acos((s2Squared + p.c2Squared - p.kappaSquared) / (p.twoC2 * std::sqrt(s2Squared)));
    const T tmp16 = std::atan2(tmp4, tmp3);
    const T tmp11 = std::acos((s1Squared - p.c2Squared - p.kappaSquared) / p.twoC2Kappa);
    const T tmp12 = std::acos((s2Squared - p.c2Squared - p.kappaSquared) / p.twoC2Kappa);
    const T theta2[4] = {tmp14 - tmp13, tmp14 + tmp13, -tmp15 - tmp16, tmp15 - tmp16};
    const T theta3[4] = {tmp11 - p.psi3, -tmp11 - p.psi3, tmp12 - p.psi3, -tmp12 - p.psi3};

    // The wrist: the columns of the target turned back by A1 (u, v, w), then
    // by A2 + A3 per arm.
    T u[2], v[2], w[2];
    for (int k = 0; k < 2; ++k) {
        u[k] = e13 * cos1[k] + e23 * sin1[k];
        v[k] = e12 * cos1[k] + e22 * sin1[k];
        w[k] = e11 * cos1[k] + e21 * sin1[k];
    }
    for (int a = 0; a < 4; ++a) {
        const int k = a >> 1;
        T s23, c23;
        SinCos(theta2[a] + theta3[a], s23, c23);
        const T m = s23 * u[k] + e33 * c23;
        const T t5 = std::atan2(std::sqrt(T(1) - m * m), m);
        const T t4 = std::atan2(e23 * cos1[k] - e13 * sin1[k], c23 * u[k] - e33 * s23);
        const T t6 = std::atan2(s23 * v[k] + e32 * c23, -(s23 * w[k] + e31 * c23));
        const T first[6] = {theta1[k], theta2[a], theta3[a], t4, t5, t6};
        const T flipped[6] = {theta1[k], theta2[a], theta3[a], t4 + Pi<T>, -t5, t6 - Pi<T>};
        T* const one = out.data() + a * 6;
        T* const other = out.data() + (a + 4) * 6;
        for (std::size_t j = 0; j < 6; ++j) {
            one[j] = (first[j] - p.offset[j]) * p.sign[j];
            other[j] = (flipped[j] - p.offset[j]) * p.sign[j];
        }
    }
}

// The nearest of the eight solutions to `seed`, as every caller of the
// analytic solver picks one: each joint of a finite solution turned by whole
// turns to within half a turn of the seed's, the one with the least sum of
// squared differences. False when none is finite.
template <typename T>
bool OpwNearest(const Solutions<T>& solutions, const std::array<T, 6>& seed, std::array<T, 6>& nearest)
{
    T best = std::numeric_limits<T>::infinity();
    int chosen = -1;
    T turned[8][6];
    for (int k = 0; k < 8; ++k) {
        T distance = 0;
        for (std::size_t j = 0; j < 6; ++j) {
            // Every solution lies within two turns of any seed in the joint
            // range: two steps of selects (no branches) bring it within half
            // a turn. NaN stays NaN.
            T d = solutions[static_cast<std::size_t>(k) * 6 + j] - seed[j];
            for (int step = 0; step < 2; ++step) {
                d -= d > Pi<T> ? T(2) * Pi<T> : T(0);
                d += d < -Pi<T> ? T(2) * Pi<T> : T(0);
            }
            turned[k][j] = d;
            distance += d * d;
        }
        // NaN compares false: an unreachable solution is never chosen.
        if (distance < best) {
            best = distance;
            chosen = k;
        }
    }
    if (chosen < 0)
        return false;
    for (std::size_t j = 0; j < 6; ++j)
        nearest[j] = seed[j] + turned[chosen][j];
    return true;
}

// ---- samples -----------------------------------------------------------------

// Seeds of our inverse: one control cycle off the sample's joints (each
// joint SeedOffDeg from it), or cold (the user joints all 0, the robot at
// home).
enum Seed { OneCycleOff = 0, Cold = 1 };
constexpr float SeedOffDeg = 0.1f;

struct Sample {
    JointArray joints{};            // user form
    std::array<double, 6> radians{}; // the same, for the analytic solver
    std::array<float, 6> radiansFloat{};
    Matrix44 pose;
    Pose<double> opwPose{};
    Pose<float> opwPoseFloat{};
    // The joints one control cycle off (see Seed), for the nearest pick.
    std::array<double, 6> seedRadians{};
    std::array<float, 6> seedRadiansFloat{};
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
                sample.seedRadians[static_cast<std::size_t>(i)] = (sample.joints[i] + SeedOffDeg) * DegToRad;
                sample.seedRadiansFloat[static_cast<std::size_t>(i)] =
                    static_cast<float>((sample.joints[i] + SeedOffDeg) * DegToRad);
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

JointArray SeedFor(const JointArray& joints, int seed)
{
    JointArray q{};
    if (seed == OneCycleOff)
        for (int j = 0; j < 6; ++j)
            q[j] = joints[j] + SeedOffDeg;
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

// What the baseline's side computes: the forward pose, all eight inverse
// solutions, or those and the nearest to the seed.
enum class Analytic { Forward, All8, Nearest };

// The baseline's side of a comparison: one call a sample, round and round,
// in the precision T, on the sample's joints, pose and seed converted to it
// beforehand.
template <Analytic What, typename T>
struct AnalyticCalls {
    const Opw<T> opw;
    const std::vector<Sample>& samples;
    std::size_t next = 0;
    Solutions<T> solutions{};
    std::array<T, 6> nearest{};

    bool operator()()
    {
        const Sample& sample = samples[next];
        next = (next + 1) % samples.size();
        constexpr bool inFloat = std::is_same_v<T, float>;
        if constexpr (What == Analytic::Forward) {
            Pose<T> pose;
            if constexpr (inFloat)
                pose = OpwForward(opw, sample.radiansFloat);
            else
                pose = OpwForward(opw, sample.radians);
            benchmark::DoNotOptimize(pose);
            return true;
        } else {
            if constexpr (inFloat)
                OpwInverse(opw, sample.opwPoseFloat, solutions);
            else
                OpwInverse(opw, sample.opwPose, solutions);
            benchmark::DoNotOptimize(solutions);
            if constexpr (What == Analytic::Nearest) {
                bool found;
                if constexpr (inFloat)
                    found = OpwNearest(solutions, sample.seedRadiansFloat, nearest);
                else
                    found = OpwNearest(solutions, sample.seedRadians, nearest);
                benchmark::DoNotOptimize(nearest);
                return found;
            }
            return true;
        }
    }
};

// Ours beside the analytic solver in double and in float, by turns in one
// run; reports ours and each baseline with the ratios (base_f64_*,
// ratio_f64_*, base_f32_*, ratio_f32_*).
template <Analytic What, typename Ours>
void CompareAnalytic(benchmark::State& state, const std::string& name, const RobotKinematicArticulatedArm6Axis& arm,
                     const std::vector<Sample>& samples, Ours&& ours)
{
    AnalyticCalls<What, double> inDouble{OpwOf<double>(arm), samples};
    AnalyticCalls<What, float> inFloat{OpwOf<float>(arm), samples};
    const std::vector<VelkorBench::Timings> timings =
        VelkorBench::InterleaveBatched(Total, Slice, Batch, ours, inDouble, inFloat);
    VelkorBench::Report(state, name, timings[0], timings[1], "base_f64", "ratio_f64");
    VelkorBench::Report(state, name, timings[0], timings[2], "base_f32", "ratio_f32");
    if (timings[0].failures + timings[1].failures + timings[2].failures > 0)
        state.SkipWithError("a solution failed");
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
        CompareAnalytic<Analytic::Forward>(state, "forward", arm, s, CheckedSetJoints(arm, s));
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
        CompareAnalytic<Analytic::Forward>(state, "forward", arm, s,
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
        CompareAnalytic<Analytic::Forward>(state, "forward", arm, s, [&] {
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
        CompareAnalytic<Analytic::All8>(state, "inverse", arm, s, [&] {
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

// Our SetPosition, seeded one control cycle off, beside the analytic
// inverse with the pick of the solution nearest the same seed: both give
// one solution near where the arm stands, as the control cycle needs it.
// Before timing, main checks that both give the same joints.
void BM_SetPosition_vs_AnalyticInverseNearest(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    std::vector<JointArray> seeds;
    for (const Sample& sample : s)
        seeds.push_back(SeedFor(sample.joints, OneCycleOff));
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    for (auto _ : state) {
        std::size_t i = 0;
        CompareAnalytic<Analytic::Nearest>(state, "inverse", arm, s, [&] {
            const bool solved = VelkorSolves(arm, s[i], seeds[i]);
            benchmark::DoNotOptimize(arm.joints);
            i = (i + 1) % s.size();
            return solved;
        });
    }
}
BENCHMARK(BM_SetPosition_vs_AnalyticInverseNearest)->Iterations(1)->Unit(benchmark::kMillisecond);

// Our inverse alone (no checks, no store step) beside the same.
void BM_InverseKin_vs_AnalyticInverseAll8(benchmark::State& state)
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    for (auto _ : state) {
        std::size_t i = 0;
        JointArray q{};
        CompareAnalytic<Analytic::All8>(state, "inverse", arm, s, [&] {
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

// Our SetPosition, seeded one control cycle off, against the analytic
// solution nearest the same seed, in both precisions: the same joints.
bool NearestAgreesWithOurs()
{
    const std::vector<Sample>& s = TheSamples();
    RobotKinematicArticulatedArm6Axis arm;
    arm.cycleTimeMs = 4.0;
    const Opw<double> opw = OpwOf<double>(arm);
    const Opw<float> opwFloat = OpwOf<float>(arm);
    Solutions<double> solutions{};
    Solutions<float> solutionsFloat{};
    double largest = 0.0;
    double largestFloat = 0.0;
    long disagree = 0;
    for (const Sample& sample : s) {
        std::array<double, 6> nearest{};
        std::array<float, 6> nearestFloat{};
        OpwInverse(opw, sample.opwPose, solutions);
        OpwInverse(opwFloat, sample.opwPoseFloat, solutionsFloat);
        if (!VelkorSolves(arm, sample, SeedFor(sample.joints, OneCycleOff)) ||
            !OpwNearest(solutions, sample.seedRadians, nearest) ||
            !OpwNearest(solutionsFloat, sample.seedRadiansFloat, nearestFloat)) {
            ++disagree;
            continue;
        }
        JointArray ours;
        arm.GetJoints(ours);
        double error = 0.0;
        double errorFloat = 0.0;
        for (int j = 0; j < 6; ++j) {
            const auto k = static_cast<std::size_t>(j);
            error = std::fmax(error, std::fabs(nearest[k] / DegToRad - ours[j]));
            errorFloat = std::fmax(errorFloat, std::fabs(static_cast<double>(nearestFloat[k]) / DegToRad - ours[j]));
        }
        if (error > RightWithinDeg || errorFloat > FloatRightWithinDeg)
            ++disagree;
        largest = std::fmax(largest, error);
        largestFloat = std::fmax(largestFloat, errorFloat);
    }
    std::printf("our inverse beside the nearest analytic solution: largest difference %.3g deg, in float %.3g deg; "
                "%ld of %zu samples disagree\n",
                largest, largestFloat, disagree, s.size());
    return disagree == 0;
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
    if (!NearestAgreesWithOurs()) {
        std::fprintf(stderr, "our inverse and the nearest analytic solution disagree\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
