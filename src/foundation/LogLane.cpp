/*
 * Ties a lane of the logger's queue to the lifetime of an object.
 */
#include "foundation/LogLane.h"

#include "foundation/Log.h"

namespace Velkor::Logging {

LogLane::LogLane(Log& log) : m_Queue(log.GetQueue())
{
    if (m_Queue)
        m_Lane = m_Queue->OpenLane();
}

LogLane::~LogLane()
{
    // m_Lane is set only through m_Queue, so this check covers both.
    if (m_Lane)
        m_Queue->CloseLane(m_Lane);
}

} // namespace Velkor::Logging
