#include "canopen/HardwareProtocolCANopenPDO.h"

#include <utility>

namespace Velkor::Hardware {

HardwareProtocolCANopenPDO::HardwareProtocolCANopenPDO(std::shared_ptr<CANInterface> link,
                                                       HardwareProtocolCANopenSDO* sdo, bool verbose)
    : canInterface(std::move(link)), sdo(sdo), verbose(verbose)
{
}

void HardwareProtocolCANopenPDO::ParsePDO(const std::shared_ptr<AxisModuleCanOpen>&, int, const CanMessage&)
{
}

void HardwareProtocolCANopenPDO::ParseDIOPDO(const std::shared_ptr<DigitalIOModuleCanOpen>&, int, const CanMessage&)
{
}

} // namespace Velkor::Hardware
