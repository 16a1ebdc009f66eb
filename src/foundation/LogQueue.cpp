#include "foundation/LogQueue.h"

#include <algorithm>
#include <cstdio>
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

void LogQueue::Write(const std::string& text, LogLevel level)
{
    Entry entry { std::chrono::steady_clock::now(), level, text };
    {
        std::unique_lock lock(m_Mutex);
        if (!m_Direct && !m_Stop && !m_Thread.joinable() && !StartThread())
            m_Direct = true;
        if (!m_Direct && !m_Stop) {
            ++m_Queued;
            if (m_Pending.size() >= m_Capacity || m_PendingBytes + entry.text.size() > m_ByteCapacity) {
                ++m_PendingLost;
                ++m_LostTotal;
                return;
            }
            m_PendingBytes += entry.text.size();
            m_Pending.push_back(std::move(entry));
            const bool wake = m_WriterWaiting;
            m_WriterWaiting = false;
            lock.unlock();
            if (wake)
                m_Wake.notify_one();
            return;
        }
    }
    // No writer thread: the line is written here, as without a queue.
    const std::lock_guard write(m_WriteMutex);
    WriteEntry(entry);
}

bool LogQueue::Flush(std::chrono::nanoseconds timeout)
{
    if (std::this_thread::get_id() == m_ThreadId)
        return false;
    std::unique_lock lock(m_Mutex);
    const std::uint64_t target = m_Queued;
    const auto done = [&] { return m_WrittenUpTo >= target || m_Direct; };
    const auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::steady_clock::time_point::max() - now)
        m_Written.wait(lock, done);
    else
        m_Written.wait_until(lock, now + timeout, done);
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
    return true;
}

std::uint64_t LogQueue::Lost() const
{
    const std::lock_guard lock(m_Mutex);
    return m_LostTotal;
}

void LogQueue::Run()
{
    std::vector<Entry> batch;
    for (;;) {
        std::uint64_t lost = 0;
        std::uint64_t upTo = 0;
        {
            std::unique_lock lock(m_Mutex);
            while (m_Pending.empty() && m_PendingLost == 0 && !m_Stop && !m_Direct) {
                m_WriterWaiting = true;
                m_Wake.wait(lock);
            }
            m_WriterWaiting = false;
            if (m_Direct || (m_Stop && m_Pending.empty() && m_PendingLost == 0))
                return;
            batch.swap(m_Pending);
            m_PendingBytes = 0;
            lost = m_PendingLost;
            m_PendingLost = 0;
            upTo = m_Queued;
        }
        {
            const std::lock_guard write(m_WriteMutex);
            WriteEntries(batch, lost);
        }
        // The texts are freed here, not on the threads that logged them.
        batch.clear();
        {
            const std::lock_guard lock(m_Mutex);
            m_WrittenUpTo = std::max(m_WrittenUpTo, upTo);
        }
        m_Written.notify_all();
    }
}

void LogQueue::WriteEntries(const std::vector<Entry>& entries, std::uint64_t lost)
{
    for (const Entry& entry : entries)
        WriteEntry(entry);
    if (lost > 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Log: %llu lines were lost, the queue to the console and the log file was full",
                      static_cast<unsigned long long>(lost));
        WriteEntry(Entry { std::chrono::steady_clock::now(), ERROR, text });
    }
}

void LogQueue::WriteEntry(const Entry& entry)
{
    char room[LINE_ROOM];
    std::string spill;
    const std::string_view line = MakeLine(room, spill, entry.text, entry.level, Elapsed(entry.time));
    // The file first: a console that does not read holds up the file no
    // longer than its own lines.
    try {
        if (m_File)
            m_File->PutLine(line);
    } catch (...) {
        // A writer that fails (out of memory) does not end the writing.
    }
    try {
        if (m_Console)
            m_Console->PutLine(line, entry.level);
    } catch (...) {
    }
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
