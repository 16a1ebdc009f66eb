#include "programs/CommandMathFunction.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "foundation/SaturateToFloat.h"
#include "foundation/StringUtils.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

namespace {

constexpr const char* COMPONENT_DELIMITER = ".";

// Whether the beginning of text reads as a float, as "%f" reads it; the value
// goes to value.
bool ReadNumber(const std::string& text, float& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const float number = std::strtof(begin, &end);
    if (end == begin)
        return false;
    value = number;
    return true;
}

bool IsComponent(const std::string& operand) { return operand.find('.') != std::string::npos; }

// A component operand without its variable name or its element ends the
// step before anything is read.
void RequireComponentParts(const std::string& operand)
{
    if (SplitString(operand, COMPONENT_DELIMITER).size() < 2)
        throw std::invalid_argument(StringUtils::FormatBounded(
            512, "MathOperator: operand \"%s\" needs a variable name and a component", operand.c_str()));
}

// The fifteen values of a position: translation, angles, nine target joints.
template <typename F>
void ForEachValue(DataTypes::RobotState& result, const DataTypes::RobotState& other, F&& apply)
{
    for (int row = 0; row < 3; ++row)
        apply(result.pose(row, 3), other.pose(row, 3), true);
    apply(result.angleA, other.angleA, false);
    apply(result.angleB, other.angleB, false);
    apply(result.angleC, other.angleC, false);
    for (std::size_t joint = 0; joint < result.jointsSetPoint.size(); ++joint)
        apply(result.jointsSetPoint[joint], other.jointsSetPoint[joint], false);
}

[[noreturn]] void InvalidOperation() { throw std::invalid_argument("Invalid operation in MathOperator"); }
[[noreturn]] void UnknownOperation() { throw std::invalid_argument("Unknown operation in MathOperator"); }

} // namespace

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of(delimiters, start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start)
            pieces.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return pieces;
}

CommandMathFunction::CommandMathFunction() : Command(Logic) { m_CommandName = "CommandMathFunction"; }

void CommandMathFunction::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* function = element->Attribute("Function");
        const char* first = element->Attribute("FirstOperand");
        const char* second = element->Attribute("SecondOperand");
        if (function == nullptr || first == nullptr || second == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandMathFunction, incomplete arguments");
            return;
        }
        m_Function = StringUtils::ToLower(function);
        m_FirstOperand = StringUtils::ToLower(first);
        m_SecondOperand = StringUtils::ToLower(second);
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Math %s FirstOp: %s SecondOp: %s", nr, m_Function,
                                     m_FirstOperand, m_SecondOperand);
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read Math command: %s", e.what());
    }
}

float CommandMathFunction::Operation(float first, float second) const
{
    if (m_Function == "add")
        return first + second;
    if (m_Function == "subtract")
        return first - second;
    if (m_Function == "set")
        return second;
    if (m_Function == "multiply")
        return first * second;
    if (m_Function == "divide")
        return first / second;
    if (m_Function == "modulus")
        return std::fmod(first, second);
    throw std::invalid_argument("Unknown operation in MathOperator!");
}

DataTypes::RobotState CommandMathFunction::CalculateVector(const DataTypes::RobotState& first,
                                                           const DataTypes::RobotState& second) const
{
    DataTypes::RobotState result = first;
    if (m_Function == "add")
        ForEachValue(result, second, [](float& value, float other, bool) { value += other; });
    else if (m_Function == "subtract")
        ForEachValue(result, second, [](float& value, float other, bool) { value -= other; });
    else if (m_Function == "set")
        ForEachValue(result, second, [](float& value, float other, bool) { value = other; });
    else if (m_Function == "multiply" || m_Function == "divide" || m_Function == "modulus")
        InvalidOperation();
    else
        UnknownOperation();
    return result;
}

DataTypes::RobotState CommandMathFunction::CalculateVector(const DataTypes::RobotState& first, double factor) const
{
    DataTypes::RobotState result = first;
    const float singleFactor = SaturateToFloat(factor);
    if (m_Function == "multiply")
        ForEachValue(result, first, [&](float& value, float, bool translation) {
            value = translation ? value * singleFactor : SaturateToFloat(static_cast<double>(value) * factor);
        });
    else if (m_Function == "divide")
        ForEachValue(result, first, [&](float& value, float, bool translation) {
            value = translation ? value / singleFactor : SaturateToFloat(static_cast<double>(value) / factor);
        });
    else if (m_Function == "modulus")
        ForEachValue(result, first, [&](float& value, float, bool) {
            value = SaturateToFloat(std::fmod(static_cast<double>(value), factor));
        });
    else if (m_Function == "add" || m_Function == "subtract" || m_Function == "set")
        InvalidOperation();
    else
        UnknownOperation();
    return result;
}

float CommandMathFunction::ReadComponent(const std::string& operand)
{
    const std::vector<std::string> pieces = SplitString(operand, COMPONENT_DELIMITER);
    return GetVariablePositionElement(pieces[0], pieces[1]);
}

bool CommandMathFunction::SecondScalar(float& value)
{
    if (ReadNumber(m_SecondOperand, value))
        return true;
    if (RequireMemory().GetVariableType(m_SecondOperand) == static_cast<int>(VariableType::NUMBER)) {
        value = GetVariableNumberValue(m_SecondOperand);
        return true;
    }
    if (IsComponent(m_SecondOperand)) {
        value = ReadComponent(m_SecondOperand);
        return true;
    }
    return false;
}

int32_t CommandMathFunction::Interpolate(int, float, DataTypes::RobotState*)
{
    const std::string& first = m_FirstOperand;
    const std::string& second = m_SecondOperand;
    float number = 0.0f;
    if (IsComponent(first))
        RequireComponentParts(first);
    if (IsComponent(second) && !ReadNumber(second, number))
        RequireComponentParts(second);

    ProgramMemory& memory = RequireMemory();
    const bool firstIsComponent = IsComponent(first);
    if (firstIsComponent || memory.GetVariableType(first) == static_cast<int>(VariableType::NUMBER)) {
        const float firstValue = firstIsComponent ? ReadComponent(first) : GetVariableNumberValue(first);
        float secondValue = 0.0f;
        if (!SecondScalar(secondValue))
            throw std::invalid_argument("Invalid second operand, must be scalar");
        const float result = Operation(firstValue, secondValue);
        if (firstIsComponent) {
            const std::vector<std::string> pieces = SplitString(first, COMPONENT_DELIMITER);
            SetVariablePositionElement(pieces[0], pieces[1], result);
        } else {
            memory.SetVariable(MemoryPosition(first, static_cast<double>(result), false), StoreContentType::NUMBER);
        }
        return m_Successor[0];
    }

    DataTypes::RobotState result;
    float factor = 0.0f;
    if (SecondScalar(factor)) {
        result = CalculateVector(memory.GetVariable(first).position, static_cast<double>(factor));
    } else {
        const DataTypes::RobotState firstPosition = memory.GetVariable(first).position;
        result = CalculateVector(firstPosition, memory.GetVariable(second).position);
    }
    memory.SetVariable(MemoryPosition(first, result, false), StoreContentType::BOTH);
    return m_Successor[0];
}

std::string CommandMathFunction::ToString() const
{
    return StringUtils::FormatBounded(1024, "Command Math %s FirstOp: %s SecondOp: %s - Pre: %d - Succ: %d %d %d",
                                      m_Function.c_str(), m_FirstOperand.c_str(), m_SecondOperand.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
