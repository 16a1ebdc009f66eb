#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "foundation/CanId.h"
#include "hardware/CanMessage.h"

namespace Velkor::Hardware {

// The wire format of the KelmCANv2 motor-module protocol (versions 2 and 3
// alike): every frame the controller sends, encoded from plain values, and
// every frame it reads, recognised and decoded. The protocol builds and reads
// frames only through these functions.
//
// A module with identifier M takes its commands on M and answers on M+1
// (cyclic response), M+2 (extended error information) and M+3
// (temperatures). Numbers of more than one byte are big-endian.
//
// All functions are pure: no state, no allocation, no logging, no exception;
// any thread. Frames to send carry the clock's epoch as time.
class KelmCANV2Frames {
public:
    using Nanoseconds = std::chrono::nanoseconds;
    using Microseconds = std::chrono::microseconds;

    // ---- identifiers ----
    static constexpr int LED_ID = 1;          // LED colour, sent
    static constexpr int MAIN_BOARD_ID = 6;   // main-board status, received
    static constexpr int SHUTDOWN_ID = 255;   // shutdown request, received
    static constexpr int RESPONSE_OFFSET = 1;        // M+1: cyclic response
    static constexpr int EXTENDED_ERROR_OFFSET = 2;  // M+2: extended error information
    static constexpr int TEMPERATURE_OFFSET = 3;     // M+3: temperatures

    // ---- frame counter: 0, 1, ..., 254, 0, ... ----
    static constexpr int COUNTER_MODULUS = 255;
    // The counter of the next cycle.
    static int NextCounter(int counter);

    // ---- freshness: a frame counts while its age is at most the limit ----
    static constexpr Nanoseconds RESPONSE_MAX_AGE{1'999'999'999}; // responses and main board
    static constexpr Nanoseconds SHUTDOWN_MAX_AGE{50'000'000};    // shutdown request
    static bool IsResponseFresh(Nanoseconds age);
    static bool IsShutdownFresh(Nanoseconds age);
    // Temperature frames count at any age.

    // ---- pauses that belong to the frames ----
    static constexpr Microseconds PING_PAUSE{5000};       // before each ping
    static constexpr Microseconds COMMAND_PAUSE{2000};    // after enable, disable, reset, start referencing
    static constexpr Microseconds ZERO_FIRST_PAUSE{500};  // after the first set-to-zero frame
    static constexpr Microseconds ZERO_SECOND_PAUSE{1000};// after the second
    static constexpr Microseconds ALIGN_PAUSE{10000};     // between the two align frames
    static constexpr Microseconds RESTART_PAUSE{10000};   // between the two restart frames
    // Busy wait after each set-point frame: trunc(gapMs x 1000) microseconds,
    // 0 for a gap of 0 or less (or not a number); at most 1 s.
    static unsigned GapMicros(float gapMs);

    // Axis number printed in event and start-up lines: the identifier with
    // its two lowest bits cleared, divided by 16 (0x21 gives 2).
    static int AxisNumber(CanId id);

    // ---- scaling of the set-points ----
    // Encoder counts trunc(gearScale x position + gearZero), saturated to the
    // signed 32-bit range; 0 for a result that is not a number.
    static std::int32_t PositionCounts(double gearScale, double gearZero, double position);
    // Velocity byte of the position set-point: 128 + 0.25 x commandedVelocity
    // truncated, 0 when negative or not finite, its low 8 bits sent.
    static std::uint8_t VelocityByte(double commandedVelocity);
    // Velocity of the velocity set-point: trunc(gearScale x commandedVelocity)
    // saturated to +-32767; 0 for a result that is not a number.
    static std::int16_t VelocityWord(double gearScale, double commandedVelocity);

    // ---- frames sent to module M ----
    // 14, velocity byte, position (4 bytes), counter, low byte of the output word.
    static CanMessage PositionSetPoint(CanId id, double gearScale, double gearZero, double position,
                                       double commandedVelocity, int counter, std::uint64_t outputWord);
    // 25, velocity (2 bytes), counter.
    static CanMessage VelocitySetPoint(CanId id, double gearScale, double commandedVelocity, int counter);
    // 16 00 00 counter: no torque value is transmitted.
    static CanMessage TorqueSetPoint(CanId id, int counter);
    // I/O module: 14 00 00 00 00 00 counter, low byte of the output word.
    static CanMessage OutputSetPoint(CanId id, int counter, std::uint64_t outputWord);
    static CanMessage Ping(CanId id);                   // 01 CC
    static CanMessage EnableMotor(CanId id);            // 01 09
    static CanMessage DisableMotor(CanId id);           // 01 0A
    static CanMessage ResetError(CanId id);             // 01 06
    static CanMessage StartReferencing(CanId id);       // 01 0B
    static CanMessage SetToZero(CanId id);              // 01 08 7D 00
    static CanMessage AlignMotor(CanId id);             // 01 0C 3C 96 64 32
    static CanMessage RestartMotorController(CanId id); // 01 CF
    // Identifier 1: 01 30 00 R G B 00 00.
    static CanMessage Led(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

    // ---- frames received ----
    //
    // Every decoder first checks the frame's length against its kind: at
    // least the bytes the kind is read from, at most 8. A frame that does not
    // fit is not decoded (none), and a recogniser answers false when a byte it
    // tests is missing: bytes past a frame's length are never read.
    static constexpr unsigned RESPONSE_LENGTH = 8;       // axis and I/O responses (M+1)
    static constexpr unsigned MAIN_BOARD_LENGTH = 8;     // identifier 6
    static constexpr unsigned TEMPERATURE_LENGTH = 8;    // M+3
    static constexpr unsigned START_UP_LENGTH = 8;
    static constexpr unsigned EVENT_LENGTH = 8;
    static constexpr unsigned EXTENDED_ERROR_LENGTH = 5; // bytes 0-4; 5-7 are only kept
    static constexpr unsigned SHUTDOWN_LENGTH = 3;       // identifier 255
    // Whether the frame carries at least `length` bytes and at most 8.
    static bool FitsLength(const CanMessage& frame, unsigned length);

    // Cyclic response of an axis module (M+1).
    struct AxisResponse {
        std::uint8_t errorFlags = 0;    // byte 0: the low eight bits of JointErrorCode
        std::optional<double> position; // joint units; none for gear scale 0 or a result that is not finite
        double current = 0.0;           // mA
        bool oneByteCurrent = false;    // the module reports its current in byte 6 alone (sticky)
        bool referenced = false;        // byte 7 bit 7
        bool aligned = false;           // byte 7 bit 6
        bool ready = false;             // byte 7 bit 4
        std::uint8_t status = 0;        // byte 7 as a whole (the module's input word)
    };
    // `oneByteCurrent` is the axis's flag so far: once set, or when byte 5
    // bit 7 is set, the current is byte 6 alone, else bytes 5-6.
    static std::optional<AxisResponse> DecodeAxisResponse(const CanMessage& frame, double gearScale,
                                                          double gearZero, double currentScale, double currentZero,
                                                          bool oneByteCurrent);

    // Cyclic response of an I/O module (M+1).
    struct IOResponse {
        std::uint8_t errorFlags = 0; // byte 0
        std::uint8_t inputs = 0;     // byte 7
    };
    static std::optional<IOResponse> DecodeIOResponse(const CanMessage& frame);

    // Main-board status (identifier 6).
    struct MainBoardStatus {
        std::int32_t supplyMillivolts = 0;     // 10 x bytes 2-3
        std::int32_t totalCurrentMilliamps = 0; // bytes 4-5 - 3300
        std::int32_t eStopBits = 0;            // byte 6 bit 7 + 2 x byte 7 bit 7; 3 means no emergency stop
    };
    static std::optional<MainBoardStatus> DecodeMainBoard(const CanMessage& frame);

    // Temperatures (M+3), degrees Celsius in single precision.
    struct Temperatures {
        float motor = 0.0f; // scale x bytes 4-5 + zero
        float board = 0.0f; // scale x bytes 6-7 + zero
    };
    // None unless byte 0 is 0x12 (and the length fits).
    static std::optional<Temperatures> DecodeTemperatures(const CanMessage& frame, float scale, float zero);

    // Start-up message, any identifier: bytes 0-3 = 01 02 03 04.
    struct StartUp {
        std::uint8_t hardwareType = 0; // byte 5
        std::uint8_t major = 0;        // byte 6
        std::uint8_t minor = 0;        // byte 7
        int version = 0;               // major x 256 + minor
    };
    static bool IsStartUp(const CanMessage& frame);
    static std::optional<StartUp> DecodeStartUp(const CanMessage& frame);

    // Event, any identifier: byte 0 = 07 and byte 2 = 00.
    struct Event {
        std::uint8_t code = 0;    // byte 3
        std::uint16_t first = 0;  // bytes 4-5
        std::uint16_t second = 0; // bytes 6-7
    };
    static bool IsEvent(const CanMessage& frame);
    static std::optional<Event> DecodeEvent(const CanMessage& frame);

    // Extended error information (M+2): byte 0 = E0.
    static bool IsExtendedError(const CanMessage& frame);
    // The frame's eight bytes, byte 0 lowest (bytes past its length are 0).
    static std::optional<std::uint64_t> DecodeExtendedError(const CanMessage& frame);

    // Shutdown request (identifier 255): byte 0 = 01 and byte 2 = 71; byte 1
    // 0C is stage 1, 29 stage 2, any other value a frame out of sequence; a
    // frame too short for these bytes is None.
    enum class ShutdownRequest { None, Stage1, Stage2, Other };
    static ShutdownRequest DecodeShutdown(const CanMessage& frame);

    // A command of another bus master: byte 0 = 14, BB or FE.
    static bool IsForeignCommand(const CanMessage& frame);
};

} // namespace Velkor::Hardware
