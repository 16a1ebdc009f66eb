#pragma once

#include <atomic>
#include <cstdint>

#include "hardware/HardwareModule.h"

namespace Velkor::Hardware {

// Device side of one motor module (robot, external, tool or platform axis).
// Positions are in joint units: degrees for rotational axes, millimetres for
// linear ones. The protocol that creates an axis sets what it uses after
// construction.
class AxisModule : public HardwareModule {
public:
    // Values of m_ControlMode.
    static constexpr std::int32_t POSITION_CONTROL = 0;
    static constexpr std::int32_t TORQUE_CONTROL = 1;
    static constexpr std::int32_t ZERO_TORQUE_CONTROL = 2;
    static constexpr std::int32_t VELOCITY_CONTROL = 3;

    AxisModule() = default;

    // 0 position control, 1 torque control, 2 zero-torque control, 3 velocity control
    std::atomic<std::int32_t> m_ControlMode{0};
    std::atomic<double> m_CommandedPosition{0.0}; // last position set-point sent
    std::atomic<double> m_CommandedVelocity{0.0}; // last velocity set-point (velocity control)
    std::atomic<double> m_MeasuredPosition{0.0};
    std::atomic<double> m_AuxValue{0.0};          // a further module value, not interpreted
    std::atomic<double> m_MaxVelocity{0.0};       // velocity limit in velocity control
    std::atomic<double> m_Current{0.0};           // motor current, mA
    std::atomic<double> m_CurrentScale{1.0};      // raw current to mA
    std::atomic<double> m_CurrentZero{0.0};       // offset of that conversion
    std::atomic<double> m_BoardTemperature{0.0};  // degrees Celsius
    std::atomic<double> m_MotorTemperature{0.0};  // degrees Celsius
    std::atomic<double> m_GearScale{0.0};         // module units per joint unit
    std::atomic<double> m_GearZero{0.0};          // module value at joint position 0
    std::atomic<double> m_ActualVelocity{0.0};    // measured velocity, joint units per second
    std::atomic<double> m_SupplyVoltage{0.0};     // volts
    std::atomic<bool> m_IsReferenced{false};
    std::atomic<bool> m_IsAligned{false};
    std::atomic<bool> m_IsReferencing{false};     // a referencing run of this axis is in progress
    std::atomic<bool> m_IsReady{false};
    std::atomic<bool> m_CheckReady{false};        // m_IsReady counts for the protocol's ready summary
    std::atomic<bool> m_OneByteCurrent{false};    // the module reports its current in one byte
    // External axes only: the axis number, 0 to 2 for E1 to E3; its joint slot
    // is 6 + the number. -1 for every other axis. Set before the module is
    // put into a list and never changed afterwards.
    std::int32_t m_ExternalNumber = -1;
};

} // namespace Velkor::Hardware
