#include "canopen/DigitalIOModuleCanOpen.h"

namespace Velkor::Hardware {

DigitalIOModuleCanOpen::DigitalIOModuleCanOpen(CanId nodeId) : CanOpenModule(nodeId)
{
    m_InputCount = 10;
    m_OutputCount = 10;
}

} // namespace Velkor::Hardware
