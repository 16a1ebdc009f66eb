#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Velkor {

// Tells the threads that wait for a new record that one was published,
// without a lock the publisher shares with them: the publisher counts a
// number up and wakes the threads that wait for it to change (a futex).
// Publish never blocks and allocates nothing: the control cycle calls it
// after each publication (one system call while a thread waits). The
// waiting threads read the number with Current before they look at the
// record, and wait with it: a publication in between ends the wait at once.
class PublicationSignal {
public:
    // The publications so far, modulo 2^32. Any thread; never blocks.
    std::uint32_t Current() const { return m_Sequence.load(std::memory_order_seq_cst); }
    // One more publication: the waiting threads wake. Any thread; never blocks.
    void Publish() noexcept;
    // Blocks until the number differs from seen, at most timeout (the steady
    // clock's; nanoseconds::max() waits without end); returns the number
    // then. Any thread but the publisher's.
    std::uint32_t WaitFor(std::uint32_t seen,
                          std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) const;

private:
    std::atomic<std::uint32_t> m_Sequence { 0 };
    mutable std::atomic<int> m_Waiters { 0 };
};

} // namespace Velkor
