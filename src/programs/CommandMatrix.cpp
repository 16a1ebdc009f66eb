/*
 * Runs a program block once per cell of a grid spanned by three corner variables, as a loop spread
 * over many cycle steps. Entering reads the corners and derives the differences and step factors;
 * that step and later visits each compute one cell from them, store it with its column and row,
 * and hand over to the block. The place in the loop is kept in members between steps: the
 * first-call flag, the column and row, and a counter of variables already stored. A busy memory
 * therefore only delays the loop and does not lose its place.
 */
#include "programs/CommandMatrix.h"

#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "programs/MatrixDefinition.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

namespace {

// An integer attribute that must be there and read as a whole number.
bool ReadCount(const tinyxml2::XMLElement& element, const char* name, int& count)
{
    return StringUtils::QueryIntegerAttribute(element, name, count) == StringUtils::IntegerRead::Read;
}

// Enter calls this twice with corner A as from, so both directions start at the same point. The
// angles are subtracted as they stand, without wrapping: 170 to -170 degrees gives -340.
void Differences(const DataTypes::RobotState& from, const DataTypes::RobotState& to, std::array<float, 3>& dir,
                 std::array<float, 3>& angleDir, std::array<double, 9>& jointDir)
{
    for (int row = 0; row < 3; ++row)
        dir[static_cast<std::size_t>(row)] = to.pose(row, 3) - from.pose(row, 3);
    angleDir = {to.angleA - from.angleA, to.angleB - from.angleB, to.angleC - from.angleC};
    // The cast comes before the subtraction, so the joint differences are formed and kept in
    // double, while translation and angles are kept as float.
    for (std::size_t joint = 0; joint < jointDir.size(); ++joint)
        jointDir[joint] = static_cast<double>(to.jointsSetPoint[joint]) - from.jointsSetPoint[joint];
}

} // namespace

CommandMatrix::CommandMatrix() : Command(Logic) { m_CommandName = "CommandMatrix"; }

void CommandMatrix::ReadXML(tinyxml2::XMLElement* element, bool)
{
    // The attributes go into locals first and reach the members only after both checks, so a
    // rejected element leaves the earlier names and counts in place and just clears m_Valid. A
    // std::exception ends in the catch below and does not reach the caller.
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* names[6] = {element->Attribute("VarPointA"),    element->Attribute("VarPointB"),
                                element->Attribute("VarPointC"),    element->Attribute("VarTargetPos"),
                                element->Attribute("VarCntX"),      element->Attribute("VarCntY")};
        int cntX = 0;
        int cntY = 0;
        // Counts are mandatory here: there is no sensible default grid.
        bool complete = ReadCount(*element, "CntX", cntX) && ReadCount(*element, "CntY", cntY);
        for (const char* name : names)
            complete = complete && name != nullptr;
        if (!complete) {
            m_Valid = false;
            Log::addError("Could not read CommandMatrix, incomplete arguments");
            return;
        }
        // Only the three names this command writes are checked; the corners are read and must
        // exist when the loop is entered. The null test above has to come first, because a null
        // pointer cannot be turned into text.
        if (!AllowsCreatedVariables("Matrix command", {names[3], names[4], names[5]})) {
            m_Valid = false;
            return;
        }
        m_CntX = cntX;
        m_CntY = cntY;
        m_VarPointA = names[0];
        m_VarPointB = names[1];
        m_VarPointC = names[2];
        m_VarTargetPos = names[3];
        m_VarCntX = names[4];
        m_VarCntY = names[5];
        Log::instance()->addInternal(Logging::INFO,
                                     "   Nr. %d: Matrix: [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s",
                                     nr, m_CntX, m_CntY, m_VarPointA, m_VarPointB, m_VarPointC, m_VarTargetPos,
                                     m_VarCntX, m_VarCntY);
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read Matrix command: %s", e.what());
    }
}

namespace {

[[noreturn]] void CornerNotDefined(const std::string& name)
{
    const std::string text = "CommandMatrix: Variable '" + name + "' is not defined.";
    Log::addInfo(text);
    throw std::invalid_argument(text);
}

} // namespace

MemoryPosition CommandMatrix::GetMemory(const std::string& name)
{
    ProgramMemory& memory = RequireMemory();
    if (!memory.HasVariable(name))
        CornerNotDefined(name);
    return memory.GetVariable(name);
}

// A missing corner throws, so false has one meaning, a busy memory, and the caller may simply try
// again.
bool CommandMatrix::ReadCorner(const std::string& name)
{
    const ProgramMemory::ReadResult read = TryReadVariable(RequireMemory(), name, m_Corner);
    if (read == ProgramMemory::ReadResult::MISSING)
        CornerNotDefined(name);
    return read == ProgramMemory::ReadResult::FOUND;
}

void CommandMatrix::StoreMemory(const std::string& name, const DataTypes::RobotState& position)
{
    RequireMemory().SetVariable(MemoryPosition(name, position, false), StoreContentType::BOTH);
}

void CommandMatrix::StoreMemory(const std::string& name, double value)
{
    RequireMemory().SetVariableSingle(name, value, true);
}

bool CommandMatrix::Enter()
{
    // A busy memory leaves the command unentered: the corners are read again.
    if (!ReadCorner(m_VarPointA))
        return false;
    // The corners share the one buffer m_Corner, so each must be copied out before the next read
    // overwrites it.
    m_PointA = m_Corner.position;
    if (!ReadCorner(m_VarPointB))
        return false;
    m_PointB = m_Corner.position;
    if (!ReadCorner(m_VarPointC))
        return false;
    m_PointC = m_Corner.position;
    // The indices are reset here because the end of the loop only sets m_FirstCall again and
    // leaves m_IndexY at its final value.
    m_IndexX = 0;
    m_IndexY = 0;
    m_Stored = 0;
    Differences(m_PointA, m_PointB, m_DirX, m_AngleDirX, m_JointDirX);
    Differences(m_PointA, m_PointC, m_DirY, m_AngleDirY, m_JointDirY);
    m_StepX = MatrixDefinition::FactorForCount(m_CntX);
    m_StepY = MatrixDefinition::FactorForCount(m_CntY);
    return true;
}

void CommandMatrix::Cell(const DataTypes::RobotState& state, DataTypes::RobotState& cell) const
{
    const int i = m_IndexX;
    const int j = m_IndexY;
    cell = state;
    for (int row = 0; row < 3; ++row) {
        const auto r = static_cast<std::size_t>(row);
        cell.pose(row, 3) = MatrixDefinition::CellTranslation(m_PointA.pose(row, 3), m_DirX[r], m_DirY[r], i, j,
                                                              m_StepX, m_StepY);
    }
    cell.angleA = MatrixDefinition::CellValue(m_PointA.angleA, m_AngleDirX[0], m_AngleDirY[0], i, j, m_StepX, m_StepY);
    cell.angleB = MatrixDefinition::CellValue(m_PointA.angleB, m_AngleDirX[1], m_AngleDirY[1], i, j, m_StepX, m_StepY);
    cell.angleC = MatrixDefinition::CellValue(m_PointA.angleC, m_AngleDirX[2], m_AngleDirY[2], i, j, m_StepX, m_StepY);
    for (std::size_t joint = 0; joint < cell.jointsSetPoint.size(); ++joint)
        cell.jointsSetPoint[joint] = MatrixDefinition::CellValue(m_PointA.jointsSetPoint[joint], m_JointDirX[joint],
                                                                 m_JointDirY[joint], i, j, m_StepX, m_StepY);
}

// A small state machine: enter, test for the end, store the cell, advance. With counts 2 and 2,
// four visits store (0,0), (1,0), (0,1) and (1,1) as column and row and answer [1]; the fifth
// finds row 2, stores nothing and answers [0].
int32_t CommandMatrix::Interpolate(int, float, DataTypes::RobotState* state)
{
    constexpr int32_t NOT_DONE = -1;
    // The flag is cleared only after Enter succeeds, so a busy memory or a thrown missing corner
    // leaves the command to be entered afresh.
    if (m_FirstCall) {
        if (!Enter())
            return NOT_DONE;
        m_FirstCall = false;
    }
    if (m_IndexY >= m_CntY) {
        m_FirstCall = true;
        return m_Successor[0];
    }
    ProgramMemory& memory = RequireMemory();
    // While the target is not stored, the cell is computed again on each attempt, from the state
    // handed to that step. Once it is stored, later steps leave it alone and go on with the
    // counters.
    if (m_Stored == 0) {
        static const DataTypes::RobotState NO_STATE;
        Cell(state != nullptr ? *state : NO_STATE, m_CellRecord);
        if (TryStorePosition(m_VarTargetPos, m_CellRecord, StoreContentType::BOTH))
            m_Stored = 1;
    }
    // These are separate tests, not an else chain, so one step can store all three variables when
    // the memory is free. After a failed try m_Stored keeps its value and the later tests are
    // skipped, which keeps the order target, column, row.
    if (m_Stored == 1 && memory.TrySetVariableSingle(m_VarCntX, static_cast<double>(m_IndexX), true))
        m_Stored = 2;
    if (m_Stored == 2 && memory.TrySetVariableSingle(m_VarCntY, static_cast<double>(m_IndexY), true))
        m_Stored = 3;
    if (m_Stored < 3)
        return NOT_DONE;
    m_Stored = 0;
    // With a count of 3 the column runs 0, 1, 2; the next increment reaches 3, so it returns to 0
    // and the row goes up by one.
    if (++m_IndexX >= m_CntX) {
        m_IndexX = 0;
        ++m_IndexY;
    }
    // The last cell also answers [1], so the block still runs for it; the end is noticed on the
    // following visit.
    return m_Successor[1];
}

std::string CommandMatrix::ToString() const
{
    return StringUtils::FormatBounded(
        1024, "Command Matrix [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d %d",
        m_CntX, m_CntY, m_VarPointA.c_str(), m_VarPointB.c_str(), m_VarPointC.c_str(), m_VarTargetPos.c_str(),
        m_VarCntX.c_str(), m_VarCntY.c_str(), m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
