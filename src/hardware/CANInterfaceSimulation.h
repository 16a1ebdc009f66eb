#pragma once

#include <atomic>

#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

// The link of the simulated hardware: no bus. It reports connected once
// Connect was called and drops every written frame (nothing is sent, stored
// or recorded in the dump).
class CANInterfaceSimulation : public CANInterface {
public:
    explicit CANInterfaceSimulation(unsigned messageBufferSize = 2048);
    ~CANInterfaceSimulation() override;

    using CANInterface::WriteMessage;

    void Disconnect() override;
    bool IsConnected() const override;
    void WriteMessage(CanId id, int length, const std::uint8_t* data) override;

protected:
    bool ConnectInternal() override;

private:
    std::atomic<bool> m_Connected{false};
};

} // namespace Velkor::Hardware
