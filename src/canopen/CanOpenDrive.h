#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/CanOpenDriveWalk.h"
#include "canopen/CanOpenSyncRecord.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/RobotState.h"
#include "hardware/CrashStopSlot.h"

namespace Velkor::Hardware {

// The one owner of a CiA 402 drive on the control cycle. It holds what the
// cycle keeps of its drive (the set-point delivery, the start of its
// interpolation, its supervision while driven, the halt of a lost drive)
// and decides at every tick, from what the drive reports, what may be sent
// to it: whether it can be driven, its set-point, a hold where it stands or
// none and a fresh delivery, the retry of a set-point the link refused and
// what the SYNC made of it; whether it is lost for a change of its own mode
// or state, whether a lost drive is to be halted, and whether the power the
// master allows wants it walked down. Halts and walks down are requests the
// protocol hands to its worker; nothing here walks the drive.
//
// One per drive, owned by its AxisModuleCanOpen (AxisModuleCanOpen::Owner):
// it lives exactly as long as the drive. What the receive thread decodes
// (state, status word, positions, entries into operation enabled) stays in
// the drive, as atomics; the owner only reads it.
//
// It also watches the drive's reports while it drives it, each by the SYNC
// it answers (the newest SYNC before the report came on the bus), however
// late a thread read it: a drive driven by PDO whose transmit PDO 1 answers
// none of the protocol's limit of SYNCs in a row is driven no further (the
// robot is not driven, so the motion stops; the drive is sent nothing, so it
// stays where it took its last set-point) until it reports again; a report
// whose position lies farther than the following window from the set-point
// the drive had at its SYNC, two reports in a row, loses the drive. A single
// contrary report does neither: as the supervision, they act on the second
// report. Whatever starts a delivery anew (a rest, an entry into operation
// enabled, reports that return), it starts from a report that came after the
// drive took its last set-point, its first set-point at most one cycle's
// motion from there, and it is led to the path from there at the path's
// motion.
//
// Every walk down of the drive (a Disable, a reset with the motors off, a
// lost drive's halt, a refused Enable, the link closing, the shutdown)
// escalates here: its control word by SDO first; when the drive does not
// report leaving operation enabled within one step time, an NMT stop (a
// drive with an abort-connection option in 0x6007 then switches off by
// itself); a drive still reporting operation enabled after that is named as
// an ERROR, again every STILL_ENABLED_REPEAT while it lasts. The walks
// themselves are the operations' (CanOpenDriveWalk); the stop's decisions
// are the owner's.
//
// Threads: the tick functions (all but PoweredAgainst, HaltPending, EndHalt,
// Unreported, TakenAsEnabled and the stop's BeginStop and AdvanceStop) run on
// the control cycle only, while the exchange holds the module mutex; they
// never block or sleep, and allocate nothing but the log line of a drive they
// find lost (once per loss), missing its reports (rate-limited) or still
// enabled after its stop (once per repeat). Control words go to the SDO
// queue, set-points to the link, which refuses a frame rather than waits.
// The state is the cycle's own and read by no other thread, but for the
// halt's pending mark, which the worker clears (EndHalt), the two judgements
// the reports read (Unreported, TakenAsEnabled), and the stop's, which the
// operation walking the drive down writes (atomics).
class CanOpenDrive {
public:
    using Profile = AxisModuleCanOpen::CANopenProfile;
    using PowerPolicy = HardwareProtocolCANopen::PowerPolicy;

    explicit CanOpenDrive(AxisModuleCanOpen& drive) : m_Drive(drive) {}
    CanOpenDrive(const CanOpenDrive&) = delete;
    CanOpenDrive& operator=(const CanOpenDrive&) = delete;

    // ---- the start of a tick ----
    // The power invariant: the drive reports operation enabled while the
    // master's `policy` wants it held down (under HoldStandard the maker's
    // newer-firmware drives excepted; a drive the master references is
    // enabled by the master's own walk; one whose stop has run out of steps
    // is named instead, see StillEnabledAfterStop). Any thread: reads
    // atomics alone.
    bool PoweredAgainst(PowerPolicy policy) const;
    // While the master drives the drive in operation enabled (its control
    // word asks for it, its set-up is confirmed and it has shown the mode it
    // was set up for), it must stay so: one that shows another mode, or
    // reports another state in two reports in a row (however many ticks read
    // them), is lost, named with what it reported. Then a lost drive's halt: true when its walk down is to be
    // handed to the worker now (once per loss, and again when it reports
    // operation enabled by a transmit PDO 1 after that); it is pending
    // until the worker calls EndHalt. A drive lost reporting a fault (with
    // its standing emergency, where it sent one) is said to the clients as
    // well (HardwareProtocolCANopen::SayDriveFault). `now`: process-clock ticks.
    bool Supervise(HardwareProtocolCANopen& protocol, std::int64_t now);
    bool HaltPending() const { return m_HaltPending.load(); }
    // The worker's halt of the drive ended (worker).
    void EndHalt() { m_HaltPending = false; }
    // The owner drives the drive and takes it as in operation enabled: it
    // reported so, or it is the one contrary report the supervision lets
    // pass. The error report shows such a drive enabled. Any thread.
    bool TakenAsEnabled() const { return m_TakenAsEnabled.load(); }

    // At the start of each exchange: the drive, set up and driven by PDO
    // (`pdos`) in a profile it reports by transmit PDO 1, answered none of
    // the SYNCs of `syncs` up to `closed` (the newest whose time for an
    // answer is over, every frame before then read) since its newest report:
    // `limit` such SYNCs in a row and it is driven no further until its next
    // report (said through the protocol's report log, once each way). Each
    // new report is judged against the following window. True when the
    // drive reports again after it was driven no further.
    bool CountReports(HardwareProtocolCANopen& protocol, const CanOpenSyncRecord& syncs, std::uint64_t closed,
                      bool pdos, int limit);
    // The drive missed its reports (see CountReports). Any thread.
    bool Unreported() const { return m_Unreported.load(); }

    // ---- the set-point of a tick ----
    // Takes the master's target of state slot `slot` (-1: none) as the
    // drive's commanded position, and the bounds of the tick: one cycle's
    // motion of its joint at its velocity limit and the following window
    // (increments; 0: not known, none). True when the drive can be driven
    // this tick: it has no node, or it is alive, not missing its reports,
    // enabled (or taken as enabled: one contrary report), set up and in the
    // profile of its control mode (`robotProfile` for position control).
    // `exchange` numbers the cycle's exchanges, one per tick whether or not
    // it could run: the path's motion is per tick even where ticks passed
    // without an exchange (another thread held the modules).
    bool TakeTarget(const DataTypes::RobotState& state, int slot, Profile robotProfile, std::int64_t cycleMotion,
                    std::int64_t followingWindow, std::uint64_t exchange);
    // No set-point this tick: the next delivery starts anew from where the
    // drive stands.
    void Rest();
    // The robot is driven this tick: the drive's set-point by its profile
    // (SDO writes without `pdos`); `velocitySlot` is its target-velocity
    // slot, -1 for none. Whatever brought the drive into operation enabled
    // since its delivery began (an enable, a reset, the end of a homing run,
    // a recovery), no set-point computed before reaches it: its delivery
    // starts again from the position it reports. A position set-point by
    // PDO is watched: after a refused frame the drive is led back one
    // cycle's motion at a time from the set-point it took. An interpolating
    // drive whose interpolation does not run is started one step per tick
    // and meanwhile held where it stands.
    void Deliver(HardwareProtocolCANopen& protocol, const DataTypes::RobotState& state, int velocitySlot, bool pdos);
    // True when the drive lets the robot be held this tick: it has no node,
    // or it is set up.
    bool CanBeHeld() const;
    // A held tick (no set-point of the master): with the robot `driven`, a
    // drive in operation enabled is held by PDO at the set-point it took
    // (without one, where it reports it stands; a velocity drive at 0),
    // one that entered operation enabled again since held where it reports
    // it stands; otherwise, or while it misses its reports, it gets none and
    // its next delivery starts anew. After a held tick the drive is led to
    // the master's next target as after a fresh start.
    void HoldTick(HardwareProtocolCANopen& protocol, bool driven);
    // Sends again the set-point the link refused this tick (full transmit
    // queue); true while it is still refused.
    bool RetryRefused(HardwareProtocolCANopen& protocol);
    // The end of the tick's delivery: a set-point the link took, or none
    // for UNSENT_SET_POINT_LIMIT, after which the drive is lost (it bridges
    // a shorter gap from the last set-point it took). `now`: process-clock ticks.
    void EndDelivery(std::int64_t now);
    // After the tick's SYNC: with `synced` (SYNC number `sync` of the
    // protocol's record) the drive applies the set-point sent before it;
    // without, or with no set-point sent since the last SYNC, it stands
    // where it was, a cycle's motion further behind the path.
    void TakeSync(bool synced, std::uint64_t sync);

    // ---- the escalating stop ----
    // A walk down of the drive begins (the operation's thread, never the
    // cycle): from now on the drive has `stepTime` to report that it left
    // operation enabled.
    void BeginStop(std::chrono::milliseconds stepTime);
    // One look at the stop under way, with how its walk by control word
    // stands; false once the stop has ended. It ends when the walk is
    // confirmed, or has ended with the drive reporting a state below
    // operation enabled. A drive whose latest report is still operation
    // enabled once the step time has passed or its walk failed is stopped by
    // NMT (it takes no set-point and no SDO until a reset sets it up again);
    // a drive that reports another state (its set-up may have passed
    // meanwhile) is not. Logged. Operation's thread; may wait for the link.
    bool AdvanceStop(HardwareProtocolCANopen& protocol, CanOpenDriveWalk::Result walk);
    // The drive's stop ended with its NMT stop while it reported operation
    // enabled, and it has not reported another state since: nothing more
    // can switch it off. Any thread; atomics alone.
    bool StoppedByNmt() const;
    // ... and, as last heard, it is still NMT-stopped: no control word or
    // SDO reaches it, so a walk has nothing to do for it (a reset sets it up
    // again). Any thread; atomics alone.
    bool OutOfReach() const;
    // ... and it is known to be powered still: it takes no abort-connection
    // option (0x6007), or it reported operation enabled after its NMT stop;
    // not when it restarted after its last report (its state is unknown).
    bool StillEnabledAfterStop() const;
    // The drive booted (receive thread): its communication restarted, so an
    // NMT stop of before no longer holds it (it is pre-operational and takes
    // SDOs again). A stop under way goes on. Any thread; atomics alone.
    void TakeRestart();
    // Cycle: the ERROR naming a drive still enabled after its stop, again
    // every `repeat` (process-clock ticks) while it lasts; a drive that
    // reports another state ends it. `now`: process-clock ticks.
    void NameStillEnabled(std::int64_t now, std::int64_t repeat);

    // ---- the crash stop ----
    // Keeps the frames that stop the drive ready for a crash (CrashStop), for
    // its node and the profile it is set up for now (`pdos`: driven by PDO):
    // its receive PDO with the set-point it holds (a velocity drive: 0), the
    // control word "quick stop" by SDO, a SYNC where the PDO applies at
    // SYNC, NMT stop of its node. Its set-point follows every SYNC. Control
    // cycle; lock-free, allocates nothing.
    void KeepCrashStop(bool pdos);

    // A drive none of whose set-points could be sent for this long is lost
    // (until then it stands at the last one it took: the set-points after
    // the gap lead it back one cycle's motion at a time).
    static constexpr std::chrono::milliseconds UNSENT_SET_POINT_LIMIT{100};

private:
    static constexpr std::int64_t NO_INCREMENTS = AxisModuleCanOpen::NO_INCREMENTS;

    // Delivery of the position set-points by PDO; cleared whenever the
    // cycle sends none.
    struct SetPointDelivery {
        int missed = 0;                              // set-point frames the link refused in a row
        std::int64_t delivered = NO_INCREMENTS;      // the last set-point the drive took
        std::int64_t previousTarget = NO_INCREMENTS; // the master's set-point of the tick before
        std::int64_t missedStep = 0;                 // the motion of the set-point it missed
        // The link refused this tick's set-point: it is tried again later in
        // the tick (0 none, else the kind of frame) with this value.
        int refusedFrame = 0;
        double refusedValue = 0.0;
        std::int64_t unsentSince = 0; // ticks of the first tick whose set-point stayed unsent; 0 while they go out
        // The last set-point the link took since the last SYNC it took: the
        // drive applies it at the next SYNC.
        std::int64_t unsynced = NO_INCREMENTS;
        std::int64_t motion = 0; // the path's motion in this tick
        // The drive is not on the path: each set-point is at most the larger
        // of the path's motion and missedStep from the last one it took.
        bool behind = false;
        // The drive's enabledEntries when this delivery started: once it
        // entered operation enabled again, nothing computed before reaches it.
        std::uint32_t entry = 0;
    };

    // The start of interpolation (IPO drives): the control word with the
    // new-set-point bit cleared, then set, each written once and its
    // confirmation awaited, then the drive's status bit 12 (interpolation
    // active). Idle whenever the cycle sends no set-points.
    struct InterpolationStart {
        enum Phase : std::uint8_t { Idle, Clearing, Setting };
        Phase phase = Idle;
        std::int64_t since = 0;      // process-clock ticks of the last control word written
        std::uint32_t confirmed = 0; // the drive's controlWordConfirmations then
    };

    // A fresh delivery counted from the drive's `entry`-th entry into
    // operation enabled.
    void RestartDelivery(std::uint32_t entry);
    // A fresh delivery once the drive entered operation enabled again since
    // this one began (read after its state: an entry is counted before it shows).
    void Renew();
    void SendSetPoint(HardwareProtocolCANopen& protocol, const DataTypes::RobotState& state, int velocitySlot,
                      bool pdos);
    void SendPositionPdo(HardwareProtocolCANopen& protocol, std::int32_t increments);
    // One step of the interpolation's start per tick: never waits.
    void StartInterpolation(HardwareProtocolCANopen& protocol);
    // The set-point of an interpolating drive whose interpolation does not
    // run yet: where it stands, the path's motion remembered for its return.
    void HoldPositionPdo(HardwareProtocolCANopen& protocol, std::int32_t increments);
    // The step by which a drive off the path is led back to it: the path's
    // motion when the drive last took a set-point on it (the speed it had
    // when it was left), at most one cycle's motion of its joint.
    std::int64_t CatchUpStep() const;
    // The following window, judged on a new report answering SYNC `sync`:
    // the drive is lost when the position it reports lies beyond it from the
    // set-point it had then, for the second report in a row.
    void JudgeFollowing(std::uint64_t sync);
    // The position the drive stands at by a report that came after it took
    // its last set-point (NO_INCREMENTS while it has none such).
    std::int64_t StandingPosition() const;
    // The set-points the drive took since its delivery began, by the SYNC
    // that applied each.
    void NoteTaken(std::uint64_t sync, std::int64_t setPoint);
    bool SetPointAt(std::uint64_t sync, std::int64_t& setPoint) const;

    AxisModuleCanOpen& m_Drive;
    SetPointDelivery m_Delivery;
    InterpolationStart m_InterpolationStart;
    // The drive has been seen driven in operation enabled in the mode it was
    // set up for, the reports in a row since in which it reported another
    // state, and its statusReports at the last look.
    bool m_Driven = false;
    int m_LeftEnabledReports = 0;
    std::uint32_t m_StatusReportsSeen = 0;
    // Process-clock ticks at which the halt since the loss was last asked
    // for (0 for none), and whether the worker has yet to end it.
    std::int64_t m_HaltedAt = 0;
    std::atomic<bool> m_HaltPending{false};
    std::atomic<bool> m_TakenAsEnabled{false};

    // The master's path as the drive's targets, in increments: this tick's
    // (NO_INCREMENTS: none, or the tick before was held), its motion from
    // the tick before, and its motion at the last tick whose set-point the
    // drive took on it.
    std::int64_t m_Command = NO_INCREMENTS;
    std::uint64_t m_CommandExchange = 0; // the exchange m_Command was taken at
    std::int64_t m_PathMotion = 0;
    std::int64_t m_FollowedMotion = 0;
    // The bounds of this tick (see TakeTarget).
    std::int64_t m_CycleMotion = 0;
    std::int64_t m_FollowingWindow = 0;
    // Reports in a row beyond the following window.
    int m_OutsideWindowReports = 0;
    // The set-points taken since the delivery began (SetPointAt), newest at
    // m_TakenNext - 1; a report of an older SYNC is not judged.
    struct Taken {
        std::uint64_t sync = 0;
        std::int64_t setPoint = 0;
    };
    static constexpr std::size_t TAKEN_KEPT = 32;
    std::array<Taken, TAKEN_KEPT> m_Taken{};
    std::size_t m_TakenNext = 0;
    std::size_t m_TakenCount = 0;

    // The reports: the bus time of the newest (the drive's pdoStatusAt), the
    // SYNC it answers, the SYNCs counted from (those before came while the
    // drive was not watched), the SYNC at which the drive took its last
    // set-point (0: none yet), and whether the drive is driven no further.
    std::int64_t m_ReportAt = 0;
    std::uint64_t m_AnsweredSync = 0;
    std::uint64_t m_CountFrom = 0;
    std::uint64_t m_SetPointSync = 0;
    std::atomic<bool> m_Unreported{false};

    // The crash frames' set-point: the one the drive took (none while its
    // delivery starts anew).
    void KeepCrashSetPoint();
    CrashStopSlot m_CrashStop;
    int m_CrashNode = -1; // what the crash frames were made for
    Profile m_CrashProfile = Profile::None;
    bool m_CrashPdos = false;
    bool m_CrashSetPointReady = false;

    // The stop: walking down (its control word), over, or over by an NMT
    // stop with the drive reporting operation enabled.
    enum class Stop : std::uint8_t { None, ControlWord, Ended, StoppedByNmt };
    void EndStop(Stop how);
    // Says that the drive still reports operation enabled after its stop.
    void SayStillEnabled() const;
    std::atomic<Stop> m_Stop{Stop::None};
    std::chrono::steady_clock::time_point m_StopSince{}; // the operation's own
    std::chrono::milliseconds m_StopStepTime{0};         // the operation's own
    // Process-clock ticks of the NMT stop, the drive's status-word answers
    // then, and whether it takes an abort-connection option.
    std::atomic<std::int64_t> m_NmtStoppedAt{0};
    std::atomic<std::uint32_t> m_AnswersAtNmtStop{0};
    std::atomic<bool> m_TakesAbortConnection{false};
    std::int64_t m_StillEnabledSaidAt = 0; // the cycle's own; 0: not said by it yet
};

} // namespace Velkor::Hardware
