#include "master/PendingCommandSlot.h"

namespace Velkor {

void PendingCommandSlot::Set(int code, int integer, float number)
{
    const std::lock_guard lock(m_Mutex);
    m_Command = {code, integer, number};
}

PendingCommand PendingCommandSlot::Take()
{
    const std::lock_guard lock(m_Mutex);
    const PendingCommand taken = m_Command;
    m_Command.code = 0;
    return taken;
}

} // namespace Velkor
