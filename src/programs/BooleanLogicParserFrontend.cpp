/*
 * Keeps one parsed condition beside its text and evaluates it on request, against a robot state
 * that is checked for null before the parser runs.
 */
#include "programs/BooleanLogicParserFrontend.h"

#include <stdexcept>

namespace Velkor::BooleanLogicParser {

void BooleanLogicParserFrontend::SetExpression(const std::string& expression)
{
    m_Expression = expression;
    m_Parser.SetExpression(expression);
}

namespace {

const DataTypes::RobotState& RequireState(const DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("BooleanParser: no robot state to evaluate against");
    return *state;
}

} // namespace

bool BooleanLogicParserFrontend::GetCurrentResult(Programs::ProgramMemory* memory, DataTypes::RobotState* state)
{
    return m_Parser.Evaluate(memory, RequireState(state));
}

std::optional<bool> BooleanLogicParserFrontend::TryGetCurrentResult(Programs::ProgramMemory* memory,
                                                                    DataTypes::RobotState* state)
{
    // A null state throws even while the memory's mutex is held, as the argument is checked before
    // the call.
    return m_Parser.TryEvaluate(memory, RequireState(state));
}

} // namespace Velkor::BooleanLogicParser
