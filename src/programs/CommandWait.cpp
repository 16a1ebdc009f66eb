/*
 * Turns a Wait element into a millisecond limit or a condition text and then answers each cycle
 * with -1 until the wait is over. ReadXML picks the mode and Interpolate branches on it. Both
 * branches leave through Done, which re-arms the command so that a loop can visit it again. The
 * progress of the visit is kept in the command itself, so one object serves one visit at a time.
 */
#include "programs/CommandWait.h"

#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"

namespace Velkor::Programs {

namespace {

// Milliseconds of a "Seconds" attribute (missing: 0). The text is read as
// double so that a decimal such as 0.7 gives 700 ms, not 699.
long ReadDurationMs(const tinyxml2::XMLElement& element)
{
    double seconds = 0.0;
    const tinyxml2::XMLError error = element.QueryDoubleAttribute("Seconds", &seconds);
    if (error == tinyxml2::XML_NO_ATTRIBUTE)
        return 0;
    if (error != tinyxml2::XML_SUCCESS || !std::isfinite(seconds))
        throw XMLAttribParseException("Seconds");
    const double ms = std::trunc(seconds * 1000.0);
    // Both bounds are powers of two and exact in double.
    if (!(ms >= -0x1p63 && ms < 0x1p63))
        throw std::out_of_range("CommandWait: waiting time out of range");
    // The range check has to come first, because converting a double that does not fit into a long
    // is undefined behaviour.
    return static_cast<long>(ms);
}

} // namespace

CommandWait::CommandWait() : Command(Logic)
{
    m_CommandName = "CommandWait";
    // IPO::LogicLoop goes on within the same cycle after a combinable command. A wait that answers
    // -1 stays current, so it would be called repeatedly and add cycleMs several times per cycle.
    m_Combinable = false;
}

CommandWait::CommandWait(int durationMs) : CommandWait() { m_DurationMs = durationMs; }

void CommandWait::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element == nullptr)
            throw std::invalid_argument("CommandWait: no element");
        const tinyxml2::XMLElement& e = *element;
        const int32_t nr = QueryInt(e, "Nr", 0);
        const std::string type = QueryString(e, "Type", "");
        const char* condition = e.Attribute("Condition");
        if (type == "Time") {
            m_Mode = TIME;
            m_DurationMs = ReadDurationMs(e);
            if (!quiet)
                Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Wait %ld ms", nr, m_DurationMs);
            m_Valid = true;
        } else if (type == "Conditional" && condition != nullptr) {
            m_Mode = CONDITIONAL;
            m_Condition = condition;
            if (!quiet)
                Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Wait conditional: %s", nr, m_Condition);
            m_Valid = true;
        } else {
            m_Valid = false;
            Log::addError("Could not read CommandWait, incomplete arguments");
        }
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPO: Could not read wait command");
    }
}

int32_t CommandWait::Interpolate(int cycleMs, float, DataTypes::RobotState* state)
{
    if (m_FirstCall) {
        m_FirstCall = false;
        m_ElapsedMs = 0;
    }
    if (m_Mode == TIME) {
        m_ElapsedMs += cycleMs;
        // The comparison is strict: a wait of 20 ms with a 10 ms cycle reaches 10, 20 and 30, so
        // the third call ends it.
        return m_ElapsedMs > m_DurationMs ? Done() : -1;
    }
    // Not decided yet (program memory busy) counts as still waiting.
    if (TryEvaluateCondition(m_Condition, state).value_or(false))
        return Done();
    m_ElapsedMs += cycleMs;
    return -1;
}

int32_t CommandWait::Done()
{
    m_FirstCall = true;
    m_ElapsedMs = 0;
    return m_Successor[0];
}

std::string CommandWait::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Wait duration: %ld ms - Pre: %d - Succ: %d %d %d", m_DurationMs,
                                      m_Predecessor, m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
