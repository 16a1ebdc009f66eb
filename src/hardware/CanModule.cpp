/*
 * Anchors the class's virtual destructor, so derived modules delete correctly through CanModule.
 */
#include "hardware/CanModule.h"

namespace Velkor::Hardware {

CanModule::~CanModule() = default;

} // namespace Velkor::Hardware
