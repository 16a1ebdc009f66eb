// Homing and referencing of the drives.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"
#include "programs/CycleThread.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CanOpenLog::Info;

constexpr auto OBJECT_PAUSE = 5ms;
constexpr auto HOMING_START_PAUSE = 500ms;
constexpr int SET_TO_ZERO_METHOD = 35;
constexpr std::uint8_t HOMING_MODE = 6;
constexpr unsigned HOMING_OPERATION_START = 0x001F;
// Asking a drive for its set-to-zero confirmation: at most this many times, this far apart.
constexpr int SET_TO_ZERO_POLLS = 50;
constexpr auto SET_TO_ZERO_POLL_PAUSE = 10ms;
// A started homing run whose drive reports nothing from homing mode for this
// long (of running SYNCs) has failed.
constexpr auto HOMING_ENTRY_LIMIT = 2s;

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

} // namespace

void HardwareProtocolCANopen::InitJointForHoming(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const CanId node = drive->m_CanId;
    const int method = drive->homingMethod.load();
    auto write = [&](int index, int subIndex, std::uint32_t value) { WriteObject(node, index, subIndex, value, OBJECT_PAUSE); };
    Info("CANopen: initializing Homing mode for CANid %s, method %d", node.to_string(), method);
    drive->homingStatusBits = 0xFFFF;
    drive->homingArmed = false;
    drive->profile = method == SET_TO_ZERO_METHOD ? AxisModuleCanOpen::HomingSetToZero : AxisModuleCanOpen::Homing;
    const bool newer = !IsOlderFirmware(*drive);
    if (newer)
        write(0x3243, 0x01, 0);
    write(0x607C, 0x00, Bits(drive->homeOffset.load()));
    write(0x607D, 0x01, Bits(drive->minPositionLimit.load()));
    write(0x607D, 0x02, Bits(drive->maxPositionLimit.load()));
    if (newer && method != SET_TO_ZERO_METHOD)
        write(0x3701, 0x00, 0xFFFF);
    write(0x6098, 0x00, Bits(method));
    write(0x6060, 0x00, HOMING_MODE);
    // The homing bits count once the drive reports homing mode.
    sdo.RequestSDO(node, 0x6061, 0x00);
}

void HardwareProtocolCANopen::InitJointForHomingSetToZero(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const CanId node = drive->m_CanId;
    auto write = [&](int index, int subIndex, std::uint32_t value) { WriteObject(node, index, subIndex, value, OBJECT_PAUSE); };
    Info("CANopen: initializing Homing mode (set-to-zero) for CANid %s", node.to_string());
    drive->profile = AxisModuleCanOpen::HomingSetToZero;
    drive->homingStatusBits = 0xFFFF;
    drive->homingArmed = false;
    // The present position becomes the joint's zero: the increments of 0 (its GearZero).
    std::int32_t zero = 0;
    if (!drive->ToIncrements(0.0, zero)) {
        CanOpenLog::Error("CANopen: GearZero of joint %s is out of range, its zero is set to 0 increments",
                          node.to_string());
        zero = 0;
    }
    write(0x607C, 0x00, Bits(zero));
    const std::int32_t minimum = drive->minPositionLimit.load();
    const std::int32_t maximum = drive->maxPositionLimit.load();
    const std::int32_t offset = drive->homeOffset.load();
    const bool limited = minimum != 0 && maximum != 0;
    write(0x607D, 0x01, limited ? Bits(MovedLimit(minimum, offset)) : 0);
    write(0x607D, 0x02, limited ? Bits(MovedLimit(maximum, offset)) : 0);
    write(0x6098, 0x00, SET_TO_ZERO_METHOD);
    write(0x6060, 0x00, HOMING_MODE);
    sdo.RequestSDO(node, 0x6061, 0x00);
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
    const ModuleLock lock = LockModules();
    SetControlWord(drive, switched_on);
    Pause(OBJECT_PAUSE);
    drive->homingState = AxisModuleCanOpen::HOMING_REQUESTED;
    InitJointForHoming(drive);
    SetControlWord(drive, operation_enabled);
    Pause(HOMING_START_PAUSE);
    SendControlWord(drive, HOMING_OPERATION_START);
    // The cycle gives the drive HOMING_ENTRY_LIMIT to report from homing mode.
    drive->homingStartTicks = StateSingleton::m_Instance.Now().time_since_epoch().count();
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
    const ModuleLock lock = LockModules();
    SetControlWord(drive, switched_on);
    Pause(OBJECT_PAUSE);
    // It waits for the confirmation itself, below.
    drive->homingStartTicks = 0;
    drive->homingState = AxisModuleCanOpen::HOMING_REQUESTED;
    InitJointForHomingSetToZero(drive);
    // Homing method 35 runs like any homing: in operation enabled, started by
    // control-word bit 4 rising (enable operation leaves it low), and done
    // when the drive reports homing attained in homing mode.
    SetControlWord(drive, operation_enabled);
    Pause(OBJECT_PAUSE);
    SendControlWord(drive, HOMING_OPERATION_START);
    // The cycle sends no SYNC meanwhile: the confirmation is asked for.
    for (int attempt = 0; attempt < SET_TO_ZERO_POLLS && !drive->m_IsReferenced.load(); ++attempt) {
        sdo.RequestSDO(drive->m_CanId, 0x6061, 0x00);
        RequestStatusWord(drive);
        Pause(SET_TO_ZERO_POLL_PAUSE);
    }
    if (!drive->m_IsReferenced.load())
        CanOpenLog::Error("CANopen: Joint %s did not confirm its zero position, it stays unreferenced",
                          drive->m_CanId.to_string());
    CheckHomingFinished();
}

void HardwareProtocolCANopen::CheckHomingFinished()
{
    bool referenced = true;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_IsReferenced.load())
            drive->m_IsReferencing = false;
        else
            referenced = false;
    });
    if (m_Referenced.exchange(referenced) == referenced)
        return;
    Log::addInfo(referenced ? "CANopen: robot is referenced now" : "CANopen: robot is NOT referenced");
}

void HardwareProtocolCANopen::SuperviseHomingStart(const ModuleLists& lists, std::int64_t now)
{
    const std::int64_t limit =
        std::chrono::duration_cast<StateSingleton::Clock::duration>(HOMING_ENTRY_LIMIT).count();
    // Without SYNCs a drive reports nothing by PDO: its time counts from the first SYNC after a gap.
    const std::int64_t run = m_SyncRunSince.load();
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const std::int64_t start = drive->homingStartTicks.load();
        if (start == 0)
            return;
        int requested = AxisModuleCanOpen::HOMING_REQUESTED;
        if (drive->homingState.load() != requested) {
            drive->homingStartTicks = 0; // it reports from homing mode
            return;
        }
        if (now - std::max(start, run) <= limit)
            return;
        drive->homingStartTicks = 0;
        if (!drive->homingState.compare_exchange_strong(requested, AxisModuleCanOpen::HOMING_FAILED))
            return;
        // The run is over: the joint is no longer being referenced, and stays unreferenced.
        drive->m_IsReferencing = false;
        CanOpenLog::Error("CANopen: Joint %s did not enter homing mode within %d ms, referencing failed",
                          drive->m_CanId.to_string(),
                          static_cast<int>(std::chrono::milliseconds(HOMING_ENTRY_LIMIT).count()));
    });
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
