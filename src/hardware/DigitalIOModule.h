#pragma once

#include <atomic>
#include <cstdint>

#include "hardware/HardwareModule.h"

namespace Velkor::Hardware {

// Device side of one digital I/O module: where its inputs and outputs lie
// among the controller's 64 digital inputs and 64 digital outputs.
class DigitalIOModule : public HardwareModule {
public:
    DigitalIOModule() = default;

    std::atomic<std::int32_t> m_FirstInput{0};
    std::atomic<std::int32_t> m_FirstOutput{0};
    std::atomic<std::int32_t> m_InputCount{7};
    std::atomic<std::int32_t> m_OutputCount{7};
};

} // namespace Velkor::Hardware
