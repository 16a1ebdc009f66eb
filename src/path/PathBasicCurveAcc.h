#pragma once

#include <array>
#include <string>

namespace Velkor::Programs {

// One jerk-limited acceleration phase from rest to a velocity: a ramp of the
// acceleration up (duration0), a constant-acceleration part (duration1) and a
// ramp down (duration0 again). Run backwards (mirrored) the same phase is the
// deceleration from velocityReached to rest.
//
// Units: times at the interface in ms, inside the equations in s; lengths in
// the component's units (mm, degrees, joint units), velocities per s,
// accelerations per s², accInc per s³.
//
// A plain value without locks. The owner writes velSetPoint, acc, accInc and
// maxLength, plans once with PrepareAcceleration (may allocate: log lines) and
// then only reads: GetValue and GetDurationInMs neither allocate nor throw.
class PathBasicCurveAcc {
public:
    static constexpr const char* ACC_INC_ZERO_TEXT = "PathBasicCurveAcc: accInc must not be 0!";

    bool debug = false;
    // The phase runs backwards: deceleration from velocityReached to rest.
    bool mirrored = false;
    float velSetPoint = 0.5f;
    float acc = 100.0f;
    float accInc = 300.0f;
    // Length available for the phase.
    float maxLength = 0.0f;
    float lengthReached = 0.0f;
    float velocityReached = 0.0f;
    // Acceleration of the constant-acceleration part.
    float accReached = 0.0f;
    float durationInMs = 0.0f;
    // End times (ms) of the ramp up, the constant-acceleration part and the ramp down.
    std::array<float, 3> phaseEndMs{};
    // Duration (s) of each ramp and of the constant-acceleration part.
    float duration0 = 0.0f;
    float duration1 = 0.0f;
    // Velocity and length at the end of the three sub-phases.
    float vel0 = 0.0f;
    float vel1 = 0.0f;
    float vel2 = 0.0f;
    float deltaV = 0.0f;
    float len0 = 0.0f;
    float len1 = 0.0f;
    float len2 = 0.0f;

    // Plans the phase from velSetPoint, acc, accInc and maxLength and returns
    // durationInMs. Throws std::invalid_argument for accInc 0 (the text above,
    // nothing logged), for a velocity or acc not above 0, a negative accInc or
    // maxLength, a limit that is not finite, or a duration that is not finite;
    // the phase is then left as it was.
    float PrepareAcceleration();
    // vel0..vel2, len0..len2 and velocityReached from duration0, duration1,
    // accReached and accInc.
    void ComputeAccValues();
    // Length covered at tMs (ms from the start of the phase).
    float GetValue(float tMs) const;
    float GetDurationInMs() const { return durationInMs; }
    // "From 0 to <lengthReached> with <velocityReached> units/s in <durationInMs> ms",
    // two significant digits.
    virtual std::string ToString() const;

private:
    void Plan();
};

} // namespace Velkor::Programs
