/*
 * Exercises the behaviour RobotKinematic gives to every robot kind: joint and box checks,
 * conversion between user and internal joint form, external axes, stored pose and cloning. The
 * tests act through a TestKinematic whose first three joints move the pose in x, y and z, so
 * expected positions can be read off the joint values. Slots 0 to 5 belong to the robot and 6 to 8
 * to the external axes E1 to E3. A check compares the requested position with the stored one, so
 * the starting state matters as much as the target. LogCapture::Take returns the gathered lines
 * and empties the buffer, so its place between calls decides which lines an expectation sees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/ExternalAxis.h"
#include "support/LogCapture.h"
#include "support/TestKinematic.h"

using namespace Velkor::Kinematic;
using Velkor::Hardware::ExternalAxis;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::LogCapture;
using VelkorTest::TestKinematic;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// GoogleTest builds a new fixture for each test, so kin and log start over by themselves.
// StateSingleton lives as long as the process and has to be reset by hand.
class RobotKinematicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Velkor::StateSingleton::m_Instance.ResetForTest();
        // Taken after the reset, so that lines written before the test body do not count in its
        // expectations.
        log.Take();
        // With 4 ms per cycle a step of 1 unit is 250 units per second, which is the factor behind
        // the velocities expected below: a step of 0.5 gives 125.
        kin.cycleTimeMs = 4.0;
        kin.jointLimits[0] = {-90.0f, 90.0f};
        kin.jointLimits[1] = {-90.0f, 90.0f};
        kin.jointLimits[2] = {-90.0f, 90.0f};
    }
    // Resets once more so that errors a test has provoked do not reach the suite that runs next.
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }

    // CheckJoints from joints[slot] = from to q[slot] = to (other slots standing).
    void Move(int slot, float from, float to)
    {
        // Written straight into the stored joints, past any check, so a test can start beyond a
        // limit. The value stays there for later Move calls of the same test.
        kin.joints[slot] = from;
        JointArray q = kin.joints;
        q[slot] = to;
        kin.CheckJoints(q);
    }

    // Numbers count from 0: axis 0 is E1 in slot 6, axis 1 is E2 in slot 7, axis 2 is E3 in slot
    // 8. The other members keep the defaults of ExternalAxis, on which several tests rely.
    static ExternalAxis Axis(int number)
    {
        ExternalAxis axis;
        axis.Number = number;
        return axis;
    }

    TestKinematic kin;
    LogCapture log;
};

} // namespace

// SetUp has already changed the cycle time and the first three joint limits, so the defaults of
// these are not covered here.
TEST_F(RobotKinematicTest, DefaultsOfTheBase)
{
    EXPECT_FALSE(kin.ignoreJointLimits);
    EXPECT_EQ(kin.nrOfExternalAxes, 0);
    EXPECT_EQ(kin.velocitySet, -1);
    // A tolerance of 0 asks for exact equality, not for a nearly equal matrix.
    EXPECT_TRUE(kin.pose.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_TRUE(kin.tool.toolFrame.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_TRUE(kin.tool.inverseToolFrame.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_EQ(kin.velTrans, 100.0);
    EXPECT_EQ(kin.accLin, 1000.0);
    EXPECT_EQ(kin.accLinInc, 3000.0);
    EXPECT_EQ(kin.accOri, 1000.0);
    EXPECT_EQ(kin.accOriInc, 3000.0);
    EXPECT_EQ(kin.velOri, 180.0);
    EXPECT_TRUE(kin.reportLimitViolation);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(kin.externalAxisDefined[k]);
        EXPECT_TRUE(kin.externalAxisIndependent[k]);
    }
    for (float direction : kin.brandTrafoJointDirections)
        EXPECT_EQ(direction, 1.0f);
}

// The finiteness check covers all nine slots, also robot slots that have no limit test, and
// ignoreJointLimits does not switch it off.
TEST_F(RobotKinematicTest, NonFiniteJointInAnySlotThrowsShortNanException)
{
    for (bool ignoreLimits : {false, true}) {
        for (float bad : {kNaN, kInf, -kInf}) {
            for (int slot = 0; slot < 9; ++slot) {
                SCOPED_TRACE(testing::Message() << "slot " << slot << " value " << bad << " ignore " << ignoreLimits);
                kin.ignoreJointLimits = ignoreLimits;
                JointArray q{};
                q[slot] = bad;
                try {
                    kin.CheckJoints(q);
                    ADD_FAILURE() << "no exception";
                } catch (const JointNANException& e) {
                    EXPECT_STREQ(e.what(), "NAN value in joint position");
                    EXPECT_EQ(e.GetErrorCode(), 50);
                }
                const auto errors = LogCapture::Texts(log.Take(), ERROR);
                ASSERT_EQ(errors.size(), 1u);
                // rfind with start position 0 can match only at the very beginning, so this is a
                // "starts with" test. What follows the colon is left open.
                EXPECT_EQ(errors[0].rfind("Error in computation, NAN in Joint " + std::to_string(slot) + ": ", 0), 0u)
                    << errors[0];
            }
        }
    }
}

// A limit violation needs two things at once: the requested value lies beyond the limit, and the
// joint is moving further out. This lets a robot that already stands outside be driven back.
TEST_F(RobotKinematicTest, LimitIsPassedOnlyMovingOutward)
{
    // On the limit, moving or not: passes.
    EXPECT_NO_THROW(Move(0, 80.0f, 90.0f));
    EXPECT_NO_THROW(Move(0, -80.0f, -90.0f));
    // Beyond it, standing or moving back: passes.
    EXPECT_NO_THROW(Move(0, 90.01f, 90.01f));
    EXPECT_NO_THROW(Move(0, 90.02f, 90.01f));
    // Slot 0 is still beyond its own limit from the Move before. It stands still in this call, so
    // it does not disturb the test of slot 1.
    EXPECT_NO_THROW(Move(1, -90.01f, -90.01f));
    EXPECT_NO_THROW(Move(1, -90.02f, -90.01f));
    // Beyond it, moving outward: throws.
    EXPECT_THROW(Move(0, 90.0f, 90.01f), JointMaxException);
    EXPECT_THROW(Move(1, -90.0f, -90.01f), JointMinException);

    // The threshold is 0.001 units per second.
    kin.cycleTimeMs = 1000.0;
    // At 1000 ms per cycle the step equals the velocity: 0.0005 per second counts as standing and
    // passes, while 0.002 in the next call is above the threshold and throws.
    EXPECT_NO_THROW(Move(0, 90.01f, 90.0105f));
    EXPECT_THROW(Move(0, 90.01f, 90.012f), JointMaxException);
    EXPECT_TRUE(log.Take().size() > 0);
}

// reportLimitViolation is the latch: the first violation writes the line and clears it, further
// violations still throw but stay silent, and a passing check sets it again. A controller
// repeating the same bad request each cycle thus does not flood the log.
TEST_F(RobotKinematicTest, ViolationIsLoggedOncePerEpisode)
{
    EXPECT_THROW(Move(1, -90.0f, -90.5f), JointMinException);
    EXPECT_FALSE(kin.reportLimitViolation);
    EXPECT_THROW(Move(1, -90.0f, -90.5f), JointMinException);
    auto infos = LogCapture::Texts(log.Take(), INFO);
    ASSERT_EQ(infos.size(), 1u);
    // The log line counts robot joints from 0, while the exception text further down calls the
    // same slot a2. The velocity is -0.5 units in 4 ms, hence -125.
    EXPECT_EQ(infos[0], "Joint limits min exceeded: Nr 1 requested -90.5° allowed -90.0°, joint vel -125.00");

    // A passing check re-arms the line.
    EXPECT_NO_THROW(Move(1, 0.0f, 0.0f));
    EXPECT_TRUE(kin.reportLimitViolation);
    try {
        Move(1, 90.0f, 90.5f);
        ADD_FAILURE();
    } catch (const JointMaxException& e) {
        EXPECT_STREQ(e.what(), "Joint limit max reached in a2 (90.500000 > 90.000000)");
        EXPECT_EQ(e.GetJointIndex(), 1);
        EXPECT_EQ(e.GetErrorCode(), 14);
    }
    infos = LogCapture::Texts(log.Take(), INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "Joint limits max exceeded: Nr 1 requested 90.5° allowed 90.0°, joint vel 125.00");
}

TEST_F(RobotKinematicTest, SlotsThatAreNotLimited)
{
    // Limits both within 0.001 of zero: never tested.
    kin.jointLimits[0] = {0.0005f, -0.0009f};
    EXPECT_NO_THROW(Move(0, 0.0f, 500.0f));
    // Robot slots from nrOfJoints to 5 are not limit-tested.
    kin.jointLimits[4] = {-1.0f, 1.0f};
    EXPECT_NO_THROW(Move(4, 0.0f, 500.0f));
    // ignoreJointLimits skips every limit and keeps the report flag.
    kin.ignoreJointLimits = true;
    // Cleared by hand, because the test is whether a check that skips the limits leaves the flag
    // alone. With the flag still true, a wrong re-arm would go unnoticed.
    kin.reportLimitViolation = false;
    EXPECT_NO_THROW(Move(1, 0.0f, 500.0f));
    EXPECT_FALSE(kin.reportLimitViolation);
    // Velocities are computed even when limits are ignored: 500 units in 4 ms are 125000 per
    // second.
    EXPECT_FLOAT_EQ(kin.jointVelocities[1], 125000.0f);
    EXPECT_TRUE(log.Take().empty());
}

// A violation in slots 6 to 8 is reported under the axis name and the index within the external
// axes: slot 7 becomes letter e, index 1, name e2.
TEST_F(RobotKinematicTest, ExternalSlotLimitsNameTheExternalAxis)
{
    kin.jointLimits[7] = {-50.0f, 50.0f}; // tested although axis E2 is not registered
    try {
        Move(7, -50.0f, -51.0f);
        ADD_FAILURE();
    } catch (const JointMinException& e) {
        EXPECT_STREQ(e.what(), "Joint limit min reached in e2 (-51.000000 < -50.000000)");
        EXPECT_EQ(e.GetAxisLetter(), 'e');
        EXPECT_EQ(e.GetJointIndex(), 1);
        EXPECT_FLOAT_EQ(e.GetValue(), -51.0f);
        EXPECT_FLOAT_EQ(e.GetLimit(), -50.0f);
    }
    auto infos = LogCapture::Texts(log.Take(), INFO);
    ASSERT_EQ(infos.size(), 1u);
    // External axes have their own wording, and their number counts from 1, unlike the robot joint
    // lines. The step of -1 in 4 ms gives -250.
    EXPECT_EQ(infos[0], "ExtJointLimits Min exceeded: Nr 2 requested -51.0 allowed -50.0, joint vel -250.00");

    // A passing check has to come between the two violations, or the second one would throw
    // without writing its log line.
    EXPECT_NO_THROW(Move(7, 0.0f, 0.0f));
    try {
        Move(7, 50.0f, 52.0f);
        ADD_FAILURE();
    } catch (const JointMaxException& e) {
        EXPECT_STREQ(e.what(), "Joint limit max reached in e2 (52.000000 > 50.000000)");
    }
    infos = LogCapture::Texts(log.Take(), INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "ExtJointLimits Max exceeded: Nr 2 requested 52.0 allowed 50.0, joint vel 500.00");
}

// A cycle time that is zero, negative, NaN or infinite cannot be divided by. The check then uses
// the plain difference per call as velocity, so the direction of movement is still known and the
// limits keep working.
TEST_F(RobotKinematicTest, WithoutCycleTimeVelocitiesStayFinite)
{
    for (double cycle : {0.0, -4.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(cycle);
        kin.cycleTimeMs = cycle;
        // Slots not listed become 0, which also clears the 95 or 96 that the previous round left
        // in slot 0.
        kin.joints = {1.0f, 2.0f, 3.0f};
        JointArray q = kin.joints;
        // Slot 0 goes from 1 to 4, so its velocity per call is 3. The other slots repeat the
        // stored value and must give exactly 0.
        q[0] = 4.0f;
        kin.CheckJoints(q);
        for (float v : kin.jointVelocities)
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_FLOAT_EQ(kin.jointVelocities[0], 3.0f); // units per call
        EXPECT_EQ(kin.jointVelocities[1], 0.0f);

        EXPECT_THROW(Move(0, 95.0f, 96.0f), JointMaxException);
        EXPECT_NO_THROW(Move(0, 95.0f, 95.0f));
        EXPECT_NO_THROW(Move(0, 96.0f, 95.0f));
    }
    // A cycle time so small that the velocity leaves the float range.
    kin.cycleTimeMs = 1e-300;
    EXPECT_THROW(Move(0, 95.0f, 96.0f), JointMaxException);
    // The velocity is stored before the limit check throws, so it can be read after the exception.
    EXPECT_EQ(kin.jointVelocities[0], kInf);
}

// The first argument is the requested position, the second the present one. As with joints, a
// position outside the box is refused only when it moves further out.
TEST_F(RobotKinematicTest, VirtualBoxFaces)
{
    kin.virtualBoxActive = true;
    EXPECT_NO_THROW(kin.CheckVirtualBox({0, 0, 0}, {0, 0, 0}));
    try {
        kin.CheckVirtualBox({6, 0, 0}, {5, 0, 0});
        ADD_FAILURE();
    } catch (const VirtualBoxExceptionXPos& e) {
        EXPECT_EQ(e.GetErrorCode(), 30);
        EXPECT_STREQ(e.what(), "Virtual box violated in X+");
    }
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{"Virtual box violated in X+"});
    // Position 5 was refused as too far out a moment ago in effect, as 6 was, but coming from 6 it
    // leads inward and passes.
    EXPECT_NO_THROW(kin.CheckVirtualBox({5, 0, 0}, {6, 0, 0}));

    kin.virtualBoxMin = {-10, -10, -10};
    kin.virtualBoxMax = {10, 10, 10};
    struct Face {
        int axis;
        float sign;
        int code;
        const char* text;
    };
    // Each axis has a plus and a minus face with its own code, from 30 for X+ to 35 for Z-.
    const Face faces[] = {{0, 1, 30, "Virtual box violated in X+"}, {0, -1, 31, "Virtual box violated in X-"},
                          {1, 1, 32, "Virtual box violated in Y+"}, {1, -1, 33, "Virtual box violated in Y-"},
                          {2, 1, 34, "Virtual box violated in Z+"}, {2, -1, 35, "Virtual box violated in Z-"}};
    for (const Face& face : faces) {
        SCOPED_TRACE(face.text);
        // With faces at 10, the three points lie at 11, 12 and 10.5 on the side under test. All
        // are outside, so only the direction between them decides: 11 to 12 throws, 11 to 11 and
        // 11 to 10.5 pass.
        DataTypes::Vector3 outside, further, inward;
        outside[face.axis] = 11 * face.sign;
        further[face.axis] = 12 * face.sign;
        inward[face.axis] = 10.5f * face.sign;
        try {
            kin.CheckVirtualBox(further, outside);
            ADD_FAILURE();
        } catch (const VirtualBoxException& e) {
            EXPECT_EQ(e.GetErrorCode(), face.code);
            EXPECT_STREQ(e.what(), face.text);
        }
        EXPECT_NO_THROW(kin.CheckVirtualBox(outside, outside)); // standing outside
        EXPECT_NO_THROW(kin.CheckVirtualBox(inward, outside));
        // One line for three calls: the two that pass must add nothing.
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR), std::vector<std::string>{face.text});
    }

    // Switching the box off has to let through even a jump far beyond several faces.
    kin.virtualBoxActive = false;
    EXPECT_NO_THROW(kin.CheckVirtualBox({1000, -1000, 1000}, {0, 0, 0}));
}

TEST_F(RobotKinematicTest, ChecksLogNothingOnSuccess)
{
    kin.virtualBoxActive = true;
    kin.virtualBoxMin = {-100, -100, -100};
    kin.virtualBoxMax = {100, 100, 100};
    kin.SetJoints({1, 2, 3}, true);
    JointArray seed{};
    // Solves for the pose just stored, so the result lies inside the limits and the box, and any
    // log line would be a false report.
    kin.SetPosition(kin.pose, seed);
    kin.CheckVirtualBox({1, 2, 3}, {0, 0, 0});
    EXPECT_TRUE(log.Take().empty());
}

// Direction -1 with offset 10 turns a value v into 10 - v. This swaps the order of the two ends,
// so the conversion has to sort them again in both directions.
TEST_F(RobotKinematicTest, MinMaxConversion)
{
    kin.brandTrafoJointDirections[0] = -1.0f;
    kin.brandTrafoJointOffsets[0] = 10.0f;
    LimitArray user{};
    user[0] = {-90.0f, 90.0f};
    user[1] = {-20.0f, 30.0f};
    kin.SetMinMaxValues(user);
    // User limits -90 and 90 become 100 and -80, and are stored in order as -80 and 100.
    EXPECT_EQ(kin.jointLimits[0][0], -80.0f);
    EXPECT_EQ(kin.jointLimits[0][1], 100.0f);
    EXPECT_EQ(kin.jointLimits[1][0], -20.0f);
    EXPECT_EQ(kin.jointLimits[1][1], 30.0f);

    LimitArray back{};
    // Marker values: axis 2 gets direction 0, for which there is no way back, and the markers show
    // that its entry is not written.
    back[2] = {7.0f, 8.0f};
    kin.brandTrafoJointDirections[2] = 0.0f;
    kin.GetMinMaxValues(back);
    EXPECT_EQ(back[0][0], -90.0f);
    EXPECT_EQ(back[0][1], 90.0f);
    EXPECT_EQ(back[1][1], 30.0f);
    EXPECT_EQ(back[2][0], 7.0f); // skipped, left untouched
    EXPECT_EQ(back[2][1], 8.0f);
    EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
              std::vector<std::string>{
                  "Error while converting kinematic limits: brandTrafoJointDirections for axis 2 is 0, skipping axis"});

    // In place, as every Init does it.
    kin.brandTrafoJointDirections[2] = 1.0f;
    kin.jointLimits[0] = {-90.0f, 45.0f};
    // Source and destination are the same array, so both ends must be read before either is
    // written. Here -90 and 45 become 100 and -35. If -35 were stored first and the maximum then
    // taken from it, the result would be 45 in place of 100.
    kin.SetMinMaxValues(kin.jointLimits);
    EXPECT_EQ(kin.jointLimits[0][0], -35.0f);
    EXPECT_EQ(kin.jointLimits[0][1], 100.0f);
}

TEST_F(RobotKinematicTest, AddExternalAxisRejectsNumbersOutsideZeroToTwo)
{
    // A full copy taken before the calls, to show that a refused axis leaves limits and velocities
    // as they were.
    const TestKinematic before = kin;
    for (int number : {3, -1}) {
        ExternalAxis axis = Axis(number);
        kin.AddExternalAxis(axis);
        EXPECT_EQ(LogCapture::Texts(log.Take(), ERROR),
                  std::vector<std::string>{"Cannot add more then 3 External Joints!"});
    }
    EXPECT_EQ(kin.nrOfExternalAxes, 0);
    EXPECT_EQ(kin.jointLimits, before.jointLimits);
    EXPECT_EQ(kin.maxJointVelocities, before.maxJointVelocities);
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(kin.externalAxisDefined[k]);
}

// nrOfExternalAxes counts slots up to the highest one in use, not registered axes. Loops bounded
// by it therefore reach an axis even when a lower number is free.
TEST_F(RobotKinematicTest, AddExternalAxisRegistersAndCountsTheSlotsInUse)
{
    ExternalAxis second = Axis(1);
    second.MotionMode = ExternalAxis::Velocity;
    second.Kinematic = ExternalAxis::Independent;
    second.VelMax = 33.0;
    second.Acc = 44.0;
    second.AccInc = 55.0;
    kin.AddExternalAxis(second);
    EXPECT_EQ(kin.nrOfExternalAxes, 2); // E2 alone uses slots 6 and 7
    EXPECT_FALSE(kin.externalAxisDefined[0]);
    EXPECT_TRUE(kin.externalAxisDefined[1]);
    EXPECT_TRUE(kin.externalAxisIndependent[1]);
    // An axis in velocity mode may turn without end, so its limits become infinite.
    EXPECT_EQ(kin.jointLimits[7][0], -kInf);
    EXPECT_EQ(kin.jointLimits[7][1], kInf);
    EXPECT_EQ(kin.maxJointVelocities[7], 33.0f);
    EXPECT_EQ(kin.maxJointAccelerations[7], 44.0f);
    EXPECT_EQ(kin.maxJointAccelerationIncs[7], 55.0f);
    // The step gives 2.5e32 units per second, still inside the float range, so neither the value
    // nor the velocity may cause an error.
    EXPECT_NO_THROW(Move(7, 0.0f, 1e30f));

    ExternalAxis first = Axis(0);
    first.DirectionAngleToY = 180;
    first.lz0 = 400.0;
    kin.AddExternalAxis(first);
    // E1 fills the free slot below E2, so the count does not change.
    EXPECT_EQ(kin.nrOfExternalAxes, 2);
    EXPECT_FALSE(kin.externalAxisIndependent[0]);
    // Min and Max were not set on this axis, so the defaults of ExternalAxis arrive here.
    EXPECT_EQ(kin.jointLimits[6][0], -1000.0f);
    EXPECT_EQ(kin.jointLimits[6][1], 1000.0f);
    const auto infos = LogCapture::Texts(log.Take(), INFO);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), "Kin: Ext0 - lz0: 400.0  DirectionAngleToY: 180  Min: -1000.0  Max: 1000.0  -  "
                            "MaxVel: 0.0  -  MaxAcc: 0.0");

    // Limits beyond the float range become infinite rather than undefined.
    ExternalAxis wide = Axis(2);
    wide.Min = -1e300;
    wide.Max = 1e300;
    kin.AddExternalAxis(wide);
    EXPECT_EQ(kin.nrOfExternalAxes, 3);
    EXPECT_EQ(kin.jointLimits[8][0], -kInf);
    EXPECT_EQ(kin.jointLimits[8][1], kInf);
}

// A dependent axis carries the robot: its position moves the base along one horizontal direction
// and lz0 lifts it. Angle 0 means +y, 90 means -x, 180 means -y and -90 means +x. Other angles,
// such as 45, are treated like 0.
TEST_F(RobotKinematicTest, DependentAxisShiftsTheBase)
{
    struct Case {
        int angle;
        DataTypes::Vector3 shift;
    };
    const Case cases[] = {{180, {0, -250, 400}}, {-90, {250, 0, 400}}, {90, {-250, 0, 400}},
                          {0, {0, 250, 400}},    {45, {0, 250, 400}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        // A fresh object per case, without the limits of 90 from SetUp. The inverse gives joints
        // beyond them: for angle 180 the target (10, 20, 30) yields 10, 270 and -370.
        TestKinematic k;
        ExternalAxis axis = Axis(0);
        axis.DirectionAngleToY = c.angle;
        axis.lz0 = 400.0;
        k.AddExternalAxis(axis);
        // The robot joints are 0, so the translation of the pose is the shift itself.
        k.SetJoints({0, 0, 0, 0, 0, 0, 250, 0, 0}, false);
        const DataTypes::Vector3 t = k.pose.GetTranslation();
        EXPECT_FLOAT_EQ(t.x, c.shift.x);
        EXPECT_FLOAT_EQ(t.y, c.shift.y);
        EXPECT_FLOAT_EQ(t.z, c.shift.z);
        EXPECT_FLOAT_EQ(k.linearAxisPositionOffsets[0].z, 400.0f);

        // The inverse removes the same shift again.
        DataTypes::Matrix44 target;
        target.SetTranslation(10, 20, 30);
        JointArray seed{0, 0, 0, 0, 0, 0, 250, 0, 0};
        k.SetPosition(target, seed);
        JointArray user{};
        k.GetJoints(user);
        EXPECT_FLOAT_EQ(user[0], 10 - c.shift.x);
        EXPECT_FLOAT_EQ(user[1], 20 - c.shift.y);
        EXPECT_FLOAT_EQ(user[2], 30 - c.shift.z);
        EXPECT_EQ(user[6], 250.0f);
    }

    // An independent axis carries nothing.
    TestKinematic k;
    ExternalAxis axis = Axis(0);
    axis.Kinematic = ExternalAxis::Independent;
    axis.lz0 = 400.0;
    k.AddExternalAxis(axis);
    k.SetJoints({1, 2, 3, 0, 0, 0, 250, 0, 0}, false);
    EXPECT_FLOAT_EQ(k.pose(0, 3), 1.0f);
    EXPECT_FLOAT_EQ(k.pose(1, 3), 2.0f);
    EXPECT_FLOAT_EQ(k.pose(2, 3), 3.0f);
}

// Axes stay under their numbers: removing E2 frees slot 7 and leaves E3 in slot 8.
TEST_F(RobotKinematicTest, RemoveExternalAxisFreesOnlyItsSlot)
{
    // Each axis gets values scaled by its number, so data that slipped into a neighbouring slot
    // would be noticed.
    for (int k = 0; k < 3; ++k) {
        ExternalAxis axis = Axis(k);
        axis.Min = -100.0 * (k + 1);
        axis.Max = 100.0 * (k + 1);
        axis.VelMax = 10.0 * (k + 1);
        axis.Acc = 20.0 * (k + 1);
        axis.AccInc = 30.0 * (k + 1);
        axis.DirectionAngleToY = k == 2 ? 90 : 0;
        axis.lz0 = 5.0 * (k + 1);
        axis.Kinematic = k == 2 ? ExternalAxis::Independent : ExternalAxis::Dependent;
        kin.AddExternalAxis(axis);
    }
    kin.SetJoints({0, 0, 0, 0, 0, 0, 1, 2, 3}, false);
    ASSERT_EQ(kin.nrOfExternalAxes, 3);

    kin.RemoveExternalAxis(3); // no such axis: nothing
    EXPECT_EQ(kin.nrOfExternalAxes, 3);

    kin.RemoveExternalAxis(1);
    // The count can drop only when the highest slot in use becomes free. After E3 goes as well, it
    // falls from 3 to 1 at once, since slot 7 is already empty.
    EXPECT_EQ(kin.nrOfExternalAxes, 3); // E3 still uses slot 8
    EXPECT_FALSE(kin.externalAxisDefined[1]);
    EXPECT_EQ(kin.jointLimits[7][0], 0.0f);
    EXPECT_EQ(kin.jointLimits[7][1], 0.0f);
    EXPECT_EQ(kin.maxJointVelocities[7], 0.0f);
    EXPECT_EQ(kin.joints[7], 0.0f);
    // E3 untouched in its slot.
    EXPECT_TRUE(kin.externalAxisDefined[2]);
    EXPECT_TRUE(kin.externalAxisIndependent[2]);
    EXPECT_EQ(kin.externalAxisDirectionAngleToY[2], 90);
    EXPECT_EQ(kin.jointLimits[8][0], -300.0f);
    EXPECT_EQ(kin.maxJointVelocities[8], 30.0f);
    EXPECT_EQ(kin.joints[8], 3.0f);
    // E1 untouched.
    EXPECT_EQ(kin.jointLimits[6][0], -100.0f);
    EXPECT_EQ(kin.joints[6], 1.0f);
    EXPECT_EQ(kin.linearAxisBaseOffsets[0].z, 5.0f);

    kin.RemoveExternalAxis(2);
    EXPECT_EQ(kin.nrOfExternalAxes, 1);
    kin.RemoveExternalAxis(1); // already removed: nothing
    kin.RemoveExternalAxis(0);
    EXPECT_EQ(kin.nrOfExternalAxes, 0);
}

TEST_F(RobotKinematicTest, ResetLastJointsTakesInternalFormAndStopsVelocities)
{
    kin.brandTrafoJointDirections[0] = -1.0f;
    kin.brandTrafoJointOffsets[0] = 10.0f;
    kin.SetJoints({5, 6, 7}, true);
    const DataTypes::Matrix44 pose = kin.pose;
    // A second position is needed to get a velocity other than 0. The first pose is then put back
    // by hand, so that pose and joints disagree and a reset that recomputed the pose would show.
    kin.SetJoints({6, 6, 7}, true);
    kin.pose = pose;
    ASSERT_NE(kin.jointVelocities[0], 0.0f);

    kin.ResetLastJoints({1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Slot 0 is converted to 10 - 1 = 9, and the other slots have direction 1 and offset 0.
    // GetJoints below turns the 9 back into 1.
    EXPECT_EQ(kin.joints, (JointArray{9, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(kin.jointVelocities, JointArray{});
    EXPECT_TRUE(kin.pose.Equals(pose, 0.0f));

    JointArray user{};
    kin.GetJoints(user);
    EXPECT_EQ(user, (JointArray{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    JointArray adapted{1, 2, 3, 4, 5, 6, 7, 8, 9};
    float z = 1.0f;
    kin.brandTrafoZOffset = 2.5f;
    kin.KinAdaptorToInternalFormat(adapted, z);
    EXPECT_EQ(z, 3.5f);
    EXPECT_EQ(adapted, kin.joints);
}

// Checks come before storing: whether the joint limits or the box refuse the request, and whether
// it arrives as joints or as a pose, the last valid state stays.
TEST_F(RobotKinematicTest, FailedChecksKeepPoseAndJoints)
{
    kin.SetJoints({10, 20, 30}, true);
    const DataTypes::Matrix44 pose = kin.pose;
    const JointArray joints = kin.joints;

    EXPECT_THROW(kin.SetJoints({10, 20, 95}, true), JointMaxException);
    kin.virtualBoxActive = true;
    kin.virtualBoxMax = {15, 100, 100};
    kin.virtualBoxMin = {-100, -100, -100};
    // All joints are within 90 here, so only the box face at x = 15 can refuse the request.
    EXPECT_THROW(kin.SetJoints({20, 20, 30}, true), VirtualBoxExceptionXPos);
    DataTypes::Matrix44 target;
    target.SetTranslation(20, 20, 30);
    JointArray seed{};
    EXPECT_THROW(kin.SetPosition(target, seed), VirtualBoxExceptionXPos);
    // y = -95 lies inside the box, which reaches to -100, but beyond the joint limit of -90. This
    // makes the joint check the one that throws.
    target.SetTranslation(10, -95, 30);
    EXPECT_THROW(kin.SetPosition(target, seed), JointMinException);
    EXPECT_TRUE(kin.pose.Equals(pose, 0.0f));
    EXPECT_EQ(kin.joints, joints);

    // Without check nothing is tested and everything is stored.
    kin.SetJoints({kNaN, 500, 30}, false);
    EXPECT_TRUE(std::isnan(kin.joints[0]));
    EXPECT_EQ(kin.joints[1], 500.0f);
}

TEST_F(RobotKinematicTest, StoredPoseCarriesItsAngles)
{
    kin.tool.toolFrame.SetRotationABCDeg(10, 20, 30);
    // The inverse is stored separately and does not follow the tool frame, so each change of the
    // frame has to be followed by this line.
    kin.tool.inverseToolFrame = kin.tool.toolFrame.Inverse();
    kin.SetJoints({1, 2, 3}, false);
    EXPECT_NEAR(kin.PoseA(), 10.0f, 1e-3);
    EXPECT_NEAR(kin.PoseB(), 20.0f, 1e-3);
    EXPECT_NEAR(kin.PoseC(), 30.0f, 1e-3);

    DataTypes::RobotState state;
    // Marker values in fields GetPosition has no business with. It fills in the pose and its
    // angles and must leave the rest of the state alone.
    state.cartSpeed = 7.0f;
    state.jointsCurrent[0] = 5.0f;
    state.kinematicState = 22;
    kin.GetPosition(state);
    EXPECT_TRUE(state.pose.Equals(kin.pose, 0.0f));
    EXPECT_EQ(state.angleA, kin.PoseA());
    EXPECT_EQ(state.angleB, kin.PoseB());
    EXPECT_EQ(state.angleC, kin.PoseC());
    EXPECT_EQ(state.cartSpeed, 7.0f);
    EXPECT_EQ(state.jointsCurrent[0], 5.0f);
    EXPECT_EQ(state.kinematicState, 22);
    EXPECT_EQ(state.jointsSetPoint, (std::array<float, 9>{}));

    // The inverse through the tool reaches the same joints, and stores the angles too.
    TestKinematic other = kin;
    // Overwrites the pose copied from kin, so the angle read at the end can only come from the
    // SetPosition that follows.
    other.StorePose(DataTypes::Matrix44());
    JointArray seed{};
    other.SetPosition(kin.pose, seed);
    EXPECT_NEAR(other.joints[0], 1.0f, 1e-4);
    EXPECT_NEAR(other.joints[1], 2.0f, 1e-4);
    EXPECT_NEAR(other.joints[2], 3.0f, 1e-4);
    EXPECT_NEAR(other.PoseC(), 30.0f, 1e-3);
}

// The angles are computed on their first read after a store: whichever
// store came last, whether read through GetPosition or the accessors, on the
// object or on a clone made before the read.
TEST_F(RobotKinematicTest, AnglesReadAfterAnyStoreAreThoseOfTheStoredPose)
{
    const auto useTool = [this](float a, float b, float c) {
        kin.tool.toolFrame.SetRotationABCDeg(a, b, c);
        kin.tool.inverseToolFrame = kin.tool.toolFrame.Inverse();
    };
    useTool(10, 20, 30);
    kin.SetJoints({1, 2, 3}, false);
    useTool(-40, 5, 60);
    kin.SetJoints({4, 5, 6}, false); // never read: the next read shows the last store
    DataTypes::RobotState state;
    kin.GetPosition(state);
    float a = 0, b = 0, c = 0;
    kin.pose.GetABCDeg(&a, &b, &c);
    // Exact comparison is intended: the angles must be those GetABCDeg gives for the stored pose,
    // not values computed in another way.
    EXPECT_EQ(state.angleA, a);
    EXPECT_EQ(state.angleB, b);
    EXPECT_EQ(state.angleC, c);
    EXPECT_NEAR(kin.PoseA(), -40.0f, 1e-3);

    // Through SetPosition, read by the accessors first.
    JointArray seed{};
    useTool(15, 0, 0);
    DataTypes::Matrix44 target;
    target.SetRotationABCDeg(25, -10, 5);
    target.SetTranslation(7, 8, 9);
    // The stored orientation is that of the target, 25, -10 and 5, and not the 15 of the tool.
    kin.SetPosition(target, seed);
    EXPECT_NEAR(kin.PoseA(), 25.0f, 1e-3);
    EXPECT_NEAR(kin.PoseB(), -10.0f, 1e-3);
    EXPECT_NEAR(kin.PoseC(), 5.0f, 1e-3);
    kin.GetPosition(state);
    EXPECT_EQ(state.angleA, kin.PoseA());

    // A clone taken before the first read computes its own.
    kin.SetJoints({1, 2, 3}, false);
    const std::unique_ptr<RobotKinematic> copy(kin.clone());
    EXPECT_NEAR(copy->PoseA(), 15.0f, 1e-3);
    EXPECT_EQ(copy->PoseA(), kin.PoseA());
}

TEST_F(RobotKinematicTest, TranslateCartBaseToJointsWorksOnACopy)
{
    kin.brandTrafoJointDirections[0] = -1.0f;
    kin.brandTrafoJointOffsets[0] = 10.0f;
    kin.SetJoints({0, 0, 0, 1, 2, 3, 4, 5, 6}, false);
    const TestKinematic before = kin;

    JointArray out{0, 0, 0, 0, 0, 0, 77, 78, 79};
    kin.TranslateCartBaseToJoints({1, 2, 3}, {0, 0, 0}, out);
    // Three sources meet in the result: slots 0 to 2 are solved, with 10 - 1 = 9 in slot 0, slots
    // 3 to 5 come from the stored joints, and slots 6 to 8 keep what the caller passed in.
    EXPECT_EQ(out, (JointArray{9, 2, 3, 1, 2, 3, 77, 78, 79}));
    EXPECT_EQ(kin.joints, before.joints);
    EXPECT_EQ(kin.jointVelocities, before.jointVelocities);
    EXPECT_TRUE(kin.pose.Equals(before.pose, 0.0f));

    // A failing solve reaches the caller and changes nothing.
    const JointArray untouched = out;
    kin.jointLimits[1] = {-1.0f, 1.0f};
    EXPECT_THROW(kin.TranslateCartBaseToJoints({1, 50, 3}, {0, 0, 0}, out), JointMaxException);
    // The violation happened on the copy, so the report flag of kin itself stays set.
    EXPECT_TRUE(kin.reportLimitViolation);
    kin.failSolve = true;
    // y = 0 is within the narrowed limits, so the failure comes from the solver and not from the
    // joint check.
    EXPECT_THROW(kin.TranslateCartBaseToJoints({1, 0, 3}, {0, 0, 0}, out), OutOfReachException);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(kin.joints, before.joints);
    EXPECT_EQ(kin.jointVelocities, before.jointVelocities);
}

// clone is called through the base type but has to return the derived kind with its own members.
// The caller owns the returned object, hence the unique_ptr.
TEST_F(RobotKinematicTest, CloneIsAnIndependentCopyOfTheKind)
{
    kin.length = 123.0f;
    kin.robotName = "R";
    kin.tool.name = "gripper";
    kin.tool.toolFrame.SetTranslation(0, 0, 50);
    kin.AddExternalAxis(Axis(0));
    std::unique_ptr<RobotKinematic> copy(kin.clone());
    auto* typed = dynamic_cast<TestKinematic*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->length, 123.0f);
    EXPECT_EQ(typed->robotName, "R");
    EXPECT_EQ(typed->tool.name, "gripper");
    EXPECT_EQ(typed->nrOfExternalAxes, 1);
    EXPECT_TRUE(typed->tool.toolFrame.Equals(kin.tool.toolFrame, 0.0f));

    copy->SetJoints({1, 2, 3}, true);
    EXPECT_EQ(kin.joints, JointArray{});
}

TEST_F(RobotKinematicTest, BaseOperationsOfAKindThatOverridesNothing)
{
    // Overrides nothing but clone, so the calls below reach the implementations of the base class.
    struct Bare : RobotKinematic {
        Bare* clone() const override { return new Bare(*this); }
    } bare;
    bare.Init("name", "type", "nofile.xml", 3);
    EXPECT_EQ(bare.robotName, "name");
    EXPECT_EQ(bare.robotType, "type");
    EXPECT_EQ(bare.velocitySet, 3);
    // In the base class SetJoints and SetPosition do nothing: joints stay 0 and no log line
    // appears.
    bare.SetJoints({1, 2, 3}, true);
    JointArray seed{1, 2, 3};
    bare.SetPosition(DataTypes::Matrix44(), seed);
    EXPECT_EQ(bare.joints, JointArray{});
    EXPECT_TRUE(log.Take().empty());

    // The base version writes a warning and returns, so null arguments are enough here.
    bare.UpdateConfigurationFile(nullptr, nullptr);
    EXPECT_EQ(LogCapture::Texts(log.Take(), WARN),
              std::vector<std::string>{"RobotKinematic: UpdateConfigurationFile not implemented for this kinematic"});
}
