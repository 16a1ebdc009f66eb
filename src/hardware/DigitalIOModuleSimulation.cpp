/*
 * Defines the simulated module's destructor, overriding those of both bases.
 */
#include "hardware/DigitalIOModuleSimulation.h"

namespace Velkor::Hardware {

DigitalIOModuleSimulation::~DigitalIOModuleSimulation() = default;

} // namespace Velkor::Hardware
