#pragma once

#include <string>

namespace Velkor {

// What a digital output does when the robot is reset or an error occurs.
enum class DOutTargetState {
    True = 0,     // set high
    False = 1,    // set low
    NoChange = 2, // left as it is
};

// "True", "False" or "NoChange".
std::string DOutTargetStateToString(DOutTargetState state);
// "true" gives True and "false" False in any letter case; every other text
// (also "NoChange" and the empty text) gives NoChange.
DOutTargetState DOutTargetStateFromString(const std::string& text);

} // namespace Velkor
