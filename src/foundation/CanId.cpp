/*
 * Range-checks and prints CAN identifiers; printing ignores validity, so 2048 still gives 0x800
 * and -1 gives -1.
 */
#include "foundation/CanId.h"

#include <cstdio>

namespace Velkor::Hardware {

bool CanId::IsValid() const
{
    return m_Id >= 0 && m_Id < 2048;
}

std::string CanId::to_string() const
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, m_Id >= 0 ? "0x%02X" : "%d", m_Id);
    return buffer;
}

} // namespace Velkor::Hardware
