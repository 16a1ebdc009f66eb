/*
 * Decides at the head of a repeated block whether its body runs again, either by counting passes
 * or by testing a condition. ReadXML selects the mode and its one parameter. Each call of
 * Interpolate makes one decision and answers with a successor index, or with -1 when it must be
 * asked again. The first-call flag and the count live on between calls, and Leave resets both so
 * that an enclosing loop can run this one anew.
 */
#include "programs/CommandLoop.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"

namespace Velkor::Programs {

CommandLoop::CommandLoop() : Command(Logic) { m_CommandName = "CommandLoop"; }

void CommandLoop::ReadXML(tinyxml2::XMLElement* element, bool)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        // A missing number reads as 0 and is used for log lines alone.
        const int32_t nr = QueryInt(*element, "Nr", 0);
        const char* mode = element->Attribute("Mode");
        const char* condition = element->Attribute("Condition");
        if (mode == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandLoop, incomplete arguments");
            return;
        }
        const std::string modeText = mode;
        if (modeText == "Count") {
            m_Mode = COUNT;
            // The default of -1 makes a missing attribute fail the same check as a negative one. 0
            // is valid and skips the body altogether.
            const int32_t times = QueryInt(*element, "Times", -1);
            if (times < 0) {
                m_Valid = false;
                Log::instance()->addInternal(Logging::ERROR, "   Nr. %d: ERROR Loop counting: %d iterations", nr,
                                             times);
                return;
            }
            m_Times = times;
            Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Loop counting: %d iterations", nr, m_Times);
            m_Valid = true;
        } else if (modeText == "DIn") {
            if (condition == nullptr) {
                m_Valid = false;
                Log::addError("Could not read CommandLoop, incomplete arguments");
                return;
            }
            m_Mode = CONDITIONAL;
            m_Condition = condition;
            Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Loop conditional: %s", nr, m_Condition);
            m_Valid = true;
        } else {
            m_Valid = false;
            Log::instance()->addInternal(Logging::ERROR, "   Nr. %d: ERROR unknown loop mode: %s", nr, modeText);
        }
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(Logging::ERROR, "Could not read Loop command: %s", e.what());
    }
}

int32_t CommandLoop::Interpolate(int, float, DataTypes::RobotState* state)
{
    // Cleared before the condition is evaluated, so a step that ends undecided does not start the
    // count over when it is repeated.
    if (m_FirstCall) {
        m_FirstCall = false;
        m_Count = 0;
    }
    if (m_Mode == CONDITIONAL) {
        const std::optional<bool> holds = TryEvaluateCondition(m_Condition, state);
        if (!holds)
            return -1; // not decided yet (program memory busy): asked again
        // A condition that holds ends the loop; it is not a "while" test. If it holds on arrival,
        // the body never runs.
        if (*holds)
            return Leave();
        // A loop waiting for an input may pass for days: the count only
        // steers the counting loop, so it stops at the maximum.
        if (m_Count < std::numeric_limits<int32_t>::max())
            ++m_Count;
        return m_Successor[1];
    }
    // The test comes before the increment. With m_Times = 2 the calls answer [1], [1] and then
    // [0], with the count at 1, 2 and back to 0.
    if (m_Count < m_Times) {
        ++m_Count;
        return m_Successor[1];
    }
    return Leave();
}

int32_t CommandLoop::Leave()
{
    // Without this a second execution would find the old count at its limit and leave at once.
    m_FirstCall = true;
    m_Count = 0;
    return m_Successor[0];
}

std::string CommandLoop::ToString() const
{
    if (m_Mode == CONDITIONAL)
        return StringUtils::FormatBounded(1024, "Command Loop condition %s - Pre: %d - Succ: %d %d %d",
                                          m_Condition.c_str(), m_Predecessor, m_Successor[0], m_Successor[1],
                                          m_Successor[2]);
    return StringUtils::FormatBounded(1024, "Command Loop counting to %d - Pre: %d - Succ: %d %d %d", m_Times,
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
