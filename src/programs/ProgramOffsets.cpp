#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// Ordering: the values are stored with release and loaded with acquire. A
// reader that loads a value of a writer that began after the sequence number
// it read first therefore also sees that writer's odd sequence number when it
// reads the number again, and reads the set anew. A set is returned only when
// its copy is still the current one after the read, so successive reads never
// go back to an older set.

void ProgramOffsets::Set(const JointOffsets& joint, const CartOffsets& cart)
{
    std::lock_guard<std::mutex> writer(m_WriterMutex);
    const unsigned next = 1U - m_Current.load(std::memory_order_relaxed);
    Copy& copy = m_Copies[next];
    const std::uint32_t sequence = copy.sequence.load(std::memory_order_relaxed);
    copy.sequence.store(sequence + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < joint.size(); ++i)
        copy.values[i].store(joint[i], std::memory_order_release);
    for (std::size_t i = 0; i < cart.size(); ++i)
        copy.values[joint.size() + i].store(cart[i], std::memory_order_release);
    copy.sequence.store(sequence + 2, std::memory_order_release);
    m_Current.store(next, std::memory_order_release);
}

ProgramOffsets::Values ProgramOffsets::Get() const
{
    Values values;
    for (;;) {
        const unsigned current = m_Current.load(std::memory_order_acquire);
        const Copy& copy = m_Copies[current];
        const std::uint32_t before = copy.sequence.load(std::memory_order_acquire);
        if ((before & 1U) != 0)
            continue; // writers went on since the copy was chosen: take the current one
        for (std::size_t i = 0; i < values.joint.size(); ++i)
            values.joint[i] = copy.values[i].load(std::memory_order_acquire);
        for (std::size_t i = 0; i < values.cart.size(); ++i)
            values.cart[i] = copy.values[values.joint.size() + i].load(std::memory_order_acquire);
        // The copy must still be the one readers are pointed at: a copy chosen
        // earlier may hold a set whose writer has not pointed readers at it
        // yet, and a later reader would then be given the older current set.
        if (copy.sequence.load(std::memory_order_relaxed) == before &&
            m_Current.load(std::memory_order_relaxed) == current)
            return values;
    }
}

} // namespace Velkor::Programs
