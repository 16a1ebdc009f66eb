/*
 * Runs the control cycle's requests on a separate thread, linked to it by a ring, a wake counter
 * and a pending count. Post fills the ring and bumps the counter; Loop drains the ring, then
 * sleeps until the counter differs from the value it read before draining. Finish closes each
 * request taken from the ring, whether it ran, threw or was dropped because of Stop.
 */
#include "master/CycleOperationWorker.h"

#include <exception>
#include <utility>

#include "foundation/Log.h"
#include "foundation/RealTimeMemory.h"
#include "foundation/RealTimePriority.h"
#include "foundation/ThreadName.h"

namespace Velkor {

CycleOperationWorker::CycleOperationWorker(Handler run, Handler finish)
    : m_run(std::move(run)), m_finish(std::move(finish)), m_thread([this] { Loop(); })
{
    // The operations' SDO requests keep pace with the bus however the machine is loaded.
    SetOperationPriority(m_thread);
}

CycleOperationWorker::~CycleOperationWorker() { Stop(); }

bool CycleOperationWorker::Post(const Request& request)
{
    if (m_stopping.load())
        return false;
    // Counted before the request is visible: the worker could otherwise finish it first and take
    // the unsigned count below zero.
    m_pending.fetch_add(1);
    if (!m_requests.Post([&](Request& cell) { cell = request; })) {
        m_pending.fetch_sub(1);
        return false;
    }
    m_wake.fetch_add(1, std::memory_order_release);
    m_wake.notify_one();
    return true;
}

void CycleOperationWorker::Stop()
{
    if (m_stopping.exchange(true))
        return;
    m_wake.fetch_add(1, std::memory_order_release);
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void CycleOperationWorker::Loop()
{
    SetThreadName(ThreadNames::CYCLE_OPERATIONS);
    PrefaultStack();
    while (!m_stopping.load()) {
        // Read before draining, so a Post that comes after the last look at the ring has changed
        // the counter and the wait returns at once.
        const std::uint32_t seen = m_wake.load(std::memory_order_acquire);
        while (!m_stopping.load()) {
            const Request* front = m_requests.Front();
            if (front == nullptr)
                break;
            // Copied out because Pop gives the cell back to the posters.
            const Request request = *front;
            m_requests.Pop();
            try {
                m_run(request);
            } catch (const std::exception& e) {
                Log::instance()->addInternal(Logging::ERROR, "ROBOTMASTER LOOP EXCEPTION: %s", e.what());
            } catch (...) {
                Log::instance()->addInternal(Logging::ERROR, "ROBOTMASTER LOOP EXCEPTION: %s", "unknown exception");
            }
            Finish(request);
        }
        if (!m_stopping.load())
            m_wake.wait(seen, std::memory_order_acquire);
    }
    // The master stops: what has not begun is not run.
    int dropped = 0;
    while (const Request* front = m_requests.Front()) {
        const Request request = *front;
        m_requests.Pop();
        Finish(request);
        ++dropped;
    }
    if (dropped > 0)
        Log::instance()->addInternal(Logging::WARN,
                                     "RobotMaster: %d operations asked for by the control cycle not run, the "
                                     "master stops",
                                     dropped);
}

void CycleOperationWorker::Finish(const Request& request)
{
    try {
        m_finish(request);
    } catch (...) {
        // finish releases counters only; nothing to report
    }
    // Lowered after the handler, so a request still counts as pending while its finish runs.
    m_pending.fetch_sub(1);
}

} // namespace Velkor
