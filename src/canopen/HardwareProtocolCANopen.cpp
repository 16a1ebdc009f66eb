#include "canopen/HardwareProtocolCANopen.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/Log.h"
#include "programs/CycleThread.h"

namespace Velkor::Hardware {

// ---- the snapshot ----

std::shared_ptr<CanOpenModule> HardwareProtocolCANopen::ModuleLists::Find(int nodeId) const
{
    if (nodeId < 0 || static_cast<std::size_t>(nodeId) >= idMap.size())
        return nullptr;
    return idMap[static_cast<std::size_t>(nodeId)];
}

// ---- construction ----

HardwareProtocolCANopen::HardwareProtocolCANopen(std::shared_ptr<CANInterface> link,
                                                 AxisModuleCanOpen::CANopenProfile profile)
    : HardwareProtocol(std::move(link)), profile(profile), sdo(m_CanInterface, false),
      pdo(m_CanInterface, &sdo, false), m_Lists(std::make_shared<const ModuleLists>()), m_DropLog(&ReportDrops),
      m_Sleep([](std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); })
{
    if (!m_CanInterface)
        throw std::invalid_argument("CANopen: no CAN link given");
    m_Referenced = true;
    m_ReferencingMandatory = true;
    m_CanInterface->SetReceiveCallback([this](const CanMessage& frame) { return ReceiveCallback(frame); }, this);
    // A SYNC has no data: the alien-frame guard must see another master's.
    m_CanInterface->SetPassDataLessFrames(true);
    // The set-points and SYNCs go before the master's other frames when the
    // link's transmit queue fills.
    m_CanInterface->SetHoldWhileQueueFull(true);
}

HardwareProtocolCANopen::~HardwareProtocolCANopen()
{
    // Drops the queued requests and waits for a running one, which may still
    // use the worker (a posted stop cancels the queued enables) and hear the
    // drives' answers; a request the receive path posts from here on is
    // refused.
    m_Worker->Stop();
    // Returns when no call into this object runs; another owner's callback stays.
    m_CanInterface->SetReceiveCallback({}, this);
    m_CanInterface->SetHoldWhileQueueFull(false);
}

void HardwareProtocolCANopen::SetSleepFunction(SleepFunction sleep)
{
    m_Sleep = std::move(sleep);
}

void HardwareProtocolCANopen::Pause(std::chrono::microseconds duration)
{
    m_Sleep(duration);
}

std::shared_ptr<const HardwareProtocolCANopen::ModuleLists> HardwareProtocolCANopen::GetModuleLists() const
{
    // The cycle reads its own copy (its reports, polls and accessors among
    // them): a reader holding the lists costs it nothing.
    if (Programs::CycleThread::IsCurrent()) {
        std::shared_ptr<const ModuleLists> lists;
        if (CycleModuleLists(lists) || (lists = m_CycleLists) != nullptr)
            return lists;
    }
    std::lock_guard lock(m_ListsMutex);
    return m_Lists;
}

bool HardwareProtocolCANopen::TryGetModuleLists(std::shared_ptr<const ModuleLists>& lists) const
{
    std::unique_lock lock(m_ListsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    lists = m_Lists;
    return true;
}

bool HardwareProtocolCANopen::CycleModuleLists(std::shared_ptr<const ModuleLists>& lists) const
{
    // Read before the snapshot: a publication in between makes the copy newer
    // than the count, and the next tick takes it again.
    const std::uint64_t version = m_ListsVersion.load(std::memory_order_acquire);
    if (!m_CycleLists || version != m_CycleListsVersion) {
        std::shared_ptr<const ModuleLists> published;
        if (!TryGetModuleLists(published))
            return false;
        m_CycleLists.swap(published);
        m_CycleListsVersion = version;
    }
    lists = m_CycleLists;
    return true;
}

// ---- accessors ----

std::shared_ptr<AxisModule> HardwareProtocolCANopen::GetRobotAxis(unsigned index)
{
    return ListModuleAt(GetModuleLists()->robot, index, "tried to access invalid robot axis number: ");
}

std::shared_ptr<AxisModule> HardwareProtocolCANopen::GetExternalAxis(unsigned index)
{
    return ListModuleAt(GetModuleLists()->external, index, "tried to access invalid external axis number: ");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolCANopen::GetDigitalIOModule(unsigned index)
{
    return ListModuleAt(GetModuleLists()->dio, index, "tried to access invalid digital IO module number: ");
}

unsigned HardwareProtocolCANopen::GetRobotAxisCount() const
{
    return m_RobotAxisCount.load();
}

unsigned HardwareProtocolCANopen::GetExternalAxisCount() const
{
    return m_ExternalAxisCount.load();
}

unsigned HardwareProtocolCANopen::GetDigitalIOModuleCount() const
{
    return m_DIOModuleCount.load();
}

bool HardwareProtocolCANopen::IsCANopen() const
{
    return true;
}

std::optional<CANopenDriveStatus> HardwareProtocolCANopen::GetCANopenDriveStatus(const AxisModule& axis) const
{
    const auto* drive = dynamic_cast<const AxisModuleCanOpen*>(&axis);
    if (drive == nullptr)
        return std::nullopt;
    return CANopenDriveStatus{drive->controlWord.load(), drive->statusWord.load(), drive->profile.load(),
                              drive->actualProfile.load()};
}

} // namespace Velkor::Hardware
