#pragma once

#include <memory>
#include <string>
#include <vector>

#include "canopen/SDOparameter.h"
#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

// The SDO side of the CANopen master: the object table, upload requests and
// expedited downloads (one 8-byte frame each, to 0x600 + node ID; no wait
// for an answer, no retry), and the decoding of what the nodes send back.
class HardwareProtocolCANopenSDO {
public:
    HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> link, bool verbose);

    std::shared_ptr<CANInterface> canInterface;
    std::vector<SDOparameter> parameters; // the object table, fixed after construction
    std::string lastErrorClass;
    bool verbose;
};

} // namespace Velkor::Hardware
