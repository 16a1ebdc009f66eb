#pragma once

#include <memory>

#include "hardware/RawCanSocketBackend.h"

namespace Velkor::Hardware {

// The CAN link over a socket the process was started with instead of "can0":
// a descriptor named by VELKOR_CAN_SOCKET_FD that carries the kernel's
// 16-byte can_frame in each datagram (a SOCK_SEQPACKET socket pair), so that
// a harness can play the bus of the controller program as a whole, on a
// machine without CAN. Open takes a duplicate of the descriptor (each
// connection closes its own, each frame stamped by the kernel as it came
// in), Bind binds nothing; reading and writing are the raw socket's.
class InheritedCanSocketBackend : public RawCanSocketBackend {
public:
    static constexpr const char* ENVIRONMENT_VARIABLE = "VELKOR_CAN_SOCKET_FD";

    explicit InheritedCanSocketBackend(int descriptor) : m_Descriptor(descriptor) {}

    // The backend over the descriptor the environment names; null when it
    // names none that is open.
    static std::shared_ptr<CanSocketBackend> FromEnvironment();

    int Open() override;
    int Bind(int socket, const char* interfaceName) override;

private:
    int m_Descriptor;
};

} // namespace Velkor::Hardware
