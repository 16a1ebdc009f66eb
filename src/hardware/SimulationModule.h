#pragma once

#include "hardware/CanModule.h"

namespace Velkor::Hardware {

// Bus side of the modules of the simulated hardware.
class SimulationModule : public CanModule {
public:
    explicit SimulationModule(CanId id) : CanModule(id) {}
    ~SimulationModule() override;
};

} // namespace Velkor::Hardware
