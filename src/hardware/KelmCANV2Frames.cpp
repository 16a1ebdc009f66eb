/*
 * Converts between controller values and the bytes of CAN frames in both directions, keeping no
 * state. The sending half scales set-points to integers with the axis's gear values and adds the
 * caller's running counter. The receiving half rejects an unsuitable length before using any
 * content, then undoes the scaling. Start-up, event and extended-error frames need the matching Is
 * function first, because their decoders check only the length.
 */
#include "hardware/KelmCANV2Frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkor::Hardware {

namespace {

constexpr unsigned MAX_GAP_MICROS = 1'000'000;

CanMessage Frame(CanId id, unsigned length, const CanMessage::Data& data)
{
    return CanMessage(id, length, data, CanMessage::time_point{});
}

std::uint8_t CounterByte(int counter)
{
    return static_cast<std::uint8_t>(counter);
}

std::uint16_t Word(const CanMessage& frame, unsigned first)
{
    // High byte first: 01 2C gives 300. The caller has checked the frame length beforehand.
    return static_cast<std::uint16_t>((frame.GetData()[first] << 8) | frame.GetData()[first + 1]);
}

// trunc(value), saturated to [low, high]; 0 for NaN.
template <typename Integer>
Integer Saturate(double value, Integer low, Integer high)
{
    // NaN would pass through std::clamp unchanged, and casting it or an out-of-range double to an
    // integer is undefined, so both are handled before the cast.
    if (std::isnan(value))
        return 0;
    return static_cast<Integer>(std::clamp(std::trunc(value), static_cast<double>(low), static_cast<double>(high)));
}

} // namespace

int KelmCANV2Frames::NextCounter(int counter)
{
    const int next = (counter + 1) % COUNTER_MODULUS;
    // The remainder takes the sign of the counter, so a negative one is shifted back into 0 to
    // COUNTER_MODULUS - 1.
    return next < 0 ? next + COUNTER_MODULUS : next;
}

bool KelmCANV2Frames::IsResponseFresh(Nanoseconds age)
{
    return age <= RESPONSE_MAX_AGE;
}

bool KelmCANV2Frames::IsShutdownFresh(Nanoseconds age)
{
    return age <= SHUTDOWN_MAX_AGE;
}

unsigned KelmCANV2Frames::GapMicros(float gapMs)
{
    const double micros = static_cast<double>(gapMs) * 1000.0;
    // The negated comparison makes NaN, like zero and negative gaps, yield 0. A gap of 2.5 ms
    // gives 2500; one above a second is cut to 1,000,000.
    if (!(micros > 0.0))
        return 0;
    return static_cast<unsigned>(std::min(std::trunc(micros), static_cast<double>(MAX_GAP_MICROS)));
}

// Sixteen consecutive identifiers share a number: 16 to 31 give 1, 32 starts 2.
int KelmCANV2Frames::AxisNumber(CanId id)
{
    return (id.GetId() & ~3) / 16;
}

// With scale 100 and zero 50, position 12.347 gives 1284.7 and is sent as 1284, which
// DecodeAxisResponse turns back into 12.34.
std::int32_t KelmCANV2Frames::PositionCounts(double gearScale, double gearZero, double position)
{
    return Saturate<std::int32_t>(gearScale * position + gearZero, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

std::uint8_t KelmCANV2Frames::VelocityByte(double commandedVelocity)
{
    // Standstill is 128 and one step is four velocity units: 40 gives 138, -40 gives 118. From
    // -512 downwards the result is 0, while values past 255 wrap, so 600 gives 278 and is sent as
    // 22.
    const double value = 128.0 + 0.25 * commandedVelocity;
    if (!(value > 0.0) || !std::isfinite(value))
        return 0;
    return static_cast<std::uint8_t>(std::fmod(std::trunc(value), 256.0));
}

std::int16_t KelmCANV2Frames::VelocityWord(double gearScale, double commandedVelocity)
{
    constexpr std::int16_t limit = std::numeric_limits<std::int16_t>::max();
    return Saturate<std::int16_t>(gearScale * commandedVelocity, static_cast<std::int16_t>(-limit), limit);
}

// ---- frames sent ----

CanMessage KelmCANV2Frames::PositionSetPoint(CanId id, double gearScale, double gearZero, double position,
                                             double commandedVelocity, int counter, std::uint64_t outputWord)
{
    // The unsigned copy keeps the two's-complement pattern for the shifts: -100 is sent as FF FF
    // FF 9C. Only the lowest eight outputs fit in the last byte.
    const auto counts = static_cast<std::uint32_t>(PositionCounts(gearScale, gearZero, position));
    return Frame(id, 8,
                 {0x14, VelocityByte(commandedVelocity), static_cast<std::uint8_t>(counts >> 24),
                  static_cast<std::uint8_t>(counts >> 16), static_cast<std::uint8_t>(counts >> 8),
                  static_cast<std::uint8_t>(counts), CounterByte(counter), static_cast<std::uint8_t>(outputWord)});
}

CanMessage KelmCANV2Frames::VelocitySetPoint(CanId id, double gearScale, double commandedVelocity, int counter)
{
    const auto velocity = static_cast<std::uint16_t>(VelocityWord(gearScale, commandedVelocity));
    return Frame(id, 4,
                 {0x25, static_cast<std::uint8_t>(velocity >> 8), static_cast<std::uint8_t>(velocity),
                  CounterByte(counter)});
}

CanMessage KelmCANV2Frames::TorqueSetPoint(CanId id, int counter)
{
    return Frame(id, 4, {0x16, 0x00, 0x00, CounterByte(counter)});
}

CanMessage KelmCANV2Frames::OutputSetPoint(CanId id, int counter, std::uint64_t outputWord)
{
    // Shares the command byte and layout of PositionSetPoint, with the velocity and position bytes
    // left at zero.
    return Frame(id, 8, {0x14, 0, 0, 0, 0, 0, CounterByte(counter), static_cast<std::uint8_t>(outputWord)});
}

CanMessage KelmCANV2Frames::Ping(CanId id)
{
    return Frame(id, 2, {0x01, 0xCC});
}

CanMessage KelmCANV2Frames::EnableMotor(CanId id)
{
    return Frame(id, 2, {0x01, 0x09});
}

CanMessage KelmCANV2Frames::DisableMotor(CanId id)
{
    return Frame(id, 2, {0x01, 0x0A});
}

CanMessage KelmCANV2Frames::ResetError(CanId id)
{
    return Frame(id, 2, {0x01, 0x06});
}

CanMessage KelmCANV2Frames::StartReferencing(CanId id)
{
    return Frame(id, 2, {0x01, 0x0B});
}

CanMessage KelmCANV2Frames::SetToZero(CanId id)
{
    return Frame(id, 4, {0x01, 0x08, 0x7D, 0x00});
}

CanMessage KelmCANV2Frames::AlignMotor(CanId id)
{
    return Frame(id, 6, {0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32});
}

CanMessage KelmCANV2Frames::RestartMotorController(CanId id)
{
    return Frame(id, 2, {0x01, 0xCF});
}

CanMessage KelmCANV2Frames::Led(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    return Frame(CanId(LED_ID), 8, {0x01, 0x30, 0x00, red, green, blue, 0x00, 0x00});
}

// ---- frames received ----

bool KelmCANV2Frames::FitsLength(const CanMessage& frame, unsigned length)
{
    // A frame longer than needed is accepted, but a length above MAX_LENGTH is refused, which
    // keeps the loop in DecodeExtendedError inside the data.
    return frame.GetLength() >= length && frame.GetLength() <= CanMessage::MAX_LENGTH;
}

std::optional<KelmCANV2Frames::AxisResponse> KelmCANV2Frames::DecodeAxisResponse(const CanMessage& frame,
                                                                                 double gearScale, double gearZero,
                                                                                 double currentScale,
                                                                                 double currentZero, bool oneByteCurrent)
{
    if (!FitsLength(frame, RESPONSE_LENGTH))
        return std::nullopt;
    const CanMessage::Data& data = frame.GetData();
    AxisResponse response;
    response.errorFlags = data[0];

    // The bytes are assembled unsigned and then read as signed: FF FF FF 9C is -100, which with
    // scale 100 and zero 50 gives position -1.5.
    const auto counts = static_cast<std::int32_t>((static_cast<std::uint32_t>(data[1]) << 24) |
                                                  (static_cast<std::uint32_t>(data[2]) << 16) |
                                                  (static_cast<std::uint32_t>(data[3]) << 8) | data[4]);
    // A zero scale or a non-finite quotient leaves the position as AxisResponse initialises it;
    // the other fields are still decoded.
    if (gearScale != 0.0) {
        const double position = (static_cast<double>(counts) - gearZero) / gearScale;
        if (std::isfinite(position))
            response.position = position;
    }

    // The top bit of byte 5 marks a one-byte current even when the caller did not ask for that
    // format: 80 2C reads 44, whereas 01 2C reads 300.
    response.oneByteCurrent = oneByteCurrent || (data[5] & 0x80) != 0;
    const unsigned raw = response.oneByteCurrent ? data[6] : Word(frame, 5);
    response.current = currentScale * static_cast<double>(raw) + currentZero;

    response.status = data[7];
    response.referenced = (data[7] & 0x80) != 0;
    response.aligned = (data[7] & 0x40) != 0;
    response.ready = (data[7] & 0x10) != 0;
    return response;
}

std::optional<KelmCANV2Frames::IOResponse> KelmCANV2Frames::DecodeIOResponse(const CanMessage& frame)
{
    if (!FitsLength(frame, RESPONSE_LENGTH))
        return std::nullopt;
    return IOResponse{frame.GetData()[0], frame.GetData()[7]};
}

std::optional<KelmCANV2Frames::MainBoardStatus> KelmCANV2Frames::DecodeMainBoard(const CanMessage& frame)
{
    if (!FitsLength(frame, MAIN_BOARD_LENGTH))
        return std::nullopt;
    const CanMessage::Data& data = frame.GetData();
    MainBoardStatus status;
    status.supplyMillivolts = 10 * static_cast<std::int32_t>(Word(frame, 2));
    // The raw value carries an offset: 3300 reads as 0 mA and smaller values come out negative.
    status.totalCurrentMilliamps = static_cast<std::int32_t>(Word(frame, 4)) - 3300;
    // Only the top bit of each byte counts, byte 6 as 1 and byte 7 as 2, giving 0 to 3.
    status.eStopBits = (data[6] >> 7) + 2 * (data[7] >> 7);
    return status;
}

std::optional<KelmCANV2Frames::Temperatures> KelmCANV2Frames::DecodeTemperatures(const CanMessage& frame, float scale,
                                                                                 float zero)
{
    if (!FitsLength(frame, TEMPERATURE_LENGTH) || frame.GetData()[0] != 0x12)
        return std::nullopt;
    Temperatures temperatures;
    temperatures.motor = scale * static_cast<float>(Word(frame, 4)) + zero;
    temperatures.board = scale * static_cast<float>(Word(frame, 6)) + zero;
    return temperatures;
}

bool KelmCANV2Frames::IsStartUp(const CanMessage& frame)
{
    const CanMessage::Data& data = frame.GetData();
    return FitsLength(frame, 4) && data[0] == 0x01 && data[1] == 0x02 && data[2] == 0x03 && data[3] == 0x04;
}

std::optional<KelmCANV2Frames::StartUp> KelmCANV2Frames::DecodeStartUp(const CanMessage& frame)
{
    if (!FitsLength(frame, START_UP_LENGTH))
        return std::nullopt;
    const CanMessage::Data& data = frame.GetData();
    return StartUp{data[5], data[6], data[7], data[6] * 256 + data[7]};
}

bool KelmCANV2Frames::IsEvent(const CanMessage& frame)
{
    return FitsLength(frame, 3) && frame.GetData()[0] == 0x07 && frame.GetData()[2] == 0x00;
}

std::optional<KelmCANV2Frames::Event> KelmCANV2Frames::DecodeEvent(const CanMessage& frame)
{
    if (!FitsLength(frame, EVENT_LENGTH))
        return std::nullopt;
    return Event{frame.GetData()[3], Word(frame, 4), Word(frame, 6)};
}

bool KelmCANV2Frames::IsExtendedError(const CanMessage& frame)
{
    return FitsLength(frame, 1) && frame.GetData()[0] == 0xE0;
}

std::optional<std::uint64_t> KelmCANV2Frames::DecodeExtendedError(const CanMessage& frame)
{
    if (!FitsLength(frame, EXTENDED_ERROR_LENGTH))
        return std::nullopt;
    std::uint64_t bytes = 0;
    // Lowest byte first, unlike Word: a frame starting E0 05 has 0x05E0 in its low 16 bits. Bytes
    // not received stay zero.
    for (unsigned i = 0; i < frame.GetLength(); ++i)
        bytes |= static_cast<std::uint64_t>(frame.GetData()[i]) << (8 * i);
    return bytes;
}

KelmCANV2Frames::ShutdownRequest KelmCANV2Frames::DecodeShutdown(const CanMessage& frame)
{
    const CanMessage::Data& data = frame.GetData();
    if (!FitsLength(frame, SHUTDOWN_LENGTH) || data[0] != 0x01 || data[2] != 0x71)
        return ShutdownRequest::None;
    if (data[1] == 0x0C)
        return ShutdownRequest::Stage1;
    if (data[1] == 0x29)
        return ShutdownRequest::Stage2;
    // Bytes 0 and 2 matched but the stage is unlisted, which the caller can tell apart from None,
    // an unrelated frame.
    return ShutdownRequest::Other;
}

bool KelmCANV2Frames::IsForeignCommand(const CanMessage& frame)
{
    if (!FitsLength(frame, 1))
        return false;
    const std::uint8_t command = frame.GetData()[0];
    // 0x14 also opens this class's own position and output set-points, so the bytes alone cannot
    // tell who sent the frame.
    return command == 0x14 || command == 0xBB || command == 0xFE;
}

} // namespace Velkor::Hardware
