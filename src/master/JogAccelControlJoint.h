#pragma once

#include <array>

namespace Velkor {

// The per-joint jog ramp: brings each of the nine joint velocities toward its
// target at the acceleration rate, and at the fast-deceleration rate when
// every target is zero, without overshooting. Inactive, it passes the targets
// through. Used by the control cycle only; no lock, no allocation.
class JogAccelControlJoint {
public:
    static constexpr int JOINTS = 9;

    JogAccelControlJoint();

    // Flag, nine accelerations and nine fast decelerations (units/s²), the
    // cycle time in ms.
    void Init(bool active, int cycleMs, const float* acceleration, const float* fastDeceleration);
    // The nine current velocities become 0.
    void Reset();
    // Nine target velocities in, nine ramped velocities out (may be the same array).
    void SetTargetVel(const double* target, double* out);

    bool active = false;
    std::array<double, JOINTS> acceleration;
    std::array<double, JOINTS> fastDeceleration;
    std::array<double, JOINTS> currentVelocity{};
    double cycleTime = 0.001; // s
};

// One ramp step of value toward target by rate × cycle time, never past it.
double RampStep(double value, double target, double rate, double cycleTime);

} // namespace Velkor
