#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "programs/Tokens.h"

namespace DataTypes {
class RobotState;
} // namespace DataTypes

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
class Parser {
public:
    static constexpr int MAX_DEPTH = 256;

    // Lower-cases and tokenizes the text and checks its syntax and
    // parentheses; returns the number of tokens.
    int32_t SetExpression(const std::string& text);
    // The value of the expression with the variables of memory (may be null
    // when none is named) and the inputs and signals of state.
    bool Evaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state);

    // Diagnostics on standard output.
    static void PrintTokenVector(const std::vector<Token>& tokens);
    static void PrintTokenList(const std::list<Token>& tokens);

private:
    void Tokenize();
    // The word starting at position into a token; returns the position after it.
    std::size_t ParseKeyword(std::size_t position);
    void CheckSyntax() const;
    void EvaluateVariables(Programs::ProgramMemory* memory, const DataTypes::RobotState& state);
    Token ResolveVariable(const std::string& name, const DataTypes::RobotState& state);
    void EvaluateComparisons();
    bool Parse();
    bool ParseBoolean();

    int32_t m_Depth = 0;
    std::string m_Expression;
    std::vector<Token> m_Tokens;
    std::list<Token> m_ResolvedTokens;
    std::list<Token> m_ReducedTokens;
    Programs::ProgramMemory* m_Memory = nullptr;
};

} // namespace Velkor::BooleanLogicParser
