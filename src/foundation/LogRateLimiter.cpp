/*
 * Lets the first few occurrences of a kind through, counts the repeats and hands each count to a
 * reporter once an interval has passed. Admit looks the kind up in a fixed table; a new kind takes
 * an unused or long quiet slot, and without one it shares a single allowance with other kinds that
 * found no room. Held counts leave through Report, from a later Admit or from Flush, so the last
 * repeats of a silent kind wait for such a call. The reporter runs while m_Mutex is held.
 */
#include "foundation/LogRateLimiter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Velkor {

LogRateLimiter::LogRateLimiter(Reporter reporter, std::size_t capacity, Clock::duration interval, std::size_t burst)
    : LogRateLimiter(
          LabelledReporter([reporter = std::move(reporter)](const Key* kind, std::string_view, std::uint64_t repeats) {
              // The wrapping lambda is never empty itself, so the test in Report cannot catch an
              // empty reporter passed here.
              if (reporter)
                  reporter(kind, repeats);
          }),
          capacity, interval, burst)
{
}

LogRateLimiter::LogRateLimiter(LabelledReporter reporter, std::size_t capacity, Clock::duration interval,
                               std::size_t burst)
    : LogRateLimiter(DetailedReporter([reporter = std::move(reporter)](const Key* kind, std::string_view label,
                                                                       std::string_view, std::uint64_t repeats) {
          if (reporter)
              reporter(kind, label, repeats);
      }),
                     capacity, interval, burst)
{
}

LogRateLimiter::LogRateLimiter(DetailedReporter reporter, std::size_t capacity, Clock::duration interval,
                               std::size_t burst)
    : m_Reporter(std::move(reporter)),
      m_Capacity(capacity > 0 ? capacity : 1),
      m_Interval(interval > Clock::duration::zero() ? interval : DEFAULT_INTERVAL),
      m_Burst(burst > 0 ? burst : 1),
      m_Entries(std::make_unique<Entry[]>(m_Capacity))
{
}

LogRateLimiter::~LogRateLimiter() = default;

// A time earlier than then is not due; a gap of exactly m_Interval is.
bool LogRateLimiter::Due(TimePoint now, TimePoint then) const
{
    return now > then && now - then >= m_Interval;
}

// pending is the entry's own count, or m_OtherPending when entry is null; m_PendingTotal drops by
// the same amount to stay their sum.
void LogRateLimiter::Report(const Entry* entry, std::uint64_t& pending)
{
    if (pending == 0)
        return;
    const std::uint64_t repeats = pending;
    m_PendingTotal -= repeats;
    pending = 0;
    if (m_Reporter)
        m_Reporter(entry != nullptr ? &entry->key : nullptr, entry != nullptr ? entry->Label() : std::string_view(),
                   entry != nullptr ? entry->Detail() : std::string_view(), repeats);
}

void LogRateLimiter::Entry::KeepDetail(std::string_view text)
{
    static constexpr std::string_view cut = "...";
    if (text.size() <= DETAIL_CAPACITY) {
        detailLength = text.size();
        if (detailLength > 0)
            std::memcpy(detail, text.data(), detailLength);
        return;
    }
    detailLength = DETAIL_CAPACITY;
    std::memcpy(detail, text.data(), DETAIL_CAPACITY - cut.size());
    std::memcpy(detail + DETAIL_CAPACITY - cut.size(), cut.data(), cut.size());
}

// Without an unused slot, picks the due entry seen longest ago; null when every kind is still
// active.
LogRateLimiter::Entry* LogRateLimiter::FindRoom(TimePoint now)
{
    Entry* quietest = nullptr;
    for (std::size_t i = 0; i < m_Capacity; ++i) {
        Entry& entry = m_Entries[i];
        if (!entry.used)
            return &entry;
        if (Due(now, entry.lastSeen) && (quietest == nullptr || entry.lastSeen < quietest->lastSeen))
            quietest = &entry;
    }
    return quietest;
}

// m_Burst plays no part here: one line per interval for all such kinds together.
bool LogRateLimiter::AdmitWithoutRoom(TimePoint now)
{
    if (!m_OtherLogged || Due(now, m_OtherLastLine)) {
        Report(nullptr, m_OtherPending);
        m_OtherLogged = true;
        m_OtherLastLine = now;
        return true;
    }
    if (m_OtherPending < UINT64_MAX) {
        ++m_OtherPending;
        ++m_PendingTotal;
    }
    return false;
}

bool LogRateLimiter::Admit(const Key& kind, TimePoint now, std::string_view label, std::string_view detail)
{
    std::lock_guard lock(m_Mutex);
    for (std::size_t i = 0; i < m_Capacity; ++i) {
        Entry& entry = m_Entries[i];
        if (!entry.used || !(entry.key == kind))
            continue;
        // Measured from the last occurrence, so a steadily repeating kind gets no new burst. With
        // burst 2, interval 10 s and one occurrence a second from 0, those at 0 and 1 pass, and at
        // 11 the ten from 2 to 11 are reported.
        if (Due(now, entry.lastSeen)) {
            // Quiet long enough: a new first occurrence, after the old count.
            Report(&entry, entry.pending);
            entry.lastSeen = now;
            entry.lastLine = now;
            entry.admitted = 1;
            entry.detailLength = 0;
            return true;
        }
        // Times may arrive out of order; lastSeen must not move back.
        if (now > entry.lastSeen)
            entry.lastSeen = now;
        if (entry.admitted < m_Burst) {
            ++entry.admitted;
            entry.lastLine = now;
            return true;
        }
        if (entry.pending < UINT64_MAX) {
            ++entry.pending;
            ++m_PendingTotal;
        }
        entry.KeepDetail(detail);
        if (Due(now, entry.lastLine)) {
            Report(&entry, entry.pending);
            entry.lastLine = now;
        }
        return false;
    }

    Entry* room = FindRoom(now);
    if (room == nullptr)
        return AdmitWithoutRoom(now);
    // Must come before the slot is overwritten, since Report passes on the old key, label and
    // detail.
    if (room->used)
        Report(room, room->pending);
    room->key = kind;
    room->used = true;
    room->lastSeen = now;
    room->lastLine = now;
    room->pending = 0;
    room->admitted = 1;
    room->detailLength = 0;
    room->labelLength = std::min(label.size(), LABEL_CAPACITY);
    if (room->labelLength > 0)
        std::memcpy(room->label, label.data(), room->labelLength);
    return true;
}

void LogRateLimiter::Flush(TimePoint now)
{
    std::lock_guard lock(m_Mutex);
    if (m_PendingTotal == 0)
        return;
    for (std::size_t i = 0; i < m_Capacity; ++i) {
        Entry& entry = m_Entries[i];
        // Leaves lastSeen and admitted alone, so a report does not renew the burst.
        if (entry.used && entry.pending > 0 && Due(now, entry.lastLine)) {
            Report(&entry, entry.pending);
            entry.lastLine = now;
        }
    }
    if (m_OtherPending > 0 && Due(now, m_OtherLastLine)) {
        Report(nullptr, m_OtherPending);
        m_OtherLastLine = now;
    }
}

} // namespace Velkor
