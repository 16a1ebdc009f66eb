#pragma once

#include <optional>
#include <string>

#include "programs/Parser.h"

namespace Velkor::BooleanLogicParser {

// What commands use to test a condition: one expression, parsed once, any
// number of evaluations (each resolves variables, inputs and signals afresh).
// Errors as Parser's; one thread at a time. SetExpression allocates, an
// evaluation does not.
class BooleanLogicParserFrontend {
public:
    // Throws the syntax errors.
    void SetExpression(const std::string& expression);
    // The condition's value now. memory may be null when the expression names
    // no variable; state must not be null (std::invalid_argument).
    bool GetCurrentResult(Programs::ProgramMemory* memory, DataTypes::RobotState* state);
    // The same for the control cycle: std::nullopt, nothing decided, while
    // another thread holds the memory's mutex.
    std::optional<bool> TryGetCurrentResult(Programs::ProgramMemory* memory, DataTypes::RobotState* state);

    const std::string& GetExpression() const { return m_Expression; }

private:
    std::string m_Expression; // as passed
    Parser m_Parser;
};

} // namespace Velkor::BooleanLogicParser
