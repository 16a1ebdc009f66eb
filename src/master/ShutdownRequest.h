#pragma once

#include <atomic>

namespace Velkor {

// The one pending request to end the controller, which the main loop serves
// at the top of its next pass: an orderly software shutdown (program stopped,
// robot reset, variables and project saved, exit code 0), a system shutdown
// (the same steps, then the machine powers off), a restart (the same steps,
// then the machine reboots) or an immediate end with an exit code (nothing
// saved). The console, the signal handlers, the CRI listener, the command
// table and the hardware only request; the first request counts and later
// ones are ignored, so the shutdown runs once, on the main thread. Only a
// restart whose reboot was issued (or failed) is withdrawn again: the
// controller then goes on, and a later request counts.
//
// Every operation is a lock-free atomic access: safe from any thread and
// from a signal handler; none blocks or allocates.
class ShutdownRequest {
public:
    enum Kind : int {
        NONE = 0,
        SOFTWARE_SHUTDOWN = 1, // the orderly shutdown with save, exit code 0
        EXIT = 2,              // end at once with the request's exit code
        SYSTEM_SHUTDOWN = 3,   // the orderly shutdown of the whole system
        RESTART = 4,           // the orderly shutdown's steps, then a reboot
    };

    struct Request {
        Kind kind = NONE;
        int exitCode = 0;                // EXIT only: 0 to 255
        bool writeConfiguration = true;  // SYSTEM_SHUTDOWN and RESTART: save the project
    };

    // Requests the orderly software shutdown; ignored after an earlier request.
    static void RequestSoftwareShutdown() noexcept;
    // Requests the system shutdown; ignored after an earlier request.
    static void RequestSystemShutdown(bool writeConfiguration) noexcept;
    // Requests the restart; ignored after an earlier request.
    static void RequestRestart(bool writeConfiguration) noexcept;
    // Requests the end with exitCode (its low 8 bits, as the process status
    // carries it); ignored after an earlier request.
    static void RequestExit(int exitCode) noexcept;
    // The request made first, or NONE. Stays set: the main loop serves it once
    // and ends the process (a restart may withdraw itself, see Withdraw).
    static Request Pending() noexcept;
    // Clears the pending request when it is still this one (compare and
    // swap); true when it was cleared. A request made since stays.
    static bool Withdraw(const Request& request) noexcept;

    // Clears the request (tests).
    static void ResetForTest() noexcept;

private:
    // 0 none, 1 software shutdown, EXIT_FLAG | code an exit, SYSTEM_FLAG |
    // (1 with the project saved, else 0) a system shutdown, RESTART_FLAG |
    // (the same save bit) a restart.
    static constexpr int EXIT_FLAG = 0x100;
    static constexpr int SYSTEM_FLAG = 0x200;
    static constexpr int RESTART_FLAG = 0x400;
    static void Store(int value) noexcept;
    static int Encode(const Request& request) noexcept;

    static std::atomic<int> s_Request;
    static_assert(std::atomic<int>::is_always_lock_free, "the request is set from signal handlers");
};

} // namespace Velkor
