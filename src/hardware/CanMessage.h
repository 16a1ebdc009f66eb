#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "foundation/CanId.h"

namespace Velkor::Hardware {

// One classic CAN frame: identifier, 0 to 8 valid data bytes and the steady
// clock time at which it was received or sent. All eight data bytes are kept;
// bytes past the length are 0 unless SetData wrote them.
class CanMessage {
public:
    using Clock = std::chrono::steady_clock;
    using time_point = Clock::time_point;
    using Data = std::array<std::uint8_t, 8>;

    static constexpr unsigned MAX_LENGTH = 8;

    // Identifier -1, length 0, eight zero bytes, the clock's epoch.
    CanMessage() = default;
    // Copies the first `length` bytes; std::out_of_range "invalid CAN message
    // length" when length > 8.
    CanMessage(CanId id, unsigned length, const Data& data, time_point time);
    // The same from a pointer; the length is checked before a byte is read,
    // and a null pointer is refused (std::invalid_argument) unless length is 0.
    CanMessage(CanId id, unsigned length, const std::uint8_t* data, time_point time);

    CanId GetId() const { return m_Id; }
    unsigned GetLength() const { return m_Length; }
    const Data& GetData() const { return m_Data; }
    std::uint8_t GetByte(unsigned index) const { return m_Data.at(index); }
    time_point GetTime() const { return m_Time; }

    void SetId(CanId id) { m_Id = id; }
    void SetTime(time_point time) { m_Time = time; }
    // std::out_of_range "invalid CAN message length" for lengths outside 0..8.
    void SetLength(int length);
    // The same check; then sets all eight bytes and the length.
    void SetData(int length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                 std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7);

    // Steady clock now minus the frame's time.
    std::chrono::nanoseconds GetDurationSince() const;

    bool operator==(const CanMessage&) const = default;

private:
    CanId m_Id;
    unsigned m_Length = 0;
    Data m_Data{};
    time_point m_Time{};
};

} // namespace Velkor::Hardware
