#pragma once

#include <cstdint>
#include <string>

namespace Velkor::BooleanLogicParser {

// Token kinds of a condition expression (32-bit).
enum class TokenTypes : std::int32_t {
    UNDEFINED = 0,         // never produced by the tokenizer
    TRUE = 1,              // "true"
    FALSE = 2,             // "false"
    NEGATION = 3,          // "!"
    AND = 4,               // "and"
    OR = 5,                // "or"
    OpenParenthesis = 6,   // "("
    ClosedParenthesis = 7, // ")"
    NUMBER = 8,            // a word without letters
    VARIABLE = 9,          // a word with a letter
    Equal = 10,            // "="
    Bigger = 11,           // ">"
    Smaller = 12,          // "<"
    BiggerEqual = 13,      // ">="
    SmallerEqual = 14,     // "<="
};

// Display name with a trailing blank ("TRUE ", "OpenParenthesis ", ...);
// "UNDEFINED " for a value outside the enumeration.
const char* TokenTypesToString(TokenTypes type);

// Equal to SmallerEqual.
bool IsComparaterToken(TokenTypes type);
// AND and OR.
bool IsOperatorToken(TokenTypes type);
// TRUE, FALSE and both parentheses.
bool IsBooleanValueToken(TokenTypes type);

class Token {
public:
    TokenTypes type = TokenTypes::UNDEFINED;
    std::string name = "na"; // the name of a VARIABLE
    float value = 0.0f;      // the number of a NUMBER

    Token() = default;
    explicit Token(TokenTypes type_) : type(type_) {}

    // "Token NUMBER   Value: 12.5", "Token VARIABLE   Name: x", "Token TRUE  ",
    // cut at 255 characters.
    std::string toString() const;
};

} // namespace Velkor::BooleanLogicParser
