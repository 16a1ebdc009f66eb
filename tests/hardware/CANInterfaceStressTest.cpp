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
// frames never go back in time.
void RunSeqlockStress(int writers)
{
    FakeCanInterface link;
    ASSERT_TRUE(link.Connect());
    const auto origin = link.GetConnectTime();
    constexpr std::int64_t FRAMES = 100000;
    std::atomic<int> running{writers};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (std::int64_t c = 1 + w; c <= FRAMES; c += writers)
                link.ConsumeReceivedMessage(CountedFrame(c, origin));
            --running;
        });

    std::int64_t last = 0;
    long whole = 0;
    long torn = 0;
    long backwards = 0;
    while (running > 0) {
        CanMessage copy;
        if (!link.GetLastMessage(CanId(16), copy))
            continue;
        const std::int64_t c = (copy.GetTime() - origin).count();
        const auto b = static_cast<std::uint8_t>(c);
        if (c < 1 || c > FRAMES || copy.GetId() != CanId(16) || copy.GetLength() != static_cast<unsigned>(c % 9) ||
            copy.GetData() != CanMessage::Data{b, b, b, b, b, b, b, b}) {
            ++torn;
            continue;
        }
        ++whole;
        if (writers == 1 && c < last)
            ++backwards;
        last = c;
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_GT(whole, 0);
    CanMessage final;
    ASSERT_TRUE(link.GetLastMessage(CanId(16), final));
    if (writers == 1) {
        EXPECT_EQ(final, CountedFrame(FRAMES, origin));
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
// the link: once the clear has returned, the old callback is never entered
// again (its state is freed right after; ASan reports any late call).
TEST(CANInterfaceStressTest, ClearedCallbackIsNeverEnteredAgain)
{
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::Normal;
    FakeCanInterface link;
    std::atomic<long> consumed{0};
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    auto protocolState = std::make_unique<long>(0);
    long* state = protocolState.get();
    int protocol = 0;
    int otherProtocol = 0;

    link.SetReceiveCallback(
        [state, &calls](const CanMessage&) {
            ++*state;
            std::this_thread::yield(); // widen the window for a clear to overtake a running call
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

    link.SetReceiveCallback(nullptr, &protocol);
    const long callsAtClear = calls;
    protocolState.reset();
    const long consumedAtClear = consumed;
    WaitUntil([&] { return consumed > consumedAtClear + 20000; });
    stop = true;
    flood.join();

    EXPECT_EQ(calls, callsAtClear);
}

} // namespace
