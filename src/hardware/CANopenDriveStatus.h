#pragma once

#include <cstdint>

namespace Velkor::Hardware {

// What the hardware report shows of one CiA 402 drive of the CANopen
// protocol: its last control and status words and its operating profile,
// numbered as the CANopen protocol numbers them (1 Position, 2 IPO, 3 CSP,
// 4 Velocity, 5 CSV, 6 Homing, 7 Homing (set-to-zero)). A plain value; any
// thread.
struct CANopenDriveStatus {
    std::uint16_t controlWord = 0;
    std::uint16_t statusWord = 0;
    int profile = 0;       // the profile requested of the drive (printed)
    int actualProfile = 0; // the profile the drive was last set up for

    // "Position", "IPO", "CSP", "Velocity", "CSV", "Homing", "Homing
    // (set-to-zero)" for 1 to 7, "unknown" for any other number.
    static const char* ProfileToString(int profile);
};

} // namespace Velkor::Hardware
