#pragma once

#include <array>

#include "foundation/TwoCopyValues.h"

namespace Velkor::Programs {

// The program offsets of one interpreter: nine joint offsets (A1..A6,
// E1..E3) and six cartesian offsets (x, y, z in mm, then A, B, C in degrees),
// which its motion commands add to their targets. All 15 start at 0.
//
// Threads: the CRI readers, the main thread and the master replace the whole
// set; the commands read it on the control cycle. A reader always gets one
// set as one writer left it, never a mix of an old and a new set.
//  - Set and Reset never run on the control cycle: they wait for another
//    writer (a few stores), never for a reader.
//  - Get never waits for a writer and never allocates (TwoCopyValues).
class ProgramOffsets {
public:
    using JointOffsets = std::array<float, 9>;
    using CartOffsets = std::array<float, 6>;

    // One whole set.
    struct Values {
        JointOffsets joint{};
        CartOffsets cart{};

        friend bool operator==(const Values&, const Values&) = default;
    };

    ProgramOffsets() = default;
    ProgramOffsets(const ProgramOffsets&) = delete;
    ProgramOffsets& operator=(const ProgramOffsets&) = delete;

    // Replaces all 15 offsets at once.
    void Set(const JointOffsets& joint, const CartOffsets& cart);
    // All 15 offsets become 0.
    void Reset() { Set({}, {}); }
    // The offsets as the last completed Set or Reset left them.
    Values Get() const;

private:
    static constexpr std::size_t COUNT = 9 + 6;

    TwoCopyValues<float, COUNT> m_Values;
};

} // namespace Velkor::Programs
