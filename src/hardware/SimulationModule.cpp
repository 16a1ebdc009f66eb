/*
 * Gives the defaulted virtual destructor its single out-of-line definition.
 */
#include "hardware/SimulationModule.h"

namespace Velkor::Hardware {

SimulationModule::~SimulationModule() = default;

} // namespace Velkor::Hardware
