#pragma once

#include <string>

namespace Velkor::Programs {

// One constant-velocity phase of a profile: length covered at vel.
// Units as PathBasicCurveAcc. A plain value; GetValue neither allocates nor throws.
class PathBasicCurveConst {
public:
    bool debug = false;
    float vel = 0.5f;
    float length = 0.0f;
    float durationInMs = 0.0f;

    // durationInMs = length / vel × 1000, returned. A velocity not above 0 or
    // not finite, or a duration that is not finite, throws std::invalid_argument
    // and leaves the phase as it was.
    float PrepareAcceleration();
    // 0 up to time 0, vel·t in between, length from durationInMs on.
    float GetValue(float tMs) const;
    float GetDurationInMs() const { return durationInMs; }
    // "From 0 to <length> with <vel> units/s in <durationInMs> ms", two significant digits.
    virtual std::string ToString() const;
};

} // namespace Velkor::Programs
