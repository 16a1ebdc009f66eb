// The cloud client against a real mosquitto broker over TLS.

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (freed blocks waiting in
// its quarantine not included).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "foundation/LogLevel.h"
#include "plant/MqttClient.h"
#include "CloudTestSupport.h"
#include "support/LogCapture.h"
#include "support/MqttSubscriber.h"
#include "support/ProcessFigures.h"
#include "support/RunProgram.h"

using namespace Velkor;
using namespace VelkorTest;

namespace {

const std::string TOPIC_BASE = "user/user/robot/robot01";
// Logged at INFO for each connection attempt, so the tests count attempts by counting this line.
// It holds the robot's name and owner, so an attempt made after either has changed no longer
// matches.
const std::string CONNECTING =
    "MQTT Client: Connecting, username=user, client ID=\"robot01\", robot name=\"r1\" robot owner=\"o1\"";

// A sanitizer build replaces malloc with its own allocator, which glibc's figures do not describe;
// hence the two sources.
std::size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Log lines move from capture into seen, which is never cleared during a test. The counts are
// right only as long as capture hands out each line once.
class MqttClientTest : public CloudTest {
protected:
    // Collects the INFO lines logged so far; true once text is among them.
    bool WaitForLog(const std::string& text)
    {
        // A line logged before the call also satisfies the wait, and so does one that an earlier
        // wait already found. To await a repeated line, compare Seen before and after.
        return WaitUntil([&] {
            Collect();
            return Contains(seen, text);
        });
    }
    void Collect()
    {
        for (const std::string& line : capture.Texts(Logging::INFO))
            seen.push_back(line);
    }
    // Counts from the start of the test, not from the last call; callers interested in new lines
    // take a difference.
    int Seen(const std::string& text)
    {
        Collect();
        return Count(seen, text);
    }
    std::string Ca() const { return TestCertificates::Instance().Ca().string(); }

    // An enabled client connected to the broker.
    std::unique_ptr<Cloud::MqttClient> Connected(const MosquittoBroker& broker)
    {
        auto client = MakeClient(broker.Address());
        client->SetEnabled(true);
        // ASSERT_TRUE returns void and cannot be used in a function with a result, so a failed
        // connect still hands back the client. A test that relies on the connection checks it
        // again.
        EXPECT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
        return client;
    }

    LogCapture capture;
    std::vector<std::string> seen;
};

} // namespace

TEST_F(MqttClientTest, ConnectsPublishesChangedNamesAndDisconnectsWithARetainedStatus)
{
    // Declared before the client, so it is destroyed after it and the client can still take its
    // leave.
    MosquittoBroker broker("user", TEST_PASSWORD);
    auto client = MakeClient(broker.Address());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    EXPECT_TRUE(WaitUntil([&] { return changes.load() >= 1; }));
    ASSERT_TRUE(WaitForLog("MQTT-Client: Connected"));
    EXPECT_EQ(Seen(CONNECTING), 1);
    for (const std::string& line : seen)
        EXPECT_EQ(line.find(TEST_PASSWORD), std::string::npos) << line;

    // Only a changed name goes out, once, retained, with QoS 1; the owner's
    // change follows as a marker.
    MqttSubscriber live(broker.Address(), Ca(), TOPIC_BASE + "/Basics/#", "user", TEST_PASSWORD);
    client->SetRobotName("r1");
    client->SetRobotName("r2");
    client->SetRobotName("r2");
    client->SetRobotOwner("o2");
    ASSERT_TRUE(live.WaitFor(2));
    // A message for the unchanged "r1" or the repeated "r2" would arrive ahead of "o2" and push it
    // out of second place.
    const std::vector<MqttSubscriber::Message> messages = live.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].topic, TOPIC_BASE + "/Basics/RobotName");
    EXPECT_EQ(messages[0].payload, "r2");
    EXPECT_EQ(messages[0].qos, 1);
    EXPECT_EQ(messages[1].payload, "o2");
    {
        // A broker sets the retained flag only on what it delivers to a new subscription, so
        // retention takes a second subscriber to see.
        MqttSubscriber late(broker.Address(), Ca(), TOPIC_BASE + "/Basics/RobotName", "user", TEST_PASSWORD);
        ASSERT_TRUE(late.WaitFor(1));
        EXPECT_EQ(late.Messages()[0].payload, "r2");
        EXPECT_TRUE(late.Messages()[0].retained);
    }

    client->SetEnabled(false);
    // Not awaited: SetEnabled(false) has to finish the disconnect before it returns.
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(WaitForLog("MQTT-Client: Disconnected"));
    const int sleeps = clock->Sleeps();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock->Sleeps(), sleeps) << "the updater has ended";
    {
        MqttSubscriber late(broker.Address(), Ca(), TOPIC_BASE + "/Basics/ConnectionStatus", "user", TEST_PASSWORD);
        ASSERT_TRUE(late.WaitFor(1));
        EXPECT_EQ(late.Messages()[0].payload, "Disconnected");
        EXPECT_TRUE(late.Messages()[0].retained);
    }
    // Empties the capture first, so that whatever Take then finds comes from disabling a client
    // that is already disabled.
    Collect();
    client->SetEnabled(false);
    EXPECT_TRUE(capture.Take().empty());
}

// The client runs in a process of its own because SIGKILL gives it no chance to send a DISCONNECT;
// only then does the broker publish the will.
TEST_F(MqttClientTest, AKilledControllerLeavesTheRetainedLastWill)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    const std::string status = "user/user/robot/robot02/Basics/ConnectionStatus";
    MqttSubscriber live(broker.Address(), Ca(), status, "user", TEST_PASSWORD);
    TempDir work;
    const pid_t child = StartProgram("cloud_link_child",
                                     {broker.Address(), root.Path().string(), TEST_DEVICE_ID, "robot02", TEST_PASSWORD},
                                     work.Path());
    // Must hold before the kill below: with -1, kill would signal every process this user may
    // signal.
    ASSERT_GT(child, 0);
    // The outcomes are kept in variables and asserted only after waitpid, since an assertion
    // failing here would leave the child running.
    const bool connected = WaitUntil([&] { return std::filesystem::exists(work / "connected"); }, std::chrono::seconds(20));
    // Killed once the basic data's "Connected" has arrived.
    const bool announced = connected && live.WaitFor(1);
    ::kill(child, SIGKILL);
    int exitStatus = 0;
    ::waitpid(child, &exitStatus, 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(announced);

    // Then the will.
    ASSERT_TRUE(live.WaitFor(2));
    EXPECT_EQ(live.Messages()[0].payload, "Connected");
    EXPECT_EQ(live.Messages()[1].payload, "LostConnection");
    // A topic holds one retained message, so the will must have replaced "Connected".
    MqttSubscriber late(broker.Address(), Ca(), status, "user", TEST_PASSWORD);
    ASSERT_TRUE(late.WaitFor(1));
    EXPECT_EQ(late.Messages()[0].payload, "LostConnection");
    EXPECT_TRUE(late.Messages()[0].retained);
}

TEST_F(MqttClientTest, ALostConnectionIsRetriedAfter15Then30ThenEvery60Seconds)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    auto client = Connected(broker);
    ASSERT_TRUE(client->IsConnected());
    ASSERT_TRUE(clock->AdvanceTo(clock->Now()));
    const int changesBefore = changes.load();

    broker.Kill(SIGKILL);
    ASSERT_TRUE(WaitForLog("MQTT-Client: Connection lost"));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(WaitUntil([&] { return changes.load() > changesBefore; }));

    // The pass after the loss notes its time; then attempts after more than
    // each delay.
    const auto expectAttemptAfter = [&](std::int64_t delay) {
        // With since = 100 and a delay of 15, there is no attempt at 115 and one at 116; the next
        // delay then counts from 116. A failed ASSERT in here leaves only the lambda, not the
        // test.
        const std::int64_t since = clock->Now();
        const int attempts = Seen(CONNECTING);
        ASSERT_TRUE(clock->AdvanceTo(since + delay));
        EXPECT_EQ(Seen(CONNECTING), attempts) << "none at " << delay << " s";
        ASSERT_TRUE(clock->AdvanceTo(since + delay + 1));
        EXPECT_EQ(Seen(CONNECTING), attempts + 1) << "one after " << delay << " s";
    };
    // Adds no time: the pass that notes the loss must run at the present time, because the 15
    // seconds count from it.
    ASSERT_TRUE(clock->AdvanceTo(clock->Now()));
    expectAttemptAfter(15);
    expectAttemptAfter(30);
    expectAttemptAfter(60);
    // The second 60 shows that the delay stops growing.
    expectAttemptAfter(60);

    // A successful connect restarts the schedule.
    broker.Start();
    // One second beyond the longest delay, so an attempt is due whatever the schedule has reached.
    clock->AdvanceTo(clock->Now() + 61);
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now()));
    broker.Kill(SIGKILL);
    // Waits on the state, not the log: "Connection lost" is in seen since the first kill, and
    // WaitForLog would return at once.
    ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
    ASSERT_TRUE(clock->AdvanceTo(clock->Now()));
    expectAttemptAfter(15);
}

TEST_F(MqttClientTest, ADisconnectThatIsNotConfirmedEndsAfterAboutASecond)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    auto client = Connected(broker);
    broker.Pause();
    client->SetEnabled(false);
    // Read without waiting, as the line must be logged before SetEnabled(false) returns.
    EXPECT_EQ(Seen("MQTT Client: Disconnect message not confirmed"), 1);
    EXPECT_FALSE(client->IsConnected());
    broker.Continue();
}

TEST_F(MqttClientTest, ABrokerCertificateForAnotherNameIsRefused)
{
    // The password is the usual one; the certificate's name is what differs from the other tests.
    MosquittoBroker broker("user", TEST_PASSWORD, "othername");
    auto client = MakeClient(broker.Address());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLog("MQTT-Client: Connect failed"));
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(MqttClientTest, ConnectAndDisconnectRoundsLeaveThreadsAndMemoryFlat)
{
    MosquittoBroker broker("user", TEST_PASSWORD);
    auto client = MakeClient(broker.Address());
    // The heap is read as the least of five rounds, in three windows seven
    // rounds apart. The library and TLS keep buffers of some 70 KB that come
    // and go with a handle's threads, and may grow once for good; memory lost
    // every round grows both steps.
    constexpr int window = 5;
    constexpr int windows = 3;
    constexpr int gap = 7;
    std::size_t threads = 0;
    std::size_t least[windows] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    // 3 + 2 * 7 + 5 = 22 rounds. The first three warm up; the windows are rounds 3 to 7, 10 to 14
    // and 17 to 21.
    for (int round = 0; round < 3 + (windows - 1) * gap + window; ++round) {
        client->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); })) << round;
        client->SetEnabled(false);
        // Discards the lines instead of collecting them, since a growing seen would count as heap
        // growth.
        capture.Take();
        if (round == 4)
            threads = ThreadsOf();
        for (int w = 0; w < windows; ++w)
            if (round >= 3 + w * gap && round < 3 + w * gap + window)
                least[w] = std::min(least[w], HeapInUse());
    }
    // A disabled handle's threads end on their own time: awaited, not sampled.
    EXPECT_TRUE(WaitUntil([&] { return ThreadsOf() <= threads; })) << ThreadsOf() << " threads, " << threads
                                                                       << " after round 4";
    // The sizes are unsigned, so a heap that shrank would wrap to a huge number; it counts as 0.
    const auto grown = [&](int w) { return least[w + 1] > least[w] ? least[w + 1] - least[w] : 0; };
    std::printf("heap grown by %zu and %zu bytes over two times %d rounds\n", grown(0), grown(1), gap);
    // A single growth of 70 KB raises one step and leaves the smaller at 0, which passes. Losing 4
    // KB a round adds 28 KB to both steps and fails.
    EXPECT_LT(std::min(grown(0), grown(1)), 16u * 1024u);
}
