#pragma once

#include <cstdint>

namespace Velkor {

// Operation mode of the whole controller, held in StateSingleton::m_OperationMode.
enum class operationMode : std::int32_t {
    Normal = 0,      // normal operation
    SeriousFail = 1, // a fatal configuration or hardware fault; the cycle only disconnects the hardware
    CANBridge = 2,   // the active CRI client passes raw CAN frames
};

} // namespace Velkor
