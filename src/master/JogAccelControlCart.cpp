/*
 * Limits how fast the cartesian jog speeds change by feeding each ramp's last output into its next
 * RampStep, so SetTargetVel has to run once per cycle of the length given to Init.
 */
#include "master/JogAccelControlCart.h"

#include <cmath>

#include "master/JogAccelControlJoint.h"

namespace Velkor {

void JogAccelControlCart::Init(bool isActive, int cycleMs, double accelerationRate, double fastDecelerationRate,
                               double oriAccelerationRate, double oriFastDecelerationRate)
{
    active = isActive;
    acceleration = accelerationRate;
    fastDeceleration = fastDecelerationRate;
    oriAcceleration = oriAccelerationRate;
    oriFastDeceleration = oriFastDecelerationRate;
    cycleTime = cycleMs / 1000.0;
}

void JogAccelControlCart::Reset()
{
    currentSpeed = 0.0;
    currentOriSpeed = 0.0;
}

void JogAccelControlCart::SetTargetVel(double targetSpeed, double targetOriSpeed, double* outSpeed,
                                       double* outOriSpeed)
{
    if (!active) {
        *outSpeed = targetSpeed;
        *outOriSpeed = targetOriSpeed;
        return;
    }
    // Absolute values keep opposite signs from cancelling. With the default rates and 1 ms, 10
    // mm/s falls to 9.5 when both targets are zero, but only to 9.9 while an orientation target
    // remains.
    const bool stopping = std::fabs(targetSpeed) + std::fabs(targetOriSpeed) == 0.0;
    currentSpeed = RampStep(currentSpeed, targetSpeed, stopping ? fastDeceleration : acceleration, cycleTime);
    currentOriSpeed =
        RampStep(currentOriSpeed, targetOriSpeed, stopping ? oriFastDeceleration : oriAcceleration, cycleTime);
    *outSpeed = currentSpeed;
    *outOriSpeed = currentOriSpeed;
}

} // namespace Velkor
