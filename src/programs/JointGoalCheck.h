#pragma once

#include <array>

namespace Velkor::Programs {

class Command;

// Refuses a joint-space self-interpolation that could never arrive: a joint
// the robot has (robot slots below the command's robot joint count, external
// slots below 6 + its external joint count) whose maximum velocity is 0 (or
// not finite) while its goal lies 0.01 or more away from current throws
// std::invalid_argument "<who>: joint A<n> has no maximum velocity and cannot
// reach its goal" (E<n> for external slots). Allocates only when it throws.
void RequireMovableJoints(const char* who, const Command& command, const std::array<float, 9>& goal,
                          const std::array<float, 9>& current);

// Throws std::invalid_argument "<who>: the joint velocity must be greater
// than 0" unless the command's joint velocity percent is positive and finite.
void RequireJointVelocity(const char* who, const Command& command);

} // namespace Velkor::Programs
