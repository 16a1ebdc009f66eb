#pragma once

#include <array>
#include <atomic>

namespace Velkor {

// Nine jog values (A1..A6, E1..E3, percent) that one thread writes and the
// main loop reads each pass. Each value is a lock-free atomic: no torn value,
// no waiting; a reader may see one writer's change to one slot before its
// change to another. Any thread; no allocation.
class JogValueSlots {
public:
    static constexpr int COUNT = 9;
    using Values = std::array<float, COUNT>;

    Values Get() const;
    // Slot outside 0..8: nothing.
    void Set(int slot, float value);
    // Adds delta to one slot in one atomic step (a concurrent Reset is never
    // undone). Slot outside 0..8: nothing.
    void Add(int slot, float delta);
    void Reset();

private:
    std::array<std::atomic<float>, COUNT> m_Values{};
};

} // namespace Velkor
