#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "canopen/CanOpenModule.h"
#include "hardware/AxisModule.h"

namespace Velkor::Hardware {

// One CiA 402 servo drive: a robot or external axis of the CANopen protocol.
// Every field is an atomic: the receive thread decodes into them while the
// cycle, the enabling and the reports read them.
class AxisModuleCanOpen : public CanOpenModule, public AxisModule {
public:
    // Operating profiles of a drive; 0 stands for none or unknown.
    enum CANopenProfile : std::int32_t {
        None = 0,
        Position = 1,        // Profile Position
        IPO = 2,             // Interpolated Position
        CSP = 3,             // Cyclic Synchronous Position
        Velocity = 4,        // Profile Velocity
        CSV = 5,             // Cyclic Synchronous Velocity
        Homing = 6,
        HomingSetToZero = 7, // homing by setting the present position to zero
    };

    // CiA 402 device states as the status word names them; Unknown until the
    // first status word (module text "na").
    enum DriveState : std::int32_t {
        Unknown = 0,
        NotReadyToSwitchOn,
        SwitchOnDisabled,
        ReadyToSwitchOn,
        SwitchedOn,
        OperationEnabled,
        QuickStopActive,
        FaultReactionActive,
        Fault,
        StartUp,
    };

    // Values of homingState: a homing run asked for, and a run that failed.
    static constexpr int HOMING_REQUESTED = 3;
    static constexpr int HOMING_FAILED = 7;
    // No position in increments (heldIncrements, measuredIncrements).
    static constexpr std::int64_t NO_INCREMENTS = std::numeric_limits<std::int64_t>::min();

    // Status-word bits and values of the CiA 402 state "operation enabled".
    static constexpr std::uint16_t STATE_MASK = 0x006F;
    static constexpr std::uint16_t OPERATION_ENABLED = 0x0027;

    explicit AxisModuleCanOpen(CanId nodeId) : CanOpenModule(nodeId) {}

    // "Position", "IPO", "CSP", "Velocity", "CSV", "Homing", "Homing
    // (set-to-zero)" for 1 to 7, "unknown" for any other value.
    static std::string CANopenProfileToString(int profile);

    // The state a status word names, and that state's name
    // ("not_ready_to_switch_on", ..., "start_up"; "na" for Unknown).
    static DriveState DecodeStatusWord(std::uint16_t statusWord);
    static const char* DriveStateName(DriveState state);

    // Recomputes m_Current (mA) from currentA and currentB (A): the vector
    // magnitude, divided by sqrt(2) in closed loop (bit 0 of motorDriveSubmode).
    void UpdateCurrent();

    // Takes a position actual value (0x6064) as the drive reported it:
    // measuredIncrements := increments, m_MeasuredPosition := (increments -
    // gearZero) / gearScale in double, which holds every 32-bit value
    // exactly. False, with nothing stored, when that is no number (a gear
    // scale of 0 included). Receive thread; no allocation.
    bool TakePosition(std::int32_t increments);
    // A joint position in increments: position x gearScale + gearZero in
    // double, truncated toward zero and saturated to 32 bits; false when it
    // is no number.
    bool ToIncrements(double position, std::int32_t& increments) const;
    // The increments of m_CommandedPosition: heldIncrements when the target
    // is that position to float precision (the master's joint targets are
    // floats, which hold only 24 bits), otherwise ToIncrements. Cycle; no
    // allocation.
    bool CommandedIncrements(std::int32_t& increments) const;

    // True only in the state "operation enabled" of a drive that is alive
    // (neither BusDead nor ModuleDead set, not lost since the last reset).
    bool is_enabled() const override;

    std::atomic<std::uint32_t> motorDriveSubmode{0}; // object 0x3202; bit 0: closed loop
    std::atomic<CANopenProfile> profile{None};       // profile the drive was last set up for
    std::atomic<CANopenProfile> actualProfile{None}; // profile the drive reports
    std::atomic<std::uint16_t> statusWord{0};        // last status word (0x6041)
    // The state of the last status word; the module text holds its name and
    // is rewritten only when it changes, so the cycle compares this number.
    std::atomic<DriveState> driveState{Unknown};
    // Status words received as SDO answers (0x6041 uploads) so far: the drive
    // answers in order, so one counted after a request shows every control
    // word written before it.
    std::atomic<std::uint32_t> statusWordAnswers{0};
    // Entries into operation enabled the drive reported so far (receive
    // thread): each one starts a fresh set-point delivery from where the
    // drive stands (see SetPointDelivery::entry).
    std::atomic<std::uint32_t> enabledEntries{0};
    std::atomic<std::uint16_t> controlWord{0};       // last control word written (0x6040)
    std::atomic<int> homingState{1};
    std::atomic<std::uint16_t> homingStatusBits{0};
    // Process-clock ticks at which a homing run the drive took was started,
    // while the cycle watches it (until it ends, fails or the drive is set up
    // for another mode); 0 for none.
    std::atomic<std::int64_t> homingStartTicks{0};
    // Since the last homing set-up the drive reported a status word without
    // homing attained in operation enabled: a later attained bit belongs to
    // this run, not to an earlier one still on its way.
    std::atomic<bool> homingArmed{false};
    std::atomic<std::int8_t> homingMethod{0};        // object 0x6098
    std::atomic<std::int32_t> homeOffset{0};         // object 0x607C
    std::atomic<std::uint32_t> homingCaptureMode{0}; // object 0x3243:1
    std::atomic<std::int32_t> minPositionLimit{0};   // object 0x607D:1
    std::atomic<std::int32_t> maxPositionLimit{0};   // object 0x607D:2
    std::atomic<std::int16_t> limitSwitchErrorOptionCode{-1}; // object 0x3701
    // The last position actual value, in increments as the drive sent it;
    // NO_INCREMENTS before the first.
    std::atomic<std::int64_t> measuredIncrements{NO_INCREMENTS};
    // The set-point the last reset gave the drive (its measured increments
    // then); NO_INCREMENTS for none. See CommandedIncrements.
    std::atomic<std::int64_t> heldIncrements{NO_INCREMENTS};
    std::atomic<float> currentA{0.0f};               // motor currents, A
    std::atomic<float> currentB{0.0f};

    // Delivery of the position set-points by PDO; the cycle's own, read and
    // written only under the module mutex while set-points go out, and
    // cleared by the cycle whenever it sends none.
    struct SetPointDelivery {
        int missed = 0;                               // set-point frames the link refused in a row
        std::int64_t delivered = NO_INCREMENTS;       // the last set-point the drive took
        std::int64_t previousTarget = NO_INCREMENTS;  // the master's set-point of the tick before
        std::int64_t missedStep = 0;                  // the motion of the set-point it missed
        // The link refused this tick's set-point: it is tried again later in
        // the tick (0 none, else the kind of frame) with this value.
        int refusedFrame = 0;
        double refusedValue = 0.0;
        std::int64_t unsentSince = 0; // ticks of the first tick whose set-point stayed unsent; 0 while they go out
        // The last set-point the link took since the last SYNC it took: the
        // drive applies it at the next SYNC.
        std::int64_t unsynced = NO_INCREMENTS;
        std::int64_t motion = 0; // the path's motion in this tick
        // enabledEntries when this delivery started: once the drive entered
        // operation enabled again, nothing computed before reaches it.
        std::uint32_t entry = 0;
    };
    SetPointDelivery delivery;

    // The start of interpolation (IPO drives): the control word with the
    // new-set-point bit cleared, then set, each written once and its
    // confirmation awaited, then the drive's status bit 12 (interpolation
    // active). The cycle's own, under the module mutex; Idle whenever the
    // cycle sends no set-points.
    struct InterpolationStart {
        enum Phase : std::uint8_t { Idle, Clearing, Setting };
        Phase phase = Idle;
        std::int64_t since = 0;        // process-clock ticks of the last control word written
        std::uint32_t confirmed = 0;   // controlWordConfirmations then
    };
    InterpolationStart interpolationStart;
    // Control-word downloads (0x6040) the drive confirmed so far (receive thread).
    std::atomic<std::uint32_t> controlWordConfirmations{0};
    // ---- run-time supervision ----
    // The mode display (0x6061) of the last transmit PDO 1, as the drive sent it.
    std::atomic<std::int8_t> modeDisplay{0};
    // The control cycle's own (under the module mutex): the drive has been
    // seen driven in operation enabled in the mode it was set up for, and
    // the exchanges in a row since in which it reported another state.
    bool driven = false;
    int leftEnabledExchanges = 0;
    // A lost drive's halt: the cycle's own (process-clock ticks it asked for
    // the last one since the loss; 0 for none), and whether the worker has
    // yet to end it.
    std::int64_t haltedAt = 0;
    std::atomic<bool> haltPending{false};
};

} // namespace Velkor::Hardware
