// The linear-blend path generator on the six-axis arm (default geometry, no
// tool): planning a window of ten linear moves with blends (look-ahead 10,
// ComputePath under the generator's lock as the planning thread runs it) and
// sampling one set-point (GetJointPosition: element, pose, inverse
// kinematics, tool speed cap), beside Orocos KDL planning the same polyline
// as a rounded composite path with a trapezoidal velocity profile and
// sampling Pos(t). KDL does less: no inverse kinematics and no joint checks
// in either (see beside each comparison). Ours and KDL run by turns of the
// same number of calls (Interleaved.h); each comparison reports both and
// their ratio.
//
// The ten points lie inside the arm's reach at the fixed orientation of
// joints (0, 0, 0, 0, 30, 0), away from the wrist singularity; the program
// stops before timing when one of them cannot be solved or the plan fails.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "path/PathGenerator_02Linear.h"
#include "programs/CommandLinear.h"

#include "Interleaved.h"

#if __has_include(<kdl/path_roundedcomposite.hpp>)
#define VELKOR_BENCH_KDL 1
#include <kdl/frames.hpp>
#include <kdl/path_roundedcomposite.hpp>
#include <kdl/rotational_interpolation_sa.hpp>
#include <kdl/trajectory_segment.hpp>
#include <kdl/velocityprofile_trap.hpp>
#endif

namespace {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;
using Velkor::Kinematic::JointArray;
using Velkor::Kinematic::RobotKinematicArticulatedArm6Axis;
using Velkor::Programs::CommandLinear;
using Velkor::Programs::PathCommand;
using Velkor::Programs::PathGenerator_02Linear;
using namespace std::chrono_literals;

constexpr int MOVES = 10;
constexpr float VELOCITY = 200.0f;      // mm/s
constexpr float ACCELERATION = 100.0f;  // percent
constexpr float SMOOTHING = 50.0f;      // percent of SMOOTH_DIST_CART
constexpr float SMOOTH_DIST_CART = 20.0f; // mm: blends cut 10 mm off each side of a corner
constexpr double BLEND_RADIUS = SMOOTH_DIST_CART * SMOOTHING / 100.0;
constexpr int CYCLE_MS = 4;
// Tool speed cap of the sampling (mm/s), below the programmed speed.
constexpr double SPEED_CAP = 150.0;

struct Scene {
    RobotState start;       // the arm at joints (0, 0, 0, 0, 30, 0)
    std::vector<Vector3> points; // the ten targets, a zig-zag
    Vector3 abc;            // the fixed orientation
    Matrix44 orientation;
};

const Scene& TheScene()
{
    static const Scene scene = [] {
        Scene s;
        RobotKinematicArticulatedArm6Axis arm;
        arm.SetJoints(JointArray{0, 0, 0, 0, 30, 0, 0, 0, 0}, false);
        arm.GetPosition(s.start);
        s.start.jointsSetPoint = {0, 0, 0, 0, 30, 0, 0, 0, 0};
        s.abc = {s.start.angleA, s.start.angleB, s.start.angleC};
        s.orientation = s.start.pose;
        const Vector3 home = s.start.pose.GetTranslation();
        // a zig-zag sideways: 30 mm along y, 40 mm in and out along x, every
        // segment longer than twice the blend radius
        for (int i = 1; i <= MOVES; ++i)
            s.points.push_back(home + Vector3(i % 2 == 1 ? -40.0f : 0.0f, 150.0f - 30.0f * static_cast<float>(i),
                                              i % 3 == 0 ? -20.0f : 0.0f));
        return s;
    }();
    return scene;
}

RobotKinematicArticulatedArm6Axis* Arm()
{
    auto* arm = new RobotKinematicArticulatedArm6Axis;
    arm->cycleTimeMs = CYCLE_MS;
    return arm;
}

std::vector<std::shared_ptr<PathCommand>> Window(const Scene& scene)
{
    std::vector<std::shared_ptr<PathCommand>> window;
    for (const Vector3& point : scene.points) {
        auto line = std::make_shared<CommandLinear>(nullptr, point, scene.abc, std::array<float, 3>{}, "#base");
        line->m_CartVelocity = VELOCITY;
        line->m_AccelerationPercent = ACCELERATION;
        line->m_SmoothingPercent = SMOOTHING;
        window.push_back(line);
    }
    return window;
}

std::unique_ptr<PathGenerator_02Linear> Generator()
{
    auto generator = std::make_unique<PathGenerator_02Linear>(SMOOTH_DIST_CART, 5.0f, MOVES);
    RobotKinematicArticulatedArm6Axis* arm = Arm();
    generator->kinematic.reset(arm);
    generator->Init(true, 50, true);
    std::array<float, 9> vel{};
    std::array<float, 9> acc{};
    std::array<float, 9> accInc{};
    for (std::size_t j = 0; j < 9; ++j) {
        vel[j] = arm->maxJointVelocities[j] > 0 ? arm->maxJointVelocities[j] : 90.0f;
        acc[j] = arm->maxJointAccelerations[j] > 0 ? arm->maxJointAccelerations[j] : 500.0f;
        accInc[j] = arm->maxJointAccelerationIncs[j] > 0 ? arm->maxJointAccelerationIncs[j] : 1500.0f;
    }
    generator->InitVelAcc(vel.data(), acc.data(), accInc.data(), 250.0, 1000.0, 3000.0, 90.0, 500.0, 1500.0);
    return generator;
}

// One plan as the interpreter and the planning thread make it.
void Plan(PathGenerator_02Linear& generator, const std::vector<std::shared_ptr<PathCommand>>& window)
{
    RobotState start = TheScene().start;
    generator.SetFirstCmd(window[0], &start, 0, 1);
    for (int i = 1; i < MOVES; ++i)
        generator.SetNextCmd(window[static_cast<std::size_t>(i)], i, i + 1);
    const std::lock_guard<std::recursive_mutex> lock(generator.mutex);
    generator.ComputePath();
}

// One set-point per call as the interpreter asks for it: the path clock
// advancing by what the call covered, the tool speed capped below the
// programmed speed so that the back-off of the speed limit runs, the
// current pose that of the last set-point; starting over at the end.
struct Sampler {
    PathGenerator_02Linear& generator;
    RobotState current = TheScene().start;
    std::array<float, 9> joints{};
    std::int64_t now = 0;

    void Next()
    {
        int command = 0;
        std::int64_t advanced = 0;
        const int result = generator.GetJointPosition(now, now + CYCLE_MS * 1000, CYCLE_MS, current, SPEED_CAP,
                                                      joints.data(), command, advanced);
        benchmark::DoNotOptimize(joints);
        // The generator's kinematic holds the pose of the set-point it returned.
        generator.kinematic->GetPosition(current);
        now += advanced;
        if (result != -1) {
            now = 0;
            generator.currentElement = 0;
            current = TheScene().start;
        }
    }
};

#if defined(VELKOR_BENCH_KDL)

KDL::Frame KdlFrame(const Matrix44& orientation, const Vector3& p)
{
    KDL::Rotation r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r(row, col) = orientation(row, col);
    return KDL::Frame(r, KDL::Vector(p.x, p.y, p.z));
}

// The same polyline: a rounded composite path through the start and the ten
// points, a trapezoidal profile over its length, one trajectory segment.
std::unique_ptr<KDL::Trajectory_Segment> KdlPlan(const Scene& scene)
{
    auto* path = new KDL::Path_RoundedComposite(BLEND_RADIUS, 1.0, new KDL::RotationalInterpolation_SingleAxis());
    path->Add(KdlFrame(scene.orientation, scene.start.pose.GetTranslation()));
    for (const Vector3& point : scene.points)
        path->Add(KdlFrame(scene.orientation, point));
    path->Finish();
    auto* profile = new KDL::VelocityProfile_Trap(VELOCITY, 1000.0);
    profile->SetProfile(0.0, path->PathLength());
    return std::make_unique<KDL::Trajectory_Segment>(path, profile);
}

// Planning: ours computes the blended path of the window with its profiles
// and checks it for the joint limits along the way (set-points every few
// milliseconds, their joints from inverse kinematics at nodes along each
// blend and directly on the lines, speeds lowered where a limit would be
// crossed, the reach of the whole path); KDL plans only the cartesian path
// and its profile, without inverse kinematics or any joint check.
void BM_PlanTenLines_vs_KdlRoundedComposite(benchmark::State& state)
{
    const auto window = Window(TheScene());
    auto generator = Generator();
    const Scene& scene = TheScene();
    for (auto _ : state) {
        VelkorBench::CompareBatched(
            state, "plan", 3000ms, 20ms, 1,
            [&] {
                Plan(*generator, window);
                benchmark::DoNotOptimize(generator->endTimes.data());
                return true;
            },
            [&] {
                auto trajectory = KdlPlan(scene);
                benchmark::DoNotOptimize(trajectory.get());
                return true;
            });
    }
    state.counters["elements"] = static_cast<double>(generator->elements.size());
    state.counters["ours_path_ms"] = generator->endTimes.back();
    state.counters["base_path_ms"] = KdlPlan(scene)->Duration() * 1000.0;
}
BENCHMARK(BM_PlanTenLines_vs_KdlRoundedComposite)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sampling: ours finds the element, evaluates it, solves the inverse
// kinematics with the joint check and applies the speed cap; KDL's Pos(t)
// only evaluates the cartesian path.
void BM_SampleSetPoint_vs_KdlPos(benchmark::State& state)
{
    const auto window = Window(TheScene());
    auto generator = Generator();
    Plan(*generator, window);
    Sampler sampler{*generator};
    const auto trajectory = KdlPlan(TheScene());
    const double duration = trajectory->Duration();
    double t = 0.0;
    for (auto _ : state) {
        VelkorBench::CompareBatched(
            state, "sample", 1500ms, 10ms, 64,
            [&] {
                sampler.Next();
                return true;
            },
            [&] {
                KDL::Frame f = trajectory->Pos(t);
                benchmark::DoNotOptimize(f);
                t += CYCLE_MS / 1000.0;
                if (t > duration)
                    t = 0.0;
                return true;
            });
    }
}
BENCHMARK(BM_SampleSetPoint_vs_KdlPos)->Iterations(1)->Unit(benchmark::kMillisecond);

#else

void BM_Velkor_PlanTenLinesWithBlends(benchmark::State& state)
{
    const auto window = Window(TheScene());
    auto generator = Generator();
    for (auto _ : state) {
        Plan(*generator, window);
        benchmark::DoNotOptimize(generator->endTimes.data());
    }
    state.counters["elements"] = static_cast<double>(generator->elements.size());
    state.counters["path_ms"] = generator->endTimes.back();
}
BENCHMARK(BM_Velkor_PlanTenLinesWithBlends)->Unit(benchmark::kMicrosecond);

void BM_Velkor_SampleSetPoint(benchmark::State& state)
{
    const auto window = Window(TheScene());
    auto generator = Generator();
    Plan(*generator, window);
    Sampler sampler{*generator};
    for (auto _ : state)
        sampler.Next();
}
BENCHMARK(BM_Velkor_SampleSetPoint);

#endif

// Every point solves at the fixed orientation and the window plans.
bool SceneIsUsable()
{
    const Scene& scene = TheScene();
    std::unique_ptr<RobotKinematicArticulatedArm6Axis> arm(Arm());
    for (const Vector3& point : scene.points) {
        JointArray joints = scene.start.jointsSetPoint;
        try {
            arm->TranslateCartBaseToJoints(point, scene.abc, joints);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "point %s cannot be reached: %s\n", point.ToString().c_str(), e.what());
            return false;
        }
    }
    try {
        auto generator = Generator();
        Plan(*generator, Window(scene));
        int command = 0;
        std::int64_t advanced = 0;
        std::array<float, 9> joints{};
        const std::int64_t end = static_cast<std::int64_t>(generator->endTimes.back() * 1000.0);
        for (std::int64_t t = 0; t <= end + 4000; t += 4000)
            generator->GetJointPosition(t, t, CYCLE_MS, scene.start, -1.0, joints.data(), command, advanced);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the window cannot be planned or sampled: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (!SceneIsUsable())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
