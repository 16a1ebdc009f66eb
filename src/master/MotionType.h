#pragma once

#include <string>

namespace Velkor {

// What the jog values move (Part of the robot master's jogging).
enum MotionType : int {
    ROBOT_JOINT = 0,     // each value jogs one joint, A1 to A6, E1 to E3
    ROBOT_CART_BASE = 1, // X, Y, Z, A, B, C in the active user frame
    ROBOT_CART_TOOL = 2, // X, Y, Z, A, B, C along the tool's axes
    PLATFORM = 3,        // the mobile platform; the cycle has no jog motion for it
};

// "ROBOT-JOINT", "ROBOT-CART-BASE", "ROBOT-CART-TOOL", "PLATFORM"; "unknown" for any other value.
std::string MotionTypeToString(MotionType type);

} // namespace Velkor
