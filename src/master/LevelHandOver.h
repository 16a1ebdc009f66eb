#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Velkor {

// Hands on/off levels of a bank of channels (digital outputs, simulated
// digital inputs, global signals) that other threads set to the control
// cycle, which owns the working state's bank, and tells every thread the
// level a channel will have.
//
// Other threads Request levels; the cycle Takes the pending ones into its
// bank at its next start and Publishes what it sent. A channel's later
// request wins; the cycle's own writes Drop a channel's pending request.
// Lock-free and allocation-free; the cycle never waits. Channels are handed
// over word by word (64 channels each), every channel on its own.
template <std::size_t Channels>
class LevelHandOver {
public:
    static constexpr int CHANNELS = static_cast<int>(Channels);

    // Any thread; a channel outside 0 to CHANNELS - 1 is ignored.
    void Request(int channel, bool high)
    {
        if (!Valid(channel))
            return;
        Word& word = WordOf(channel);
        const std::uint64_t bit = Bit(channel);
        // The level before the mark: a cycle that sees the mark sees this level or a later one.
        if (high)
            word.levels.fetch_or(bit);
        else
            word.levels.fetch_and(~bit);
        word.pending.fetch_or(bit, std::memory_order_release);
    }

    // Cycle thread: the pending levels into the bank.
    void Take(std::array<bool, Channels>& bank)
    {
        for (std::size_t w = 0; w < WORDS; ++w) {
            const std::uint64_t pending = m_words[w].pending.exchange(0, std::memory_order_acquire);
            if (pending == 0)
                continue;
            const std::uint64_t levels = m_words[w].levels.load();
            for (std::size_t b = 0; b < 64 && w * 64 + b < Channels; ++b)
                if ((pending & (std::uint64_t{1} << b)) != 0)
                    bank[w * 64 + b] = (levels & (std::uint64_t{1} << b)) != 0;
        }
    }

    // Cycle thread: forgets a pending request of a channel it sets itself.
    void Drop(int channel)
    {
        if (Valid(channel))
            WordOf(channel).pending.fetch_and(~Bit(channel));
    }

    // Cycle thread: the bank as it was sent.
    void Publish(const std::array<bool, Channels>& bank)
    {
        for (std::size_t w = 0; w < WORDS; ++w) {
            std::uint64_t sent = 0;
            for (std::size_t b = 0; b < 64 && w * 64 + b < Channels; ++b)
                sent |= bank[w * 64 + b] ? std::uint64_t{1} << b : 0;
            m_words[w].sent.store(sent);
        }
    }

    // Any thread: the requested level while one waits, else the level sent last.
    bool Level(int channel) const
    {
        if (!Valid(channel))
            return false;
        const Word& word = WordOf(channel);
        const std::uint64_t bit = Bit(channel);
        if ((word.pending.load(std::memory_order_acquire) & bit) != 0)
            return (word.levels.load() & bit) != 0;
        return (word.sent.load() & bit) != 0;
    }

private:
    static constexpr std::size_t WORDS = (Channels + 63) / 64;

    struct Word {
        std::atomic<std::uint64_t> levels{0};  // requested level per channel
        std::atomic<std::uint64_t> pending{0}; // channels with a request not yet taken
        std::atomic<std::uint64_t> sent{0};    // levels the cycle sent last
    };

    static bool Valid(int channel) { return channel >= 0 && channel < CHANNELS; }
    static std::uint64_t Bit(int channel) { return std::uint64_t{1} << (channel % 64); }
    Word& WordOf(int channel) { return m_words[static_cast<std::size_t>(channel) / 64]; }
    const Word& WordOf(int channel) const { return m_words[static_cast<std::size_t>(channel) / 64]; }

    std::array<Word, WORDS> m_words{};
};

} // namespace Velkor
