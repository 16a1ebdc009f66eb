#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/MatrixDefinition.h"
#include "programs/MemoryAccess.h"

namespace Velkor::Programs {

// Selects one cell of a stored grid by a running index: element
// "MatrixQuery". Logic kind, empty command name, combinable. Index n (the
// number variable's value truncated toward zero) names column n mod cntX,
// row n div cntX; the cell goes into the target variable as a pose (the
// memory solves its joints) and its column and row into the counter
// variables, each created when missing.
//
// Cycle thread; every failure throws before anything is written.
class CommandMatrixQuery : public Command {
public:
    CommandMatrixQuery();

    // Attributes "Nr" (integer), "Name", "VarIndex", "VarTargetPos",
    // "VarCntX", "VarCntY", all mandatory. Logs its line whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes the cell and answers successor [0]. std::runtime_error for an
    // undefined grid or index variable and for an index outside the grid
    // (also a non-finite one, one beyond the int range and any index of a
    // grid with a count of 0 or less).
    //
    // The cell is built in a copy of state: translation and A, B, C of the
    // cell, the rotation rebuilt from them, the rest as handed in; state
    // itself is not changed.
    //
    // Cycle thread: every read and write only tries the memory's lock. While
    // another thread holds it the step answers -1 and goes on where it
    // stopped on a later step: the reads until the cell is built, then each
    // of the three variables not stored yet (the target, then the counters).
    // With the variables stored before it allocates nothing.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command MatrixQuery %s, Index: %s, Target: %s, cntX: %s, cntY: %s -
    // Pre: %d - Succ: %d %d %d", cut at 1023 characters.
    std::string ToString() const override;

    // ---- members, in this order ----
    std::string m_Name = "MyMatrix";
    std::string m_VarIndex = "Index";
    std::string m_VarTargetPos = "myTargetPos";
    std::string m_VarCntX = "myCounterX";
    std::string m_VarCntY = "myCounterY";

private:
    // Reads the grid and the index and builds the cell; false while the memory is busy.
    bool BuildCell(const DataTypes::RobotState* state);

    // Refilled each step: the grid and index as read, the cell and its column and row.
    MatrixDefinition m_Grid;
    VariableCopy m_Index;
    DataTypes::RobotState m_Cell;
    int m_CellX = 0;
    int m_CellY = 0;
    int m_Stored = 0; // of the cell's three variables, while m_FirstCall is false
};

} // namespace Velkor::Programs
