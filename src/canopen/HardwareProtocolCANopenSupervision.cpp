// Run-time supervision: the master's heartbeat and the drives' consumer of
// it, and the halt of a drive its owner found lost.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "canopen/CanOpenDrive.h"
#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/OperationMode.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Hardware {

namespace {

// Warning marks of the two objects (after the maker's and the report PDOs').
constexpr unsigned CONSUMER_BIT = 12;
constexpr unsigned ABORT_CONNECTION_BIT = 13;
constexpr unsigned CYCLE_PERIOD_BIT = 14;
// NMT state stopped, as a heartbeat reports it.
constexpr std::int16_t NMT_STOPPED = CanOpenModule::NMT_STOPPED;

} // namespace

void HardwareProtocolCANopen::StartMasterHeartbeat()
{
    if (const std::shared_ptr<CanOpenModule> other = GetModuleLists()->Find(MASTER_NODE_ID)) {
        if (!m_MasterIdTakenLogged.exchange(true))
            CanOpenLog::Error("CANopen: Node %s has the master's own node ID: the master sends no heartbeat, and no "
                              "drive stops by itself when the master is gone",
                              other->m_CanId.to_string());
        return;
    }
    m_HeartbeatProducer->Start();
}

void HardwareProtocolCANopen::TakeForeignMasterHeartbeat(std::int64_t received)
{
    // Another master on the bus: the master does not drive a bus it shares.
    if (!AllowAlienMessages.load() &&
        StateSingleton::m_Instance.m_OperationMode.load() == operationMode::Normal) {
        CanOpenLog::Error("CANopen: Another node sends heartbeats as the controller's node %d (frame 0x%03X): serious "
                          "failure, the drives are stopped before the bus closes, a reset starts it again once no "
                          "other master is heard",
                          MASTER_NODE_ID, 0x700 + MASTER_NODE_ID);
        StateSingleton::SetSeriousFailReason(ALIEN_FRAME_FAILURE);
        StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
    }
    const std::uint64_t beats = ++m_ForeignMasterBeats;
    std::int64_t said = m_ForeignMasterSaidAt.load();
    const std::int64_t repeat =
        std::chrono::duration_cast<CANInterface::Clock::duration>(FOREIGN_MASTER_REPEAT).count();
    if ((said != 0 && received - said < repeat) || !m_ForeignMasterSaidAt.compare_exchange_strong(said, received))
        return;
    m_ForeignMasterBeats -= beats;
    CanOpenLog::Error("CANopen: Another node uses the controller's node %d (%llu heartbeat(s) of it since the last "
                      "line): the drives take its heartbeat for the controller's and cannot notice this controller's "
                      "death",
                      MASTER_NODE_ID, static_cast<unsigned long long>(beats));
}

std::uint64_t HardwareProtocolCANopen::MasterHeartbeatsSent() const
{
    return m_HeartbeatProducer->Sent();
}

void HardwareProtocolCANopen::WriteCyclePeriod(AxisModuleCanOpen& drive)
{
    const auto period = static_cast<std::uint32_t>(std::max(CycleTimeMS.load(), 0)) * 1000u;
    WriteOptional(drive, 0x1006, 0x00, 4, period, CYCLE_PERIOD_BIT, "it does not know the SYNC period");
}

void HardwareProtocolCANopen::WriteMasterSupervision(AxisModuleCanOpen& drive)
{
    // Without the master's heartbeat there is nothing to consume.
    if (GetModuleLists()->Find(MASTER_NODE_ID) != nullptr)
        return;
    const std::uint32_t consumer = (static_cast<std::uint32_t>(MASTER_NODE_ID) << 16) |
                                   static_cast<std::uint32_t>(HEARTBEAT_CONSUMER_TIME.count());
    WriteOptional(drive, 0x1016, 0x01, 4, consumer, CONSUMER_BIT,
                  "it does not stop by itself when the master is gone");
    WriteOptional(drive, 0x6007, 0x00, 2, ABORT_CONNECTION_QUICK_STOP, ABORT_CONNECTION_BIT,
                  "it keeps its own reaction to a lost master");
}

void HardwareProtocolCANopen::HaltLostDrive(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    struct Done {
        CanOpenDrive& owner;
        ~Done() { owner.EndHalt(); }
    } done{drive->Owner()};
    // A reset may have taken it back meanwhile; a closed link reaches nothing;
    // a drive that reports itself stopped takes neither set-points nor SDOs.
    if (!drive->lost.load() || !m_CanInterface->IsConnected() || drive->nmtState.load() == NMT_STOPPED)
        return;
    // Not beside another operation's walks: the drive's state is theirs meanwhile.
    const ModuleLock operation = LockOperations();
    if (!drive->lost.load())
        return;
    CanOpenLog::Info("CANopen: Joint %s is lost, switching it off", drive->m_CanId.to_string());
    StopDrives({drive});
}

bool HardwareProtocolCANopen::TakesAbortConnection(const AxisModuleCanOpen& drive) const
{
    // Written at every set-up unless another node has the master's node ID.
    return drive.setupState.load() != CanOpenModule::SetupState::None &&
           GetModuleLists()->Find(MASTER_NODE_ID) == nullptr &&
           (drive.missingWarned.load() & (std::uint32_t{1} << ABORT_CONNECTION_BIT)) == 0;
}

} // namespace Velkor::Hardware
