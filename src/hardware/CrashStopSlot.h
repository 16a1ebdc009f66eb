#pragma once

#include <cstdint>

#include "hardware/CrashStop.h"

namespace Velkor::Hardware {

// A drive owner's frames in the crash stop's table (CrashStop): claimed with
// the first frame set, released with the owner. One writer at a time (the
// owner's thread, the control cycle); the crash handler reads at any moment
// and sees each frame whole, old or new.
//
// Lock-free, no allocation, never throws: a table without a free slot leaves
// the owner without (Claimed false), its drive then stops only by itself.
class CrashStopSlot {
public:
    CrashStopSlot() = default;
    ~CrashStopSlot() { Release(); }
    CrashStopSlot(const CrashStopSlot&) = delete;
    CrashStopSlot& operator=(const CrashStopSlot&) = delete;

    // The frame of `step`: identifier, 0..8 data bytes.
    void Set(CrashStop::Step step, std::uint32_t id, int length, const std::uint8_t* data);
    // Only the data bytes of the frame of `step` set before (byte 0 lowest):
    // one atomic store, for the set-point on the cycle.
    void SetData(CrashStop::Step step, std::uint64_t data);
    // The drive has no frame of `step` now.
    void Clear(CrashStop::Step step);
    // Every frame gone, the slot free again.
    void Release();
    bool Claimed() const { return m_Index >= 0; }

private:
    bool Claim();
    int m_Index = -1;
};

} // namespace Velkor::Hardware
