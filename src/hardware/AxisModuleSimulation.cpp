/*
 * Holds the out-of-line destructor of the simulated axis, which has no further code.
 */
#include "hardware/AxisModuleSimulation.h"

namespace Velkor::Hardware {

AxisModuleSimulation::~AxisModuleSimulation() = default;

} // namespace Velkor::Hardware
