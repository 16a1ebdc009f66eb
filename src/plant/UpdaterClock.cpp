#include "plant/UpdaterClock.h"

#include <ctime>

#include <thread>

namespace Velkor::Cloud {

std::int64_t UpdaterClock::NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t UpdaterClock::WallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void UpdaterClock::Sleep(std::chrono::milliseconds duration)
{
    // sleep_for resumes after an interrupting signal for the time left.
    std::this_thread::sleep_for(duration);
}

} // namespace Velkor::Cloud
