#pragma once

// The control words (0x6040) the master writes to CiA 402 drives, in one place.
namespace Velkor::Hardware::CiA402 {

constexpr unsigned DISABLE_VOLTAGE = 0x0000;
constexpr unsigned QUICK_STOP = 0x0002;
constexpr unsigned SHUTDOWN = 0x0006;
// Also "disable operation" out of operation enabled.
constexpr unsigned SWITCH_ON = 0x0007;
constexpr unsigned QUICK_STOP_RESET = 0x000B;
constexpr unsigned ENABLE_OPERATION = 0x000F;
constexpr unsigned FAULT_RESET = 0x0080;
// Control-word bits of a command that enables operation (switch on, enable
// voltage, quick stop off, enable operation) and the mask they are read with.
constexpr unsigned ENABLE_COMMAND = 0x000F;
constexpr unsigned ENABLE_COMMAND_MASK = 0x008F;
// Single bits: enable operation, a new set-point (profile position), halt.
constexpr unsigned ENABLE_OPERATION_BIT = 0x0008;
constexpr unsigned NEW_SET_POINT = 0x0010;
constexpr unsigned HALT = 0x0100;

} // namespace Velkor::Hardware::CiA402
