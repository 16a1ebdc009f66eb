#pragma once

#include <memory>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/DigitalIOModuleCanOpen.h"
#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

class HardwareProtocolCANopenSDO;

// The process-data side of the CANopen master: receive PDOs to the drives and
// I/O nodes, and the decoding of their transmit PDOs.
class HardwareProtocolCANopenPDO {
public:
    HardwareProtocolCANopenPDO(std::shared_ptr<CANInterface> link, HardwareProtocolCANopenSDO* sdo, bool verbose);

    // Decoding of a drive's or an I/O node's transmit PDO (cobBase 0x180,
    // 0x280, 0x380 or 0x480); CAN receive thread.
    void ParsePDO(const std::shared_ptr<AxisModuleCanOpen>& drive, int cobBase, const CanMessage& frame);
    void ParseDIOPDO(const std::shared_ptr<DigitalIOModuleCanOpen>& node, int cobBase, const CanMessage& frame);

    std::shared_ptr<CANInterface> canInterface;
    HardwareProtocolCANopenSDO* sdo; // the protocol's SDO client, which outlives this codec
    bool verbose;
};

} // namespace Velkor::Hardware
