#pragma once

#include <atomic>
#include <cstdint>

#include "hardware/AxisModule.h"
#include "hardware/CanV2Module.h"
#include "hardware/CrashStopSlot.h"

namespace Velkor::Hardware {

// A motor module of the KelmCANv2 protocol (robot, external, tool or platform
// axis). Besides the AxisModule values it keeps its temperature scaling, the
// gear-play compensation state (control cycle) and the bytes of its last
// extended error frame (CAN receive thread).
class AxisModuleCanV2 : public CanV2Module, public AxisModule {
public:
    explicit AxisModuleCanV2(CanId id) : CanV2Module(id) {}
    ~AxisModuleCanV2() override;

    // Keeps the module's disable frame ready for a crash (CrashStop), for
    // its identifier now. Control cycle; lock-free, allocates nothing.
    void KeepCrashStop();

    std::atomic<float> m_TempScale{0.3125f};     // temperature = scale x raw + zero
    std::atomic<float> m_TempZero{-25.6f};
    std::atomic<float> m_GearPlay{0.0f};         // backlash of the gearbox, joint units
    std::atomic<float> m_GearPlayInc{0.0f};      // step of the backlash offset per cycle
    std::atomic<float> m_GearPlayOffset{0.0f};   // present backlash offset
    std::atomic<float> m_GearPlayExtreme{0.0f};  // extreme position in the present direction
    std::atomic<bool> m_GearPlayUp{true};        // the last movement went upward
    std::atomic<std::uint64_t> m_LastExtendedError{0}; // bytes 0-7 of the last extended error frame, byte 0 lowest
    // A set-point that is not a number was logged; cleared by the next finite one.
    std::atomic<bool> m_SetPointErrorLogged{false};
    // A response whose position could not be converted was logged.
    std::atomic<bool> m_PositionErrorLogged{false};

private:
    CrashStopSlot m_CrashStop;
    int m_CrashStopId = -1; // the identifier of the frame kept; the cycle's own
};

} // namespace Velkor::Hardware
