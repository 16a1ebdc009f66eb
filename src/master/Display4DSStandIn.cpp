/*
 * Implements a display without hardware: update and SetValues do nothing, and jog values and
 * commands pass through the two slots alone.
 */
#include "master/Display4DSStandIn.h"

#include "foundation/Log.h"

namespace Velkor {

void Display4DSStandIn::Connect(const std::string& port)
{
    Log::addInfo("Display 4DS: Connecting..");
    Log::instance()->addInternal(Logging::INFO, "Display 4DS: no front-panel display driven in this build (port %s)",
                                 port);
    m_jogValues.Reset();
    // The result is dropped: this just clears a command posted before Connect.
    m_command.Take();
}

void Display4DSStandIn::update() {}

void Display4DSStandIn::SetValues(const DataTypes::RobotState&) {}

PendingCommand Display4DSStandIn::GetCommand() { return m_command.Take(); }

void Display4DSStandIn::ResetJogValues() { m_jogValues.Reset(); }

} // namespace Velkor
