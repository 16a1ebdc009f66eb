/*
 * Moves each joint's stored velocity one RampStep per call toward its target, so the slope is
 * right only when SetTargetVel runs once per cycle time.
 */
#include "master/JogAccelControlJoint.h"

#include <cmath>

namespace Velkor {

double RampStep(double value, double target, double rate, double cycleTime)
{
    // Equal values match neither branch and stay. At rate 45 and 10 ms a step is 0.45, so 0.3
    // toward 0.5 reaches 0.75 and is cut back to 0.5.
    if (value < target) {
        value += rate * cycleTime;
        if (value > target)
            value = target;
    } else if (value > target) {
        value -= rate * cycleTime;
        if (value < target)
            value = target;
    }
    return value;
}

JogAccelControlJoint::JogAccelControlJoint()
{
    acceleration.fill(45.0);
    fastDeceleration.fill(180.0);
}

void JogAccelControlJoint::Init(bool isActive, int cycleMs, const float* accelerations,
                                const float* fastDecelerations)
{
    active = isActive;
    for (int j = 0; j < JOINTS; ++j) {
        acceleration[j] = accelerations[j];
        fastDeceleration[j] = fastDecelerations[j];
    }
    cycleTime = cycleMs / 1000.0;
}

void JogAccelControlJoint::Reset() { currentVelocity.fill(0.0); }

void JogAccelControlJoint::SetTargetVel(const double* target, double* out)
{
    if (!active) {
        for (int j = 0; j < JOINTS; ++j)
            out[j] = target[j];
        return;
    }
    // The sum is complete before the first output is written, so target and out can share an
    // array. One moving joint keeps the others on their acceleration rates.
    double sum = 0.0;
    for (int j = 0; j < JOINTS; ++j)
        sum += std::fabs(target[j]);
    const bool stopping = sum == 0.0;
    for (int j = 0; j < JOINTS; ++j) {
        const double rate = stopping ? fastDeceleration[j] : acceleration[j];
        currentVelocity[j] = RampStep(currentVelocity[j], target[j], rate, cycleTime);
        out[j] = currentVelocity[j];
    }
}

} // namespace Velkor
