/*
 * Issues the Linux raw CAN socket calls, returning failures to open, bind, wait, read or send as
 * negated errno values. It keeps no state: the caller holds the descriptor from Open, passes it to
 * the other calls and ends with Close. Open asks for kernel receive stamps before Bind attaches
 * the interface, so they cover the first frames too. ReadStamped and OldestUnread share
 * ReceiveStamped, one consuming the frame, the other only peeking at it.
 */
#include "hardware/RawCanSocketBackend.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Velkor::Hardware {

int RawCanSocketBackend::Open()
{
    const int socket = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (socket < 0)
        return -errno;
    // Without the kernel's stamps each frame is stamped when it is read.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return socket;
}

int RawCanSocketBackend::Bind(int socket, const char* interfaceName)
{
    // Cleared so that a zero index cannot be reported with an errno left over from an earlier
    // call.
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
    // poll also counts an entry that has only an error or hang-up condition, so 1 can mean that
    // the next read fails rather than that a frame waits.
    return ready > 0 ? 1 : 0;
}

long RawCanSocketBackend::Read(int socket, void* buffer, std::size_t size)
{
    const ssize_t bytes = ::read(socket, buffer, size);
    return bytes >= 0 ? static_cast<long>(bytes) : -errno;
}

long RawCanSocketBackend::ReadStamped(int socket, void* buffer, std::size_t size,
                                      std::chrono::steady_clock::time_point& arrived)
{
    bool stamped = false;
    return ReceiveStamped(socket, buffer, size, 0, arrived, stamped);
}

int RawCanSocketBackend::OldestUnread(int socket, std::chrono::steady_clock::time_point& came)
{
    can_frame frame{};
    bool stamped = false;
    // MSG_PEEK leaves the frame queued for the reader, and MSG_DONTWAIT makes an empty queue
    // return at once, which counts as 0 below.
    const long bytes = ReceiveStamped(socket, &frame, sizeof frame, MSG_PEEK | MSG_DONTWAIT, came, stamped);
    if (bytes == -EAGAIN || bytes == -EWOULDBLOCK)
        return 0;
    if (bytes < 0)
        return Pending(socket) ? -1 : 0;
    return stamped ? 1 : -1;
}

long RawCanSocketBackend::ReceiveStamped(int socket, void* buffer, std::size_t size, int flags,
                                         std::chrono::steady_clock::time_point& arrived, bool& stamped)
{
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t bytes = ::recvmsg(socket, &message, flags);
    const auto now = std::chrono::steady_clock::now();
    arrived = now;
    stamped = false;
    if (bytes < 0)
        return -errno;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        // The stamp is of the wall clock: its age now on the steady clock
        // (a wall clock set meanwhile gives no age, or none beyond a second).
        const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
        stamped = true;
        // Stamp 10 s + 999'999'000 ns and wall 11 s + 1'000 ns give 1 s - 999'998'000 ns = 2'000
        // ns, so arrived becomes now - 2 us. Outside the range arrived stays the read time, though
        // stamped is still true.
        if (age > std::chrono::nanoseconds::zero() && age < std::chrono::seconds(1))
            arrived = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    }
    return static_cast<long>(bytes);
}

long RawCanSocketBackend::Write(int socket, const void* buffer, std::size_t size)
{
    // A full send queue gives a negative result instead of blocking the caller.
    const ssize_t bytes = ::send(socket, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return bytes >= 0 ? static_cast<long>(bytes) : -errno;
}

void RawCanSocketBackend::Close(int socket)
{
    ::close(socket);
}

} // namespace Velkor::Hardware
