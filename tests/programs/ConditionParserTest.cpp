/*
 * Tests the evaluation of boolean conditions such as "x > 5 and DIn1" against program variables
 * and the robot's signals. Outcome runs an expression through a fresh frontend and turns the
 * result or the exception into text, so tables can list values and errors side by side. The
 * fixture supplies variables and signals with known values through Evaluate. Further tests cover
 * logging, null arguments, repeated evaluation with one frontend, the nesting bound and the token
 * helpers below the parser.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ProgramMemoryTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/BooleanLogicParserFrontend.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using namespace Velkor::BooleanLogicParser;
using DataTypes::RobotState;
using Velkor::Logging::ERROR;
using Velkor::Programs::StoreContentType;
using VelkorTest::LogCapture;

// "true"/"false", or the kind and text of what was thrown.
std::string Outcome(const std::string& expression, ProgramMemory* memory, RobotState* state)
{
    try {
        // A new frontend for each call, so no expression can influence the next one. It is built
        // inside the try block, which turns failures of setting and of evaluating the expression
        // into text alike.
        BooleanLogicParserFrontend frontend;
        frontend.SetExpression(expression);
        return frontend.GetCurrentResult(memory, state) ? "true" : "false";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

// Holds one number, one position and two signals that are switched on; the tables below rely on
// exactly these values.
class ConditionParserTest : public ProgramMemoryTest {
protected:
    void SetUp() override
    {
        ProgramMemoryTest::SetUp();
        memory->SetVariableSingle("x", 7, true);
        // Begins with the letters of a digital input, to check that a name is read to its end:
        // dinner must be a variable and not DIn with something behind it.
        memory->SetVariableSingle("dinner", 2, true);
        RobotState p1;
        p1.pose.SetTranslation(10, 20, 150);
        memory->SetVariablePos("p1", p1, true, StoreContentType::BOTH);
        // Signal names count from 1 and the arrays from 0, so this is DIn1 and the next line
        // switches on GSig100.
        state.digitalInputs[0] = true;
        state.globalSignals[99] = true;
    }

    std::string Evaluate(const std::string& expression) { return Outcome(expression, memory.get(), &state); }

    RobotState state;
};

TEST_F(ConditionParserTest, ExpressionTable)
{
    const std::string syntax = "invalid_argument: BooleanParser: Syntax Error!";
    const std::string unsolved = "invalid_argument: BooleanParser: Invalid Condition, Comparison not solved!";
    // "and" and "or" rank equally and are taken from left to right: "true or false and false" is
    // (true or false) and false, hence false. A "!" binds to the next value alone. Keywords and
    // names ignore case, and equality is a single "=". A number without a comparison, or a chained
    // one such as 1 < 2 < 3, stays unsolved. Signal numbers outside 1 to 64 or 1 to 100 raise a
    // runtime error, and a number too large for an int is reported as 2147483647. The other
    // failures are invalid arguments.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"true or false and false", "false"},
        {"false and true or true", "true"},
        {"!true and false", "false"},
        {"false or !false and false", "false"},
        {"!!true", "true"},
        {"TRUE And (False OR true)", "true"},
        {"DIn1 and GSig100", "true"},
        {"din2 or gsig99", "false"},
        {"x > 5", "true"},
        {"x>=7", "true"},
        {"x = 7.0", "true"},
        {"x < 7", "false"},
        {"x <= 6.99", "false"},
        {"p1.z >= 100", "true"},
        {"P1.Z > 150", "false"},
        {"dinner > 0", "true"},
        {".5 < 1", "false"},
        {"-3 < 0 && 1 = 1", "true"},
        {"true false", "true"},
        {"x =< 7", syntax},
        {"x == 7", syntax},
        {"x != 7", syntax},
        {"and true", syntax},
        {"true (false)", syntax},
        {"true and or false", syntax},
        {"(> 1)", syntax},
        {"(true", "invalid_argument: BooleanParser: Missing )!"},
        {"true)", "invalid_argument: BooleanParser: Missing (!"},
        {"true and", "invalid_argument: BooleanParser: Missing expression after operand!"},
        {"()", "invalid_argument: BooleanParser: Unexpected closing parenthesis!"},
        {"(true false)", "invalid_argument: BooleanParser: Expecting closing parenthesis!"},
        {"", "invalid_argument: BooleanLogicParser: empty expression!"},
        {"&& ||", "invalid_argument: BooleanLogicParser: empty expression!"},
        {"5", unsolved},
        {"1 < 2 < 3", unsolved},
        {"DIn65", "runtime_error: invalid DIn number in condition (65 > 64)"},
        {"GSig101", "runtime_error: invalid GSig number in condition (101 > 100)"},
        {"din0", "runtime_error: invalid DIn number in condition (0 > 64)"},
        {"gsig0 and true", "runtime_error: invalid GSig number in condition (0 > 100)"},
        {"din99999999999999", "runtime_error: invalid DIn number in condition (2147483647 > 64)"},
        {"p1.a7 > 0", "invalid_argument: GetFromMemory: wrong element access"},
        {"p1. > 0", "invalid_argument: GetFromMemory: wrong element access"},
        {"x.x > 0", "invalid_argument: GetFromMemory: wrong var type"},
        {"p1 > 0", "invalid_argument: GetFromMemory: wrong var type"},
        {"y > 0", "invalid_argument: BooleanParser: Could not find variable \"y\"!"},
        {"1e3 > 5", "invalid_argument: BooleanParser: Could not find variable \"1e3\"!"},
    };
    for (const auto& [expression, expected] : table)
        EXPECT_EQ(Evaluate(expression), expected) << '"' << expression << '"';
}

TEST_F(ConditionParserTest, EvaluationErrorsAreLogged)
{
    // Errors found while evaluating are logged as well as thrown. The last row is a syntax error,
    // which throws but logs nothing, so its expected line is empty.
    const std::vector<std::pair<std::string, std::string>> logged = {
        {"5", "ERROR: BooleanParser - Invalid Condition, Comparison not solved!"},
        {"DIn65", "invalid DIn number in condition (65 > 64)"},
        {"GSig101", "invalid GSig number in condition (101 > 100)"},
        {"y > 1", "BooleanParser: Could not find variable \"y\"!"},
        {"x.x > 0", "Memory: Variable x is not a position variable!"},
        {"p1 > 0", "Memory: Variable p1 is not a number variable!"},
        {"p1.a7 > 0", "Memory: wrong element access: a7"},
        {"true (", ""},
    };
    for (const auto& [expression, line] : logged) {
        LogCapture log;
        // The result is dropped on purpose; the table above already checks what is thrown.
        Evaluate(expression);
        EXPECT_EQ(log.Texts(ERROR), line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line})
            << expression;
    }

    // A name from a program is cut to the message's 512 bytes.
    const std::string name(2000, 'n');
    // The limit leaves 511 characters for the whole message. The lead-in takes 40 of them, so 471
    // letters of the name remain and the closing quote and mark are cut off.
    const std::string cut = ("BooleanParser: Could not find variable \"" + name).substr(0, 511);
    LogCapture log;
    EXPECT_EQ(Evaluate(name + " > 1"), "invalid_argument: " + cut);
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{cut});
}

TEST_F(ConditionParserTest, MemoryIsNeededOnlyForVariables)
{
    LogCapture log;
    // The memory is asked for when a variable is looked up, so the same null pointer does no harm
    // in the expression without variables below.
    EXPECT_EQ(Outcome("x > 5", nullptr, &state), "runtime_error: BooleanParser: Memory not initialized");
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"BooleanParser: Memory not initialized!"});
    EXPECT_EQ(Outcome("true and DIn1", nullptr, &state), "true");
    // The state is required even though this expression reads no signal.
    EXPECT_EQ(Outcome("true", nullptr, nullptr), "invalid_argument: BooleanParser: no robot state to evaluate against");
}

TEST_F(ConditionParserTest, EachEvaluationResolvesAfresh)
{
    BooleanLogicParserFrontend frontend;
    // Set once and evaluated four times, to show that neither the variable nor the input is
    // remembered from an earlier call. Each side of the "or" is switched on by itself, and the
    // last call, with both off again, must return to false.
    frontend.SetExpression("x > 7 or DIn3");
    EXPECT_EQ(frontend.GetExpression(), "x > 7 or DIn3");
    EXPECT_FALSE(frontend.GetCurrentResult(memory.get(), &state));
    memory->SetVariableSingle("x", 8, false);
    EXPECT_TRUE(frontend.GetCurrentResult(memory.get(), &state));
    memory->SetVariableSingle("x", 7, false);
    // Index 2 is DIn3. With x back at 7 the comparison is false, so the input alone makes the
    // result true.
    state.digitalInputs[2] = true;
    EXPECT_TRUE(frontend.GetCurrentResult(memory.get(), &state));
    state.digitalInputs[2] = false;
    EXPECT_FALSE(frontend.GetCurrentResult(memory.get(), &state));
}

// Nesting is bounded, so a program cannot exhaust the cycle's stack.
TEST_F(ConditionParserTest, DeepNestingIsASyntaxErrorNotACrash)
{
    const std::string syntax = "invalid_argument: BooleanParser: Syntax Error!";
    const auto repeat = [](const std::string& part, int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += part;
        return text;
    };
    EXPECT_EQ(Evaluate(repeat("(", 100000) + "true" + repeat(")", 100000)), syntax);
    // A long chain without parentheses meets the bound too, so the depth grows with each further
    // operator and not just with brackets.
    EXPECT_EQ(Evaluate("true" + repeat(" and !true", 100000)), syntax);
    // The missing parenthesis is reported and not the depth, although the nesting is as deep as in
    // the first case: the brackets are checked first.
    EXPECT_EQ(Evaluate(repeat("(", 100000)), "invalid_argument: BooleanParser: Missing )!");
    // Within the bound both still work.
    EXPECT_EQ(Evaluate(repeat("(", 200) + "true" + repeat(")", 200)), "true");
    EXPECT_EQ(Evaluate("true" + repeat(" and !false", 200)), "true");
}

TEST(ConditionTokenTest, TokenTextsAndPredicates)
{
    EXPECT_STREQ(TokenTypesToString(TokenTypes::OpenParenthesis), "OpenParenthesis ");
    // A value outside the enumeration gets a fallback text, so printing a damaged token still
    // works.
    EXPECT_STREQ(TokenTypesToString(static_cast<TokenTypes>(99)), "UNDEFINED ");
    Token number(TokenTypes::NUMBER);
    number.value = 12.5f;
    EXPECT_EQ(number.toString(), "Token NUMBER   Value: 12.5");
    Token variable(TokenTypes::VARIABLE);
    variable.name = "x";
    EXPECT_EQ(variable.toString(), "Token VARIABLE   Name: x");
    EXPECT_EQ(Token(TokenTypes::AND).toString(), "Token AND   ");
    EXPECT_EQ(Token().name, "na");
    variable.name = std::string(1000, 'v');
    // Token texts are cut at 255 characters, however long the name is.
    EXPECT_EQ(variable.toString().size(), 255u);

    // Ties the predicates to the numeric order of the token types: 10 to 14 compare, 4 and 5 are
    // operators, and 1, 2, 6 and 7 count as boolean values. Inserting or moving an enumerator
    // shifts these numbers and makes this loop fail.
    for (int t = 0; t <= 14; ++t) {
        const auto type = static_cast<TokenTypes>(t);
        EXPECT_EQ(IsComparaterToken(type), t >= 10) << t;
        EXPECT_EQ(IsOperatorToken(type), t == 4 || t == 5) << t;
        EXPECT_EQ(IsBooleanValueToken(type), t == 1 || t == 2 || t == 6 || t == 7) << t;
    }

    VelkorTest::CaptureStdout();
    Parser::PrintTokenVector({Token(TokenTypes::TRUE), number});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TokenVector:\n0: Token TRUE   \n1: Token NUMBER   Value: 12.5\n");
}

} // namespace
