#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"

namespace DataTypes {
class RobotState;
} // namespace DataTypes

namespace Velkor::Programs {

// The pieces of text between the characters of delimiters, in order; never
// an empty piece (delimiters at either end and runs of them give none).
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);

// One arithmetic step on program variables: element "MathOperator". Logic
// kind, name "CommandMathFunction", combinable; done in one step.
//
// The first operand names a number variable, a position variable or one
// component of a position ("p1.x": x, y, z, a, b, c, a1..a6, e1..e3) and
// receives the result. The second operand is read in this order: a number
// (any text whose beginning reads as a float: "5", "-2.5", "inf", "10mm"), a
// number variable, a component, a whole position. A position takes "add",
// "subtract" and "set" with a position (its fifteen values: translation,
// A, B, C, nine target joints) and "multiply", "divide" and "modulus" with a
// number; everything else of the position record, its rotation matrix among
// it, stays. Division by zero stores infinity or NaN.
//
// Cycle thread; every failure throws before anything is stored. The step
// reads and writes in separate memory operations, each only trying the
// memory's lock: while another thread holds it the step answers -1 with
// nothing stored and the operation is done whole on a later step. It never
// creates a variable, and with its variables stored it allocates nothing.
class CommandMathFunction : public Command {
public:
    CommandMathFunction();

    // Attributes "Nr", "Function", "FirstOperand", "SecondOperand" (the last
    // three mandatory, stored lower-cased). Logs its line whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Performs the operation and answers successor [0].
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Math %s FirstOp: %s SecondOp: %s - Pre: %d - Succ: %d %d %d",
    // cut at 1023 characters.
    std::string ToString() const override;

    // The scalar operation in single precision; std::invalid_argument
    // "Unknown operation in MathOperator!" for another function.
    float Operation(float first, float second) const;
    // The fifteen values of first with those of second ("add", "subtract",
    // "set"); the rest of the record is first's.
    DataTypes::RobotState CalculateVector(const DataTypes::RobotState& first,
                                          const DataTypes::RobotState& second) const;
    // The fifteen values of first with factor ("multiply", "divide": the
    // translation in single precision, angles and joints in double; "modulus"
    // all in double).
    DataTypes::RobotState CalculateVector(const DataTypes::RobotState& first, double factor) const;

    // ---- members, in this order ----
    std::string m_Function;
    std::string m_FirstOperand;
    std::string m_SecondOperand;

private:
    // A component operand "name.element", viewing the operand's text.
    struct Component {
        std::string_view name;
        std::string_view element;
    };
    static Component RequireComponentParts(std::string_view operand);
    enum class Scalar { YES, NO, BUSY };
    // The scalar value of the second operand (number, number variable or
    // component, in this order); NO when it is none of them (secondFound: it
    // names a stored variable, copied into m_Second), BUSY while the memory is.
    Scalar SecondScalar(float& value, bool& secondFound);
    // The element of a component's position variable, copied into copy; false
    // while the memory is busy.
    bool ReadComponent(const Component& part, VariableCopy& copy, float& value);

    // Copies of the operands' variables and the position result, refilled each step.
    VariableCopy m_First;
    VariableCopy m_Second;
    DataTypes::RobotState m_Result;
};

} // namespace Velkor::Programs
