/*
 * Branches a program by being stepped twice per pass: the first visit evaluates the condition and
 * leads into a block, the second comes back from that block and leads on. m_FirstCall is all that
 * tells the two visits apart, so each exit must leave it right for the next visit.
 */
#include "programs/CommandIf.h"

#include <exception>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"

namespace Velkor::Programs {

CommandIf::CommandIf() : Command(Logic) { m_CommandName = "CommandIf"; }

void CommandIf::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* condition = element->Attribute("Condition");
        if (condition == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandIf, incomplete arguments");
            return;
        }
        m_Condition = condition;
        m_Valid = true;
        if (!quiet)
            Log::instance()->addInternal(Logging::INFO, "   Nr. %d: If Condition %s", nr, m_Condition);
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read If command: %s", e.what());
    }
}

int32_t CommandIf::Interpolate(int, float, DataTypes::RobotState* state)
{
    if (m_FirstCall) {
        m_FirstCall = false;
        const std::optional<bool> holds = TryEvaluateCondition(m_Condition, state);
        if (!holds) {
            // Without this, the next step would count as a return from the block and skip both
            // branches undecided.
            m_FirstCall = true; // not decided yet: the If is asked again
            return -1;
        }
        // With successors 7, 3, 5 a true condition answers 3 and a false one 5; the second visit
        // answers 7.
        return *holds ? m_Successor[1] : m_Successor[2];
    }
    m_FirstCall = true;
    return m_Successor[0];
}

std::string CommandIf::ToString() const
{
    return StringUtils::FormatBounded(1024, "Command IF - Pre: %d - Succ: %d %d %d", m_Predecessor, m_Successor[0],
                                      m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
