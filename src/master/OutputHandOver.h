#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Velkor {

// Hands the 64 digital output levels that other threads set to the control
// cycle, which owns the working state's outputs, and tells every thread the
// level an output will have.
//
// Other threads Request levels; the cycle Takes the pending ones into its
// outputs at its next start and Publishes what it sent. A channel's later
// request wins; the cycle's own writes Drop a channel's pending request.
// Lock-free and allocation-free; the cycle never waits.
class OutputHandOver {
public:
    static constexpr int CHANNELS = 64;

    // Any thread; a channel outside 0 to 63 is ignored.
    void Request(int channel, bool high)
    {
        if (!Valid(channel))
            return;
        const std::uint64_t bit = Bit(channel);
        // The level before the mark: a cycle that sees the mark sees this level or a later one.
        if (high)
            m_levels.fetch_or(bit);
        else
            m_levels.fetch_and(~bit);
        m_pending.fetch_or(bit, std::memory_order_release);
    }

    // Cycle thread: the pending levels into the outputs.
    void Take(std::array<bool, CHANNELS>& outputs)
    {
        const std::uint64_t pending = m_pending.exchange(0, std::memory_order_acquire);
        if (pending == 0)
            return;
        const std::uint64_t levels = m_levels.load();
        for (int channel = 0; channel < CHANNELS; ++channel)
            if ((pending & Bit(channel)) != 0)
                outputs[static_cast<std::size_t>(channel)] = (levels & Bit(channel)) != 0;
    }

    // Cycle thread: forgets a pending request of a channel it sets itself.
    void Drop(int channel)
    {
        if (Valid(channel))
            m_pending.fetch_and(~Bit(channel));
    }

    // Cycle thread: the outputs it has sent.
    void Publish(const std::array<bool, CHANNELS>& outputs)
    {
        std::uint64_t sent = 0;
        for (int channel = 0; channel < CHANNELS; ++channel)
            sent |= outputs[static_cast<std::size_t>(channel)] ? Bit(channel) : 0;
        m_sent.store(sent);
    }

    // Any thread: the requested level while one waits, else the level sent last.
    bool Level(int channel) const
    {
        if (!Valid(channel))
            return false;
        const std::uint64_t bit = Bit(channel);
        if ((m_pending.load(std::memory_order_acquire) & bit) != 0)
            return (m_levels.load() & bit) != 0;
        return (m_sent.load() & bit) != 0;
    }

private:
    static bool Valid(int channel) { return channel >= 0 && channel < CHANNELS; }
    static std::uint64_t Bit(int channel) { return std::uint64_t{1} << channel; }

    std::atomic<std::uint64_t> m_levels{0};  // requested level per channel
    std::atomic<std::uint64_t> m_pending{0}; // channels with a request not yet taken
    std::atomic<std::uint64_t> m_sent{0};    // levels the cycle sent last
};

} // namespace Velkor
