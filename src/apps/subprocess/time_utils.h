#pragma once

namespace subprocess {

// Seconds on the steady clock since the first call in this process; never
// smaller than a value returned before. Thread-safe; does not block.
double monotonic_seconds();

// Sleeps for the given seconds (nothing for 0 or less), resuming after
// interruptions; returns the seconds that passed. Blocks the calling thread.
double sleep_seconds(double seconds);

} // namespace subprocess
