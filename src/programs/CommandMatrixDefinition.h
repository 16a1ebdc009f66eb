#pragma once

#include <string>

#include "programs/Command.h"
#include "programs/MatrixDefinition.h"
#include "programs/MemoryAccess.h"

namespace Velkor::Programs {

// Stores a grid of positions under a name in the program memory: element
// "MatrixDefinition". Logic kind, empty command name, combinable. The grid
// is spanned by three position variables read when the command is stepped:
// A the first cell, B the last of the first row, C the first of the last row.
// A grid defined by the logic interpreter survives the memory's clearing of
// program variables; others (and one stepped without m_Ipo) do not. A grid of
// the same name, in any case, is replaced.
//
// Cycle thread; a step copies three variables and stores one definition.
class CommandMatrixDefinition : public Command {
public:
    CommandMatrixDefinition();

    // Attributes "Nr", "CntX", "CntY" (integers), "Name", "VarPointA",
    // "VarPointB", "VarPointC", all mandatory. Logs its line whatever quiet
    // says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Defines the grid and answers successor [0]; a missing corner throws the
    // memory's ProgramMemory::VariableNotDefined and stores nothing. Cycle
    // thread: the reads and the write only try the memory's lock; while
    // another thread holds it the step answers -1, nothing stored, and
    // defines the grid on a later step. A grid defined before allocates nothing.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command MatrixDefinition %s [%i,%i] A: %s, B: %s, C: %s - Pre: %d -
    // Succ: %d %d %d", cut at 1023 characters.
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_Name = "MyMatrix";
    std::string m_VarPointA = "myPosVar1";
    std::string m_VarPointB = "myPosVar2";
    std::string m_VarPointC = "myPosVar3";
    int m_CntX = 0;
    int m_CntY = 0;

private:
    // The corners as read and the definition, refilled each step.
    VariableCopy m_Corners[3];
    MatrixDefinition m_Definition;
};

} // namespace Velkor::Programs
