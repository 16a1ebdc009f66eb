/*
 * Checks the exceptions that report kinematic faults and the functions that turn a state value
 * into text. The first test builds exceptions directly and reads message, code and joint. The
 * second throws them and reads the code through the common base class, and the third compares both
 * translation functions with a table, so a new or changed state needs its texts updated here.
 */
#include <gtest/gtest.h>

#include <string>

#include "kinematics/KinematicError.h"

using namespace Velkor::Kinematic;

TEST(KinematicErrorTest, MessagesAndCodes)
{
    // Joint indices count from 0 but messages count from 1, so index 1 on axis letter 'a' reads
    // "a2". Values print with six decimals.
    EXPECT_STREQ(JointMinException('a', 1, -95.5f, -90.0f).what(),
                 "Joint limit min reached in a2 (-95.500000 < -90.000000)");
    EXPECT_STREQ(JointMaxException('e', 0, 12.25f, 10.0f).what(),
                 "Joint limit max reached in e1 (12.250000 > 10.000000)");
    EXPECT_STREQ(OutOfReachException('a', 2).what(), "Out of reach in a3");
    // Without a joint the index is -1 and the message has no " in a3" part; the letter still reads
    // 'a', so only the index tells that no joint was given.
    OutOfReachException shortForm;
    EXPECT_STREQ(shortForm.what(), "Out of reach");
    EXPECT_EQ(shortForm.GetJointIndex(), -1);
    EXPECT_EQ(shortForm.GetAxisLetter(), 'a');
    EXPECT_STREQ(TrilaterationException().what(), "Error 28");
    EXPECT_STREQ(VariableNotFoundException("#x").what(), "Variable '#x' not found");
    EXPECT_STREQ(JointNANException().what(), "NAN value in joint position");
    EXPECT_STREQ(JointNANException('a', 0).what(), "NAN value in joint position in a1");
    EXPECT_STREQ(LinkageLimitedException('a', 4).what(), "Ball joints limited in linkage in a5");

    // The base class built from a bare state takes over its text but not its number: the code is
    // -1, while the derived exception for the same state gives 50.
    EXPECT_EQ(KinematicException(JointNAN).GetErrorCode(), -1);
    EXPECT_STREQ(KinematicException(JointNAN).what(), "NAN value in joint position");
    EXPECT_EQ(JointNANException().GetErrorCode(), 50);
}

TEST(KinematicErrorTest, CodesThroughTheRootClass)
{
    // Catching by base reference keeps the derived object, so its own code is read. The -2 marks a
    // call that threw nothing and differs from -1, which the base class itself can return.
    const auto codeOf = [](auto thrower) {
        try {
            thrower();
        } catch (const KinematicException& e) {
            return e.GetErrorCode();
        }
        return -2;
    };
    EXPECT_EQ(codeOf([] { throw LinkageLimitedException(); }), 12);
    EXPECT_EQ(codeOf([] { throw JointMinException('a', 0, 0, 0); }), 13);
    EXPECT_EQ(codeOf([] { throw JointMaxException('a', 0, 0, 0); }), 14);
    EXPECT_EQ(codeOf([] { throw CenterSingularityException(); }), 21);
    EXPECT_EQ(codeOf([] { throw OutOfReachException(); }), 22);
    EXPECT_EQ(codeOf([] { throw WristSingularityException(); }), 23);
    EXPECT_EQ(codeOf([] { throw TrilaterationException(); }), 28);
    EXPECT_EQ(codeOf([] { throw JointNANException(); }), 50);
    EXPECT_EQ(codeOf([] { throw VariableNotFoundException("v"); }), 61);
}

TEST(KinematicErrorTest, TranslationTable)
{
    struct Row {
        int value;
        const char* text;
        const char* log;
    };
    // Values 13 and 14 differ in text but share one log word. Values without a text of their own,
    // such as 28, 100 or -1, fall back to the number behind a fixed prefix, hence the double dash
    // in "ERROR--1".
    const Row rows[] = {
        {0, "No error", "KinOK"},
        {12, "Ball joints limited in linkage", "ERROR-LinkageLimited"},
        {13, "Joint limit min reached", "ERROR-JointLimit"},
        {14, "Joint limit max reached", "ERROR-JointLimit"},
        {21, "Center singularity", "ERROR-KinCenter"},
        {22, "Out of reach", "ERROR-KinReach"},
        {23, "Wrist singularity", "ERROR-KinWrist"},
        {28, "Error 28", "ERROR-28"},
        {30, "Virtual box violated in X+", "ERROR-VBoxX+"},
        {31, "Virtual box violated in X-", "ERROR-VBoxX-"},
        {32, "Virtual box violated in Y+", "ERROR-VBoxY+"},
        {33, "Virtual box violated in Y-", "ERROR-VBoxY-"},
        {34, "Virtual box violated in Z+", "ERROR-VBoxZ+"},
        {35, "Virtual box violated in Z-", "ERROR-VBoxZ-"},
        {50, "NAN value in joint position", "ERROR-JointNAN"},
        {61, "Variable not found", "ERROR-VariableNotFound"},
        {98, "Brake active", "ERROR-BrakeActive"},
        {99, "Motion not allowed", "MotionNotAllowed"},
        {-1, "Error -1", "ERROR--1"},
        {100, "Error 100", "ERROR-100"},
        {1, "Error 1", "ERROR-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(TranslateKinError(row.value), row.text);
        EXPECT_EQ(TranslateKinErrorLog(row.value), row.log);
        EXPECT_EQ(TranslateKinError(static_cast<KinematicState>(row.value)), row.text);
        EXPECT_EQ(TranslateKinErrorLog(static_cast<KinematicState>(row.value)), row.log);
    }
}
