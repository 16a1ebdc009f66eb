#pragma once

// The control cycle's exchange with a hardware protocol, shared by the bus
// fuzz targets.

#include <array>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "foundation/RobotState.h"
#include "hardware/HardwareProtocol.h"

namespace VelkorFuzz {

// One exchange as the control cycle runs it: the joints a fill byte names get
// set-points and velocities from the input (its top bit also the tool's
// set-point and the override), one byte gives the digital outputs; the
// set-points go out, the measured state and the inputs come in. Returns the
// measured state.
inline DataTypes::RobotState ExchangeCycle(ByteReader& in, Velkor::Hardware::HardwareProtocol& protocol,
                                           DataTypes::RobotState& state)
{
    using Velkor::Hardware::HardwareProtocol;
    const std::uint8_t fill = in.Next();
    for (std::size_t i = 0; i < state.jointsSetPoint.size(); ++i) {
        if (fill & (1u << (i % 8))) {
            state.jointsSetPoint[i] = in.NextFloat();
            state.jointVelocitiesSetPoint[i] = in.NextFloat();
        }
    }
    if (fill & 0x80) {
        state.toolSetPoint[0] = in.NextFloat();
        state.velocityOverride = in.NextFloat();
    }
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> outputs{};
    const std::uint8_t word = in.Next();
    for (std::size_t i = 0; i < outputs.size(); ++i)
        outputs[i] = (word >> (i % 8)) & 1u;
    protocol.SetDigitalOutputs(outputs);
    protocol.SetJoints(state);
    DataTypes::RobotState measured;
    protocol.GetJoints(&measured);
    std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> inputs{};
    protocol.GetDigitalInputs(inputs);
    return measured;
}

} // namespace VelkorFuzz
