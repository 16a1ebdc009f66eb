// Dead-peer detection options on a connected loopback socket.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/TcpKeepAlive.h"
#include "support/LoopbackTcp.h"

namespace {

using VelkorTest::SocketOption;
using namespace std::chrono_literals;

TEST(TcpKeepAlive, SetsKeepAliveAndTheUserTimeOutOrSaysWhyNot)
{
    VelkorTest::LoopbackListener listener;
    VelkorTest::LoopbackClient client(listener.Port());
    const int served = listener.Accept();

    // The defaults find a peer that no longer answers within 30 s.
    ASSERT_EQ(Velkor::TcpKeepAlive::Apply(served), "");
    const VelkorTest::DeadPeerBounds bounds = VelkorTest::DeadPeerBoundsOf(served);
    EXPECT_GT(bounds.idle, 0s);
    EXPECT_LE(bounds.idle, 30s);
    EXPECT_GT(bounds.unacknowledged, 0ms);
    EXPECT_LE(bounds.unacknowledged, 30s);

    ASSERT_EQ(Velkor::TcpKeepAlive::Apply(served, {3s, 2s, 5, 1500ms}), "");
    EXPECT_EQ(SocketOption(served, IPPROTO_TCP, TCP_KEEPIDLE), 3);
    EXPECT_EQ(SocketOption(served, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(VelkorTest::DeadPeerBoundsOf(served).idle, 13s);
    EXPECT_EQ(VelkorTest::DeadPeerBoundsOf(served).unacknowledged, 1500ms);
    ::close(served);

    // Not a TCP socket: refused with the system's reason.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(Velkor::TcpKeepAlive::Apply(pipeEnds[0]), std::string("SO_KEEPALIVE: ") + std::strerror(ENOTSOCK));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
