/*
 * Stops the interpreter behind m_Ipo and ends the own program in a single step, without touching
 * the robot state.
 */
#include "programs/CommandStop.h"

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "programs/IPO.h"

namespace Velkor::Programs {

CommandStop::CommandStop() : Command(Logic)
{
    m_CommandName = "CommandStop";
    m_Combinable = false;
}

void CommandStop::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    // A null element is logged as number 0 and does not make the command invalid.
    const int32_t nr = element != nullptr ? QueryInt(*element, "Nr", 0) : 0;
    m_Valid = true;
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Stop", nr);
}

int32_t CommandStop::Interpolate(int, float, DataTypes::RobotState*)
{
    // A null link or an interpreter already stopped skips the stop, but -2 is returned all the
    // same.
    if (m_Ipo != nullptr && m_Ipo->GetRunState() != IPO::STOPPED)
        m_Ipo->Stop(IPO::PROGRAM, "");
    return -2;
}

std::string CommandStop::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Stop - Pre: %d - Succ: %d %d %d", m_Predecessor, m_Successor[0],
                                      m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
