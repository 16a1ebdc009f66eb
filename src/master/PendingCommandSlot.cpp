/*
 * Guards a single command with a mutex; nothing is queued, so a later Set overwrites an unread
 * one.
 */
#include "master/PendingCommandSlot.h"

namespace Velkor {

void PendingCommandSlot::Set(int code, int integer, float number)
{
    const std::lock_guard lock(m_Mutex);
    m_Command = {code, integer, number};
}

void PendingCommandSlot::SetCode(int code)
{
    const std::lock_guard lock(m_Mutex);
    m_Command.code = code;
}

int PendingCommandSlot::Integer() const
{
    const std::lock_guard lock(m_Mutex);
    return m_Command.integer;
}

void PendingCommandSlot::SetInteger(int integer)
{
    const std::lock_guard lock(m_Mutex);
    m_Command.integer = integer;
}

PendingCommand PendingCommandSlot::Take()
{
    const std::lock_guard lock(m_Mutex);
    // Copied before the code is cleared; a second Take returns code 0 with the old arguments.
    const PendingCommand taken = m_Command;
    m_Command.code = 0;
    return taken;
}

} // namespace Velkor
