#include "hardware/AxisModuleCanV2.h"

namespace Velkor::Hardware {

AxisModuleCanV2::~AxisModuleCanV2() = default;

} // namespace Velkor::Hardware
