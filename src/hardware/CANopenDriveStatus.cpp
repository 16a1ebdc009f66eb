/*
 * Maps a drive's profile number to fixed text for the hardware report; 0 and numbers outside 1 to
 * 7 give "unknown", so callers never get null.
 */
#include "hardware/CANopenDriveStatus.h"

namespace Velkor::Hardware {

const char* CANopenDriveStatus::ProfileToString(int profile)
{
    switch (profile) {
    case 1:
        return "Position";
    case 2:
        return "IPO";
    case 3:
        return "CSP";
    case 4:
        return "Velocity";
    case 5:
        return "CSV";
    case 6:
        return "Homing";
    case 7:
        return "Homing (set-to-zero)";
    default:
        return "unknown";
    }
}

} // namespace Velkor::Hardware
