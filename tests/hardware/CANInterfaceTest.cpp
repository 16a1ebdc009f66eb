/*
 * Pins down what a CAN link does with frames: it keeps the last one per identifier, passes each on
 * to the bridge and receive callbacks, and records traffic in a ring that can be dumped to the
 * log. Most tests push frames into a fake link through Receive or WriteMessage, then look at the
 * stored entry, the callback counts or the captured log lines. The order of calls matters: stored
 * frames can be read only after Connect, recording needs a dump size first, and the global
 * operation mode decides whether the bridge callback is asked. The simulated link gets a test of
 * its own, and the allocation check runs in a child process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "foundation/StateSingleton.h"
#include "hardware/CANInterface.h"
#include "hardware/CANInterfaceSimulation.h"
#include "support/FakeCanInterface.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"

// Handed to posix_spawn, so the helper program runs with the environment of this process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CANInterface;
using Velkor::Hardware::CANInterfaceSimulation;
using Velkor::Hardware::CanMessage;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::FakeCanInterface;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

// Exposes the stored entries of the link.
class PeekingLink : public FakeCanInterface {
public:
    using FakeCanInterface::FakeCanInterface;
    using FakeCanInterface::PeekLastMessage;
};

// Each test gets a link and a log capture of its own. The operation mode is global to the process,
// so it is set back on both sides of a test; TearDown also runs after a failed ASSERT, which keeps
// a test in CANBridge mode from changing the next one.
class CANInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { StateSingleton::m_Instance.m_OperationMode = operationMode::Normal; }
    void TearDown() override { StateSingleton::m_Instance.m_OperationMode = operationMode::Normal; }

    std::string InvalidIdText(CanId id)
    {
        CanMessage message;
        return ThrownText<std::invalid_argument>([&] { link.GetLastMessage(id, message); });
    }

    PeekingLink link;
    // Reading the texts also uses them up: the tests expect each Texts call to give only what was
    // logged since the previous read. A test that wants nothing but dump lines therefore calls
    // Take first, to drop the line logged by SetCanDumpSize.
    LogCapture log;
};

TEST_F(CANInterfaceTest, LastFramePerIdentifierSinceConnect)
{
    CanMessage message;
    ASSERT_TRUE(link.Connect());
    EXPECT_FALSE(link.GetLastMessage(CanId(16), message));

    // Taken after Connect, so the frame is new enough to count, and kept in a variable so the
    // comparison below can include the time.
    const auto arrived = CanMessage::Clock::now();
    link.Receive(CanId(16), {1, 2, 3}, arrived);
    ASSERT_TRUE(link.GetLastMessage(CanId(16), message));
    EXPECT_EQ(message, FakeCanInterface::Frame(CanId(16), {1, 2, 3}, arrived));
    EXPECT_FALSE(link.GetLastMessage(CanId(17), message));

    // A new Connect invalidates everything stored before it.
    ASSERT_TRUE(link.Connect());
    // The new connect time must be strictly later. A frame at exactly the connect time still
    // counts, so with equal times the next check would fail although nothing is broken.
    ASSERT_GT(link.GetConnectTime(), arrived);
    EXPECT_FALSE(link.GetLastMessage(CanId(16), message));

    // A frame at exactly the connect time counts, a back-dated one does not.
    link.Receive(CanId(16), {9}, link.GetConnectTime());
    link.Receive(CanId(17), {9}, link.GetConnectTime() - 1ns);
    EXPECT_TRUE(link.GetLastMessage(CanId(16), message));
    EXPECT_EQ(message.GetTime(), link.GetConnectTime());
    EXPECT_FALSE(link.GetLastMessage(CanId(17), message));
}

TEST_F(CANInterfaceTest, UntouchedEntriesHoldTheirIndexAndEighty)
{
    // The first, a middle and the last entry of the default buffer, read past the connection and
    // time checks. Their time lies before the creation of the link, so an entry no frame has
    // reached can be told from a received one by its time alone.
    CanMessage entry;
    for (int id : {0, 16, 2047}) {
        ASSERT_TRUE(link.PeekLastMessage(CanId(id), entry));
        EXPECT_EQ(entry.GetId().GetId(), id);
        EXPECT_EQ(entry.GetLength(), 8u);
        EXPECT_EQ(entry.GetData(), (CanMessage::Data{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}));
        EXPECT_LT(entry.GetTime(), link.GetCreationTime());
    }
}

TEST_F(CANInterfaceTest, IdentifierOutsideTheBufferThrowsConnectedOrNot)
{
    // The identifier is checked before the connection: a disconnected link throws here too, where
    // a valid identifier would just give false.
    for (bool connected : {false, true}) {
        if (connected) {
            ASSERT_TRUE(link.Connect());
        }
        // The default buffer holds 0 to 2047, so -1 and 2048 are the nearest values outside it on
        // either side.
        EXPECT_EQ(InvalidIdText(CanId(-1)), "invalid message id!");
        EXPECT_EQ(InvalidIdText(CanId(2048)), "invalid message id!");
    }
    // The limit follows the size given to the constructor: with 64 entries the last valid
    // identifier is 63.
    PeekingLink small(64);
    ASSERT_TRUE(small.Connect());
    CanMessage message;
    EXPECT_THROW(small.GetLastMessage(CanId(64), message), std::invalid_argument);
}

TEST_F(CANInterfaceTest, DisconnectedLinkAnswersFalseAndLeavesTheFrameAlone)
{
    // Dated an hour ahead, so the age of the frame cannot be what makes the answer false; only the
    // missing connection can.
    link.Receive(CanId(16), {1}, CanMessage::Clock::now() + 1h);
    // A recognisable frame in the output argument: if a failing call wrote to it, the comparison
    // with before would show it.
    const CanMessage before = FakeCanInterface::Frame(CanId(5), {5, 5});
    CanMessage message = before;
    EXPECT_FALSE(link.GetLastMessage(CanId(16), message));
    EXPECT_EQ(message, before);

    // The stored frame is still newer than this connect time, so again only the lost connection
    // can hide it.
    ASSERT_TRUE(link.Connect());
    link.Disconnect();
    EXPECT_FALSE(link.GetLastMessage(CanId(16), message));
    EXPECT_EQ(message, before);
}

TEST_F(CANInterfaceTest, OnlyIdentifiersInsideTheBufferAreStoredButAllArePassedOn)
{
    std::vector<int> seen;
    link.SetReceiveCallback(
        [&](const CanMessage& m) {
            seen.push_back(m.GetId().GetId());
            return true;
        },
        this);
    link.SetCanDumpSize(10);
    ASSERT_TRUE(link.Connect());

    EXPECT_TRUE(link.Receive(CanId(0x7FF), {1}));
    EXPECT_TRUE(link.Receive(CanId(2048), {2}));
    EXPECT_TRUE(link.Receive(CanId(-1), {3}));
    EXPECT_EQ(seen, (std::vector<int>{0x7FF, 2048, -1}));

    CanMessage message;
    ASSERT_TRUE(link.GetLastMessage(CanId(0x7FF), message));
    EXPECT_EQ(message.GetData()[0], 1);
    EXPECT_FALSE(link.GetLastMessage(CanId(0), message)); // 2048 did not wrap onto 0

    // A smaller buffer stores nothing above its end.
    PeekingLink small(64);
    ASSERT_TRUE(small.Connect());
    // Entry 100 cannot be read back, because GetLastMessage throws for it. What can be checked is
    // that the link goes on storing identifiers inside the buffer.
    small.Receive(CanId(100), {1});
    small.Receive(CanId(63), {2});
    EXPECT_TRUE(small.GetLastMessage(CanId(63), message));

    log.Take();
    link.WriteCanDump();
    const std::vector<std::string> lines = log.Texts(INFO);
    // All three frames are in the dump, also the two that were not stored: recording does not
    // depend on the buffer size. 2048 is printed as hex 0x800, a negative identifier as plain
    // decimal.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("ID: 0x800 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("ID: -1 "), std::string::npos) << lines[2];
}

// The bridge callback takes frames only in CAN bridge mode; what it keeps
// does not reach the protocol.
TEST_F(CANInterfaceTest, BridgeAndReceiveCallbacks)
{
    struct Case {
        operationMode mode;
        bool hasBridge;
        bool bridgeResult;
        bool hasReceive;
        bool receiveResult;
        bool result;
        int bridgeCalls;
        int receiveCalls;
    };
    // One row per combination, in the field order of Case. In the fifth row the bridge is asked
    // first and returns false, so the frame goes on to the receive callback, whose false is the
    // result: one call each. In the fourth row the bridge keeps the frame, so the result is true
    // and the receive callback is not called.
    const Case cases[] = {
        {operationMode::Normal, true, true, true, false, false, 0, 1},
        {operationMode::Normal, true, true, true, true, true, 0, 1},
        {operationMode::SeriousFail, true, true, false, false, false, 0, 0},
        {operationMode::CANBridge, true, true, true, false, true, 1, 0},
        {operationMode::CANBridge, true, false, true, false, false, 1, 1},
        {operationMode::CANBridge, true, false, true, true, true, 1, 1},
        {operationMode::CANBridge, true, false, false, false, true, 1, 0}, // the bridge saw it: true although it returned false
        {operationMode::CANBridge, false, false, true, true, true, 0, 1},
        {operationMode::CANBridge, false, false, false, false, false, 0, 0},
        {operationMode::Normal, false, false, false, false, false, 0, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Adds the row number to a failure message, counted from 0.
        SCOPED_TRACE(index++);
        // A new link for each row, since callbacks stay installed until replaced or cleared and
        // would leak into the next row.
        FakeCanInterface fresh;
        int bridgeCalls = 0;
        int receiveCalls = 0;
        if (c.hasBridge)
            fresh.SetBridgeCallback(
                [&, r = c.bridgeResult](const CanMessage&) {
                    ++bridgeCalls;
                    return r;
                },
                this);
        if (c.hasReceive)
            fresh.SetReceiveCallback(
                [&, r = c.receiveResult](const CanMessage&) {
                    ++receiveCalls;
                    return r;
                },
                this);
        StateSingleton::m_Instance.m_OperationMode = c.mode;
        EXPECT_EQ(fresh.Receive(CanId(0x20), {1}), c.result);
        EXPECT_EQ(bridgeCalls, c.bridgeCalls);
        EXPECT_EQ(receiveCalls, c.receiveCalls);
    }
}

TEST_F(CANInterfaceTest, ThrowingCallbacksAreLoggedAndGiveFalse)
{
    link.SetReceiveCallback([](const CanMessage&) -> bool { throw std::runtime_error("bad frame"); }, this);
    EXPECT_FALSE(link.Receive(CanId(1), {}));
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"Exception during CAN receive: bad frame"});

    // An int is not a std::exception and has no text to print, hence the fixed words "unknown
    // exception".
    link.SetReceiveCallback([](const CanMessage&) -> bool { throw 42; }, this);
    EXPECT_FALSE(link.Receive(CanId(1), {}));
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"Exception during CAN receive: unknown exception"});

    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    // This receive callback would return true, so the false below shows that a throwing bridge
    // ends the handling of the frame instead of passing it on.
    link.SetReceiveCallback([](const CanMessage&) { return true; }, this);
    link.SetBridgeCallback([](const CanMessage&) -> bool { throw std::logic_error("bridge"); }, this);
    EXPECT_FALSE(link.Receive(CanId(1), {}));
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"Exception during CAN receive: bridge"});
}

TEST_F(CANInterfaceTest, CallbacksAreClearedOnlyByTheirOwner)
{
    // Only the addresses of these two are used, as owner marks; their values play no part.
    int protocolA = 0;
    int protocolB = 0;
    int calls = 0;
    const auto counting = [&](const CanMessage&) {
        ++calls;
        return true;
    };

    link.SetReceiveCallback(counting, &protocolA);
    link.SetReceiveCallback(nullptr, &protocolB); // not B's: stays
    EXPECT_TRUE(link.Receive(CanId(1), {}));
    EXPECT_EQ(calls, 1);

    // B installs its own; A's late clear does not remove B's.
    link.SetReceiveCallback(counting, &protocolB);
    link.SetReceiveCallback(nullptr, &protocolA);
    EXPECT_TRUE(link.Receive(CanId(1), {}));
    EXPECT_EQ(calls, 2);

    link.SetReceiveCallback(nullptr, &protocolB);
    EXPECT_FALSE(link.Receive(CanId(1), {}));
    EXPECT_EQ(calls, 2);

    // The bridge callback follows the same rule.
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    // No receive callback is left at this point, so the results below come from the bridge alone.
    link.SetBridgeCallback(counting, &protocolA);
    link.SetBridgeCallback(nullptr, &protocolB);
    EXPECT_TRUE(link.Receive(CanId(1), {}));
    EXPECT_EQ(calls, 3);
    link.SetBridgeCallback(nullptr, &protocolA);
    EXPECT_FALSE(link.Receive(CanId(1), {}));
    EXPECT_EQ(calls, 3);
}

// A callback that clears itself returns at once and keeps running on its own
// captured state (ASan reports any use of a destroyed function object).
TEST_F(CANInterfaceTest, CallbackMayClearItselfWhileRunning)
{
    int owner = 0;
    std::string seen;
    auto text = std::make_shared<std::string>("still alive after the clear");
    link.SetReceiveCallback(
        [this, &owner, &seen, text](const CanMessage& m) {
            // Clearing comes first for a reason: ConsumeReceivedMessage below then finds no
            // receive callback. With this one still installed, it would enter the lambda again and
            // again without end.
            link.SetReceiveCallback(nullptr, &owner);
            link.SetBridgeCallback([](const CanMessage&) { return true; }, &owner);
            // A frame consumed from inside a callback does not wait for itself either.
            link.ConsumeReceivedMessage(m);
            seen = *text;
            return true;
        },
        &owner);
    // Drops the test's own reference, so the string now lives only through the copy captured by
    // the callback. Were the function object destroyed by the clear, reading text afterwards would
    // touch freed memory.
    text.reset();
    EXPECT_TRUE(link.Receive(CanId(1), {}));
    EXPECT_EQ(seen, "still alive after the clear");
    EXPECT_FALSE(link.Receive(CanId(1), {})); // cleared; the bridge is not asked in normal mode
}

TEST_F(CANInterfaceTest, DumpSizeIsLoggedOnChangeOnly)
{
    link.SetCanDumpSize(3);
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"Setting CAN Dump size to 3 messages"});
    EXPECT_EQ(link.GetCanDumpSize(), 3u);

    link.Receive(CanId(1), {0x11});
    link.SetCanDumpSize(3); // same size: nothing logged, the entry stays
    EXPECT_TRUE(log.Texts(INFO).empty());
    link.WriteCanDump();
    ASSERT_EQ(log.Texts(INFO).size(), 1u);

    // A size above the maximum is cut to it rather than refused: an error is logged first, then
    // the usual line with the size really set, 100000.
    link.SetCanDumpSize(200000);
    EXPECT_EQ(link.GetCanDumpSize(), CANInterface::MAX_CAN_DUMP_SIZE);
    const std::vector<LogCapture::Entry> entries = log.Take();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, ERROR);
    EXPECT_EQ(entries[1].text, "Setting CAN Dump size to 100000 messages");

    // Size 0 turns recording off: the frame leaves no entry and the dump prints nothing, so the
    // size line is the only one logged.
    link.SetCanDumpSize(0);
    link.Receive(CanId(1), {0x11});
    link.WriteCanDump();
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"Setting CAN Dump size to 0 messages"});
}

TEST_F(CANInterfaceTest, DumpLineFormat)
{
    link.SetCanDumpSize(8);
    ASSERT_TRUE(link.Connect());
    log.Take();

    // Times are printed relative to the creation of the link. 5123 ms appear as 5.000123: whole
    // seconds, a dot, then the remaining 123 ms padded with zeros to six digits.
    link.Receive(CanId(16), {0x42, 0x43}, link.GetCreationTime() + 5123ms);
    link.WriteMessage(CanId(0x1A0), 3, 0x0a, 0xff, 0x00, 1, 2, 3, 4, 5);
    // From here on writes fail with error 5. The failed frame is still recorded, with the error
    // text in place of its data bytes.
    link.SetWriteError(5);
    link.WriteMessage(CanId(0x10), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    link.AddCanDumpEntry(FakeCanInterface::Frame(CanId(3), {}, link.GetCreationTime() + 12ms + 61s), true, 0);
    link.WriteCanDump();

    const std::vector<std::string> lines = log.Texts(INFO);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "I -->   0  5.000123 ID: 0x10 DLC: 2 MSG: 42 43");
    // A written frame gets its time when it is sent, which the test cannot foresee, so the line is
    // compared only before and after the time.
    EXPECT_EQ(lines[1].substr(0, 10), "O <--   1 ");
    EXPECT_EQ(lines[1].substr(lines[1].find(" ID:")), " ID: 0x1A0 DLC: 3 MSG: 0a ff 00");
    EXPECT_EQ(lines[2].substr(lines[2].find(" ID:")), " ID: 0x10 DLC: 0 MSG: ERROR: error 5");
    EXPECT_EQ(lines[3], "I -->   3 61.000012 ID: 0x03 DLC: 0 MSG:");
}

TEST_F(CANInterfaceTest, DumpRingKeepsTheNewestAndPrintsEachOnce)
{
    link.SetCanDumpSize(3);
    // Five frames go into a ring of three: 3, 4 and 5 push out 1 and 2. Dump line j therefore
    // shows identifier j + 3, numbered from 0 and oldest first.
    for (std::uint8_t i = 1; i <= 5; ++i)
        link.Receive(CanId(i), {i});
    log.Take();

    link.WriteCanDump();
    const std::vector<std::string> lines = log.Texts(INFO);
    ASSERT_EQ(lines.size(), 3u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(lines[j].substr(0, 10), "I -->   " + std::to_string(j) + " ") << lines[j];
        EXPECT_NE(lines[j].find("ID: 0x0" + std::to_string(j + 3) + " DLC: 1"), std::string::npos) << lines[j];
    }

    // A dump empties the ring, so a second one straight after it prints nothing.
    link.WriteCanDump();
    EXPECT_TRUE(log.Texts(INFO).empty());

    // Recording goes on after a dump; a partly filled ring prints oldest first.
    link.Receive(CanId(6), {6});
    link.Receive(CanId(7), {7});
    link.WriteCanDump();
    const std::vector<std::string> again = log.Texts(INFO);
    ASSERT_EQ(again.size(), 2u);
    // Numbering starts at 0 again with each dump and does not continue from the last one.
    EXPECT_NE(again[0].find("I -->   0 "), std::string::npos);
    EXPECT_NE(again[0].find("ID: 0x06"), std::string::npos);
    EXPECT_NE(again[1].find("ID: 0x07"), std::string::npos);
}

TEST_F(CANInterfaceTest, SimulatedLinkConnectsAndDropsWrites)
{
    CANInterfaceSimulation simulation;
    EXPECT_FALSE(simulation.IsConnected());
    CanMessage message;
    simulation.ConsumeReceivedMessage(FakeCanInterface::Frame(CanId(16), {1}));
    EXPECT_FALSE(simulation.GetLastMessage(CanId(16), message));

    EXPECT_TRUE(simulation.Connect());
    EXPECT_TRUE(simulation.IsConnected());
    simulation.ConsumeReceivedMessage(FakeCanInterface::Frame(CanId(16), {1}));
    EXPECT_TRUE(simulation.GetLastMessage(CanId(16), message));

    // Recording is switched on, so the empty dump below shows that writes to the simulated link
    // are not even recorded.
    simulation.SetCanDumpSize(4);
    log.Take();
    simulation.WriteMessage(CanId(16), 2, 1, 2, 0, 0, 0, 0, 0, 0);
    simulation.WriteMessage(FakeCanInterface::Frame(CanId(17), {1}));
    simulation.WriteCanDump();
    EXPECT_TRUE(log.Texts(INFO).empty());

    simulation.Disconnect();
    EXPECT_FALSE(simulation.IsConnected());
}

// The allocation check runs in a helper program of its own, because it
// replaces the global operator new.
TEST(CANInterfaceAllocationTest, CycleSideCallsAllocateNothing)
{
    const VelkorTest::TempDir dir;
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/hardware_can_alloc_check";
    const std::string output = (dir / "output").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added. Standard output must be opened onto the file
    // before descriptor 2 is duplicated from it; the other way round, error output would miss the
    // file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The argument list must end with a null pointer. The pointer into program stays valid because
    // the string outlives the call.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    // Released before the check, because a failing ASSERT_EQ returns from the test at once.
    // posix_spawn gives its error number as the return value, so 0 means it succeeded.
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << program;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so that is tested first; a helper
    // killed by a signal fails here too. On failure the message shows what the helper printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << VelkorTest::TempDir::Read(output);
}

} // namespace
