#pragma once

#include <functional>

#include "master/PendingCommandSlot.h"

namespace DataTypes {
class RobotState;
}

namespace Velkor {

class RobotMaster;

// The main loop's command table: what each command code of the console, the
// front-panel display and the active CRI client does. Codes 2 to 102 are
// defined; most reset every jog source first (ResetsJogValues), the output,
// override, CAN dump and position-log codes keep the jog values; any other
// code does nothing at all.
//
// Main thread, one command per pass. The robot operations block as they do
// (holds of the cycle, up to about 100 ms); their exceptions pass to the
// caller.
class CommandTable {
public:
    // What the table calls outside the master. An empty hook does nothing.
    struct Hooks {
        std::function<void()> resetJogValues;      // zero the console, display, client and merged jog values
        std::function<void()> queueProjectSave;    // a deferred project save
        std::function<void()> shutdownApplication; // request the orderly software shutdown
    };

    // The size of the CAN dump that the first "dump" sets up.
    static constexpr unsigned CAN_DUMP_SIZE = 50;

    CommandTable(RobotMaster& master, Hooks hooks);

    // Runs the command (code 0: nothing). state is the main loop's copy of
    // the robot state, which the teaching codes read.
    void Execute(const PendingCommand& command, const DataTypes::RobotState& state);
    // Whether the code resets every jog source before its action.
    static bool ResetsJogValues(int code);

private:
    void Run(const PendingCommand& command, const DataTypes::RobotState& state);
    void QueueProjectSave();
    // Codes 7 to 9 (with a save when the mode changes) and 61, 62 (without).
    bool SetReplayMode(int mode);
    void ReferenceAll();
    void SetOverride(float value);
    // Code 50: a straight motion to the robot's pose, in the user frame of
    // the empty name ("#base" while none of that name is stored).
    void TeachLinear(const DataTypes::RobotState& state);
    void ShutdownByArgument(int argument);
    void CanDump();

    RobotMaster& m_master;
    Hooks m_hooks;
};

} // namespace Velkor
