#pragma once

#include <atomic>
#include <string>

#include "master/JogValueSlots.h"
#include "master/PendingCommandSlot.h"

namespace Velkor {

// The operator's console: a reader thread takes lines from standard input,
// echoes each non-empty one and acts on the line commands; the main loop reads
// the console's jog values and takes its pending command every pass.
//
// Line commands: "help" prints the help text; "exit" requests the orderly
// software shutdown, which the main loop runs (ShutdownRequest). Every other
// line is only echoed.
//
// The global console object of the start-up module starts its reader during
// static initialisation; the thread runs until the process ends and is never
// joined. At the end of standard input it keeps polling every 100 ms.
class KeyboardInput {
public:
    static constexpr int POLL_INTERVAL_MS = 100;

    // Zero jog values and no command; with startReader a detached thread runs
    // KeyboardLoop on this object, which must then live until the process ends.
    explicit KeyboardInput(bool startReader = true);
    // Does not stop the reader thread.
    virtual ~KeyboardInput() = default;
    KeyboardInput(const KeyboardInput&) = delete;
    KeyboardInput& operator=(const KeyboardInput&) = delete;

    // The reader loop (reader thread): one line of standard input without its
    // line end ("\n" or "\r\n"), then ProcessLine, then 100 ms; anything
    // thrown is logged and the loop goes on.
    void KeyboardLoop();
    // One console line: an empty line does nothing; any other is echoed as
    // `You entered: "<line>"` on standard output (flushed) and then compared
    // whole, letter case counting, with the line commands.
    void ProcessLine(const std::string& line);
    // The help text, on standard output.
    static void PrintHelp();
    // Zeroes the nine jog values.
    void ResetJogValues();

    // Read by the main loop each pass.
    JogValueSlots m_jogValues;
    PendingCommandSlot m_command;
    // The loop runs while it is false; nothing in the controller sets it.
    std::atomic<bool> m_stop{false};
};

} // namespace Velkor
