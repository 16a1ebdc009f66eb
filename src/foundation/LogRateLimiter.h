#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace Velkor {

// Keeps a flood of one kind of log line from burying the log. A kind is a
// source (a CAN identifier, an axis) and a code (an event code, an error bit,
// a frame kind). The caller asks Admit for every occurrence and logs its own
// line only when told so; the limiter counts the rest and hands the counts to
// the reporter, which logs one line of its own ("... repeated N times").
//
// Rules, with `interval` (1 s by default):
//  - The first `burst` occurrences of a kind (1 by default), and the first
//    `burst` after the kind was quiet for `interval` or longer, are
//    admitted: the caller logs its line. A burst of several lets an ordinary
//    group of events (five clients connecting at once) be told one by one.
//  - Other occurrences are counted. The reporter gets the count at most once
//    per `interval` per kind: at an occurrence when the last line of that kind
//    is `interval` or more back, or from Flush. Counts are never dropped: a
//    count still open when the kind is admitted again or its table entry is
//    taken by another kind is reported first.
//  - The table has a fixed number of entries. When every entry holds a kind
//    that occurred within the last `interval`, a further kind finds no room:
//    of such kinds one occurrence per `interval` is admitted and the others
//    are counted together; the reporter gets that count with a null kind.
//  So each kind gives at most `burst` lines and then at most one count per
//  `interval`, and the kinds without room together at most two lines per
//  `interval`, whatever the number of occurrences.
//
// A kind may carry a label (a client's address, an app's name) for the
// reporter's line: the label given with the occurrence that takes the kind's
// table entry is kept with it, at most LABEL_CAPACITY bytes of it; the kinds
// without room report an empty label. An occurrence may also carry a detail
// (the line it stands for): the kind keeps the detail of its last counted
// occurrence, at most DETAIL_CAPACITY bytes of it, for the report of that
// count (a DetailedReporter), so a count line can quote a line it stands for.
//
// Time is the caller's: every call takes "now" (the steady clock, or a
// frame's reception time), so tests drive the limiter without sleeping. A
// time before the last one seen counts as no time passed.
//
// Threads: every operation may be called from any thread; one mutex guards
// the table and is held for one pass over it. The reporter runs under that
// mutex (so counts reach the log in order) and must not call back into the
// limiter. Memory: the constructor allocates the table; Admit and Flush
// allocate nothing themselves (the reporter may, to log), so the limiter is
// fit for the CAN receive thread and never grows.
class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    struct Key {
        std::int64_t source = 0;
        std::int64_t code = 0;
        bool operator==(const Key&) const = default;
    };

    // Called with a kind and the number of its occurrences not logged since
    // its last line; a null kind stands for the kinds that found no room.
    using Reporter = std::function<void(const Key* kind, std::uint64_t repeats)>;
    // The same with the kind's label.
    using LabelledReporter = std::function<void(const Key* kind, std::string_view label, std::uint64_t repeats)>;
    // The same with the detail of the last counted occurrence (empty when
    // it carried none).
    using DetailedReporter = std::function<void(const Key* kind, std::string_view label, std::string_view detail,
                                                std::uint64_t repeats)>;

    static constexpr std::size_t DEFAULT_CAPACITY = 64;
    static constexpr Clock::duration DEFAULT_INTERVAL = std::chrono::seconds(1);
    static constexpr std::size_t LABEL_CAPACITY = 128;
    // A longer detail is cut to DETAIL_CAPACITY bytes, its last ones "...".
    static constexpr std::size_t DETAIL_CAPACITY = 256;

    // `capacity` entries (at least 1); `interval` above zero (else 1 s);
    // `burst` at least 1.
    explicit LogRateLimiter(Reporter reporter, std::size_t capacity = DEFAULT_CAPACITY,
                            Clock::duration interval = DEFAULT_INTERVAL, std::size_t burst = 1);
    explicit LogRateLimiter(LabelledReporter reporter, std::size_t capacity = DEFAULT_CAPACITY,
                            Clock::duration interval = DEFAULT_INTERVAL, std::size_t burst = 1);
    explicit LogRateLimiter(DetailedReporter reporter, std::size_t capacity = DEFAULT_CAPACITY,
                            Clock::duration interval = DEFAULT_INTERVAL, std::size_t burst = 1);
    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;
    ~LogRateLimiter();

    // One occurrence of `kind` at `now`: true when the caller logs its line.
    bool Admit(const Key& kind, TimePoint now) { return Admit(kind, now, {}); }
    // The same, labelling the kind when this occurrence takes its entry.
    bool Admit(const Key& kind, TimePoint now, std::string_view label) { return Admit(kind, now, label, {}); }
    // The same; when counted, detail is kept for the report of the count.
    bool Admit(const Key& kind, TimePoint now, std::string_view label, std::string_view detail);

    // Reports the counts whose last line lies `interval` or more back. Cheap
    // when nothing is counted; callers run it on a path that passes often.
    void Flush(TimePoint now);

    std::size_t GetCapacity() const { return m_Capacity; }

private:
    struct Entry {
        Key key;
        bool used = false;
        TimePoint lastSeen{};
        TimePoint lastLine{};
        std::uint64_t pending = 0;
        std::size_t admitted = 0; // lines since the kind's first occurrence or last quiet time
        std::size_t labelLength = 0;
        char label[LABEL_CAPACITY];
        std::size_t detailLength = 0;
        char detail[DETAIL_CAPACITY];

        std::string_view Label() const { return {label, labelLength}; }
        std::string_view Detail() const { return {detail, detailLength}; }
        void KeepDetail(std::string_view text);
    };

    bool Due(TimePoint now, TimePoint then) const;
    void Report(const Entry* entry, std::uint64_t& pending);
    // A free entry, else the entry quiet the longest when it is quiet for
    // `interval` or longer; null when every entry is busy.
    Entry* FindRoom(TimePoint now);
    bool AdmitWithoutRoom(TimePoint now);

    const DetailedReporter m_Reporter;
    const std::size_t m_Capacity;
    const Clock::duration m_Interval;
    const std::size_t m_Burst;
    std::mutex m_Mutex;
    std::unique_ptr<Entry[]> m_Entries;
    std::uint64_t m_PendingTotal = 0; // sum of the open counts, the room-less ones included
    bool m_OtherLogged = false;       // a kind without room has been admitted
    TimePoint m_OtherLastLine{};
    std::uint64_t m_OtherPending = 0;
};

} // namespace Velkor
