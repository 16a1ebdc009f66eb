#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/StateSingleton.h"
#include "hardware/CANInterface.h"
#include "support/FakeCanInterface.h"
#include "support/LogCapture.h"

namespace {

using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using VelkorTest::FakeCanInterface;

void WaitUntil(const std::function<bool()>& condition)
{
    while (!condition())
        std::this_thread::yield();
}

// Frame number c on identifier 16: length c mod 9, all eight bytes c mod 256,
// time = connect time + c ns. A copy is whole when all three agree.
CanMessage CountedFrame(std::int64_t c, CanMessage::time_point origin)
{
    CanMessage frame;
    frame.SetId(CanId(16));
    const auto b = static_cast<std::uint8_t>(c);
    frame.SetData(static_cast<int>(c % 9), b, b, b, b, b, b, b, b);
    frame.SetTime(origin + std::chrono::nanoseconds(c));
    return frame;
}

// One or two receive threads rewrite one entry while the cycle side polls it:
// every copy the reader gets is one whole frame, and with one writer the
// frames never go back in time. The writers start before the reader and go on
// until it has taken its copies, so reading and writing always overlap, however
// the threads are scheduled.
void RunSeqlockStress(int writers)
{
    FakeCanInterface link;
    ASSERT_TRUE(link.Connect());
    const auto origin = link.GetConnectTime();
    constexpr long COPIES = 20000;               // whole copies the reader takes
    constexpr long ATTEMPTS = 200000000;         // bound of the reader's tries
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> lastWritten(static_cast<std::size_t>(writers), 0);

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            std::int64_t c = 1 + w;
            for (; !stop.load(std::memory_order_relaxed); c += writers)
                link.ConsumeReceivedMessage(CountedFrame(c, origin));
            lastWritten[static_cast<std::size_t>(w)] = c - writers;
        });

    CanMessage copy;
    WaitUntil([&] { return link.GetLastMessage(CanId(16), copy); });
    std::int64_t last = 0;
    long whole = 0;
    long torn = 0;
    long backwards = 0;
    for (long attempt = 0; attempt < ATTEMPTS && whole < COPIES; ++attempt) {
        if (!link.GetLastMessage(CanId(16), copy))
            continue;
        const std::int64_t c = (copy.GetTime() - origin).count();
        const auto b = static_cast<std::uint8_t>(c);
        if (c < 1 || copy.GetId() != CanId(16) || copy.GetLength() != static_cast<unsigned>(c % 9) ||
            copy.GetData() != CanMessage::Data{b, b, b, b, b, b, b, b}) {
            ++torn;
            continue;
        }
        ++whole;
        if (writers == 1 && c < last)
            ++backwards;
        last = c;
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(whole, COPIES);
    CanMessage final;
    ASSERT_TRUE(link.GetLastMessage(CanId(16), final));
    if (writers == 1) {
        EXPECT_EQ(final, CountedFrame(lastWritten[0], origin));
    }
}

TEST(CANInterfaceStressTest, ReaderNeverSeesAHalfWrittenFrame)
{
    RunSeqlockStress(1);
}

TEST(CANInterfaceStressTest, TwoWritersOnOneEntryStayWhole)
{
    RunSeqlockStress(2);
}

// Two threads record frames (received and sent) while another resizes and
// prints the dump. Every printed line is one whole entry.
TEST(CANInterfaceStressTest, DumpWhileRecording)
{
    FakeCanInterface link;
    ASSERT_TRUE(link.Connect());
    link.SetCanDumpSize(4);
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        for (std::uint8_t i = 0; !stop; ++i)
            link.Receive(CanId(0x21), {i, i});
    });
    std::thread sender([&] {
        for (std::uint8_t i = 0; !stop; ++i)
            link.WriteMessage(CanId(0x22), 1, i, 0, 0, 0, 0, 0, 0, 0);
    });

    VelkorTest::LogCapture log;
    bool wellFormed = true;
    for (int round = 0; round < 200 && wellFormed; ++round) {
        link.SetCanDumpSize(1 + round % 6);
        std::this_thread::yield();
        link.WriteCanDump();
        for (const std::string& line : log.Texts(Velkor::Logging::INFO)) {
            const bool ok = line.rfind("Setting CAN Dump size to ", 0) == 0 ||
                            (line.rfind("I --> ", 0) == 0 && line.find(" ID: 0x21 DLC: 2 MSG: ") != std::string::npos) ||
                            (line.rfind("O <-- ", 0) == 0 && line.find(" ID: 0x22 DLC: 1 MSG: ") != std::string::npos);
            EXPECT_TRUE(ok) << line;
            wellFormed = wellFormed && ok;
        }
    }
    stop = true;
    receiver.join();
    sender.join();

    // Quiet again: the ring works as before.
    link.SetCanDumpSize(10);
    link.Receive(CanId(1), {1});
    link.Receive(CanId(2), {2});
    log.Take();
    link.WriteCanDump();
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO).size(), 2u);
}

// A protocol that dies clears its callback while the receive thread floods
// the link: the clear waits for a running call of the callback, and once it has
// returned the old callback is never entered again (its state is freed right
// after; ASan reports any late call). The running call is held inside the
// callback until the test lets it go, so the clear meets it every time.
TEST(CANInterfaceStressTest, ClearedCallbackIsNeverEnteredAgain)
{
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::Normal;
    FakeCanInterface link;
    std::atomic<long> consumed{0};
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{false};   // the next call waits inside until let go
    std::atomic<bool> held{false};   // a call is waiting inside
    std::atomic<bool> letGo{false};
    auto protocolState = std::make_unique<long>(0);
    long* state = protocolState.get();
    int protocol = 0;
    int otherProtocol = 0;

    link.SetReceiveCallback(
        [state, &calls, &hold, &held, &letGo](const CanMessage&) {
            ++*state;
            if (hold.exchange(false)) {
                held = true;
                WaitUntil([&] { return letGo.load(); });
            }
            ++*state;
            ++calls;
            return true;
        },
        &protocol);
    std::thread flood([&] {
        for (std::uint8_t i = 0; !stop; ++i) {
            link.Receive(CanId(0x30), {i});
            ++consumed;
        }
    });

    WaitUntil([&] { return calls > 1000; });
    link.SetReceiveCallback(nullptr, &otherProtocol); // not its owner: stays installed
    const long afterForeignClear = calls;
    WaitUntil([&] { return calls > afterForeignClear + 1000; });

    // Clear while a call is running: the clear must not return before that call.
    hold = true;
    WaitUntil([&] { return held.load(); });
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        link.SetReceiveCallback(nullptr, &protocol);
        cleared = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!cleared && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(cleared) << "the clear returned while the callback was running";
    letGo = true;
    clearer.join();

    const long callsAtClear = calls;
    protocolState.reset();
    const long consumedAtClear = consumed;
    WaitUntil([&] { return consumed > consumedAtClear + 20000; });
    stop = true;
    flood.join();

    EXPECT_EQ(calls, callsAtClear);
}

} // namespace
