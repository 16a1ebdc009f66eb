#pragma once

#include <chrono>
#include <cstddef>

namespace Velkor::Hardware {

// The operating-system calls of the SocketCAN link, so that the link runs
// the same on the board (RawCanSocketBackend) and in tests (a socket pair).
// Every call reports a failure as the negated error number and never throws.
//
// Threads: Open, Bind and Close come from the link's connect and stop paths,
// WaitReadable and Read from its receive thread, Write from any sending thread.
class CanSocketBackend {
public:
    CanSocketBackend() = default;
    CanSocketBackend(const CanSocketBackend&) = delete;
    CanSocketBackend& operator=(const CanSocketBackend&) = delete;
    virtual ~CanSocketBackend();

    // A new raw CAN socket: its descriptor, or -errno.
    virtual int Open() = 0;
    // Binds the socket to the network interface of that name: 0, or -errno
    // (-ENODEV when no interface has that name).
    virtual int Bind(int socket, const char* interfaceName) = 0;
    // Waits until the socket is readable, at most timeoutMs: 1 readable,
    // 0 timed out, or -errno.
    virtual int WaitReadable(int socket, int timeoutMs) = 0;
    // One frame into buffer: the bytes read, or -errno.
    virtual long Read(int socket, void* buffer, std::size_t size) = 0;
    // Read, with the steady-clock time at which the frame came on the bus in
    // `arrived` (however late the read): by default the time after Read
    // returned, for a backend that cannot tell better.
    virtual long ReadStamped(int socket, void* buffer, std::size_t size,
                             std::chrono::steady_clock::time_point& arrived);
    // Whether a frame waits unread on the socket. Any thread; never blocks.
    // By default WaitReadable with no wait.
    virtual bool Pending(int socket);
    // When the oldest frame that waits unread on the socket came into it
    // (steady clock), left where it is: 1 with `came` set, 0 when none
    // waits, -1 when one waits but the backend cannot tell when it came (by
    // default: Pending, never the time). Any thread; never blocks,
    // allocates nothing.
    virtual int OldestUnread(int socket, std::chrono::steady_clock::time_point& came);
    // One frame in one call that never blocks: the bytes written, or -errno
    // (-EAGAIN or -ENOBUFS while the transmit queue is full).
    virtual long Write(int socket, const void* buffer, std::size_t size) = 0;
    virtual void Close(int socket) = 0;
};

} // namespace Velkor::Hardware
