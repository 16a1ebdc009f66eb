/*
 * Sets the keep-alive and user time-out options of a TCP socket, one integer option per setsockopt
 * call.
 */
#include "foundation/TcpKeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Velkor {

namespace {

bool SetOption(int socket, int level, int name, int value)
{
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

} // namespace

bool SetTcpKeepAlive(int socket, const TcpKeepAliveSettings& settings)
{
    // The chain ends at the first failure, so errno still belongs to that option. With the
    // defaults, a silent idle peer fails after 10 + 4 * 5 = 30 s.
    return SetOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           SetOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count())) &&
           SetOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count())) &&
           SetOption(socket, IPPROTO_TCP, TCP_KEEPCNT, settings.probes) &&
           SetOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(settings.userTimeout.count()));
}

} // namespace Velkor
