#include "foundation/LogQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>


#include <pthread.h>

#include "foundation/CommandLineLogWriter.h"
#include "foundation/CriLogWriter.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/FileLogWriter.h"
#include "foundation/ThreadName.h"

namespace Velkor::Logging {

namespace {

// Every queue that lives, for the fork handlers.
std::mutex& QueuesMutex()
{
    static auto* const mutex = new std::mutex();
    return *mutex;
}

std::vector<LogQueue*>& Queues()
{
    static auto* const queues = new std::vector<LogQueue*>();
    return *queues;
}

} // namespace

// One thread's entries, as records like the queue's, until they are collected.
class LogQueue::Lane {
public:
    explicit Lane(const LogQueue& owner) : queue(&owner) {}

    const LogQueue* const queue;
    std::mutex mutex; // the lane's thread, and a collector
    std::vector<char> records;
    std::size_t entries = 0;
    std::size_t bytes = 0; // of their texts
    std::uint64_t lost = 0;
};

namespace {

// After letting go of this much room the writer hands the heap's free
// memory back to the system: freed blocks in the middle of an arena stay
// in the process otherwise.
constexpr std::size_t TRIM_AFTER_BYTES = 1024 * 1024;

// The bytes a buffer holds, used or not.
template <typename Buffer>
std::size_t RoomOf(const Buffer& buffer)
{
    return buffer.capacity() * sizeof(typename Buffer::value_type);
}

// Lets go of buffer's room when it holds more than ROOM_KEPT; returns the
// bytes let go of.
template <typename Buffer>
std::size_t Shrink(Buffer& buffer)
{
    const std::size_t room = RoomOf(buffer);
    if (room <= LogQueue::ROOM_KEPT)
        return 0;
    Buffer().swap(buffer);
    return room;
}

// The lane of the calling thread, if it opened one.
thread_local LogQueue::Lane* t_Lane = nullptr;

// The calling thread must never wait (SetWaitFreeThread).
thread_local bool t_WaitFree = false;

// Calls visit(head, text) for every record of records.
template <typename Head, typename Visit>
void ForEachRecord(const std::vector<char>& records, std::size_t (*recordSize)(std::size_t), Visit visit)
{
    for (std::size_t at = 0; at < records.size();) {
        Head head;
        std::memcpy(&head, records.data() + at, sizeof head);
        visit(head, std::string_view(records.data() + at + sizeof head, head.length), at);
        at += recordSize(head.length);
    }
}

} // namespace

LogQueue::LogQueue(std::shared_ptr<CommandLineLogWriter> console, std::shared_ptr<FileLogWriter> file,
                   std::size_t capacity, std::size_t byteCapacity, std::shared_ptr<CriLogWriter> cri)
    : m_Console(std::move(console)),
      m_File(std::move(file)),
      m_Cri(std::move(cri)),
      m_Capacity(std::max<std::size_t>(capacity, 1)),
      m_ByteCapacity(std::max<std::size_t>(byteCapacity, 1))
{
    static const bool handlersInstalled
        = ::pthread_atfork(&LogQueue::PrepareFork, &LogQueue::ParentAfterFork, &LogQueue::ChildAfterFork) == 0;
    (void)handlersInstalled;
    const std::lock_guard lock(QueuesMutex());
    Queues().push_back(this);
}

LogQueue::~LogQueue()
{
    {
        const std::lock_guard lock(QueuesMutex());
        std::erase(Queues(), this);
    }
    // Lanes are closed before their queue goes; what one still holds is
    // written all the same.
    CollectLanes();
    {
        const std::lock_guard lanes(m_LanesMutex);
        m_Lanes.clear();
    }
    {
        const std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

bool LogQueue::StartThread()
{
    try {
        m_Thread = std::thread(&LogQueue::Run, this);
        m_ThreadId = m_Thread.get_id();
        m_WriterRuns.store(true, std::memory_order_release);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::size_t LogQueue::RecordSize(std::size_t textLength)
{
    constexpr std::size_t ALIGN = alignof(EntryHead);
    return (sizeof(EntryHead) + textLength + ALIGN - 1) / ALIGN * ALIGN;
}

void LogQueue::Write(const std::string& text, LogLevel level)
{
    const std::chrono::steady_clock::rep now = std::chrono::steady_clock::now().time_since_epoch().count();
    {
        std::unique_lock lock(m_Mutex);
        if (!m_Direct && !m_Stop && !m_Thread.joinable() && !StartThread()) {
            m_Direct = true;
            m_Bypass.store(true, std::memory_order_release);
        }
        if (!m_Direct && !m_Stop) {
            ++m_Queued;
            if (m_PendingEntries >= m_Capacity || m_PendingBytes + text.size() > m_ByteCapacity) {
                ++m_PendingLost;
                ++m_LostTotal;
                return;
            }
            const std::size_t at = m_Pending.size();
            m_Pending.resize(at + RecordSize(text.size()));
            const EntryHead head { now, static_cast<std::uint32_t>(text.size()), level };
            std::memcpy(m_Pending.data() + at, &head, sizeof head);
            std::memcpy(m_Pending.data() + at + sizeof head, text.data(), text.size());
            ++m_PendingEntries;
            m_PendingBytes += text.size();
            // The writer sleeps, or lingers while a batch is full already.
            const bool wake = m_WriterWaiting || m_PendingEntries == WAKE_BATCH;
            m_WriterWaiting = false;
            lock.unlock();
            if (wake)
                m_Wake.notify_one();
            return;
        }
    }
    // No writer thread: the line is written here, as without a queue.
    const std::lock_guard write(m_WriteMutex);
    AddLine(now, level, text);
    WriteLines();
}

std::shared_ptr<LogQueue::Lane> LogQueue::OpenLane()
{
    if (t_Lane != nullptr)
        return nullptr;
    {
        const std::lock_guard lock(m_Mutex);
        if (!m_Direct && !m_Stop && !m_Thread.joinable() && !StartThread()) {
            m_Direct = true;
            m_Bypass.store(true, std::memory_order_release);
        }
        if (m_Direct || m_Stop)
            return nullptr;
    }
    auto lane = std::make_shared<Lane>(*this);
    {
        const std::lock_guard lanes(m_LanesMutex);
        m_Lanes.push_back(lane);
    }
    t_Lane = lane.get();
    return lane;
}

void LogQueue::CloseLane(const std::shared_ptr<Lane>& lane)
{
    if (lane == nullptr)
        return;
    if (t_Lane == lane.get())
        t_Lane = nullptr;
    const std::lock_guard lanes(m_LanesMutex);
    m_Collected.clear();
    const std::uint64_t lost = TakeLane(*lane);
    DeliverCollected(lost);
    std::erase(m_Lanes, lane);
}

bool LogQueue::AddToLane(std::string_view text, LogLevel level)
{
    Lane* const lane = t_Lane;
    if (lane == nullptr || lane->queue != this || m_Bypass.load(std::memory_order_acquire))
        return false;
    const std::chrono::steady_clock::rep now = std::chrono::steady_clock::now().time_since_epoch().count();
    bool first = false;
    bool full = false;
    {
        const std::lock_guard lock(lane->mutex);
        first = lane->entries == 0 && lane->lost == 0;
        if (lane->entries >= m_Capacity || lane->bytes + text.size() > m_ByteCapacity) {
            ++lane->lost;
        } else {
            const std::size_t at = lane->records.size();
            lane->records.resize(at + RecordSize(text.size()));
            const EntryHead head { now, static_cast<std::uint32_t>(text.size()), level };
            std::memcpy(lane->records.data() + at, &head, sizeof head);
            std::memcpy(lane->records.data() + at + sizeof head, text.data(), text.size());
            ++lane->entries;
            lane->bytes += text.size();
            full = lane->entries == WAKE_BATCH;
        }
    }
    // The first entry since the lane was collected wakes a writer that
    // sleeps; a full batch one that lingers.
    if (full || (first && m_WriterAsleep.load())) {
        {
            const std::lock_guard lock(m_Mutex);
            m_LaneWake = true;
        }
        m_Wake.notify_one();
    }
    return true;
}

void LogQueue::CollectLanes()
{
    const std::lock_guard lanes(m_LanesMutex);
    m_Collected.clear();
    std::uint64_t lost = 0;
    for (const std::shared_ptr<Lane>& lane : m_Lanes)
        lost += TakeLane(*lane);
    lost += TakeWaitFree();
    DeliverCollected(lost);
}

void LogQueue::SetWaitFreeThread(bool waitFree) { t_WaitFree = waitFree; }

bool LogQueue::IsWaitFreeThread() { return t_WaitFree; }

bool LogQueue::AddWaitFree(std::string_view text, LogLevel level)
{
    if (!t_WaitFree || !m_WriterRuns.load(std::memory_order_acquire) || m_Bypass.load(std::memory_order_acquire))
        return false;
    const std::chrono::steady_clock::rep now = std::chrono::steady_clock::now().time_since_epoch().count();
    m_WaitFree.Post([&](WaitFreeRecord& record) {
        const std::size_t length = std::min(text.size(), WAIT_FREE_TEXT - 1);
        record.time = now;
        record.level = level;
        record.length = static_cast<std::uint32_t>(length);
        std::memcpy(record.text, text.data(), length);
    });
    // Lost or not, the writer looks at the ring from now on.
    m_WaitFreeUsed.store(true, std::memory_order_relaxed);
    return true;
}

std::uint64_t LogQueue::TakeWaitFree()
{
    while (const WaitFreeRecord* record = m_WaitFree.Front()) {
        const std::size_t at = m_Collected.size();
        m_Collected.resize(at + RecordSize(record->length));
        const EntryHead head { record->time, record->length, record->level };
        std::memcpy(m_Collected.data() + at, &head, sizeof head);
        std::memcpy(m_Collected.data() + at + sizeof head, record->text, record->length);
        m_WaitFree.Pop();
    }
    return m_WaitFree.TakeLost();
}

bool LogQueue::LanesHoldEntries()
{
    if (m_WaitFree.Free() < WAIT_FREE_CAPACITY)
        return true;
    const std::lock_guard lanes(m_LanesMutex);
    for (const std::shared_ptr<Lane>& lane : m_Lanes) {
        const std::lock_guard lock(lane->mutex);
        if (lane->entries > 0 || lane->lost > 0)
            return true;
    }
    return false;
}

std::uint64_t LogQueue::TakeLane(Lane& lane)
{
    const std::lock_guard lock(lane.mutex);
    const std::uint64_t lost = lane.lost;
    if (m_Collected.empty()) {
        // The lane keeps the room of the buffer it gets in exchange.
        m_Collected.swap(lane.records);
    } else {
        m_Collected.insert(m_Collected.end(), lane.records.begin(), lane.records.end());
        lane.records.clear();
    }
    lane.entries = 0;
    lane.bytes = 0;
    lane.lost = 0;
    return lost;
}

void LogQueue::CollectedToClients()
{
    // In the order the entries were made: each then goes after those
    // already in the client buffer, past only what other threads logged
    // since.
    SortByTime(m_Collected, m_CollectedOrder, m_CollectedSorted);
    if (m_Cri)
        ForEachRecord<EntryHead>(m_Collected, &RecordSize, [this](const EntryHead& head, std::string_view text, std::size_t) {
            try {
                m_Cri->Write(text, head.level,
                             std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(head.time)));
            } catch (...) {
                // Out of memory: the file and the console still get the entry.
            }
        });
}

void LogQueue::DeliverCollected(std::uint64_t lost)
{
    if (m_Collected.empty() && lost == 0)
        return;
    CollectedToClients();
    bool direct = false;
    bool wake = false;
    {
        const std::lock_guard lock(m_Mutex);
        direct = m_Direct;
        if (!direct) {
            ForEachRecord<EntryHead>(m_Collected, &RecordSize, [&](const EntryHead& head, std::string_view, std::size_t at) {
                ++m_Queued;
                if (m_PendingEntries >= m_Capacity || m_PendingBytes + head.length > m_ByteCapacity) {
                    ++m_PendingLost;
                    ++m_LostTotal;
                    return;
                }
                const std::size_t size = RecordSize(head.length);
                m_Pending.insert(m_Pending.end(), m_Collected.begin() + static_cast<std::ptrdiff_t>(at),
                                 m_Collected.begin() + static_cast<std::ptrdiff_t>(at + size));
                ++m_PendingEntries;
                m_PendingBytes += head.length;
            });
            m_Queued += lost;
            m_PendingLost += lost;
            m_LostTotal += lost;
            wake = m_WriterWaiting;
            m_WriterWaiting = false;
        }
    }
    if (direct) {
        // No writer thread any more: written here, as a Write would.
        const std::lock_guard write(m_WriteMutex);
        WriteRecords(m_Collected, lost);
    }
    m_Collected.clear();
    if (wake)
        m_Wake.notify_one();
}

void LogQueue::SortByTime(std::vector<char>& records, std::vector<std::pair<std::chrono::steady_clock::rep, std::size_t>>& order,
                          std::vector<char>& sorted)
{
    bool inOrder = true;
    std::chrono::steady_clock::rep last = std::numeric_limits<std::chrono::steady_clock::rep>::min();
    order.clear();
    ForEachRecord<EntryHead>(records, &RecordSize, [&](const EntryHead& head, std::string_view, std::size_t at) {
        inOrder = inOrder && head.time >= last;
        last = head.time;
        order.emplace_back(head.time, at);
    });
    if (inOrder)
        return;
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted.clear();
    for (const auto& [time, at] : order) {
        EntryHead head;
        std::memcpy(&head, records.data() + at, sizeof head);
        const std::size_t size = RecordSize(head.length);
        sorted.insert(sorted.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                      records.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    records.swap(sorted);
}

bool LogQueue::Flush(std::chrono::nanoseconds timeout)
{
    if (std::this_thread::get_id() == m_ThreadId)
        return false;
    // What lanes hold was logged before this call as well.
    CollectLanes();
    std::unique_lock lock(m_Mutex);
    const std::uint64_t target = m_Queued;
    const auto done = [&] { return m_WrittenUpTo >= target || m_Direct; };
    if (done())
        return true;
    // The writer stops lingering while anyone waits here.
    ++m_Flushers;
    m_Wake.notify_all();
    const auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::steady_clock::time_point::max() - now)
        m_Written.wait(lock, done);
    else
        m_Written.wait_until(lock, now + timeout, done);
    --m_Flushers;
    return done();
}

bool LogQueue::Close(std::chrono::nanoseconds timeout)
{
    if (!Flush(timeout))
        return false;
    {
        const std::lock_guard lock(m_Mutex);
        // Lines queued since the flush go first, written by whoever logs next.
        if (!m_Pending.empty() || m_PendingLost > 0)
            return false;
        m_Direct = true;
        m_Bypass.store(true, std::memory_order_release);
    }
    m_Wake.notify_all();
    // The idle writer ends at once: it is joined, so that it never outlives
    // the close unseen (nothing reads or starts the thread once m_Direct is set).
    if (m_Thread.joinable() && std::this_thread::get_id() != m_ThreadId)
        m_Thread.join();
    // What the wait-free thread logged since the flush, written here.
    CollectLanes();
    return true;
}

std::uint64_t LogQueue::Lost() const
{
    const std::lock_guard lock(m_Mutex);
    return m_LostTotal;
}

void LogQueue::Run()
{
    SetThreadName(ThreadNames::LOG_QUEUE);
    std::vector<char> batch;
    // A burst grew a buffer past what it keeps: let go of it once caught up.
    bool grown = false;
    for (;;) {
        std::uint64_t lost = 0;
        std::uint64_t upTo = 0;
        {
            std::unique_lock lock(m_Mutex);
            const auto queued = [this] { return m_PendingEntries > 0 || m_PendingLost > 0 || m_LaneWake; };
            while (!queued() && !m_Stop && !m_Direct) {
                // Asleep from here on for the lanes: a lane's first entry
                // after this look at them wakes the writer.
                lock.unlock();
                m_WriterAsleep.store(true);
                const bool laneEntries = LanesHoldEntries();
                lock.lock();
                if (laneEntries || queued() || m_Stop || m_Direct)
                    break;
                m_WriterWaiting = true;
                if (!grown) {
                    // Nothing wakes the writer for the wait-free ring's entries.
                    if (m_WaitFreeUsed.load(std::memory_order_relaxed))
                        m_Wake.wait_for(lock, WAIT_FREE_POLL);
                    else
                        m_Wake.wait(lock);
                    continue;
                }
                // Quiet for a while after a burst: what it grew goes back.
                if (m_Wake.wait_for(lock, ROOM_QUIET) == std::cv_status::timeout && !queued() && !m_Stop
                    && !m_Direct) {
                    lock.unlock();
                    grown = !ReleaseRoom(batch);
                    lock.lock();
                }
            }
            m_WriterAsleep.store(false);
            m_WriterWaiting = false;
            if (m_Direct || (m_Stop && !queued()))
                return;
            // What follows the first entry closely goes in the same writes;
            // a lane with a full batch ends the wait (m_LaneWake again).
            m_LaneWake = false;
            if (!m_Stop && m_Flushers == 0 && m_PendingEntries < WAKE_BATCH)
                m_Wake.wait_for(lock, LINGER, [this] {
                    return m_Stop || m_Direct || m_Flushers > 0 || m_PendingEntries >= WAKE_BATCH || m_LaneWake;
                });
            m_LaneWake = false;
        }
        {
            // The queue's entries and the lanes' are taken at one moment
            // (m_Mutex held throughout): an entry made before one that is
            // in this batch is in it too, whichever way each came.
            const std::lock_guard lanes(m_LanesMutex);
            {
                std::unique_lock lock(m_Mutex);
                if (m_Direct)
                    return;
                // The buffers change places: each keeps the room it grew to.
                batch.swap(m_Pending);
                m_PendingEntries = 0;
                m_PendingBytes = 0;
                lost = m_PendingLost;
                m_PendingLost = 0;
                m_Collected.clear();
                std::uint64_t laneLost = 0;
                for (const std::shared_ptr<Lane>& lane : m_Lanes)
                    laneLost += TakeLane(*lane);
                laneLost += TakeWaitFree();
                ForEachRecord<EntryHead>(m_Collected, &RecordSize,
                                         [this](const EntryHead&, std::string_view, std::size_t) { ++m_Queued; });
                m_Queued += laneLost;
                m_LostTotal += laneLost;
                lost += laneLost;
                upTo = m_Queued;
            }
            batch.insert(batch.end(), m_Collected.begin(), m_Collected.end());
            CollectedToClients();
            m_Collected.clear();
        }
        {
            const std::lock_guard write(m_WriteMutex);
            // Lanes' entries join the others in the order they were made.
            SortByTime(batch, m_Order, m_Sorted);
            WriteRecords(batch, lost);
        }
        batch.clear();
        m_WriterRoom.store(RoomOf(batch), std::memory_order_release);
        if (!grown) {
            const std::lock_guard lanes(m_LanesMutex);
            const std::lock_guard write(m_WriteMutex);
            const std::lock_guard lock(m_Mutex);
            grown = RoomGrown(batch);
        }
        {
            const std::lock_guard lock(m_Mutex);
            m_WrittenUpTo = std::max(m_WrittenUpTo, upTo);
        }
        m_Written.notify_all();
    }
}

template <typename Visit>
void LogQueue::ForEachBuffer(Visit visit)
{
    visit(m_Pending, nullptr);
    visit(m_Sorted, nullptr);
    visit(m_Order, nullptr);
    visit(m_Block, nullptr);
    visit(m_Ends, nullptr);
    visit(m_Levels, nullptr);
    visit(m_Collected, nullptr);
    visit(m_CollectedSorted, nullptr);
    visit(m_CollectedOrder, nullptr);
    for (const std::shared_ptr<Lane>& lane : m_Lanes) {
        const std::lock_guard lock(lane->mutex);
        visit(lane->records, lane.get());
    }
}

bool LogQueue::RoomGrown(const std::vector<char>& batch)
{
    bool grown = RoomOf(batch) > ROOM_KEPT;
    ForEachBuffer([&grown](const auto& buffer, const Lane*) { grown = grown || RoomOf(buffer) > ROOM_KEPT; });
    return grown;
}

bool LogQueue::ReleaseRoom(std::vector<char>& batch)
{
    std::size_t released = 0;
    {
        const std::lock_guard lanes(m_LanesMutex);
        const std::lock_guard write(m_WriteMutex);
        const std::lock_guard lock(m_Mutex);
        if (m_PendingEntries > 0 || m_PendingLost > 0 || m_LaneWake)
            return false;
        released = Shrink(batch);
        // A lane that holds entries again keeps its room; it is let go of
        // after the next burst, or with the lane.
        ForEachBuffer([&released](auto& buffer, const Lane* lane) {
            if (lane == nullptr || (lane->entries == 0 && lane->lost == 0))
                released += Shrink(buffer);
        });
    }
    m_WriterRoom.store(RoomOf(batch), std::memory_order_release);
    if (released >= TRIM_AFTER_BYTES)
        TrimFreedMemory();
    return true;
}

std::size_t LogQueue::Room()
{
    const std::lock_guard lanes(m_LanesMutex);
    const std::lock_guard write(m_WriteMutex);
    const std::lock_guard lock(m_Mutex);
    std::size_t room = m_WriterRoom.load(std::memory_order_acquire);
    ForEachBuffer([&room](const auto& buffer, const Lane*) { room += RoomOf(buffer); });
    return room;
}

void LogQueue::WriteRecords(const std::vector<char>& records, std::uint64_t lost)
{
    for (std::size_t at = 0; at < records.size();) {
        EntryHead head;
        std::memcpy(&head, records.data() + at, sizeof head);
        AddLine(head.time, head.level, std::string_view(records.data() + at + sizeof head, head.length));
        at += RecordSize(head.length);
    }
    if (lost > 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Log: %llu lines were lost, the queue to the console and the log file was full",
                      static_cast<unsigned long long>(lost));
        AddLine(std::chrono::steady_clock::now().time_since_epoch().count(), ERROR, text);
    }
    WriteLines();
}

void LogQueue::AddLine(std::chrono::steady_clock::rep time, LogLevel level, std::string_view text)
{
    char room[LINE_ROOM];
    std::string spill;
    const std::chrono::steady_clock::time_point logged { std::chrono::steady_clock::duration(time) };
    m_Block += MakeLine(room, spill, text, level, Elapsed(logged));
    m_Ends.push_back(m_Block.size());
    m_Levels.push_back(level);
}

void LogQueue::WriteLines()
{
    // The file first: a console that does not read holds up the file no
    // longer than its own lines.
    try {
        if (m_File)
            m_File->PutLines(m_Block, m_Ends);
    } catch (...) {
        // A writer that fails (out of memory) does not end the writing.
    }
    // The console: one write per run of lines of one stream, so that lines
    // of standard output and standard error keep their order.
    const auto toError = [](LogLevel level) { return level == ERROR || level == FATAL; };
    std::size_t begin = 0;
    for (std::size_t first = 0; first < m_Ends.size() && m_Console;) {
        std::size_t last = first;
        while (last + 1 < m_Ends.size() && toError(m_Levels[last + 1]) == toError(m_Levels[first]))
            ++last;
        try {
            const char* gone =
                m_Console->PutLine(std::string_view(m_Block).substr(begin, m_Ends[last] - begin), m_Levels[first]);
            // Said in the log file only: the console has no reader any more.
            if (gone != nullptr && m_File) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "Log: The console's %s has no reader any more (closed pipe), its lines go to the "
                              "log file only",
                              gone);
                char room[LINE_ROOM];
                std::string spill;
                m_File->PutLine(MakeLine(room, spill, text, WARN,
                                         Elapsed(std::chrono::steady_clock::now())));
            }
        } catch (...) {
        }
        begin = m_Ends[last];
        first = last + 1;
    }
    m_Block.clear();
    m_Ends.clear();
    m_Levels.clear();
}

void LogQueue::PrepareFork()
{
    QueuesMutex().lock();
    for (LogQueue* queue : Queues()) {
        queue->m_LanesMutex.lock();
        queue->m_WriteMutex.lock();
        queue->m_Mutex.lock();
        for (const std::shared_ptr<Lane>& lane : queue->m_Lanes)
            lane->mutex.lock();
    }
}

void LogQueue::ParentAfterFork()
{
    for (LogQueue* queue : Queues()) {
        queue->m_Mutex.unlock();
        queue->m_WriteMutex.unlock();
        for (const std::shared_ptr<Lane>& lane : queue->m_Lanes)
            lane->mutex.unlock();
        queue->m_LanesMutex.unlock();
    }
    QueuesMutex().unlock();
}

void LogQueue::ChildAfterFork()
{
    for (LogQueue* queue : Queues()) {
        // The entries still queued are the parent's to write. The child has
        // no writer thread: it writes its own lines.
        queue->m_Pending.clear();
        queue->m_PendingEntries = 0;
        queue->m_PendingBytes = 0;
        queue->m_PendingLost = 0;
        queue->m_WrittenUpTo = queue->m_Queued;
        queue->m_Direct = true;
        queue->m_Bypass.store(true, std::memory_order_release);
        queue->m_LaneWake = false;
        // The thread object names the parent's thread: let go of it unjoined.
        if (queue->m_Thread.joinable())
            new (&queue->m_Thread) std::thread();
        queue->m_ThreadId = std::thread::id();
        queue->m_Mutex.unlock();
        queue->m_WriteMutex.unlock();
        // The lanes' entries are the parent's too.
        for (const std::shared_ptr<Lane>& lane : queue->m_Lanes) {
            lane->records.clear();
            lane->entries = 0;
            lane->bytes = 0;
            lane->lost = 0;
            lane->mutex.unlock();
        }
        queue->m_LanesMutex.unlock();
    }
    QueuesMutex().unlock();
}

} // namespace Velkor::Logging
