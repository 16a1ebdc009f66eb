#pragma once

#include <atomic>
#include <cstdint>

namespace Velkor {

// Small requests (codes 1 to 15) that other threads post for the control
// cycle, kept in posting order; the cycle takes all pending ones at once.
// One 64-bit atomic word of sixteen 4-bit slots: lock-free, allocation-free,
// any number of posting threads, one taking thread.
class CycleRequestQueue {
public:
    static constexpr int CAPACITY = 16;

    // Appends the code; false (nothing posted) when 16 are pending or the
    // code is outside 1 to 15.
    bool Post(unsigned code)
    {
        if (code == 0 || code > 15)
            return false;
        std::uint64_t word = m_word.load();
        for (;;) {
            const int used = Count(word);
            if (used == CAPACITY)
                return false;
            const std::uint64_t next = word | (static_cast<std::uint64_t>(code) << (4 * used));
            if (m_word.compare_exchange_weak(word, next))
                return true;
        }
    }

    // Calls take(code) for every pending code, oldest first, and empties the queue.
    template <typename Take>
    void TakeAll(Take&& take)
    {
        std::uint64_t word = m_word.exchange(0);
        for (; word != 0; word >>= 4)
            take(static_cast<unsigned>(word & 0xF));
    }

    bool Empty() const { return m_word.load() == 0; }

private:
    // Slots in use: codes are never 0, so the used slots are the low ones.
    static int Count(std::uint64_t word)
    {
        int used = 0;
        while (used < CAPACITY && ((word >> (4 * used)) & 0xF) != 0)
            ++used;
        return used;
    }

    std::atomic<std::uint64_t> m_word{0};
};

} // namespace Velkor
