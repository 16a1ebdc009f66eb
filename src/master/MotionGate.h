#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/RobotState.h"

namespace Velkor {

// Why the robot master refuses motion now: the one place every motion
// request asks (a CRI Move, a program start, a Modbus move coil, the PLC's
// Play) and that the published state's error reads. The reasons, first one
// that holds:
//   - a serious failure (the cycle drives nothing);
//   - an error stop: a hardware error arose while the motors were on, and no
//     Reset has cleared it since; its error text and joint codes stand in
//     the published state until then, whatever the drives report meanwhile;
//   - the motors are off: switched off by the master (Disable, zeroing, the
//     end) and not enabled again since, or the drives' last read-back did
//     not show them enabled (never enabled, or gone out of operation);
//     unless the cycle judges them itself (debug mode, no link).
// The cycle writes the error stop and the read-back state; the operations
// of other threads write the switch-off and clear the stop. Every flag is
// an atomic; the refusal's text is copied out under a lock that the cycle
// only ever tries (it keeps the text for a later tick when it finds it
// taken), so reading the gate never blocks the cycle.
class MotionGate {
public:
    using ErrorCodes = decltype(DataTypes::RobotState::jointErrorCodes);

    enum class Reason { None, SeriousFailure, ErrorStop, MotorsOff };
    struct Refusal {
        Reason reason = Reason::None;
        std::string text; // the client's reason: "motors not enabled", "serious failure <why>", ...
        explicit operator bool() const { return reason != Reason::None; }
    };

    // The refusal of a motion request now; Reason::None when motion may
    // start. Any thread; allocates the text, never waits for the cycle.
    Refusal Check() const;
    // "" or the text of Check().
    std::string RefusalText() const { return Check().text; }

    // ---- error stop ----
    // Latches an error stop on `error` with `codes`; `refusal` is the text
    // a motion request is refused with ("... stopped the motion, reset
    // first"). Cycle thread only; allocates.
    void Latch(const std::string& error, const ErrorCodes& codes, const std::string& refusal);
    // A Reset clears the stop. Any thread; lock-free.
    void Clear() { m_latched.store(false); }
    // An error stop waits for its Reset. Any thread; lock-free.
    bool Latched() const { return m_latched.load(); }
    // While an error stop stands, `errorText` and `codes` become the stop's
    // own, whatever the drives report now; true then. Cycle thread; does
    // not allocate beyond the text's capacity.
    bool ShowStop(std::string& errorText, ErrorCodes& codes) const;
    // The stop's error text and its jog refusal ("Cannot jog, ..."). Cycle thread.
    const std::string& StopError() const { return m_error; }
    const std::string& JogRefusal() const { return m_jogRefusal; }

    // ---- motors ----
    // The master switched the motors off (true) or enabled them (false). Any thread.
    void SetSwitchedOff(bool off) { m_switchedOff.store(off); }
    bool SwitchedOff() const { return m_switchedOff.load(); }
    // The cycle's last read-back: whether the drives reported themselves
    // enabled without an error, and whether the motors are left for the
    // cycle to judge (debug mode, no link to judge by). Cycle thread.
    void ShowReadBack(bool drivesEnabled, bool leftToCycle)
    {
        m_drivesEnabled.store(drivesEnabled);
        m_leftToCycle.store(leftToCycle);
    }

    // The texts of the refusals the gate gives itself.
    static constexpr const char* MOTORS_NOT_ENABLED = "motors not enabled";
    static constexpr const char* SERIOUS_FAILURE = "serious failure ";

private:
    // Publishes the stop's refusal to the other threads when the lock is free. Cycle thread.
    void TryPublish() const;

    std::atomic<bool> m_latched{false};
    std::atomic<bool> m_switchedOff{false};
    std::atomic<bool> m_drivesEnabled{false};
    // Until the first read-back the cycle judges by itself.
    std::atomic<bool> m_leftToCycle{true};
    // Cycle: the stop's error, codes, refusals.
    std::string m_error;
    ErrorCodes m_codes{};
    std::string m_refusal;
    std::string m_jogRefusal;
    // The refusal as the other threads read it.
    mutable std::mutex m_publishedMutex;
    mutable std::string m_published;
    mutable std::atomic<bool> m_publishPending{false};
};

} // namespace Velkor
