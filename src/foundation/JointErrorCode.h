#pragma once

#include <cstdint>

namespace Velkor::Hardware {

// Error bits of one joint or I/O module; 0 (JointErrorCode{}) means no error.
// Bits combine with the bitwise operators below; every value converts to its
// unsigned number.
enum JointErrorCode : std::uint32_t {
    Overtemp = 0x0001,        // over-temperature
    EStop = 0x0002,           // emergency stop or low supply
    MotorNotEnabled = 0x0004, // motor not enabled
    ComWatchdog = 0x0008,     // communication watchdog expired
    PositionLag = 0x0010,     // position lag too large
    Encoder = 0x0020,         // encoder error
    Overcurrent = 0x0040,     // over-current
    DriverError = 0x0080,     // driver error
    BusDead = 0x0100,         // bus dead
    ModuleDead = 0x0200,      // module dead (no answer, or no module in that slot)
    NotReady = 0x1000,        // no error reported, but the module is not ready
};

constexpr JointErrorCode operator|(JointErrorCode a, JointErrorCode b)
{
    return static_cast<JointErrorCode>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr JointErrorCode operator&(JointErrorCode a, JointErrorCode b)
{
    return static_cast<JointErrorCode>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

constexpr JointErrorCode operator^(JointErrorCode a, JointErrorCode b)
{
    return static_cast<JointErrorCode>(static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b));
}

constexpr JointErrorCode operator~(JointErrorCode a)
{
    return static_cast<JointErrorCode>(~static_cast<std::uint32_t>(a));
}

constexpr JointErrorCode& operator|=(JointErrorCode& a, JointErrorCode b)
{
    return a = a | b;
}

constexpr JointErrorCode& operator&=(JointErrorCode& a, JointErrorCode b)
{
    return a = a & b;
}

constexpr JointErrorCode& operator^=(JointErrorCode& a, JointErrorCode b)
{
    return a = a ^ b;
}

} // namespace Velkor::Hardware
