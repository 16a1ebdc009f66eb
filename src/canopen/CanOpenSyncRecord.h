#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Velkor::Hardware {

// The SYNCs the master sent, each numbered (the first 1) and stamped with the
// steady-clock time at which it went onto the bus, so that a drive's report
// is judged by the SYNC it answers, whatever thread read it when. It keeps
// the last CAPACITY of them.
//
// Threads: Note runs on the thread that sends SYNC (the control cycle); the
// looks run on any thread, lock-free, and never allocate. A look that
// overlaps a Note sees the SYNC before it or after it.
class CanOpenSyncRecord {
public:
    static constexpr std::size_t CAPACITY = 64;

    // A SYNC went onto the bus at `sent` (steady-clock ticks, taken before
    // its write: no answer to it can come earlier).
    void Note(std::int64_t sent);
    // The number of the newest SYNC; 0 before the first.
    std::uint64_t Newest() const { return m_Newest.load(std::memory_order_acquire); }
    // The SYNC a report that came on the bus at `at` answers: the newest sent
    // before it; 0 when the record holds none that early.
    std::uint64_t AnsweredBy(std::int64_t at) const;
    // The newest SYNC whose time for an answer is over once every frame
    // that came before `heard` is read: the next SYNC went out before then.
    // 0 for none.
    std::uint64_t ClosedBy(std::int64_t heard) const;

private:
    // The time of SYNC `number`; the caller keeps within the record.
    std::int64_t SentAt(std::uint64_t number) const
    {
        return m_Sent[number % CAPACITY].load(std::memory_order_acquire);
    }
    // The oldest number a look reads, of the newest `newest`: one slot is
    // kept spare for the Note that may overwrite it meanwhile.
    static std::uint64_t Oldest(std::uint64_t newest)
    {
        return newest > CAPACITY - 2 ? newest - (CAPACITY - 2) : 1;
    }

    std::array<std::atomic<std::int64_t>, CAPACITY> m_Sent{};
    std::atomic<std::uint64_t> m_Newest{0};
};

} // namespace Velkor::Hardware
