// The Modbus server's settings, listener lifecycle and client handling, with
// libmodbus clients on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "master/ControllerProcess.h"
#include "ModbusTestSupport.h"
#include "support/BoundedThread.h"

using namespace std::chrono_literals;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::ModbusClient;

namespace {

class ModbusServerTest : public VelkorTest::ModbusTest {
protected:
    bool ModbusVariableIsStatic(const std::string& name)
    {
        return master->m_programMemory.GetVariable(name).isStatic;
    }
};

TEST_F(ModbusServerTest, SettersLogAndThePortAppliesAtTheNextStart)
{
    server->SetPort(15020);
    server->SetMaxConnections(2);
    EXPECT_EQ(log.Count(INFO, "Modbus: Port set to 15020"), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus: Max connections set to 2"), 1);
    EXPECT_EQ(server->GetPort(), 15020);
    EXPECT_EQ(server->GetMaxConnections(), 2u);
    server->SetPort(port);
    server->SetMaxConnections(5);

    log.Clear();
    StartServer();
    const std::vector<std::string> expected = {
        "Modbus: Starting server",
        "Modbus: Initializing",
        "Modbus: Starting server at interface any and port " + std::to_string(port) +
            ", max 5 clients, mapping version 2",
        "Modbus Server started"};
    EXPECT_EQ(log.ModbusTexts(), expected);
}

TEST_F(ModbusServerTest, ServesFreshTablesRestartKeepsThemStopFreesThem)
{
    StartServer();
    EXPECT_TRUE(ModbusVariableIsStatic("mb_num_w1"));
    EXPECT_TRUE(ModbusVariableIsStatic("mb_pos_r16"));
    {
        ModbusClient client(port);
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.ReadHolding(179, 3), (std::vector<std::uint16_t>{0, 500, 0}));
        EXPECT_EQ(client.ReadInput(740, 10), std::vector<std::uint16_t>(10, 0));
        ASSERT_TRUE(client.WriteRegister(10, 7));
    }
    // A running server ignores Start.
    server->Start();
    EXPECT_EQ(log.Count(INFO, "Modbus: Starting server"), 2); // the line above and "...server at ..."

    server->Restart();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(INFO, "Modbus Server started") == 2; }));
    EXPECT_EQ(log.Count(INFO, "Modbus: Restarting server"), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus: Stopping..."), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus: Server stopped"), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus: Initializing"), 1); // the tables stay
    {
        ModbusClient client(port);
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.ReadHolding(10, 1), std::vector<std::uint16_t>{7});
    }
    EXPECT_TRUE(ModbusVariableIsStatic("mb_num_w1"));

    server->Stop();
    EXPECT_EQ(log.Count(INFO, "Modbus: Stopping server"), 1);
    ASSERT_TRUE(server->WaitForListenerEnd(30s));
    EXPECT_FALSE(server->IsRunning());
    EXPECT_FALSE(server->HasContext());
    EXPECT_FALSE(server->HasTables());
    EXPECT_FALSE(ModbusVariableIsStatic("mb_num_w1"));
    EXPECT_LT(VelkorTest::ConnectTo(port), 0) << "the port is closed";
    // Stopped: Stop does nothing more.
    server->Stop();
    EXPECT_EQ(log.Count(INFO, "Modbus: Stopping server"), 1);

    server->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(INFO, "Modbus Server started") == 3; }));
    ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.ReadHolding(10, 1), std::vector<std::uint16_t>{0});
    EXPECT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

TEST_F(ModbusServerTest, RestartOfAStoppedServerStartsIt)
{
    server->Restart();
    ASSERT_TRUE(log.WaitFor(INFO, "Modbus Server started"));
    EXPECT_EQ(log.Count(INFO, "Modbus: Restarting server"), 0);
    EXPECT_EQ(log.Count(INFO, "Modbus: Starting server"), 2);
    ModbusClient client(port);
    EXPECT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

TEST_F(ModbusServerTest, ClientsBeyondTheLimitAreAcceptedAndClosedAtOnce)
{
    StartServer();
    std::vector<std::unique_ptr<ModbusClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<ModbusClient>(port));
        // Served, so accepted before the next one comes.
        ASSERT_EQ(clients.back()->ReadHolding(180, 1), std::vector<std::uint16_t>{500}) << i;
    }
    ModbusClient sixth(port);
    ASSERT_TRUE(sixth.Connected()); // by the system, before the server sees it
    EXPECT_TRUE(sixth.ReadHolding(180, 1).empty());
    EXPECT_TRUE(log.WaitFor(ERROR, "Modbus: Cannot accept new client (limit 5 reached), closing connection"));
    for (auto& client : clients)
        EXPECT_EQ(client->ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    EXPECT_EQ(log.Count(INFO, "Modbus: Accepted new client"), 5);
}

TEST_F(ModbusServerTest, ALowerLimitKeepsTheClientsAndRefusesNewOnesUntilFewerRemain)
{
    StartServer();
    std::vector<std::unique_ptr<ModbusClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<ModbusClient>(port));
        ASSERT_FALSE(clients.back()->ReadHolding(0, 1).empty());
    }
    server->SetMaxConnections(2);
    for (auto& client : clients)
        EXPECT_FALSE(client->ReadHolding(0, 1).empty());
    {
        ModbusClient refused(port);
        EXPECT_TRUE(refused.ReadHolding(0, 1).empty());
        EXPECT_TRUE(log.WaitFor(ERROR, "Modbus: Cannot accept new client (limit 4 reached), closing connection"));
    }
    // Two remain: still refused.
    clients.resize(2);
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(INFO, "Modbus: Lost client during read") == 2; }));
    {
        ModbusClient refused(port);
        EXPECT_TRUE(refused.ReadHolding(0, 1).empty());
        EXPECT_TRUE(log.WaitFor(ERROR, "Modbus: Cannot accept new client (limit 2 reached), closing connection"));
    }
    clients.resize(1);
    ASSERT_TRUE(log.WaitFor(INFO, "Modbus: Lost client during read (Connection reset by peer)"));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(INFO, "Modbus: Lost client during read") == 3; }));
    ModbusClient accepted(port);
    EXPECT_EQ(accepted.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

TEST_F(ModbusServerTest, ABusyPortEndsTheListenerAndALaterStartWorks)
{
    const VelkorTest::LoopbackListener busy;
    server->SetPort(busy.Port());
    server->Start();
    ASSERT_TRUE(server->WaitForListenerEnd(30s));
    EXPECT_EQ(log.Count(ERROR, "Modbus: Could not create listener socket: Address already in use"), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus: Server stopped"), 1);
    EXPECT_EQ(log.Count(INFO, "Modbus Server started"), 0);
    EXPECT_FALSE(server->IsRunning());
    EXPECT_FALSE(server->HasTables());

    server->SetPort(port);
    StartServer();
    ModbusClient client(port);
    EXPECT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

// Numbers outside 1..65535 (which the resolver would cut to 16 bits: 70000
// listened on 4464) are refused as the command line's "--port" is, from the
// setter and from the project file, where a text that is no integer is
// refused too; the server keeps its port.
TEST_F(ModbusServerTest, PortsOutsideTheTcpRangeAreRefusedAndThePortIsKept)
{
    const std::string kept = ", keeping port " + std::to_string(port);
    for (const int refused : {0, -1, 65536, 70000, std::numeric_limits<int>::min()}) {
        server->SetPort(refused);
        EXPECT_EQ(server->GetPort(), port) << refused;
        const std::string line = "Modbus: Port " + std::to_string(refused) + " is no port number from 1 to 65535";
        EXPECT_EQ(log.Count(ERROR, line + kept), 1);
    }
    for (const int accepted : {1, 65535}) {
        server->SetPort(accepted);
        EXPECT_EQ(server->GetPort(), accepted);
    }
    server->SetPort(port);
    EXPECT_EQ(log.Count(INFO, "Modbus: Port set to"), 3);

    for (const std::string text : {"70000", "99999999999", "abc", "1e3"}) {
        manager = MakeManager(PROJECT); // a manager reads its file once
        manager->SetModbusServer(
            std::shared_ptr<Velkor::Modbus::IModbusServer>(server, [](Velkor::Modbus::IModbusServer*) {}));
        ASSERT_EQ(Read(std::string(ROBOT) + "<Environment><ModbusServer Active=\"1\" Port=\"" + text +
                       "\"/></Environment>\n"),
                  0);
        EXPECT_EQ(server->GetPort(), port) << text;
    }
    EXPECT_EQ(log.Count(ERROR, "Modbus: Port 70000 is no port number from 1 to 65535" + kept), 2);
    EXPECT_EQ(log.Count(ERROR, "Project: ModbusServer Port \"99999999999\" is no port number from 1 to 65535" + kept),
              1);
    EXPECT_EQ(log.Count(ERROR, "Project: ModbusServer Port \"abc\" is no port number"), 1);
    EXPECT_EQ(log.Count(ERROR, "Project: ModbusServer Port \"1e3\" is no port number"), 1);
    StartServer();
    ModbusClient client(port);
    EXPECT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

// A client that keeps its connection but never reads a reply fills its
// socket; the server then leaves its requests waiting there, goes on serving
// the other client and stops at once, the stalled client still connected.
TEST_F(ModbusServerTest, AClientThatStopsReadingDelaysNeitherOtherClientsNorTheStop)
{
    server->SetReplyStallBound(std::chrono::minutes(10)); // held, not closed, in this test
    StartServer();
    VelkorTest::StalledModbusClient stalled(port);
    ModbusClient other(port);
    ASSERT_TRUE(other.Connected());

    // Held: while requests of the stalled client wait, two round trips of
    // the other client find register 42 unchanged. A server that serves the
    // stalled client in between writes the register; one that waits for it
    // to read answers neither round trip.
    int rounds = 0;
    const bool held = VelkorTest::WaitUntil(
        [&] {
            stalled.Flood();
            const std::vector<std::uint16_t> first = other.ReadHolding(42, 1);
            const std::vector<std::uint16_t> second = other.ReadHolding(42, 1);
            ++rounds;
            EXPECT_TRUE(!first.empty() && !second.empty()) << "round " << rounds;
            if (first.empty() || second.empty())
                return true;
            const std::uint64_t sent = stalled.RequestsSent();
            return first == second && sent > 0 && second[0] != static_cast<std::uint16_t>(sent - 1);
        },
        60s);
    ASSERT_TRUE(held);
    if (HasFailure())
        return;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(other.ReadHolding(180, 1), std::vector<std::uint16_t>{500}) << i;

    server->Stop();
    EXPECT_TRUE(server->WaitForListenerEnd(30s));
    EXPECT_EQ(log.Count(ERROR, "Modbus"), 0);
    EXPECT_EQ(log.Count(INFO, "Modbus: Closed a client"), 0);
}

TEST_F(ModbusServerTest, ClientsThatStopReadingAreClosedAfterTheStallBoundAndFreeTheirSlots)
{
    server->SetMaxConnections(2);
    server->SetReplyStallBound(500ms);
    StartServer();
    VelkorTest::StalledModbusClient first(port);
    VelkorTest::StalledModbusClient second(port);
    // Both flood until the server has closed them.
    const std::string closed = "Modbus: Closed a client that has not taken its replies (for 500 ms)";
    ASSERT_TRUE(VelkorTest::WaitUntil(
        [&] {
            first.Flood();
            second.Flood();
            return log.Count(INFO, closed) >= 2;
        },
        60s));
    EXPECT_GT(first.RequestsSent(), 0u);
    ModbusClient third(port);
    ASSERT_TRUE(third.Connected());
    EXPECT_EQ(third.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    EXPECT_EQ(log.Count(ERROR, "Modbus: Cannot accept new client"), 0);
    EXPECT_EQ(log.Count(INFO, closed), 2);
}

// Five clients that sent half a request header, or nothing, shut no sixth
// out for good: a request stopped mid-frame is closed after its bound; while
// every slot is taken, a new client takes the slot of the client silent the
// longest beyond the silence bound, and only as many slots as it needs.
TEST_F(ModbusServerTest, ClientsStoppedMidFrameOrSilentMakeRoomForANewOne)
{
    server->SetPartialRequestBound(300ms);
    server->SetSilenceBound(300ms);
    StartServer();
    const std::vector<std::uint8_t> request = VelkorTest::RawModbusClient::Frame(1, 3, {0, 180, 0, 1});
    {
        std::vector<std::unique_ptr<VelkorTest::RawModbusClient>> halves;
        for (int i = 0; i < 5; ++i) {
            halves.push_back(std::make_unique<VelkorTest::RawModbusClient>(port));
            ASSERT_TRUE(halves.back()->Send({request.begin(), request.begin() + 4})) << i;
        }
        for (auto& half : halves)
            EXPECT_TRUE(half->Receive(30s).empty()); // closed by the server
        EXPECT_TRUE(log.WaitFor(INFO, "Modbus: Closed a client whose request stopped mid-frame (4 bytes, for 300 ms)"));
        ModbusClient sixth(port);
        EXPECT_EQ(sixth.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    }
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(INFO, "Modbus: Lost client during read") == 1; }));

    // Four silent clients, then one that polls.
    std::vector<std::unique_ptr<VelkorTest::RawModbusClient>> silent;
    for (int i = 0; i < 4; ++i)
        silent.push_back(std::make_unique<VelkorTest::RawModbusClient>(port));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(INFO, "Modbus: Accepted new client") == 6 + 4; }));
    ModbusClient polling(port);
    ASSERT_EQ(polling.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    // Refused while none is silent for the bound, then served.
    ASSERT_TRUE(VelkorTest::WaitUntil(
        [&] {
            ModbusClient sixth(port);
            return sixth.ReadHolding(180, 1) == std::vector<std::uint16_t>{500};
        },
        60s));
    const std::string closed = "Modbus: Closed a client that has sent nothing while every slot is taken (for 300 ms)";
    EXPECT_EQ(log.Count(INFO, closed), 1);
    // The first silent client made room; the others and the polling one stay.
    EXPECT_TRUE(silent.front()->Receive(30s).empty());
    EXPECT_EQ(polling.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    for (std::size_t i = 1; i < silent.size(); ++i) {
        ASSERT_TRUE(silent[i]->Send(request)) << i;
        EXPECT_FALSE(silent[i]->Receive().empty()) << i;
    }
}

// A flood of clients beyond the limit gives a line at most once a second,
// each telling how many it stands for: every refusal is counted.
TEST_F(ModbusServerTest, RefusedClientsAreLoggedAtMostOnceASecondWithTheirCount)
{
    server->SetMaxConnections(1);
    StartServer();
    ModbusClient held(port);
    ASSERT_EQ(held.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    constexpr int REFUSED = 1000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < REFUSED; ++i) {
        VelkorTest::RawModbusClient refused(port);
        ASSERT_TRUE(refused.Receive(30s).empty()) << i; // closed by the server
    }
    const std::string line = "Modbus: Cannot accept new client (limit 1 reached), ";
    std::size_t lines = 0;
    const auto counted = [&] {
        lines = 0;
        unsigned long long count = 0;
        for (const std::string& text : log.ModbusTexts()) {
            if (text.rfind(line, 0) != 0)
                continue;
            ++lines;
            unsigned long long more = 0;
            count += std::sscanf(text.c_str() + line.size(), "closed %llu more connections", &more) == 1 ? more : 1;
        }
        return count;
    };
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return counted() == REFUSED; }, 30s)) << counted();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2);
    EXPECT_EQ(held.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

// A client that repeats a refused request does not flood the log: its first
// refusal is logged, the rest at most once a second with their count, and
// every one is counted; another client's refusal of the same kind is logged
// at once.
TEST_F(ModbusServerTest, RepeatedRefusalsOfAClientAreLoggedAtMostOnceASecondWithTheirCount)
{
    StartServer();
    ModbusClient flooding(port);
    ModbusClient other(port);
    ASSERT_TRUE(flooding.Connected() && other.Connected());
    // "../x" as the motion program's name (registers 267..298): it leaves the programs folder.
    std::vector<std::uint16_t> name(32, 0);
    name[0] = '.' | ('.' << 8);
    name[1] = '/' | ('x' << 8);
    const auto refuse = [&](ModbusClient& client) {
        return modbus_write_registers(client.Context(), 267, 32, name.data()) == 32;
    };
    const std::string line = "Modbus: Program file name '../x' refused, it leaves the programs folder";
    const std::string countLine = "Modbus: Program file name refused, it leaves the programs folder: ";
    constexpr int REFUSED = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < REFUSED; ++i)
        ASSERT_TRUE(refuse(flooding)) << i;
    // A write's handler runs after its reply: its line comes a moment later.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(Velkor::Logging::WARN, line) > 0; }));
    const int logged = log.Count(Velkor::Logging::WARN, line);
    ASSERT_TRUE(refuse(other));
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return log.Count(Velkor::Logging::WARN, line) > logged; }))
        << "the other client's refusal was not logged";

    std::size_t lines = 0;
    const auto counted = [&] {
        lines = 0;
        unsigned long long count = 0;
        for (const std::string& text : log.ModbusTexts()) {
            unsigned long long more = 0;
            if (text == line) {
                ++count;
                ++lines;
            } else if (text.rfind(countLine, 0) == 0 &&
                       std::sscanf(text.c_str() + countLine.size(), "%llu more", &more) == 1) {
                count += more;
                ++lines;
            }
        }
        return count;
    };
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return counted() == REFUSED + 1; }, 30s)) << counted();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(lines, 2 * static_cast<std::size_t>(seconds.count()) + 3);
}

// A client's connection is watched for a peer that no longer answers.
TEST_F(ModbusServerTest, ClientConnectionsFindADeadPeerWithin30Seconds)
{
    StartServer();
    ModbusClient client(port);
    ASSERT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
    const int served = VelkorTest::LocalPeerOf(client.Socket());
    ASSERT_GE(served, 0);
    const VelkorTest::DeadPeerBounds bounds = VelkorTest::DeadPeerBoundsOf(served);
    EXPECT_GT(bounds.idle, 0s);
    EXPECT_LE(bounds.idle, 30s);
    EXPECT_GT(bounds.unacknowledged, 0ms);
    EXPECT_LE(bounds.unacknowledged, 30s);
}

TEST_F(ModbusServerTest, ServesASocketDescriptorAbove1024)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 1100)
        GTEST_SKIP() << "the hard descriptor limit is below 1100";
    rlimit raised = original;
    raised.rlim_cur = 1100;
    if (original.rlim_cur < raised.rlim_cur) {
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    StartServer();
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd <= 1024;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        held.push_back(fd);
    {
        VelkorTest::RawModbusClient client(port);
        EXPECT_GT(client.Socket(), 1024);
        // Write 4242 into holding register 42, then read it back.
        using Frame = VelkorTest::RawModbusClient;
        ASSERT_TRUE(client.Send(Frame::Frame(1, 6, {0, 42, 0x10, 0x92})));
        EXPECT_EQ(client.Receive(), Frame::Frame(1, 6, {0, 42, 0x10, 0x92}));
        ASSERT_TRUE(client.Send(Frame::Frame(2, 3, {0, 42, 0, 1})));
        EXPECT_EQ(client.Receive(), Frame::Frame(2, 3, {2, 0x10, 0x92}));
    }
    for (const int fd : held)
        ::close(fd);
    StopServer();
    if (original.rlim_cur < raised.rlim_cur)
        ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST_F(ModbusServerTest, SaveProjectQueuesASaveOrSaysThereIsNoProjectManager)
{
    ASSERT_EQ(Read(ROBOT), 0);
    std::filesystem::remove(ProjectPath());
    manager->UpdateConfiguration(master, true);
    EXPECT_FALSE(std::filesystem::exists(ProjectPath())) << "nothing was pending";
    server->SaveProject();
    manager->UpdateConfiguration(master, true);
    EXPECT_TRUE(std::filesystem::exists(ProjectPath()));

    server->Init(master, {});
    server->SaveProject();
    EXPECT_EQ(log.Count(ERROR, "Modbus: Could not save project, no project manager"), 1);
}

// Start, Stop, Restart and the setters from two threads while two clients
// read and write: never two listeners on one set of tables (ASan), and the
// server ends and starts cleanly afterwards.
TEST_F(ModbusServerTest, LifecycleCallsFromSeveralThreadsWhileClientsAreServed)
{
    StartServer();
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    auto clientLoop = [&](int address) {
        while (!done.load()) {
            ModbusClient client(port, 200ms);
            modbus_set_response_timeout(client.Context(), 0, 300000);
            for (int i = 0; i < 50 && !done.load() && client.Connected(); ++i) {
                if (!client.WriteRegister(address, static_cast<std::uint16_t>(i)))
                    break;
                if (!client.ReadHolding(address, 1).empty())
                    ++served;
            }
        }
    };
    auto lifecycleLoop = [&](unsigned seed) {
        for (unsigned i = 0; i < 60; ++i) {
            switch ((i + seed) % 5) {
            case 0:
                server->Start();
                break;
            case 1:
                server->Restart();
                break;
            case 2:
                server->Stop();
                break;
            case 3:
                server->SetMaxConnections(2 + i % 3);
                break;
            default:
                server->SetPort(port);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    VelkorTest::BoundedThread clientA(clientLoop, 1);
    VelkorTest::BoundedThread clientB(clientLoop, 2);
    VelkorTest::BoundedThread lifecycleA(lifecycleLoop, 0u);
    VelkorTest::BoundedThread lifecycleB(lifecycleLoop, 3u);
    lifecycleA.join();
    lifecycleB.join();
    // A busy machine may have run every call before a client was served:
    // serve them on a started server before ending.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] {
        server->Start();
        return served.load() > 0;
    }, 60s));
    done = true;
    clientA.join();
    clientB.join();

    // The last Start or Restart may not have its context yet, and a Stop
    // before it is ignored: stop until the listener ends.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] {
        server->Stop();
        return server->WaitForListenerEnd(50ms);
    }, 60s));
    EXPECT_FALSE(server->HasTables());
    server->SetMaxConnections(5);
    StartServer();
    ModbusClient client(port);
    EXPECT_EQ(client.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
}

} // namespace
