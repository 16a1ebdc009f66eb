// Cost of the rotary delta's forward kinematics, the grid search that follows
// the robot from its last pose in every control cycle: from a start a few
// millimetres away (goal: below 50 us per call) and after a jump of 150 mm,
// where the search gives up and the rods are fitted exactly. The start pose
// is restored before every call.
#include <memory>

#include <benchmark/benchmark.h>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematicDelta.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Velkor::Kinematic::JointArray;
using Velkor::Kinematic::RobotKinematicDelta;

const Vector3 kStart(0.0f, 0.0f, 300.0f);

// The robot at its start pose, with the joints (internal form) of target.
void Prepare(RobotKinematicDelta& kin, const Vector3& target, JointArray& q)
{
    kin.Init("bench", "Delta", "", 0);
    kin.cycleTimeMs = 4.0;
    Matrix44 pose;
    pose.SetTranslation(target);
    JointArray seed{};
    std::unique_ptr<Velkor::Kinematic::RobotKinematic> solver(kin.clone());
    solver->SetPosition(pose, seed);
    q = solver->joints;
}

void ForwardKin(benchmark::State& state, const Vector3& target)
{
    RobotKinematicDelta kin;
    JointArray q{};
    Prepare(kin, target, q);
    Matrix44 start;
    start.SetTranslation(kStart);
    for (auto _ : state) {
        Matrix44 pose = start;
        kin.ForwardKin(q, pose);
        benchmark::DoNotOptimize(pose);
    }
}

void BM_DeltaForwardKinNear(benchmark::State& state) { ForwardKin(state, Vector3(3.1f, -2.7f, 301.9f)); }
BENCHMARK(BM_DeltaForwardKinNear);

void BM_DeltaForwardKinFar(benchmark::State& state) { ForwardKin(state, Vector3(0.0f, 0.0f, 150.0f)); }
BENCHMARK(BM_DeltaForwardKinFar);

// The whole SetJoints of the control cycle (joint check, search, linkage
// check, store) from the near start.
void BM_DeltaSetJointsNear(benchmark::State& state)
{
    RobotKinematicDelta kin;
    JointArray q{};
    Prepare(kin, Vector3(3.1f, -2.7f, 301.9f), q);
    const Matrix44 startPose = kin.pose;
    const Matrix44 startEffector = kin.effectorPose;
    const JointArray startJoints = kin.joints;
    for (auto _ : state) {
        kin.pose = startPose;
        kin.effectorPose = startEffector;
        kin.joints = startJoints;
        kin.SetJoints(q, true);
        benchmark::DoNotOptimize(kin.pose);
    }
}
BENCHMARK(BM_DeltaSetJointsNear);

} // namespace

BENCHMARK_MAIN();
