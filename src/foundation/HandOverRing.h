#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

namespace Velkor {

// A bounded ring of pre-allocated records from threads that must not wait
// (the control cycle) to a thread that may: posters fill a free record in
// place, the drainer takes them oldest first and does what the posters must
// not (formatting, queueing, writing).
//
// Post may be called on any number of threads at once; it is lock-free,
// never waits and allocates nothing. When the ring is full the post is lost
// and counted. Drain runs on one thread at a time (the caller serialises).
// The constructor allocates the records.
template <typename Record, std::size_t Capacity>
class HandOverRing {
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "the capacity must be a power of two");

public:
    HandOverRing() : m_Cells(std::make_unique<Cell[]>(Capacity))
    {
        for (std::size_t i = 0; i < Capacity; ++i)
            m_Cells[i].sequence.store(i, std::memory_order_relaxed);
    }
    HandOverRing(const HandOverRing&) = delete;
    HandOverRing& operator=(const HandOverRing&) = delete;

    // Claims a free record, lets fill(Record&) write it (fill must not throw)
    // and hands it to the drainer. False when the ring was full (counted).
    template <typename Fill> bool Post(Fill&& fill)
    {
        std::size_t position = 0;
        Cell* cell = Claim(position);
        if (cell == nullptr) {
            CountLost();
            return false;
        }
        fill(cell->record);
        cell->sequence.store(position + 1, std::memory_order_release); // to the drainer
        return true;
    }

    // Counts a post its poster gave up on.
    void CountLost() { m_Lost.fetch_add(1, std::memory_order_relaxed); }

    // One thread at a time: hands a copy of every posted record to
    // deliver(const Record&), oldest first (the record is free again before
    // deliver runs), and returns how many posts were lost since the previous
    // Drain. deliver may wait and allocate.
    template <typename Deliver> std::size_t Drain(Deliver&& deliver)
    {
        while (const Record* front = Front()) {
            const Record record = *front;
            Pop();
            deliver(record);
        }
        return TakeLost();
    }

    // The drainer's step by step form of Drain: the oldest posted record, or
    // nullptr while there is none (or the next post is still being written);
    // valid until Pop, which frees it.
    const Record* Front() const
    {
        const std::size_t position = m_DrainPosition.load(std::memory_order_relaxed);
        const Cell& cell = m_Cells[position & MASK];
        if (cell.sequence.load(std::memory_order_acquire) != position + 1)
            return nullptr;
        return &cell.record;
    }
    void Pop()
    {
        const std::size_t position = m_DrainPosition.load(std::memory_order_relaxed);
        m_Cells[position & MASK].sequence.store(position + Capacity, std::memory_order_release);
        m_DrainPosition.store(position + 1, std::memory_order_relaxed);
    }
    // How many posts were lost since the last call (drainer).
    std::size_t TakeLost() { return m_Lost.exchange(0, std::memory_order_relaxed); }

    // Records free for posts now; any thread, never waits. A snapshot: posts
    // and drains of other threads change it at once.
    std::size_t Free() const
    {
        // The drain position never passes the post position; should the two
        // loads see them so all the same, the difference wraps and gives 0.
        const std::size_t drained = m_DrainPosition.load(std::memory_order_relaxed);
        const std::size_t posted = m_PostPosition.load(std::memory_order_relaxed);
        return Capacity - std::min(Capacity, posted - drained);
    }

private:
    static constexpr std::size_t MASK = Capacity - 1;

    struct Cell {
        std::atomic<std::size_t> sequence{0};
        Record record;
    };

    // A bounded multi-producer ring: cell i is free for the post at position
    // p when its sequence is p, and holds that post for the drainer when it
    // is p + 1. nullptr when the ring is full.
    Cell* Claim(std::size_t& position)
    {
        position = m_PostPosition.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = m_Cells[position & MASK];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::ptrdiff_t>(sequence - position);
            if (difference == 0) {
                if (m_PostPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    return &cell;
            } else if (difference < 0) {
                return nullptr; // the drainer has not taken this cell's last post yet
            } else {
                position = m_PostPosition.load(std::memory_order_relaxed);
            }
        }
    }

    std::unique_ptr<Cell[]> m_Cells;
    std::atomic<std::size_t> m_PostPosition{0};
    std::atomic<std::size_t> m_DrainPosition{0}; // written by the drainer only
    std::atomic<std::size_t> m_Lost{0};
};

} // namespace Velkor
