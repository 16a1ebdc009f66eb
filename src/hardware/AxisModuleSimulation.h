/*
 * Joins the simulation module and the axis values in one object and adds no state of its own.
 */
#pragma once

#include "hardware/AxisModule.h"
#include "hardware/SimulationModule.h"

namespace Velkor::Hardware {

// A simulated motor module.
class AxisModuleSimulation : public SimulationModule, public AxisModule {
public:
    explicit AxisModuleSimulation(CanId id) : SimulationModule(id) {}
    ~AxisModuleSimulation() override;
};

} // namespace Velkor::Hardware
