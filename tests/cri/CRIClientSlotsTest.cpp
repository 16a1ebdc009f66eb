// Clients that hold a place without using it: a client whose machine vanished
// and clients that ask for downloads and never take the data. Real listener
// on 127.0.0.1 (the vanished machine in a network namespace of its own).

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIDownloadQueue.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/StateSingleton.h"
#include "foundation/TcpKeepAlive.h"
#include "master/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/NetworkNamespace.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
using Velkor::CRIServerManager;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;

class CRIClientSlotsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StateSingleton::m_Instance.ResetForTest();
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        manager.SetStopWhenUnused(false);
        manager.Init(master, {}, {}, 0, false);
    }

    void TearDown() override
    {
        clients.clear();
        EXPECT_TRUE(manager.Stop(30s));
        manager.SetDeadPeerBounds({});
        manager.SetDownloadStallLimit(Velkor::CRIDownloadQueue::STALL_LIMIT);
        StateSingleton::m_Instance.ResetForTest();
    }

    void Start()
    {
        manager.Start();
        ASSERT_TRUE(WaitUntil([this] { return manager.IsListening(); }));
    }

    // Connects a client and waits until its connection is listed and runs.
    LoopbackClient& Connect(int receiveBuffer = 0)
    {
        const std::size_t before = manager.GetInstances().size();
        clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort(), receiveBuffer));
        EXPECT_TRUE(WaitUntil([&] {
            const auto connections = manager.GetInstances();
            return connections.size() == before + 1 && connections.back()->IsRunning();
        }));
        return *clients.back();
    }

    CRIServerManager& manager = CRIServerManager::Instance();
    std::shared_ptr<Velkor::RobotMaster> master;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
};

int SocketOption(int socket, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0) << std::strerror(errno);
    return value;
}

// Brings the namespace's loopback interface up or down: down, nothing sent
// on it arrives, as when the peer's machine is gone.
void SetLoopbackUp(bool up)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(probe, SIOCGIFFLAGS, &request), 0);
    if (up)
        request.ifr_flags |= IFF_UP;
    else
        request.ifr_flags &= ~IFF_UP;
    ASSERT_EQ(::ioctl(probe, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
    ::close(probe);
}

TEST_F(CRIClientSlotsTest, AClientWhoseMachineVanishedLosesItsPlaceAndTheActiveRole)
{
    const Velkor::TcpKeepAlive::Bounds defaults;
    EXPECT_LE(defaults.idle + defaults.interval * defaults.probes, 30s);
    EXPECT_LE(defaults.userTimeout, 30s);
    if (!InOwnNetworkNamespace()) {
        if (IsSkipped())
            GTEST_SKIP() << "no network namespace of the test's own: no link of the client's machine to pull";
        return; // the body ran in a process of its own, whose result is this test's
    }

    const Velkor::TcpKeepAlive::Bounds quick { 1s, 1s, 2, 1500ms };
    manager.SetDeadPeerBounds(quick);
    Start();
    Connect();
    std::shared_ptr<Velkor::CRIServer> vanishing = manager.GetInstances().front();
    ASSERT_TRUE(vanishing->IsActive());
    const int socket = vanishing->GetSocket();
    struct Case {
        int level;
        int name;
        int value;
    };
    for (const Case& c : { Case { SOL_SOCKET, SO_KEEPALIVE, 1 }, Case { IPPROTO_TCP, TCP_KEEPIDLE, 1 },
                           Case { IPPROTO_TCP, TCP_KEEPINTVL, 1 }, Case { IPPROTO_TCP, TCP_KEEPCNT, 2 },
                           Case { IPPROTO_TCP, TCP_USER_TIMEOUT, 1500 } })
        EXPECT_EQ(SocketOption(socket, c.level, c.name), c.value) << "option " << c.name;
    vanishing.reset();

    // Nothing reaches the client any more, and nothing comes back. With no
    // publication running the connection is idle: only the keep-alive
    // probes, left unanswered, end it.
    SetLoopbackUp(false);
    EXPECT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }, 60s));
    SetLoopbackUp(true);

    // The place and the active role are free for the next client.
    Connect();
    ASSERT_EQ(manager.GetInstances().size(), 1u);
    EXPECT_TRUE(manager.GetInstances().front()->IsActive());
}

TEST_F(CRIClientSlotsTest, DownloadsOfClientsThatTakeNoDataEndAndFreeTheirPlaces)
{
    TempDir root;
    // Far more than a socket holds, even Base64-encoded.
    root.Write("Data/big.bin", std::string(24u << 20, 'b'));
    root.Write("Data/small.txt", "one line\n");
    StateSingleton::m_Instance.m_RootPath = root.Path();
    // Downloads of earlier tests end with their connections.
    ASSERT_TRUE(WaitUntil([] { return Velkor::CRIDownloadQueue::InFlightOverall() == 0; }));
    manager.SetDownloadStallLimit(500ms);
    Start();
    LogCapture log;

    // Two clients with small receive buffers ask for eight downloads each
    // (every place of the controller) and never read.
    for (int client = 0; client < 2; ++client) {
        LoopbackClient& stalled = Connect(4096);
        std::string frames;
        for (int i = 0; i < 8; ++i)
            frames += "CRISTART " + std::to_string(10 + i) + " CMD DownloadFile 1 big.bin CRIEND";
        ASSERT_TRUE(stalled.Send(frames));
    }

    // Each stalled download ends its connection with a line naming the file
    // and the client, and every place is free again.
    const std::string file = (root.Path() / "Data/big.bin").string();
    std::vector<LogCapture::Entry> entries;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (LogCapture::Entry& entry : log.Take())
                entries.push_back(std::move(entry));
            int stalls = 0;
            for (const LogCapture::Entry& entry : entries)
                stalls += entry.level == ERROR
                    && entry.text.starts_with("CRI-Server: Download of '" + file + "' stopped: client 127.0.0.1:")
                    && entry.text.ends_with(" has taken no data for 500 ms, closing the connection");
            return stalls == 2;
        },
        60s));
    EXPECT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }));
    EXPECT_TRUE(WaitUntil([] { return Velkor::CRIDownloadQueue::InFlightOverall() == 0; }));

    // A client that reads gets its download.
    LoopbackClient& reader = Connect();
    ASSERT_TRUE(reader.Send("CRISTART 3 CMD DownloadFile 0 small.txt CRIEND"));
    std::vector<std::string> payloads;
    for (std::optional<std::string> line = reader.ReadLine(10s); line; line = reader.ReadLine(10s)) {
        payloads.push_back(FramePayload(*line));
        if (payloads.back().starts_with("CMD DownloadFileFinished"))
            break;
    }
    EXPECT_EQ(payloads, (std::vector<std::string> { "CMDACK 3", "CMD DownloadFileInit 0",
                                                    "CMD DownloadFileChunk 0 one line",
                                                    "CMD DownloadFileFinished 1" }));
}

} // namespace
} // namespace VelkorTest
