/*
 * Models the link as one atomic flag: ConnectInternal sets it and always succeeds, Disconnect
 * clears it.
 */
#include "hardware/CANInterfaceSimulation.h"

namespace Velkor::Hardware {

CANInterfaceSimulation::CANInterfaceSimulation(unsigned messageBufferSize) : CANInterface(messageBufferSize)
{
}

CANInterfaceSimulation::~CANInterfaceSimulation()
{
    m_Connected = false;
}

void CANInterfaceSimulation::Disconnect()
{
    m_Connected = false;
}

bool CANInterfaceSimulation::IsConnected() const
{
    return m_Connected;
}

// The arguments are never read, so any length or a null pointer is accepted, connected or not.
void CANInterfaceSimulation::WriteMessage(CanId, int, const std::uint8_t*)
{
}

bool CANInterfaceSimulation::ConnectInternal()
{
    m_Connected = true;
    return true;
}

} // namespace Velkor::Hardware
