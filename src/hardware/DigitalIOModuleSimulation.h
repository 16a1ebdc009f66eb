/*
 * Joins the simulated bus side and the device side in one object; the identifier goes to
 * SimulationModule alone.
 */
#pragma once

#include "hardware/DigitalIOModule.h"
#include "hardware/SimulationModule.h"

namespace Velkor::Hardware {

// A simulated digital I/O module.
class DigitalIOModuleSimulation : public SimulationModule, public DigitalIOModule {
public:
    explicit DigitalIOModuleSimulation(CanId id) : SimulationModule(id) {}
    ~DigitalIOModuleSimulation() override;
};

} // namespace Velkor::Hardware
