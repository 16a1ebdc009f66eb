/*
 * Pins down the RobotState record: its defaults, the conversion between its pose matrix and the
 * angles A, B and C, its copy behaviour, and the bit values of the joint error codes stored in it.
 * The angles and the matrix are separate data that do not follow each other by themselves.
 * UpdateMatrixFromABC carries the angles into the pose and UpdateABC carries the pose back into
 * the angles, so a caller has to pick the direction after changing one side.
 */
#include "foundation/RobotState.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

using DataTypes::Matrix44;
using DataTypes::RobotState;
using Velkor::Hardware::JointErrorCode;

namespace {

// Compares every element with a value-initialised one of its own type, so it serves floats, bools
// and error codes alike. An empty array passes as well.
template <typename Array>
bool AllZero(const Array& a)
{
    return std::all_of(a.begin(), a.end(), [](auto v) { return v == decltype(v){}; });
}

} // namespace

// Numbers start at zero and flags at false, but errorText starts as "n/a" while lastErrorText
// starts empty.
TEST(RobotStateTest, NewRecordHoldsTheDefaults)
{
    const RobotState s;
    EXPECT_TRUE(s.pose.Equals(Matrix44(), 0));
    EXPECT_EQ(s.angleA, 0.0f);
    EXPECT_EQ(s.angleB, 0.0f);
    EXPECT_EQ(s.angleC, 0.0f);
    EXPECT_EQ(s.errorText, "n/a");
    EXPECT_TRUE(s.lastErrorText.empty());
    EXPECT_TRUE(s.programName.empty());
    EXPECT_EQ(s.programCommand, 0);
    EXPECT_EQ(s.programCommandCount, 0);
    EXPECT_EQ(s.programState, 0);
    EXPECT_EQ(s.reservedAfterProgramState, 0);
    EXPECT_EQ(s.velocityOverride, 0.0f);
    EXPECT_EQ(s.cartSpeed, 0.0f);
    EXPECT_EQ(s.kinematicState, 0);
    EXPECT_EQ(s.supplyVoltage, 0);
    EXPECT_EQ(s.supplyCurrent, 0);
    EXPECT_EQ(s.cpuTemperature, 0.0f);
    EXPECT_FALSE(s.referenced);
    EXPECT_TRUE(s.emergencyStop.none());

    EXPECT_TRUE(AllZero(s.reservedAfterAngles));
    EXPECT_TRUE(AllZero(s.jointsSetPoint));
    EXPECT_TRUE(AllZero(s.jointsCurrent));
    EXPECT_TRUE(AllZero(s.jointVelocitiesSetPoint));
    EXPECT_TRUE(AllZero(s.reservedAfterJointVelocities));
    EXPECT_TRUE(AllZero(s.toolSetPoint));
    EXPECT_TRUE(AllZero(s.toolCurrent));
    EXPECT_TRUE(AllZero(s.platformSetPoint));
    EXPECT_TRUE(AllZero(s.platformCurrent));
    EXPECT_TRUE(AllZero(s.jointErrorCodes));
    EXPECT_TRUE(AllZero(s.temperaturesBoard));
    EXPECT_TRUE(AllZero(s.temperaturesMotor));
    EXPECT_TRUE(AllZero(s.digitalInputs));
    EXPECT_TRUE(AllZero(s.digitalOutputs));
    EXPECT_TRUE(AllZero(s.globalSignals));
    EXPECT_TRUE(AllZero(s.jointCurrents));
    EXPECT_TRUE(AllZero(s.jointsReferenced));
    // AllZero says nothing about length, so the sizes of three arrays are checked on their own.
    EXPECT_EQ(s.digitalInputs.size(), 64u);
    EXPECT_EQ(s.globalSignals.size(), 100u);
    EXPECT_EQ(s.jointErrorCodes.size(), 16u);
}

// The conversion may replace only the rotation part: the translation set beforehand must still be
// there. Angle A turns about Z and is in degrees, so 90 matches the 1.5707963 rad of the expected
// matrix.
TEST(RobotStateTest, MatrixFromABCKeepsTheTranslation)
{
    RobotState s;
    s.pose.SetTranslation(10, 20, 30);
    s.angleA = 90;
    s.UpdateMatrixFromABC();

    Matrix44 expected;
    expected.SetRotationRad(Matrix44::Z, 1.5707963267948966);
    expected.SetTranslation(10, 20, 30);
    EXPECT_TRUE(s.pose.Equals(expected, 1e-6f)) << s.pose.ToString();
}

TEST(RobotStateTest, ABCFollowsThePose)
{
    RobotState s;
    s.angleA = -35;
    s.angleB = 60;
    s.angleC = 120;
    s.UpdateMatrixFromABC();
    // Zeroed so that the angles checked next can come only from the matrix.
    s.angleA = s.angleB = s.angleC = 0;
    s.UpdateABC();
    EXPECT_NEAR(s.angleA, -35, 1e-3);
    EXPECT_NEAR(s.angleB, 60, 1e-3);
    EXPECT_NEAR(s.angleC, 120, 1e-3);

    // At B = 90 A becomes 0 and C takes the difference.
    s.angleA = 30;
    s.angleB = 90;
    s.angleC = 50;
    s.UpdateMatrixFromABC();
    s.UpdateABC();
    // With B at 90, A and C turn about the same axis and only their difference is fixed: 30 and 50
    // come back as 0 and 50 - 30 = 20.
    EXPECT_EQ(s.angleA, 0.0f);
    EXPECT_NEAR(s.angleB, 90, 1e-4);
    EXPECT_NEAR(s.angleC, 20, 1e-3);
}

TEST(RobotStateTest, CopiesAreDeep)
{
    RobotState source;
    // Both texts are meant to exceed the buffer inside a string object, so that a copy sharing
    // heap memory would be noticed.
    source.errorText = "a long error text that does not fit into a small string buffer";
    source.programName = "Pick and place with a name longer than the small buffer";
    source.digitalOutputs[5] = true;
    source.reservedAfterAngles[1] = 1.5f;
    source.reservedAfterJointVelocities[8] = 2.5f;
    source.reservedAfterProgramState = 7;
    source.jointErrorCodes[3] = Velkor::Hardware::ModuleDead;

    RobotState copy(source);
    EXPECT_EQ(copy.errorText, source.errorText);
    EXPECT_EQ(copy.programName, source.programName);
    EXPECT_EQ(copy.reservedAfterAngles[1], 1.5f);
    EXPECT_EQ(copy.reservedAfterJointVelocities[8], 2.5f);
    EXPECT_EQ(copy.reservedAfterProgramState, 7);
    EXPECT_EQ(copy.jointErrorCodes[3], Velkor::Hardware::ModuleDead);

    // Changes to the copy, in an array, in a single character and by clearing, must not show in
    // the source.
    copy.digitalOutputs[5] = false;
    copy.digitalOutputs[6] = true;
    copy.errorText[0] = 'X';
    copy.programName.clear();
    EXPECT_TRUE(source.digitalOutputs[5]);
    EXPECT_FALSE(source.digitalOutputs[6]);
    EXPECT_EQ(source.errorText[0], 'a');
    EXPECT_FALSE(source.programName.empty());

    // Assignment goes another way than the copy constructor and is checked separately.
    RobotState assigned;
    assigned = source;
    assigned.errorText += "!";
    EXPECT_EQ(assigned.programName, source.programName);
    EXPECT_NE(assigned.errorText, source.errorText);
}

TEST(RobotStateTest, JointErrorCodeIsAnUnsigned32BitSet)
{
    // Checked at compile time: another underlying type stops the build instead of failing a test.
    static_assert(std::is_same_v<std::underlying_type_t<JointErrorCode>, std::uint32_t>);
    static_assert(sizeof(JointErrorCode) == 4);
    using namespace Velkor::Hardware;
    const std::uint32_t values[] = {Overtemp,    EStop,      MotorNotEnabled, ComWatchdog,
                                    PositionLag, Encoder,    Overcurrent,     DriverError,
                                    BusDead,     ModuleDead, NotReady};
    // Each entry belongs to the one at the same index in values. The codes are single bits, and
    // NotReady at 0x1000 leaves 0x0400 and 0x0800 without a name.
    const std::uint32_t expected[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020,
                                      0x0040, 0x0080, 0x0100, 0x0200, 0x1000};
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(values[i], expected[i]) << i;

    // Traces the operators: 0x0004 with 0x0010 is 0x0014, adding 0x1000 gives 0x1014, and clearing
    // 0x0004 leaves 0x1010.
    JointErrorCode code = MotorNotEnabled | PositionLag;
    EXPECT_EQ(static_cast<std::uint32_t>(code), 0x0014u);
    code |= NotReady;
    EXPECT_EQ(static_cast<std::uint32_t>(code), 0x1014u);
    code &= ~MotorNotEnabled;
    EXPECT_EQ(code, PositionLag | NotReady);
    EXPECT_NE(code & NotReady, JointErrorCode{});
    EXPECT_EQ(code & BusDead, JointErrorCode{});
}
