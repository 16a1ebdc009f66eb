#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace Velkor::Hardware {

// One series of unknown module events from one CAN identifier: what opened
// it and how many frames it has had. Kept by the KelmCANv2 protocol on its
// CAN receive thread.
struct LastUnknownErrorData {
    std::uint8_t m_Code = 0;                          // event code of the series
    std::int16_t m_FirstValue = 0;                    // first value of the frame that opened it
    std::int16_t m_SecondValue = 0;                   // second value of that frame
    // Reception time of that frame; none while no event came from this identifier.
    std::optional<std::chrono::steady_clock::time_point> m_Time;
    std::uint32_t m_Count = 1;                        // frames of the series so far
};

} // namespace Velkor::Hardware
