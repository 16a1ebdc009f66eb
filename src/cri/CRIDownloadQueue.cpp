/*
 * Runs a connection's file downloads one by one on a detached worker thread and limits how many
 * are in flight per connection and in the process. Submit reserves a place in the shared count,
 * starts the worker if needed and queues the job; Work takes jobs out and calls the runner with
 * the mutex released. A reserved place goes back through Finished when the job has run, is dropped
 * or finds no thread. The last place returned wakes WaitAllFinished.
 */
#include "cri/CRIDownloadQueue.h"

#include <exception>
#include <thread>
#include <utility>

#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace Velkor {

std::atomic<std::size_t> CRIDownloadQueue::s_InFlight { 0 };

namespace {

// WaitAllFinished's wake-up when the count reaches 0. Never destroyed: a
// queue's thread may finish after the program's static objects are gone.
struct Idle {
    std::mutex mutex;
    std::condition_variable reached;
};

Idle& IdleSignal()
{
    static Idle* const idle = new Idle();
    return *idle;
}

} // namespace

CRIDownloadQueue::CRIDownloadQueue(Runner runner) : m_Runner(std::move(runner)) {}

// The worker holds a shared pointer to the queue, so this runs only after Work has returned or
// when no worker was started.
CRIDownloadQueue::~CRIDownloadQueue()
{
    const std::lock_guard lock(m_Mutex);
    DropWaiting();
}

CRIDownloadQueue::Admission CRIDownloadQueue::Submit(Job& job, const std::function<void(bool waiting)>& accepted)
{
    const std::lock_guard lock(m_Mutex);
    if (m_Closed)
        return Admission::CLOSED;
    const std::size_t here = m_Waiting.size() + (m_Running ? 1 : 0);
    if (here >= PER_CONNECTION)
        return Admission::CONNECTION_FULL;
    std::size_t overall = s_InFlight.load(std::memory_order_relaxed);
    // A failed exchange reloads overall, so the limit is tested again against the new count and
    // concurrent queues cannot pass 16 together.
    do {
        if (overall >= OVERALL)
            return Admission::PROCESS_FULL;
    } while (!s_InFlight.compare_exchange_weak(overall, overall + 1, std::memory_order_acq_rel));
    // The flag stays false after a failure, so the next Submit tries again. A new worker first
    // waits for the mutex held here and sees nothing until the job is queued.
    if (!m_WorkerStarted) {
        try {
            // The worker keeps the queue; nobody joins it.
            std::thread([self = shared_from_this()] { self->Work(); }).detach();
            m_WorkerStarted = true;
        } catch (const std::exception& e) {
            Finished(1);
            Log::instance()->addInternal(Logging::ERROR, "CRI-Server: could not start the download thread: %s",
                                         e.what());
            return Admission::NO_THREAD;
        }
    }
    accepted(here > 0);
    m_Waiting.push_back(std::move(job));
    // Moving a job only copies the plain int, so the caller's descriptor is reset to leave one
    // owner.
    job.descriptor = -1;
    m_Changed.notify_one();
    return Admission::ACCEPTED;
}

void CRIDownloadQueue::Close()
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Closed = true;
        DropWaiting();
    }
    m_Changed.notify_all();
}

std::size_t CRIDownloadQueue::InFlight() const
{
    const std::lock_guard lock(m_Mutex);
    return m_Waiting.size() + (m_Running ? 1 : 0);
}

std::size_t CRIDownloadQueue::InFlightOverall()
{
    return s_InFlight.load(std::memory_order_acquire);
}

bool CRIDownloadQueue::WaitAllFinished(std::chrono::steady_clock::time_point deadline)
{
    Idle& idle = IdleSignal();
    std::unique_lock lock(idle.mutex);
    return idle.reached.wait_until(lock, deadline, [] { return s_InFlight.load(std::memory_order_acquire) == 0; });
}

void CRIDownloadQueue::Finished(std::size_t count)
{
    if (count == 0)
        return;
    // fetch_sub returns the count before: 3 less 1 leaves 2 and wakes nobody, 1 less 1 reaches 0
    // and goes on to the signal.
    if (s_InFlight.fetch_sub(count, std::memory_order_acq_rel) != count)
        return;
    Idle& idle = IdleSignal();
    {
        // Under the lock: a waiter between its test and its wait is not missed.
        const std::lock_guard lock(idle.mutex);
    }
    idle.reached.notify_all();
}

void CRIDownloadQueue::DropWaiting()
{
    for (Job& job : m_Waiting)
        if (job.descriptor >= 0)
            ::close(job.descriptor);
    Finished(m_Waiting.size());
    m_Waiting.clear();
}

void CRIDownloadQueue::Work()
{
    SetThreadName(ThreadNames::CRI_DOWNLOAD);
    std::unique_lock lock(m_Mutex);
    for (;;) {
        // The condition is tested before sleeping, which catches a Submit or Close that came while
        // a job was running.
        m_Changed.wait(lock, [this] { return m_Closed || !m_Waiting.empty(); });
        if (m_Closed)
            return; // Close dropped the waiting jobs
        Job job = std::move(m_Waiting.front());
        m_Waiting.pop_front();
        m_Running = true;
        // Released for the transfer, so Submit, Close and InFlight need not wait for it; m_Running
        // keeps the job counted meanwhile.
        lock.unlock();
        try {
            m_Runner(job);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "CRI-Server: Download of '%s' failed: %s", job.path,
                                         e.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "CRI-Server: Download of '%s' failed", job.path);
        }
        if (job.descriptor >= 0)
            ::close(job.descriptor); // the runner never took it
        lock.lock();
        m_Running = false;
        Finished(1);
    }
}

} // namespace Velkor
