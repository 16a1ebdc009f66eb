/*
 * Checks the scanner that reads fields out of a protocol line by a format string, in the manner of
 * sscanf but stricter. Most tests run a table of lines through Scan and compare the returned
 * number of stored fields and the targets, which start with marker values so that an untouched one
 * shows. Text that does not fit ends the scan quietly with a lower count. A format that does not
 * fit its targets throws instead, whatever the text holds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "cri/CRIFieldScan.h"

namespace Velkor {
namespace {

// The count covers fields only, so a mismatch in the literal text after the last field does not
// lower it. In the "09" case below, %i reads 0, %s reads "9", and the result is 3 although "true"
// stands where CRIEND is expected.
constexpr const char* DOUT_FORMAT = "CRISTART %d CMD DOUT %i %s CRIEND";

// One line and its expected outcome: read is the number of stored fields, counter included, while
// number and word are the targets' final values, which are -5 and "old" where the scan ended
// before them.
struct IntegerCase {
    const char* text;
    int read;
    int number;
    const char* word;
};

TEST(CRIFieldScanTest, NumberAndWordFieldsReadLikeTheScanFormat)
{
    // The table below keeps only pointers into these strings, so they must stay alive and
    // unchanged until the loop is done.
    const std::string longWord(CRIFieldScan::MAX_WORD_LENGTH + 1, 'w');
    const std::string longestWord(CRIFieldScan::MAX_WORD_LENGTH, 'w');
    // One character above MAX_WORD_LENGTH fails the whole item: counter and number are stored,
    // which makes 2, and the word is left alone instead of being cut.
    const std::string tooLong = "CRISTART 4 CMD DOUT 3 " + longWord + " CRIEND";
    const std::string longest = "CRISTART 4 CMD DOUT 3 " + longestWord + " CRIEND";
    const IntegerCase cases[] = {
        { "CRISTART 4 CMD DOUT 63 true CRIEND", 3, 63, "true" },
        { "CRISTART 4 CMD DOUT 0x10 true CRIEND", 3, 16, "true" },
        { "CRISTART 4 CMD DOUT 0X1f TRUE CRIEND", 3, 31, "TRUE" },
        { "CRISTART 4 CMD DOUT 010 off CRIEND", 3, 8, "off" },
        { "CRISTART 4 CMD DOUT 0 true CRIEND", 3, 0, "true" },
        { "CRISTART 4 CMD DOUT -1 true CRIEND", 3, -1, "true" },
        { "CRISTART 4 CMD DOUT +7 true CRIEND", 3, 7, "true" },
        { "CRISTART\t4  CMD\r\nDOUT   5\ttrue CRIEND", 3, 5, "true" },
        // Octal stops at the first digit that is not octal; so does the word.
        { "CRISTART 4 CMD DOUT 09 true CRIEND", 3, 0, "9" },
        // Outside the int range: the nearest int, never a wrapped valid number.
        { "CRISTART 4 CMD DOUT 4294967296 true CRIEND", 3, INT_MAX, "true" },
        { "CRISTART 4 CMD DOUT 0x100000003 true CRIEND", 3, INT_MAX, "true" },
        { "CRISTART 4 CMD DOUT -99999999999999999999999 true CRIEND", 3, INT_MIN, "true" },
        { "CRISTART 4 CMD DOUT -2147483648 true CRIEND", 3, INT_MIN, "true" },
        { "CRISTART 4 CMD DOUT 2147483647 true CRIEND", 3, INT_MAX, "true" },
        // Failed items end the scan; the targets keep their values.
        { "CRISTART 4 CMD DOUT x true CRIEND", 1, -5, "old" },
        { "CRISTART 4 CMD DOUT - true CRIEND", 1, -5, "old" },
        { "CRISTART 4 CMD DOUT 3", 2, 3, "old" },
        { "CRISTART 4 CMD DOUT 3   ", 2, 3, "old" },
        { "CRISTART 4 CMD DIN 3 true CRIEND", 1, -5, "old" },
        { "CRISTART x CMD DOUT 3 true CRIEND", 0, -5, "old" },
        { "", 0, -5, "old" },
        { tooLong.c_str(), 2, 3, "old" },
        { longest.c_str(), 3, 3, longestWord.c_str() },
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 80));
        // No line holds the counter -5 and only failed cases expect the number -5, so a field
        // stored by mistake cannot go unnoticed.
        int counter = -5;
        int number = -5;
        std::string word = "old";
        EXPECT_EQ(CRIFieldScan::Scan(c.text, DOUT_FORMAT, &counter, &number, &word), c.read);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(word, c.word);
        // With no field read the counter was never stored; every line that gets past it carries a
        // 4.
        if (c.read > 0) {
            EXPECT_EQ(counter, 4);
        }
    }
}

TEST(CRIFieldScanTest, DecimalFieldTakesNoPrefix)
{
    int counter = 0;
    std::string name;
    int index = -1;
    // %d is decimal only: "010" gives 10, where %i would give 8. In "0x10" further down it reads
    // the 0 and stops at the x. That still counts as a field, so the result is 3 with index 0.
    EXPECT_EQ(CRIFieldScan::Scan("CRISTART 2 CMD StartAt main.xml 010", "CRISTART %d CMD StartAt %s %d", &counter,
                                 &name, &index),
              3);
    EXPECT_EQ(index, 10);
    EXPECT_EQ(CRIFieldScan::Scan("CRISTART 2 CMD StartAt main.xml 0x10", "CRISTART %d CMD StartAt %s %d", &counter,
                                 &name, &index),
              3);
    EXPECT_EQ(index, 0);
}

TEST(CRIFieldScanTest, FloatFieldsFailOnNonFiniteValues)
{
    struct Case {
        const char* text;
        int read;
        float value;
    };
    // Only the counter is stored for the refused values, hence 1. "1e99" is finite as text but too
    // large for a float and is refused like an infinity, and "+-3" fails because a number takes
    // one sign.
    const Case cases[] = {
        { "CRISTART 1 CMD Override 150 CRIEND", 2, 150.0f },
        { "CRISTART 1 CMD Override -5.5 CRIEND", 2, -5.5f },
        { "CRISTART 1 CMD Override +2.5e1 CRIEND", 2, 25.0f },
        { "CRISTART 1 CMD Override .5 CRIEND", 2, 0.5f },
        { "CRISTART 1 CMD Override nan CRIEND", 1, -1.0f },
        { "CRISTART 1 CMD Override -inf CRIEND", 1, -1.0f },
        { "CRISTART 1 CMD Override infinity CRIEND", 1, -1.0f },
        { "CRISTART 1 CMD Override 1e99 CRIEND", 1, -1.0f },
        { "CRISTART 1 CMD Override +-3 CRIEND", 1, -1.0f },
        { "CRISTART 1 CMD Override fast CRIEND", 1, -1.0f },
        { "CRISTART 1 CMD Override CRIEND", 1, -1.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int counter = 0;
        float value = -1.0f;
        EXPECT_EQ(CRIFieldScan::Scan(c.text, "CRISTART %d CMD Override %f CRIEND", &counter, &value), c.read);
        // Exact comparison works because 150, -5.5, 25 and 0.5 have exact float values.
        EXPECT_EQ(value, c.value);
    }

    // A non-finite value ends a longer scan like an unreadable word.
    int counter = 0;
    float values[4] = { 0, 0, 0, 0 };
    // The counter, 1 and 2 make three fields. The scan ends at nan, so the readable 4 behind it is
    // not stored either.
    EXPECT_EQ(CRIFieldScan::Scan("CRISTART 1 CMD Offset 1 2 nan 4 CRIEND", "CRISTART %d CMD Offset %f %f %f %f CRIEND",
                                 &counter, &values[0], &values[1], &values[2], &values[3]),
              3);
    EXPECT_EQ(values[1], 2.0f);
    EXPECT_EQ(values[2], 0.0f);
    EXPECT_EQ(values[3], 0.0f);
}

TEST(CRIFieldScanTest, DoubleFieldsKeepTheirPrecisionAndFailOnNonFiniteValues)
{
    // Reading by way of a float would show here: 0.1 would come back with a different value, and
    // 1e300 would not fit. 1e999 is beyond a double as well and fails.
    const struct {
        const char* text;
        int read;
        double value;
    } cases[] = {
        { "CRISTART 1 X 0.1 CRIEND", 2, 0.1 },
        { "CRISTART 1 X 1e300 CRIEND", 2, 1e300 }, // beyond float, within double
        { "CRISTART 1 X 123456789.125 CRIEND", 2, 123456789.125 },
        { "CRISTART 1 X nan CRIEND", 1, -1.0 },
        { "CRISTART 1 X 1e999 CRIEND", 1, -1.0 },
        { "CRISTART 1 X word CRIEND", 1, -1.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int counter = 0;
        double value = -1.0;
        EXPECT_EQ(CRIFieldScan::Scan(c.text, "CRISTART %d X %lf CRIEND", &counter, &value), c.read);
        EXPECT_EQ(value, c.value);
    }
    // "%lf" wants a double, "%f" a float.
    int counter = 0;
    float single = 0;
    double twice = 0;
    // The target type has to match exactly, as storing a double through a float's address would
    // write past it. An "l" with nothing after it is refused too.
    EXPECT_THROW(CRIFieldScan::Scan("1 2", "%d %lf", &counter, &single), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1 2", "%d %f", &counter, &twice), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1 2", "%d %l", &counter, &twice), std::invalid_argument);
}

TEST(CRIFieldScanTest, CharacterFieldTakesTheNextCharacter)
{
    int counter = 0;
    char letter = '?';
    int index = -1;
    // The blank before %c skips white space in the text, so the letter is read and not the blank
    // in front of it. %d follows directly: "E0" gives E and 0.
    const char* format = "CRISTART %d CMD ReferenceSingleJoint %c%d CRIEND";
    EXPECT_EQ(CRIFieldScan::Scan("CRISTART 3 CMD ReferenceSingleJoint E0 CRIEND", format, &counter, &letter, &index), 3);
    EXPECT_EQ(letter, 'E');
    EXPECT_EQ(index, 0);
    // After the X, %d skips the blank, meets the C of CRIEND and fails, which leaves two fields.
    EXPECT_EQ(CRIFieldScan::Scan("CRISTART 3 CMD ReferenceSingleJoint X CRIEND", format, &counter, &letter, &index), 2);
    EXPECT_EQ(letter, 'X');
    EXPECT_EQ(CRIFieldScan::Scan("CRISTART 3 CMD ReferenceSingleJoint", format, &counter, &letter, &index), 1);
}

TEST(CRIFieldScanTest, NulByteEndsTheText)
{
    int counter = 0;
    std::string word;
    const char raw[] = "CRISTART 1 CMD LoadProgram a\0b.xml CRIEND";
    // The explicit length keeps the zero byte and what follows it. Built from raw alone, the
    // string would already end at the "a" and the test would show nothing.
    const std::string text(raw, sizeof(raw) - 1);
    EXPECT_EQ(CRIFieldScan::Scan(text, "CRISTART %d CMD LoadProgram %s CRIEND", &counter, &word), 2);
    EXPECT_EQ(word, "a");
}

TEST(CRIFieldScanTest, AWordLongerThanItsWidthFailsTheItem)
{
    // With %31s a word of 31 characters is read and one of 32 fails the item. sscanf would store
    // the first 31 and leave the rest for the next field, passing off a cut word as a whole one.
    const struct {
        std::string word;
        int read;
    } cases[] = {
        { std::string(31, 'w'), 3 },
        { std::string(32, 'w'), 2 },
        { "TRUE", 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word.size());
        int counter = 0;
        int number = 0;
        std::string word = "old";
        EXPECT_EQ(CRIFieldScan::Scan("CRISTART 1 PROG 3 " + c.word + " CRIEND", "CRISTART %d PROG %d %31s CRIEND",
                                     &counter, &number, &word),
                  c.read);
        EXPECT_EQ(word, c.read == 3 ? c.word : "old");
    }
    // A width beyond the widest field is that widest field; a width is not
    // held to the longest plain word.
    std::string word;
    const std::string widest(CRIFieldScan::MAX_FIELD_WIDTH, 'w');
    // The same word is read with a width but fails with the plain %s below, so MAX_WORD_LENGTH is
    // the smaller of the two limits. One more character fails even with %99999s, because the width
    // is held to MAX_FIELD_WIDTH.
    EXPECT_EQ(CRIFieldScan::Scan(widest, "%1024s", &word), 1);
    EXPECT_EQ(word, widest);
    EXPECT_EQ(CRIFieldScan::Scan(widest, "%s", &word), 0);
    EXPECT_EQ(CRIFieldScan::Scan(widest + "w", "%99999s", &word), 0);
}

TEST(CRIFieldScanTest, MismatchedTargetsAreRefusedOnEveryInput)
{
    int number = 0;
    float value = 0;
    std::string word;
    // The empty text would end the scan before any field, yet the float given for %s is refused.
    // Targets are checked apart from the text, so a wrong call shows on its first use and not only
    // when a line reaches that field.
    EXPECT_THROW(CRIFieldScan::Scan("", "%d %s", &number, &value), std::invalid_argument);
    // The lines from here cover a missing target, a spare one, an unknown conversion, a lone
    // percent sign, a null target, a width on a number, and a width with no conversion.
    EXPECT_THROW(CRIFieldScan::Scan("1", "%d %s", &number), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1", "%d", &number, &word), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1", "%x", &number), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1", "%d %", &number), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1", "%d", static_cast<int*>(nullptr)), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1", "%3d", &number), std::invalid_argument);
    EXPECT_THROW(CRIFieldScan::Scan("1", "%3", &word), std::invalid_argument);
}

} // namespace
} // namespace Velkor
