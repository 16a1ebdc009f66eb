#include "foundation/TcpKeepAlive.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Velkor::TcpKeepAlive {

std::string Apply(int socket, const Bounds& bounds)
{
    struct Option {
        int level;
        int name;
        int value;
        const char* text;
    };
    const Option options[] = {
        { SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE" },
        { IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(bounds.idle.count()), "TCP_KEEPIDLE" },
        { IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(bounds.interval.count()), "TCP_KEEPINTVL" },
        { IPPROTO_TCP, TCP_KEEPCNT, bounds.probes, "TCP_KEEPCNT" },
        { IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(bounds.userTimeout.count()), "TCP_USER_TIMEOUT" },
    };
    for (const Option& option : options)
        if (::setsockopt(socket, option.level, option.name, &option.value, sizeof option.value) != 0)
            return std::string(option.text) + ": " + std::strerror(errno);
    return {};
}

} // namespace Velkor::TcpKeepAlive
