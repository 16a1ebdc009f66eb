/*
 * Checks that a CAN frame holds at most eight data bytes and that a refused change leaves it
 * untouched. Frames are built from a full array or from a pointer, then altered through SetLength
 * and SetData. Refusals are checked by exception type and, for lengths out of range, by their
 * exact text too.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "hardware/CanMessage.h"
#include "support/ThrownText.h"

namespace {

using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using VelkorTest::ThrownText;

TEST(CanMessageTest, DefaultFrame)
{
    const CanMessage message;
    EXPECT_EQ(message.GetId().GetId(), -1);
    EXPECT_EQ(message.GetLength(), 0u);
    EXPECT_EQ(message.GetData(), (CanMessage::Data{}));
    EXPECT_EQ(message.GetTime(), CanMessage::time_point{});
}

TEST(CanMessageTest, CopiesOnlyTheLengthAndZeroesTheRest)
{
    const auto time = CanMessage::Clock::now();
    // Length 3 takes 1, 2, 3 from the array; the other five bytes must read as zero, so nothing
    // past the length leaks into the stored data.
    const CanMessage fromArray(CanId(0x10), 3, CanMessage::Data{1, 2, 3, 4, 5, 6, 7, 8}, time);
    EXPECT_EQ(fromArray.GetId(), CanId(0x10));
    EXPECT_EQ(fromArray.GetLength(), 3u);
    EXPECT_EQ(fromArray.GetData(), (CanMessage::Data{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fromArray.GetTime(), time);

    // The pointer form reads exactly `length` bytes: a two-byte buffer is enough.
    const std::uint8_t two[2] = {0x42, 0x43};
    const CanMessage fromPointer(CanId(5), 2, two, time);
    EXPECT_EQ(fromPointer.GetData(), (CanMessage::Data{0x42, 0x43, 0, 0, 0, 0, 0, 0}));
    // A null pointer is accepted while there is nothing to copy; from length 1 on it must throw
    // instead of being read.
    EXPECT_EQ(CanMessage(CanId(5), 0, nullptr, time).GetLength(), 0u);
    EXPECT_THROW(CanMessage(CanId(5), 1, nullptr, time), std::invalid_argument);
}

TEST(CanMessageTest, LengthsAboveEightThrow)
{
    const char* text = "invalid CAN message length";
    const auto time = CanMessage::Clock::now();
    // A one-byte buffer: the length must be refused before any byte is read.
    const std::uint8_t one[1] = {0};
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { CanMessage(CanId(1), 9, one, time); }), text);
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { CanMessage(CanId(1), 9, CanMessage::Data{}, time); }), text);

    CanMessage message(CanId(1), 2, CanMessage::Data{7, 7}, time);
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { message.SetLength(9); }), text);
    // A negative length must be refused like 9, not converted into one that passes.
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { message.SetLength(-1); }), text);
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { message.SetData(9, 1, 2, 3, 4, 5, 6, 7, 8); }), text);
    EXPECT_EQ(ThrownText<std::out_of_range>([&] { message.SetData(-1, 1, 2, 3, 4, 5, 6, 7, 8); }), text);
    // A refused change leaves the frame as it was.
    EXPECT_EQ(message, CanMessage(CanId(1), 2, CanMessage::Data{7, 7}, time));

    message.SetLength(8);
    EXPECT_EQ(message.GetLength(), 8u);
    // Unlike the constructors, SetData keeps the bytes past the length: with length 0 all eight
    // are still stored.
    message.SetData(0, 1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_EQ(message.GetLength(), 0u);
    EXPECT_EQ(message.GetData(), (CanMessage::Data{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CanMessageTest, DurationSinceItsTime)
{
    // Dating the frame three seconds back gives it an age without waiting; the 60 s bound leaves
    // room for a slow machine.
    const CanMessage message(CanId(1), 0, CanMessage::Data{}, CanMessage::Clock::now() - std::chrono::seconds(3));
    EXPECT_GE(message.GetDurationSince(), std::chrono::seconds(3));
    EXPECT_LT(message.GetDurationSince(), std::chrono::seconds(60));
}

} // namespace
