#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Velkor {

// A set of N numbers that writers replace as a whole and readers take as a
// whole, never a mix of an old and a new set.
//  - Set waits for another writer (a few stores), never for a reader; it is
//    not for the control cycle.
//  - Get never waits for a writer and never allocates: the set is kept in two
//    copies, a writer fills the copy readers are not pointed at and then
//    points them at it. A reader reads again only when writers completed
//    while it read, so a writer stopped half-way holds up no reader (a plain
//    sequence lock would let a real-time reader spin behind a preempted
//    writer).
// Ordering: the values are stored with release and loaded with acquire. A
// reader that loads a value of a writer that began after the sequence number
// it read first therefore also sees that writer's odd sequence number when it
// reads the number again, and reads the set anew. A set is returned only when
// its copy is still the current one after the read, so successive reads never
// go back to an older set.
template <typename T, std::size_t N>
class TwoCopyValues {
public:
    using Values = std::array<T, N>;

    TwoCopyValues() = default;
    TwoCopyValues(const TwoCopyValues&) = delete;
    TwoCopyValues& operator=(const TwoCopyValues&) = delete;

    // Replaces the whole set.
    void Set(const Values& values)
    {
        std::lock_guard<std::mutex> writer(m_WriterMutex);
        const unsigned next = 1U - m_Current.load(std::memory_order_relaxed);
        Copy& copy = m_Copies[next];
        const std::uint32_t sequence = copy.sequence.load(std::memory_order_relaxed);
        copy.sequence.store(sequence + 1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < N; ++i)
            copy.values[i].store(values[i], std::memory_order_release);
        copy.sequence.store(sequence + 2, std::memory_order_release);
        m_Current.store(next, std::memory_order_release);
    }

    // The set as the last completed Set left it (all zero before the first).
    Values Get() const
    {
        Values values{};
        for (;;) {
            const unsigned current = m_Current.load(std::memory_order_acquire);
            const Copy& copy = m_Copies[current];
            const std::uint32_t before = copy.sequence.load(std::memory_order_acquire);
            if ((before & 1U) != 0)
                continue; // writers went on since the copy was chosen: take the current one
            for (std::size_t i = 0; i < N; ++i)
                values[i] = copy.values[i].load(std::memory_order_acquire);
            // The copy must still be the one readers are pointed at: a copy
            // chosen earlier may hold a set whose writer has not pointed
            // readers at it yet, and a later reader would then be given the
            // older current set.
            if (copy.sequence.load(std::memory_order_relaxed) == before &&
                m_Current.load(std::memory_order_relaxed) == current)
                return values;
        }
    }

private:
    struct Copy {
        std::atomic<std::uint32_t> sequence{0}; // odd while a writer fills the copy
        std::array<std::atomic<T>, N> values{};
    };

    std::mutex m_WriterMutex; // one writer at a time
    std::array<Copy, 2> m_Copies;
    std::atomic<unsigned> m_Current{0}; // the copy readers take
};

} // namespace Velkor
