#pragma once

// The tests' way to the CANopen protocol's own routines: the knobs a test
// turns (step times, limits, the waits), the single steps of the set-ups,
// walks and polls it drives one by one, and the judgements it checks. Each
// call forwards to the protocol's private routine of the same name, with the
// same contract (thread, blocking, allocation); see HardwareProtocolCANopen.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "canopen/HardwareProtocolCANopen.h"

namespace Velkor::Hardware {

class CanOpenProtocolTestSeam {
public:
    using Protocol = HardwareProtocolCANopen;
    using ControlWordStatus = HardwareProtocolCANopen::ControlWordStatus;
    using Drive = std::shared_ptr<AxisModuleCanOpen>;

    // The master's heartbeat period.
    static constexpr std::chrono::milliseconds MASTER_HEARTBEAT_PERIOD = Protocol::MASTER_HEARTBEAT_PERIOD;

    // ---- knobs ----
    static void SetStateStepTime(Protocol& p, std::chrono::milliseconds time) { p.SetStateStepTime(time); }
    static void SetStillEnabledRepeat(Protocol& p, std::chrono::milliseconds repeat)
    {
        p.SetStillEnabledRepeat(repeat);
    }
    static void SetHomingRunLimit(Protocol& p, std::chrono::milliseconds limit) { p.SetHomingRunLimit(limit); }
    static std::chrono::milliseconds GetHomingRunLimit(const Protocol& p) { return p.GetHomingRunLimit(); }
    static int GetMissedReportLimit(const Protocol& p) { return p.GetMissedReportLimit(); }
    static void SetFollowingWindowCycles(Protocol& p, double cycles) { p.SetFollowingWindowCycles(cycles); }
    static double GetFollowingWindowCycles(const Protocol& p) { return p.GetFollowingWindowCycles(); }
    static void WaitForWorker(Protocol& p) { p.WaitForWorker(); }
    // The cycle's ticks that asked the protocol for an exchange so far.
    static std::uint64_t Exchanges(const Protocol& p) { return p.m_Exchanges.load(); }
    // The number of the newest SYNC the protocol sent (the first 1).
    static std::uint64_t NewestSync(const Protocol& p) { return p.m_Syncs.Newest(); }
    static constexpr int OWED_ANSWER_SYNCS = Protocol::OWED_ANSWER_SYNCS;
    static void WaitCycleGap(Protocol& p) { p.WaitCycleGap(); }
    // The locks of the module lists and of the SDO channels' books, taken as
    // another thread (an operation, the receive thread) takes them.
    static std::unique_lock<PriorityInheritanceMutex> LockModuleLists(const Protocol& p) { return std::unique_lock(p.m_ListsMutex); }
    static std::unique_lock<std::mutex> LockSdoChannels(const Protocol& p)
    {
        return std::unique_lock(p.sdo.m_ChannelMutex);
    }
    static void UpdateIdMap(Protocol& p) { p.UpdateIdMap(); }
    // The module lists published anew (the same modules) and their lock
    // taken at once, as a reader takes it right after a publication: the
    // cycle cannot take its copy of them until the lock is let go.
    static std::unique_lock<PriorityInheritanceMutex> RepublishModuleListsAndHold(Protocol& p)
    {
        std::unique_lock lock(p.m_ListsMutex);
        p.m_ListsVersion.fetch_add(1, std::memory_order_release);
        return lock;
    }

    // ---- set-ups ----
    static void InitCANopenParameterFile(Protocol& p, const std::string& robotType, int onlyNode = 0)
    {
        p.InitCANopenParameterFile(robotType, onlyNode);
    }
    static void InitProfileIO(Protocol& p) { p.InitProfileIO(); }
    static void SetUpNode(Protocol& p, const std::shared_ptr<CanOpenModule>& module) { p.SetUpNode(module); }
    static void InitProfileMotors(Protocol& p, bool reenable) { p.InitProfileMotors(reenable); }
    static void InitProfile(Protocol& p, const Drive& drive, bool reenable) { p.InitProfile(drive, reenable); }
    static void HaltVelocityModeJoints(Protocol& p, bool onCycle = false) { p.HaltVelocityModeJoints(onCycle); }
    static bool IsSetUp(const CanOpenModule& module) { return Protocol::IsSetUp(module); }
    static void SideBySide(Protocol& p, const std::function<void(const Drive&)>& work)
    {
        p.SideBySide(*p.GetModuleLists(), work);
    }

    // ---- drive state machine, NMT and polls ----
    static const char* ControlWordStatusToString(ControlWordStatus status)
    {
        return Protocol::ControlWordStatusToString(status);
    }
    static ControlWordStatus ControlWordStringToStatus(const std::string& name)
    {
        return Protocol::ControlWordStringToStatus(name);
    }
    static bool SetControlWordApplyState(Protocol& p, const Drive& drive, ControlWordStatus from, ControlWordStatus to)
    {
        return p.SetControlWordApplyState(drive, from, to);
    }
    static bool SetControlWord(Protocol& p, const Drive& drive, ControlWordStatus target)
    {
        return p.SetControlWord(drive, target);
    }
    static void SendControlWord(Protocol& p, const Drive& drive, unsigned value) { p.SendControlWord(drive, value); }
    static void RequestStatusWord(Protocol& p, const std::shared_ptr<const AxisModuleCanOpen>& drive)
    {
        p.RequestStatusWord(drive);
    }
    static void SendNMT(Protocol& p, CanId node, Protocol::NMTFunction function) { p.SendNMT(node, function); }
    static void PollStatus(Protocol& p) { p.PollStatus(); }

    // ---- homing ----
    static void CheckHomingFinished(Protocol& p) { p.CheckHomingFinished(); }
    static void SuperviseHomingStart(Protocol& p, const Protocol::ModuleLists& lists, std::int64_t now)
    {
        p.SuperviseHomingStart(lists, now);
    }

    // ---- error reports ----
    static JointErrorCode TranslateJointErrorCode(const Protocol& p,
                                                  const std::shared_ptr<const AxisModuleCanOpen>& drive)
    {
        return p.TranslateJointErrorCode(drive);
    }
    static bool IsDead(const AxisModuleCanOpen& drive) { return Protocol::IsDead(drive); }
    static std::uint64_t GetDroppedFrameCount(const Protocol& p) { return p.GetDroppedFrameCount(); }
};

} // namespace Velkor::Hardware
