#pragma once

#include <cstdint>

namespace Velkor::Hardware {

// The CiA 402 words and operating profiles of one CANopen drive, as the
// hardware report prints them. Profiles are the CANopen profile numbers
// (1 Position, 2 IPO, 3 CSP, 4 Velocity, 5 CSV, 6 Homing, 7 Homing
// (set-to-zero), 0 none or unknown).
struct CANopenDriveStatus {
    std::uint16_t controlWord = 0; // last control word written
    std::uint16_t statusWord = 0;  // last status word received
    int profile = 0;               // profile the drive was last set up for
    int actualProfile = 0;         // profile the drive reports
};

} // namespace Velkor::Hardware
