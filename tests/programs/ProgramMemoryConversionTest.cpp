/*
 * Checks how a write to a position variable fills in its other half: the pose from given joints,
 * or the joints from a given pose. Bind hands the store a recording kinematic and a seed source,
 * then drops the records, so the counts that follow belong to the writes under test. The store
 * computes nothing before that binding. After it, a test writes through the setters, reads the
 * variable back and compares it with the recorded calls and notifications. Failed solves and
 * non-finite input are covered too: there the values the conversion would have produced must stay
 * as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ProgramMemoryTestSupport.h"
#include "foundation/Matrix44.h"
#include "support/TestKinematic.h"

namespace {

using namespace ProgramsTest;
using DataTypes::Matrix44;
using DataTypes::RobotState;
using Velkor::Programs::StoreContentType;
using JointArray = std::array<float, 9>;

// Passed straight to the setters that take doubles; the float pose element further down gets it
// through a cast.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The six-joint test kind (slots 3 to 5 are A, B, C), recording its calls; it
// can also fail with a thrown character string.
class RecordingKinematic : public VelkorTest::TestKinematic {
public:
    RecordingKinematic() : TestKinematic(true) {}
    // The copy takes along the calls recorded so far, but from then on it records for itself, so
    // calls made on a clone do not show up in the original. The caller owns the returned object.
    RecordingKinematic* clone() const override { return new RecordingKinematic(*this); }

    void SetJoints(const JointArray& q, bool check) override
    {
        // Recorded before the base class runs, so the call counts even if the base were to throw.
        setJointsCalls.push_back(q);
        TestKinematic::SetJoints(q, check);
    }
    void SetPosition(const Matrix44& target, JointArray& q) override
    {
        // Counted before either kind of failure, so a failed solve is still seen as an attempt.
        ++setPositionCalls;
        // A character string is not a std::exception, so a handler for that type alone would let
        // it through.
        if (throwText)
            throw "no solution";
        TestKinematic::SetPosition(target, q);
    }

    // Joints in the order of the calls. The seed test reads the first entry to see what the solver
    // was started from.
    std::vector<JointArray> setJointsCalls;
    int setPositionCalls = 0;
    bool throwText = false;
};

// Expected pose from a translation and the angles A, B, C in degrees.
Matrix44 Pose(float x, float y, float z, double a, double b, double c)
{
    Matrix44 m;
    m.SetRotationABCDeg(a, b, c);
    m.SetTranslation(x, y, z);
    return m;
}

// The default tolerance leaves room for float rounding in a solve. Pass 0 where the values must
// have been kept untouched, since then just equal values pass.
void ExpectJoints(const JointArray& actual, const JointArray& expected, float tolerance = 1e-3f)
{
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "slot " << i;
}

class ProgramMemoryConversionTest : public ProgramMemoryTest {
protected:
    // Without an argument the seed is empty and the overload taking a RobotState is used, so the
    // seed comes from cycleState. It may be called again within a test to change the seed source.
    void Bind(ProgramMemory::SeedFunction seed = nullptr)
    {
        if (seed)
            memory->Initialize(&kin, std::move(seed));
        else
            memory->Initialize(&kin, &cycleState);
        // Initialize can itself report the part counters, so the records are dropped after it and
        // not before.
        ResetRecords();
    }
    // Taking the changes empties their list. The failure switches failSolve and throwText are left
    // as they are.
    void ResetRecords()
    {
        changes.Take();
        kin.setJointsCalls.clear();
        kin.setPositionCalls = 0;
    }

    RecordingKinematic kin;
    // Its jointsSetPoint is the seed when Bind is called without a function.
    RobotState cycleState;
};

TEST_F(ProgramMemoryConversionTest, BeforeInitializeNothingIsConverted)
{
    memory->SetVariablePosJoint("j", 10, 20, 30, 0, 0, 90, 0, 0, 0, true);
    // With a conversion the pose would hold 10, 20, 30 and a turn of 90 in C; without one it is
    // still exactly the default matrix.
    EXPECT_TRUE(memory->GetVariable("j").position.pose.Equals(Matrix44(), 0.0f));
    changes.Take();

    const MemoryPosition stored = memory->GetVariable("j");
    // From here on the same values are written again, so a notification could come only from an
    // attempted conversion.
    memory->SetVariablePosJoint("j", 10, 20, 30, 0, 0, 90, 0, 0, 0, false);
    memory->SetVariable(stored, StoreContentType::JOINTS);
    memory->SetVariable(stored, StoreContentType::CARTESIAN);
    memory->SetVariablePos("j", stored.position, false, StoreContentType::CARTESIAN);
    // Zeros equal the untouched pose, its angles and the external axes in slots 6 to 8, so this is
    // no change either, and the joints 10, 20, 30 stay.
    memory->SetVariablePosCart("j", 0, 0, 0, 0, 0, 0, 0, 0, 0, false);
    EXPECT_TRUE(changes.Take().empty());
    ExpectJoints(memory->GetVariable("j").position.jointsSetPoint, {10, 20, 30, 0, 0, 90, 0, 0, 0});
    EXPECT_TRUE(kin.setJointsCalls.empty());
    EXPECT_EQ(kin.setPositionCalls, 0);
}

TEST_F(ProgramMemoryConversionTest, JointsGiveThePoseAndTheNotificationCarriesIt)
{
    Bind();
    // False means that the name did not exist before; the variable is created all the same.
    EXPECT_FALSE(memory->SetVariablePosJoint("J", 10, 20, 30, 90, 0, 0, 1, 2, 3, true));
    const MemoryPosition stored = memory->GetVariable("j");
    // In the test kind slots 0 to 2 are the translation and slot 3 is A, so these joints give 10,
    // 20, 30 turned by 90 in A.
    EXPECT_TRUE(stored.position.pose.Equals(Pose(10, 20, 30, 90, 0, 0), 1e-4f));
    EXPECT_NEAR(stored.position.angleA, 90.0f, 1e-3f);
    const std::vector<MemoryPosition> notified = changes.Take();
    ASSERT_EQ(notified.size(), 1u);
    // Compared without tolerance: the pose must be computed before the notification goes out,
    // otherwise the handler would get the old one.
    EXPECT_TRUE(notified[0].position.pose.Equals(stored.position.pose, 0.0f));

    // SetVariable with JOINTS computes the pose of the record's joints.
    RobotState state;
    state.jointsSetPoint = {1, 2, 3, 0, 0, 45, 0, 0, 0};
    memory->SetVariable(MemoryPosition("k", state, false), StoreContentType::JOINTS);
    EXPECT_TRUE(memory->GetVariable("k").position.pose.Equals(Pose(1, 2, 3, 0, 0, 45), 1e-4f));
    EXPECT_NEAR(memory->GetVariable("k").position.angleC, 45.0f, 1e-3f);
}

TEST_F(ProgramMemoryConversionTest, CartesianValuesGiveTheJointsOfTheirOrientation)
{
    Bind();
    EXPECT_FALSE(memory->SetVariablePosCart("p", 400, 0, 300, 90, 0, 0, 0, 0, 0, true));
    const MemoryPosition p = memory->GetVariable("p");
    EXPECT_TRUE(p.position.pose.Equals(Pose(400, 0, 300, 90, 0, 0), 1e-4f));
    // The test kind solves a pose back into the same numbers: the translation into slots 0 to 2
    // and the angles into 3 to 5.
    ExpectJoints(p.position.jointsSetPoint, {400, 0, 300, 90, 0, 0, 0, 0, 0});
    // A separate kinematic turns the solved joints back into a pose, so the round trip is checked
    // without touching the records of kin.
    VelkorTest::TestKinematic forward(true);
    forward.SetJoints(p.position.jointsSetPoint, false);
    EXPECT_TRUE(forward.pose.Equals(p.position.pose, 1e-3f));
    EXPECT_EQ(changes.Take().size(), 1u);

    // An existing variable: its old rotation gives way to the new angles; the
    // external axes are kept in their slots.
    EXPECT_TRUE(memory->SetVariablePosCart("P", 10, 20, 30, 0, 0, 45, 7, 8, 9, false));
    const MemoryPosition moved = memory->GetVariable("p");
    EXPECT_TRUE(moved.position.pose.Equals(Pose(10, 20, 30, 0, 0, 45), 1e-4f));
    // The values 7, 8, 9 are the external axes and land in slots 6 to 8 beside the six solved
    // joints.
    ExpectJoints(moved.position.jointsSetPoint, {10, 20, 30, 0, 0, 45, 7, 8, 9});
    EXPECT_EQ(changes.Take().size(), 1u);
}

TEST_F(ProgramMemoryConversionTest, TheSeedIsHandedOverOnlyWhenGivenAndFinite)
{
    cycleState.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bind();
    memory->SetVariablePosCart("p", 40, 50, 60, 0, 0, 0, 0, 0, 0, true);
    // The single SetJoints call is the seed, handed over before the solve.
    ASSERT_EQ(kin.setJointsCalls.size(), 1u);
    EXPECT_EQ(kin.setJointsCalls[0], cycleState.jointsSetPoint);

    // The first function returns true, so its infinite slot 4 must be what gets it refused; the
    // second refuses by its return value.
    const std::vector<std::pair<const char*, ProgramMemory::SeedFunction>> refused = {
        {"not finite",
         [](JointArray& q) {
             q.fill(0.0f);
             q[4] = std::numeric_limits<float>::infinity();
             return true;
         }},
        {"no seed", [](JointArray&) { return false; }},
    };
    for (const auto& [label, seed] : refused) {
        SCOPED_TRACE(label);
        Bind(seed);
        memory->SetVariablePosCart("p", 41, 51, 61, 0, 0, 0, 0, 0, 0, false);
        // A refused seed is skipped, not fatal: SetJoints is not called, yet the solve runs once
        // and gives the joints of the new pose.
        EXPECT_TRUE(kin.setJointsCalls.empty());
        EXPECT_EQ(kin.setPositionCalls, 1);
        EXPECT_NEAR(memory->GetVariable("p").position.jointsSetPoint[0], 41.0f, 1e-3f);
        // Puts the old pose back so that the 41, 51, 61 of the next pass is a change again. Bind
        // clears the calls this makes.
        memory->SetVariablePosCart("p", 40, 50, 60, 0, 0, 0, 0, 0, 0, false);
    }
}

// A failed conversion: the written values stay, the converted part keeps its
// contents, the change is reported, nothing is thrown.
TEST_F(ProgramMemoryConversionTest, RejectedPoseKeepsTheRobotJoints)
{
    Bind();
    const JointArray before = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Two ways to fail, each switched on after the setup: one inside the base class, one by the
    // thrown string.
    const std::vector<std::pair<const char*, std::function<void()>>> failures = {
        {"kinematic exception", [&] { kin.failSolve = true; }},
        {"thrown text", [&] { kin.throwText = true; }},
    };
    for (const auto& [label, fail] : failures) {
        SCOPED_TRACE(label);
        // Both switches are reset so that the second pass meets the thrown string alone.
        kin.failSolve = false;
        kin.throwText = false;
        memory->SetVariablePosJoint("p", 11, 12, 13, 14, 15, 16, 17, 18, 19, true);
        const MemoryPosition stored = memory->GetVariable("p");
        ResetRecords();
        fail();

        // True says that the variable was found and written, not that the solve worked.
        EXPECT_TRUE(memory->SetVariablePosCart("P", 1, 2, 3, 10, 20, 30, 4, 5, 6, false));
        const MemoryPosition p = memory->GetVariable("p");
        EXPECT_TRUE(p.position.pose.Equals(Pose(1, 2, 3, 10, 20, 30), 1e-4f));
        EXPECT_EQ(p.position.angleB, 20.0f);
        // Slots 0 to 5 keep 11 to 16 because the solve gave nothing, while the external axes 4, 5,
        // 6 are written values and do not depend on it.
        ExpectJoints(p.position.jointsSetPoint, {11, 12, 13, 14, 15, 16, 4, 5, 6}, 0.0f);
        EXPECT_EQ(changes.Take().size(), 1u);

        // The second write changes no value and still reports the failed conversion.
        memory->SetVariable(stored, StoreContentType::CARTESIAN);
        memory->SetVariablePos("p", stored.position, false, StoreContentType::CARTESIAN);
        EXPECT_EQ(changes.Take().size(), 2u);
        // The stored record brings its own joints along, so the external axes go from 4, 5, 6 back
        // to 17, 18, 19.
        ExpectJoints(memory->GetVariable("p").position.jointsSetPoint, before, 0.0f);
        // One attempt for each of the three writes, the one without a changed value included.
        EXPECT_EQ(kin.setPositionCalls, 3);
    }
}

TEST_F(ProgramMemoryConversionTest, NonFiniteInputNeverReachesTheKinematic)
{
    Bind();
    RobotState broken;
    broken.pose(1, 2) = static_cast<float>(NaN);
    // SetVariable takes over the joints of the record, so slot 0 must already be 21 here for the
    // shared check at the end of the loop.
    broken.jointsSetPoint = {21, 22, 23, 0, 0, 0, 0, 0, 0};
    // 1e300 is finite as a double but beyond the range of a float, so the check has to cover the
    // narrowed value as well.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"coordinate NaN", [&] { memory->SetVariablePosCart("p", NaN, 0, 0, 0, 0, 0, 0, 0, 0, false); }},
        {"angle infinite", [&] { memory->SetVariablePosCart("p", 1, 2, 3, Inf, 0, 0, 0, 0, 0, false); }},
        {"external axis beyond float", [&] { memory->SetVariablePosCart("p", 1, 2, 3, 0, 0, 0, 1e300, 0, 0, false); }},
        {"joint NaN", [&] { memory->SetVariablePosJoint("p", 1, 2, 3, 4, NaN, 6, 7, 8, 9, false); }},
        {"pose element NaN",
         [&] { memory->SetVariable(MemoryPosition("p", broken, false), StoreContentType::CARTESIAN); }},
    };
    for (const auto& [label, act] : cases) {
        SCOPED_TRACE(label);
        // Creates p on the first pass; later it replaces what the case before left behind, such as
        // a NaN in the pose.
        memory->SetVariablePosJoint("p", 21, 22, 23, 0, 0, 0, 0, 0, 0, true);
        const MemoryPosition before = memory->GetVariable("p");
        ResetRecords();
        act();
        EXPECT_TRUE(kin.setJointsCalls.empty());
        EXPECT_EQ(kin.setPositionCalls, 0);
        // The write is still reported once, although the conversion did not take place.
        EXPECT_EQ(changes.Take().size(), 1u);
        const MemoryPosition after = memory->GetVariable("p");
        // The label selects the check, so it must match the table: bad joints leave the pose
        // alone, the other cases leave the joints alone.
        if (std::string(label) == "joint NaN")
            EXPECT_TRUE(after.position.pose.Equals(before.position.pose, 0.0f)); // the pose keeps its contents
        else
            EXPECT_EQ(after.position.jointsSetPoint[0], 21.0f); // the joints keep theirs
    }
}

} // namespace
