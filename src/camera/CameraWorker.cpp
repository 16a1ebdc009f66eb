/*
 * Runs one camera loop on its own thread and ends it through a flag and a condition variable, so
 * that a stop also reaches a loop that is waiting.
 */
#include "camera/CameraWorker.h"

#include "foundation/ThreadName.h"

namespace Velkor::Camera {

void CameraWorker::Start(const std::function<void()>& body)
{
    if (m_Running)
        return;
    // Assigning to a std::thread that is still joinable ends the process, so a finished thread is
    // joined before the new one replaces it.
    if (m_Thread.joinable())
        m_Thread.join();
    m_Running = true;
    m_Thread = std::thread([body] {
        SetThreadName(ThreadNames::CAMERA);
        body();
    });
}

void CameraWorker::Stop()
{
    {
        // Without the lock the flag could change between Sleep's test and its wait, and the notify
        // would be lost.
        std::lock_guard<std::mutex> lock(m_WakeLock);
        m_Running = false;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
}

bool CameraWorker::Sleep(std::chrono::steady_clock::duration duration)
{
    std::unique_lock<std::mutex> lock(m_WakeLock);
    m_Sleeping = true;
    const bool stopped = m_Wake.wait_for(lock, duration, [this] { return !m_Running; });
    m_Sleeping = false;
    return !stopped;
}

} // namespace Velkor::Camera
