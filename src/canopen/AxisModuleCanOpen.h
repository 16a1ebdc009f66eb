#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "canopen/CanOpenModule.h"
#include "hardware/AxisModule.h"

namespace Velkor::Hardware {

class CanOpenDrive;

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

    // Values of homingState: a homing run asked for, attained with its
    // target reached (done) or not yet (confirmed), and a run that failed.
    static constexpr int HOMING_REQUESTED = 3;
    static constexpr int HOMING_DONE = 5;
    static constexpr int HOMING_CONFIRMED = 6;
    static constexpr int HOMING_FAILED = 7;
    // No position in increments (heldIncrements, measuredIncrements).
    static constexpr std::int64_t NO_INCREMENTS = std::numeric_limits<std::int64_t>::min();

    // Status-word bits and values of the CiA 402 state "operation enabled".
    static constexpr std::uint16_t STATE_MASK = 0x006F;
    static constexpr std::uint16_t OPERATION_ENABLED = 0x0027;

    explicit AxisModuleCanOpen(CanId nodeId);
    ~AxisModuleCanOpen() override;
    AxisModuleCanOpen(const AxisModuleCanOpen&) = delete;
    AxisModuleCanOpen& operator=(const AxisModuleCanOpen&) = delete;

    // "Position", "IPO", "CSP", "Velocity", "CSV", "Homing", "Homing
    // (set-to-zero)" for 1 to 7, "unknown" for any other value.
    static std::string CANopenProfileToString(int profile);
    // A profile the master drives by set-points: any but none and the homing ones.
    static constexpr bool Drives(CANopenProfile profile)
    {
        return profile != None && profile != Homing && profile != HomingSetToZero;
    }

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
    // Status words decoded so far, from SDO answers and transmit PDOs alike
    // (counted once driveState holds the word's state), and the steady-clock
    // ticks at which the last transmit PDO 1 brought one (0: none yet): a
    // walk takes the drive's report of each step from whichever comes first.
    std::atomic<std::uint32_t> statusReports{0};
    // A boot-up came after its last status word (the receive thread sets it
    // at the boot-up and clears it with the next status word): the state it
    // last reported is of before its restart, which may have kept its power
    // stage (a reset communication) or not (a reset node, a power cycle).
    std::atomic<bool> restartedSinceReport{false};
    // Another node wrote to the drive (an SDO request, a receive PDO on its
    // ID), statusReports then: while no report came since, its state is
    // unknown. Receive thread; cleared by Connect.
    std::atomic<bool> foreignWrite{false};
    std::atomic<std::uint32_t> reportsAtForeignWrite{0};
    std::atomic<std::int64_t> pdoStatusAt{0};
    // Entries into operation enabled the drive reported so far (receive
    // thread): each one starts a fresh set-point delivery from where the
    // drive stands (see CanOpenDrive::Renew).
    std::atomic<std::uint32_t> enabledEntries{0};
    // Errors the drive reported so far (receive thread): emergencies with an
    // error code or register, and entries into fault or fault reaction
    // active. An operation counts them from its start to tell whether the
    // drive reported one meanwhile; lastErrorReport is the last of them (an
    // emergency's error code with its error register in bits 16 to 23, or
    // FAULT_REPORT with the status word).
    std::atomic<std::uint32_t> errorReports{0};
    std::atomic<std::uint32_t> lastErrorReport{0};
    // The emergency with an error code the drive reported in operation and
    // has not taken back (its error code, its error register in bits 16 to
    // 23; 0 for none): it stands in the error report until the drive's
    // emergency 0000 or a reset. Written by the receive thread and the reset.
    std::atomic<std::uint32_t> standingEmergency{0};
    static constexpr std::uint32_t FAULT_REPORT = 0x1000000;
    // Counts one report (lastErrorReport first). Receive thread; no allocation.
    void TakeErrorReport(std::uint32_t report)
    {
        lastErrorReport = report;
        ++errorReports;
    }
    // "reported emergency 0x2310 (error register 0x03)", "reported fault
    // (status word 0x0218)" of a report.
    static std::string ErrorReportText(std::uint32_t report);
    std::atomic<std::uint16_t> controlWord{0};       // last control word written (0x6040)
    // Serializes the writers of controlWord: an operation's walk and the
    // drive's owner on the cycle each compute the next word from the last
    // one, queue its SDO write and store it while holding this, so no word
    // computed from an older one goes out after a newer one. Held only that
    // long (the SDO write is queued, not awaited); the cycle only tries it
    // and leaves its write to a later tick while it is taken.
    std::mutex controlWordMutex;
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
    // Settings the drive holds as this set-up round wrote them and the drive
    // confirmed (HELD_* bits): a reset's mode set-up does not write them
    // again, so a slow drive's reset waits for fewer answers. A new set-up
    // round clears them all; a homing set-up the maker's settings it changes.
    static constexpr std::uint32_t HELD_MAKER_SETTINGS = 1u << 0;     // 0x3701, 0x3243:1
    static constexpr std::uint32_t HELD_INTERPOLATION_PERIOD = 1u << 1; // 0x60C2:1, 0x60C2:2
    static constexpr std::uint32_t HELD_BUFFER_ENABLED = 1u << 2; // 0x60C4:6 = 1, by the reset under way
    std::atomic<std::uint32_t> heldSettings{0};
    // The last position actual value, in increments as the drive sent it;
    // NO_INCREMENTS before the first.
    std::atomic<std::int64_t> measuredIncrements{NO_INCREMENTS};
    // The set-point the last reset gave the drive (its measured increments
    // then); NO_INCREMENTS for none. See CommandedIncrements.
    std::atomic<std::int64_t> heldIncrements{NO_INCREMENTS};
    std::atomic<float> currentA{0.0f};               // motor currents, A
    std::atomic<float> currentB{0.0f};

    // Control-word downloads (0x6040) the drive confirmed so far (receive thread).
    std::atomic<std::uint32_t> controlWordConfirmations{0};
    // ---- run-time supervision ----
    // The mode display (0x6061) of the last transmit PDO 1, as the drive sent it.
    std::atomic<std::int8_t> modeDisplay{0};
    // When (CANInterface clock ticks, as the frames came on the bus) the
    // drive's last mode display came (transmit PDO 1 or SDO answer), and when
    // it confirmed the master's last write of its operation mode (0x6060):
    // a display older than that confirmation is no answer to the write.
    // Receive thread; read by the drive's owner.
    std::atomic<std::int64_t> modeShownAt{0};
    std::atomic<std::int64_t> modeTakenAt{0};

    // The drive's owner on the control cycle: what the cycle keeps of it and
    // decides for it at every tick (see CanOpenDrive). One per drive, for
    // the drive's whole life.
    CanOpenDrive& Owner() { return *m_Owner; }
    const CanOpenDrive& Owner() const { return *m_Owner; }

private:
    std::unique_ptr<CanOpenDrive> m_Owner;
};

} // namespace Velkor::Hardware
