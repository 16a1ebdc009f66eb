#pragma once

#include <array>
#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"
#include "programs/MemoryPosition.h"

namespace Velkor::Programs {

// A loop over the cells of a grid of positions: element "Matrix" with the
// loader's marker "MatrixEnd". Logic kind, name "CommandMatrix", combinable.
// Corner A is cell (0, 0), B the last cell of the first row, C the first cell
// of the last row; the block runs once per cell, columns fastest. Before each
// pass the cell goes into the target variable and its column and row (from 0)
// into the two counter variables (each created when missing).
//
// Successors (set by the loader): [0] the command after "MatrixEnd", [1] the
// first command of the block (the Matrix itself when it is empty); the
// block's last command returns to the Matrix.
//
// Cycle thread; each visit stores three variables and throws for a missing
// corner. Every read and write only tries the memory's lock: while another
// thread holds it the step answers -1 and goes on where it stopped on a later
// step (the corners, then each of the cell's variables not stored yet).
// With the variables stored before, a visit allocates nothing.
class CommandMatrix : public Command {
public:
    CommandMatrix();

    // Attributes "Nr", "CntX", "CntY" (integers) and the variable names
    // "VarPointA", "VarPointB", "VarPointC", "VarTargetPos", "VarCntX",
    // "VarCntY"; all but "Nr" mandatory. Logs its line whatever quiet says.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Entered: reads the corners. Then one cell per visit, answering [1]; after
    // the last cell (or with CntY 0 or less at once) re-arms and answers [0].
    // A count of 0 or less in x gives column 0 only; a count of 1 the values
    // of A in that direction.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command Matrix [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s,
    // cntY: %s - Pre: %d - Succ: %d %d %d", cut at 1023 characters.
    std::string ToString() const override;

    // The variable (of any kind: a number variable gives its default
    // position); a missing one logs INFO and throws std::invalid_argument
    // "CommandMatrix: Variable '<name>' is not defined.".
    MemoryPosition GetMemory(const std::string& name);
    // Stores a position as given (content BOTH) or a number, creating the
    // variable when missing.
    void StoreMemory(const std::string& name, const DataTypes::RobotState& position);
    void StoreMemory(const std::string& name, double value);

    // ---- members, in this order ----
    DataTypes::RobotState m_PointA;
    DataTypes::RobotState m_PointB;
    DataTypes::RobotState m_PointC;
    std::array<float, 3> m_DirX{};      // translation B - A (mm)
    std::array<float, 3> m_DirY{};      // translation C - A (mm)
    std::array<float, 3> m_AngleDirX{}; // A, B, C of B minus those of A (degrees)
    std::array<float, 3> m_AngleDirY{}; // A, B, C of C minus those of A (degrees)
    std::string m_VarPointA = "myPosVar1";
    std::string m_VarPointB = "myPosVar2";
    std::string m_VarPointC = "myPosVar3";
    std::string m_VarTargetPos = "myTargetPos";
    std::string m_VarCntX = "myCounterX";
    std::string m_VarCntY = "myCounterY";
    std::array<double, 9> m_JointDirX{}; // target joints of B minus those of A
    std::array<double, 9> m_JointDirY{}; // target joints of C minus those of A
    double m_StepX = 0.0;
    double m_StepY = 0.0;
    int m_IndexX = 0; // column of the next cell
    int m_IndexY = 0; // row of the next cell
    int m_CntX = 0;
    int m_CntY = 0;

private:
    // Reads the corners and computes the differences and steps; false, with
    // nothing changed, while the memory is busy.
    bool Enter();
    // The corner variable copied into m_Corner; false while the memory is busy.
    bool ReadCorner(const std::string& name);
    // Fills cell with the record of cell (m_IndexX, m_IndexY): a copy of state
    // with the cell's translation, angles and target joints.
    void Cell(const DataTypes::RobotState& state, DataTypes::RobotState& cell) const;

    VariableCopy m_Corner;       // the corner being read
    DataTypes::RobotState m_CellRecord; // the cell being stored
    int m_Stored = 0;            // of the cell's three variables
};

} // namespace Velkor::Programs
