#include <algorithm>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/RealTimePriority.h"
#include "foundation/StateSingleton.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/RawCanSocketBackend.h"
#include "support/BlockedCall.h"
#include "support/FakeCanSocketBackend.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/ThrownText.h"
#include "CanLinkTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CANInterfaceSocketCAN;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::RawCanSocketBackend;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using VelkorTest::Contains;
using VelkorTest::FakeCanSocketBackend;
using VelkorTest::LogCapture;
using VelkorTest::StartingWith;
using VelkorTest::WaitUntil;

std::vector<int> Bytes(const can_frame& frame)
{
    return std::vector<int>(frame.data, frame.data + frame.can_dlc);
}

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::string SystemText(int error)
{
    return std::strerror(error);
}

class SocketCanLinkTest : public ::testing::Test {
protected:
    void SetUp() override { Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::Normal; }

    // Connects, takes the connect frame off the bus and waits for the
    // receive thread's start line (the log is taken).
    void ConnectAndDrain()
    {
        ASSERT_TRUE(link->Connect());
        can_frame frame{};
        ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
        ASSERT_TRUE(WaitUntil([&] { return Contains(log.Texts(INFO), "Starting SocketCAN ReadLoop.."); }));
    }

    // Lines of a CAN dump written now.
    std::vector<std::string> Dump()
    {
        log.Take();
        link->WriteCanDump();
        return log.Texts(INFO);
    }

    // Keeps every frame the link passes on (in `received`, under `receivedMutex`).
    void RecordReceived()
    {
        link->SetReceiveCallback(
            [this](const CanMessage& message) {
                std::lock_guard lock(receivedMutex);
                received.push_back(message);
                return true;
            },
            this);
    }
    std::size_t ReceivedCount()
    {
        std::lock_guard lock(receivedMutex);
        return received.size();
    }

    std::mutex receivedMutex;
    std::vector<CanMessage> received;
    LogCapture log;
    std::shared_ptr<FakeCanSocketBackend> backend = std::make_shared<FakeCanSocketBackend>();
    std::unique_ptr<CANInterfaceSocketCAN> link = std::make_unique<CANInterfaceSocketCAN>(2048, backend);
};

TEST_F(SocketCanLinkTest, ConnectSendsTheConnectFrameAndDisconnectStopsTheThread)
{
    std::vector<LogCapture::Entry> entries;
    auto info = [&] {
        for (LogCapture::Entry& entry : log.Take())
            entries.push_back(std::move(entry));
        return LogCapture::Texts(entries, INFO);
    };
    EXPECT_EQ(link->GetSocket(), -1);
    ASSERT_TRUE(link->Connect());
    EXPECT_TRUE(link->IsConnected());
    EXPECT_EQ(backend->boundInterface, "can0");

    can_frame frame{};
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(frame.can_id, 0x10u);
    EXPECT_EQ(frame.can_dlc, 8);
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0x42, 0x43, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(backend->PeerReceive(frame, 100), 0u) << "exactly one frame";

    // Connecting, connected, and the receive thread's start line (its place is not fixed).
    ASSERT_TRUE(WaitUntil([&] { return Contains(info(), "Starting SocketCAN ReadLoop.."); }));
    std::vector<std::string> connectLines = info();
    std::erase(connectLines, "Starting SocketCAN ReadLoop..");
    EXPECT_EQ(connectLines, (std::vector<std::string>{"....... SocketCAN connecting ......",
                                                      "Connected to CAN module via SocketCAN..."}));

    // Connecting a connected link only warns.
    ASSERT_TRUE(link->Connect());
    EXPECT_EQ(log.Texts(WARN), (std::vector<std::string>{"Tried to connect to CAN bus but already connected"}));
    EXPECT_EQ(backend->opened.load(), 1);

    link->SetCanDumpSize(10);
    log.Take();
    const auto started = std::chrono::steady_clock::now();
    link->Disconnect();
    const auto waited = std::chrono::steady_clock::now() - started;
    std::cout << "Disconnect waited " << std::chrono::duration_cast<std::chrono::microseconds>(waited).count()
              << " us\n";
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"SocketCAN ReadLoop stopped"}));
    EXPECT_EQ(link->GetSocket(), -1);
    EXPECT_FALSE(link->IsConnected());
    EXPECT_EQ(backend->closed.load(), 1);

    // Dropped silently: nothing written, nothing recorded.
    const int attempts = backend->writeAttempts.load();
    link->WriteMessage(CanId(0x10), 2, 0x01, 0x09, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(backend->writeAttempts.load(), attempts);
    EXPECT_TRUE(Dump().empty());
    link->Disconnect(); // not connected: nothing
    EXPECT_TRUE(log.Take().empty());

    // A new Connect starts a new receive thread.
    ConnectAndDrain();
    EXPECT_EQ(backend->opened.load(), 2);
}

TEST_F(SocketCanLinkTest, DestroyingAConnectedLinkStopsItsThread)
{
    ConnectAndDrain();
    link.reset();
    EXPECT_TRUE(Contains(log.Texts(INFO), "SocketCAN ReadLoop stopped"));
    EXPECT_EQ(backend->closed.load(), 1);
}

TEST_F(SocketCanLinkTest, FailedConnectsCloseWhatTheyOpened)
{
    backend->openError = EACCES;
    EXPECT_FALSE(link->Connect());
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{"Could not connect to CAN module via SocketCAN! (1): "
                                                          "Could not create socket: " + SystemText(EACCES)}));

    backend->openError = 0;
    backend->bindError = ENODEV;
    const int before = OpenDescriptors();
    for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(link->Connect());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(backend->opened.load(), 100);
    EXPECT_EQ(backend->closed.load(), 100);
    EXPECT_EQ(link->GetSocket(), -1);
    EXPECT_FALSE(link->IsConnected());
    const auto errors = log.Texts(ERROR);
    ASSERT_EQ(errors.size(), 100u);
    EXPECT_EQ(errors[0], "Could not connect to CAN module via SocketCAN! (1): Could not bind CAN socket: No such "
                         "device");

    // A later Connect that works starts normally.
    backend->bindError = 0;
    ConnectAndDrain();
}

TEST_F(SocketCanLinkTest, ReceivedFramesAreStoredAndPassedOnWithTheirTime)
{
    RecordReceived();
    auto count = [&] { return ReceivedCount(); };
    ConnectAndDrain();
    link->SetCanDumpSize(20);

    const auto before = CanMessage::Clock::now();
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x21, {1, 2, 3})));
    ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
    const auto after = CanMessage::Clock::now();
    CanMessage stored;
    ASSERT_TRUE(link->GetLastMessage(CanId(0x21), stored));
    {
        std::lock_guard lock(receivedMutex);
        EXPECT_EQ(received[0], stored);
        EXPECT_EQ(received[0].GetLength(), 3u);
        EXPECT_EQ(received[0].GetData()[2], 3);
        EXPECT_GE(received[0].GetTime(), before);
        EXPECT_LE(received[0].GetTime(), after);
    }

    // No data, the extended-frame flag, a short packet, a length above 8:
    // none is stored, passed on or recorded as a frame; the loop goes on.
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x30, {})));
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x31 | CAN_EFF_FLAG, {4})));
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x32, {5}), 8));
    can_frame tooLong = FakeCanSocketBackend::Frame(0x33, {6});
    tooLong.can_dlc = 9;
    ASSERT_TRUE(backend->PeerSend(tooLong));
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x22, {7})));
    ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(), 2u);
    for (const int id : {0x30, 0x31, 0x32, 0x33})
        EXPECT_FALSE(link->GetLastMessage(CanId(id), stored)) << id;

    const auto entries = log.Take();
    EXPECT_EQ(LogCapture::Texts(entries, WARN),
              (std::vector<std::string>{"SocketCAN ReadLoop: failed to read: " + SystemText(EIO),
                                        "SocketCAN ReadLoop: frame on ID 0x33 dropped: length 9, at most 8"}));
    EXPECT_TRUE(LogCapture::Texts(entries, ERROR).empty());
    const auto incoming = StartingWith(Dump(), "I --> ");
    ASSERT_EQ(incoming.size(), 3u);
    EXPECT_NE(incoming[0].find("ID: 0x21 DLC: 3 MSG: 01 02 03"), std::string::npos) << incoming[0];
    EXPECT_NE(incoming[1].find("ID: 0x00 DLC: 0 MSG: ERROR: " + SystemText(EIO)), std::string::npos) << incoming[1];
    EXPECT_NE(incoming[2].find("ID: 0x22 DLC: 1 MSG: 07"), std::string::npos) << incoming[2];
}

// How far the reader is behind counts from when the oldest frame it has not
// handed on came into the link: a frame left on the socket and one it is
// handing on count until it is done; a frame of an earlier bus time that the
// bus side sends late counts from when it came, not from its bus time.
TEST_F(SocketCanLinkTest, TheReaderIsBehindByTheOldestFrameNotHandedOnSinceItCameIntoTheLink)
{
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> handing{0};
    link->SetReceiveCallback(
        [&](const CanMessage& message) {
            if (message.GetId().GetId() == 0x21) {
                handing = 1;
                released.wait();
            }
            return true;
        },
        this);
    ConnectAndDrain();
    EXPECT_EQ(link->ReaderLateness(), CanMessage::Clock::duration::zero());

    // Left on the socket by a stalled reader, a frame of a bus time 10 s
    // back that came just now.
    const auto stall = backend->StallReadingInScope(60s);
    auto sent = CanMessage::Clock::now();
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x22, {2}), sizeof(can_frame),
                                  CanMessage::Clock::now() - 10s));
    ASSERT_TRUE(WaitUntil([&] { return link->ReaderLateness() >= 20ms; }));
    EXPECT_LE(link->ReaderLateness(), CanMessage::Clock::now() - sent);
    backend->StallReading(0ms);
    ASSERT_TRUE(WaitUntil([&] { return link->ReaderLateness() == CanMessage::Clock::duration::zero(); }));

    // Taken off the socket, not yet handed on.
    sent = CanMessage::Clock::now();
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x21, {1})));
    ASSERT_TRUE(WaitUntil([&] { return handing.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return link->ReaderLateness() >= 20ms; }));
    EXPECT_LE(link->ReaderLateness(), CanMessage::Clock::now() - sent);

    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return backend->LinkIdle(); }));
    EXPECT_EQ(link->ReaderLateness(), CanMessage::Clock::duration::zero());
    link->Disconnect();
    EXPECT_EQ(link->ReaderLateness(), CanMessage::Clock::duration::zero());
}

// The emulated bus takes no lock on the link's side and still keeps the
// tests' view of the link's frames exact: frames of writers racing one
// another reach the bus side whole, each writer's in its order, with times
// on the bus that never go back and lie before their reading (the oldest
// unread one told alike); a bare frame written on the link's end, as a
// controller in another process writes it, comes through whole, stamped
// when it is read.
TEST(EmulatedCanBusTest, FramesOfRacingWritersReachTheBusSideWholeInOrderWithTimesThatNeverGoBack)
{
    FakeCanSocketBackend bus;
    const int link = bus.Open();
    ASSERT_GE(link, 0);
    constexpr int WRITERS = 4;
    constexpr int FRAMES = 2000;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::jthread> writers; // stopped and joined however the test ends
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&bus, link, w](const std::stop_token& stop) {
            for (int n = 0; n < FRAMES && !stop.stop_requested();) {
                const can_frame frame = FakeCanSocketBackend::Frame(
                    static_cast<canid_t>(0x100 + w), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
                if (bus.Write(link, &frame, sizeof frame) == static_cast<long>(sizeof frame))
                    ++n;
                else
                    std::this_thread::yield(); // the pair is full until the bus side reads
            }
        });
    std::array<int, WRITERS> next{};
    auto last = start;
    for (int received = 0; received < WRITERS * FRAMES; ++received) {
        ASSERT_TRUE(bus.PeerWaitReadable(10000));
        const auto oldest = bus.PeerOldestUnread();
        can_frame frame{};
        std::chrono::steady_clock::time_point sentAt{};
        ASSERT_EQ(bus.PeerReceive(frame, 10000, &sentAt), sizeof frame);
        const auto read = std::chrono::steady_clock::now();
        const int w = static_cast<int>(frame.can_id) - 0x100;
        ASSERT_TRUE(w >= 0 && w < WRITERS) << frame.can_id;
        ASSERT_EQ(frame.can_dlc, 2);
        ASSERT_EQ(frame.data[0] | frame.data[1] << 8, next[static_cast<std::size_t>(w)]++ & 0xFFFF);
        ASSERT_GE(sentAt, last);
        ASSERT_LE(sentAt, read);
        ASSERT_LE(oldest, sentAt);
        last = sentAt;
    }
    writers.clear();

    const can_frame bare = FakeCanSocketBackend::Frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(::send(link, &bare, sizeof bare, 0), static_cast<ssize_t>(sizeof bare));
    EXPECT_EQ(bus.PeerOldestUnread(), std::chrono::steady_clock::time_point::max());
    const auto before = std::chrono::steady_clock::now();
    can_frame frame{};
    std::chrono::steady_clock::time_point sentAt{};
    ASSERT_EQ(bus.PeerReceive(frame, 10000, &sentAt), sizeof frame);
    EXPECT_EQ(std::memcmp(&frame, &bare, sizeof frame), 0);
    EXPECT_GE(sentAt, before);
    bus.Close(link);
}

// A SYNC carries no data: a protocol that knows such frames asks for them
// (CANopen's alien-SYNC guard); the motor-module protocol never sees them.
TEST_F(SocketCanLinkTest, FramesWithoutDataArePassedOnOnlyWhenAsked)
{
    RecordReceived();
    auto ids = [&] {
        std::lock_guard lock(receivedMutex);
        std::vector<int> seen;
        for (const CanMessage& m : received)
            seen.push_back(m.GetId().GetId());
        return seen;
    };
    ConnectAndDrain();
    EXPECT_FALSE(link->PassesDataLessFrames());
    // In order: the empty SYNC is gone before the frame behind it arrives.
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x80, {})));
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x21, {1})));
    ASSERT_TRUE(WaitUntil([&] { return ids().size() == 1; }));
    EXPECT_EQ(ids(), std::vector<int>{0x21});

    link->SetPassDataLessFrames(true);
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x80, {})));
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x22, {2})));
    ASSERT_TRUE(WaitUntil([&] { return ids().size() == 3; }));
    EXPECT_EQ(ids(), (std::vector<int>{0x21, 0x80, 0x22}));
    std::lock_guard lock(receivedMutex);
    EXPECT_EQ(received[1].GetLength(), 0u);
}

// Frames whose length byte says 9 to 255 are dropped without a pause: the
// next good frame is not held up (each used to cost 100 ms and an ERROR line),
// and the drops are logged once with their count.
TEST_F(SocketCanLinkTest, OverlongFramesAreDroppedWithoutDelayingTheNext)
{
    ConnectAndDrain();
    // A pause after a failed read outlasts the wait below: a drop that
    // paused would hold the next frame up beyond it.
    link->SetReadFailurePauseForTest(60s);
    log.Take();
    for (int i = 0; i < 50; ++i) {
        can_frame frame = FakeCanSocketBackend::Frame(0x21, {1, 2, 3, 4, 5, 6, 7, 8});
        frame.can_dlc = static_cast<std::uint8_t>(9 + i * 5);
        ASSERT_TRUE(backend->PeerSend(frame));
    }
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x22, {7})));
    CanMessage stored;
    EXPECT_TRUE(WaitUntil([&] { return link->GetLastMessage(CanId(0x22), stored); }, 30s));
    EXPECT_FALSE(link->GetLastMessage(CanId(0x21), stored));

    // The count follows (a second after the first line).
    std::vector<std::string> lines;
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& text : log.Texts(WARN))
            lines.push_back(text);
        return !lines.empty() && lines.back().find("repeated") != std::string::npos;
    }));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SocketCAN ReadLoop: frame on ID 0x21 dropped: length 9, at most 8");
    int repeats = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string prefix = "SocketCAN ReadLoop: frame on ID 0x21 dropped: repeated ";
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        repeats += std::stoi(lines[i].substr(prefix.size()));
    }
    EXPECT_EQ(repeats, 49);
}

TEST_F(SocketCanLinkTest, FailingReadsPauseAndLogRateLimited)
{
    ConnectAndDrain();
    link->SetCanDumpSize(50);
    log.Take();
    const int before = backend->readAttempts.load();
    const std::string line = "SocketCAN ReadLoop: failed to read: " + SystemText(ENETDOWN);
    const auto began = std::chrono::steady_clock::now();
    backend->readError = ENETDOWN;
    // The first failure is logged, then the eleventh in a row with its count:
    // ten pauses after failed reads lie between them.
    std::vector<std::string> warnings;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& text : log.Texts(WARN))
                warnings.push_back(text);
            return std::find(warnings.begin(), warnings.end(), line + " (10)") != warnings.end();
        },
        60s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10 * 100ms);
    backend->readError = 0;
    const int attempts = backend->readAttempts.load() - before;
    const auto elapsed = std::chrono::steady_clock::now() - began;
    // Each failed read pauses the loop: no more reads than pauses fit, and one after the error.
    EXPECT_LE(attempts, static_cast<int>(elapsed / 100ms) + 2);

    for (const std::string& text : log.Texts(WARN))
        warnings.push_back(text);
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], line);
    EXPECT_EQ(warnings[1], line + " (10)");
    for (std::size_t i = 2; i < warnings.size(); ++i) // a busy machine may let more failures pass
        EXPECT_TRUE(warnings[i].starts_with(line + " (")) << warnings[i];
    const auto incoming = StartingWith(Dump(), "I --> ");
    EXPECT_GE(static_cast<int>(incoming.size()), std::min(attempts - 1, 50));
    ASSERT_FALSE(incoming.empty());
    EXPECT_NE(incoming[0].find("ID: 0x00 DLC: 0 MSG: ERROR: " + SystemText(ENETDOWN)), std::string::npos)
        << incoming[0];

    // Reading goes on once the interface works again.
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x41, {9})));
    CanMessage stored;
    EXPECT_TRUE(WaitUntil([&] { return link->GetLastMessage(CanId(0x41), stored); }));
}

TEST_F(SocketCanLinkTest, WriteFailuresAreLoggedRateLimitedAndRecorded)
{
    ConnectAndDrain();
    link->SetCanDumpSize(100);
    log.Take();

    backend->writeError = ENOBUFS;
    for (int i = 0; i < 12; ++i)
        link->WriteMessage(CanId(0x10), 2, 0x14, 0x00, 0, 0, 0, 0, 0, 0);
    const std::string failed = "CAN write failed on ID 0x10 (first byte 20): ";
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{failed + SystemText(ENOBUFS), failed + SystemText(ENOBUFS) + " (10)"}));

    // Another error number logs at once and starts its own count.
    backend->writeError = EAGAIN;
    link->WriteMessage(CanId(0x10), 2, 0x14, 0x00, 0, 0, 0, 0, 0, 0);
    link->WriteMessage(CanId(0x10), 2, 0x14, 0x00, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{failed + SystemText(EAGAIN)}));

    // A success clears the last error: the same error then logs again.
    backend->writeError = 0;
    link->WriteMessage(CanId(0x10), 2, 0x14, 0x01, 0, 0, 0, 0, 0, 0);
    backend->writeError = EAGAIN;
    link->WriteMessage(CanId(0x10), 2, 0x14, 0x00, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{failed + SystemText(EAGAIN)}));
    backend->writeError = 0;

    can_frame frame{};
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0x14, 0x01}));
    EXPECT_EQ(backend->PeerReceive(frame, 50), 0u);

    const auto outgoing = StartingWith(Dump(), "O <-- ");
    ASSERT_EQ(outgoing.size(), 16u);
    EXPECT_NE(outgoing[0].find("ID: 0x10 DLC: 2 MSG: 14 00 ERROR: " + SystemText(ENOBUFS)), std::string::npos)
        << outgoing[0];
    EXPECT_NE(outgoing[14].find("ID: 0x10 DLC: 2 MSG: 14 01"), std::string::npos) << outgoing[14];
    EXPECT_EQ(outgoing[14].find("ERROR"), std::string::npos) << outgoing[14];
}

// A full transmit queue drains as the bus runs: the frame is sent again at
// once, a bounded number of times, and the checked write tells the outcome.
TEST_F(SocketCanLinkTest, AFullTransmitQueueIsTriedAgainAtOnceABoundedNumberOfTimes)
{
    ConnectAndDrain();
    log.Take();
    const std::uint8_t data[2] = {0x14, 0x00};
    struct Case {
        int refused;
        int error;
        bool sent;
        int attempts;
    };
    constexpr int ATTEMPTS = CANInterfaceSocketCAN::WRITE_ATTEMPTS;
    for (const Case& c : {Case{ATTEMPTS - 1, EAGAIN, true, ATTEMPTS}, Case{ATTEMPTS - 1, ENOBUFS, true, ATTEMPTS},
                          Case{ATTEMPTS, EAGAIN, false, ATTEMPTS}, Case{1, ENETDOWN, false, 1}}) {
        backend->RefuseWrites(0x10, c.refused, c.error);
        const int before = backend->writeAttempts.load();
        EXPECT_EQ(link->WriteMessageChecked(CanId(0x10), 2, data), c.sent) << c.refused << " " << c.error;
        EXPECT_EQ(backend->writeAttempts.load() - before, c.attempts) << c.refused << " " << c.error;
        backend->RefuseWrites(0x10, 0);
        can_frame frame{};
        EXPECT_EQ(backend->PeerReceive(frame, c.sent ? 10000 : 50), c.sent ? sizeof frame : 0u);
    }
    // Only the frames that stayed unsent are logged.
    EXPECT_EQ(log.Texts(INFO).size(), 2u);
    link->Disconnect();
    EXPECT_FALSE(link->WriteMessageChecked(CanId(0x10), 2, data));
}

// Holding, as the CANopen master has it: while the transmit queue is full
// the ordinary frames wait in the link, in order, and the cycle's frames go
// first once the bus takes frames again; nothing is lost or reordered.
TEST_F(SocketCanLinkTest, WhileTheTransmitQueueIsFullOrdinaryFramesAreHeldAndCycleFramesGoFirst)
{
    ConnectAndDrain();
    link->SetHoldWhileQueueFull(true);
    backend->UseTransmitQueue(10);
    backend->StallTransmit(60s);
    std::uint8_t data[1] = {0};
    // Ten frames fill the queue; the next ones the link holds.
    for (std::uint8_t n = 0; n < 16; ++n) {
        data[0] = n;
        EXPECT_TRUE(link->WriteMessageChecked(CanId(0x601), 1, data)) << int(n);
    }
    EXPECT_EQ(link->HeldMessageCount(), 6);
    // The cycle's frame tries once, is refused, and holds nothing up.
    data[0] = 0xAA;
    const int before = backend->writeAttempts.load();
    EXPECT_FALSE(link->WriteCycleMessage(CanId(0x201), 1, data));
    EXPECT_EQ(backend->writeAttempts.load() - before, 1);
    // Tried again while the queue stays full, they stay held.
    link->SendHeldMessages();
    link->SendHeldMessages();
    EXPECT_EQ(link->HeldMessageCount(), 6);

    // The bus runs again and drains its queue: the cycle's frame goes first.
    backend->StallTransmit(0ms);
    ASSERT_TRUE(WaitUntil([&] { return backend->TransmitQueueEmpty(); }));
    data[0] = 0xAB;
    EXPECT_TRUE(link->WriteCycleMessage(CanId(0x201), 1, data));
    link->SendHeldMessages();
    EXPECT_EQ(link->HeldMessageCount(), 0);
    std::vector<int> order;
    can_frame frame{};
    while (backend->PeerReceive(frame, order.size() < 17 ? 10000 : 50) == sizeof frame)
        order.push_back(frame.data[0]);
    std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(order, expected);
}

// The cycle's thread runs at real-time priority; an operation's thread does
// not. A cycle that finds the link busy with the operation's frame (an SDO
// request, its send held up) lifts that thread to its own priority, so that
// the rest of the machine's load cannot keep the cycle waiting behind it;
// the frames go out in their order all the same.
TEST_F(SocketCanLinkTest, ARealTimeSenderWaitingAtTheLinkLiftsTheSenderAheadOfIt)
{
    ConnectAndDrain();
    link->SetHoldWhileQueueFull(true);
    backend->PauseWrites();
    std::atomic<int> ordinaryId{0};
    std::thread ordinary([&] {
        ordinaryId = VelkorTest::ThisThreadId();
        link->WriteMessage(CanId(0x601), 8, 0x40, 0x41, 0x60, 0x00, 0, 0, 0, 0);
    });
    const bool ordinaryInWrite = WaitUntil([&] { return backend->writersPaused.load() == 1; });
    std::promise<void> go;
    std::atomic<int> cycleId{0};
    std::thread cycle([&, started = go.get_future()] {
        cycleId = VelkorTest::ThisThreadId();
        started.wait(); // sends at its real-time priority
        link->WriteMessage(CanId(0x201), 2, 0x0F, 0x00, 0, 0, 0, 0, 0, 0);
    });
    const bool realTime = Velkor::SetRealTimePriority(cycle);
    go.set_value();
    bool lifted = false;
    int ordinaryPriority = 0;
    if (ordinaryInWrite && realTime) {
        ASSERT_TRUE(WaitUntil([&] { return cycleId.load() != 0; }));
        const int cyclePriority = VelkorTest::ThreadPriority(cycleId.load());
        EXPECT_LT(cyclePriority, 0);
        lifted = WaitUntil([&] {
            ordinaryPriority = VelkorTest::ThreadPriority(ordinaryId.load());
            return ordinaryPriority == cyclePriority;
        });
    }
    backend->ResumeWrites();
    cycle.join();
    ordinary.join();
    ASSERT_TRUE(ordinaryInWrite);
    if (!realTime)
        GTEST_SKIP() << "the system grants no real-time priority here";
    EXPECT_TRUE(lifted) << "the ordinary sender stayed at priority " << ordinaryPriority;
    can_frame frame{};
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(frame.can_id, 0x601u);
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(frame.can_id, 0x201u);
}

// A frame held longer than the link's bound is dropped as a failed write,
// never sent late; a link closed meanwhile sends nothing it held on the next
// connection.
TEST_F(SocketCanLinkTest, HeldFramesAreDroppedAfterTheirBoundOrWhenTheLinkCloses)
{
    ConnectAndDrain();
    link->SetHoldWhileQueueFull(true);
    backend->UseTransmitQueue(1);
    log.Take();
    const std::uint8_t data[2] = {0x2B, 0x17};
    backend->StallTransmit(CANInterfaceSocketCAN::HOLD_LIMIT + 50ms);
    EXPECT_TRUE(link->WriteMessageChecked(CanId(0x601), 2, data)); // queued by the bus
    EXPECT_TRUE(link->WriteMessageChecked(CanId(0x602), 2, data)); // held
    EXPECT_EQ(link->HeldMessageCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return backend->TransmitQueueEmpty(); }));
    link->SendHeldMessages();
    EXPECT_EQ(link->HeldMessageCount(), 0);
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{"CAN write failed on ID 0x602 (first byte 43): " + SystemText(ENOBUFS)}));
    can_frame frame{};
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(frame.can_id, 0x601u);
    EXPECT_EQ(backend->PeerReceive(frame, 50), 0u);

    backend->StallTransmit(60s);
    EXPECT_TRUE(link->WriteMessageChecked(CanId(0x603), 2, data));
    EXPECT_TRUE(link->WriteMessageChecked(CanId(0x604), 2, data));
    EXPECT_EQ(link->HeldMessageCount(), 1);
    link->Disconnect();
    EXPECT_EQ(link->HeldMessageCount(), 0);
    backend->StallTransmit(0ms);
    ConnectAndDrain();
    link->SendHeldMessages();
    EXPECT_EQ(backend->PeerReceive(frame, 50), 0u);
}

TEST_F(SocketCanLinkTest, InvalidFramesAreRefusedBeforeAnythingIsWritten)
{
    ConnectAndDrain();
    link->SetCanDumpSize(10);
    log.Take();
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int attempts = backend->writeAttempts.load();
    EXPECT_NO_THROW(link->WriteMessage(CanId(-1), 2, data));
    EXPECT_NO_THROW(link->WriteMessage(CanId(2048), 2, data));
    EXPECT_NO_THROW(link->WriteMessage(CanId(0x10), -1, data));
    EXPECT_NO_THROW(link->WriteMessage(CanId(0x10), 9, data));
    EXPECT_NO_THROW(link->WriteMessage(CanId(0x10), 2, nullptr));
    EXPECT_EQ(backend->writeAttempts.load(), attempts);
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{"SocketCAN: frame not sent, ID -1 or length 2 outside "
                                                          "0..2047 and 0..8"}));
    EXPECT_TRUE(Dump().empty());

    // The edges themselves are sent.
    link->WriteMessage(CanId(0x7FF), 8, data);
    link->WriteMessage(CanId(0), 0, nullptr);
    can_frame frame{};
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(frame.can_id, 0x7FFu);
    ASSERT_EQ(backend->PeerReceive(frame), sizeof frame);
    EXPECT_EQ(frame.can_dlc, 0);
}

TEST_F(SocketCanLinkTest, WritersNeverReachAClosedSocket)
{
    backend->writeDelayUs = 200;
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            while (!stop.load()) {
                link->WriteMessage(CanId(0x10 + t), 2, 0x14, 0x00, 0, 0, 0, 0, 0, 0);
                ++writes;
            }
        });
    for (int round = 0; round < 8; ++round) {
        EXPECT_TRUE(link->Connect());
        // The writers are at work while the link is up, however the threads are scheduled.
        const long seen = writes.load();
        EXPECT_TRUE(WaitUntil([&] { return writes.load() > seen + 2; }));
        link->Disconnect();
    }
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(backend->closed.load(), 8);
    EXPECT_EQ(backend->writesOnClosedSocket.load(), 0);
}

TEST_F(SocketCanLinkTest, DisconnectFromInsideTheReceiveCallbackDoesNotWaitForItself)
{
    link->SetReceiveCallback(
        [&](const CanMessage&) {
            link->Disconnect();
            return true;
        },
        this);
    ConnectAndDrain();
    ASSERT_TRUE(backend->PeerSend(FakeCanSocketBackend::Frame(0x21, {1})));
    EXPECT_TRUE(WaitUntil([&] { return !link->IsConnected(); }));
    EXPECT_EQ(link->GetSocket(), -1);
    ConnectAndDrain(); // collects the ended thread and starts a new one
}

TEST(SocketCanErrorTextTest, TranslateErrorCodeAndToCanMessage)
{
    CANInterfaceSocketCAN link;
    EXPECT_EQ(link.TranslateErrorCode(EAFNOSUPPORT), "Address family not supported by protocol");
    EXPECT_EQ(link.TranslateErrorCode(ENODEV), "No such device");

    can_frame frame = FakeCanSocketBackend::Frame(0x123, {1, 2});
    const auto time = CanMessage::Clock::now();
    const CanMessage message = CANInterfaceSocketCAN::ToCanMessage(frame, time);
    EXPECT_EQ(message.GetId(), CanId(0x123));
    EXPECT_EQ(message.GetLength(), 2u);
    EXPECT_EQ(message.GetData()[1], 2);
    EXPECT_EQ(message.GetTime(), time);
    frame.can_id |= CAN_EFF_FLAG;
    EXPECT_EQ(VelkorTest::ThrownText<std::out_of_range>([&] { CANInterfaceSocketCAN::ToCanMessage(frame, time); }),
              "CAN ID out of range");
}

// ---- the board's raw CAN socket ----

bool HostHasPfCan()
{
    const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

TEST(RawCanSocketTest, ConnectFailsWithTheSystemTextWithoutPfCan)
{
    if (HostHasPfCan())
        GTEST_SKIP() << "this host has PF_CAN";
    LogCapture log;
    CANInterfaceSocketCAN link;
    EXPECT_FALSE(link.Connect());
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.GetSocket(), -1);
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{"Could not connect to CAN module via SocketCAN! (1): Could "
                                                          "not create socket: Address family not supported by "
                                                          "protocol"}));
}

TEST(RawCanSocketTest, AMissingInterfaceIsNoSuchDevice)
{
    RawCanSocketBackend backend;
    EXPECT_EQ(backend.Bind(-1, "velkor-none0"), -ENODEV);
}

// Over a virtual "can0" made in a network of the test's own: the machine's
// own CAN interfaces (a cabinet's bus) are never opened.
TEST(RawCanSocketTest, FramesTravelOverAVirtualCan0)
{
    if (!VelkorTest::InOwnNetworkNamespace())
        return;
    if (!HostHasPfCan() || std::system("ip link add can0 type vcan >/dev/null 2>&1") != 0
        || std::system("ip link set can0 up >/dev/null 2>&1") != 0 || ::if_nametoindex("can0") == 0)
        GTEST_SKIP() << "no PF_CAN socket or no virtual CAN interface (vcan) on this host";
    const int bus = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(bus, 0);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex("can0"));
    ASSERT_EQ(::bind(bus, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    timeval timeout{1, 0};
    ::setsockopt(bus, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    CANInterfaceSocketCAN link;
    ASSERT_TRUE(link.Connect());
    can_frame frame{};
    ASSERT_EQ(::read(bus, &frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    EXPECT_EQ(frame.can_id, 0x10u);
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0x42, 0x43, 0, 0, 0, 0, 0, 0}));

    const can_frame sent = FakeCanSocketBackend::Frame(0x123, {0xAB, 0xCD});
    ASSERT_EQ(::write(bus, &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    CanMessage stored;
    EXPECT_TRUE(WaitUntil([&] { return link.GetLastMessage(CanId(0x123), stored); }));
    EXPECT_EQ(stored.GetData()[1], 0xCD);
    link.Disconnect();
    ::close(bus);
}

} // namespace
