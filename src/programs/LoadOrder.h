#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace Velkor::Programs {

// The line of an interpreter's program loads: loads run one at a time in the
// order they were asked for, and a start waits only for the loads asked for
// before it.
//
// A load takes its place with Enter on the requester's thread (lock-free, so
// the control cycle may too), waits for its turn with AwaitTurn on whatever
// thread loads, and ends it with Leave. A place given up (its wait ran out,
// or the request was refused before its turn) is passed over once the loads
// before it have left. Mark and AwaitLoadsBefore let a start wait for the
// loads asked for before it.
//
// Threads: any; AwaitTurn and AwaitLoadsBefore block (never call them on the
// control cycle); the others take a mutex only for a few stores.
class LoadOrder {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;

    LoadOrder() = default;
    LoadOrder(const LoadOrder&) = delete;
    LoadOrder& operator=(const LoadOrder&) = delete;

    // Takes the next place in line. Never blocks or allocates.
    Ticket Enter();
    // Waits until every load before ticket has left; false when deadline
    // passed first, and the place is then given up (no Leave follows).
    bool AwaitTurn(Ticket ticket, Clock::time_point deadline);
    // Ends ticket's turn, or gives up its place before its turn came;
    // loaded: the load loaded its program (any other end counts as failed).
    void Leave(Ticket ticket, bool loaded = false);
    // Every place before the turn has ended. Never blocks or allocates.
    Ticket Turn() const { return m_Turn.load(); }
    // The load at the turn knows its outcome (recorded as Leave records it)
    // before it tells anyone; it leaves later. Never blocks or allocates.
    void Settle(Ticket ticket, bool loaded);
    // Every place before it has ended or settled: a start asked now is not
    // of those loads' programs. Never blocks or allocates.
    Ticket Settled() const;
    // Whether ticket's load ended without loading its program (given up
    // included); kept for the last FAILURES_KEPT places. Never blocks.
    bool Failed(Ticket ticket) const;
    // The places taken so far: AwaitLoadsBefore(Mark()) waits for them.
    Ticket Mark() const;
    // Waits until every load that entered before mark has left; false when
    // deadline passed first.
    bool AwaitLoadsBefore(Ticket mark, Clock::time_point deadline);
    // Whether a load waits for its turn or is under way. Never blocks or allocates.
    bool Busy() const;

private:
    // Moves the turn past ticket and past the places given up behind it.
    void Advance();

    std::mutex m_Mutex;
    std::condition_variable m_TurnChanged;
    std::atomic<Ticket> m_Issued{0};
    std::atomic<Ticket> m_Turn{0}; // the ticket whose turn it is; written under m_Mutex
    std::set<Ticket> m_GivenUp; // places behind the turn given up; under m_Mutex
    std::atomic<Ticket> m_Settled{0}; // the settled ticket plus one
    // Per place (ticket modulo the size) the ticket plus one when its load
    // failed, 0 when it loaded; written before the place leaves.
    static constexpr std::size_t FAILURES_KEPT = 256;
    std::array<std::atomic<Ticket>, FAILURES_KEPT> m_Failed{};
};

} // namespace Velkor::Programs
