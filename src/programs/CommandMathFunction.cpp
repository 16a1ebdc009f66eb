/*
 * Applies one arithmetic operation to a program variable and stores the result back in its first
 * operand. That operand may be a number variable, a whole position or one component such as
 * "pos.x"; the second may also be a literal number. Interpolate picks the path from the kind of
 * the first operand, SecondScalar settles what the second one is, and Operation or CalculateVector
 * does the arithmetic. Variables are worked on in the member copies m_First, m_Second and
 * m_Result, and memory changes only in the final store. A busy memory at any point answers -1, and
 * the next step repeats everything from the first read.
 */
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
#include "programs/MemoryAccess.h"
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
    // No characters used means no number at all. Text after a number is ignored, so "12.5mm" reads
    // as 12.5.
    if (end == begin)
        return false;
    value = number;
    return true;
}

// A literal such as "2.5" also contains a dot, so code handling the second operand must try
// ReadNumber before it trusts this answer.
bool IsComponent(const std::string& operand) { return operand.find('.') != std::string::npos; }

} // namespace

// The variable name and element of a component operand: its first two pieces
// between dots, as SplitString gives them. One without both ends the step
// before anything is read.
CommandMathFunction::Component CommandMathFunction::RequireComponentParts(std::string_view operand)
{
    // The pieces are views into operand and own nothing, so the operand string must outlive the
    // returned Component. Empty pieces are skipped and anything after the second is ignored:
    // "pos.x.y" gives "pos" and "x", while ".pos" has just one piece and throws.
    std::string_view pieces[2];
    std::size_t found = 0;
    std::size_t start = 0;
    while (start < operand.size() && found < 2) {
        const std::size_t end = operand.find_first_of(COMPONENT_DELIMITER, start);
        const std::size_t stop = end == std::string_view::npos ? operand.size() : end;
        if (stop > start)
            pieces[found++] = operand.substr(start, stop - start);
        start = stop + 1;
    }
    // A string_view need not end in a null character, hence the explicit length for the format.
    if (found < 2)
        throw std::invalid_argument(StringUtils::FormatBounded(
            512, "MathOperator: operand \"%.*s\" needs a variable name and a component",
            static_cast<int>(operand.size()), operand.data()));
    return {pieces[0], pieces[1]};
}

namespace {

// The fifteen values of a position: translation, angles, nine target joints.
template <typename F>
void ForEachValue(DataTypes::RobotState& result, const DataTypes::RobotState& other, F&& apply)
{
    // Translation sits in column 3 of the matrix and is flagged true, so that callers can treat it
    // differently. The rotation entries of the matrix are left alone; orientation changes through
    // the three angles only.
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

// Each character of delimiters separates on its own, and empty pieces are dropped: "a..b" split at
// "." gives "a" and "b", and an empty text gives no pieces.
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
        // Lower case is what the comparisons in Operation and CalculateVector expect. The function
        // name is not checked here, so an unknown one loads as valid and throws when the command
        // runs.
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

// Plain float arithmetic without a check for zero: dividing by 0 gives infinity or not-a-number,
// and so does not throw. "set" ignores the first value. The remainder takes the sign of the first
// value, so -7 modulus 3 is -1.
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
    // Starting from a copy keeps all the fields of the first position that ForEachValue does not
    // visit. Two positions can be added, subtracted or set; the other known operations have no
    // meaning value by value and throw.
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
    // Translation is calculated in float with this rounded factor, angles and joints in double
    // with the original one and then limited to the float range. Merging the two paths can change
    // the last digits of stored results.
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

CommandMathFunction::Scalar CommandMathFunction::SecondScalar(float& value, bool& secondFound)
{
    // Tries a literal first, then a variable of the full name, then a component. NO covers both a
    // missing variable and a whole position; secondFound separates the two, and for a position
    // m_Second holds the record the caller needs.
    secondFound = false;
    if (ReadNumber(m_SecondOperand, value))
        return Scalar::YES;
    ProgramMemory& memory = RequireMemory();
    const ProgramMemory::ReadResult whole = TryReadVariable(memory, m_SecondOperand, m_Second);
    if (whole == ProgramMemory::ReadResult::BUSY)
        return Scalar::BUSY;
    secondFound = whole == ProgramMemory::ReadResult::FOUND;
    if (secondFound && m_Second.type == VariableType::NUMBER) {
        value = SaturateToFloat(m_Second.value);
        return Scalar::YES;
    }
    if (!IsComponent(m_SecondOperand))
        return Scalar::NO;
    const Component part = RequireComponentParts(m_SecondOperand);
    if (!ReadComponent(part, m_Second, value))
        return Scalar::BUSY;
    secondFound = false; // m_Second now holds the component's variable
    return Scalar::YES;
}

bool CommandMathFunction::ReadComponent(const Component& part, VariableCopy& copy, float& value)
{
    // Returning false means busy and nothing else; a missing variable or a wrong type throws. On
    // success copy holds the whole variable, which Interpolate relies on when it writes back a
    // single changed element.
    const ProgramMemory::ReadResult read = TryReadVariable(RequireMemory(), part.name, copy);
    if (read == ProgramMemory::ReadResult::BUSY)
        return false;
    if (read == ProgramMemory::ReadResult::MISSING)
        VariableNotFound(part.name);
    RequireVariableType(copy.type, VariableType::POSITION, "Memory", part.name);
    value = PositionElement(copy.position, part.element, "Memory");
    return true;
}

// Each read and the write only try the memory's lock: a busy memory ends the
// step with nothing stored, and the whole operation is done on a later step.
int32_t CommandMathFunction::Interpolate(int, float, DataTypes::RobotState*)
{
    constexpr int32_t NOT_DONE = -1;
    const std::string& first = m_FirstOperand;
    const std::string& second = m_SecondOperand;
    float number = 0.0f;
    const bool firstIsComponent = IsComponent(first);
    Component firstPart;
    if (firstIsComponent)
        firstPart = RequireComponentParts(first);
    // Called for its exception alone, so that a malformed second operand is reported before memory
    // is touched. A literal with a decimal point is let through.
    if (IsComponent(second) && !ReadNumber(second, number))
        RequireComponentParts(second);

    ProgramMemory& memory = RequireMemory();
    bool secondFound = false;
    if (firstIsComponent) {
        float firstValue = 0.0f;
        if (!ReadComponent(firstPart, m_First, firstValue))
            return NOT_DONE;
        float secondValue = 0.0f;
        const Scalar scalar = SecondScalar(secondValue, secondFound);
        if (scalar == Scalar::BUSY)
            return NOT_DONE;
        if (scalar == Scalar::NO)
            throw std::invalid_argument("Invalid second operand, must be scalar");
        // Changes the copy, not the memory. If x is 10, the operation adds 1 and the store finds
        // the memory busy, the next step reads 10 again and stores 11, so nothing is applied
        // twice.
        PositionElement(m_First.position, firstPart.element, "Memory SetElement") =
            Operation(firstValue, secondValue);
        // The variable as read, with the one element changed.
        return TryStorePosition(firstPart.name, m_First.position, StoreContentType::BOTH, m_First.value)
                   ? m_Successor[0]
                   : NOT_DONE;
    }

    const ProgramMemory::ReadResult firstRead = TryReadVariable(memory, first, m_First);
    if (firstRead == ProgramMemory::ReadResult::BUSY)
        return NOT_DONE;
    const bool firstFound = firstRead == ProgramMemory::ReadResult::FOUND;
    // A number takes only a scalar partner; a whole position or an undefined variable as second
    // operand throws here.
    if (firstFound && m_First.type == VariableType::NUMBER) {
        const float firstValue = SaturateToFloat(m_First.value);
        float secondValue = 0.0f;
        const Scalar scalar = SecondScalar(secondValue, secondFound);
        if (scalar == Scalar::BUSY)
            return NOT_DONE;
        if (scalar == Scalar::NO)
            throw std::invalid_argument("Invalid second operand, must be scalar");
        const float result = Operation(firstValue, secondValue);
        return TryStoreNumber(first, static_cast<double>(result)) ? m_Successor[0] : NOT_DONE;
    }

    float factor = 0.0f;
    const Scalar scalar = SecondScalar(factor, secondFound);
    if (scalar == Scalar::BUSY)
        return NOT_DONE;
    // No operation creates its first operand: even "set" needs the variable to exist. This is
    // tested after the second operand is read, so a busy memory there postpones the error to a
    // later step.
    if (!firstFound)
        throw ProgramMemory::VariableNotDefined(first);
    // The kind of the second operand selects the overload and with it the allowed operations: a
    // scalar can multiply, divide or take the modulus of a position, but adding or setting one
    // throws.
    if (scalar == Scalar::YES) {
        m_Result = CalculateVector(m_First.position, static_cast<double>(factor));
    } else {
        if (!secondFound)
            throw ProgramMemory::VariableNotDefined(second);
        m_Result = CalculateVector(m_First.position, m_Second.position);
    }
    return TryStorePosition(first, m_Result, StoreContentType::BOTH) ? m_Successor[0] : NOT_DONE;
}

std::string CommandMathFunction::ToString() const
{
    // The format takes C strings, hence c_str(); very long operands are cut to the bound.
    return StringUtils::FormatBounded(1024, "Command Math %s FirstOp: %s SecondOp: %s - Pre: %d - Succ: %d %d %d",
                                      m_Function.c_str(), m_FirstOperand.c_str(), m_SecondOperand.c_str(),
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
