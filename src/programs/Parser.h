#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RobotState.h"
#include "programs/Tokens.h"

namespace Velkor::Programs {
class ProgramMemory;
} // namespace Velkor::Programs

namespace Velkor::BooleanLogicParser {

// Tokenizer, syntax check and evaluator of one condition expression:
// "true", "false", numbers, number variables, position elements ("p1.z"),
// digital inputs ("DIn1" .. "DIn64"), global signals ("GSig1" .. "GSig100"),
// the comparisons = > < >= <=, "and", "or" (strictly left to right), "!" and
// parentheses; any letter case. Tokens after a complete expression are not
// examined.
//
// One thread at a time; every evaluation resolves variables and inputs
// afresh. Errors are exceptions (std::invalid_argument, std::runtime_error)
// with their texts; nesting deeper than MAX_DEPTH is a syntax error.
// SetExpression allocates; an evaluation allocates nothing but its errors.
class Parser {
public:
    static constexpr int MAX_DEPTH = 256;

    // Lower-cases and tokenizes the text and checks its syntax and
    // parentheses; returns the number of tokens.
    int32_t SetExpression(const std::string& text);
    // The value of the expression with the variables of memory (may be null
    // when none is named) and the inputs and signals of state.
    bool Evaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state);
    // The same for the control cycle: only tries the memory's mutex and
    // answers std::nullopt, nothing decided, while another thread holds it.
    std::optional<bool> TryEvaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state);

    // Diagnostics on standard output.
    static void PrintTokenVector(const std::vector<Token>& tokens);
    static void PrintTokenList(const std::list<Token>& tokens);

private:
    void Tokenize();
    // The word starting at position into a token; returns the position after it.
    std::size_t ParseKeyword(std::size_t position);
    void CheckSyntax() const;
    // With wait false: std::nullopt when the memory's mutex was taken.
    std::optional<bool> Evaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state, bool wait);
    // False (nothing decided) when wait is false and the memory was busy.
    bool EvaluateVariables(Programs::ProgramMemory* memory, const DataTypes::RobotState& state, bool wait);
    // The token standing for the variable name; false when busy as above.
    bool ResolveVariable(std::string_view name, const DataTypes::RobotState& state, bool wait, Token& resolved);
    void EvaluateComparisons();
    bool Parse();
    bool ParseBoolean();
    bool AtEnd() const { return m_Next >= m_ReducedTokens.size(); }
    TokenTypes NextType() const { return m_ReducedTokens[m_Next].type; }

    int32_t m_Depth = 0;
    std::string m_Expression;
    std::vector<Token> m_Tokens;
    // Both hold at most one token per token of the expression (reserved by
    // SetExpression); the parse reads m_ReducedTokens from m_Next on.
    std::vector<Token> m_ResolvedTokens;
    std::vector<Token> m_ReducedTokens;
    std::size_t m_Next = 0;
    // The position elements of the variable being resolved, copied out of the store.
    DataTypes::RobotState m_Position;
    Programs::ProgramMemory* m_Memory = nullptr;
};

} // namespace Velkor::BooleanLogicParser
