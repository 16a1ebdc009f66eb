// Homing and referencing of the drives.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "canopen/CanOpenDriveWalk.h"
#include "canopen/CanOpenLog.h"
#include "canopen/CiA402ControlWords.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"
#include "programs/CycleThread.h"
#include "programs/LogFromCycle.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CanOpenLog::Info;

constexpr auto OBJECT_PAUSE = 5ms;
constexpr auto HOMING_START_PAUSE = 500ms;
constexpr int SET_TO_ZERO_METHOD = 35;
constexpr std::uint8_t HOMING_MODE = 6;
constexpr unsigned HOMING_OPERATION_START = 0x001F;
constexpr int HOMING_DONE = AxisModuleCanOpen::HOMING_DONE;
constexpr int HOMING_CONFIRMED = AxisModuleCanOpen::HOMING_CONFIRMED;
// Leaves operation enabled for switched on: a run past its bound stops.
constexpr unsigned DISABLE_OPERATION = CiA402::SWITCH_ON;
// How long a drive may take to report the state a control word asked for,
// per step of a walk (a drive with a brake delay reports late), and to show
// that it took a homing start (or, for method 35, its new zero).
constexpr auto STATE_WAIT = 1s;
constexpr auto HOMING_START_WAIT = 1s;
// Homing bits (10, 12, 13) of a drive whose run was interrupted or not started.
constexpr std::uint16_t HOMING_BITS = 0x3400;
constexpr std::uint16_t HOMING_NOT_STARTED = 0x0400;

std::int64_t Ticks()
{
    return StateSingleton::m_Instance.Now().time_since_epoch().count();
}

// A limit moved by the home offset, in 64 bits, saturated to the drive's 32 bits.
std::int32_t MovedLimit(std::int32_t limit, std::int32_t offset)
{
    const std::int64_t moved = static_cast<std::int64_t>(limit) + offset;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(moved, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t Bits(std::int32_t value)
{
    return static_cast<std::uint32_t>(value);
}

// A homing walk: each step bounded by STATE_WAIT, and done only once the
// drive reports the target itself (a newer-firmware drive leaves
// interpolation for switch on disabled and walks on from there).
bool WalkForHoming(HardwareProtocolCANopen& protocol, const std::shared_ptr<AxisModuleCanOpen>& drive,
                   HardwareProtocolCANopen::ControlWordStatus target,
                   HardwareProtocolCANopen::ControlWordStatus* from = nullptr)
{
    return CanOpenDriveWalk::Run(protocol, drive, target, {.stepTime = STATE_WAIT, .reportedTarget = true}, from);
}

} // namespace

void HardwareProtocolCANopen::InitJointForHoming(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    WriteHomingSetUp(drive);
}

void HardwareProtocolCANopen::InitJointForHomingSetToZero(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    WriteSetToZeroSetUp(drive);
}

bool HardwareProtocolCANopen::WriteHomingSetUp(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const CanId node = drive->m_CanId;
    const int method = drive->homingMethod.load();
    Info("CANopen: initializing Homing mode for CANid %s, method %d", node.to_string(), method);
    drive->homingStatusBits = 0xFFFF;
    drive->homingArmed = false;
    drive->profile = method == SET_TO_ZERO_METHOD ? AxisModuleCanOpen::HomingSetToZero : AxisModuleCanOpen::Homing;
    drive->operationCheck.Begin();
    // It changes the maker's settings the next mode set-up restores.
    drive->heldSettings &= ~AxisModuleCanOpen::HELD_MAKER_SETTINGS;
    AxisModuleCanOpen& d = *drive;
    const bool newer = !IsOlderFirmware(*drive);
    // The maker's objects (a standard drive has none of them) may be refused;
    // every other write must be taken, or the drive would home by other
    // parameters than the joint's: the set-up stops at the first refusal.
    if (newer)
        WriteHomingObject(d, 0x3243, 0x01, 0);
    if (!WriteHomingObject(d, 0x607C, 0x00, Bits(drive->homeOffset.load())) ||
        !WriteHomingObject(d, 0x607D, 0x01, Bits(drive->minPositionLimit.load())) ||
        !WriteHomingObject(d, 0x607D, 0x02, Bits(drive->maxPositionLimit.load())))
        return false;
    if (newer && method != SET_TO_ZERO_METHOD)
        WriteHomingObject(d, 0x3701, 0x00, 0xFFFF);
    if (!WriteHomingObject(d, 0x6098, 0x00, Bits(method)) || !WriteHomingObject(d, 0x6060, 0x00, HOMING_MODE))
        return false;
    // The homing bits count once the drive reports homing mode.
    sdo.RequestSDO(node, 0x6061, 0x00);
    return true;
}

bool HardwareProtocolCANopen::WriteSetToZeroSetUp(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const CanId node = drive->m_CanId;
    Info("CANopen: initializing Homing mode (set-to-zero) for CANid %s", node.to_string());
    drive->profile = AxisModuleCanOpen::HomingSetToZero;
    drive->homingStatusBits = 0xFFFF;
    drive->homingArmed = false;
    drive->operationCheck.Begin();
    AxisModuleCanOpen& d = *drive;
    // The present position becomes the joint's zero: the increments of 0 (its GearZero).
    std::int32_t zero = 0;
    if (!drive->ToIncrements(0.0, zero)) {
        CanOpenLog::Error("CANopen: GearZero of joint %s is out of range, its zero is set to 0 increments",
                          node.to_string());
        zero = 0;
    }
    const std::int32_t minimum = drive->minPositionLimit.load();
    const std::int32_t maximum = drive->maxPositionLimit.load();
    const std::int32_t offset = drive->homeOffset.load();
    const bool limited = minimum != 0 && maximum != 0;
    // Each write must be taken before the next: a drive that refused its
    // home offset or the method would otherwise run another homing (one
    // that moves) or zero the joint at the wrong place.
    if (!WriteHomingObject(d, 0x607C, 0x00, Bits(zero)) ||
        !WriteHomingObject(d, 0x607D, 0x01, limited ? Bits(MovedLimit(minimum, offset)) : 0) ||
        !WriteHomingObject(d, 0x607D, 0x02, limited ? Bits(MovedLimit(maximum, offset)) : 0) ||
        !WriteHomingObject(d, 0x6098, 0x00, SET_TO_ZERO_METHOD) || !WriteHomingObject(d, 0x6060, 0x00, HOMING_MODE))
        return false;
    sdo.RequestSDO(node, 0x6061, 0x00);
    return true;
}

bool HardwareProtocolCANopen::WriteHomingObject(AxisModuleCanOpen& drive, int index, int subIndex,
                                                std::uint32_t value)
{
    const CanId node = drive.m_CanId;
    CanOpenSetupCheck& check = drive.operationCheck;
    check.Expect(index, subIndex);
    sdo.SendSDO(node, index, subIndex, value);
    // The cycle never waits: there the write stays unchecked.
    if (Programs::CycleThread::IsCurrent()) {
        Pause(OBJECT_PAUSE);
        return true;
    }
    std::uint32_t abortCode = 0;
    CanOpenSetupCheck::Answer answer = check.WaitAnswer(index, subIndex, SDO_ANSWER_TIME, abortCode);
    if (answer == CanOpenSetupCheck::Answer::Outstanding) {
        CanOpenLog::Warn("CANopen: Joint %s did not answer for object 0x%04X:%d, asking again", node.to_string(),
                         index, subIndex);
        sdo.SendSDO(node, index, subIndex, value);
        answer = check.WaitAnswer(index, subIndex, SDO_ANSWER_TIME, abortCode);
    }
    Pause(OBJECT_PAUSE);
    if (answer == CanOpenSetupCheck::Answer::Confirmed)
        return true;
    // A standard drive has none of the maker's objects: it homes without them.
    if (HardwareProtocolCANopenSDO::IsMakerObject(index))
        return false;
    if (answer == CanOpenSetupCheck::Answer::Refused)
        CanOpenLog::Error("CANopen: Joint %s refused object 0x%04X:%d of its homing set-up (abort 0x%08X)",
                          node.to_string(), index, subIndex, static_cast<unsigned>(abortCode));
    else
        CanOpenLog::Error("CANopen: Joint %s did not answer for object 0x%04X:%d of its homing set-up",
                          node.to_string(), index, subIndex);
    return false;
}

bool HardwareProtocolCANopen::AwaitHomingStart(const std::shared_ptr<AxisModuleCanOpen>& drive, bool zero)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + HOMING_START_WAIT;
    for (;;) {
        const std::uint32_t before = drive->statusWordAnswers.load();
        // The homing bits count in homing mode only: its display is asked
        // for first (answered first) until the drive shows it.
        if (drive->actualProfile.load() != AxisModuleCanOpen::Homing)
            sdo.RequestSDO(drive->m_CanId, 0x6061, 0x00);
        RequestStatusWord(drive);
        const Clock::time_point asked = Clock::now();
        // The answer shows every control word written before it.
        if (AwaitStatusWord(*drive, before, end) && (zero ? drive->m_IsReferenced.load() : HomingRunTaken(*drive)))
            return true;
        const Clock::time_point now = Clock::now();
        if (now >= end || !LinkUsable() || drive->setupCheck.Silent())
            return false;
        // Asked again once answered, not sooner than a walk asks again.
        if (now < asked + CanOpenDriveWalk::ASK_AGAIN_AFTER)
            Pause(std::chrono::duration_cast<std::chrono::microseconds>(asked + CanOpenDriveWalk::ASK_AGAIN_AFTER - now));
    }
}

bool HardwareProtocolCANopen::HomingRunTaken(const AxisModuleCanOpen& drive)
{
    // In operation enabled and homing mode, anything but "interrupted or not
    // started": under way, attained, or ended in an error of its own.
    return drive.driveState.load() == AxisModuleCanOpen::OperationEnabled &&
           drive.actualProfile.load() == AxisModuleCanOpen::Homing &&
           (drive.statusWord.load() & HOMING_BITS) != HOMING_NOT_STARTED;
}

void HardwareProtocolCANopen::FailHoming(AxisModuleCanOpen& drive)
{
    // The run is over: the joint is no longer being referenced, and stays unreferenced.
    drive.homingStartTicks = 0;
    drive.m_IsReferenced = false;
    drive.homingState = AxisModuleCanOpen::HOMING_FAILED;
    drive.m_IsReferencing = false;
}

void HardwareProtocolCANopen::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(axis);
    if (!drive) {
        Log::addError("Could not reference axis: wrong module type");
        return;
    }
    drive->m_IsReferenced = false;
    drive->m_IsReferencing = true;
    Info("CANopen: Starting to reference joint with and ID %s", drive->m_CanId.to_string());
    // The control cycle must not wait for the lists or the walks: the worker runs the rest.
    if (Programs::CycleThread::IsCurrent()) {
        m_Worker->Post([this, drive] { RunReferenceSingleJoint(drive); }, false);
        return;
    }
    RunReferenceSingleJoint(drive);
}

void HardwareProtocolCANopen::RunReferenceSingleJoint(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    // Without the module lists: the cycle keeps sending SYNC through the
    // set-up and the start pause, so that the other drives keep their clock.
    // No set-point goes out meanwhile: the robot master holds its exchange
    // around this call, and from the homing mode on the exchange sends none.
    // The drive object lives on through `drive`.
    //
    // Every step waits for the drive to report the state it asked for: a
    // drive that reports late is not started from a state it has left.
    const ModuleLock operation = LockOperations();
    const std::string node = drive->m_CanId.to_string();
    drive->homingStartTicks = 0;
    if (!WalkForHoming(*this, drive, switched_on)) {
        FailHoming(*drive);
        CanOpenLog::Error("CANopen: Joint %s not referenced: it did not leave operation for its homing set-up", node);
        return;
    }
    drive->homingState = AxisModuleCanOpen::HOMING_REQUESTED;
    if (!WriteHomingSetUp(drive)) {
        FailHoming(*drive);
        CanOpenLog::Error("CANopen: Joint %s not referenced: its homing set-up was not taken", node);
        return;
    }
    if (!WalkForHoming(*this, drive, operation_enabled)) {
        FailHoming(*drive);
        CanOpenLog::Error("CANopen: Joint %s not referenced: it did not enable for its homing run", node);
        return;
    }
    Pause(HOMING_START_PAUSE);
    SendControlWord(drive, HOMING_OPERATION_START);
    if (!AwaitHomingStart(drive, false)) {
        FailHoming(*drive);
        CanOpenLog::Error("CANopen: Joint %s did not start its homing run within %d ms (it reports %s, status word "
                          "0x%04X), referencing failed",
                          node, static_cast<int>(std::chrono::milliseconds(HOMING_START_WAIT).count()),
                          AxisModuleCanOpen::DriveStateName(drive->driveState.load()),
                          static_cast<unsigned>(drive->statusWord.load()));
        return;
    }
    // The run is under way: the cycle watches that the drive stays enabled through it.
    drive->homingStartTicks = Ticks();
}

void HardwareProtocolCANopen::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(axis);
    if (!drive)
        return;
    // Referenced once the drive confirms its new zero.
    drive->m_IsReferenced = false;
    Info("CANopen: Setting joint with ID %s to zero ", drive->m_CanId.to_string());
    if (Programs::CycleThread::IsCurrent()) {
        m_Worker->Post([this, drive] { RunSetToZeroPos(drive); }, false);
        return;
    }
    RunSetToZeroPos(drive);
}

void HardwareProtocolCANopen::RunSetToZeroPos(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const ModuleLock operation = LockOperations();
    const std::string node = drive->m_CanId.to_string();
    // It waits for the confirmation itself, below.
    drive->homingStartTicks = 0;
    ControlWordStatus start = fault;
    bool done = WalkForHoming(*this, drive, switched_on, &start);
    if (done) {
        drive->homingState = AxisModuleCanOpen::HOMING_REQUESTED;
        // A set-up the drive did not take in full is never started: no motion.
        done = WriteSetToZeroSetUp(drive);
    }
    // Homing method 35 runs like any homing: in operation enabled, started by
    // control-word bit 4 rising (enable operation leaves it low), and done
    // when the drive reports homing attained in homing mode.
    if (done)
        done = WalkForHoming(*this, drive, operation_enabled);
    if (done) {
        Pause(OBJECT_PAUSE);
        SendControlWord(drive, HOMING_OPERATION_START);
        // The drive is asked for its confirmation.
        done = AwaitHomingStart(drive, true);
        if (!done)
            CanOpenLog::Error("CANopen: Joint %s did not confirm its zero position, it stays unreferenced", node);
    }
    if (!done) {
        FailHoming(*drive);
        ++m_SetToZeroFailures;
        CanOpenLog::Error("CANopen: Joint %s not set to zero", node);
    }
    // The motors are off: a drive that stood below operation enabled is walked back to switched on.
    if (start != operation_enabled && ControlWordStatusOf(drive->driveState.load()) == operation_enabled)
        WalkForHoming(*this, drive, switched_on);
    CheckHomingFinished();
}

unsigned HardwareProtocolCANopen::SetToZeroFailures() const
{
    return m_SetToZeroFailures.load();
}

void HardwareProtocolCANopen::CheckHomingFinished()
{
    CheckHomingFinished(*GetModuleLists());
}

void HardwareProtocolCANopen::CheckHomingFinished(const ModuleLists& lists)
{
    bool referenced = true;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_IsReferenced.load())
            drive->m_IsReferencing = false;
        else
            referenced = false;
    });
    if (m_Referenced.exchange(referenced) == referenced)
        return;
    Programs::LogFromCycle(Logging::INFO, "%s",
                          referenced ? "CANopen: robot is referenced now" : "CANopen: robot is NOT referenced");
}

void HardwareProtocolCANopen::SuperviseHomingStart(const ModuleLists& lists, std::int64_t now)
{
    const std::int64_t limitMs = m_HomingRunLimitMs.load();
    const std::int64_t limit =
        std::chrono::duration_cast<CANInterface::Clock::duration>(std::chrono::milliseconds(limitMs)).count();
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->homingStartTicks.load() == 0)
            return;
        const int state = drive->homingState.load();
        const bool overdue = now - drive->homingStartTicks.load() > limit;
        if (state == HOMING_DONE || state == HOMING_CONFIRMED) {
            // Attained (referenced as its report was taken). A drive still on
            // its way to its home position finishes that first.
            if (state == HOMING_CONFIRMED && !overdue &&
                drive->driveState.load() == AxisModuleCanOpen::OperationEnabled)
                return;
            const std::int64_t started = drive->homingStartTicks.exchange(0);
            // A full hand-over: asked again next tick.
            if (!PostStepFromCycle<&HardwareProtocolCANopen::ReturnFromHoming>(drive))
                drive->homingStartTicks = started;
            return;
        }
        const bool running = HomingRunUnderWay(*drive) && (state == AxisModuleCanOpen::HOMING_REQUESTED || state == 4);
        if (!running) {
            // Ended by the drive's own homing error (named as it came). A run
            // whose drive was set up anew meanwhile ended without homing
            // attained, and says so.
            if (HomingRunUnderWay(*drive)) {
                FailHoming(*drive);
                if (state != AxisModuleCanOpen::HOMING_FAILED)
                    Programs::LogFromCycle(Logging::ERROR,
                                          "CANopen: Joint %s was set up anew during its homing run, referencing failed",
                                          drive->m_CanId.to_string().c_str());
            }
            drive->homingStartTicks = 0;
            return;
        }
        // A drive that leaves operation enabled ends its run: it would
        // otherwise stay "homing" for good.
        if (drive->driveState.load() != AxisModuleCanOpen::OperationEnabled) {
            FailHoming(*drive);
            Programs::LogFromCycle(Logging::ERROR,
                                  "CANopen: Joint %s left operation enabled during its homing run (it reports %s), "
                                  "referencing failed",
                                  drive->m_CanId.to_string().c_str(),
                                  AxisModuleCanOpen::DriveStateName(drive->driveState.load()));
            return;
        }
        // Nor does a run go on for ever: past its bound the drive is stopped.
        if (!overdue)
            return;
        FailHoming(*drive);
        SendControlWord(drive, DISABLE_OPERATION);
        Programs::LogFromCycle(Logging::ERROR,
                              "CANopen: Joint %s did not end its homing run within %lld s (status word 0x%04X), "
                              "referencing failed, the drive is stopped",
                              drive->m_CanId.to_string().c_str(), static_cast<long long>(limitMs / 1000),
                              static_cast<unsigned>(drive->statusWord.load()));
    });
}

void HardwareProtocolCANopen::ReturnFromHoming(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const ModuleLock operation = LockOperations();
    // A reset, a set-up or another run since has taken the drive over.
    const AxisModuleCanOpen::CANopenProfile setUpFor = drive->profile.load();
    const int state = drive->homingState.load();
    if ((setUpFor != AxisModuleCanOpen::Homing && setUpFor != AxisModuleCanOpen::HomingSetToZero) ||
        (state != HOMING_DONE && state != HOMING_CONFIRMED) || !drive->m_IsReferenced.load() ||
        drive->homingStartTicks.load() != 0)
        return;
    const std::string node = drive->m_CanId.to_string();
    // Where the drive stands now is its set-point, and the master's.
    if (ReadPositionFresh(*drive)) {
        const std::int64_t measured = drive->measuredIncrements.load();
        drive->heldIncrements = measured;
        drive->m_CommandedPosition = drive->m_MeasuredPosition.load();
        if (measured != AxisModuleCanOpen::NO_INCREMENTS && profile == AxisModuleCanOpen::IPO) {
            WriteObject(drive->m_CanId, 0x60C4, 0x06, 0);
            WriteObject(drive->m_CanId, 0x60C4, 0x06, 1);
            WriteObject(drive->m_CanId, 0x60C1, 0x01, static_cast<std::uint32_t>(measured));
        } else if (measured != AxisModuleCanOpen::NO_INCREMENTS && profile == AxisModuleCanOpen::CSP) {
            WriteObject(drive->m_CanId, 0x607A, 0x00, static_cast<std::uint32_t>(measured));
        }
    }
    ++m_SetPointRestarts;
    const bool motorsOn = m_MotorsOn.load();
    InitProfile(drive, motorsOn);
    // Enabled as the motors are (an older-firmware drive's set-up leaves it switched on).
    if (motorsOn && ControlWordStatusOf(drive->driveState.load()) != operation_enabled)
        SetControlWord(drive, operation_enabled);
    sdo.RequestSDO(drive->m_CanId, 0x6061, 0x00);
    Info("CANopen: Joint %s ended its homing run referenced, it is back in %s mode", node,
         AxisModuleCanOpen::CANopenProfileToString(drive->profile.load()));
}

bool HardwareProtocolCANopen::HomingRunUnderWay(const AxisModuleCanOpen& drive)
{
    return drive.m_IsReferencing.load() && !drive.m_IsReferenced.load();
}

void HardwareProtocolCANopen::EndHomingRuns(const char* by)
{
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (!HomingRunUnderWay(*drive))
            return;
        FailHoming(*drive);
        CanOpenLog::Error("CANopen: Joint %s: %s ended its homing run, it stays unreferenced",
                          drive->m_CanId.to_string(), by);
    });
}

void HardwareProtocolCANopen::SetHomingRunLimit(std::chrono::milliseconds limit)
{
    m_HomingRunLimitMs = std::max<std::int64_t>(limit.count(), 1);
}

std::chrono::milliseconds HardwareProtocolCANopen::GetHomingRunLimit() const
{
    return std::chrono::milliseconds(m_HomingRunLimitMs.load());
}

void HardwareProtocolCANopen::ReferenceReset()
{
    GetModuleLists()->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        drive->m_IsReferenced = false;
        drive->m_IsReferencing = false;
        drive->homingState = 2;
    });
    m_Referenced = false;
}

} // namespace Velkor::Hardware
