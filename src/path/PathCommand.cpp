/*
 * Gives motion commands a default answer of no circle, as an empty pointer.
 */
#include "path/PathCommand.h"

namespace Velkor::Programs {

std::shared_ptr<CircleParameters> PathCommand::GetCircle() const { return {}; }

} // namespace Velkor::Programs
