/*
 * Turns three position variables and two counts into a named grid definition in the program
 * memory, where it can be looked up by name later. A step copies the corners, forms the definition
 * as corner A plus the differences to B and C, and writes it with a single call. No progress is
 * kept between steps, so a step that meets a busy memory is repeated from the first corner.
 */
#include "programs/CommandMatrixDefinition.h"

#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "programs/IPO.h"
#include "programs/MatrixDefinition.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

namespace {

// Packs the three angles into a vector so that corners can be subtracted in one expression; the
// difference is not wrapped, so 170 to -170 gives -340.
DataTypes::Vector3 Angles(const DataTypes::RobotState& position)
{
    return {position.angleA, position.angleB, position.angleC};
}

} // namespace

CommandMatrixDefinition::CommandMatrixDefinition() : Command(Logic) {}

void CommandMatrixDefinition::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const tinyxml2::XMLElement& e = *element;
        const int32_t nr = ReadInt(e, "Nr");
        m_CntX = ReadInt(e, "CntX");
        m_CntY = ReadInt(e, "CntY");
        m_Name = ReadString(e, "Name");
        m_VarPointA = ReadString(e, "VarPointA");
        m_VarPointB = ReadString(e, "VarPointB");
        m_VarPointC = ReadString(e, "VarPointC");
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: MatrixDefinition: %s [%i,%i] A: %s, B: %s, C: %s", nr,
                                     m_Name, m_CntX, m_CntY, m_VarPointA, m_VarPointB, m_VarPointC);
        // Set last, so m_Valid becomes true only if reading and logging raised no exception. The
        // members are filled one by one above, so after a failure some may already hold new
        // values.
        m_Valid = true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Error: Could not read MatrixDefinition: %s", e.what());
    }
}

int32_t CommandMatrixDefinition::Interpolate(int, float, DataTypes::RobotState*)
{
    constexpr int32_t NOT_DONE = -1;
    ProgramMemory& memory = RequireMemory();
    const std::string* names[3] = {&m_VarPointA, &m_VarPointB, &m_VarPointC};
    for (std::size_t corner = 0; corner < 3; ++corner) {
        const ProgramMemory::ReadResult read = TryReadVariable(memory, *names[corner], m_Corners[corner]);
        // Leaving here is harmless to the stored grid, because the only write is the last
        // statement; the next step overwrites the corners already copied.
        if (read == ProgramMemory::ReadResult::BUSY)
            return NOT_DONE;
        if (read == ProgramMemory::ReadResult::MISSING)
            throw ProgramMemory::VariableNotDefined(*names[corner]);
    }
    const DataTypes::RobotState& a = m_Corners[0].position;
    const DataTypes::RobotState& b = m_Corners[1].position;
    const DataTypes::RobotState& c = m_Corners[2].position;
    MatrixDefinition& definition = m_Definition;
    // The whole record of A is kept, not just its translation and angles, while B and C enter only
    // as differences from A.
    definition.pointA = a;
    definition.vectorAB = b.pose.GetTranslation() - a.pose.GetTranslation();
    definition.vectorAC = c.pose.GetTranslation() - a.pose.GetTranslation();
    definition.anglesAB = Angles(b) - Angles(a);
    definition.anglesAC = Angles(c) - Angles(a);
    definition.SetCounts(m_CntX, m_CntY);
    // Grids of the logic program outlive the motion programs' variables.
    const bool keep = m_Ipo != nullptr && m_Ipo->m_Type == IPO::LOGIC;
    // A refused write answers -1 like a busy read, and the next step reads the corners again, so
    // the grid is built from their values at that time.
    return memory.TrySetMatrixDefinition(m_Name, definition, keep) ? m_Successor[0] : NOT_DONE;
}

std::string CommandMatrixDefinition::ToString() const
{
    return StringUtils::FormatBounded(
        1024, "Command MatrixDefinition %s [%i,%i] A: %s, B: %s, C: %s - Pre: %d - Succ: %d %d %d", m_Name.c_str(),
        m_CntX, m_CntY, m_VarPointA.c_str(), m_VarPointB.c_str(), m_VarPointC.c_str(), m_Predecessor,
        m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
