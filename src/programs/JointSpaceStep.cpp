/*
 * Moves up to nine joints towards a goal in joint space, one control cycle per call, so that they
 * arrive together. The two Require checks throw on a command that cannot do this and belong before
 * the motion, since the step itself reports no errors. No state is kept between calls: the
 * position and working values belong to the caller.
 */
#include "programs/JointSpaceStep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "foundation/FormatBounded.h"
#include "programs/Command.h"
#include "programs/Finite.h"

namespace Velkor::Programs {

namespace {

// Below this a joint counts as at its goal (the path planner's threshold).
constexpr float JOINT_AT_GOAL = 0.01f;

} // namespace

void RequireMovableJoints(const char* who, const Command& command, const std::array<float, 9>& goal,
                          const std::array<float, 9>& current)
{
    for (std::size_t j = 0; j < goal.size(); ++j) {
        // Slots 0 to 5 are robot joints and 6 to 8 external ones, so slot 0 is reported as A1 and
        // slot 6 as E1.
        const bool robotJoint = j < 6;
        const bool exists = robotJoint ? static_cast<int>(j) < command.m_NrRobotJoints
                                       : static_cast<int>(j) < 6 + command.m_NrExternalJoints;
        // The sign of a maximum velocity does not matter, hence fabs.
        if (!exists || IsPositiveFinite(std::fabs(command.m_JointMaxVelocities[j])))
            continue;
        if (std::fabs(goal[j] - current[j]) >= JOINT_AT_GOAL)
            throw std::invalid_argument(StringUtils::FormatBounded(
                128, "%s: joint %s%d has no maximum velocity and cannot reach its goal", who,
                robotJoint ? "A" : "E", static_cast<int>(robotJoint ? j + 1 : j - 5)));
    }
}

void RequireJointVelocity(const char* who, const Command& command)
{
    if (!IsPositiveFinite(command.m_VelocityPercent))
        throw std::invalid_argument(
            StringUtils::FormatBounded(96, "%s: the joint velocity must be greater than 0", who));
}

// Written as a negated less-than so that NaN counts as not at the goal.
bool JointsAtGoal(const std::array<float, 9>& goal, const std::array<float, 9>& current)
{
    for (std::size_t j = 0; j < goal.size(); ++j)
        if (!(std::fabs(goal[j] - current[j]) < JOINT_AT_GOAL))
            return false;
    return true;
}

bool JointSpaceStep(const Command& command, const std::array<float, 9>& goal, std::array<float, 9>& current,
                    int cycleMs, float overridePercent, float& stepFraction, std::array<float, 9>& times,
                    float& maxTime)
{
    // At 50 percent, a 10 ms cycle and full override this is 0.5 * 0.01 * 1 = 0.005 s.
    stepFraction = static_cast<float>((static_cast<double>(command.m_VelocityPercent) / 100.0) *
                                           (static_cast<double>(cycleMs) / 1000.0) *
                                           (static_cast<double>(overridePercent) / 100.0));
    maxTime = 0.0f;
    for (std::size_t j = 0; j < goal.size(); ++j) {
        const float v = command.m_JointMaxVelocities[j];
        times[j] = v != 0.0f && std::isfinite(v) ? (goal[j] - current[j]) / v : 0.0f;
        maxTime = std::max(maxTime, std::fabs(times[j]));
    }
    // The zero test also ends a motion with nothing left while the override is 0, and keeps the
    // division below from dividing by zero.
    if (stepFraction > maxTime || maxTime == 0.0f) {
        current = goal;
        return true;
    }
    // With a step of 0.005 s, a joint 10 away at 100 per second (0.1 s) moves 0.5, and one 2.5
    // away at 50 (0.05 s) moves 0.125: each a twentieth of its way.
    for (std::size_t j = 0; j < goal.size(); ++j)
        if (times[j] != 0.0f)
            current[j] += times[j] / maxTime * stepFraction * command.m_JointMaxVelocities[j];
    return false;
}

} // namespace Velkor::Programs
