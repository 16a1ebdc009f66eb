#pragma once

#include <string>

#include "path/PathBasicCurveAcc.h"
#include "path/PathBasicCurveConst.h"

namespace Velkor::Programs {

// The jerk-limited motion profile of one component of a path element (the
// tool's travel, its orientation angle, an external axis or a joint): the
// distance covered, from 0 to length, as a function of time. Acceleration
// phase, constant phase and deceleration phase; the profile starts and ends
// either at rest or at the full set-point velocity.
//
// Units: times in ms; lengths in the component's units, velocities per s,
// acc per s², accInc per s³.
//
// A plain value without locks. The owning element writes vel, velStart,
// velEnd, acc, accInc and length, plans once with PrepareAcceleration (may
// allocate and log) and then reads velReached and GetValue; GetValue and
// GetDurationInMs neither allocate nor throw.
class PathBasicCurve {
public:
    bool debug = false;
    float vel = 0.5f;
    // 0 or vel.
    float velStart = 0.0f;
    // 0 or vel.
    float velEnd = 0.0f;
    // Velocity of the constant phase after planning.
    float velReached = 0.0f;
    float acc = 100.0f;
    float accInc = 300.0f;
    float length = 0.0f;
    PathBasicCurveAcc accCurve;
    PathBasicCurveConst constCurve;
    // Planned mirrored (running down to rest).
    PathBasicCurveAcc decCurve;

    // Plans the phases that the start and end velocities call for; returns 0.
    // A length below 0.01 plans nothing (the old durations stay). Start or end
    // velocities other than 0 or vel: INFO line and std::runtime_error
    // "PathBasicCurve: not planned motion type!". Limits that give no usable
    // profile throw std::invalid_argument: accInc 0 where a ramp is planned
    // ("PathBasicCurveAcc: accInc must not be 0!", first), a negative or
    // non-finite length, a velocity not above 0 and, where a ramp is planned,
    // acc not above 0, a negative accInc or a limit that is not finite, or a
    // duration that is not finite. A refused plan changes nothing.
    float PrepareAcceleration();
    // Length covered at tMs: 0 before time 0, length from the total duration on.
    float GetValue(float tMs) const;
    // Sum of the three phase durations (ms).
    float GetDurationInMs() const;
    // Sets debug of the profile and of its three phases.
    void SetDebugFlag(bool flag);
    // "PathBasicCurve from 0 to <length> with <velReached> units/s in <duration> ms", two decimals.
    virtual std::string ToString() const;
};

} // namespace Velkor::Programs
