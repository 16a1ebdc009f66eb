#pragma once

namespace Velkor {

// The dead zone of the front-panel display's jog axes, the robot
// configuration's "JogBias": a stick byte b gives the deflection b - 128
// (-128..127), and deflections within the dead zone give no motion. A bias
// outside 0..128 has no meaning for those bytes (a negative one moves the
// robot with the stick at rest) and is refused.
inline constexpr int MIN_JOG_BIAS = 0;
inline constexpr int MAX_JOG_BIAS = 128;

} // namespace Velkor
