/*
 * Steady and wall time in whole seconds, and a pause another thread can end: Wake sets a flag
 * under the mutex and notifies, Sleep waits on that flag.
 */
#include "plant/UpdaterClock.h"

#include <ctime>

namespace Velkor::Cloud {

std::int64_t UpdaterClock::NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t UpdaterClock::WallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void UpdaterClock::Sleep(std::chrono::milliseconds duration)
{
    // The wait resumes after an interrupting signal for the time left.
    std::unique_lock lock(m_wakeMutex);
    m_wakeChanged.wait_for(lock, duration, [this] { return m_woken; });
    // Consumed here, so that one Wake ends one pause.
    m_woken = false;
}

void UpdaterClock::Wake()
{
    {
        const std::lock_guard lock(m_wakeMutex);
        m_woken = true;
    }
    m_wakeChanged.notify_all();
}

} // namespace Velkor::Cloud
