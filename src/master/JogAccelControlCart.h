#pragma once

namespace Velkor {

// The cartesian jog ramp: one ramp for the translation speed (mm/s) and one
// for the orientation speed (deg/s), at the acceleration rates, or at the
// fast-deceleration rates when both targets are zero. Inactive, it passes the
// targets through. Used by the control cycle only; no lock, no allocation.
class JogAccelControlCart {
public:
    JogAccelControlCart() = default;

    void Init(bool active, int cycleMs, double acceleration, double fastDeceleration, double oriAcceleration,
              double oriFastDeceleration);
    // Both current speeds become 0.
    void Reset();
    void SetTargetVel(double targetSpeed, double targetOriSpeed, double* outSpeed, double* outOriSpeed);

    bool active = false;
    double acceleration = 100.0;        // mm/s²
    double fastDeceleration = 500.0;    // mm/s²
    double oriAcceleration = 30.0;      // deg/s²
    double oriFastDeceleration = 180.0; // deg/s²
    double currentSpeed = 0.0;
    double currentOriSpeed = 0.0;
    double cycleTime = 0.001; // s
};

} // namespace Velkor
