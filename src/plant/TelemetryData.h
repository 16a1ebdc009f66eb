#pragma once

#include <memory>
#include <string>

namespace Velkor {
class RobotMaster;
} // namespace Velkor

namespace Velkor::Cloud {

// The cloud's telemetry snapshot: twelve texts gathered from the robot
// master's hardware protocol, its motion interpreter and the system counters.
// The client keeps the last published snapshot, collects a fresh one into a
// copy of it, compares the two and swaps the fresh one in.
//
// Cloud updater thread. The program list is read only by trying its lock:
// while a load or deletion holds it, ProgramRunning, SubPrograms and
// CurrentCommand keep what they held, so a load causes no burst of its own.
class TelemetryData {
public:
    // Fills the fields from master (nothing without one). A std::exception
    // stops the collection: the fields filled before keep their new texts,
    // the rest their old ones, and ERROR "Cloud: Exception while collecting
    // data: <text>" is logged. Never throws. May wait for the kinematic's and
    // the protocol's own locks; allocates.
    void CollectData(const std::shared_ptr<RobotMaster>& master);

    bool operator==(const TelemetryData& other) const = default;
    void swap(TelemetryData& other) noexcept;

    // ---- in comparison order ----
    std::string LastMessage;     // the protocol's error text in the cloud's wording
    std::string ErrorString;     // the protocol's short error text
    std::string ErrorCodes;      // sixteen module error texts joined by "-", "n/a" for none
    std::string TemperaturesPCB; // sixteen board temperatures ("%.3g") separated by blanks
    std::string ProgramRunning;  // the loaded program's file name, "none" for "n/a"
    std::string SubPrograms;     // the sub-programs' file names joined by ";"
    std::string CurrentCommand;  // "Cmd <n> of <m> in Prog <p>"
    std::string UpTimeComplete;  // the system counters as "%d"
    std::string UpTimeLast;
    std::string UpTimeEnabled;
    std::string UpTimeMotion;
    std::string ProgramStarts;
};

} // namespace Velkor::Cloud
