#include "canopen/CanOpenWorker.h"

#include <exception>
#include <string>

#include "foundation/Log.h"

namespace Velkor::Hardware {

CanOpenWorker::~CanOpenWorker()
{
    Stop();
}

void CanOpenWorker::Stop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Stopping = true;
        m_Queue.clear();
    }
    m_Changed.notify_all();
    if (!m_Thread.joinable())
        return;
    if (m_Thread.get_id() == std::this_thread::get_id())
        m_Thread.detach(); // its request is the last thing it runs
    else
        m_Thread.join();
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
        if (!m_Thread.joinable())
            m_Thread = std::thread([this] { Run(); });
    }
    m_Changed.notify_all();
}

void CanOpenWorker::CancelPendingEnables()
{
    std::lock_guard lock(m_Mutex);
    std::erase_if(m_Queue, [](const Entry& entry) { return entry.isEnable; });
}

void CanOpenWorker::WaitIdle()
{
    std::unique_lock lock(m_Mutex);
    m_Changed.wait(lock, [this] { return (m_Queue.empty() && !m_Busy) || m_Stopping; });
}

void CanOpenWorker::Run()
{
    std::unique_lock lock(m_Mutex);
    for (;;) {
        m_Changed.wait(lock, [this] { return m_Stopping || !m_Queue.empty(); });
        if (m_Stopping)
            return;
        Request request = std::move(m_Queue.front().request);
        m_Queue.pop_front();
        m_Busy = true;
        lock.unlock();
        try {
            request();
        } catch (const std::exception& e) {
            Log::addError(std::string("CANopen: worker request failed: ") + e.what());
        } catch (...) {
            Log::addError("CANopen: worker request failed: unknown exception");
        }
        request = nullptr;
        lock.lock();
        m_Busy = false;
        m_Changed.notify_all();
    }
}

} // namespace Velkor::Hardware
