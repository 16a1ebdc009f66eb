/*
 * Pairs a counter with a futex on that same word. Publish raises the counter first and then makes
 * the wake call only if m_Waiters is above zero; WaitFor registers there before its first check
 * and sleeps until the counter moves or time runs out.
 */
#include "foundation/PublicationSignal.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Velkor {

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4,
              "the futex word is the atomic itself");

// The cast lets the const WaitFor pass its word; the wait and wake operations used here do not
// modify it.
long Futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout)
{
    return ::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), operation, value, timeout, nullptr, 0);
}

} // namespace

void PublicationSignal::Publish() noexcept
{
    m_Sequence.fetch_add(1, std::memory_order_seq_cst);
    // A waiter counts itself before it looks at the number: either it sees
    // this publication or it is seen here.
    if (m_Waiters.load(std::memory_order_seq_cst) > 0)
        Futex(m_Sequence, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

std::uint32_t PublicationSignal::WaitFor(std::uint32_t seen, std::chrono::nanoseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    // Compared by subtraction, since adding nanoseconds::max() to now would overflow.
    const bool endless = timeout >= Clock::time_point::max() - Clock::now();
    const Clock::time_point end = endless ? Clock::time_point::max() : Clock::now() + timeout;
    m_Waiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        if (m_Sequence.load(std::memory_order_seq_cst) != seen)
            break;
        if (endless) {
            // The kernel sleeps only if the word still equals seen, so a Publish after the load
            // above is not missed.
            Futex(m_Sequence, FUTEX_WAIT_PRIVATE, seen, nullptr);
            continue;
        }
        const Clock::duration left = end - Clock::now();
        if (left <= Clock::duration::zero())
            break;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec relative {};
        relative.tv_sec = static_cast<time_t>(seconds.count());
        relative.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        // The result is not needed: timeout, signal or wake, the loop checks the counter and the
        // remaining time again.
        Futex(m_Sequence, FUTEX_WAIT_PRIVATE, seen, &relative);
    }
    m_Waiters.fetch_sub(1, std::memory_order_seq_cst);
    return m_Sequence.load(std::memory_order_seq_cst);
}

} // namespace Velkor
