// The CRI server manager with its real listener on 127.0.0.1, real clients and
// a robot master in simulation: start and stop, port autodetection, the client
// limit, active and passive connections, broadcasts, server messages and
// stop-when-unused.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CRIConnectionFixture.h"
#include "CRITrickleClient.h"
#include "cri/CRIDownloadQueue.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "cri/ICRIAppRegistry.h"
#include "foundation/Base64.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "hardware/CANInterface.h"
#include "hardware/CanMessage.h"
#include "hardware/HardwareProtocol.h"
#include "master/RobotMaster.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "support/CriFrames.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/NetworkNamespace.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"
#include "support/WaitUntil.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
using Velkor::CRIServerManager;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

constexpr std::chrono::milliseconds NO_FRAME_WAIT { 300 };
// Only there so that a stop that hangs fails.
constexpr std::chrono::seconds STOP_BOUND { 30 };

// Whether a descriptor of this process is a socket listening on the port.
// Asked of the process itself, not by connecting: another process may take a
// port as soon as the server has closed it.
bool ProcessListensOn(int port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int descriptor = -1;
        try {
            descriptor = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address {};
        socklen_t addressLength = sizeof address;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0
            && ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return true;
    }
    return false;
}

// A socket listening on 127.0.0.1:port, or -1 when the port is taken.
int ListenOn(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 1) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// An app registry without apps that keeps each installation's callbacks
// until the test calls them.
class HeldInstallRegistry : public Velkor::ICRIAppRegistry {
public:
    std::vector<AppEntry> ListApps() override { return {}; }
    bool HasApp(const std::string&) override { return false; }
    bool GetAnnouncement(const std::string&, std::string&, std::string&) override { return false; }
    void ForEachEnabledAnnouncement(const AnnouncementVisitor&) override {}
    void ForEachEnabledUIElement(const ElementVisitor&) override {}
    bool SaveUIEvent(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                     const std::string&) override
    {
        return false;
    }
    void EnableApp(const std::string&) override {}
    void DisableApp(const std::string&) override {}
    void RemoveApp(const std::string&) override {}
    void SetSplitScreen(const std::string&, bool) override {}
    void InstallAppAsync(const std::string&, bool, std::function<void()> success,
                         std::function<void(const std::string&)>) override
    {
        const std::lock_guard lock(m_Mutex);
        m_Successes.push_back(std::move(success));
    }
    void BackupAppAsync(const std::string&, std::function<void(const std::string&)>,
                        std::function<void(const std::string&)>) override
    {
    }

    std::size_t Requests()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Successes.size();
    }
    // Reports the success of the oldest request still held, as the
    // registry's installation thread would.
    void Succeed()
    {
        std::function<void()> success;
        {
            const std::lock_guard lock(m_Mutex);
            success = std::move(m_Successes.front());
            m_Successes.erase(m_Successes.begin());
        }
        std::thread(success).join();
    }

private:
    std::mutex m_Mutex;
    std::vector<std::function<void()>> m_Successes;
};

class CRIServerManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StateSingleton::m_Instance.ResetForTest();
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        manager.SetStopWhenUnused(false);
        manager.SetUnusedWaitTimes(CRIServerManager::UNUSED_AFTER_START, CRIServerManager::UNUSED_AFTER_LAST);
        manager.SetFrameTimeLimit(Velkor::CRIFrameReader::FRAME_TIME_LIMIT);
        manager.SetShutdownFunctions(
            [this] {
                const std::lock_guard lock(recordMutex);
                shutdowns.push_back(std::chrono::steady_clock::now());
            },
            [this](int exitCode) { exitCodes.push_back(exitCode); });
        manager.Init(master, {}, {}, 0, false);
    }

    void TearDown() override
    {
        EXPECT_TRUE(manager.Stop(STOP_BOUND));
        manager.SetDrainLimit(Velkor::CRIServer::DRAIN_LIMIT);
        manager.SetCloseDelay(Velkor::CRIServer::CLOSE_DELAY);
        manager.SetFrameTimeLimit(Velkor::CRIFrameReader::FRAME_TIME_LIMIT);
        clients.clear();
        StateSingleton::m_Instance.ResetForTest();
    }

    void Start()
    {
        manager.Start();
        ASSERT_TRUE(WaitUntil([this] { return manager.IsListening(); }));
    }

    // Connects a client (from the loopback address source, 0: 127.0.0.1)
    // and waits until its connection is listed and runs.
    LoopbackClient& Connect(std::uint32_t source = 0)
    {
        const std::size_t before = manager.GetInstances().size();
        clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort(), 0, source));
        EXPECT_TRUE(WaitUntil([&] {
            const auto connections = manager.GetInstances();
            return connections.size() == before + 1 && connections.back()->IsRunning();
        }));
        return *clients.back();
    }

    std::size_t ActiveCount()
    {
        const auto connections = manager.GetInstances();
        return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                      [](const auto& connection) { return connection->IsActive(); }));
    }

    // Stops the manager on a thread of its own; true when the stop returned
    // true within STOP_BOUND. A stop that waits for its clients is let go by
    // closing them (the trickles first), so that the test fails, not hangs.
    bool StopAside(std::vector<std::unique_ptr<CRITrickleClient>>* trickles = nullptr)
    {
        std::future<bool> stopped = std::async(std::launch::async, [this] { return manager.Stop(STOP_BOUND); });
        if (stopped.wait_for(STOP_BOUND) == std::future_status::ready)
            return stopped.get();
        ADD_FAILURE() << "the stop waits for its clients";
        if (trickles != nullptr)
            trickles->clear();
        for (const auto& client : clients)
            client->Close();
        stopped.get();
        return false;
    }

    static std::string Next(LoopbackClient& client, std::chrono::milliseconds wait = 10s)
    {
        return client.ReadLine(wait).value_or("<nothing>");
    }

    // The main loop's state publication every 10 ms while running holds.
    std::thread PublishingLoop(const std::atomic<bool>& running)
    {
        return std::thread([this, &running] {
            const DataTypes::RobotState state;
            while (running.load()) {
                manager.CallSetCurrentPos(state);
                manager.CallPublishData();
                std::this_thread::sleep_for(10ms);
            }
        });
    }

    // Sends the frames and a GetVersion; the payloads before its answer.
    static std::vector<std::string> RepliesTo(LoopbackClient& client, const std::string& frames)
    {
        std::vector<std::string> payloads;
        EXPECT_TRUE(client.Send(frames + "CRISTART 9 CMD GetVersion CRIEND"));
        for (std::string payload = FramePayload(Next(client)); !payload.starts_with("INFO Version");
             payload = FramePayload(Next(client))) {
            payloads.push_back(payload);
            if (payload == "<nothing>")
                break;
        }
        return payloads;
    }

    // The UploadFileChunk frames from index from to index to, each with encoded.
    static std::string UploadChunks(const std::string& encoded, int from, int to)
    {
        std::string frames;
        for (int i = from; i <= to; ++i)
            frames += "CRISTART 2 CMD UploadFileChunk " + std::to_string(i) + " " + encoded + " CRIEND";
        return frames;
    }

    CRIServerManager& manager = CRIServerManager::Instance();
    std::shared_ptr<Velkor::RobotMaster> master;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    std::mutex recordMutex;
    std::vector<std::chrono::steady_clock::time_point> shutdowns;
    std::vector<int> exitCodes;
};

TEST_F(CRIServerManagerTest, StartsOnceAndStopsWithItsClients)
{
    EXPECT_EQ(&manager, CRIServerManager::instance);
    LogCapture log;
    Start();
    manager.Start();
    const int port = manager.GetPort();
    ASSERT_NE(0, port);
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect();
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "CRIServerManager: Starting"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "CRIServerManager: port " + std::to_string(port) + ", max 5 clients"));
    EXPECT_EQ(1, LogCapture::Count(entries, ERROR, "CRIServerManager: Can not start, already running"));

    EXPECT_TRUE(ProcessListensOn(port));
    // The clients never close their side: a stop that waited for them would
    // not return.
    const auto connections = manager.GetInstances();
    EXPECT_TRUE(StopAside());
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CRIServerManager: Stopped"));
    EXPECT_TRUE(manager.GetInstances().empty());
    for (const auto& connection : connections)
        EXPECT_FALSE(connection->IsRunning());
    for (const auto& client : clients)
        EXPECT_TRUE(client->WaitForClose());
    EXPECT_FALSE(ProcessListensOn(port));

    manager.Stop();
    EXPECT_EQ(1, LogCapture::Count(log.Take(), ERROR, "CRIServerManager: Can not stop, not running"));
}

TEST_F(CRIServerManagerTest, AutodetectionSkipsBusyPorts)
{
    // Two busy ports in a row (held by listening sockets) and a third held
    // for the manager alone (bound, not listening).
    std::unique_ptr<LoopbackListener> first;
    std::unique_ptr<HeldPort> third;
    int second = -1;
    int port = 0;
    for (int attempt = 0; attempt < 50 && second < 0; ++attempt) {
        auto probe = std::make_unique<LoopbackListener>();
        port = probe->Port();
        if (port > 65533)
            continue;
        const int next = ListenOn(port + 1);
        if (next < 0)
            continue;
        try {
            third = std::make_unique<HeldPort>(port + 2);
        } catch (const std::system_error&) {
            ::close(next);
            continue;
        }
        first = std::move(probe);
        second = next;
    }
    ASSERT_GE(second, 0) << "no three neighbouring ports found";

    LogCapture log;
    manager.Init(master, {}, {}, port, true);
    Start();
    EXPECT_EQ(port + 2, manager.GetPort());
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(
        entries, INFO, "CRIServerManager: Autodetecting port, starting at " + std::to_string(port) + ", max 20 tries"));
    EXPECT_TRUE(
        LogCapture::Contains(entries, INFO, "CRIServerManager: port " + std::to_string(port + 2) + ", max 5 clients"));
    Connect();
    ::close(second);
}

// Autodetection counts no further than the last port: past 65535 the count
// would wrap to a port the system picks. The last port is held in a network
// of the test's own, where no other program can have it.
TEST_F(CRIServerManagerTest, AutodetectionEndsAtTheLastPort)
{
    if (!VelkorTest::InOwnNetworkNamespace()) {
        if (IsSkipped())
            GTEST_SKIP() << "no network namespace of the test's own: port 65535 is the machine's";
        return; // the body ran in a process of its own, whose result is this test's
    }
    const int held = ListenOn(65535);
    ASSERT_GE(held, 0) << "port 65535 could not be held";
    manager.Init(master, {}, {}, 65535, true);
    const std::string thrown = VelkorTest::ThrownText<std::runtime_error>(
        [&] { manager.StopListenerSocket(manager.StartListenerSocket()); });
    ::close(held);
    EXPECT_EQ(thrown.rfind("failed to bind socket: ", 0), 0u) << thrown;
    EXPECT_EQ(manager.GetPort(), 65535);
}

TEST_F(CRIServerManagerTest, BusyPortIsASeriousFailureAndEndsAnUnusedController)
{
    LoopbackListener busy;
    for (const bool stopWhenUnused : { false, true }) {
        StateSingleton::m_Instance.ResetForTest();
        exitCodes.clear();
        LogCapture log;
        manager.Init(master, {}, {}, busy.Port(), false);
        manager.SetStopWhenUnused(stopWhenUnused);
        manager.Start();
        ASSERT_TRUE(manager.Stop(STOP_BOUND));
        const auto fatal = LogCapture::Texts(log.Take(), FATAL);
        ASSERT_EQ(1u, fatal.size());
        EXPECT_EQ(0u, fatal[0].find("CRIServerManager: Could not create listener socket: failed to bind socket: "))
            << fatal[0];
        EXPECT_EQ("Creating CRI socket failed", StateSingleton::m_Instance.GetSeriousFailReason());
        EXPECT_EQ(operationMode::SeriousFail, StateSingleton::m_Instance.m_OperationMode.load());
        EXPECT_FALSE(manager.IsRunning());
        EXPECT_EQ(stopWhenUnused ? std::vector<int> { -1 } : std::vector<int> {}, exitCodes);
    }
}

TEST_F(CRIServerManagerTest, FirstClientIsActiveLaterOnesPassive)
{
    Start();
    LogCapture log;
    LoopbackClient& first = Connect();
    ASSERT_TRUE(WaitUntil([&] { return LogCapture::Contains(log.Take(), INFO, "CRIServerManager: Client connected as active"); }));
    LoopbackClient& second = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(second));
    EXPECT_EQ("<nothing>", Next(first, NO_FRAME_WAIT));
    EXPECT_EQ(manager.GetInstances().front(), manager.GetActiveServer());
    EXPECT_FALSE(manager.GetInstances().back()->IsActive());
}

// The clock of the connection log in the reconnect test: the test steps it.
std::atomic<std::int64_t> g_ConnectionLogNanoseconds { 0 };
Velkor::CRIConnectionLog::Clock::time_point ConnectionLogClock()
{
    return Velkor::CRIConnectionLog::Clock::time_point(std::chrono::nanoseconds(g_ConnectionLogNanoseconds.load()));
}

// The sum of the counts in lines "<prefix><count><suffix>".
long long CountedIn(const std::vector<std::string>& texts, const std::string& prefix, const std::string& suffix)
{
    long long total = 0;
    for (const std::string& text : texts)
        if (text.starts_with(prefix) && text.ends_with(suffix))
            total += std::stoll(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
    return total;
}

TEST_F(CRIServerManagerTest, AReconnectLoopAddsAFewLinesWhichCountEveryConnection)
{
    // 30 s of a client that connects and closes again at once, five
    // connections at a time: 40 rounds, 750 ms apart on the log's clock.
    constexpr int ROUNDS = 40;
    constexpr auto ROUND_TIME = 750ms;
    constexpr long long CONNECTIONS = ROUNDS * CRIServerManager::MAX_CLIENTS;
    g_ConnectionLogNanoseconds = 0;
    manager.SetConnectionLog(std::make_shared<Velkor::CRIConnectionLog>(1s, &ConnectionLogClock));
    Start();
    LogCapture log;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::unique_ptr<LoopbackClient>> loop;
        for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
            loop.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
        ASSERT_TRUE(WaitUntil([&] {
            const auto connections = manager.GetInstances();
            return connections.size() == loop.size()
                && std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c->IsRunning(); });
        }));
        // The ordinary end of a client: it ends its stream, the server closes.
        for (const auto& client : loop)
            ::shutdown(client->Socket(), SHUT_WR);
        for (const auto& client : loop)
            EXPECT_TRUE(client->WaitForClose());
        ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }));
        g_ConnectionLogNanoseconds += std::chrono::nanoseconds(ROUND_TIME).count();
    }
    ASSERT_TRUE(manager.Stop(STOP_BOUND));

    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_LE(entries.size(), 200u);
    EXPECT_EQ(std::vector<std::string> {}, LogCapture::Texts(entries, ERROR));
    const std::vector<std::string> texts = LogCapture::Texts(entries, INFO);
    EXPECT_EQ(CONNECTIONS,
              LogCapture::Count(entries, INFO, "CRIServerManager: Client accepted")
                  + CountedIn(texts, "CRIServerManager: ", " more connections of client 127.0.0.1, not logged one by one"));
    const long long closedByClient = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("CRI-Server: connection closed by the client 127.0.0.1:");
    });
    EXPECT_EQ(CONNECTIONS,
              closedByClient
                  + CountedIn(texts, "CRI-Server: ", " more connections closed by client 127.0.0.1, not logged one by one"));
    // What was logged of a connection is whole: its connect or end lines together.
    EXPECT_EQ(LogCapture::Count(entries, INFO, "CRIServerManager: Client accepted"),
              LogCapture::Count(entries, INFO, "CRI-Server: starting"));
    EXPECT_EQ(closedByClient, LogCapture::Count(entries, INFO, "CRIServerManager: Removing closed CRIServer"));
}

// The local "127.0.0.1:<port>" of a client, as the server names it.
std::string PeerOf(const LoopbackClient& client)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(client.Socket(), reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A client that reconnects every 1.1 s for 30 s (on the log's clock), sends
// one unknown command per connection and closes without reading its answer,
// so the stream is reset: a few lines, most of them counts, every connection
// and every refusal counted, and no ERROR but the refusal's own.
TEST_F(CRIServerManagerTest, AClientReconnectingWithABadCommandAddsAFewLinesWhichCountEachConnection)
{
    constexpr int ROUNDS = 28;
    constexpr auto ROUND_TIME = 1100ms;
    g_ConnectionLogNanoseconds = 0;
    manager.SetConnectionLog(
        std::make_shared<Velkor::CRIConnectionLog>(Velkor::CRIConnectionLog::DEFAULT_INTERVAL, &ConnectionLogClock));
    Start();
    LogCapture log;
    for (int round = 0; round < ROUNDS; ++round) {
        LoopbackClient client(manager.GetPort());
        ASSERT_TRUE(client.Send("CRISTART 1 CMD NoSuchCommand CRIEND"));
        pollfd answered { client.Socket(), POLLIN, 0 };
        ASSERT_EQ(1, ::poll(&answered, 1, 10000)) << "no answer in round " << round;
        client.Close(); // its answer unread: the stream is reset
        ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }));
        g_ConnectionLogNanoseconds += std::chrono::nanoseconds(ROUND_TIME).count();
    }
    ASSERT_TRUE(manager.Stop(STOP_BOUND));

    const std::vector<LogCapture::Entry> entries = log.Take();
    std::printf("[ figures  ] %d reconnects with a bad command in 30 s: %zu lines\n", ROUNDS, entries.size());
    EXPECT_LE(entries.size(), 50u);
    const std::string refusal = "CRI-Server: Could not parse robot command 'NoSuchCommand'!";
    const std::vector<std::string> errors = LogCapture::Texts(entries, ERROR);
    EXPECT_EQ(ROUNDS, std::count(errors.begin(), errors.end(), refusal)
                          + CountedIn(errors, "CRI-Server: ",
                                      " more lines like \"CRI-Server: Could not parse robot command 'NoSuchCommand'!\" about "
                                      "client 127.0.0.1 suppressed"));
    EXPECT_LE(errors.size(), 4u) << errors.front();
    const std::vector<std::string> texts = LogCapture::Texts(entries, INFO);
    const long long closedByClient = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("CRI-Server: connection closed by the client 127.0.0.1:");
    });
    EXPECT_EQ(ROUNDS, closedByClient
                          + CountedIn(texts, "CRI-Server: ",
                                      " more connections closed by client 127.0.0.1, not logged one by one"));
    EXPECT_EQ(ROUNDS, LogCapture::Count(entries, INFO, "CRIServerManager: Client accepted")
                          + CountedIn(texts, "CRIServerManager: ",
                                      " more connections of client 127.0.0.1, not logged one by one"));
}

// Five tools of one host that connect together are each logged: which one is
// active stays in the log.
TEST_F(CRIServerManagerTest, ClientsThatFillThePlacesTogetherAreEachLogged)
{
    Start();
    LogCapture log;
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect();
    // A connection runs before the line naming its role is written.
    std::vector<LogCapture::Entry> entries;
    ASSERT_TRUE(WaitUntil([&] {
        for (LogCapture::Entry& entry : log.Take())
            entries.push_back(std::move(entry));
        return LogCapture::Count(entries, INFO, "CRIServerManager: Client connected as active") +
                   LogCapture::Count(entries, INFO, "CRIServerManager: Client connected as passive") >=
               CRIServerManager::MAX_CLIENTS;
    }));
    EXPECT_EQ(1, LogCapture::Count(entries, INFO, "CRIServerManager: Client connected as active"));
    EXPECT_EQ(CRIServerManager::MAX_CLIENTS - 1,
              LogCapture::Count(entries, INFO, "CRIServerManager: Client connected as passive"));
    EXPECT_EQ(CRIServerManager::MAX_CLIENTS, LogCapture::Count(entries, INFO, "CRIServerManager: Client accepted"));
}

// Five clients that never read hold every place: a sixth is named while it
// waits; each of the five is closed once it has taken next to nothing for
// the drain limit, named, and the sixth gets a place.
TEST_F(CRIServerManagerTest, ClientsThatNeverReadAreClosedNamedAndAWaitingClientIsNamed)
{
    manager.SetDrainLimit(1s);
    Start();
    LogCapture log;
    std::vector<std::unique_ptr<LoopbackClient>> unread;
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i) {
        unread.push_back(std::make_unique<LoopbackClient>(manager.GetPort(), 4096));
        ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().size() == unread.size(); }));
    }
    // Each reader runs before the loop below asks whether any still does.
    ASSERT_TRUE(WaitUntil([&] {
        const auto connections = manager.GetInstances();
        return std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c->IsRunning(); });
    }));
    const auto five = manager.GetInstances();
    LoopbackClient sixth(manager.GetPort());
    const std::string waiting = "CRIServerManager: client " + PeerOf(sixth) + " waits for a free place, all 5 are taken";
    EXPECT_TRUE(WaitUntil([&] { return LogCapture::Contains(log.Take(), WARN, waiting); }));

    // What the main loop would publish to them, which they never read.
    const std::string status = "STATUS " + std::string(1000, 's');
    const auto start = std::chrono::steady_clock::now();
    while (std::any_of(five.begin(), five.end(), [](const auto& c) { return c->IsRunning(); })
           && std::chrono::steady_clock::now() - start < 60s) {
        for (const auto& connection : five)
            connection->SendToClient(status);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitUntil([&] {
        const auto connections = manager.GetInstances();
        return connections.size() == 1 && connections.front()->IsRunning();
    }));
    // The sixth came in when a place came free; the five name their loss
    // once their close delay is over.
    std::vector<std::string> warnings;
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<std::string> more = LogCapture::Texts(log.Take(), WARN);
        warnings.insert(warnings.end(), more.begin(), more.end());
        return std::count_if(warnings.begin(), warnings.end(), [](const std::string& text) {
                   return text.find(" has taken next to nothing for 1000 ms") != std::string::npos;
               }) >= CRIServerManager::MAX_CLIENTS;
    }));
    for (const auto& client : unread) {
        const std::string named
            = "CRI-Server: client " + PeerOf(*client) + " has taken next to nothing for 1000 ms";
        EXPECT_EQ(1, std::count_if(warnings.begin(), warnings.end(),
                                   [&](const std::string& text) { return text.starts_with(named); }))
            << named;
        EXPECT_TRUE(client->WaitForClose());
    }
}

TEST_F(CRIServerManagerTest, SixthClientWaitsForAFreePlaceTheActiveRoleIsNotHandedOn)
{
    Start();
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect();
    const auto firstFive = manager.GetInstances();
    clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
    LoopbackClient& sixth = *clients.back();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(5u, manager.GetInstances().size());

    // A passive one leaves: the sixth comes in, passive.
    LogCapture log;
    clients[1]->Close();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(sixth));
    // The closed one is removed after its close delay.
    std::vector<LogCapture::Entry> entries;
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<LogCapture::Entry> more = log.Take();
        entries.insert(entries.end(), more.begin(), more.end());
        return LogCapture::Contains(entries, INFO, "CRIServerManager: Removing closed CRIServer");
    }));
    EXPECT_EQ(5u, manager.GetInstances().size());
    EXPECT_EQ(firstFive[0], manager.GetActiveServer());

    // The active one leaves: nobody is active until a new client comes.
    clients[0]->Close();
    ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().size() == 4; }));
    EXPECT_EQ(nullptr, manager.GetActiveServer());
    LoopbackClient& newcomer = Connect();
    EXPECT_EQ("<nothing>", Next(newcomer, NO_FRAME_WAIT));
    EXPECT_EQ(manager.GetInstances().back(), manager.GetActiveServer());
    EXPECT_EQ(1u, ActiveCount());
}

// A client socket whose connect does not wait for the server to take it.
int ConnectWithoutWaiting(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in address = LoopbackAddress(port);
    ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return socket;
}

// Whether a socket of ConnectWithoutWaiting has connected, within wait.
bool Connected(int socket, std::chrono::milliseconds wait)
{
    pollfd descriptor { socket, POLLOUT, 0 };
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&descriptor, 1, static_cast<int>(wait.count())) == 1 && (descriptor.revents & POLLOUT) != 0
        && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Closes a socket of ConnectWithoutWaiting with a reset: a storm of closes
// leaves no port of the machine in TIME_WAIT, where it would keep other
// suites running beside this one from binding or connecting.
void CloseWithReset(int socket)
{
    const linger abortive { 1, 0 };
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(socket);
}

// A closed connection gives its place back as its reader stops: its close
// delay (here far longer than the test) takes none. A crowd that connects at
// once while every place is taken is taken from the system's queue at once,
// and those of it that gave up waiting take no place.
TEST_F(CRIServerManagerTest, AClosedConnectionGivesItsPlaceBackAtOnce)
{
    manager.SetCloseDelay(std::chrono::hours(1));
    Start();
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect();
    std::vector<int> crowd;
    for (int i = 0; i < 40; ++i)
        crowd.push_back(ConnectWithoutWaiting(manager.GetPort()));
    const auto connected = std::count_if(crowd.begin(), crowd.end(), [](int socket) { return Connected(socket, 10s); });
    for (const int socket : crowd)
        ::close(socket);
    ASSERT_EQ(40, connected);
    clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
    LoopbackClient& sixth = *clients.back();

    // A passive one leaves: the sixth comes in, while the closed one is still
    // in its close delay.
    clients[1]->Close();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(sixth));
    EXPECT_EQ(5u, manager.GetInstances().size());
}

// A storm of one host: 40 threads connect and close as fast as they can
// while a kept client works. A new client, one after the other, gets its
// first answer each time, and the kept client's answers keep coming.
TEST_F(CRIServerManagerTest, AConnectStormOfOneHostHoldsNobodyOut)
{
    Start();
    LoopbackClient& kept = Connect();
    std::atomic<bool> storming { true };
    std::atomic<long> storms { 0 };
    std::vector<std::thread> storm;
    for (int i = 0; i < 40; ++i)
        storm.emplace_back([&] {
            while (storming.load()) {
                const int socket = ConnectWithoutWaiting(manager.GetPort());
                Connected(socket, 100ms);
                CloseWithReset(socket);
                storms.fetch_add(1);
            }
        });
    EXPECT_TRUE(WaitUntil([&] { return storms.load() >= 400; }));
    for (int n = 1; n <= 10; ++n) {
        LoopbackClient newcomer(manager.GetPort());
        EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(newcomer)) << "newcomer " << n;
        ASSERT_TRUE(kept.Send("CRISTART " + std::to_string(n) + " CMD GetActive CRIEND"));
        EXPECT_EQ(ServerFrame(n - 1, "CMD Active true"), Next(kept)) << "answer " << n;
    }
    storming.store(false);
    for (std::thread& thread : storm)
        thread.join();
}

// A counter of the "TcpExt" lines of /proc/net/netstat: of this network
// namespace's system; -1 when it is not there.
long long TcpExtCounter(const std::string& name)
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:"))
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string word;
        std::string value;
        while (n >> word && v >> value)
            if (word == name)
                return std::stoll(value);
    }
    return -1;
}

// A storm of one host beside three clients it keeps: 40 threads of
// 127.0.0.1 connect and close in bursts, 2,000 times a second (20,000 at
// most),
// while the active client, K2 (a GetVersion every 0.1 s) and K3 (only reads
// its STATUS) stay. Ten newcomers of 127.0.0.2, one after the other, each
// get their STATUS: the crowd gives way to them, never K2 or K3, and the
// system's listen queue never overflows, so no newcomer's connect waits for
// a SYN retry. In a network namespace of the test's own, whose counters
// count only this test's connects.
TEST_F(CRIServerManagerTest, AConnectStormGivesWayWithTheCrowdAndOverflowsNoQueue)
{
    if (!VelkorTest::InOwnNetworkNamespace()) {
        if (IsSkipped())
            GTEST_SKIP() << "no network namespace of the test's own: its listen counters would be the machine's";
        return; // the body ran in a process of its own, whose result is this test's
    }
    constexpr std::uint32_t OTHER = 0x7f000002; // 127.0.0.2
    Start();
    const long long overflows = TcpExtCounter("ListenOverflows");
    const long long drops = TcpExtCounter("ListenDrops");
    ASSERT_GE(overflows, 0);
    std::atomic<bool> running { true };
    std::thread mainLoop = PublishingLoop(running);
    LoopbackClient& k1 = Connect();
    LoopbackClient& k2 = Connect();
    LoopbackClient& k3 = Connect();
    const auto kept = manager.GetInstances();
    ASSERT_EQ(3u, kept.size());
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        while (running.load()) {
            k1.ReadLine(10ms);
            k3.ReadLine(10ms);
        }
    });
    readers.emplace_back([&] {
        for (int n = 0; running.load(); ++n) {
            k2.Send("CRISTART " + std::to_string(n % 1000) + " CMD GetVersion CRIEND");
            for (const auto until = std::chrono::steady_clock::now() + 100ms; std::chrono::steady_clock::now() < until;)
                k2.ReadLine(10ms);
        }
    });
    LogCapture log;
    std::atomic<long> storms { 0 };
    std::vector<std::thread> storm;
    // Every 100 ms each thread connects five sockets at once: bursts of 200
    // connects, 2,000 a second together.
    const auto stormStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i)
        storm.emplace_back([&] {
            for (int burst = 1; running.load() && storms.load() < 20000; ++burst) {
                std::array<int, 5> sockets {};
                for (int& socket : sockets)
                    socket = ConnectWithoutWaiting(manager.GetPort());
                for (const int socket : sockets) {
                    Connected(socket, 100ms);
                    CloseWithReset(socket);
                }
                storms.fetch_add(static_cast<long>(sockets.size()));
                std::this_thread::sleep_until(stormStart + burst * 100ms);
            }
        });
    EXPECT_TRUE(WaitUntil([&] { return storms.load() >= 400; }));
    int served = 0;
    for (int n = 1; n <= 10; ++n) {
        LoopbackClient newcomer(manager.GetPort(), 0, OTHER);
        const std::optional<CriFrame> status
            = AwaitCriFrame(newcomer, [](const CriFrame& frame) { return frame.Word() == "STATUS"; }, 10s);
        served += status.has_value() ? 1 : 0;
        // The next one 200 connects of the storm later.
        EXPECT_TRUE(WaitUntil([&] { return storms.load() >= 400 + 200 * n; }));
    }
    const long stormed = storms.load();
    running.store(false);
    for (std::thread& thread : storm)
        thread.join();
    for (std::thread& thread : readers)
        thread.join();
    mainLoop.join();

    EXPECT_EQ(10, served);
    EXPECT_GE(stormed, 2400);
    EXPECT_EQ(overflows, TcpExtCounter("ListenOverflows")) << "a connect waited for the system's SYN retry";
    EXPECT_EQ(drops, TcpExtCounter("ListenDrops"));
    for (const auto& connection : kept)
        EXPECT_TRUE(connection->IsRunning() && !connection->HasEnded()) << connection->Peer();
    for (const std::string& line : LogCapture::Texts(log.Take(), WARN))
        for (const auto& connection : kept)
            EXPECT_EQ(std::string::npos, line.find("client " + connection->Peer() + " gives way")) << line;
}

// A host that holds every place gives way to a client of another host: of
// its connections the newest, never the active one, is told why and closed,
// with a line naming both. A second newcomer of the other host is let in the
// same way while the crowd still holds more than its share.
TEST_F(CRIServerManagerTest, AHostHoldingMoreThanItsShareGivesWayToAnotherHost)
{
    constexpr std::uint32_t CROWD = 0x7f000002; // 127.0.0.2
    constexpr std::uint32_t OTHER = 0x7f000003; // 127.0.0.3
    Start();
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect(CROWD);
    const auto crowd = manager.GetInstances();
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(*clients[i])) << i;
    // The newest has been heard from, the others not since they connected.
    ASSERT_TRUE(clients[4]->Send("CRISTART 1 CMD GetActive CRIEND"));
    EXPECT_EQ(ServerFrame(1, "CMD Active false"), Next(*clients[4]));

    LogCapture log;
    LoopbackClient newcomer(manager.GetPort(), 0, OTHER);
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(newcomer));
    const std::string told = "MESSAGE CRI-Server: Connection closed to give its place to client 127.0.0.3:";
    const std::string first = FramePayload(Next(*clients[4]));
    EXPECT_TRUE(first.starts_with(told)
                && first.ends_with(": host 127.0.0.2 holds 5 of the 5 places, more than its share of 2"))
        << first;
    EXPECT_TRUE(clients[4]->WaitForClose());
    const std::vector<std::string> warnings = LogCapture::Texts(log.Take(), WARN);
    const std::string line = "CRIServerManager: client " + crowd[4]->Peer() + " gives way to client 127.0.0.3:";
    EXPECT_EQ(1, std::count_if(warnings.begin(), warnings.end(), [&](const std::string& text) {
                  return text.starts_with(line)
                      && text.ends_with(": its host holds 5 of the 5 places, closing its connection");
              })) << ::testing::PrintToString(warnings);
    EXPECT_EQ(5u, manager.GetInstances().size());
    for (std::size_t i : { 0u, 1u, 2u, 3u }) {
        ASSERT_TRUE(clients[i]->Send("CRISTART 2 CMD GetActive CRIEND"));
        EXPECT_NE("<nothing>", Next(*clients[i])) << i;
    }
    EXPECT_EQ(crowd[0], manager.GetActiveServer());

    // Four places are still more than the crowd's share of two.
    LoopbackClient second(manager.GetPort(), 0, OTHER);
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(second));
    const std::string again = FramePayload(Next(*clients[3]));
    EXPECT_TRUE(again.starts_with(told)
                && again.ends_with(": host 127.0.0.2 holds 4 of the 5 places, more than its share of 2"))
        << again;
    EXPECT_TRUE(clients[3]->WaitForClose());
    for (std::size_t i : { 0u, 1u, 2u })
        EXPECT_TRUE(crowd[i]->IsRunning() && !crowd[i]->HasEnded()) << i;
}

// Five monitors of one host have read their STATUS for longer than a client
// was ever spared for: a newcomer of another host still gets a place and
// its STATUS. The newest monitor that is not the active one gives way, told
// why; the others read on.
TEST_F(CRIServerManagerTest, FiveReadersOfOneHostShareThePlacesWithANewcomerOfAnother)
{
    constexpr std::uint32_t OTHER = 0x7f000002; // 127.0.0.2
    constexpr std::chrono::milliseconds SERVED_LONG { 2500 };
    constexpr std::size_t READERS = CRIServerManager::MAX_CLIENTS;
    Start();
    std::atomic<bool> running { true };
    std::thread mainLoop = PublishingLoop(running);
    for (std::size_t i = 0; i < READERS; ++i)
        Connect();
    const auto readers = manager.GetInstances();
    std::array<std::atomic<int>, READERS> statuses {};
    std::array<std::atomic<bool>, READERS> closed {};
    std::array<std::string, READERS> messages; // reader i's own until closed[i]
    std::vector<std::thread> reading;
    for (std::size_t i = 0; i < READERS; ++i)
        reading.emplace_back([&, i] {
            LoopbackClient& client = *clients[i];
            while (running.load()) {
                const std::optional<std::string> line = client.ReadLine(10ms);
                if (!line) {
                    if (client.ClosedByServer())
                        break;
                    continue;
                }
                const std::string payload = FramePayload(*line);
                if (payload.starts_with("STATUS"))
                    statuses[i].fetch_add(1);
                else if (payload.starts_with("MESSAGE"))
                    messages[i] = payload;
            }
            closed[i].store(client.ClosedByServer());
        });
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(statuses.begin(), statuses.end(), [](const auto& count) { return count.load() > 0; })
            && std::chrono::steady_clock::now() - readers.back()->HeldSince() >= SERVED_LONG;
    }));

    LoopbackClient newcomer(manager.GetPort(), 0, OTHER);
    EXPECT_TRUE(AwaitCriFrame(newcomer, [](const CriFrame& frame) { return frame.Word() == "STATUS"; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return closed[READERS - 1].load(); }));
    running.store(false);
    for (std::thread& thread : reading)
        thread.join();
    mainLoop.join();
    EXPECT_TRUE(messages[READERS - 1].starts_with(
        "MESSAGE CRI-Server: Connection closed to give its place to client 127.0.0.2:"))
        << messages[READERS - 1];
    for (std::size_t i = 0; i + 1 < READERS; ++i) {
        EXPECT_FALSE(closed[i].load()) << i;
        EXPECT_TRUE(readers[i]->IsRunning()) << i;
    }
}

// Every place is taken and a patient client waits; then its host's crowd
// fills the waiting list, and one more comes. The one turned away is the
// newest, and the patient client gets the next free place.
TEST_F(CRIServerManagerTest, TheCrowdsNewestWaitingClientIsTurnedAwayAndAPatientOneKept)
{
    Start();
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect();
    LoopbackClient patient(manager.GetPort());
    // Connected one after the other: the system hands them on in this order.
    std::vector<std::unique_ptr<LoopbackClient>> crowd;
    for (std::size_t i = 0; i < CRIServerManager::WAITING_LIMIT; ++i)
        crowd.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
    EXPECT_TRUE(crowd.back()->WaitForClose());
    for (std::size_t i = 0; i + 1 < crowd.size(); ++i) {
        crowd[i]->ReadLine(0ms);
        EXPECT_FALSE(crowd[i]->ClosedByServer()) << i;
    }
    clients[1]->Close();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(patient));
}

// U's upload of target.bin ends when P takes the active role, and P then
// replaces the file with an upload of its own. Whichever finishes first, U
// is told the truth: that the file stays as it was while it does, that P's
// upload replaced it once it has; U's finish is answered, passive as U is.
// Only P is told P's upload in the uploader's words; W, an onlooker, hears
// of it by P's name.
TEST_F(CRIServerManagerTest, AnUploaderIsToldTheTruthAboutItsFileInEveryFinishOrder)
{
    TempDir tmp;
    StateSingleton::m_Instance.m_RootPath = tmp.Path();
    const std::filesystem::path target = tmp.Path() / "Data/target.bin";
    const std::string old = "the old file";
    const std::string uChunk(1000, 'u');
    const std::string pChunk(1000, 'p');
    const std::string uEncoded = Base64::Encode(uChunk.data(), static_cast<unsigned int>(uChunk.size()));
    const std::string pEncoded = Base64::Encode(pChunk.data(), static_cast<unsigned int>(pChunk.size()));
    std::string pWhole;
    for (int i = 0; i < 20; ++i)
        pWhole += pChunk;
    Start();
    LoopbackClient& u = Connect();
    LoopbackClient& p = Connect();
    LoopbackClient& w = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(p));
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(w));
    const std::string ended = "CRI-Server: Upload of target.bin ended, the connection lost the active role; ";
    const std::string stays = ended + "the file stays as it was";
    const std::string replaced
        = ended + "client " + PeerOf(p) + " has since replaced the file with its own upload, 20000 bytes";
    const std::string uRest = UploadChunks(uEncoded, 9, 34) + "CRISTART 4 CMD UploadFileFinish CRIEND";
    const std::string pUpload = "CRISTART 1 CMD UploadFileInit target.bin 20 1 CRIEND" + UploadChunks(pEncoded, 0, 19)
        + "CRISTART 4 CMD UploadFileFinish CRIEND";
    using Texts = std::vector<std::string>;
    for (const bool uFinishesFirst : { true, false }) {
        SCOPED_TRACE(uFinishesFirst ? "U finishes first" : "P finishes first");
        tmp.Write("Data/target.bin", old);
        if (!uFinishesFirst) {
            EXPECT_EQ(Texts { "CMD Active true" }, RepliesTo(u, "CRISTART 5 CMD SetActive true CRIEND"));
            EXPECT_EQ(Texts { "CMD Active false" }, RepliesTo(p, ""));
        }
        EXPECT_TRUE(
            RepliesTo(u, "CRISTART 1 CMD UploadFileInit target.bin 35 1 CRIEND" + UploadChunks(uEncoded, 0, 8)).empty());
        EXPECT_EQ(Texts { "CMD Active true" }, RepliesTo(p, "CRISTART 1 CMD SetActive true CRIEND"));
        EXPECT_EQ((Texts { "CMD Active false", "MESSAGE " + stays }), RepliesTo(u, ""));
        if (uFinishesFirst) {
            EXPECT_EQ(Texts { "CMDERROR 4 " + stays }, RepliesTo(u, uRest));
            EXPECT_EQ(old, TempDir::Read(target));
            EXPECT_EQ(Texts { "MESSAGE target.bin uploaded, 20000 bytes" }, RepliesTo(p, pUpload));
            EXPECT_EQ(Texts { "MESSAGE " + replaced }, RepliesTo(u, ""));
        } else {
            EXPECT_EQ(Texts { "MESSAGE target.bin uploaded, 20000 bytes" }, RepliesTo(p, pUpload));
            EXPECT_EQ((Texts { "MESSAGE " + replaced, "CMDERROR 4 " + replaced }), RepliesTo(u, uRest));
        }
        EXPECT_EQ(Texts { "MESSAGE CRI-Server: client " + PeerOf(p) + " uploaded target.bin, 20000 bytes" },
                  RepliesTo(w, ""));
        EXPECT_EQ(pWhole, TempDir::Read(target));
        EXPECT_EQ(Texts { "target.bin" }, TempDir::Entries(tmp.Path() / "Data"));
    }
}

// Client U uploads 35 chunks over a good file; client P takes the active
// role after chunk 8. U's upload ends then: the old file stays byte for
// byte, no temporary file is left, and U is told, passive as it is. Whether
// U takes the role back and sends the rest and the finish, or sends nothing
// more, nothing is stored; a whole upload afterwards replaces the file.
TEST_F(CRIServerManagerTest, AnUploadWhoseClientLosesTheActiveRoleKeepsTheOldFile)
{
    TempDir tmp;
    StateSingleton::m_Instance.m_RootPath = tmp.Path();
    const std::filesystem::path target = tmp.Path() / "Data/target.bin";
    std::string old(64 * 1024, '\0');
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>(i * 7 + i / 256);
    tmp.Write("Data/target.bin", old);
    const std::string chunk(1000, 'x');
    const std::string encoded = Base64::Encode(chunk.data(), static_cast<unsigned int>(chunk.size()));
    const auto chunks = [&](int from, int to) { return UploadChunks(encoded, from, to); };
    const auto repliesTo = &CRIServerManagerTest::RepliesTo;
    const std::string told
        = "MESSAGE CRI-Server: Upload of target.bin ended, the connection lost the active role; the file stays as it was";
    Start();
    LoopbackClient& u = Connect();
    LoopbackClient& p = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(p));
    for (const bool takesTheRoleBack : { true, false }) {
        SCOPED_TRACE(takesTheRoleBack ? "U takes the role back" : "U stays passive");
        EXPECT_TRUE(repliesTo(u, "CRISTART 1 CMD UploadFileInit target.bin 35 1 CRIEND" + chunks(0, 8)).empty());
        EXPECT_EQ((std::vector<std::string> { "CMD Active true" }),
                  repliesTo(p, "CRISTART 1 CMD SetActive true CRIEND"));
        EXPECT_EQ((std::vector<std::string> { "CMD Active false", told }), repliesTo(u, chunks(9, 14)));
        if (takesTheRoleBack) {
            EXPECT_EQ((std::vector<std::string> { "CMD Active true", "CMDERROR 4 " + told.substr(8) }),
                      repliesTo(u, "CRISTART 3 CMD SetActive true CRIEND" + chunks(15, 34)
                                    + "CRISTART 4 CMD UploadFileFinish CRIEND"));
            EXPECT_EQ((std::vector<std::string> { "CMD Active false" }), repliesTo(p, ""));
        }
        EXPECT_EQ(old, TempDir::Read(target));
        EXPECT_EQ((std::vector<std::string> { "target.bin" }), TempDir::Entries(tmp.Path() / "Data"));
    }
    // U is passive now: it takes the role, and a whole upload is stored.
    EXPECT_EQ((std::vector<std::string> { "CMD Active true" }), repliesTo(u, "CRISTART 5 CMD SetActive true CRIEND"));
    EXPECT_EQ((std::vector<std::string> { "MESSAGE target.bin uploaded, 35000 bytes" }),
              repliesTo(u, "CRISTART 1 CMD UploadFileInit target.bin 35 1 CRIEND" + chunks(0, 34)
                               + "CRISTART 4 CMD UploadFileFinish CRIEND"));
    std::string whole;
    for (int i = 0; i < 35; ++i)
        whole += chunk;
    EXPECT_EQ(whole, TempDir::Read(target));
    EXPECT_EQ((std::vector<std::string> { "target.bin" }), TempDir::Entries(tmp.Path() / "Data"));
}

// A jog left when the active role went is not taken up when the role comes
// back: the main loop (here the test, pass by pass, as main does) takes jog
// values only from the active connection, and a change of role drops them.
TEST_F(CRIServerManagerTest, AJogIsNotReplayedWhenItsClientTakesTheActiveRoleBack)
{
    Start();
    LoopbackClient& a = Connect();
    LoopbackClient& b = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(b));
    const auto connections = manager.GetInstances();
    const auto pass = [this] {
        Velkor::CRIServer::JogValues values {};
        if (const auto active = manager.GetActiveServer())
            active->GetJogValues(values);
        return values[0];
    };
    // A client takes the role and is answered once, with its counter.
    const auto takeRole = [](LoopbackClient& taker, int counter) {
        ASSERT_TRUE(taker.Send("CRISTART 1 CMD SetActive true CRIEND"));
        EXPECT_EQ(ServerFrame(counter, "CMD Active true"), Next(taker));
    };

    // A jogs A1 for about a second of passes.
    ASSERT_TRUE(a.Send("CRISTART 1 ALIVEJOG 30 0 0 0 0 0 0 0 0 CRIEND"));
    ASSERT_TRUE(WaitUntil([&] { return connections[0]->GetWatchdog() == Velkor::CRIServer::WATCHDOG_START; }));
    for (int i = 0; i < 37; ++i)
        ASSERT_EQ(30.0f, pass()) << i;

    // B takes the role; A is silent; A takes it back with nothing else.
    takeRole(b, 1);
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(a));
    for (int i = 0; i < 185; ++i)
        ASSERT_EQ(0.0f, pass()) << i;
    takeRole(a, 1);
    EXPECT_EQ(ServerFrame(2, "CMD Active false"), Next(b));
    EXPECT_EQ(connections[0], manager.GetActiveServer());
    // Its watchdog starts again: the client has its full time to jog anew.
    EXPECT_EQ(Velkor::CRIServer::WATCHDOG_START, connections[0]->GetWatchdog());
    for (int i = 0; i < Velkor::CRIServer::WATCHDOG_START - 1; ++i)
        ASSERT_EQ(0.0f, pass()) << i;
    EXPECT_TRUE(connections[0]->IsRunning());

    // A jog sent while passive is not taken either, not even by a main loop
    // that still holds the connection it found active.
    takeRole(b, 3);
    EXPECT_EQ(ServerFrame(2, "CMD Active false"), Next(a));
    ASSERT_TRUE(a.Send("CRISTART 2 ALIVEJOG 30 0 0 0 0 0 0 0 0 CRIEND CRISTART 3 CMD GetActive CRIEND"));
    EXPECT_EQ(ServerFrame(3, "CMD Active false"), Next(a));
    Velkor::CRIServer::JogValues values {};
    connections[0]->GetJogValues(values);
    EXPECT_EQ(0.0f, values[0]);
    takeRole(a, 4);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0.0f, pass()) << i;

    // A new ALIVEJOG jogs.
    ASSERT_TRUE(a.Send("CRISTART 4 ALIVEJOG 30 0 0 0 0 0 0 0 0 CRIEND CRISTART 5 CMD GetActive CRIEND"));
    EXPECT_EQ(ServerFrame(5, "CMD Active true"), Next(a));
    EXPECT_EQ(30.0f, pass());
}

TEST_F(CRIServerManagerTest, TricklingClientsHoldNeitherTheirPlacesNorTheStop)
{
    // No frame time limit within the test: only the watchdog and the stop
    // can end a trickling client.
    manager.SetFrameTimeLimit(std::chrono::hours(1));
    Start();
    for (int i = 0; i < CRIServerManager::MAX_CLIENTS; ++i)
        Connect();
    const auto firstFive = manager.GetInstances();
    ASSERT_TRUE(clients[0]->Send("CRISTART 1 ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND"));
    ASSERT_TRUE(WaitUntil([&] { return firstFive[0]->GetWatchdog() == Velkor::CRIServer::WATCHDOG_START; }));
    clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));

    // Inside a frame or before one, one byte every 100 ms: no receive time-out.
    std::vector<std::unique_ptr<CRITrickleClient>> trickles;
    for (std::size_t i = 0; i < clients.size(); ++i)
        trickles.push_back(std::make_unique<CRITrickleClient>(clients[i]->Socket(),
                                                              i % 2 == 0 ? "CRISTART 2 CMD Reset " : "xy", 100ms));

    // The watchdog ends the active one: its place goes to the sixth client.
    Velkor::CRIServer::JogValues values {};
    for (int i = 0; i < Velkor::CRIServer::WATCHDOG_START; ++i)
        manager.GetActiveServer()->GetJogValues(values);
    EXPECT_TRUE(clients[0]->WaitForClose());
    ASSERT_TRUE(WaitUntil([&] {
        const auto connections = manager.GetInstances();
        return connections.size() == 5u && connections.front() != firstFive[0]
            && connections.back() != firstFive[4] && connections.back()->IsRunning();
    }));

    // Five clients in the middle of their frames, which no time limit ends,
    // do not hold the stop up: one that waited for them would not return.
    EXPECT_TRUE(StopAside(&trickles));
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_TRUE(clients[i]->WaitForClose()) << i;
}

TEST_F(CRIServerManagerTest, ActiveRequestsMoveTheActiveRole)
{
    Start();
    LoopbackClient& first = Connect();
    LoopbackClient& second = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(second));
    const auto connections = manager.GetInstances();

    LogCapture log;
    manager.OnChangeActiveRequest(connections[1].get(), true);
    EXPECT_EQ(ServerFrame(1, "CMD Active true"), Next(second));
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(first));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CRIServerManager: Instance requested active mode"));

    // Asking again: told false, then true.
    manager.OnChangeActiveRequest(connections[1].get(), true);
    EXPECT_EQ(ServerFrame(2, "CMD Active false"), Next(second));
    EXPECT_EQ(ServerFrame(3, "CMD Active true"), Next(second));
    EXPECT_EQ("<nothing>", Next(first, NO_FRAME_WAIT));

    manager.OnChangeActiveRequest(connections[1].get(), false);
    EXPECT_EQ(ServerFrame(4, "CMD Active false"), Next(second));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CRIServerManager: Instance requested passive mode"));
    EXPECT_EQ(nullptr, manager.GetActiveServer());
    EXPECT_EQ("<nothing>", Next(first, NO_FRAME_WAIT));

    // A client that asks in a loop gives a line of each kind at most, the
    // rest is counted.
    for (int request = 0; request < 200; ++request)
        manager.OnChangeActiveRequest(connections[1].get(), request % 2 == 0);
    const auto lines = log.Take();
    EXPECT_LE(LogCapture::Count(lines, INFO, "CRIServerManager: Instance requested active mode"), 1);
    EXPECT_LE(LogCapture::Count(lines, INFO, "CRIServerManager: Instance requested passive mode"), 1);
}

TEST_F(CRIServerManagerTest, ConcurrentActiveRequestsLeaveOneActive)
{
    Start();
    Connect();
    Connect();
    Connect();
    const auto connections = manager.GetInstances();
    for (int round = 0; round < 200; ++round) {
        std::latch go(2);
        auto ask = [&](int index) {
            go.arrive_and_wait();
            manager.OnChangeActiveRequest(connections[static_cast<std::size_t>(index)].get(), true);
        };
        std::thread a(ask, round % 3);
        std::thread b(ask, (round + 1) % 3);
        a.join();
        b.join();
        ASSERT_EQ(1u, ActiveCount()) << "round " << round;
    }
}

TEST_F(CRIServerManagerTest, SetActiveFromTheClientsMovesTheActiveRoleAndReportsIt)
{
    Start();
    LoopbackClient& first = Connect();
    LoopbackClient& second = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(second));
    const auto connections = manager.GetInstances();

    // A passive client asks: told once, as is the formerly active one; a
    // GetActive after it shows that no second line was queued before it.
    ASSERT_TRUE(second.Send("CRISTART 1 CMD SetActive true CRIEND CRISTART 2 CMD GetActive CRIEND"));
    EXPECT_EQ(ServerFrame(1, "CMD Active true"), Next(second));
    EXPECT_EQ(ServerFrame(2, "CMD Active true"), Next(second));
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(first));
    EXPECT_EQ(connections[1], manager.GetActiveServer());

    // The active client asks again (any letter case): the role is taken
    // anew, one "true" for the take.
    ASSERT_TRUE(second.Send("CRISTART 3 CMD SetActive TRUE CRIEND CRISTART 4 CMD GetActive CRIEND"));
    EXPECT_EQ(ServerFrame(3, "CMD Active false"), Next(second));
    EXPECT_EQ(ServerFrame(4, "CMD Active true"), Next(second));
    EXPECT_EQ(ServerFrame(5, "CMD Active true"), Next(second));

    // Without a word it asks for passive; GetActive only reports.
    ASSERT_TRUE(second.Send("CRISTART 5 CMD SetActive CRIEND CRISTART 6 CMD GetActive CRIEND"));
    EXPECT_EQ(ServerFrame(6, "CMD Active false"), Next(second));
    EXPECT_EQ(ServerFrame(7, "CMD Active false"), Next(second));
    EXPECT_EQ("<nothing>", Next(second, NO_FRAME_WAIT));
    EXPECT_EQ(nullptr, manager.GetActiveServer());

    // Asking for the state it has already changes nothing and is answered.
    ASSERT_TRUE(second.Send("CRISTART 7 CMD SetActive false CRIEND"));
    EXPECT_EQ(ServerFrame(8, "CMD Active false"), Next(second));

    // In CAN bridge mode nothing changes; the state is reported.
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    ASSERT_TRUE(first.Send("CRISTART 5 CMD SetActive true CRIEND"));
    EXPECT_EQ(ServerFrame(1, "CMD Active false"), Next(first));
    EXPECT_EQ(nullptr, manager.GetActiveServer());
    EXPECT_EQ("<nothing>", Next(second, NO_FRAME_WAIT));
}

TEST_F(CRIServerManagerTest, TwoClientsAskingForTheActiveRoleAtOnceLeaveOneActive)
{
    Start();
    std::array<LoopbackClient*, 2> both { &Connect(), &Connect() };
    for (int round = 0; round < 50; ++round) {
        std::latch go(2);
        auto ask = [&](LoopbackClient* client) {
            go.arrive_and_wait();
            EXPECT_TRUE(client->Send("CRISTART 1 CMD SetActive true CRIEND CRISTART 2 CMD GetVersion CRIEND"));
            // The version answer follows every answer of the request.
            for (std::string line = Next(*client); line.find("INFO Version Velkor 17") == std::string::npos;
                 line = Next(*client))
                ASSERT_NE("<nothing>", line);
        };
        std::thread a(ask, both[0]);
        std::thread b(ask, both[1]);
        a.join();
        b.join();
        ASSERT_EQ(1u, ActiveCount()) << "round " << round;
    }
}

TEST_F(CRIServerManagerTest, NewClientsDuringActiveRequestsNeverMakeTwoActive)
{
    Start();
    Connect();
    std::atomic<bool> done { false };
    std::thread requester([&] {
        while (!done.load()) {
            const auto connections = manager.GetInstances();
            manager.OnChangeActiveRequest(connections.back().get(), true);
        }
    });
    for (int i = 0; i < 4; ++i) {
        Connect();
        // Mid-request none may be active for a moment, never two.
        EXPECT_LE(ActiveCount(), 1u);
    }
    done = true;
    requester.join();
    EXPECT_EQ(1u, ActiveCount());
}

TEST_F(CRIServerManagerTest, InstalledCallbacksReachTheConnections)
{
    Start();
    LoopbackClient& first = Connect();
    LoopbackClient& second = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(second));

    // Interpreter events reach every connection.
    const auto send = master->m_ipo.m_ResultCallback.load();
    ASSERT_NE(nullptr, send);
    send(Velkor::EXECACK, 3, 0, "main.xml", "");
    master->m_logicIpo.m_ResultCallback.load()(Velkor::EXECACK, 4, 0, "logic.xml", "");
    master->m_moveToIpo.m_ResultCallback.load()(Velkor::EXECACK, 5, 0, "", "");
    EXPECT_EQ(ServerFrame(0, "EXECACK 3 0 main.xml"), Next(first));
    EXPECT_EQ(ServerFrame(1, "EXECACK 4 0 logic.xml"), Next(first));
    EXPECT_EQ(ServerFrame(2, "EXECACK 5 0 n/a"), Next(first));
    EXPECT_EQ(ServerFrame(1, "EXECACK 3 0 main.xml"), Next(second));
    EXPECT_EQ(ServerFrame(2, "EXECACK 4 0 logic.xml"), Next(second));
    EXPECT_EQ(ServerFrame(3, "EXECACK 5 0 n/a"), Next(second));

    // CAN bridge frames go to the first connection only, through the link.
    ASSERT_NE(nullptr, master->m_protocol);
    const auto link = master->m_protocol->m_CanInterface;
    ASSERT_NE(nullptr, link);
    const Velkor::Hardware::CanMessage frame(Velkor::Hardware::CanId(291), 2, { 1, 2 }, {});
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    EXPECT_TRUE(manager.OnCANMessageReceived(frame));
    link->ConsumeReceivedMessage(frame);
    EXPECT_EQ(0u, Next(first).find("CRISTART 3 CANBridge Msg ID 291 Len 2"));
    EXPECT_EQ(0u, Next(first).find("CRISTART 4 CANBridge Msg ID 291 Len 2"));
    EXPECT_EQ("<nothing>", Next(second, NO_FRAME_WAIT));
    StateSingleton::m_Instance.m_OperationMode = operationMode::Normal;
    EXPECT_FALSE(manager.OnCANMessageReceived(frame));

    // Changed program variables reach every connection, "#position" none.
    master->m_programMemory.SetVariableSingle("#position", 1.0, true);
    master->m_programMemory.SetVariableSingle("count", 3.0, true);
    EXPECT_EQ(ServerFrame(5, "VARINFO ValueNrVariable count 3"), Next(first));
    EXPECT_EQ(ServerFrame(4, "VARINFO ValueNrVariable count 3"), Next(second));
}

TEST_F(CRIServerManagerTest, AnInstallResultReachesOnlyTheClientThatAsked)
{
    const auto registry = std::make_shared<HeldInstallRegistry>();
    manager.SetAppRegistry(registry);
    LogCapture log;
    Start();
    LoopbackClient& asking = Connect();
    const Velkor::CRIServer* askingAddress = manager.GetInstances().front().get();
    ASSERT_TRUE(asking.Send("CRISTART 1 APP Install a.zip CRIEND"));
    ASSERT_TRUE(WaitUntil([&] { return registry->Requests() == 1; }));
    asking.Close();
    ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }));

    // A later client, at the asker's former address where the allocator
    // hands it out again.
    LoopbackClient* later = nullptr;
    for (int attempt = 0; attempt < 20 && later == nullptr; ++attempt) {
        LoopbackClient& client = Connect();
        if (manager.GetInstances().front().get() == askingAddress || attempt == 19) {
            later = &client;
        } else {
            client.Close();
            ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }));
        }
    }
    ASSERT_NE(later, nullptr);
    registry->Succeed();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), WARN,
                                     "CRI-Server: Got app installation success response but CRI server was closed"));
    // The later client's own request is answered, and only that one.
    ASSERT_TRUE(later->Send("CRISTART 2 APP Install b.zip CRIEND"));
    ASSERT_TRUE(WaitUntil([&] { return registry->Requests() == 1; }));
    registry->Succeed();
    // Its answer, then nothing of that kind up to the answer of a request
    // sent after it.
    std::vector<CriFrame> passed;
    const auto success = [](const CriFrame& frame) { return frame.payload == "APP Install success"; };
    EXPECT_TRUE(AwaitCriFrame(*later, success, 10s, &passed));
    ASSERT_TRUE(later->Send("CRISTART 3 CMD GetVersion CRIEND"));
    EXPECT_TRUE(AwaitCriFrame(
        *later, [](const CriFrame& frame) { return frame.payload.starts_with("INFO Version "); }, 10s, &passed));
    EXPECT_EQ(std::count_if(passed.begin(), passed.end(), success), 0);
    manager.SetAppRegistry(nullptr);
}

TEST_F(CRIServerManagerTest, EmptyListTakesNoCanFrame)
{
    const Velkor::Hardware::CanMessage frame(Velkor::Hardware::CanId(1), 0, {}, {});
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    EXPECT_FALSE(manager.OnCANMessageReceived(frame));
}

TEST_F(CRIServerManagerTest, ServerMessagesReachTheClientsConnectedWhenSent)
{
    Start();
    LoopbackClient& first = Connect();
    LoopbackClient& second = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(second));
    std::atomic<bool> running { true };
    std::thread mainLoop([&] {
        while (running.load()) {
            manager.CallSendServerMessage();
            std::this_thread::sleep_for(5ms);
        }
    });

    manager.SendErrorMessage("x");
    StateSingleton::ServerSetMessage("t");
    EXPECT_EQ(ServerFrame(0, "MESSAGE ErrorMsg x"), Next(first));
    EXPECT_EQ(ServerFrame(1, "MESSAGE t"), Next(first));
    EXPECT_EQ(ServerFrame(1, "MESSAGE ErrorMsg x"), Next(second));
    EXPECT_EQ(ServerFrame(2, "MESSAGE t"), Next(second));
    LoopbackClient& late = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(late));
    EXPECT_EQ("<nothing>", Next(late, NO_FRAME_WAIT));

    // From many threads at once: every text arrives once (at most ten per pass).
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            manager.OnServerMessage("from " + std::to_string(t) + " a");
            manager.SendErrorMessage(std::to_string(t) + " b");
        });
    for (std::thread& sender : senders)
        sender.join();
    std::vector<std::string> received;
    for (int i = 0; i < 8; ++i)
        received.push_back(Next(late));
    running = false;
    mainLoop.join();
    for (int t = 0; t < 4; ++t) {
        const std::string a = "MESSAGE from " + std::to_string(t) + " a CRIEND\n";
        const std::string b = "MESSAGE ErrorMsg " + std::to_string(t) + " b CRIEND\n";
        EXPECT_EQ(1, std::count_if(received.begin(), received.end(), [&](const std::string& line) { return line.ends_with(a); }));
        EXPECT_EQ(1, std::count_if(received.begin(), received.end(), [&](const std::string& line) { return line.ends_with(b); }));
    }
}

TEST_F(CRIServerManagerTest, ChurnWhileBroadcastsRun)
{
    Start();
    std::atomic<bool> running { true };
    std::thread mainLoop([&] {
        const DataTypes::RobotState state;
        while (running.load()) {
            manager.CallSetCurrentPos(state);
            manager.CallPublishData();
            manager.CallSendServerMessage();
            manager.CallPublishLogMessage();
            manager.CallResetJogValues();
            manager.OnIpoResultsReceived(Velkor::EXECACK, 1, 0, "main.xml", "");
            manager.SendErrorMessage("churn");
            if (const auto active = manager.GetActiveServer())
                active->TakePendingCommand();
        }
    });
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(manager.GetPort()));
        std::this_thread::sleep_for(50ms);
        if (clients.size() > 2) {
            clients.front()->Close();
            clients.erase(clients.begin());
        }
        EXPECT_LE(ActiveCount(), 1u);
    }
    EXPECT_TRUE(WaitUntil([&] { return manager.GetInstances().size() == 2; }));
    running = false;
    mainLoop.join();
}

TEST_F(CRIServerManagerTest, UnusedControllerAsksForShutdownAfterEachWaitingTime)
{
    manager.SetUnusedWaitTimes(1s, 1s);
    manager.SetStopWhenUnused(true);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    Start();
    // The line and the request, in whichever order the other thread makes them.
    std::vector<LogCapture::Entry> lines;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<LogCapture::Entry> taken = log.Take();
        lines.insert(lines.end(), taken.begin(), taken.end());
        const std::lock_guard lock(recordMutex);
        return !shutdowns.empty() &&
               LogCapture::Contains(lines, INFO, "No CRI connection 1 seconds after startup, shutting down");
    }));
    {
        const std::lock_guard lock(recordMutex);
        ASSERT_EQ(1u, shutdowns.size());
        EXPECT_GE(shutdowns[0] - started, 1s);
    }

    // The second waiting time counts from the removal of the last connection
    // (the first one is long now: a busy machine may take a while to connect).
    ASSERT_TRUE(manager.Stop(STOP_BOUND));
    shutdowns.clear();
    manager.SetUnusedWaitTimes(std::chrono::hours(1), 1s);
    Start();
    Connect();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(shutdowns.empty());
    // Stamped before the close: the removal, and the wait from it, come after.
    const auto closing = std::chrono::steady_clock::now();
    clients.front()->Close();
    ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().empty(); }));
    ASSERT_TRUE(WaitUntil([&] {
        const std::lock_guard lock(recordMutex);
        return !shutdowns.empty();
    }));
    {
        const std::lock_guard lock(recordMutex);
        EXPECT_GE(shutdowns[0] - closing, 1s);
    }
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "No CRI connection 1 seconds after last connection, shutting down"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, shutdowns.size());
}

// Holds every download of "mid.txt" at its start until released. Static: the
// queues' threads may call it until their connections have gone.
struct HeldMidDownloads {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> held { 0 };

    static void Hook(Velkor::CRIServer::DownloadStep step, const std::string& path)
    {
        if (step != Velkor::CRIServer::DownloadStep::STARTING || !path.ends_with("mid.txt"))
            return;
        Instance().held.fetch_add(1);
        std::unique_lock lock(Instance().mutex);
        Instance().changed.wait(lock, [] { return Instance().released; });
    }
    static HeldMidDownloads& Instance()
    {
        static HeldMidDownloads instance;
        return instance;
    }
    void Release()
    {
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// The threads of this process.
std::size_t ThreadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST_F(CRIServerManagerTest, ADownloadFloodIsBoundedAndNeverHoldsTheListener)
{
    TempDir root;
    root.Write("Data/mid.txt", std::string(64 * 1024, 'm'));
    StateSingleton::m_Instance.m_RootPath = root.Path();
    HeldMidDownloads& hold = HeldMidDownloads::Instance();
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { HeldMidDownloads::Instance().Release(); }
    } releaseAtEnd;
    // Downloads of earlier tests end with their connections.
    ASSERT_TRUE(WaitUntil([] { return Velkor::CRIDownloadQueue::InFlightOverall() == 0; }));
    Start();
    const std::size_t threadsBefore = ThreadCount();

    // Sends the requests and a probe; the acknowledgements and refusals of
    // the downloads, up to the probe's answer.
    const auto flood = [&](LoopbackClient& client, int requests) {
        std::string frames;
        for (int i = 0; i < requests; ++i)
            frames += "CRISTART " + std::to_string(100 + i) + " CMD DownloadFile 0 mid.txt CRIEND";
        EXPECT_TRUE(client.Send(frames + "CRISTART 1 CMD GetVersion CRIEND"));
        std::map<std::string, int> answers;
        for (std::string payload = FramePayload(Next(client)); !payload.starts_with("INFO Version");
             payload = FramePayload(Next(client))) {
            if (payload == "<nothing>")
                break;
            if (payload.starts_with("CMDACK "))
                ++answers["ack"];
            else if (payload.starts_with("CMDERROR "))
                ++answers[payload.substr(payload.find(' ', 9) + 1)];
        }
        return answers;
    };
    const std::string perConnection = "Too many downloads in progress, at most 8 per connection";
    const std::string overall = "Too many downloads in progress, at most 16 on the controller";

    // Each flooding connection takes eight downloads (one held, seven
    // waiting) and is refused the rest; the process takes sixteen in all.
    LoopbackClient& first = Connect();
    manager.GetInstances().back()->downloadHook = &HeldMidDownloads::Hook;
    EXPECT_EQ(flood(first, 300), (std::map<std::string, int> { { "ack", 8 }, { perConnection, 292 } }));
    LoopbackClient& second = Connect();
    manager.GetInstances().back()->downloadHook = &HeldMidDownloads::Hook;
    EXPECT_EQ(flood(second, 10), (std::map<std::string, int> { { "ack", 8 }, { perConnection, 2 } }));
    ASSERT_TRUE(WaitUntil([&] { return hold.held.load() == 2; }));
    EXPECT_EQ(Velkor::CRIDownloadQueue::InFlightOverall(), 16u);
    // Two connections' readers and writers and their queues' threads.
    EXPECT_LE(ThreadCount(), threadsBefore + 6 + 4);

    // A client that connects meanwhile is served and refused beyond the whole.
    const auto getsStatus = [&](LoopbackClient& client) {
        return WaitUntil([&] {
            manager.CallPublishData();
            for (std::optional<std::string> line = client.ReadLine(20ms); line; line = client.ReadLine(20ms))
                if (FramePayload(*line).starts_with("STATUS "))
                    return true;
            return false;
        });
    };
    LoopbackClient& third = Connect();
    EXPECT_TRUE(getsStatus(third));
    EXPECT_EQ(flood(third, 1), (std::map<std::string, int> { { overall, 1 } }));

    // The flooding clients leave while their first downloads are still held:
    // their connections go, and the next client is accepted and served.
    first.Close();
    second.Close();
    ASSERT_TRUE(WaitUntil([&] { return manager.GetInstances().size() == 1; }));
    LoopbackClient& fourth = Connect();
    EXPECT_TRUE(getsStatus(fourth));
    EXPECT_EQ(Velkor::CRIDownloadQueue::InFlightOverall(), 2u); // the held ones

    hold.Release();
    EXPECT_TRUE(WaitUntil([] { return Velkor::CRIDownloadQueue::InFlightOverall() == 0; }));
    EXPECT_EQ(flood(fourth, 1), (std::map<std::string, int> { { "ack", 1 } }));
}

} // namespace
} // namespace VelkorTest

namespace VelkorTest {
namespace {

// Taught points as a program leaves them: only the translation counts.
void Teach(Velkor::RobotMaster& master, const std::string& name, float x, float y, float z)
{
    DataTypes::RobotState point;
    point.pose.SetTranslation(x, y, z);
    master.m_programMemory.SetVariable(Velkor::Programs::MemoryPosition(name, point, true),
                                       Velkor::Programs::StoreContentType::BOTH);
}

TEST_F(CRIServerManagerTest, UserFrameChangesReachTheActiveClientBeforeTheAcknowledgement)
{
    TempDir root;
    Velkor::UserFramesSingleton& frames = Velkor::UserFramesSingleton::Instance();
    std::filesystem::create_directories(root.Path() / "Data");
    Velkor::UserFramesSingleton::SetRootPath(root.Path() / "Data");
    Teach(*master, "#userframe-a", 100, 200, 0);
    Teach(*master, "#userframe-b", 100, 300, 0);
    Teach(*master, "#userframe-c", 0, 200, 0);
    Start();
    LoopbackClient& active = Connect();
    LoopbackClient& passive = Connect();
    EXPECT_EQ(ServerFrame(0, "CMD Active false"), Next(passive));
    const auto payload = [](LoopbackClient& client) { return FramePayload(Next(client)); };

    passive.Send("CRISTART 1 CMD RequestUserFrames CRIEND");
    EXPECT_EQ("USERFRAMES #base", payload(passive));

    const std::string myFrame = "myframe 100 200 0 100 300 0 0 200 0 0 1 0 -200 -1 0 0 100 0 0 1 0 0 0 0 1";
    LogCapture log;
    active.Send("CRISTART 2 CMD DefineUserFrame MyFrame CRIEND");
    // A zero may be written as "-0".
    EXPECT_EQ("USERFRAMES #base " + myFrame, std::regex_replace(payload(active), std::regex(" -0\\b"), " 0"));
    EXPECT_EQ("CMDACK 2", payload(active));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CRI-Server: handling DefineUserFrame command..."));
    ASSERT_TRUE(frames.FlushStorage(30s));
    EXPECT_NE(std::string::npos, TempDir::Read(root.Path() / "Data/userFrames.xml").find("myframe"));
    EXPECT_EQ("<nothing>", Next(passive, NO_FRAME_WAIT));

    // A name with markup characters goes through the file unchanged.
    frames.DefineUserFrame("q\"<&", frames.GetUserFrame("myframe"));
    EXPECT_NE(std::string::npos, payload(active).find(" q\"<& 100 200 0"));
    ASSERT_TRUE(frames.FlushStorage(30s));
    frames.ReadFromStorage();
    EXPECT_TRUE(frames.IsUserFrameDefined("q\"<&"));
    frames.DeleteUserFrame("q\"<&");
    EXPECT_TRUE(payload(active).starts_with("USERFRAMES #base myframe "));

    active.Send("CRISTART 3 CMD SelectUserFrame myframe CRIEND");
    EXPECT_EQ("CMDACK 3", payload(active));
    EXPECT_EQ("myframe", frames.GetActiveFrame());
    // The built-in frames cannot be deleted; the command is acknowledged.
    active.Send("CRISTART 4 CMD DeleteUserFrame #base CRIEND");
    EXPECT_EQ("CMDACK 4", payload(active));
    active.Send("CRISTART 5 CMD DeleteUserFrame MYFRAME CRIEND");
    EXPECT_EQ("USERFRAMES #base", payload(active));
    EXPECT_EQ("CMDACK 5", payload(active));
    EXPECT_EQ("#base", frames.GetActiveFrame());

    // Points that span no plane, and unknown names, are refused with why;
    // the connection stays.
    Teach(*master, "#userframe-c", 100, 400, 0);
    EXPECT_TRUE(payload(active).starts_with("VARINFO ValuePosVariable #userframe-c 100 400 0"));
    EXPECT_TRUE(payload(passive).starts_with("VARINFO ValuePosVariable #userframe-c 100 400 0"));
    log.Take();
    active.Send("CRISTART 6 CMD DefineUserFrame flat CRIEND");
    EXPECT_EQ("CMDERROR 6 Matrix inversion: determinant is zero", payload(active));
    EXPECT_FALSE(frames.IsUserFrameDefined("flat"));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "CRI-Server: Exception while parsing message of type 'DefineUserFrame': "
                                     "Matrix inversion: determinant is zero"));
    active.Send("CRISTART 8 CMD SelectUserFrame nosuch CRIEND");
    EXPECT_EQ("CMDERROR 8 User-defined reference frame \"nosuch\" was not found.", payload(active));
    EXPECT_EQ("#base", frames.GetActiveFrame());
    ASSERT_TRUE(frames.FlushStorage(30s));
}

} // namespace
} // namespace VelkorTest
