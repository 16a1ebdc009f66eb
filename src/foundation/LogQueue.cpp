#include "foundation/LogQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include <pthread.h>

#include "foundation/CommandLineLogWriter.h"
#include "foundation/FileLogWriter.h"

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

LogQueue::LogQueue(std::shared_ptr<CommandLineLogWriter> console, std::shared_ptr<FileLogWriter> file,
                   std::size_t capacity, std::size_t byteCapacity)
    : m_Console(std::move(console)),
      m_File(std::move(file)),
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
        if (!m_Direct && !m_Stop && !m_Thread.joinable() && !StartThread())
            m_Direct = true;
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

bool LogQueue::Flush(std::chrono::nanoseconds timeout)
{
    if (std::this_thread::get_id() == m_ThreadId)
        return false;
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
    }
    m_Wake.notify_all();
    // The idle writer ends at once: it is joined, so that it never outlives
    // the close unseen (nothing reads or starts the thread once m_Direct is set).
    if (m_Thread.joinable() && std::this_thread::get_id() != m_ThreadId)
        m_Thread.join();
    return true;
}

std::uint64_t LogQueue::Lost() const
{
    const std::lock_guard lock(m_Mutex);
    return m_LostTotal;
}

void LogQueue::Run()
{
    std::vector<char> batch;
    for (;;) {
        std::uint64_t lost = 0;
        std::uint64_t upTo = 0;
        {
            std::unique_lock lock(m_Mutex);
            while (m_PendingEntries == 0 && m_PendingLost == 0 && !m_Stop && !m_Direct) {
                m_WriterWaiting = true;
                m_Wake.wait(lock);
            }
            m_WriterWaiting = false;
            if (m_Direct || (m_Stop && m_PendingEntries == 0 && m_PendingLost == 0))
                return;
            // What follows the first entry closely goes in the same writes.
            if (!m_Stop && m_Flushers == 0 && m_PendingEntries < WAKE_BATCH)
                m_Wake.wait_for(lock, LINGER, [this] {
                    return m_Stop || m_Direct || m_Flushers > 0 || m_PendingEntries >= WAKE_BATCH;
                });
            // The buffers change places: each keeps the room it grew to.
            batch.swap(m_Pending);
            m_PendingEntries = 0;
            m_PendingBytes = 0;
            lost = m_PendingLost;
            m_PendingLost = 0;
            upTo = m_Queued;
        }
        {
            const std::lock_guard write(m_WriteMutex);
            WriteRecords(batch, lost);
        }
        batch.clear();
        {
            const std::lock_guard lock(m_Mutex);
            m_WrittenUpTo = std::max(m_WrittenUpTo, upTo);
        }
        m_Written.notify_all();
    }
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
            m_Console->PutLine(std::string_view(m_Block).substr(begin, m_Ends[last] - begin), m_Levels[first]);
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
        queue->m_WriteMutex.lock();
        queue->m_Mutex.lock();
    }
}

void LogQueue::ParentAfterFork()
{
    for (LogQueue* queue : Queues()) {
        queue->m_Mutex.unlock();
        queue->m_WriteMutex.unlock();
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
        // The thread object names the parent's thread: let go of it unjoined.
        if (queue->m_Thread.joinable())
            new (&queue->m_Thread) std::thread();
        queue->m_ThreadId = std::thread::id();
        queue->m_Mutex.unlock();
        queue->m_WriteMutex.unlock();
    }
    QueuesMutex().unlock();
}

} // namespace Velkor::Logging
