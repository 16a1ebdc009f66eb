// The base contract where every kind must meet it: clone(), GetPosition,
// forward -> inverse -> forward, and clones driven on separate threads.
// Every kind is built by CreateKinematic and initialised from its
// configuration fixture, as the robot master does.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "KinematicTestSupport.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/CreateKinematic.h"
#include "kinematics/KinematicError.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicDelta.h"
#include "kinematics/RobotKinematicSCARARRR.h"
#include "support/RobotIniFixtures.h"
#include "support/TempDir.h"

using namespace Velkor::Kinematic;
using VelkorTest::Text;
using DataTypes::Matrix44;
using Velkor::StateSingleton;

namespace {

// How a kind is driven: nominal joint sets (user form) on its inverse's
// branch and clear of its singularities and limits; random draws stay within
// `jitter` of them.
struct Conformance {
    bool inverse;                  // SetPosition solves cartesian targets
    std::vector<JointArray> joints; // 3 nominal sets
    float jitter;                  // per joint, degrees or mm
    float tolerance;               // joints back after the round trip
};

JointArray J(std::initializer_list<float> values) { return VelkorTest::Joints(values); }

const std::map<std::string, Conformance>& Table()
{
    static const std::map<std::string, Conformance> table = {
        {"ArticulatedArm6Axis",
         {true, {J({10, 20, -30, 15, 40, -25}), J({-60, -10, 20, -40, -60, 70}), J({80, 30, -30, 30, 50, 10})}, 3.0f,
          1e-2f}},
        {"ArticulatedArm5Axis",
         {true, {J({20, 30, 10, 50, 30}), J({-80, 40, 0, -45, 120}), J({-120, 50, 20, -60, -90})}, 3.0f, 1e-2f}},
        // The type2 orientation search stops within 0.005 degrees: A5 comes
        // back within a few hundredths.
        {"ArticulatedArm5AxisType2",
         {true, {J({20, 30, 10, 50, 30}), J({-80, 40, 0, -45, 120}), J({-120, 50, 20, -60, -90})}, 3.0f, 5e-2f}},
        {"ArticulatedArm4Axis",
         {true, {J({10, 20, 90, 40}), J({-60, -10, 80, -30}), J({100, 40, 60, 90})}, 3.0f, 1e-2f}},
        // The SCARA inverses give the last joint in the turn nearest the seed
        // within its limits: A1 + A2 + A3 (+ 90 offset) stays within them.
        {"SCARARRR", {true, {J({0, 90, -60}), J({-100, -120, 10}), J({30, 40, -20})}, 3.0f, 1e-2f}},
        {"SCARARRLR", {true, {J({50, 30, -30}), J({-80, -60, -130}), J({90, 100, -45})}, 3.0f, 1e-2f}},
        {"SCARARRLRWithA4",
         {true, {J({50, 30, -30, 20}), J({-80, -60, -130, -45}), J({90, 100, -45, -20})}, 3.0f, 1e-2f}},
        {"SCARALRRR", {true, {J({50, 30, -30}), J({-80, -60, -130}), J({90, 100, -45})}, 3.0f, 1e-2f}},
        {"SCARALRRRWithA4",
         {true, {J({50, 30, -30, 20}), J({-80, -60, -130, -45}), J({90, 100, -45, -20})}, 3.0f, 1e-2f}},
        {"3AxisPlane", {true, {J({30, 55, 20}), J({-60, 55, -40}), J({120, 52, 100})}, 3.0f, 1e-2f}},
        {"Cartesian3Axis", {true, {J({100, 200, 50}), J({10, 20, 30}), J({400, 50, 250})}, 3.0f, 1e-2f}},
        {"Cartesian1Axis", {true, {J({100, 200, 50}), J({10, 20, 30}), J({400, 50, 250})}, 3.0f, 1e-2f}},
        {"Cartesian2AxisLine", {true, {J({100, 200}), J({10, 20}), J({400, 250})}, 3.0f, 1e-2f}},
        {"Cartesian2AxisPlane", {true, {J({100, 200}), J({10, 20}), J({400, 250})}, 3.0f, 1e-2f}},
        // The rotary delta's forward search ends within 0.005 mm.
        {"Delta", {true, {J({57.18f, 57.18f, 57.18f}), J({45.35f, 55.25f, 51.02f}), J({30, 40, 50})}, 3.0f, 2e-2f}},
        // (3, 180, 180): where the rail-end angle is acute.
        {"DeltaLinear",
         {true, {J({40.6f, 40.6f, 40.6f}), J({18.71f, 44.57f, 68.83f}), J({3, 180, 180})}, 3.0f, 1e-2f}},
        {"Delta2Linear", {true, {J({152.3f, 141.8f}), J({120, 160}), J({180, 130})}, 3.0f, 1e-2f}},
        {"DaxonKid", {false, {J({10, 20, 30, 40, 50}), J({-40, -30, 20, 10, 0}), J({90, 45, -45, 30, -60})}, 3.0f, 0}},
        {"SeparateJointsLinear", {false, {J({10, 20, 30, 40, 50}), J({-40, -30, 20, 10, 0}), J({90, 45, -45, 30, -60})},
                                  3.0f, 0}},
        {"SeparateJointsRotational",
         {false, {J({10, 20, 30, 40, 50}), J({-40, -30, 20, 10, 0}), J({90, 45, -45, 30, -60})}, 3.0f, 0}},
    };
    return table;
}

// The outcome of one call: the state a caller can read afterwards.
struct Outcome {
    int code = 0; // 0 no exception; GetErrorCode(); -1 other std::exception
    JointArray joints{};
    Matrix44 pose;
    float a = 0, b = 0, c = 0;

    bool operator==(const Outcome& o) const
    {
        if (code != o.code || a != o.a || b != o.b || c != o.c)
            return false;
        for (int i = 0; i < 9; ++i)
            if (std::bit_cast<std::uint32_t>(joints[i]) != std::bit_cast<std::uint32_t>(o.joints[i]))
                return false;
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 4; ++col)
                if (std::bit_cast<std::uint32_t>(pose(r, col)) != std::bit_cast<std::uint32_t>(o.pose(r, col)))
                    return false;
        return true;
    }
};

// One call of a script: SetJoints (with or without check) or SetPosition.
struct Call {
    enum Kind { Joints, JointsChecked, Position } kind;
    JointArray joints; // SetJoints argument, or SetPosition seed
    Matrix44 target;
};

// What a caller reads of the kind: joints, pose and angles.
Outcome Stored(const RobotKinematic& kin, int code = 0)
{
    Outcome outcome;
    outcome.code = code;
    kin.GetJoints(outcome.joints);
    DataTypes::RobotState state;
    kin.GetPosition(state);
    outcome.pose = state.pose;
    outcome.a = state.angleA;
    outcome.b = state.angleB;
    outcome.c = state.angleC;
    return outcome;
}

Outcome Apply(RobotKinematic& kin, const Call& call)
{
    int code = 0;
    try {
        if (call.kind == Call::Position) {
            JointArray seed = call.joints;
            kin.SetPosition(call.target, seed);
        } else {
            kin.SetJoints(call.joints, call.kind == Call::JointsChecked);
        }
    } catch (const KinematicException& e) {
        code = e.GetErrorCode();
    } catch (const std::exception&) {
        code = -1;
    }
    return Stored(kin, code);
}

std::string Describe(const Outcome& o)
{
    const DataTypes::Vector3 t = o.pose.GetTranslation();
    return Text(o.joints) + " at (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ", " + std::to_string(t.z) +
           ") ABC (" + std::to_string(o.a) + ", " + std::to_string(o.b) + ", " + std::to_string(o.c) + ") code " +
           std::to_string(o.code);
}

std::vector<Outcome> RunScript(RobotKinematic& kin, const std::vector<Call>& script)
{
    std::vector<Outcome> outcomes;
    outcomes.reserve(script.size());
    for (const Call& call : script)
        outcomes.push_back(Apply(kin, call));
    return outcomes;
}

class KinematicConformanceTest : public VelkorTest::KinematicTest {
protected:
    void SetUp() override
    {
        KinematicTest::SetUp();
        seed = VelkorTest::TestSeed();
        rng.seed(seed);
    }

    // The kind of a fixture, built by the factory and initialised from its file.
    std::unique_ptr<RobotKinematic> Make(const VelkorTest::KinematicFixture& fixture)
    {
        const std::string path = tmp.Write(fixture.label + ".xml", VelkorTest::RobotIniText(fixture)).string();
        std::unique_ptr<RobotKinematic> kin = CreateKinematic(fixture.type);
        if (!kin) {
            ADD_FAILURE() << "no kind for " << fixture.type;
            return kin;
        }
        kin->Init("Conformance", fixture.type, path, 0);
        kin->cycleTimeMs = 4.0;
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "") << "fixture of " << fixture.label;
        return kin;
    }

    // A nominal joint set with random offsets of up to the jitter on the
    // kind's joints and on the external slots.
    JointArray Draw(const Conformance& c, int nominal, unsigned int joints)
    {
        std::uniform_real_distribution<float> offset(-c.jitter, c.jitter);
        JointArray q = c.joints[static_cast<std::size_t>(nominal)];
        for (unsigned int j = 0; j < 9; ++j)
            if (j < joints || j >= 6)
                q[j] += offset(rng);
        return q;
    }

    // A script of count calls: SetJoints with and without check and
    // SetPosition to poses of other drawn joint sets (every tenth one far out of
    // reach), the seeds carrying external-axis values.
    std::vector<Call> Script(const RobotKinematic& kin, const Conformance& c, int count)
    {
        std::unique_ptr<RobotKinematic> scratch(kin.clone());
        std::vector<Call> script;
        script.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const JointArray q = Draw(c, i % 3, kin.nrOfJoints);
            if (i % 3 != 2) {
                script.push_back({i % 3 == 0 ? Call::JointsChecked : Call::Joints, q, Matrix44()});
                continue;
            }
            try {
                scratch->SetJoints(Draw(c, (i / 3) % 3, kin.nrOfJoints), false);
            } catch (const std::exception&) {
            }
            Matrix44 target = scratch->pose;
            if (i % 10 == 5)
                target(0, 3) += 1e4f;
            script.push_back({Call::Position, q, target});
        }
        return script;
    }

    std::uint32_t seed = 0;
    std::mt19937 rng;
};

TEST_F(KinematicConformanceTest, EveryKindIsInTheTable)
{
    for (const auto& fixture : VelkorTest::KinematicFixtures())
        EXPECT_EQ(Table().count(fixture.label), 1u) << fixture.label;
}

// A clone taken after Init and a few calls has the most-derived type and the
// same state (branch flags, search starts and the like included): the same
// calls give the same results, and driving the clone leaves the original alone.
TEST_F(KinematicConformanceTest, CloneCarriesTheWholeState)
{
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    for (const auto& fixture : VelkorTest::KinematicFixtures()) {
        SCOPED_TRACE(fixture.label);
        const Conformance& c = Table().at(fixture.label);
        std::unique_ptr<RobotKinematic> kin = Make(fixture);
        ASSERT_NE(kin, nullptr);

        Apply(*kin, {Call::JointsChecked, c.joints[0], Matrix44()});
        std::unique_ptr<RobotKinematic> scratch(kin->clone());
        scratch->SetJoints(c.joints[1], false);
        Apply(*kin, {Call::Position, c.joints[0], scratch->pose});
        Apply(*kin, {Call::JointsChecked, c.joints[2], Matrix44()});

        std::unique_ptr<RobotKinematic> copy(kin->clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(typeid(*copy), typeid(*kin));
        EXPECT_EQ(copy->kinematicName, kin->kinematicName);

        // The first call after cloning is a cartesian one, which depends on
        // the branch the last SetJoints left.
        std::vector<Call> script = Script(*kin, c, 30);
        scratch->SetJoints(c.joints[0], false);
        script.insert(script.begin(), {Call::Position, c.joints[2], scratch->pose});

        const JointArray joints = kin->joints;
        const JointArray velocities = kin->jointVelocities;
        const Matrix44 pose = kin->pose;
        const std::vector<Outcome> fromCopy = RunScript(*copy, script);
        EXPECT_EQ(kin->joints, joints);
        EXPECT_EQ(kin->jointVelocities, velocities);
        EXPECT_TRUE(kin->pose.Equals(pose, 0.0f));

        const std::vector<Outcome> fromOriginal = RunScript(*kin, script);
        for (std::size_t i = 0; i < script.size(); ++i)
            EXPECT_TRUE(fromCopy[i] == fromOriginal[i])
                << "call " << i << ": " << Describe(fromCopy[i]) << " vs " << Describe(fromOriginal[i]);
    }
}

const VelkorTest::KinematicFixture& Fixture(const std::string& label)
{
    for (const auto& fixture : VelkorTest::KinematicFixtures())
        if (fixture.label == label)
            return fixture;
    throw std::invalid_argument("no fixture " + label);
}

// The state the next call depends on, named: the SCARA elbow side, the
// five-axis type2 motion state and the rotary delta's search start.
TEST_F(KinematicConformanceTest, CloneCarriesBranchAndSearchState)
{
    {
        SCOPED_TRACE("SCARA elbow side");
        std::unique_ptr<RobotKinematic> kin = Make(Fixture("SCARARRR"));
        kin->SetJoints(J({0, 90, -60}), true); // A2 positive: elbow flag cleared
        const Matrix44 target = kin->pose;
        kin->SetJoints(J({20, 60, -50}), true);
        std::unique_ptr<RobotKinematic> copy(kin->clone());
        auto& scara = dynamic_cast<RobotKinematicSCARARRR&>(*copy);
        EXPECT_FALSE(scara.elbowFlag);
        const Outcome fromCopy = Apply(*copy, {Call::Position, J({}), target});
        EXPECT_EQ(fromCopy.code, 0);
        EXPECT_NEAR(fromCopy.joints[1], 90.0f, 1e-2f) << Text(fromCopy.joints);
        EXPECT_TRUE(fromCopy == Apply(*kin, {Call::Position, J({}), target}));
    }
    {
        SCOPED_TRACE("five-axis type2 motion state");
        std::unique_ptr<RobotKinematic> kin = Make(Fixture("ArticulatedArm5AxisType2"));
        std::unique_ptr<RobotKinematic> scratch(kin->clone());
        scratch->SetJoints(J({0, 30, 0, 60, 0}), false); // tool axis straight down
        const Matrix44 upright = scratch->pose;
        scratch->SetJoints(J({20, 30, 10, 20, 30}), false); // tilted by 30 degrees
        const Matrix44 tilted = scratch->pose;

        // A fresh object decides on the first target; one in upright motion
        // refuses a tilted target, and so does its clone.
        std::unique_ptr<RobotKinematic> fresh(kin->clone());
        EXPECT_EQ(Apply(*fresh, {Call::Position, J({}), tilted}).code, 0);
        EXPECT_EQ(Apply(*kin, {Call::Position, J({}), upright}).code, 0);
        std::unique_ptr<RobotKinematic> copy(kin->clone());
        EXPECT_EQ(dynamic_cast<RobotKinematicArticulatedArm5Axis&>(*copy).type2MotionState,
                  RobotKinematicArticulatedArm5Axis::MotionUpright);
        EXPECT_EQ(Apply(*copy, {Call::Position, J({}), tilted}).code, -1);
        EXPECT_EQ(Apply(*kin, {Call::Position, J({}), tilted}).code, -1);
    }
    {
        SCOPED_TRACE("rotary delta search start");
        std::unique_ptr<RobotKinematic> kin = Make(Fixture("Delta"));
        kin->SetJoints(J({45.35f, 55.25f, 51.02f}), true);
        std::unique_ptr<RobotKinematic> copy(kin->clone());
        const auto& delta = dynamic_cast<const RobotKinematicDelta&>(*kin);
        EXPECT_TRUE(dynamic_cast<RobotKinematicDelta&>(*copy).effectorPose.Equals(delta.effectorPose, 0.0f));
        // A near start: the grid search follows from the stored pose.
        const Call near{Call::JointsChecked, J({45.9f, 54.8f, 51.3f}), Matrix44()};
        const Outcome fromCopy = Apply(*copy, near);
        EXPECT_EQ(fromCopy.code, 0);
        EXPECT_TRUE(fromCopy == Apply(*kin, near)) << Describe(fromCopy);
    }
}

// Forward -> inverse -> forward: the joints come back, and GetPosition
// writes the A, B, C of the pose it writes.
TEST_F(KinematicConformanceTest, ForwardInverseForward)
{
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    for (const auto& fixture : VelkorTest::KinematicFixtures()) {
        SCOPED_TRACE(fixture.label);
        const Conformance& c = Table().at(fixture.label);
        std::unique_ptr<RobotKinematic> kin = Make(fixture);
        ASSERT_NE(kin, nullptr);
        for (int n = 0; n < 15; ++n) {
            const JointArray user = n < 3 ? c.joints[n] : Draw(c, n % 3, kin->nrOfJoints);
            SCOPED_TRACE(Text(user));
            const Outcome forward = Apply(*kin, {Call::JointsChecked, user, Matrix44()});
            ASSERT_EQ(forward.code, 0);
            float a = 0, b = 0, cc = 0;
            forward.pose.GetABCDeg(&a, &b, &cc);
            EXPECT_EQ(forward.a, a);
            EXPECT_EQ(forward.b, b);
            EXPECT_EQ(forward.c, cc);
            if (!c.inverse)
                continue;

            const Outcome inverse = Apply(*kin, {Call::Position, user, forward.pose});
            ASSERT_EQ(inverse.code, 0);
            // The kind's robot joints and the external axes.
            for (unsigned int j = 0; j < 9; ++j)
                if (j < kin->nrOfJoints || j >= 6) {
                    EXPECT_NEAR(inverse.joints[j], user[j], c.tolerance) << "A" << j + 1 << " " << Text(inverse.joints);
                }
            inverse.pose.GetABCDeg(&a, &b, &cc);
            EXPECT_EQ(inverse.a, a);
            EXPECT_EQ(inverse.b, b);
            EXPECT_EQ(inverse.c, cc);

            const Outcome again = Apply(*kin, {Call::JointsChecked, inverse.joints, Matrix44()});
            ASSERT_EQ(again.code, 0);
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(again.pose(r, 3), forward.pose(r, 3), 0.05f) << "row " << r;
        }
    }
}

// A target with a NaN or infinite element, anywhere, is refused before it is
// solved by every kind with an inverse: the short OutOfReachException, nothing
// stored; the kinds that log their out-of-reach failures log it once per run.
TEST_F(KinematicConformanceTest, NonFiniteTargetsAreRefusedBeforeSolving)
{
    const std::set<std::string> logging = {"ArticulatedArm6Axis", "ArticulatedArm5Axis", "ArticulatedArm5AxisType2",
                                           "ArticulatedArm4Axis", "SCARARRR",           "SCARARRLR",
                                           "SCARARRLRWithA4",     "SCARALRRR",          "SCARALRRRWithA4",
                                           "3AxisPlane"};
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf};
    const int elements[][2] = {{2, 3}, {0, 3}, {1, 3}, {0, 0}, {1, 2}, {2, 1}, {3, 3}};
    for (const auto& fixture : VelkorTest::KinematicFixtures()) {
        const Conformance& c = Table().at(fixture.label);
        if (!c.inverse)
            continue;
        SCOPED_TRACE(fixture.label);
        std::unique_ptr<RobotKinematic> kin = Make(fixture);
        ASSERT_NE(kin, nullptr);
        ASSERT_EQ(Apply(*kin, {Call::JointsChecked, c.joints[0], Matrix44()}).code, 0);
        const Matrix44 good = kin->pose;
        for (int round = 0; round < 2; ++round) {
            const Outcome before = Stored(*kin);
            VelkorTest::LogCapture log;
            for (const float value : bad) {
                for (const auto& element : elements) {
                    Matrix44 target = good;
                    target(element[0], element[1]) = value;
                    JointArray seed = c.joints[0];
                    try {
                        kin->SetPosition(target, seed);
                        ADD_FAILURE() << value << " at " << element[0] << element[1] << " passed";
                    } catch (const OutOfReachException& e) {
                        EXPECT_EQ(e.GetErrorCode(), 22);
                        EXPECT_EQ(e.GetJointIndex(), -1);
                        EXPECT_STREQ(e.what(), "Out of reach");
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << value << " at " << element[0] << element[1] << ": " << e.what();
                    }
                    EXPECT_EQ(Stored(*kin), before);
                }
            }
            EXPECT_EQ(VelkorTest::Count(log.Texts(Velkor::Logging::INFO), "InvKin: OutofReach"),
                      logging.count(fixture.label) ? 1 : 0);
            // A solved target ends the run of failures: the next one is logged again.
            JointArray seed = c.joints[0];
            ASSERT_NO_THROW(kin->SetPosition(good, seed));
        }
    }
}

// Four threads each drive their own clone of one master object through the
// same thousand calls and get exactly what one thread gets: no kind shares
// state between objects.
TEST_F(KinematicConformanceTest, ClonesOnSeparateThreadsAgree)
{
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    constexpr int Threads = 4;
    for (const auto& fixture : VelkorTest::KinematicFixtures()) {
        SCOPED_TRACE(fixture.label);
        const Conformance& c = Table().at(fixture.label);
        std::unique_ptr<RobotKinematic> master = Make(fixture);
        ASSERT_NE(master, nullptr);
        master->SetJoints(c.joints[0], false);
        const std::vector<Call> script = Script(*master, c, 1000);

        std::unique_ptr<RobotKinematic> reference(master->clone());
        const std::vector<Outcome> expected = RunScript(*reference, script);

        std::vector<std::vector<Outcome>> results(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                std::unique_ptr<RobotKinematic> own(master->clone());
                results[static_cast<std::size_t>(t)] = RunScript(*own, script);
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        int succeeded = 0;
        for (const Outcome& outcome : expected)
            succeeded += outcome.code == 0 ? 1 : 0;
        EXPECT_GT(succeeded, 500) << "most calls succeed";
        for (int t = 0; t < Threads; ++t) {
            const auto& got = results[static_cast<std::size_t>(t)];
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (!(got[i] == expected[i])) {
                    ADD_FAILURE() << "thread " << t << " call " << i << ": " << Describe(got[i]) << " vs "
                                  << Describe(expected[i]);
                    break;
                }
            }
        }
    }
}

} // namespace
