/*
 * Maps a jog motion type to its fixed text; an integer cast to no enumerator falls through to
 * "unknown".
 */
#include "master/MotionType.h"

namespace Velkor {

std::string MotionTypeToString(MotionType type)
{
    switch (type) {
    case ROBOT_JOINT:
        return "ROBOT-JOINT";
    case ROBOT_CART_BASE:
        return "ROBOT-CART-BASE";
    case ROBOT_CART_TOOL:
        return "ROBOT-CART-TOOL";
    case PLATFORM:
        return "PLATFORM";
    }
    return "unknown";
}

} // namespace Velkor
