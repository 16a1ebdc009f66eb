#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "master/JogValueSlots.h"
#include "master/PendingCommandSlot.h"

namespace Velkor {

// The operator's console: a reader thread takes lines from standard input,
// echoes each non-empty one and acts on the line commands; the main loop reads
// the console's jog values and takes its pending command every pass.
//
// Line commands: "help" prints the help text; "us" and "de" choose the US or
// the German key layout; "exit" requests the orderly software shutdown, which
// the main loop runs (ShutdownRequest). The others only leave a command for
// the main loop's command table: "dump" (100), "poslog start" (101),
// "poslog stop" (102), the digits "5" (2), "6" (3), "7" (4), "1" (10),
// "2" (11), "8" (14), "9" (16), "0" (13), and "o"/"l", which raise or lower
// the console's override step value by 10 (from 40, within 10..100) and
// leave code 33 with it as number argument. The jog keys change one jog
// value by +10 or -10 or set it to 0, without a limit (German layout; US
// swaps "y" and "z"):
//   A1 q a y, A2 w s x, A3 e d c, A4 r f v, A5 t g b, A6 z h n, E1 u j m.
// Every other line is only echoed.
//
// The global console object of the start-up module starts its reader during
// static initialisation; the thread runs until the process ends and is never
// joined. At the end of standard input it keeps polling every 100 ms.
class KeyboardInput {
public:
    static constexpr int POLL_INTERVAL_MS = 100;
    static constexpr int OVERRIDE_STEP_START = 40;
    enum KeyLayout : int { GERMAN = 0, US = 1 };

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
    // The help text, on standard output, after the log lines logged before
    // (waiting for them at most HELP_LOG_WAIT).
    static void PrintHelp();
    static constexpr std::chrono::seconds HELP_LOG_WAIT { 1 };
    // Zeroes the nine jog values.
    void ResetJogValues();

    // Read by the main loop each pass.
    JogValueSlots m_jogValues;
    PendingCommandSlot m_command;
    // The loop runs while it is false; nothing in the controller sets it.
    std::atomic<bool> m_stop{false};
    // The override value the console asked for last.
    std::atomic<int> m_overrideStep{OVERRIDE_STEP_START};
    std::atomic<int> m_keyLayout{GERMAN};

private:
    // A jog key of the current layout: true when the line is one.
    bool ProcessJogKey(const std::string& line);
    // "o" (+10) and "l" (-10).
    void StepOverride(int step);
};

} // namespace Velkor
