#pragma once

#include <mutex>

namespace Velkor {

// A command for the main loop: code (0: none) and its two arguments. The
// console and the display deliver their second integer argument as number.
struct PendingCommand {
    int code = 0;
    int integer = 0;
    float number = 0.0f;

    bool operator==(const PendingCommand&) const = default;
};

// The one pending command of a slow source (console, front-panel display): a
// new command replaces an unread one; the main loop takes code and arguments
// together and clears the code in the same step. Any thread; the lock is held
// only to copy three values (never from the control cycle).
class PendingCommandSlot {
public:
    void Set(int code, int integer, float number);
    // The pending command, its code cleared in the slot (the arguments stay).
    PendingCommand Take();

private:
    std::mutex m_Mutex;
    PendingCommand m_Command;
};

} // namespace Velkor
