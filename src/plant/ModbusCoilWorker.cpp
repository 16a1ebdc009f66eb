/*
 * Runs queued operations one after the other on a thread of its own. Post puts an operation in the
 * queue and wakes Run, which takes the front one, releases the mutex while it executes and then
 * reports itself idle. One mutex guards the queue and the flags, and one condition variable serves
 * both directions: work or stopping for Run, idleness for WaitIdle. Close refuses new work until
 * Open, whereas the destructor ends the thread for good.
 */
#include "plant/ModbusCoilWorker.h"

#include <exception>
#include <utility>

#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace Velkor::Modbus {

ModbusCoilWorker::~ModbusCoilWorker()
{
    {
        const std::lock_guard lock(m_Mutex);
        m_Stopping = true;
        m_Queue.clear();
    }
    m_Changed.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

bool ModbusCoilWorker::Post(Operation operation)
{
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Stopping || m_Closed || m_Queue.size() >= CAPACITY)
            return false;
        m_Queue.push_back(std::move(operation));
        // Checked under the mutex, so two callers posting at once cannot start two threads.
        if (!m_Thread.joinable())
            m_Thread = std::thread([this] { Run(); });
    }
    m_Changed.notify_all();
    return true;
}

bool ModbusCoilWorker::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [this] { return m_Queue.empty() && !m_Busy; });
}

std::size_t ModbusCoilWorker::Close()
{
    std::size_t dropped = 0;
    {
        const std::lock_guard lock(m_Mutex);
        m_Closed = true;
        dropped = m_Queue.size();
        m_Queue.clear();
    }
    m_Changed.notify_all();
    return dropped;
}

void ModbusCoilWorker::Open()
{
    const std::lock_guard lock(m_Mutex);
    m_Closed = false;
}

bool ModbusCoilWorker::IsClosed()
{
    const std::lock_guard lock(m_Mutex);
    return m_Closed;
}

void ModbusCoilWorker::Run()
{
    SetThreadName(ThreadNames::MODBUS_COILS);
    std::unique_lock lock(m_Mutex);
    for (;;) {
        m_Changed.wait(lock, [this] { return m_Stopping || !m_Queue.empty(); });
        if (m_Stopping)
            return;
        Operation operation = std::move(m_Queue.front());
        m_Queue.pop_front();
        // Set before the mutex is released: the queue may be empty by now, and WaitIdle would
        // otherwise report idle while the operation still runs.
        m_Busy = true;
        lock.unlock();
        try {
            operation();
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "Modbus: coil operation failed: %s", e.what());
        } catch (...) {
            Log::addError("Modbus: coil operation failed: unknown exception");
        }
        operation = nullptr; // what it holds (the master) goes before the worker counts as idle
        lock.lock();
        m_Busy = false;
        m_Changed.notify_all();
    }
}

} // namespace Velkor::Modbus
