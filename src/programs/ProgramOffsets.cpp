#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// Ordering: the values are stored with release and loaded with acquire. A
// reader that loads a value of a writer that began after the sequence number
// it read first therefore also sees that writer's odd sequence number when it
// reads the number again, and reads the set anew.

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
        const Copy& copy = m_Copies[m_Current.load(std::memory_order_acquire)];
        const std::uint32_t before = copy.sequence.load(std::memory_order_acquire);
        if ((before & 1U) != 0)
            continue; // writers went on since the copy was chosen: take the current one
        for (std::size_t i = 0; i < values.joint.size(); ++i)
            values.joint[i] = copy.values[i].load(std::memory_order_acquire);
        for (std::size_t i = 0; i < values.cart.size(); ++i)
            values.cart[i] = copy.values[values.joint.size() + i].load(std::memory_order_acquire);
        if (copy.sequence.load(std::memory_order_relaxed) == before)
            return values;
    }
}

} // namespace Velkor::Programs
