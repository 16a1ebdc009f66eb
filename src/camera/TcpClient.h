#pragma once

#include "camera/ITcpClient.h"

namespace Velkor {

// The IPv4 socket client of the network cameras. Connected exactly while it
// holds a descriptor. Connect is a plain blocking connect without a time-out
// of its own; the only time-out is DataAvailable's wait. After a failed
// Connect the descriptor stays open (IsConnected true) until Disconnect.
// Sends never raise the broken-pipe signal. Not thread-safe: one thread at a
// time.
class TcpClient : public ITcpClient {
public:
    TcpClient() = default;
    // Closes an open descriptor (INFO "TCP client: Disconnecting").
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    // Takes other's descriptor; other is left not connected.
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;

    bool IsConnected() const override { return m_Socket >= 0; }
    // A dotted address is used as it is, a name is resolved (IPv4). A port
    // outside 1 to 65535 fails at once (logged), without a descriptor.
    bool Connect(const std::string& host, int port) override;
    // Closes the connection when there is one; the flag has no effect.
    void Disconnect(bool flag) override;
    // Sends every byte, or fails (then disconnects).
    bool Send(const std::string& data) override;
    // Waits for readable data at most timeout; false on time-out or error.
    bool DataAvailable(const std::chrono::nanoseconds& timeout) override;
    int receive(void* buffer, unsigned int size, int flags) override;

private:
    int m_Socket = -1;
};

} // namespace Velkor
