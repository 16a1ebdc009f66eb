#pragma once

#include <string>

#include "programs/Command.h"

namespace Velkor::Programs {

// Sets the velocity of a velocity-controlled external axis (E1 to E3).
// Element "SetVel"; logic kind, name "CommandSetVelocity".
//
// The velocity is clamped to plus or minus the axis's maximum velocity (the
// joint maxima the loader copies into the command) and written into the
// robot state's joint velocity of slot 6 + axis, where it stays until
// something else writes it. Cycle thread; no allocation, no log.
class CommandSetVelocity : public Command {
public:
    CommandSetVelocity();

    // Attributes "Nr", "Joint" (0 to 2), "Vel" (axis units per second) and
    // "Acc" (shown only), all required: a missing or unreadable one (a number
    // that is not finite included) makes the command invalid. An axis outside
    // 0 to 2 logs ERROR "Error: Could not read SetVelocity command: invalid
    // joint number".
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes the clamped velocity; returns successor 0.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Writes nothing; returns successor 0.
    int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "Command SetVelocity: E%d to %0.1f units/s, accel %f - Pre: %d - Succ: %d %d %d"
    std::string ToString() const override;

    // 0 to 2 for E1 to E3. The velocity and the acceleration are kept in
    // m_OrientationVelocity and m_AccelerationPercent (90 and 30 until read).
    int32_t m_ExternalAxis = 0;

    float Velocity() const { return m_OrientationVelocity; }
    float Acceleration() const { return m_AccelerationPercent; }
};

} // namespace Velkor::Programs
