/*
 * Lets one drive owner publish its stop frames to the crash handler without locks. The first Set
 * claims a table entry, later calls update it through m_Index, and Release returns it.
 */
#include "hardware/CrashStopSlot.h"

#include <algorithm>

namespace Velkor::Hardware {

bool CrashStopSlot::Claim()
{
    if (m_Index >= 0)
        return true;
    auto& table = CrashStop::Table();
    for (int n = 0; n < CrashStop::SLOTS; ++n) {
        // Reset for each entry, because a failed exchange overwrites it with true.
        bool free = false;
        if (table[static_cast<std::size_t>(n)].used.compare_exchange_strong(free, true)) {
            m_Index = n;
            return true;
        }
    }
    return false;
}

void CrashStopSlot::Set(CrashStop::Step step, std::uint32_t id, int length, const std::uint8_t* data)
{
    if (!Claim())
        return;
    const int bytes = std::clamp(length, 0, 8);
    std::uint64_t word = 0;
    // Bytes 0x10, 0x02 pack to 0x0210; null data gives zero bytes with the length kept.
    for (int n = 0; n < bytes && data != nullptr; ++n)
        word |= static_cast<std::uint64_t>(data[n]) << (8 * n);
    CrashStop::Entry& entry = CrashStop::Table()[static_cast<std::size_t>(m_Index)];
    const auto at = static_cast<std::size_t>(step);
    // Without a head meanwhile: the handler never sends the new data under
    // the old identifier.
    entry.head[at].store(0);
    entry.data[at].store(word);
    entry.head[at].store(CrashStop::VALID | (static_cast<std::uint64_t>(bytes) << 32) | id);
}

void CrashStopSlot::SetData(CrashStop::Step step, std::uint64_t data)
{
    // Leaves the head alone, so without an earlier Set for this step no frame becomes ready.
    if (m_Index >= 0)
        CrashStop::Table()[static_cast<std::size_t>(m_Index)].data[static_cast<std::size_t>(step)].store(data);
}

void CrashStopSlot::Clear(CrashStop::Step step)
{
    if (m_Index >= 0)
        CrashStop::Table()[static_cast<std::size_t>(m_Index)].head[static_cast<std::size_t>(step)].store(0);
}

void CrashStopSlot::Release()
{
    if (m_Index < 0)
        return;
    CrashStop::Entry& entry = CrashStop::Table()[static_cast<std::size_t>(m_Index)];
    // Heads are cleared before the entry is freed, so the next owner cannot inherit old frames.
    for (std::atomic<std::uint64_t>& head : entry.head)
        head.store(0);
    entry.used.store(false);
    m_Index = -1;
}

} // namespace Velkor::Hardware
