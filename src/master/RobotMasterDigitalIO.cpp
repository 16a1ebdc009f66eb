// RobotMaster: outputs, simulated inputs and global signals set by hand. The
// levels go through the hand-overs; the cycle takes them at its next start.

#include "foundation/Log.h"
#include "master/RobotMaster.h"

namespace Velkor {

void RobotMaster::SetManualDOut(int channel, bool value)
{
    if (channel < 0 || channel >= DIGITAL_IO_COUNT)
        return;
    DriveToolFromOutput(channel, value);
    SetOutput(channel, value);
}

void RobotMaster::SetSimulatedDIn(int channel, bool value)
{
    if (!m_simulation) {
        Log::addWarn("Tried to set digital input. This is only allowed in simulation mode.");
        return;
    }
    m_simulatedInputHandOver.Request(channel, value);
}

void RobotMaster::SetGlobalSignal(int number, bool value)
{
    m_globalSignalHandOver.Request(number, value);
}

} // namespace Velkor
