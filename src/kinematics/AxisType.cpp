/*
 * Names an axis by joining its kind's letter to a one-based number; an unknown kind gives "?", so
 * its index 0 becomes "?1".
 */
#include "kinematics/AxisType.h"

namespace Velkor::Kinematic {

std::string AxisTypeToString(AxisType type)
{
    switch (type) {
    case AxisType::Robot: return "A";
    case AxisType::External: return "E";
    case AxisType::Tool: return "T";
    case AxisType::Platform: return "P";
    }
    return "?";
}

std::string AxisName(AxisType type, unsigned int index)
{
    return AxisTypeToString(type) + std::to_string(static_cast<unsigned long>(index) + 1);
}

} // namespace Velkor::Kinematic
