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

// Whether every slot of current lies within 0.01 (degrees or mm) of goal.
bool JointsAtGoal(const std::array<float, 9>& goal, const std::array<float, 9>& current);

// One cycle of a joint-space motion to goal with the command's joint velocity
// percent and maximum velocities: the joint furthest from its goal (in time)
// moves velocity percent x its maximum x override per second, the others in
// proportion, so all arrive together. A joint without maximum velocity waits
// for the arrival. Arrived (the step reaches every joint, or nothing remains):
// current := goal, true. Else current advances, false. Fixed arithmetic, no
// allocation; control cycle. The working values are left in stepFraction (s:
// velocity percent x cycle x override of this cycle), times (s: remaining
// distance / joint maximum velocity) and maxTime (s: largest |times|).
bool JointSpaceStep(const Command& command, const std::array<float, 9>& goal, std::array<float, 9>& current,
                    int cycleMs, float overridePercent, float& stepFraction, std::array<float, 9>& times,
                    float& maxTime);

} // namespace Velkor::Programs
