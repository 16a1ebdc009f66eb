#pragma once

namespace Velkor {

// Where the control cycle takes the velocities of external axes that run in
// velocity mode from: the Modbus server's holding registers (subsystem 11
// implements it). The robot master's default answers no value and resets
// nothing.
//
// GetExternalJointVelocity is called on the cycle thread;
// ResetExternalJointVelocities on the cycle thread and on the threads that
// pause, stop, reset or enable. Neither may block or allocate.
class ExternalJointVelocitySource {
public:
    virtual ~ExternalJointVelocitySource() = default;

    // Velocity of external axis 0 to 2 in its units per second: sets velocity
    // (0 when there is none) and returns whether a value was set.
    virtual bool GetExternalJointVelocity(int axis, float& velocity)
    {
        (void)axis;
        velocity = 0.0f;
        return false;
    }
    // Clears the three velocities.
    virtual void ResetExternalJointVelocities() {}
};

} // namespace Velkor
