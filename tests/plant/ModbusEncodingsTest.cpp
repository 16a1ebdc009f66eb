// The value encodings of the register map.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plant/ModbusServer.h"

using Velkor::Modbus::ModbusServer;
using Velkor::Programs::IPO;

namespace {

// Checks ModbusServer's static conversions between 16-bit registers and C++ values; no server,
// master or register table is involved. Texts, enumerations and scaled numbers each run through
// small tables of input and expected result, with the edge cases beside the ordinary ones. Where a
// conversion exists in both directions, both are checked, since what a PLC reads back depends on
// the pair. The tests share no state and can run in any order.
TEST(ModbusEncodings, TextsPackTwoCharactersPerRegisterFirstInTheLowByte)
{
    struct Packing {
        std::string text;
        unsigned count;
        std::vector<std::uint16_t> registers;
    };
    // 'A' is 0x41 and goes into the low byte, 'B' is 0x42 and goes into the high one, hence
    // 0x4241. Registers behind a short text must be written as 0, otherwise the 0xEEEE filling
    // would show up in the comparison.
    const std::vector<Packing> packings = {
        {"AB", 2, {0x4241, 0x0000}},
        {"ABC", 1, {0x4241}}, // cut, no terminating zero
        {"", 2, {0x0000, 0x0000}},
        {"ABC", 2, {0x4241, 0x0043}},
    };
    for (const Packing& packing : packings) {
        // One register more than asked for: it must stay untouched.
        std::vector<std::uint16_t> registers(packing.count + 1, 0xEEEE);
        ModbusServer::StringToRegisters(packing.text, registers.data(), packing.count);
        EXPECT_EQ(std::vector<std::uint16_t>(registers.begin(), registers.end() - 1), packing.registers)
            << packing.text;
        EXPECT_EQ(registers.back(), 0xEEEE) << packing.text;
    }

    struct Unpacking {
        std::vector<std::uint16_t> registers;
        std::string text;
    };
    const std::vector<Unpacking> unpackings = {
        {{0x4241, 0x0043}, "ABC"},
        {{0x4241, 0x4300}, "AB"}, // the zero low byte ends the text
        {{0x0141}, ""},           // 0x01 is not printable: nothing at all
        {{0x4241, 0x4443}, "ABCD"},
        {{0x8041}, ""}, // neither is a byte above 0x7E
        {{0x0000, 0x4241}, ""},
    };
    for (const Unpacking& unpacking : unpackings)
        EXPECT_EQ(ModbusServer::StringFromRegisters(unpacking.registers.data(),
                                                    static_cast<std::uint16_t>(unpacking.registers.size())),
                  unpacking.text);

    // The characters '!' (0x21) to '`' (0x60) are all printable and fill 32 registers exactly, two
    // in each. No terminating zero fits, so the way back has to stop at the register count.
    std::string name;
    for (int i = 0; i < 64; ++i)
        name.push_back(static_cast<char>('!' + i));
    std::vector<std::uint16_t> registers(32);
    ModbusServer::StringToRegisters(name, registers.data(), 32);
    EXPECT_EQ(ModbusServer::StringFromRegisters(registers.data(), 32), name);
}

TEST(ModbusEncodings, EnumerationsMapByTheirTables)
{
    // An unknown number such as 7 becomes STOPPED, so a bad write can never start a program. The
    // way back has no such default: a state outside the enumeration gives 65535.
    EXPECT_EQ(ModbusServer::ToRunState(0), IPO::STOPPED);
    EXPECT_EQ(ModbusServer::ToRunState(7), IPO::STOPPED);
    EXPECT_EQ(ModbusServer::ToRunState(1), IPO::RUNNING);
    EXPECT_EQ(ModbusServer::ToRunState(2), IPO::PAUSED);
    EXPECT_EQ(ModbusServer::FromRunState(IPO::PAUSED), 2);
    EXPECT_EQ(ModbusServer::FromRunState(IPO::STOPPED), 0);
    EXPECT_EQ(ModbusServer::FromRunState(IPO::RUNNING), 1);
    EXPECT_EQ(ModbusServer::FromRunState(static_cast<IPO::RunState>(5)), 65535);

    // Both 0 and 4 stand for joint motion, so 4 does not survive a round trip: it reads back as 0.
    EXPECT_EQ(ModbusServer::ToMotionType(4), Velkor::ROBOT_JOINT);
    EXPECT_EQ(ModbusServer::ToMotionType(3), Velkor::PLATFORM);
    EXPECT_EQ(ModbusServer::FromMotionType(Velkor::ROBOT_CART_TOOL), 2);
    EXPECT_EQ(ModbusServer::FromMotionType(static_cast<Velkor::MotionType>(-1)), 0xFFFF);

    EXPECT_EQ(ModbusServer::ToReplayMode(2), IPO::STEP);
    EXPECT_EQ(ModbusServer::ToReplayMode(4), IPO::SINGLE);
    EXPECT_EQ(ModbusServer::FromReplayMode(IPO::FAST), 3);
    EXPECT_EQ(ModbusServer::FromReplayMode(static_cast<IPO::ReplayMode>(9)), 0xFFFF);
    EXPECT_EQ(ModbusServer::ReplayModeToString(IPO::REPEAT), "REPEAT");
    EXPECT_EQ(ModbusServer::ReplayModeToString(static_cast<IPO::ReplayMode>(7)), "INVALID");

    // Left is the enumerator's number, right the register value; the order differs, so a cast
    // would not do. Numbers outside the enumeration, here 11 and -1, share 100 with reason 8.
    const std::vector<std::pair<int, std::uint16_t>> stopReasons = {
        {0, 6}, {1, 0}, {2, 1}, {3, 7}, {4, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 100}, {9, 101}, {10, 102}, {11, 100},
        {-1, 100}};
    for (const auto& [reason, value] : stopReasons)
        EXPECT_EQ(ModbusServer::FromIPOStopReason(static_cast<IPO::StopReason>(reason)), value) << reason;

    EXPECT_EQ(ModbusServer::FromKinematicState(Velkor::Kinematic::OutOfReach), 22);
    // 70000 does not fit into 16 bits. Plain truncation would give 4464, which looks like a real
    // state, so the range has to be checked first.
    EXPECT_EQ(ModbusServer::FromKinematicState(static_cast<Velkor::Kinematic::KinematicState>(70000)), 0xFFFF);
    EXPECT_EQ(ModbusServer::FromOperationMode(Velkor::operationMode::CANBridge), 2);
    EXPECT_EQ(ModbusServer::FromOperationMode(static_cast<Velkor::operationMode>(3)), 0xFFFF);
}

TEST(ModbusEncodings, ScaledValuesTruncateSaturateAndSplitLowWordFirst)
{
    std::uint16_t registers[2] = {};
    // -12.34 times 100 is -1234, or 0xFFFFFB2E in two's complement: low word 0xFB2E first, then
    // 0xFFFF.
    ModbusServer::Int32ToRegisters(ModbusServer::ScaleToInt32(-12.34, 100), registers);
    EXPECT_EQ(registers[0], 0xFB2E);
    EXPECT_EQ(registers[1], 0xFFFF);

    constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
    constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
    // Truncation goes towards zero: 1234.9 becomes 1234 and -0.9 becomes 0, not -1. Limits and NaN
    // must be handled before the cast, because converting a double that does not fit into an
    // integer is undefined behaviour in C++.
    const std::vector<std::pair<double, std::int32_t>> cases = {
        {12.349, 1234}, {-0.009, 0}, {3e9, MAX}, {-3e9, MIN}, {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), MAX}, {-std::numeric_limits<double>::infinity(), MIN}};
    for (const auto& [value, scaled] : cases)
        EXPECT_EQ(ModbusServer::ScaleToInt32(value, 100), scaled) << value;
    ModbusServer::Int32ToRegisters(0x12345678, registers);
    EXPECT_EQ(registers[0], 0x5678);
    EXPECT_EQ(registers[1], 0x1234);
    EXPECT_EQ(ModbusServer::Int32FromRegisters(registers), 0x12345678);
    const std::uint16_t negative[2] = {0xFB2E, 0xFFFF};
    EXPECT_EQ(ModbusServer::Int32FromRegisters(negative), -1234);
}

} // namespace
