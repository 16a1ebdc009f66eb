#pragma once

#include <memory>

#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

class HardwareProtocolCANopenSDO;

// The process-data side of the CANopen master: receive PDOs to the drives and
// I/O nodes, and the decoding of their transmit PDOs.
class HardwareProtocolCANopenPDO {
public:
    HardwareProtocolCANopenPDO(std::shared_ptr<CANInterface> link, HardwareProtocolCANopenSDO* sdo, bool verbose);

    std::shared_ptr<CANInterface> canInterface;
    HardwareProtocolCANopenSDO* sdo; // the protocol's SDO client, which outlives this codec
    bool verbose;
};

} // namespace Velkor::Hardware
