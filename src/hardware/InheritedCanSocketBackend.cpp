/*
 * Builds a CAN backend on a descriptor the process already holds: FromEnvironment validates the
 * number and stores it, and Open then hands out duplicates, so the stored descriptor stays usable
 * for later connections.
 */
#include "hardware/InheritedCanSocketBackend.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>

#include "foundation/ParseInteger.h"

namespace Velkor::Hardware {

std::shared_ptr<CanSocketBackend> InheritedCanSocketBackend::FromEnvironment()
{
    const char* text = std::getenv(ENVIRONMENT_VARIABLE);
    if (text == nullptr)
        return nullptr;
    const std::optional<int> descriptor = StringUtils::ParseInteger<int>(text);
    // F_GETFD fails on a descriptor that is not open, so a stale number gives null here.
    if (!descriptor || *descriptor < 0 || ::fcntl(*descriptor, F_GETFD) < 0)
        return nullptr;
    return std::make_shared<InheritedCanSocketBackend>(*descriptor);
}

int InheritedCanSocketBackend::Open()
{
    const int socket = ::fcntl(m_Descriptor, F_DUPFD_CLOEXEC, 0);
    if (socket < 0)
        return -errno;
    // Stamped as the board's socket stamps its frames: when each came in.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return socket;
}

int InheritedCanSocketBackend::Bind(int, const char*)
{
    return 0;
}

} // namespace Velkor::Hardware
