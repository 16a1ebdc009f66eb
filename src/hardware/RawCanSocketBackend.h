#pragma once

#include "hardware/CanSocketBackend.h"

namespace Velkor::Hardware {

// The socket calls of the board: a raw CAN socket (PF_CAN, SOCK_RAW, CAN_RAW)
// with the kernel's defaults (every standard frame, no error frames, classic
// frames, own frames not echoed), each received frame stamped by the kernel
// as it came in (SO_TIMESTAMPNS). The network interface, its bit rate and
// transmit queue are set up outside the controller.
class RawCanSocketBackend : public CanSocketBackend {
public:
    int Open() override;
    int Bind(int socket, const char* interfaceName) override;
    int WaitReadable(int socket, int timeoutMs) override;
    long Read(int socket, void* buffer, std::size_t size) override;
    // The kernel's receive stamp, taken to the steady clock by its age now; a
    // frame without one is stamped when it was read.
    long ReadStamped(int socket, void* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point& arrived) override;
    // The kernel's receive stamp of the oldest frame on the socket, peeked
    // at (the frame stays for the reader); -1 for a frame without one.
    int OldestUnread(int socket, std::chrono::steady_clock::time_point& came) override;
    long Write(int socket, const void* buffer, std::size_t size) override;
    void Close(int socket) override;

private:
    // recvmsg with `flags`, the frame stamped as ReadStamped says; `stamped`
    // tells whether the kernel gave a stamp.
    static long ReceiveStamped(int socket, void* buffer, std::size_t size, int flags,
                               std::chrono::steady_clock::time_point& arrived, bool& stamped);
};

} // namespace Velkor::Hardware
