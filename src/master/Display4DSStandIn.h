#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "master/JogValueSlots.h"
#include "master/PendingCommandSlot.h"

namespace Velkor {

// Stands in for the serial front-panel display until it is built: it never
// opens or searches a serial port, so it stays unconnected, shows nothing,
// delivers no key input (jog values 0, no command) and keeps only what the
// main loop hands it. Main thread, apart from the slots, which any thread may
// use.
class Display4DSStandIn {
public:
    // Logs "Display 4DS: Connecting.." and that no display is driven; port is
    // not opened.
    void Connect(const std::string& port);
    // Key input and refresh of a connected display: nothing while unconnected.
    void update();
    void SetValues(const DataTypes::RobotState& state);
    // The pending command; its code is cleared.
    PendingCommand GetCommand();
    void ResetJogValues();
    bool IsConnected() const { return false; }

    JogValueSlots m_jogValues;
    PendingCommandSlot m_command;
    std::string m_errorText; // shown while connected; main thread
};

} // namespace Velkor
