/*
 * Stores a motor-disable frame for use in a crash and builds it anew only when the module's
 * identifier differs from the one last stored.
 */
#include "hardware/AxisModuleCanV2.h"

#include "hardware/KelmCANV2Frames.h"

namespace Velkor::Hardware {

AxisModuleCanV2::~AxisModuleCanV2() = default;

void AxisModuleCanV2::KeepCrashStop()
{
    const int id = m_CanId.GetId();
    if (id == m_CrashStopId)
        return;
    // Starts at -1, so the first valid identifier counts as a change.
    m_CrashStopId = id;
    const CanMessage frame = KelmCANV2Frames::DisableMotor(m_CanId);
    m_CrashStop.Set(CrashStop::COMMAND, static_cast<std::uint32_t>(id), static_cast<int>(frame.GetLength()),
                    frame.GetData().data());
}

} // namespace Velkor::Hardware
