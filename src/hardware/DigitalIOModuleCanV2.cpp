/*
 * Defines the destructor that ends both the bus and device sides.
 */
#include "hardware/DigitalIOModuleCanV2.h"

namespace Velkor::Hardware {

DigitalIOModuleCanV2::~DigitalIOModuleCanV2() = default;

} // namespace Velkor::Hardware
