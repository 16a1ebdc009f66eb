/*
 * Runs one piece of work per drive side by side on threads that are kept between runs. Run gives
 * worker k the index k and a pointer to the shared work, then blocks until the last worker has
 * counted m_Running down to zero. m_Mutex guards the workers' slots, that count and the stop flag,
 * and is let go while work runs.
 */
#include "canopen/CanOpenDriveWorkers.h"

#include <system_error>

#include "foundation/RealTimeMemory.h"
#include "foundation/RealTimePriority.h"
#include "foundation/ThreadName.h"

namespace Velkor::Hardware {

CanOpenDriveWorkers::~CanOpenDriveWorkers()
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Stopping = true;
        for (const std::unique_ptr<Worker>& worker : m_Workers)
            worker->handed.notify_one();
    }
    // Joined without m_Mutex, which a worker needs to leave its wait.
    for (const std::unique_ptr<Worker>& worker : m_Workers)
        if (worker->thread.joinable())
            worker->thread.join();
}

std::size_t CanOpenDriveWorkers::Workers() const
{
    const std::lock_guard lock(m_Mutex);
    return m_Workers.size();
}

bool CanOpenDriveWorkers::Grow(std::size_t count)
{
    // Called with m_Mutex held, so a new thread's Loop blocks until Run releases it. Threads
    // started before a failure stay for later runs.
    while (m_Workers.size() < count) {
        auto worker = std::make_unique<Worker>();
        Worker& added = *worker;
        try {
            added.thread = std::thread([this, &added] { Loop(added); });
        } catch (const std::system_error&) {
            return false;
        }
        SetOperationPriority(added.thread);
        m_Workers.push_back(std::move(worker));
    }
    return true;
}

void CanOpenDriveWorkers::Run(std::size_t count, const Work& work)
{
    // A second caller does not queue: it runs its own work inline.
    std::unique_lock run(m_RunMutex, std::try_to_lock);
    bool handed = false;
    if (run.owns_lock()) {
        std::unique_lock lock(m_Mutex);
        handed = Grow(count);
        if (handed) {
            m_Running = count;
            for (std::size_t k = 0; k < count; ++k) {
                m_Workers[k]->index = k;
                // The caller's object is borrowed, valid because Run returns only after m_Running
                // reaches 0.
                m_Workers[k]->work = &work;
            }
            // Woken with the lock let go: a worker does not wake only to wait for it.
            lock.unlock();
            for (std::size_t k = 0; k < count; ++k)
                m_Workers[k]->handed.notify_one();
            lock.lock();
            m_Done.wait(lock, [&] { return m_Running == 0; });
        }
    }
    // Busy, or no thread to be had: the drives one after the other here.
    if (!handed)
        for (std::size_t k = 0; k < count; ++k)
            work(k);
}

void CanOpenDriveWorkers::Loop(Worker& worker)
{
    SetThreadName(ThreadNames::CANOPEN_DRIVE);
    PrefaultStack();
    std::unique_lock lock(m_Mutex);
    for (;;) {
        worker.handed.wait(lock, [&] { return m_Stopping || worker.work != nullptr; });
        // Work already handed over still runs when stopping.
        if (worker.work == nullptr)
            return; // stopping
        const Work& work = *worker.work;
        const std::size_t index = worker.index;
        lock.unlock();
        work(index);
        lock.lock();
        // Cleared before the next wait, or the same work would run again.
        worker.work = nullptr;
        if (--m_Running == 0)
            m_Done.notify_one();
    }
}

} // namespace Velkor::Hardware
