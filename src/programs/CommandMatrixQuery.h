#pragma once

#include <string>

#include "programs/Command.h"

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
};

} // namespace Velkor::Programs
