/*
 * Turns condition text into tokens once and evaluates them as often as asked. SetExpression must
 * come first: it fills m_Tokens and reserves the two working lists. An evaluation then runs three
 * passes: EvaluateVariables replaces names by numbers or truth values in m_ResolvedTokens,
 * EvaluateComparisons folds number comparisons into TRUE or FALSE in m_ReducedTokens, and Parse
 * with ParseBoolean walks that list by recursive descent through m_Next. m_Tokens stays unchanged
 * meanwhile, so the next evaluation starts again from the names.
 */
#include "programs/Parser.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "foundation/SaturateToFloat.h"
#include "foundation/StringUtils.h"
#include "programs/MemoryAccess.h"
#include "programs/ProgramMemory.h"

namespace Velkor::BooleanLogicParser {

using Programs::MemoryPosition;
using Programs::PositionElement;
using Programs::RequireVariableType;
using Programs::VariableType;

namespace {

constexpr int DIGITAL_INPUTS = 64;
constexpr int GLOBAL_SIGNALS = 100;

bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Upper-case letters need no test because SetExpression lower-cases the text first. '-' belongs to
// words, so "-5" is one number and "a-1" one name.
bool IsWordStart(char c) { return IsLetter(c) || IsDigit(c) || c == '#' || c == '_' || c == '-'; }
bool IsWordCharacter(char c) { return IsWordStart(c) || c == '.'; }

bool IsOperand(TokenTypes type)
{
    return type == TokenTypes::TRUE || type == TokenTypes::FALSE || type == TokenTypes::NUMBER ||
           type == TokenTypes::VARIABLE;
}

[[noreturn]] void SyntaxError() { throw std::invalid_argument("BooleanParser: Syntax Error!"); }

// "din<digits>" / "gsig<digits>": the number, INT_MAX when it does not fit an
// int; -1 when the name is not of that form.
int ChannelNumber(std::string_view name, std::string_view prefix)
{
    // "din" alone is not longer than its prefix and gives -1, so it is treated as a variable name.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return -1;
    long long n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (!IsDigit(name[i]))
            return -1;
        // Capping at each digit keeps the product within long long and stops a long number from
        // wrapping round into the valid channel range.
        n = std::min<long long>(n * 10 + (name[i] - '0'), INT_MAX);
    }
    return static_cast<int>(n);
}

} // namespace

// ---- setting the expression ----

int32_t Parser::SetExpression(const std::string& text)
{
    m_Tokens.clear();
    m_ResolvedTokens.clear();
    m_ReducedTokens.clear();
    m_Next = 0;
    m_Expression = StringUtils::ToLower(text);
    Tokenize();
    // clear() keeps the capacity, and neither pass writes more tokens than it reads, so this
    // reservation lasts for the later evaluations.
    m_ResolvedTokens.reserve(m_Tokens.size());
    m_ReducedTokens.reserve(m_Tokens.size());
    CheckSyntax();
    // Counted without recursion: any depth of parentheses is checked here.
    long open = 0;
    for (const Token& token : m_Tokens) {
        if (token.type == TokenTypes::OpenParenthesis) {
            ++open;
        } else if (token.type == TokenTypes::ClosedParenthesis) {
            // ")(" has equal counts but fails here, at a ")" with nothing open.
            if (open == 0)
                throw std::invalid_argument("BooleanParser: Missing (!");
            --open;
        }
    }
    if (open > 0)
        throw std::invalid_argument("BooleanParser: Missing )!");
    return static_cast<int32_t>(m_Tokens.size());
}

void Parser::Tokenize()
{
    const std::string& e = m_Expression;
    std::size_t i = 0;
    while (i < e.size()) {
        const char c = e[i];
        const bool followedByEqual = i + 1 < e.size() && e[i + 1] == '=';
        switch (c) {
        case '!': m_Tokens.emplace_back(TokenTypes::NEGATION); break;
        case '(': m_Tokens.emplace_back(TokenTypes::OpenParenthesis); break;
        case ')': m_Tokens.emplace_back(TokenTypes::ClosedParenthesis); break;
        case '=': m_Tokens.emplace_back(TokenTypes::Equal); break;
        case '<':
            m_Tokens.emplace_back(followedByEqual ? TokenTypes::SmallerEqual : TokenTypes::Smaller);
            i += followedByEqual ? 1 : 0;
            break;
        case '>':
            m_Tokens.emplace_back(followedByEqual ? TokenTypes::BiggerEqual : TokenTypes::Bigger);
            i += followedByEqual ? 1 : 0;
            break;
        default:
            if (IsWordStart(c)) {
                // ParseKeyword already returns the position after the word, so the ++i below is
                // skipped; otherwise the ")" in "(din1)" would be lost.
                i = ParseKeyword(i);
                continue;
            }
            break; // blanks and every other character
        }
        ++i;
    }
}

std::size_t Parser::ParseKeyword(std::size_t position)
{
    std::size_t end = position;
    while (end < m_Expression.size() && IsWordCharacter(m_Expression[end]))
        ++end;
    const std::string word = m_Expression.substr(position, end - position);
    if (word == "true") {
        m_Tokens.emplace_back(TokenTypes::TRUE);
    } else if (word == "false") {
        m_Tokens.emplace_back(TokenTypes::FALSE);
    } else if (word == "and") {
        m_Tokens.emplace_back(TokenTypes::AND);
    } else if (word == "or") {
        m_Tokens.emplace_back(TokenTypes::OR);
    } else if (std::any_of(word.begin(), word.end(), IsLetter)) {
        Token variable(TokenTypes::VARIABLE);
        variable.name = word;
        m_Tokens.push_back(variable);
    } else {
        // Only digits, '.', '-', '#', '_': the leading decimal number, 0 when none.
        Token number(TokenTypes::NUMBER);
        number.value = std::strtof(word.c_str(), nullptr);
        m_Tokens.push_back(number);
    }
    return end;
}

// Looks at each token together with the one before it, so it finds wrong neighbours but not a
// wrong end: "true and" passes here and fails in Parse, where the operand is missing.
void Parser::CheckSyntax() const
{
    for (std::size_t i = 0; i < m_Tokens.size(); ++i) {
        const TokenTypes type = m_Tokens[i].type;
        const bool first = i == 0;
        const TokenTypes previous = first ? TokenTypes::UNDEFINED : m_Tokens[i - 1].type;
        const bool afterOperatorOrOpening = IsOperatorToken(previous) || IsComparaterToken(previous) ||
                                            previous == TokenTypes::OpenParenthesis || previous == TokenTypes::NEGATION;
        if (IsOperatorToken(type) && (first || afterOperatorOrOpening))
            SyntaxError();
        // A comparison needs a plain number directly on its left, so "(1) = 1" is refused.
        if (IsComparaterToken(type) && (afterOperatorOrOpening || previous == TokenTypes::ClosedParenthesis))
            SyntaxError();
        // Refuses "= (", ") (" and "5 (", where no operator joins the parenthesis to what precedes
        // it.
        if (type == TokenTypes::OpenParenthesis &&
            (IsComparaterToken(previous) || previous == TokenTypes::ClosedParenthesis || IsOperand(previous)))
            SyntaxError();
    }
}

// ---- evaluating ----

bool Parser::Evaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state)
{
    // Dereferenced unchecked: EvaluateVariables gives false only on BUSY, which a waiting read
    // must not answer.
    return *Evaluate(memory, state, true);
}

std::optional<bool> Parser::TryEvaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state)
{
    return Evaluate(memory, state, false);
}

std::optional<bool> Parser::Evaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state, bool wait)
{
    if (!EvaluateVariables(memory, state, wait))
        return std::nullopt;
    EvaluateComparisons();
    for (const Token& token : m_ReducedTokens) {
        const TokenTypes type = token.type;
        // "din1 = 1" ends here: din1 has become TRUE, so the comparison found no number on its
        // left and was left standing.
        if (!(IsBooleanValueToken(type) || IsOperatorToken(type) || type == TokenTypes::NEGATION)) {
            Log::addError("ERROR: BooleanParser - Invalid Condition, Comparison not solved!");
            throw std::invalid_argument("BooleanParser: Invalid Condition, Comparison not solved!");
        }
    }
    // An exception out of Parse skips its --m_Depth, so both counters are reset before each run
    // and not after it.
    m_Depth = 0;
    m_Next = 0;
    return Parse();
}

bool Parser::EvaluateVariables(Programs::ProgramMemory* memory, const DataTypes::RobotState& state, bool wait)
{
    m_Memory = memory;
    m_ResolvedTokens.clear();
    for (const Token& token : m_Tokens) {
        if (token.type != TokenTypes::VARIABLE) {
            m_ResolvedTokens.push_back(token);
            continue;
        }
        Token resolved;
        if (!ResolveVariable(token.name, state, wait, resolved))
            return false;
        m_ResolvedTokens.push_back(resolved);
    }
    return true;
}

// Channel names are tried before the store, so "din3" reads input 3 even if a variable has that
// name, and a condition on channels alone works with a null memory.
bool Parser::ResolveVariable(std::string_view name, const DataTypes::RobotState& state, bool wait, Token& resolved)
{
    const struct {
        const char* prefix;
        const char* error;
        int count;
        const bool* values;
    } channels[] = {
        {"din", "invalid DIn number in condition (%d > %d)", DIGITAL_INPUTS, state.digitalInputs.data()},
        {"gsig", "invalid GSig number in condition (%d > %d)", GLOBAL_SIGNALS, state.globalSignals.data()},
    };
    for (const auto& channel : channels) {
        const int n = ChannelNumber(name, channel.prefix);
        if (n < 0)
            continue;
        // "din0" and "din65" fail here with an error instead of being looked up as variables.
        if (n < 1 || n > channel.count) {
            const std::string text = StringUtils::FormatBounded(64, channel.error, n, channel.count);
            Log::addError(text);
            throw std::runtime_error(text);
        }
        resolved.type = channel.values[n - 1] ? TokenTypes::TRUE : TokenTypes::FALSE;
        return true;
    }

    if (m_Memory == nullptr) {
        Log::addError("BooleanParser: Memory not initialized!");
        throw std::runtime_error("BooleanParser: Memory not initialized");
    }
    // Without a dot, find gives npos and substr takes the whole name. "p1.z" gives "p1" here and
    // "z" further down.
    const std::size_t dot = name.find('.');
    const std::string_view variableName = name.substr(0, dot);
    // Copied out under the store's mutex; checked after it is let go.
    VariableType type = VariableType::NONE;
    double value = 0.0;
    // Copies just the fields PositionElement can return; an element added there needs its field
    // copied here as well, or it would be read from a stale m_Position.
    const auto read = [&](const MemoryPosition& variable) {
        type = variable.type;
        value = variable.value;
        m_Position.pose = variable.position.pose;
        m_Position.angleA = variable.position.angleA;
        m_Position.angleB = variable.position.angleB;
        m_Position.angleC = variable.position.angleC;
        m_Position.jointsSetPoint = variable.position.jointsSetPoint;
    };
    switch (m_Memory->ReadVariable(variableName, wait, read)) {
    case Programs::ProgramMemory::ReadResult::BUSY: return false;
    case Programs::ProgramMemory::ReadResult::MISSING: {
        const std::string text = StringUtils::FormatBounded(512, "BooleanParser: Could not find variable \"%s\"!",
                                                            std::string(variableName).c_str());
        Log::addError(text);
        throw std::invalid_argument(text);
    }
    case Programs::ProgramMemory::ReadResult::FOUND: break;
    }
    resolved.type = TokenTypes::NUMBER;
    if (dot == std::string_view::npos) {
        RequireVariableType(type, VariableType::NUMBER, "Memory", variableName);
        // Tokens carry single precision, so the stored double is narrowed to meet literals parsed
        // by strtof on equal terms.
        resolved.value = SaturateToFloat(value);
    } else {
        RequireVariableType(type, VariableType::POSITION, "Memory", variableName);
        resolved.value = PositionElement(static_cast<const DataTypes::RobotState&>(m_Position), name.substr(dot + 1),
                                         "Memory");
    }
    return true;
}

// Slides a window of three tokens over the resolved list. With x at 7 and the input on, "x > 5 and
// din1" arrives as NUMBER, Bigger, NUMBER, AND, TRUE; the first three fold to TRUE, two remain,
// the loop ends and they are appended unchanged.
void Parser::EvaluateComparisons()
{
    m_ReducedTokens.clear();
    auto a = m_ResolvedTokens.cbegin();
    std::size_t left = m_ResolvedTokens.size(); // from a to the end
    while (left >= 3) {
        const auto b = std::next(a);
        const auto c = std::next(b);
        if (a->type == TokenTypes::NUMBER && IsComparaterToken(b->type) && c->type == TokenTypes::NUMBER) {
            const float x = a->value;
            const float y = c->value;
            bool result = false; // also for a NaN on either side
            switch (b->type) {
            // Exact equality, without the tolerance MemoryPosition applies to numbers.
            case TokenTypes::Equal: result = x == y; break;
            case TokenTypes::Bigger: result = x > y; break;
            case TokenTypes::Smaller: result = x < y; break;
            case TokenTypes::BiggerEqual: result = x >= y; break;
            default: result = x <= y; break;
            }
            // The result is a truth value and not a number, so "1 < 2 < 3" does not chain: "< 3"
            // remains and Evaluate rejects it.
            m_ReducedTokens.emplace_back(result ? TokenTypes::TRUE : TokenTypes::FALSE);
            a = std::next(c);
            left -= 3;
        } else {
            m_ReducedTokens.push_back(*a);
            ++a;
            --left;
        }
    }
    m_ReducedTokens.insert(m_ReducedTokens.end(), a, m_ResolvedTokens.cend());
}

// Reads one chain: an operand, then pairs of operator and operand until the end or a token that is
// no operator, such as ")". There is no precedence: "true or false and false" is taken as (true or
// false) and false, which is false.
bool Parser::Parse()
{
    // Nested parentheses and "!" in mid-chain recurse; a program must not be
    // able to exhaust the stack of the control cycle.
    if (++m_Depth > MAX_DEPTH)
        SyntaxError();
    if (AtEnd())
        throw std::invalid_argument("BooleanLogicParser: empty expression!");
    bool result = false;
    if (NextType() == TokenTypes::NEGATION) {
        int negations = 0;
        // Leading "!" are counted, not recursed into, so a long row of them costs no depth;
        // "!!true" counts 2 and stays true.
        while (!AtEnd() && NextType() == TokenTypes::NEGATION) {
            ++m_Next;
            ++negations;
        }
        result = ParseBoolean();
        if (negations % 2 == 1)
            result = !result;
    } else {
        result = ParseBoolean();
    }
    while (!AtEnd() && IsOperatorToken(NextType())) {
        const TokenTypes op = NextType();
        ++m_Next;
        if (AtEnd())
            throw std::invalid_argument("BooleanParser: Missing expression after operand!");
        // Parsed before the result is combined, because && and || may skip their right side and
        // its tokens must be consumed either way.
        const bool operand = ParseBoolean();
        result = op == TokenTypes::AND ? (result && operand) : (result || operand);
    }
    --m_Depth;
    return result;
}

bool Parser::ParseBoolean()
{
    if (AtEnd())
        throw std::invalid_argument("BooleanLogicParser: empty expression!");
    switch (NextType()) {
    case TokenTypes::TRUE:
    case TokenTypes::FALSE: {
        const bool value = NextType() == TokenTypes::TRUE;
        ++m_Next;
        return value;
    }
    case TokenTypes::OpenParenthesis: {
        ++m_Next;
        // Parse stops at the matching ")" because it is no operator, and leaves it for the check
        // below.
        const bool value = Parse();
        if (AtEnd() || NextType() != TokenTypes::ClosedParenthesis)
            throw std::invalid_argument("BooleanParser: Expecting closing parenthesis!");
        ++m_Next;
        return value;
    }
    case TokenTypes::ClosedParenthesis: throw std::invalid_argument("BooleanParser: Unexpected closing parenthesis!");
    // "false and !false or true" becomes false and (!false or true), which is false.
    default: return Parse(); // in practice "!" in mid-chain: takes in the rest of the chain
    }
}

// ---- diagnostics ----

void Parser::PrintTokenVector(const std::vector<Token>& tokens)
{
    std::cout << "TokenVector:" << std::endl;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        std::cout << i << ": " << tokens[i].toString() << std::endl;
}

void Parser::PrintTokenList(const std::list<Token>& tokens)
{
    std::cout << "TokenList Size " << tokens.size() << ":" << std::endl;
    std::size_t i = 0;
    for (const Token& token : tokens)
        std::cout << i++ << ": " << token.toString() << std::endl;
}

} // namespace Velkor::BooleanLogicParser
