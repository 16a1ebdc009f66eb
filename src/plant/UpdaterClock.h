#pragma once

#include <chrono>
#include <cstdint>

namespace Velkor::Cloud {

// Time as the cloud updater sees it: whole seconds of the steady clock and
// the pause between its passes. Tests replace it to walk the reconnect
// schedule without waiting. Called on the updater thread only.
class UpdaterClock {
public:
    virtual ~UpdaterClock() = default;
    // Whole seconds of the steady clock.
    virtual std::int64_t NowSeconds();
    // Whole seconds of the wall clock (the telemetry and picture intervals).
    virtual std::int64_t WallSeconds();
    // Sleeps the whole duration (a signal does not cut it short). Blocks.
    virtual void Sleep(std::chrono::milliseconds duration);
};

} // namespace Velkor::Cloud
