#pragma once

#include <string>

namespace Velkor {

// What a digital output does when the robot is reset or an error occurs.
enum class DOutTargetState {
    True = 0,     // set high
    False = 1,    // set low
    NoChange = 2, // left as it is
};

// The unsigned form of the CRI server: True 1, False 0, NoChange 2.
unsigned int DOutTargetStateToUInt(DOutTargetState state);
// Looks only at the lowest two bits: 0 False, 1 True, 2 and 3 NoChange.
DOutTargetState DOutTargetStateFromUInt(unsigned int value);
// "True", "False" or "NoChange".
std::string DOutTargetStateToString(DOutTargetState state);
// "true" gives True and "false" False in any letter case; every other text
// (also "NoChange" and the empty text) gives NoChange.
DOutTargetState DOutTargetStateFromString(const std::string& text);

} // namespace Velkor
