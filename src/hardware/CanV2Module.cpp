/*
 * Defines the destructor out of line; the atomics need no cleanup.
 */
#include "hardware/CanV2Module.h"

namespace Velkor::Hardware {

CanV2Module::~CanV2Module() = default;

} // namespace Velkor::Hardware
