#pragma once

// The CiA 402 device state in a drive's status word (0x6041), for tests that
// judge what state a drive is in. The word's other bits (target reached, the
// mode's bit 12 such as "interpolation active", warnings, the maker's bits)
// change with the drive's work and with the moment the word is read, so a
// test compares the state bits only. Header-only; nothing blocks or allocates.

#include <cstdint>

namespace VelkorTest::Cia402 {

// The bits of the status word that name the state, and "operation enabled" in them.
constexpr std::uint16_t STATE_MASK = 0x006F;
constexpr std::uint16_t OPERATION_ENABLED = 0x0027;

// The state bits of a status word.
constexpr std::uint16_t State(std::uint32_t statusWord)
{
    return static_cast<std::uint16_t>(statusWord & STATE_MASK);
}

// Whether the status word reports "operation enabled", whatever its other bits say.
constexpr bool OperationEnabled(std::uint32_t statusWord)
{
    return State(statusWord) == OPERATION_ENABLED;
}

} // namespace VelkorTest::Cia402
