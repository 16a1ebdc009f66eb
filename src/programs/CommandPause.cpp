/*
 * Acts once and moves on: the interpreter behind m_Ipo is paused and its path marked unavailable,
 * then the successor is returned in the same call. The robot state is never touched.
 */
#include "programs/CommandPause.h"

#include <exception>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "path/PathGenerator.h"
#include "programs/IPO.h"

namespace Velkor::Programs {

CommandPause::CommandPause() : Command(Logic)
{
    m_CommandName = "CommandPause";
    m_Combinable = false;
}

void CommandPause::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    // "Nr" serves the log line only; a null element counts as number 0 and still leaves the
    // command valid.
    const int32_t nr = element != nullptr ? QueryInt(*element, "Nr", 0) : 0;
    m_Valid = true;
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: Pause", nr);
}

int32_t CommandPause::Interpolate(int, float, DataTypes::RobotState*)
{
    // An interpreter that is not running gets neither the pause nor the path mark.
    if (m_Ipo != nullptr && m_Ipo->m_Running.load()) {
        m_Ipo->Pause(IPO::PROGRAM);
        if (m_Ipo->m_PathGenerator)
            m_Ipo->m_PathGenerator->SetPathUnavailable();
    }
    return m_Successor[0];
}

std::string CommandPause::ToString() const
{
    return StringUtils::FormatBounded(256, "Command Pause - Pre: %d - Succ: %d %d %d", m_Predecessor,
                                      m_Successor[0], m_Successor[1], m_Successor[2]);
}

} // namespace Velkor::Programs
