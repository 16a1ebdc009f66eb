#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "hardware/CanMessage.h"

namespace Velkor::Hardware {

// The newest frame of one CAN identifier, written by the link's receive
// thread and read by the control cycle without either waiting for the other.
//
// Two copies and a sequence counter: `sequence & 1` names the copy that holds
// the newest whole frame. A writer fills the other copy and then flips the
// counter, so a writer preempted halfway through its frame (a receive thread
// the real-time cycle displaced on its core) hides nothing: readers meanwhile
// take the frame before it, whole. A read fails only where two writes end
// while it runs; it never sees a half-written frame.
//
// Writers are serialised among themselves (a flag they spin on, yielding).
// Neither side allocates; Load never blocks. Any thread.
class LatchedFrame {
public:
    // Stores `message` as the newest frame.
    void Store(const CanMessage& message)
    {
        Store(message, [] {});
    }
    // The same; `midway` runs once the copy being filled holds half the frame
    // (a test stops a writer there).
    template <typename Midway>
    void Store(const CanMessage& message, Midway&& midway)
    {
        while (m_Writing.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
        const std::uint32_t next = m_Sequence.load(std::memory_order_relaxed) + 1;
        // Each word a release store: a reader that sees any word of this frame
        // also sees the flip before it, and so knows its copy changed under it.
        Copy& copy = m_Copies[next & 1u];
        std::uint32_t data[2];
        std::memcpy(data, message.GetData().data(), sizeof data);
        const auto ticks = static_cast<std::uint64_t>(message.GetTime().time_since_epoch().count());
        copy.id.store(message.GetId().GetId(), std::memory_order_release);
        copy.length.store(message.GetLength(), std::memory_order_release);
        copy.data[0].store(data[0], std::memory_order_release);
        midway();
        copy.data[1].store(data[1], std::memory_order_release);
        copy.timeLow.store(static_cast<std::uint32_t>(ticks), std::memory_order_release);
        copy.timeHigh.store(static_cast<std::uint32_t>(ticks >> 32), std::memory_order_release);
        m_Sequence.store(next, std::memory_order_release);
        m_Writing.store(false, std::memory_order_release);
    }

    // The newest whole frame into `message`; false (and `message` untouched)
    // when writes changed the copy while it was read.
    bool Load(CanMessage& message) const
    {
        const std::uint32_t sequence = m_Sequence.load(std::memory_order_acquire);
        const Copy& copy = m_Copies[sequence & 1u];
        const std::int32_t id = copy.id.load(std::memory_order_acquire);
        const std::uint32_t length = copy.length.load(std::memory_order_acquire);
        const std::uint32_t data[2] = {copy.data[0].load(std::memory_order_acquire),
                                       copy.data[1].load(std::memory_order_acquire)};
        const std::uint64_t low = copy.timeLow.load(std::memory_order_acquire);
        const std::uint64_t high = copy.timeHigh.load(std::memory_order_acquire);
        if (m_Sequence.load(std::memory_order_relaxed) != sequence)
            return false;
        std::uint8_t bytes[8];
        std::memcpy(bytes, data, sizeof bytes);
        message.SetId(CanId(id));
        message.SetData(static_cast<int>(length < CanMessage::MAX_LENGTH ? length : CanMessage::MAX_LENGTH),
                        bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
        message.SetTime(CanMessage::time_point(
            CanMessage::Clock::duration(static_cast<std::int64_t>((high << 32) | low))));
        return true;
    }

private:
    struct Copy {
        std::atomic<std::int32_t> id{0};
        std::atomic<std::uint32_t> length{0};
        std::atomic<std::uint32_t> data[2]{};
        std::atomic<std::uint32_t> timeLow{0};
        std::atomic<std::uint32_t> timeHigh{0};
    };

    std::atomic<std::uint32_t> m_Sequence{0};
    std::atomic<bool> m_Writing{false};
    Copy m_Copies[2];
};

} // namespace Velkor::Hardware
