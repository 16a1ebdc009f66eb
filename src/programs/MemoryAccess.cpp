/*
 * Copies program variables out of the store, checks their kind and finds an element of a position
 * by its text name. TryReadVariable does its copying inside the store's read callback, so the type
 * check and the element lookup can then work on the copy without the lock. Both of these log at
 * ERROR before they throw, and the overloads of each share one body.
 */
#include "programs/MemoryAccess.h"

#include <stdexcept>

#include "foundation/Log.h"
#include "programs/ToLowerCase.h"

namespace Velkor::Programs {

ProgramMemory::ReadResult TryReadVariable(ProgramMemory& memory, std::string_view name, VariableCopy& out)
{
    // The reference is used only inside the callback, so nothing that points into the store is
    // kept once the read returns.
    return memory.ReadVariable(name, false, [&out](const MemoryPosition& variable) {
        out.type = variable.type;
        out.value = variable.value;
        out.position = variable.position;
    });
}

void RequireVariableType(const MemoryPosition& variable, VariableType type, std::string_view who, std::string_view name)
{
    RequireVariableType(variable.type, type, who, name);
}

void RequireVariableType(VariableType actual, VariableType type, std::string_view who, std::string_view name)
{
    if (actual == type)
        return;
    Log::instance()->addInternal(Logging::ERROR, "%s: Variable %s is not a %s variable!", who, name,
                                 type == VariableType::NUMBER ? "number" : "position");
    throw std::invalid_argument("GetFromMemory: wrong var type");
}

float& PositionElement(DataTypes::RobotState& position, std::string_view element, std::string_view who)
{
    const std::string lower = ToLowerCase(element);
    if (lower == "x")
        return position.pose(0, 3);
    if (lower == "y")
        return position.pose(1, 3);
    if (lower == "z")
        return position.pose(2, 3);
    if (lower == "a")
        return position.angleA;
    if (lower == "b")
        return position.angleB;
    if (lower == "c")
        return position.angleC;
    if (lower.size() == 2 && (lower[0] == 'a' || lower[0] == 'e')) {
        // "e2" gives first 6, count 3 and n 2, so slot 7. "a7" has n 7 above count 6 and "ab" has
        // n 50, so both drop to the error below.
        const int first = lower[0] == 'a' ? 0 : 6;
        const int count = lower[0] == 'a' ? 6 : 3;
        const int n = lower[1] - '0';
        if (n >= 1 && n <= count)
            return position.jointsSetPoint[static_cast<std::size_t>(first + n - 1)];
    }
    Log::instance()->addInternal(Logging::ERROR, "%s: wrong element access: %s", who, lower);
    throw std::invalid_argument("GetFromMemory: wrong element access");
}

float PositionElement(const DataTypes::RobotState& position, std::string_view element, std::string_view who)
{
    // Only reads through the reference.
    return PositionElement(const_cast<DataTypes::RobotState&>(position), element, who);
}

} // namespace Velkor::Programs
