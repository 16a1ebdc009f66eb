#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "hardware/LatchedFrame.h"
#include "support/Gate.h"

namespace {

using Velkor::Hardware::CanMessage;
using Velkor::Hardware::LatchedFrame;

// Frame `k`: identifier k % 2048, length k % 9, every byte k, stamped k ns.
CanMessage Frame(std::uint32_t k)
{
    CanMessage frame;
    const auto b = static_cast<std::uint8_t>(k);
    frame.SetId(Velkor::Hardware::CanId(static_cast<int>(k % 2048)));
    frame.SetData(static_cast<int>(k % 9), b, b, b, b, b, b, b, b);
    frame.SetTime(CanMessage::time_point(std::chrono::nanoseconds(k)));
    return frame;
}

// A writer stopped halfway through its frame (the receive thread preempted
// on the cycle's core) hides nothing: the cycle reads the frame before it,
// whole, as often as it asks, and the new one once the writer is done.
TEST(LatchedFrameTest, AWriterStoppedHalfwayLeavesTheFrameBeforeItReadable)
{
    LatchedFrame latched;
    latched.Store(Frame(7));
    VelkorTest::Gate midway;
    std::thread writer([&] { latched.Store(Frame(300), [&] { midway.Pass(); }); });
    ASSERT_TRUE(midway.WaitArrived());
    for (int read = 0; read < 3; ++read) {
        CanMessage seen;
        ASSERT_TRUE(latched.Load(seen)) << "read " << read;
        EXPECT_EQ(seen, Frame(7));
    }
    midway.Open();
    writer.join();
    CanMessage seen;
    ASSERT_TRUE(latched.Load(seen));
    EXPECT_EQ(seen, Frame(300));
}

} // namespace
