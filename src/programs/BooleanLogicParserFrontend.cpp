#include "programs/BooleanLogicParserFrontend.h"

#include <stdexcept>

namespace Velkor::BooleanLogicParser {

void BooleanLogicParserFrontend::SetExpression(const std::string& expression)
{
    m_Expression = expression;
    m_Parser.SetExpression(expression);
}

bool BooleanLogicParserFrontend::GetCurrentResult(Programs::ProgramMemory* memory, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("BooleanParser: no robot state to evaluate against");
    return m_Parser.Evaluate(memory, *state);
}

} // namespace Velkor::BooleanLogicParser
