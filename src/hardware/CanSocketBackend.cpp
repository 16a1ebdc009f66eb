/*
 * Supplies the fallbacks for backends without receive timestamps: arrival is the clock just after
 * Read returns, and waiting frames are found by a zero-timeout wait whose errors count as none
 * waiting.
 */
#include "hardware/CanSocketBackend.h"

namespace Velkor::Hardware {

CanSocketBackend::~CanSocketBackend() = default;

long CanSocketBackend::ReadStamped(int socket, void* buffer, std::size_t size,
                                   std::chrono::steady_clock::time_point& arrived)
{
    const long bytes = Read(socket, buffer, size);
    arrived = std::chrono::steady_clock::now();
    return bytes;
}

bool CanSocketBackend::Pending(int socket)
{
    return WaitReadable(socket, 0) > 0;
}

int CanSocketBackend::OldestUnread(int socket, std::chrono::steady_clock::time_point&)
{
    return Pending(socket) ? -1 : 0;
}

} // namespace Velkor::Hardware
