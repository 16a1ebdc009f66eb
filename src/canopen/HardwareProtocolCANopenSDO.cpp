#include "canopen/HardwareProtocolCANopenSDO.h"

#include <utility>

namespace Velkor::Hardware {

HardwareProtocolCANopenSDO::HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> link, bool verbose)
    : canInterface(std::move(link)), verbose(verbose)
{
}

} // namespace Velkor::Hardware
