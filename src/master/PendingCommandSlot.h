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

// Codes of the main loop's command table that the CRI clients send as well.
namespace PendingCode {
// Replay mode single; repeat and step follow (the code is 7 plus the mode).
constexpr int REPLAY_SINGLE = 7;
constexpr int REPLAY_STEP = 9;
// Reference all joints by the robot's referencing method.
constexpr int REFERENCE_ALL = 16;
} // namespace PendingCode

// The one pending command of a slow source (console, front-panel display): a
// new command replaces an unread one; the main loop takes code and arguments
// together and clears the code in the same step. Any thread; the lock is held
// only to copy three values (never from the control cycle).
class PendingCommandSlot {
public:
    void Set(int code, int integer, float number);
    // Sets the code alone; the arguments stay.
    void SetCode(int code);
    // The integer argument, read and written alone (a source may scan into it).
    int Integer() const;
    void SetInteger(int integer);
    // The pending command, its code cleared in the slot (the arguments stay).
    PendingCommand Take();

private:
    mutable std::mutex m_Mutex;
    PendingCommand m_Command;
};

} // namespace Velkor
