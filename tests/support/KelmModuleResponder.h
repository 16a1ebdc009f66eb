#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/FakeCanInterface.h"

namespace VelkorTest {

// Plays the KelmCANv2 modules and the main board on a FakeCanInterface: each
// call injects one frame as the link's receive path would, by default
// stamped now (a link counts frames only from its last Connect on, so
// back-dated frames must lie after it). Header-only.
class KelmModuleResponder {
public:
    using Clock = std::chrono::steady_clock;
    using CanId = Velkor::Hardware::CanId;

    explicit KelmModuleResponder(FakeCanInterface& link) : m_Link(link) {}

    // Cyclic response of an axis module on M+1: error flags, position in
    // encoder counts, current bytes 5-6, status byte.
    void Axis(int module, std::uint8_t error, std::int32_t counts, std::uint16_t current, std::uint8_t status,
              Clock::time_point time = Clock::now())
    {
        const auto c = static_cast<std::uint32_t>(counts);
        m_Link.Receive(CanId(module + 1),
                       {error, Byte(c >> 24), Byte(c >> 16), Byte(c >> 8), Byte(c), Byte(current >> 8), Byte(current),
                        status},
                       time);
    }

    // A response without error bits, at position 0, ready and referenced, for each module.
    void AllFine(const std::vector<int>& modules, Clock::time_point time = Clock::now())
    {
        for (const int module : modules)
            Axis(module, 0, 0, 0, 0xD0, time);
    }

    // Cyclic response of an I/O module on M+1.
    void IO(int module, std::uint8_t error, std::uint8_t inputs, Clock::time_point time = Clock::now())
    {
        m_Link.Receive(CanId(module + 1), {error, 0, 0, 0, 0, 0, 0, inputs}, time);
    }

    // Extended error information on M+2 with bytes 1-4.
    void ExtendedError(int module, std::uint8_t motor, std::uint8_t adc, std::uint8_t encoder, std::uint8_t control)
    {
        m_Link.Receive(CanId(module + 2), {0xE0, motor, adc, encoder, control, 0, 0, 0});
    }

    // Temperatures on M+3 (raw values; byte 0 other than 0x12 makes the frame invalid).
    void Temperatures(int module, std::uint16_t motor, std::uint16_t board, std::uint8_t first = 0x12,
                      Clock::time_point time = Clock::now())
    {
        m_Link.Receive(CanId(module + 3), {first, 0, 0, 0, Byte(motor >> 8), Byte(motor), Byte(board >> 8), Byte(board)},
                       time);
    }

    // Main-board status on identifier 6: supply in 10 mV, current raw, the two emergency-stop bytes.
    void MainBoard(std::uint16_t supply, std::uint16_t current, std::uint8_t estop6, std::uint8_t estop7,
                   Clock::time_point time = Clock::now())
    {
        m_Link.Receive(CanId(6), {0, 0, Byte(supply >> 8), Byte(supply), Byte(current >> 8), Byte(current), estop6, estop7},
                       time);
    }

    // Shutdown request on identifier 255: 01 <stage> 71 (0x0C stage 1, 0x29 stage 2).
    void Shutdown(std::uint8_t stage, Clock::time_point time = Clock::now())
    {
        m_Link.Receive(CanId(255), {0x01, stage, 0x71, 0, 0, 0, 0, 0}, time);
    }

    void StartUp(int id, std::uint8_t type, std::uint8_t major, std::uint8_t minor)
    {
        m_Link.Receive(CanId(id), {0x01, 0x02, 0x03, 0x04, 0x00, type, major, minor});
    }

    void Event(int id, std::uint8_t code, std::uint16_t first, std::uint16_t second,
               Clock::time_point time = Clock::now())
    {
        m_Link.Receive(CanId(id), {0x07, 0x00, 0x00, code, Byte(first >> 8), Byte(first), Byte(second >> 8), Byte(second)},
                       time);
    }

private:
    static std::uint8_t Byte(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFFu); }

    FakeCanInterface& m_Link;
};

} // namespace VelkorTest
