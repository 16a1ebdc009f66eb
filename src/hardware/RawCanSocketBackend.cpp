#include "hardware/RawCanSocketBackend.h"

#include <cerrno>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velkor::Hardware {

int RawCanSocketBackend::Open()
{
    const int socket = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    return socket >= 0 ? socket : -errno;
}

int RawCanSocketBackend::Bind(int socket, const char* interfaceName)
{
    errno = 0;
    const unsigned index = ::if_nametoindex(interfaceName);
    // Index 0 would bind to every CAN interface of the board.
    if (index == 0)
        return errno != 0 ? -errno : -ENODEV;
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -errno;
    return 0;
}

int RawCanSocketBackend::WaitReadable(int socket, int timeoutMs)
{
    pollfd entry{socket, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0)
        return -errno;
    return ready > 0 ? 1 : 0;
}

long RawCanSocketBackend::Read(int socket, void* buffer, std::size_t size)
{
    const ssize_t bytes = ::read(socket, buffer, size);
    return bytes >= 0 ? static_cast<long>(bytes) : -errno;
}

long RawCanSocketBackend::Write(int socket, const void* buffer, std::size_t size)
{
    const ssize_t bytes = ::send(socket, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return bytes >= 0 ? static_cast<long>(bytes) : -errno;
}

void RawCanSocketBackend::Close(int socket)
{
    ::close(socket);
}

} // namespace Velkor::Hardware
