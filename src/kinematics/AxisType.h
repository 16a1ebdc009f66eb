#pragma once

#include <string>

namespace Velkor::Kinematic {

// Kind of a hardware axis; selects one axis list of the hardware protocol.
enum class AxisType : int {
    Robot = 0,
    External = 1,
    Tool = 2,
    Platform = 3,
};

// The letter that names an axis of this kind: "A", "E", "T" or "P"
// ("?" for a value outside the enumeration).
std::string AxisTypeToString(AxisType type);

// The axis name used in messages: the kind's letter followed by the 0-based
// index plus one, for example "E2" for external axis index 1.
std::string AxisName(AxisType type, unsigned int index);

} // namespace Velkor::Kinematic
