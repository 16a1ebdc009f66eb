/*
 * Pins down the texts, parsing and equality of an external axis record, and the letters and names
 * of the axis types. The expectations include the fallbacks for unknown texts and for enum values
 * forced in by a cast. Numeric enum values are checked as well, so renumbering an enumerator fails
 * here even if its name stays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kinematics/AxisType.h"
#include "kinematics/ExternalAxis.h"

using Velkor::Hardware::ExternalAxis;

// One object is changed step by step, so each expected text also reflects the earlier assignments.
TEST(ExternalAxisTest, ToString)
{
    ExternalAxis axis;
    EXPECT_EQ(axis.ToString(), "ID=0, CAN-ID=0, Mode=Position, Type=Dependent, Min=-1000, Max=1000");
    // Number is printed as "ID" and the field ID as "CAN-ID"; the different values 2 and 37 would
    // reveal a swap.
    axis.Number = 2;
    axis.ID = 37;
    axis.Kinematic = ExternalAxis::Independent;
    axis.Min = 12.5;
    // Limits are printed with six significant digits, so 1234567 becomes 1.23457e+06 and the text
    // cannot be used to recover the exact value.
    axis.Max = 1234567.0;
    EXPECT_EQ(axis.ToString(), "ID=2, CAN-ID=37, Mode=Position, Type=Independent, Min=12.5, Max=1.23457e+06");
    // Type, Min and Max are still set but are printed in position mode only; Torque and the value
    // 0 below drop the mode as well.
    axis.MotionMode = ExternalAxis::Velocity;
    EXPECT_EQ(axis.ToString(), "ID=2, CAN-ID=37, Mode=Velocity");
    axis.MotionMode = ExternalAxis::Torque;
    EXPECT_EQ(axis.ToString(), "ID=2, CAN-ID=37");
    axis.MotionMode = static_cast<ExternalAxis::JointMode>(0);
    EXPECT_EQ(axis.ToString(), "ID=2, CAN-ID=37");
}

TEST(ExternalAxisTest, TextConversions)
{
    EXPECT_EQ(ExternalAxis::KinematicFromString("INDEPENDENT"), ExternalAxis::Independent);
    // Case is ignored but blanks are not trimmed, so the leading space makes this an unknown text,
    // which falls back to Dependent.
    EXPECT_EQ(ExternalAxis::KinematicFromString(" independent"), ExternalAxis::Dependent);
    EXPECT_EQ(ExternalAxis::KinematicFromString(""), ExternalAxis::Dependent);
    EXPECT_EQ(ExternalAxis::KinematicToString(ExternalAxis::Dependent), "Dependent");
    // The fallback runs the other way here: a value such as 7 reads as Independent.
    EXPECT_EQ(ExternalAxis::KinematicToString(static_cast<ExternalAxis::ExternalAxisKinematic>(7)), "Independent");

    EXPECT_EQ(ExternalAxis::MotionModeFromString("Velocity"), 2);
    EXPECT_EQ(ExternalAxis::MotionModeFromString("TORQUE"), 10);
    EXPECT_EQ(ExternalAxis::MotionModeFromString("position"), 4);
    // An unknown text gives 4, the same value as "position".
    EXPECT_EQ(ExternalAxis::MotionModeFromString("speed"), 4);
    EXPECT_EQ(ExternalAxis::MotionModeToString(ExternalAxis::Velocity), "Velocity");
    EXPECT_EQ(ExternalAxis::MotionModeToString(ExternalAxis::Torque), "Torque");
    EXPECT_EQ(ExternalAxis::MotionModeToString(static_cast<ExternalAxis::JointMode>(3)), "Position");
}

TEST(ExternalAxisTest, EqualityCoversEveryField)
{
    const ExternalAxis base;
    EXPECT_TRUE(base == ExternalAxis());
    // Changes one field of a fresh object and compares it with the untouched base. The change must
    // set a value other than the default, or the objects stay equal and the check fails. A new
    // field needs its own line below, otherwise nothing notices when operator== leaves it out.
    const auto differs = [&](auto change) {
        ExternalAxis other;
        change(other);
        return !(base == other);
    };
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Number = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Type = "x"; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Kinematic = ExternalAxis::Independent; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.MotionMode = ExternalAxis::Torque; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.ID = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.GearScale = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Min = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Max = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.VelMax = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Acc = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.AccInc = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.UseName = true; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Name = "n"; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.DirectionAngleToY = 90; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.lz0 = 1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Dir = -1; }));
    EXPECT_TRUE(differs([](ExternalAxis& a) { a.Offset = 1; }));

    // NaN is unequal to itself, so even an object compared with itself differs; a shortcut on
    // equal addresses would break this.
    ExternalAxis nan;
    nan.Min = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(nan == nan);
}

// The index is zero-based and the printed number one-based: External with index 1 gives "E2". A
// value outside the enum gives "?".
TEST(AxisTypeTest, LettersAndNames)
{
    using Velkor::Kinematic::AxisType;
    EXPECT_EQ(Velkor::Kinematic::AxisTypeToString(AxisType::Robot), "A");
    EXPECT_EQ(Velkor::Kinematic::AxisTypeToString(AxisType::Platform), "P");
    EXPECT_EQ(Velkor::Kinematic::AxisName(AxisType::External, 1), "E2");
    EXPECT_EQ(Velkor::Kinematic::AxisName(AxisType::Tool, 0), "T1");
    EXPECT_EQ(static_cast<int>(AxisType::Platform), 3);
    EXPECT_EQ(Velkor::Kinematic::AxisTypeToString(static_cast<AxisType>(9)), "?");
}
