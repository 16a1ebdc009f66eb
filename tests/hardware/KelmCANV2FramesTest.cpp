/*
 * Pins down the byte layout of the frames that KelmCANV2Frames builds and reads. Outgoing frames
 * are made from scaled values and compared byte for byte. Incoming frames go through recognisers,
 * which tell the kind of a frame, and decoders, which turn its bytes into values or return
 * nothing. Several decoders check the length but not the kind, so a caller has to pick the right
 * one first. Limits, wrap-around, non-finite numbers and short frames are covered because they
 * decide what reaches a motor or a reader.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hardware/KelmCANV2Frames.h"
#include "support/FakeCanInterface.h"

namespace {

using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;
using Frames = Velkor::Hardware::KelmCANV2Frames;
using VelkorTest::FakeCanInterface;
using std::chrono::nanoseconds;

// Reads just the bytes within the frame's length, so comparing the result also checks the length:
// a frame that is too long fails even if its first bytes match.
std::vector<int> Bytes(const CanMessage& frame)
{
    std::vector<int> bytes;
    for (unsigned i = 0; i < frame.GetLength(); ++i)
        bytes.push_back(frame.GetData()[i]);
    return bytes;
}

// The identifier is the same for each received frame, so differing results come from the bytes,
// the length and the scaling arguments.
CanMessage Received(std::initializer_list<std::uint8_t> bytes)
{
    return FakeCanInterface::Frame(CanId(0x11), bytes);
}

TEST(KelmCANV2FramesTest, EverySentFrameHasItsExactBytes)
{
    const CanId m(0x10);
    struct Case {
        const char* name;
        CanMessage frame;
        int id;
        std::vector<int> bytes;
    };
    // Position counts are scale times position plus offset: -2 * 7.25 + 10 = -4.5 is truncated to
    // -4 and sent as FF FF FF FC, high byte first. Byte 1 holds the velocity, 128 + 0.25 * 100 =
    // 153 = 0x99, and byte 7 just the low byte of the outputs, 0xA5 of 0x1A5. A velocity frame
    // carries a signed 16-bit word, 100 * 50 = 5000 = 0x1388. It is limited to plus or minus
    // 32767, so the lowest word is 0x8001, not 0x8000.
    const std::vector<Case> cases = {
        {"position", Frames::PositionSetPoint(m, 100, 0, 1.5, 0, 1, 0), 0x10,
         {0x14, 0x80, 0x00, 0x00, 0x00, 0x96, 0x01, 0x00}},
        {"position truncated toward zero", Frames::PositionSetPoint(m, 1, 0, -0.4, 0, 0, 0), 0x10,
         {0x14, 0x80, 0, 0, 0, 0, 0, 0}},
        {"position negative, zero offset, velocity and output byte",
         Frames::PositionSetPoint(m, -2, 10, 7.25, 100, 254, 0x1A5), 0x10,
         {0x14, 0x99, 0xFF, 0xFF, 0xFF, 0xFC, 0xFE, 0xA5}},
        {"position saturates high", Frames::PositionSetPoint(m, 1e6, 0, 1e6, 0, 0, 0), 0x10,
         {0x14, 0x80, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"position saturates low", Frames::PositionSetPoint(m, 1e6, 0, -1e6, 0, 0, 0), 0x10,
         {0x14, 0x80, 0x80, 0x00, 0x00, 0x00, 0, 0}},
        {"velocity", Frames::VelocitySetPoint(m, 100, 50, 7), 0x10, {0x25, 0x13, 0x88, 0x07}},
        {"velocity negative", Frames::VelocitySetPoint(m, 100, -50, 7), 0x10, {0x25, 0xEC, 0x78, 0x07}},
        {"velocity saturates high", Frames::VelocitySetPoint(m, 100, 400, 0), 0x10, {0x25, 0x7F, 0xFF, 0x00}},
        {"velocity saturates low", Frames::VelocitySetPoint(m, 100, -400, 0), 0x10, {0x25, 0x80, 0x01, 0x00}},
        {"torque", Frames::TorqueSetPoint(m, 42), 0x10, {0x16, 0x00, 0x00, 42}},
        {"output", Frames::OutputSetPoint(CanId(0x20), 9, 0x3FF), 0x20, {0x14, 0, 0, 0, 0, 0, 9, 0xFF}},
        {"ping", Frames::Ping(m), 0x10, {0x01, 0xCC}},
        {"enable", Frames::EnableMotor(m), 0x10, {0x01, 0x09}},
        {"disable", Frames::DisableMotor(m), 0x10, {0x01, 0x0A}},
        {"reset", Frames::ResetError(m), 0x10, {0x01, 0x06}},
        {"start referencing", Frames::StartReferencing(m), 0x10, {0x01, 0x0B}},
        {"set to zero", Frames::SetToZero(m), 0x10, {0x01, 0x08, 0x7D, 0x00}},
        {"align", Frames::AlignMotor(m), 0x10, {0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32}},
        {"restart", Frames::RestartMotorController(m), 0x10, {0x01, 0xCF}},
        {"LED", Frames::Led(220, 95, 0), 1, {0x01, 0x30, 0x00, 220, 95, 0, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, since the whole table shares the checks below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frame.GetId(), CanId(c.id));
        EXPECT_EQ(Bytes(c.frame), c.bytes);
    }
}

TEST(KelmCANV2FramesTest, ScalingCounterGapAndAxisNumber)
{
    // Velocity byte 128 + 0.25 c: wraps to its low 8 bits, never negative.
    EXPECT_EQ(Frames::VelocityByte(0), 0x80);
    // 100 gives 153 = 0x99. 600 gives 278 = 0x116, of which 0x16 remains, while -600 gives -22 and
    // is set to 0 instead of wrapping.
    EXPECT_EQ(Frames::VelocityByte(100), 0x99);
    EXPECT_EQ(Frames::VelocityByte(600), 0x16);
    EXPECT_EQ(Frames::VelocityByte(-600), 0);
    EXPECT_EQ(Frames::VelocityByte(std::nan("")), 0);
    EXPECT_EQ(Frames::VelocityByte(std::numeric_limits<double>::infinity()), 0);

    // No non-finite or out-of-range value reaches an integer conversion.
    EXPECT_EQ(Frames::PositionCounts(100, 0, std::nan("")), 0);
    // An infinite position goes to the limit of its sign, whereas an infinite velocity byte above
    // becomes 0.
    EXPECT_EQ(Frames::PositionCounts(100, 0, -std::numeric_limits<double>::infinity()),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(Frames::VelocityWord(100, 40000), 32767);
    EXPECT_EQ(Frames::VelocityWord(1, -40000), -32767);
    EXPECT_EQ(Frames::VelocityWord(1, std::nan("")), 0);

    EXPECT_EQ(Frames::NextCounter(0), 1);
    // 254 is followed by 0, so a count that starts at 0 does not reach 255.
    EXPECT_EQ(Frames::NextCounter(253), 254);
    EXPECT_EQ(Frames::NextCounter(254), 0);

    // Milliseconds become whole microseconds, so 0.1 gives 100. Negative and NaN settings mean no
    // gap, and a huge one is capped at one second.
    EXPECT_EQ(Frames::GapMicros(0.1f), 100u);
    EXPECT_EQ(Frames::GapMicros(3.0f), 3000u);
    EXPECT_EQ(Frames::GapMicros(0.0f), 0u);
    EXPECT_EQ(Frames::GapMicros(-0.5f), 0u);
    EXPECT_EQ(Frames::GapMicros(std::nanf("")), 0u);
    EXPECT_EQ(Frames::GapMicros(1e9f), 1'000'000u);

    // The axis number is the identifier divided by 16 and rounded down: 0x21 = 33 gives 2 and 0x14
    // = 20 gives 1. Neighbouring identifiers can therefore belong to one axis.
    EXPECT_EQ(Frames::AxisNumber(CanId(0x21)), 2);
    EXPECT_EQ(Frames::AxisNumber(CanId(0x13)), 1);
    EXPECT_EQ(Frames::AxisNumber(CanId(0x14)), 1);
}

TEST(KelmCANV2FramesTest, ReceivedFramesAreRecognisedAndDecoded)
{
    // Axis response: position, two-byte current, status bits.
    auto axis = *Frames::DecodeAxisResponse(Received({0x04, 0x00, 0x00, 0x00, 0x96, 0x01, 0x02, 0xD0}), 100, 0, 2.0,
                                            -10.0, false);
    // Byte 0 holds the error flags, bytes 1 to 4 the counts, bytes 5 and 6 the current and byte 7
    // the status. 0x96 = 150 counts at scale 100 give 1.5, and 0x0102 = 258 gives 2.0 * 258 - 10 =
    // 506.
    EXPECT_EQ(axis.errorFlags, 0x04);
    ASSERT_TRUE(axis.position.has_value());
    EXPECT_DOUBLE_EQ(*axis.position, 1.5);
    EXPECT_DOUBLE_EQ(axis.current, 2.0 * 258 - 10.0);
    EXPECT_FALSE(axis.oneByteCurrent);
    EXPECT_TRUE(axis.referenced);
    EXPECT_TRUE(axis.aligned);
    EXPECT_TRUE(axis.ready);
    EXPECT_EQ(axis.status, 0xD0);

    // Negative counts, a zero offset; bits 7, 6, 4 read one by one.
    axis = *Frames::DecodeAxisResponse(Received({0, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0x10}), -2, 10, 1, 0, false);
    // Decoding reverses the sending formula: 0xFFFFFFFB is -5, and (-5 - 10) / -2 = 7.5.
    EXPECT_DOUBLE_EQ(*axis.position, 7.5);
    EXPECT_FALSE(axis.referenced);
    EXPECT_FALSE(axis.aligned);
    EXPECT_TRUE(axis.ready);

    // One-byte current: from byte 5 bit 7, or kept from the caller's flag.
    axis = *Frames::DecodeAxisResponse(Received({0, 0, 0, 0, 0, 0x80, 0x05, 0}), 1, 0, 1, 0, false);
    EXPECT_TRUE(axis.oneByteCurrent);
    // In the one-byte form byte 6 alone is the current; byte 5 only carries the mark.
    EXPECT_DOUBLE_EQ(axis.current, 5.0);
    axis = *Frames::DecodeAxisResponse(Received({0, 0, 0, 0, 0, 0x01, 0x05, 0}), 1, 0, 1, 0, true);
    // Byte 5 has no mark this time, and as a word the current would be 0x0105 = 261. The flag
    // passed in keeps the one-byte reading, so a caller can hand back the last oneByteCurrent to
    // stay in that form.
    EXPECT_TRUE(axis.oneByteCurrent);
    EXPECT_DOUBLE_EQ(axis.current, 5.0);

    // Gear scale 0 or a result that is not finite: no position.
    EXPECT_FALSE(Frames::DecodeAxisResponse(Received({0, 0, 0, 0, 0x96, 0, 0, 0}), 0, 0, 1, 0, false)->position);
    // 150 / 1e-310 overflows a double to infinity. The response itself is still returned, so
    // position needs its own check before use.
    EXPECT_FALSE(Frames::DecodeAxisResponse(Received({0, 0, 0, 0, 0x96, 0, 0, 0}), 1e-310, 0, 1, 0, false)->position);

    const auto io = *Frames::DecodeIOResponse(Received({0x02, 0, 0, 0, 0, 0, 0, 0xA5}));
    EXPECT_EQ(io.errorFlags, 0x02);
    EXPECT_EQ(io.inputs, 0xA5);

    const auto board = *Frames::DecodeMainBoard(Received({0x00, 0x00, 0x09, 0x60, 0x0C, 0xE4, 0x80, 0x80}));
    // The supply word 0x0960 = 2400 counts in steps of 10 mV. The current word has its zero at
    // 0x0CE4 = 3300, so a word of 0 reads as -3300 mA.
    EXPECT_EQ(board.supplyMillivolts, 24000);
    EXPECT_EQ(board.totalCurrentMilliamps, 0);
    // Byte 6 supplies bit 0 and byte 7 bit 1. A value of 0x7F in byte 7 does not set its bit.
    EXPECT_EQ(board.eStopBits, 3);
    EXPECT_EQ(Frames::DecodeMainBoard(Received({0, 0, 0, 0, 0, 0, 0x80, 0x7F}))->eStopBits, 1);
    EXPECT_EQ(Frames::DecodeMainBoard(Received({0, 0, 0, 0, 0, 0, 0x00, 0x80}))->totalCurrentMilliamps, -3300);

    const auto temperatures = Frames::DecodeTemperatures(Received({0x12, 0, 0, 0, 0x01, 0x00, 0x00, 0x50}), 0.3125f,
                                                         -25.6f);
    ASSERT_TRUE(temperatures.has_value());
    // The motor word 0x0100 = 256 is in bytes 4 and 5. The board word 0x0050 = 80 follows and
    // gives 0.3125 * 80 - 25.6 = -0.6.
    EXPECT_EQ(temperatures->motor, 0.3125f * 256.0f + -25.6f);
    EXPECT_FLOAT_EQ(temperatures->motor, 54.4f);
    EXPECT_NEAR(temperatures->board, -0.6f, 1e-5f);
    // This decoder also checks the kind: a first byte other than 0x12 gives no value, even at full
    // length.
    EXPECT_FALSE(Frames::DecodeTemperatures(Received({0x13, 0, 0, 0, 1, 0, 0, 0}), 0.3125f, -25.6f));

    const CanMessage startUp = Received({0x01, 0x02, 0x03, 0x04, 0x00, 66, 1, 2});
    EXPECT_TRUE(Frames::IsStartUp(startUp));
    EXPECT_FALSE(Frames::IsStartUp(Received({0x01, 0x02, 0x03, 0x05})));
    const auto info = *Frames::DecodeStartUp(startUp);
    EXPECT_EQ(info.hardwareType, 66);
    EXPECT_EQ(info.major, 1);
    EXPECT_EQ(info.minor, 2);
    // The version joins both numbers, major in the high byte and minor in the low one, so versions
    // compare in the right order as integers.
    EXPECT_EQ(info.version, 0x102);

    const CanMessage event = Received({0x07, 0x33, 0x00, 0x75, 0x12, 0x34, 0xFF, 0xFE});
    // Bytes 0 and 2 decide whether it is an event. Byte 1 is free, as 0x33 shows.
    EXPECT_TRUE(Frames::IsEvent(event));
    EXPECT_FALSE(Frames::IsEvent(Received({0x07, 0x00, 0x01, 0x75})));
    const auto decoded = *Frames::DecodeEvent(event);
    EXPECT_EQ(decoded.code, 0x75);
    EXPECT_EQ(decoded.first, 0x1234);
    // The two values are unsigned words with the high byte first, so 0xFFFE stays 65534 and does
    // not become -2.
    EXPECT_EQ(decoded.second, 0xFFFE);

    EXPECT_TRUE(Frames::IsExtendedError(Received({0xE0, 1})));
    EXPECT_FALSE(Frames::IsExtendedError(Received({0xE1, 1})));
    // Here byte 0 is the lowest byte, the reverse of the order in the other multi-byte values, and
    // it stays part of the code.
    EXPECT_EQ(Frames::DecodeExtendedError(Received({0xE0, 1, 2, 3, 4})), 0x04030201E0u);

    using Request = Frames::ShutdownRequest;
    // Bytes 0 and 2 must be 0x01 and 0x71 for a shutdown request; byte 1 then selects the stage.
    // An unknown stage is still a request, Other, and not None.
    EXPECT_EQ(Frames::DecodeShutdown(Received({0x01, 0x0C, 0x71})), Request::Stage1);
    EXPECT_EQ(Frames::DecodeShutdown(Received({0x01, 0x29, 0x71})), Request::Stage2);
    EXPECT_EQ(Frames::DecodeShutdown(Received({0x01, 0x30, 0x71})), Request::Other);
    EXPECT_EQ(Frames::DecodeShutdown(Received({0x01, 0x0C, 0x70})), Request::None);
    EXPECT_EQ(Frames::DecodeShutdown(Received({0x02, 0x0C, 0x71})), Request::None);

    // 0x14 also opens the position and output frames built above, so a received frame with such a
    // command counts as foreign.
    for (const std::uint8_t command : {0x14, 0xBB, 0xFE})
        EXPECT_TRUE(Frames::IsForeignCommand(Received({command})));
    for (const std::uint8_t other : {0x00, 0x01, 0x15, 0xE0})
        EXPECT_FALSE(Frames::IsForeignCommand(Received({other})));
}

// Each decoder reads a frame only when its length fits the kind; recognisers
// never test a byte the frame does not carry (SetData leaves the bytes past
// the length in place, so a reader that looked at them would see them).
TEST(KelmCANV2FramesTest, FramesOfTheWrongLengthAreNotDecoded)
{
    // Cuts a valid start-up frame down to its first n bytes.
    const auto first = [](int n) {
        std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x42, 1, 2};
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
    };
    for (int length = 0; length <= 8; ++length) {
        // The temporary vector ends with this statement, so the frame has to hold its own copy of
        // the bytes for the checks below.
        CanMessage frame(CanId(0x11), static_cast<unsigned>(length), first(length).data(), {});
        SCOPED_TRACE(length);
        const bool full = length == 8;
        // The same start-up bytes go to decoders of different kinds. At 8 bytes these return a
        // value anyway, which shows that they test the length and leave the kind to the caller.
        EXPECT_EQ(Frames::DecodeAxisResponse(frame, 1, 0, 1, 0, false).has_value(), full);
        EXPECT_EQ(Frames::DecodeIOResponse(frame).has_value(), full);
        EXPECT_EQ(Frames::DecodeMainBoard(frame).has_value(), full);
        EXPECT_EQ(Frames::DecodeStartUp(frame).has_value(), full);
        EXPECT_EQ(Frames::IsStartUp(frame), length >= 4);
        EXPECT_EQ(Frames::DecodeEvent(frame).has_value(), full);
        // Five bytes are enough here, since the code is built from bytes 0 to 4.
        EXPECT_EQ(Frames::DecodeExtendedError(frame).has_value(), length >= 5);
        EXPECT_EQ(Frames::IsForeignCommand(frame), false);
        frame.SetData(length, 0x12, 0, 0x00, 0, 0, 0, 0, 0);
        EXPECT_EQ(Frames::DecodeTemperatures(frame, 1, 0).has_value(), full);
        // 07 00 00: an event needs its byte 2 to be recognised.
        frame.SetData(length, 0x07, 0, 0x00, 0x70, 0, 0, 0, 0);
        // An event is recognised from 3 bytes on but decoded only at 8, so a recognised frame can
        // still yield no value and the optional has to be checked.
        EXPECT_EQ(Frames::IsEvent(frame), length >= 3);
        frame.SetData(length, 0x01, 0x0C, 0x71, 0, 0, 0, 0, 0);
        EXPECT_EQ(Frames::DecodeShutdown(frame),
                  length >= 3 ? Frames::ShutdownRequest::Stage1 : Frames::ShutdownRequest::None);
        frame.SetData(length, 0x14, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(Frames::IsForeignCommand(frame), length >= 1);
        frame.SetData(length, 0xE0, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(Frames::IsExtendedError(frame), length >= 1);
    }
}

TEST(KelmCANV2FramesTest, FreshnessLimits)
{
    EXPECT_TRUE(Frames::IsResponseFresh(nanoseconds(1'999'999'999)));
    // The limit itself is already too old: a response must be younger than two seconds.
    EXPECT_FALSE(Frames::IsResponseFresh(nanoseconds(2'000'000'000)));
    EXPECT_TRUE(Frames::IsResponseFresh(nanoseconds(-5))); // stamped after the reader's clock
    EXPECT_TRUE(Frames::IsShutdownFresh(nanoseconds(50'000'000)));
    // Here the limit is included: exactly 50 ms still counts, one nanosecond more does not.
    EXPECT_FALSE(Frames::IsShutdownFresh(nanoseconds(50'000'001)));
}

} // namespace
