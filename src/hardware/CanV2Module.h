#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "hardware/CanModule.h"

namespace Velkor::Hardware {

// Bus side of the modules of the KelmCANv2 protocol: what the protocol keeps
// per module besides its identifier. The words are written by the control
// cycle and read by other threads, so they are atomics.
class CanV2Module : public CanModule {
public:
    // Value of m_LastLowSupplyLog and m_LastResponseTicks before the first line or response.
    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();

    explicit CanV2Module(CanId id) : CanModule(id) {}
    ~CanV2Module() override;

    // Steady-clock ticks of the last low-supply log line of this module.
    std::atomic<std::int64_t> m_LastLowSupplyLog{NEVER};
    // Steady-clock ticks of the reception of the module's last well-formed
    // response (M+1); NEVER before the first.
    std::atomic<std::int64_t> m_LastResponseTicks{NEVER};
    // Byte 7 of the module's last fresh response.
    std::atomic<std::uint64_t> m_InputWord{0};
    // The module's digital outputs; the low byte is sent with each set-point.
    std::atomic<std::uint64_t> m_OutputWord{0};
    // The module's answers lie outside the link's identifiers and that was logged.
    std::atomic<bool> m_LookupErrorLogged{false};
};

} // namespace Velkor::Hardware
