#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Velkor::Cloud {

// Time as the cloud updater sees it: whole seconds of the steady clock and
// the pause between its passes. Tests replace it to walk the reconnect
// schedule without waiting. Called on the updater thread only, but Wake,
// which the updater's stop calls from another thread.
class UpdaterClock {
public:
    virtual ~UpdaterClock() = default;
    // Whole seconds of the steady clock.
    virtual std::int64_t NowSeconds();
    // Whole seconds of the wall clock (the telemetry and picture intervals).
    virtual std::int64_t WallSeconds();
    // Sleeps the whole duration (a signal does not cut it short) unless Wake
    // is called meanwhile, or was called since the last pause. Blocks.
    virtual void Sleep(std::chrono::milliseconds duration);
    // Ends the pause at once, so that a stopped updater ends without waiting
    // out its pass. Any thread; never blocks for long.
    virtual void Wake();

private:
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeChanged;
    bool m_woken = false;
};

} // namespace Velkor::Cloud
