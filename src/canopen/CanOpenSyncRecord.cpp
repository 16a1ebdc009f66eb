/*
 * Numbers and stamps SYNCs in a ring that the look-ups search backwards from the newest.
 */
#include "canopen/CanOpenSyncRecord.h"

namespace Velkor::Hardware {

void CanOpenSyncRecord::Note(std::int64_t sent)
{
    const std::uint64_t number = m_Newest.load(std::memory_order_relaxed) + 1;
    // Stamp before number: a look that sees the new number also finds its stamp.
    m_Sent[number % CAPACITY].store(sent, std::memory_order_release);
    m_Newest.store(number, std::memory_order_release);
}

std::uint64_t CanOpenSyncRecord::AnsweredBy(std::int64_t at) const
{
    const std::uint64_t newest = Newest();
    if (newest == 0)
        return 0;
    for (std::uint64_t number = newest; number >= Oldest(newest); --number)
        if (SentAt(number) < at)
            return number;
    return 0;
}

std::uint64_t CanOpenSyncRecord::ClosedBy(std::int64_t heard) const
{
    const std::uint64_t newest = Newest();
    if (newest == 0)
        return 0;
    // With SYNCs 1 to 3 sent at 10, 20 and 30, heard = 25 stops at 2 and returns 1.
    for (std::uint64_t number = newest; number > Oldest(newest); --number)
        if (SentAt(number) <= heard)
            return number - 1;
    return 0;
}

} // namespace Velkor::Hardware
