#pragma once

#include <cstdint>

namespace Velkor {

// Numbers of the system variables (counters) of StateSingleton. The numbers are part of
// the interface (Modbus registers, CRI status, cloud telemetry); 6 to 9 are unused.
// Any other number may be passed (static_cast<SystemVar>(n)); it is ignored or answered with -1.
enum class SystemVar : std::int32_t {
    UpTimeComplete = 0,            // minutes of control-cycle run time over the controller's life
    UpTimeLast = 1,                // minutes, advanced together with UpTimeComplete
    UpTimeEnabled = 2,             // minutes with the motors enabled
    UpTimeMotion = 3,              // minutes in motion
    ProgramStarts = 4,             // program starts, stored
    ProgramStartsSinceStartup = 5, // program starts since this process began, never stored
    JointDirChangesJ1 = 10,        // direction reversals of joint slot 1 ...
    JointDirChangesJ2 = 11,
    JointDirChangesJ3 = 12,
    JointDirChangesJ4 = 13,
    JointDirChangesJ5 = 14,
    JointDirChangesJ6 = 15,
    JointDirChangesJ7 = 16,
    JointDirChangesJ8 = 17,
    JointDirChangesJ9 = 18, // ... to joint slot 9 (external axis E3)
};

} // namespace Velkor
