/*
 * Holds a CANopen I/O node's channel counts and clears its error code when it is heard.
 */
#include "canopen/DigitalIOModuleCanOpen.h"

#include "foundation/Log.h"

namespace Velkor::Hardware {

DigitalIOModuleCanOpen::DigitalIOModuleCanOpen(CanId nodeId) : CanOpenModule(nodeId)
{
    SetInputCount(10);
    m_OutputCount = 10;
}

void DigitalIOModuleCanOpen::SetInputCount(int count)
{
    // The input image has 64 bits, so 70 becomes 64.
    if (count > MAX_DIN) {
        Log::instance()->addInternal(Logging::ERROR, "CANopen DIO input count limited from %d to %d", count, MAX_DIN);
        count = MAX_DIN;
    }
    m_InputCount = count;
}

void DigitalIOModuleCanOpen::MarkAlive()
{
    // Resets the whole code, not just the dead mark.
    if (!lost.load())
        m_ErrorCode = JointErrorCode{};
}

} // namespace Velkor::Hardware
