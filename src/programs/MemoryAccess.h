#pragma once

#include <string>
#include <string_view>

#include "foundation/RobotState.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

// Checks shared by the commands' variable operations and the condition
// parser. who begins the log line ("Memory", "Memory SetElement", ...).

// What the control cycle copies out of a stored variable. Kept by the command
// and refilled, so its texts keep their room between steps.
struct VariableCopy {
    VariableType type = VariableType::NONE;
    double value = 0.0;
    DataTypes::RobotState position;
};

// Copies the type, number and position of the variable name (any spelling)
// into out, only trying the memory's lock: FOUND, MISSING or BUSY (out
// unchanged). Allocates nothing while out's texts have room for the stored
// ones. Control cycle.
ProgramMemory::ReadResult TryReadVariable(ProgramMemory& memory, std::string_view name, VariableCopy& out);

// Unless the variable has the type: logs "<who>: Variable <name> is not a
// number variable!" (or "position") at ERROR and throws std::invalid_argument
// "GetFromMemory: wrong var type".
void RequireVariableType(const MemoryPosition& variable, VariableType type, std::string_view who,
                         std::string_view name);
// The same check on a type read out of the store.
void RequireVariableType(VariableType actual, VariableType type, std::string_view who, std::string_view name);

// The value of one element of a position record: "x", "y", "z" the pose's
// translation, "a", "b", "c" the angles, "a1" to "a6" joint slots 0 to 5,
// "e1" to "e3" slots 6 to 8, compared after lower-casing. Any other element
// logs "<who>: wrong element access: <lower-cased element>" at ERROR and throws
// std::invalid_argument "GetFromMemory: wrong element access".
float& PositionElement(DataTypes::RobotState& position, std::string_view element, std::string_view who);
// The same, read only. Allocates nothing for element names of the short-string size.
float PositionElement(const DataTypes::RobotState& position, std::string_view element, std::string_view who);

} // namespace Velkor::Programs
