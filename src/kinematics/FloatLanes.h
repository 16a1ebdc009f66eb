#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace Velkor::Kinematic::FloatLanes {

// Four floats in one vector register (GCC vector extensions: SSE2 on x86-64,
// NEON on AArch64), for the tests the control cycle makes on all joint slots
// or matrix elements at once. A comparison gives a mask lane of all ones
// where it holds. Inline, allocation-free, any thread.
using Float4 = float __attribute__((vector_size(16)));
using Mask4 = std::int32_t __attribute__((vector_size(16)));

// Four floats from memory at any alignment (e.g. two limit pairs).
inline Float4 LoadFour(const void* first)
{
    Float4 v;
    std::memcpy(&v, first, sizeof(v));
    return v;
}

// True when any lane of the mask is set.
inline bool AnyLane(Mask4 m)
{
    const auto halves = std::bit_cast<std::array<std::uint64_t, 2>>(m);
    return (halves[0] | halves[1]) != 0;
}

// |v| lane by lane (the sign bit cleared).
inline Float4 Abs(Float4 v)
{
    return std::bit_cast<Float4>(std::bit_cast<Mask4>(v) & 0x7fffffff);
}

} // namespace Velkor::Kinematic::FloatLanes
