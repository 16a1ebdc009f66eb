/*
 * Stores the jog values as independent atomics; relaxed ordering is enough because no other data
 * is published through them.
 */
#include "master/JogValueSlots.h"

namespace Velkor {

JogValueSlots::Values JogValueSlots::Get() const
{
    Values values{};
    for (int i = 0; i < COUNT; ++i)
        values[static_cast<std::size_t>(i)] = m_Values[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
    return values;
}

void JogValueSlots::Set(int slot, float value)
{
    if (slot >= 0 && slot < COUNT)
        m_Values[static_cast<std::size_t>(slot)].store(value, std::memory_order_relaxed);
}

void JogValueSlots::Add(int slot, float delta)
{
    if (slot >= 0 && slot < COUNT)
        m_Values[static_cast<std::size_t>(slot)].fetch_add(delta, std::memory_order_relaxed);
}

// Slots are cleared one after another, so a Get running meanwhile can return zeros beside old
// values.
void JogValueSlots::Reset()
{
    for (std::atomic<float>& value : m_Values)
        value.store(0.0f, std::memory_order_relaxed);
}

} // namespace Velkor
