/*
 * Keeps what path elements share: command indices, motion limits, the debug flag and a time test
 * built on the derived class's GetDuration. SetMotionParameter copies the limits by value, so the
 * caller's arrays need not outlive the call. The copied limits are what the derived elements plan
 * with.
 */
#include "path/PathElement.h"

#include <algorithm>
#include <stdexcept>

namespace Velkor::Programs {

PathElement::PathElement(int commandIndex_, int successorIndex_)
    : commandIndex(commandIndex_)
    , successorIndex(successorIndex_)
{
}

PathElement::~PathElement() = default;

bool PathElement::IsTimeInRange(float tMs) const
{
    // Half-open: a time equal to the duration is already outside, and an element of zero duration
    // contains no time at all.
    return tMs >= 0.0f && tMs < GetDuration();
}

void PathElement::SetDebugFlag(bool flag)
{
    debug = flag;
}

void PathElement::SetMotionParameter(const float* jointVelocities, const float* jointAccelerations,
                                     const float* jointAccIncs, float cartVelocity, float cartAcceleration,
                                     float cartAccIncrement, float oriVelocity, float oriAcceleration,
                                     float oriAccIncrement)
{
    // Checked before the first copy, so a rejected call leaves the limits as they were.
    if (jointVelocities == nullptr || jointAccelerations == nullptr || jointAccIncs == nullptr)
        throw std::invalid_argument("PathElement: joint limits missing");
    std::copy_n(jointVelocities, jointVel.size(), jointVel.begin());
    std::copy_n(jointAccelerations, jointAcc.size(), jointAcc.begin());
    std::copy_n(jointAccIncs, jointAccInc.size(), jointAccInc.begin());
    cartVel = cartVelocity;
    cartAcc = cartAcceleration;
    cartAccInc = cartAccIncrement;
    oriVel = oriVelocity;
    oriAcc = oriAcceleration;
    oriAccInc = oriAccIncrement;
}

float PathElement::signumLocal(float x)
{
    if (x > 0.0f)
        return 1.0f;
    if (x < 0.0f)
        return -1.0f;
    return 0.0f;
}

} // namespace Velkor::Programs
