#include "path/PathBasicCurveAcc.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "foundation/Log.h"
#include "path/PathProfileChecks.h"

namespace Velkor::Programs {

namespace {
constexpr const char* OWNER = "PathBasicCurveAcc";
// Step by which the constant-acceleration part is shortened until the phase fits (s).
constexpr float REDUCTION_STEP_S = 0.01f;
} // namespace

float PathBasicCurveAcc::PrepareAcceleration()
{
    if (accInc == 0.0f)
        throw std::invalid_argument(ACC_INC_ZERO_TEXT);
    PathProfileChecks::RequirePositive(OWNER, "velocity", velSetPoint);
    PathProfileChecks::RequirePositive(OWNER, "acc", acc);
    PathProfileChecks::RequireNotNegative(OWNER, "accInc", accInc);
    PathProfileChecks::RequireNotNegative(OWNER, "maxLength", maxLength);

    PathBasicCurveAcc planned = *this;
    planned.Plan();
    PathProfileChecks::RequireFiniteDuration(OWNER, planned.durationInMs);
    *this = planned;
    if (debug)
        Log::addInfo("PathBasicCurveAcc: planned " + ToString());
    return durationInMs;
}

void PathBasicCurveAcc::Plan()
{
    const float j = accInc;
    velocityReached = velSetPoint;
    accReached = acc;
    duration0 = acc / j;
    vel0 = 0.5f * j * duration0 * duration0;

    // Too slow for the full acceleration: the ramps meet.
    if (velSetPoint < 2.0f * vel0) {
        duration0 = std::sqrt(velSetPoint / j);
        accReached = j * duration0;
        vel0 = velSetPoint / 2.0f;
    }

    deltaV = velocityReached - 2.0f * vel0;
    duration1 = deltaV / accReached;
    ComputeAccValues();

    if (j * duration0 * duration0 * duration0 > maxLength) {
        // Too short even for the two ramps: shorter ramps, no constant part.
        duration0 = static_cast<float>(std::pow(static_cast<double>(maxLength) / j, 1.0 / 3.0));
        duration1 = 0.0f;
        accReached = j * duration0;
        ComputeAccValues();
    } else if (len2 > maxLength) {
        // Too short for the constant-acceleration part: the larger root of
        // ½·acc·T2² + vel0·T2 = maxLength − j·T1³, then 10 ms steps down until it fits.
        const double rampLength = static_cast<double>(j * duration0 * duration0 * duration0);
        const double discriminant = static_cast<double>(vel0) * vel0 + 2.0 * acc * (maxLength - rampLength);
        duration1 = static_cast<float>((std::sqrt(discriminant) - vel0) / acc);
        if (duration1 <= REDUCTION_STEP_S)
            Log::instance()->addInternal(Logging::ERROR,
                                         "PathBasicCurveAcc::PrepareAcceleration : duration1Acc = %f <= 0.01f",
                                         duration1);
        while (duration1 > REDUCTION_STEP_S) {
            const float shorter = duration1 - REDUCTION_STEP_S;
            if (!(shorter < duration1))
                break; // too long to shorten in 10 ms steps; the ramps alone below
            duration1 = shorter;
            accReached = j * duration0;
            ComputeAccValues();
            if (len2 <= maxLength)
                break;
        }
        if (len2 > maxLength) {
            // The steps ran out before the phase fitted: the two ramps alone,
            // which fit (tested above), rather than a phase longer than its room.
            duration1 = 0.0f;
            accReached = j * duration0;
            ComputeAccValues();
        }
    }

    lengthReached = len2;
    phaseEndMs = {duration0 * 1000.0f, (duration0 + duration1) * 1000.0f, (2.0f * duration0 + duration1) * 1000.0f};
    durationInMs = (2.0f * duration0 + duration1) * 1000.0f;
}

void PathBasicCurveAcc::ComputeAccValues()
{
    const float j = accInc;
    const float a = accReached;
    const float t1 = duration0;
    const float t2 = duration1;
    const float rampCube = j * t1 * t1 * t1 / 6.0f;
    vel0 = 0.5f * j * t1 * t1;
    vel1 = vel0 + a * t2;
    vel2 = vel1 + a * t1 - vel0;
    velocityReached = vel2;
    len0 = rampCube;
    len1 = len0 + vel0 * t2 + 0.5f * a * t2 * t2;
    len2 = len1 + vel1 * t1 + 0.5f * a * t1 * t1 - rampCube;
}

float PathBasicCurveAcc::GetValue(float tMs) const
{
    const float t = mirrored ? durationInMs - tMs : tMs;
    const float j = accInc;
    const float a = accReached;
    float p;
    if (t >= phaseEndMs[2]) {
        p = lengthReached;
    } else if (t > phaseEndMs[1]) {
        const float tau = (t - phaseEndMs[1]) / 1000.0f;
        p = len1 + vel1 * tau + 0.5f * a * tau * tau - j * tau * tau * tau / 6.0f;
    } else if (t > phaseEndMs[0]) {
        const float tau = (t - phaseEndMs[0]) / 1000.0f;
        p = len0 + vel0 * tau + 0.5f * a * tau * tau;
    } else {
        const float tau = t / 1000.0f;
        p = j * tau * tau * tau / 6.0f;
    }
    return mirrored ? lengthReached - p : p;
}

std::string PathBasicCurveAcc::ToString() const
{
    std::ostringstream text;
    text << std::setprecision(2) << "From 0 to " << lengthReached << " with " << velocityReached << " units/s in "
         << durationInMs << " ms";
    return text.str();
}

} // namespace Velkor::Programs
