#pragma once

namespace DataTypes {
class RobotState;
}

namespace Velkor {

class RobotMaster;

namespace Camera {
class ICameraManager;
}

// Fixed reports of the controller, written as INFO log lines (and so to the
// console, the log file and the CRI log buffer): the start-up reports and the
// main loop's periodic status. Main thread; they allocate their texts.

// "Platform: Linux" and the detected board type.
void PrintPlatformInfo();
// The optional features this controller offers, each followed by one blank.
void PrintAvailableFeatures();
// "Executed as: " with every argument, argv[0] included, as ` "<argument>"`.
void PrintCommandLineArguments(int argc, const char* const* argv);
// The bits of the module error code that the hardware report prints, framed
// by empty lines.
void PrintErrorCodes();

// One line of the cycle timer's last statistics window: frequency (Hz),
// minimum and maximum cycle time (ms, from whole microseconds) and the
// master's cycle load (percent).
void PrintRobotStateFrequencyStatus(const RobotMaster& master);
// The modules of the master's hardware protocol, group by group (robot,
// tool, external, platform axes, then the digital I/O modules): error codes
// with supply, current, emergency-stop bits and operation mode; board and
// motor temperatures with the CPU temperature; referenced and ready flags;
// with the CANopen protocol also its drives' control and status words and
// profiles. state is the main loop's copy of the robot state. The modules are
// read without holding the module lists: when a module goes while the report
// is built, the report is skipped with an ERROR line.
void PrintHardwareStatus(const RobotMaster& master, const DataTypes::RobotState& state);
// The main loop's status line of the robot: pose, target joints (at most six
// robot axes), external, platform and tool axes where the protocol has them,
// error and kinematic state, the motion and logic interpreters' run states
// and the cameras' text (cameras may be null).
void PrintStatusLine(RobotMaster& master, const DataTypes::RobotState& state, Camera::ICameraManager* cameras);

} // namespace Velkor
