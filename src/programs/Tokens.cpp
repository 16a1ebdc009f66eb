/*
 * Classifies the tokens of a condition expression and renders them as text. The tests look only at
 * the token's kind, and toString puts the number or the name behind the kind's display name.
 */
#include "programs/Tokens.h"

#include "foundation/FormatBounded.h"

namespace Velkor::BooleanLogicParser {

const char* TokenTypesToString(TokenTypes type)
{
    // Each result is a string literal: it stays valid for the whole run and must not be freed.
    switch (type) {
    case TokenTypes::TRUE: return "TRUE ";
    case TokenTypes::FALSE: return "FALSE ";
    case TokenTypes::NEGATION: return "NEGATION ";
    case TokenTypes::AND: return "AND ";
    case TokenTypes::OR: return "OR ";
    case TokenTypes::OpenParenthesis: return "OpenParenthesis ";
    case TokenTypes::ClosedParenthesis: return "ClosedParenthesis ";
    case TokenTypes::NUMBER: return "NUMBER ";
    case TokenTypes::VARIABLE: return "VARIABLE ";
    case TokenTypes::Equal: return "Equal ";
    case TokenTypes::Bigger: return "Bigger ";
    case TokenTypes::Smaller: return "Smaller ";
    case TokenTypes::BiggerEqual: return "BiggerEqual ";
    case TokenTypes::SmallerEqual: return "SmallerEqual ";
    default: return "UNDEFINED ";
    }
}

// Relies on the comparison kinds standing together in the enumeration, 10 to 14; a kind inserted
// between them would count as a comparison too.
bool IsComparaterToken(TokenTypes type) { return type >= TokenTypes::Equal && type <= TokenTypes::SmallerEqual; }

bool IsOperatorToken(TokenTypes type) { return type == TokenTypes::AND || type == TokenTypes::OR; }

bool IsBooleanValueToken(TokenTypes type)
{
    return type == TokenTypes::TRUE || type == TokenTypes::FALSE || type == TokenTypes::OpenParenthesis ||
           type == TokenTypes::ClosedParenthesis;
}

std::string Token::toString() const
{
    // kind brings its own trailing blank, which with the two in the format makes three before
    // "Value:" or "Name:".
    const char* kind = TokenTypesToString(type);
    // One decimal is shown, so 12.34 reads 12.3.
    if (type == TokenTypes::NUMBER)
        return StringUtils::FormatBounded(256, "Token %s  Value: %.1f", kind, static_cast<double>(value));
    if (type == TokenTypes::VARIABLE)
        return StringUtils::FormatBounded(256, "Token %s  Name: %s", kind, name.c_str());
    return StringUtils::FormatBounded(256, "Token %s  ", kind);
}

} // namespace Velkor::BooleanLogicParser
