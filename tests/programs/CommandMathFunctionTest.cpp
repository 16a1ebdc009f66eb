/*
 * Runs single MathOperator steps on a program memory with known variables and compares what the
 * variables hold afterwards. The fixture fills the memory; Step builds a command from XML, links
 * it to that memory and turns the outcome into a text, empty for success or the message of the
 * exception. The result lands in the first operand, so the tests read it back from there. SetUp is
 * called again between steps, because a step changes the values that the next one starts from. The
 * last two tests need no memory and check reading, logging, the text form and SplitString.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandMathFunction.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::CommandMathFunction;
using Velkor::Programs::SplitString;
using Velkor::Programs::StoreContentType;
using VelkorTest::LogCapture;

constexpr float INF = std::numeric_limits<float>::infinity();

// p1: translation (1, 2, 3), A, B, C (10, 20, 30) with their rotation, joints
// 1..9; p2: (100, 200, 300), (1, 2, 3), joints 10..90.
RobotState Position(float scale, float angleScale, float jointScale)
{
    RobotState position;
    position.pose.SetTranslation(1 * scale, 2 * scale, 3 * scale);
    position.angleA = 1 * angleScale;
    position.angleB = 2 * angleScale;
    position.angleC = 3 * angleScale;
    // Builds the rotation from the three angles, so it must follow them. p1 and p2 get different
    // rotations this way, which lets a test tell whose rotation a step has kept.
    position.UpdateMatrixFromABC();
    for (std::size_t j = 0; j < position.jointsSetPoint.size(); ++j)
        position.jointsSetPoint[j] = static_cast<float>(j + 1) * jointScale;
    position.jointsCurrent.fill(-5.0f); // no one of the fifteen values
    return position;
}

// The fifteen values of a position.
std::vector<float> Values(const RobotState& p)
{
    // The order x, y, z, A, B, C, then the nine joints is relied on by the list of component names
    // in NumbersAndComponents, which is matched to these values by index.
    std::vector<float> values = {p.pose(0, 3), p.pose(1, 3), p.pose(2, 3), p.angleA, p.angleB, p.angleC};
    values.insert(values.end(), p.jointsSetPoint.begin(), p.jointsSetPoint.end());
    return values;
}

// Everything a step could change, as bytes: type, number and whole record.
std::vector<std::string> Snapshot(ProgramMemory& memory)
{
    // Comparing bytes instead of numbers makes a NaN equal to itself and tells 0 from -0, so an
    // unchanged variable compares equal whatever it holds.
    std::vector<std::string> snapshot;
    for (const std::string& name : memory.GetVariableNames()) {
        const MemoryPosition v = memory.GetVariable(name);
        std::string bytes = name + "/" + std::to_string(static_cast<int>(v.type)) + "/";
        bytes.append(reinterpret_cast<const char*>(&v.value), sizeof v.value);
        for (const float value : Values(v.position))
            bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column) {
                const float value = v.position.pose(row, column);
                bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        snapshot.push_back(bytes);
    }
    return snapshot;
}

// Fixture with five numbers and three positions. myPos is built like p1 but has capitals in its
// name, as MyVar has, so that the tests can reach both in other spellings. A test may call SetUp
// again at any point to get the starting values back.
class MathOperatorTest : public ProgramMemoryTest {
protected:
    void SetUp() override
    {
        ProgramMemoryTest::SetUp();
        for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
                 {"num", 4.0}, {"neg", -7.0}, {"zero", 0.0}, {"three", 3.0}, {"MyVar", 0.0}})
            memory->SetVariable(MemoryPosition(name, value, false), StoreContentType::NUMBER);
        memory->SetVariable(MemoryPosition("p1", Position(1, 10, 1), false), StoreContentType::BOTH);
        memory->SetVariable(MemoryPosition("p2", Position(100, 1, 10), false), StoreContentType::BOTH);
        memory->SetVariable(MemoryPosition("myPos", Position(1, 10, 1), false), StoreContentType::BOTH);
    }

    // One step of Function/FirstOperand/SecondOperand; "" or the exception's text.
    std::string Step(const std::string& function, const std::string& first, const std::string& second)
    {
        // The quotes next to the parentheses belong to the XML, not to C++. Step("add", "num",
        // "1") reads <MathOperator Function="add" FirstOperand="num" SecondOperand="1"/>. The
        // arguments are pasted in unescaped, so they must not hold quotes or other XML special
        // characters.
        XmlElement element(R"(<MathOperator Function=")" + function + R"(" FirstOperand=")" + first +
                           R"(" SecondOperand=")" + second + R"("/>)");
        CommandMathFunction command;
        command.ReadXML(element.get(), true);
        EXPECT_TRUE(command.m_Valid);
        command.m_Memory = memory.get();
        // A number that differs from the starting result of 0, so that getting 6 back proves that
        // the step returned its first successor.
        command.m_Successor[0] = 6;
        int result = 0;
        const std::string text = VelkorTest::ThrownText([&] { result = command.Interpolate(10, 100.0f, nullptr); });
        // After an exception the result is still 0, so the successor is checked only when the step
        // ran to its end.
        if (text != "<nothing thrown>")
            return text;
        EXPECT_EQ(result, 6);
        return "";
    }

    double Number(const std::string& name) { return memory->GetVariable(name).value; }
    RobotState PositionOf(const std::string& name) { return memory->GetVariable(name).position; }
};

TEST_F(MathOperatorTest, NumbersAndComponents)
{
    struct Case {
        std::string function, first, second;
        std::string variable; // number variable, or "p1.x" style component, that receives the result
        float expected;
    };
    // The modulus takes the sign of the first operand: -7 modulus 3 is -1, not 2. "10mm" counts as
    // its leading number, so 4 + 10 = 14. Components work on either side: 4 + p2.z is 4 + 300 =
    // 304, and p2.e3 is the ninth joint, 9 * 10 = 90. Names match in any mix of capitals.
    const std::vector<Case> cases = {
        {"set", "num", "5", "num", 5.0f},
        {"add", "num", "-2.5", "num", 1.5f},
        {"Subtract", "NUM", "1", "num", 3.0f},
        {"multiply", "num", "num", "num", 16.0f},
        {"divide", "num", "8", "num", 0.5f},
        {"modulus", "neg", "3", "neg", -1.0f},
        {"modulus", "neg", "three", "neg", -1.0f},
        {"divide", "num", "zero", "num", INF},
        {"add", "num", "10mm", "num", 14.0f},
        {"add", "num", "inf", "num", INF},
        {"add", "num", "1e3", "num", 1004.0f},
        {"add", "num", "p2.z", "num", 304.0f},
        {"add", "myPos.X", "10", "mypos.x", 11.0f},
        {"add", "mypos.x", "num", "mypos.x", 5.0f},
        {"set", "mypos.a1", "p2.e3", "mypos.a1", 90.0f},
        {"subtract", "myvar", "MYPOS.Y", "myvar", -2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function + " " + c.first + " " + c.second);
        // Without fresh values the results would add up: the first case leaves 5 in num, and the
        // second would then give 5 - 2.5 = 2.5 instead of 1.5.
        SetUp();
        ASSERT_EQ(Step(c.function, c.first, c.second), "");
        const std::size_t dot = c.variable.find('.');
        if (dot == std::string::npos) {
            // The memory holds a double, so it is narrowed to float before the exact comparison
            // with the float in the table.
            EXPECT_EQ(static_cast<float>(Number(c.variable)), c.expected);
        } else {
            const MemoryPosition p = memory->GetVariable(c.variable.substr(0, dot));
            const std::vector<float> values = Values(p.position);
            const std::vector<std::string> names = {"x",  "y",  "z",  "a",  "b",  "c",  "a1", "a2",
                                                    "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
            const std::string component = c.variable.substr(dot + 1);
            // Fits only variables built like myPos, with the arguments 1, 10 and 1. A case that
            // writes to a component of p2 would need other starting values here. The loop below
            // then proves that the other fourteen values stayed as they were.
            const std::vector<float> before = Values(Position(1, 10, 1));
            for (std::size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(values[i], names[i] == component ? c.expected : before[i]) << names[i];
        }
    }

    // 0 / 0 gives NaN, which is unequal even to itself, so this case cannot stand in the table and
    // is checked with isnan.
    SetUp();
    ASSERT_EQ(Step("divide", "zero", "zero"), "");
    EXPECT_TRUE(std::isnan(Number("zero")));
}

TEST_F(MathOperatorTest, PositionsTakeTheirFifteenValuesAndKeepTheRest)
{
    const RobotState p1 = Position(1, 10, 1);
    const RobotState p2 = Position(100, 1, 10);

    ASSERT_EQ(Step("multiply", "p1", "2"), "");
    RobotState result = PositionOf("p1");
    // Twice p1: translation (2, 4, 6), angles (20, 40, 60) and joints 2 to 18. Position also
    // builds a rotation from the doubled angles, but Values leaves it out, so the rotation is
    // compared with p1 separately.
    EXPECT_EQ(Values(result), Values(Position(2, 20, 2)));
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            EXPECT_EQ(result.pose(row, column), p1.pose(row, column)); // the rotation stays

    SetUp();
    ASSERT_EQ(Step("set", "p1", "p2"), "");
    result = PositionOf("p1");
    EXPECT_EQ(Values(result), Values(p2));
    // The angles are now those of p2 while the matrix still has the rotation of p1: a step copies
    // the fifteen numbers and does not rebuild the matrix from the new angles.
    EXPECT_EQ(result.pose(0, 1), p1.pose(0, 1));

    SetUp();
    ASSERT_EQ(Step("subtract", "p2", "P1"), "");
    // The difference is taken value by value, angles included: x is 100 - 1 = 99, A is 1 - 10 = -9
    // and the last joint is 90 - 9 = 81.
    std::vector<float> expected;
    for (std::size_t i = 0; i < 15; ++i)
        expected.push_back(Values(p2)[i] - Values(p1)[i]);
    EXPECT_EQ(Values(PositionOf("p2")), expected);

    SetUp();
    ASSERT_EQ(Step("modulus", "p2", "three"), "");
    // The expected values are computed in double and narrowed afterwards, since the comparison is
    // exact. For x that is 100 modulo 3 = 1, for y 200 modulo 3 = 2.
    expected.clear();
    for (const float v : Values(p2))
        expected.push_back(static_cast<float>(std::fmod(static_cast<double>(v), 3.0)));
    EXPECT_EQ(Values(PositionOf("p2")), expected);

    SetUp();
    ASSERT_EQ(Step("divide", "p1", "0"), "");
    // None of the fifteen values of p1 is 0, so every quotient is infinite; a zero among them
    // would give NaN and fail here.
    for (const float v : Values(PositionOf("p1")))
        EXPECT_TRUE(std::isinf(v));
}

TEST_F(MathOperatorTest, FailuresChangeNoVariable)
{
    const std::string notScalar = "Invalid second operand, must be scalar";
    const std::string invalid = "Invalid operation in MathOperator";
    struct Case {
        std::string function, first, second, error;
    };
    // A position takes a number only for some functions: multiply works, while add and set are
    // refused; two positions can be set or subtracted but not multiplied. An operand with a broken
    // dot form is reported before a missing variable, as {"set", "nosuch", "."} shows. The text
    // for an unknown function ends with an exclamation mark for numbers and components, but not
    // for whole positions.
    const std::vector<Case> cases = {
        {"add", "p1", "p2.z", invalid},
        {"set", "p1", "5", invalid},
        {"multiply", "p1", "p2", invalid},
        {"modulus", "p1", "p2", invalid},
        {"add", "num", "p1", notScalar},
        {"add", "num", "nosuch", notScalar},
        {"add", "p1.x", "p2", notScalar},
        {"set", "nosuch", "5", "Variable name \"nosuch\" not defined!"},
        {"add", "nosuch", "p1", "Variable name \"nosuch\" not defined!"},
        {"add", "p1", "nosuch", "Variable name \"nosuch\" not defined!"},
        {"add", "nosuch.x", "1", "Command: Could not find variable \"nosuch\"!"},
        {"add", "p1.a7", "1", "GetFromMemory: wrong element access"},
        {"add", "MyVar.X", "10", "GetFromMemory: wrong var type"},
        {"add", "num", "p1.f", "GetFromMemory: wrong element access"},
        {"power", "num", "2", "Unknown operation in MathOperator!"},
        {"power", "p1.x", "2", "Unknown operation in MathOperator!"},
        {"power", "p1", "2", "Unknown operation in MathOperator"},
        {"power", "p1", "p2", "Unknown operation in MathOperator"},
        {"add", ".x", "1", "MathOperator: operand \".x\" needs a variable name and a component"},
        {"add", "p1.", "1", "MathOperator: operand \"p1.\" needs a variable name and a component"},
        {"add", ".", "1", "MathOperator: operand \".\" needs a variable name and a component"},
        {"add", "num", "p1.", "MathOperator: operand \"p1.\" needs a variable name and a component"},
        {"set", "nosuch", ".", "MathOperator: operand \".\" needs a variable name and a component"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function + " " + c.first + " " + c.second);
        SetUp();
        const std::vector<std::string> before = Snapshot(*memory);
        // Drops the changes that SetUp itself caused, so the check after the step sees only what
        // the step did. It has to stand between SetUp and Step.
        changes.Take();
        EXPECT_EQ(Step(c.function, c.first, c.second), c.error);
        EXPECT_EQ(Snapshot(*memory), before);
        EXPECT_TRUE(changes.Take().empty());
    }
}

TEST(CommandMathFunctionTest, ReadingAndText)
{
    // Both values must give the same log line: quiet does not silence the report of a command that
    // was read. Function and operands come out in small letters, whatever the XML holds.
    for (const bool quiet : {false, true}) {
        LogCapture log;
        XmlElement element(R"(<MathOperator Nr="3" Function="ADD" FirstOperand="P1.X" SecondOperand="MyVar"/>)");
        CommandMathFunction command;
        command.ReadXML(element.get(), quiet);
        EXPECT_TRUE(command.m_Valid);
        EXPECT_EQ(command.m_CommandName, "CommandMathFunction");
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO    Nr. 3: Math add FirstOp: p1.x SecondOp: myvar"});
        // Nothing has linked this command yet, so -42 and the three -2 are the values it starts
        // with.
        EXPECT_EQ(command.ToString(), "Command Math add FirstOp: p1.x SecondOp: myvar - Pre: -42 - Succ: -2 -2 -2");
    }
    // Each element lacks one of the three attributes. The error is logged although the reading is
    // quiet.
    for (const char* xml : {R"(<MathOperator FirstOperand="a" SecondOperand="b"/>)",
                            R"(<MathOperator Function="add" SecondOperand="b"/>)",
                            R"(<MathOperator Function="add" FirstOperand="a"/>)"}) {
        LogCapture log;
        XmlElement element(xml);
        CommandMathFunction command;
        command.ReadXML(element.get(), true);
        EXPECT_FALSE(command.m_Valid) << xml;
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"ERROR Could not read CommandMathFunction, incomplete arguments"});
    }
    CommandMathFunction command;
    command.m_Function = "add";
    command.m_FirstOperand = std::string(2000, 'f');
    // The text is cut at 1023 characters. "Command Math add FirstOp: " takes 26 of them, which
    // leaves 997 for the operand; the second operand and the links no longer fit.
    EXPECT_EQ(command.ToString(), "Command Math add FirstOp: " + std::string(1023 - 26, 'f'));
}

TEST(CommandMathFunctionTest, SplitStringDropsEmptyPieces)
{
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(SplitString("..a..b.", "."), (Pieces{"a", "b"}));
    EXPECT_EQ(SplitString("p1.x", "."), (Pieces{"p1", "x"}));
    // Each character of the second argument is a separator by itself; ".," does not stand for the
    // pair.
    EXPECT_EQ(SplitString("a.b,c", ".,"), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(SplitString("abc", "."), Pieces{"abc"});
    // The result can be empty, so a caller has to check the size before it takes the first piece.
    EXPECT_TRUE(SplitString("", ".").empty());
    EXPECT_TRUE(SplitString("...", ".").empty());
}

} // namespace
