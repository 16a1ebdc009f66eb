#include "hardware/CanSocketBackend.h"

namespace Velkor::Hardware {

CanSocketBackend::~CanSocketBackend() = default;

} // namespace Velkor::Hardware
