/*
 * Looks up one cell of a named grid by a running index and writes its position, column and row
 * into three variables. The work has two phases: first the grid and index are read and the cell is
 * built in members, then the three values are stored one after another. The first-call flag
 * separates the phases and a counter marks the next value to store, so a busy memory lets a later
 * step resume. Once the last value is stored the command is armed again for its next visit.
 */
#include "programs/CommandMatrixQuery.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "foundation/SaturateToFloat.h"
#include "programs/MatrixDefinition.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

CommandMatrixQuery::CommandMatrixQuery() : Command(Logic) {}

void CommandMatrixQuery::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const tinyxml2::XMLElement& e = *element;
        const int32_t nr = ReadInt(e, "Nr");
        m_Name = ReadString(e, "Name");
        m_VarIndex = ReadString(e, "VarIndex");
        m_VarTargetPos = ReadString(e, "VarTargetPos");
        m_VarCntX = ReadString(e, "VarCntX");
        m_VarCntY = ReadString(e, "VarCntY");
        // The index variable is left out of this check because the command only reads it.
        if (!AllowsCreatedVariables("MatrixQuery", {m_VarTargetPos, m_VarCntX, m_VarCntY})) {
            m_Valid = false;
            return;
        }
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: MatrixQuery: %s, Index: %s, Target: %s, cntX: %s, cntY: %s",
                                     nr, m_Name, m_VarIndex, m_VarTargetPos, m_VarCntX, m_VarCntY);
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Error: Could not read MatrixQuery: %s", e.what());
    }
}

bool CommandMatrixQuery::BuildCell(const DataTypes::RobotState* state)
{
    ProgramMemory& memory = RequireMemory();
    // The callback copies the grid into m_Grid, so the range test and the cell computation below
    // work on one consistent copy.
    const ProgramMemory::ReadResult grid =
        memory.ReadMatrixDefinition(m_Name, false, [this](const MatrixDefinition& stored) { m_Grid = stored; });
    if (grid == ProgramMemory::ReadResult::BUSY)
        return false;
    if (grid == ProgramMemory::ReadResult::MISSING)
        throw std::runtime_error("Command MatrixQuery: Matrix " + m_Name + " is not defined");
    const ProgramMemory::ReadResult index = TryReadVariable(memory, m_VarIndex, m_Index);
    if (index == ProgramMemory::ReadResult::BUSY)
        return false;
    if (index == ProgramMemory::ReadResult::MISSING)
        throw std::runtime_error("Command MatrixQuery: Index variable " + m_VarIndex + " is not defined");
    RequireVariableType(m_Index.type, VariableType::NUMBER, "Memory", m_VarIndex);
    // The index passes through single precision, where whole numbers are all exact only up to
    // 16777216. The range test below is written as a negation because NaN fails both comparisons
    // and is thereby rejected before the cast to int.
    const float value = SaturateToFloat(m_Index.value);

    const auto outOfRange = [this](const std::string& detail) {
        return std::runtime_error("Command MatrixQuery : Index for matrix " + m_Name + " is out of range: " + detail);
    };
    // Both bounds are exact in double; a value between them truncates to an int.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        throw outOfRange(StringUtils::FormatBounded(64, "%g is not an index", static_cast<double>(value)));
    // The cast drops the fraction, so 2.9 selects cell 2 and -0.5 becomes 0 and is accepted.
    const int n = static_cast<int>(value);
    // The range before any division: a count of 0 or less holds no cell; the
    // product of the counts in 64 bits.
    const MatrixDefinition& g = m_Grid;
    // Counts of 65536 by 65536 give 4294967296, which a 32-bit int cannot hold. Each count is also
    // tested by itself, since two negative ones would give a positive product.
    const std::int64_t cells = static_cast<std::int64_t>(g.countX) * g.countY;
    if (n < 0 || g.countX <= 0 || g.countY <= 0 || n >= cells)
        throw outOfRange(n < cells ? StringUtils::FormatBounded(64, "%d < 0", n)
                                   : StringUtils::FormatBounded(64, "%d >= %dx%d", n, g.countX, g.countY));
    // With four columns, index 6 gives column 2 and row 1. The test above guarantees a divisor
    // greater than zero.
    m_CellX = n % g.countX;
    m_CellY = n / g.countX;

    static const DataTypes::RobotState NO_STATE;
    m_Cell = state != nullptr ? *state : NO_STATE;
    g.WriteCell(m_CellX, m_CellY, m_Cell);
    // Must follow WriteCell, since the rotation is rebuilt from the angles just written; before
    // it, the matrix would match the angles of state.
    m_Cell.UpdateMatrixFromABC();
    return true;
}

int32_t CommandMatrixQuery::Interpolate(int, float, DataTypes::RobotState* state)
{
    constexpr int32_t NOT_DONE = -1;
    if (m_FirstCall) {
        if (!BuildCell(state))
            return NOT_DONE;
        // Cleared only once the cell is complete. From here until the last store the cell stays
        // fixed, so a change of the index variable or the grid in between has no effect on this
        // pass.
        m_FirstCall = false;
        m_Stored = 0;
    }
    ProgramMemory& memory = RequireMemory();
    if (m_Stored == 0 && TryStorePosition(m_VarTargetPos, m_Cell, StoreContentType::CARTESIAN))
        m_Stored = 1;
    // Each store requires the one before it, so after a busy step the finished ones are not
    // repeated.
    if (m_Stored == 1 && memory.TrySetVariableSingle(m_VarCntX, m_CellX, true))
        m_Stored = 2;
    if (m_Stored == 2 && memory.TrySetVariableSingle(m_VarCntY, m_CellY, true))
        m_Stored = 3;
    if (m_Stored < 3)
        return NOT_DONE;
    // Arming again makes the next visit read the grid and the index anew.
    m_FirstCall = true;
    return m_Successor[0];
}

std::string CommandMatrixQuery::ToString() const
{
    return StringUtils::FormatBounded(
        1024, "Command MatrixQuery %s, Index: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d %d",
        m_Name.c_str(), m_VarIndex.c_str(), m_VarTargetPos.c_str(), m_VarCntX.c_str(), m_VarCntY.c_str(),
        m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
