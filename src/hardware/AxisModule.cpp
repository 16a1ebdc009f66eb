#include "hardware/AxisModule.h"

namespace Velkor::Hardware {

// Atomics of these widths must not fall back to a hidden lock: the control
// cycle reads and writes them.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<JointErrorCode>::is_always_lock_free);

} // namespace Velkor::Hardware
