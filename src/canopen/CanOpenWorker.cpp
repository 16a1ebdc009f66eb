/*
 * Runs requests one at a time on a thread of its own, taken from two sources: a queue guarded by
 * m_Mutex and a buffer filled by PostFromCycle, which goes first. Each accepted post bumps the
 * m_Wake counter that the idle thread waits on, and m_Changed tells WaitIdle when a request has
 * finished. Stop discards the queued requests and joins the thread, unless it is called on that
 * thread itself.
 */
#include "canopen/CanOpenWorker.h"

#include <exception>
#include <string>

#include "foundation/Log.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RealTimePriority.h"
#include "foundation/ThreadName.h"

namespace Velkor::Hardware {

CanOpenWorker::CanOpenWorker() : m_Thread([this] { Run(); })
{
    SetOperationPriority(m_Thread);
}

CanOpenWorker::~CanOpenWorker()
{
    Stop();
    // Gone on its own thread (its request let go of the worker's owner): the
    // thread ends by itself, touching nothing of the worker.
    if (m_Thread.joinable()) {
        *m_RunEnded = true;
        m_Thread.detach();
    }
}

void CanOpenWorker::Stop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Stopping = true;
        m_Queue.clear();
    }
    m_Changed.notify_all();
    // The idle thread waits on m_Wake rather than m_Changed, so it needs this second signal to see
    // m_Stopping.
    Wake();
    // On its own thread the running request is the last thing it runs.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
}

void CanOpenWorker::Wake()
{
    m_Wake.fetch_add(1, std::memory_order_release);
    m_Wake.notify_one();
}

bool CanOpenWorker::PostFromCycle(const CycleRequest& request)
{
    // Counted before the post, so WaitIdle cannot see zero while a request already lies in the
    // buffer; a refused post takes its count back.
    m_CyclePending.fetch_add(1);
    if (!m_FromCycle.Post([&](CycleRequest& cell) { cell = request; })) {
        m_CyclePending.fetch_sub(1);
        return false;
    }
    Wake();
    return true;
}

void CanOpenWorker::Post(Request request, bool isEnable)
{
    Queue({std::move(request), isEnable}, false);
}

void CanOpenWorker::PostFirst(Request request)
{
    Queue({std::move(request), false}, true);
}

void CanOpenWorker::Queue(Entry entry, bool first)
{
    {
        std::lock_guard lock(m_Mutex);
        if (m_Stopping)
            return;
        if (first)
            m_Queue.push_front(std::move(entry));
        else
            m_Queue.push_back(std::move(entry));
    }
    Wake();
}

void CanOpenWorker::CancelPendingEnables()
{
    std::lock_guard lock(m_Mutex);
    // Only waiting entries go; an enable already taken out by Run still runs to its end.
    std::erase_if(m_Queue, [](const Entry& entry) { return entry.isEnable; });
}

void CanOpenWorker::WaitIdle()
{
    std::unique_lock lock(m_Mutex);
    m_Changed.wait(lock, [this] { return (m_Queue.empty() && !m_Busy && m_CyclePending.load() == 0) || m_Stopping; });
}

void CanOpenWorker::Run()
{
    SetThreadName(ThreadNames::CANOPEN_WORKER);
    PrefaultStack();
    const auto runLogged = [](const auto& request) {
        try {
            request();
        } catch (const std::exception& e) {
            Log::addError(std::string("CANopen: worker request failed: ") + e.what());
        } catch (...) {
            Log::addError("CANopen: worker request failed: unknown exception");
        }
    };
    // Set by the destructor when a request let go of the worker: from then on
    // nothing of it may be touched.
    bool ended = false;
    m_RunEnded = &ended;
    std::unique_lock lock(m_Mutex);
    for (;;) {
        // Read before the sources are checked: a post that arrives after the check changes the
        // counter, so the wait below returns at once instead of missing it.
        const std::uint32_t seen = m_Wake.load(std::memory_order_acquire);
        if (m_Stopping)
            return;
        if (const CycleRequest* front = m_FromCycle.Front()) {
            const CycleRequest request = *front;
            m_FromCycle.Pop();
            m_Busy = true;
            lock.unlock();
            runLogged([&] { request.run(request.context, request.subject); });
            if (ended)
                return;
            m_CyclePending.fetch_sub(1);
        } else if (!m_Queue.empty()) {
            Request request = std::move(m_Queue.front().request);
            m_Queue.pop_front();
            m_Busy = true;
            lock.unlock();
            runLogged(request);
            // Destroys the request's captures with the mutex released, as this may run the
            // worker's destructor; the local flag then tells whether the members still exist.
            request = nullptr;
            if (ended)
                return;
        } else {
            lock.unlock();
            m_Wake.wait(seen, std::memory_order_acquire);
            lock.lock();
            continue;
        }
        lock.lock();
        m_Busy = false;
        m_Changed.notify_all();
    }
}

} // namespace Velkor::Hardware
