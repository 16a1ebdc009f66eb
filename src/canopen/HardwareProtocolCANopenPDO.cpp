#include "canopen/HardwareProtocolCANopenPDO.h"

#include <utility>

namespace Velkor::Hardware {

HardwareProtocolCANopenPDO::HardwareProtocolCANopenPDO(std::shared_ptr<CANInterface> link,
                                                       HardwareProtocolCANopenSDO* sdo, bool verbose)
    : canInterface(std::move(link)), sdo(sdo), verbose(verbose)
{
}

} // namespace Velkor::Hardware
