// The module lists of the CANopen protocol: external axes, I/O nodes, the
// node-ID map and the published snapshot.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "canopen/HardwareProtocolCANopen.h"
#include "canopen/CanOpenLog.h"
#include "foundation/Log.h"

namespace Velkor::Hardware {

namespace {

using CanOpenLog::Info;
using CanOpenLog::Error;

bool IsNodeId(CanId id)
{
    return id.GetId() >= HardwareProtocolCANopen::MIN_NODE_ID && id.GetId() <= HardwareProtocolCANopen::MAX_NODE_ID;
}

constexpr const char* CONFIGURATION_CHANGE = "Disabling motors due to configuration change";

// Index at or past the end of a list of that size, or negative: append.
bool Appends(int index, std::size_t size)
{
    return index < 0 || static_cast<std::size_t>(index) >= size;
}

// List position of a remove: the last for a negative index, the first past the end.
std::size_t RemovePosition(int index, std::size_t size)
{
    if (index < 0)
        return size - 1;
    if (static_cast<std::size_t>(index) >= size)
        return 0;
    return static_cast<std::size_t>(index);
}

} // namespace

// Copies the three lists into a new snapshot and swaps it in, so a reader holds either the old
// lists or the new ones, never a mixture. It must run after each change to a list. Callers already
// hold the module lock when they get here, so that lock has to be re-entrant.
void HardwareProtocolCANopen::UpdateIdMap()
{
    const ModuleLock lock = LockModules();
    auto lists = std::make_shared<ModuleLists>();
    lists->robot = robotAxes;
    lists->external = externalAxes;
    lists->dio = dioModules;
    // Counts across all three lists, so the index in the error text is not a position within one
    // list: with six robot axes, 7 means the second external axis.
    int j = 0;
    auto insert = [&](const std::shared_ptr<CanOpenModule>& module) {
        const int id = module->m_CanId.GetId();
        // A module outside the map is logged but stays in its list. If two modules share an ID,
        // the later insertion wins: DIO over external, external over robot.
        if (id >= 0 && static_cast<std::size_t>(id) < ID_MAP_SIZE)
            lists->idMap[static_cast<std::size_t>(id)] = module;
        else
            Error("CANopen: Failed to insert module with index %d and ID %s into ID mapping, ID out of range", j,
                     module->m_CanId.to_string());
        ++j;
    };
    for (const auto& axis : robotAxes)
        insert(axis);
    for (const auto& axis : externalAxes)
        insert(axis);
    for (const auto& module : dioModules)
        insert(module);

    std::shared_ptr<const ModuleLists> published = std::move(lists);
    m_RobotAxisCount = static_cast<unsigned>(robotAxes.size());
    m_ExternalAxisCount = static_cast<unsigned>(externalAxes.size());
    m_DIOModuleCount = static_cast<unsigned>(dioModules.size());
    {
        // The version rises inside the mutex and after the swap. A reader that sees the new number
        // and then takes the mutex finds the new snapshot or a later one.
        std::lock_guard listsLock(m_ListsMutex);
        m_Lists.swap(published);
        m_ListsVersion.fetch_add(1, std::memory_order_release);
    }
    // The old snapshot goes here, outside the mutex (or with its last reader).
}

// Gives each module the running sum of the channels before it, inputs and outputs counted
// separately. Modules with 8, 16 and 8 inputs start at 0, 8 and 24. Any change to the list or its
// order makes these numbers stale.
void HardwareProtocolCANopen::ReconfigureDIONumbers()
{
    const ModuleLock lock = LockModules();
    std::int32_t firstInput = 0;
    std::int32_t firstOutput = 0;
    for (const auto& module : dioModules) {
        module->m_FirstInput = firstInput;
        module->m_FirstOutput = firstOutput;
        firstInput += module->m_InputCount.load();
        firstOutput += module->m_OutputCount.load();
    }
}

void HardwareProtocolCANopen::DisableIfEnabled(const std::string& message)
{
    if (!IsMotorsEnabled())
        return;
    Log::addInfo(message);
    EnableMotors(false);
}

// Compares by address, so the module about to be replaced does not clash with itself; null
// excludes nothing. It takes no lock, so the caller must hold the module lock.
bool HardwareProtocolCANopen::NodeIdTaken(int nodeId, const CanOpenModule* replaced) const
{
    auto other = [&](const CanOpenModule& module) { return &module != replaced && module.m_CanId.GetId() == nodeId; };
    for (const auto& axis : robotAxes)
        if (other(*axis))
            return true;
    for (const auto& axis : externalAxes)
        if (other(*axis))
            return true;
    for (const auto& module : dioModules)
        if (other(*module))
            return true;
    return false;
}

// Returns true when the ID is taken and the caller must give up. Before a connection is requested
// the clash is reported as a configuration fault, afterwards it is only logged.
bool HardwareProtocolCANopen::RefuseDuplicate(CanId id, const CanOpenModule* replaced)
{
    if (!NodeIdTaken(id.GetId(), replaced))
        return false;
    // Two modules on one node ID: one drive would take two set-points per
    // cycle, or an I/O node's output bytes would reach a drive.
    if (!m_ConnectRequested.load()) {
        // Still the project's own modules: its configuration is wrong.
        char text[64];
        std::snprintf(text, sizeof text, "ProtocolCANopen: joint ID %d used twice!", id.GetId());
        ReportConfigFault(text, "69 Protocol Ini file invalid");
    } else {
        Error("CANopen: CAN ID %s is already used by another module", id.to_string());
    }
    return true;
}

// The joint is found by its number, not by the index: an unknown number is inserted, a known one
// with the same CAN ID is updated in place, and one with another ID is replaced. The ID checks
// come before the disabling, so a duplicate throws while the motors are still as they were.
void HardwareProtocolCANopen::AddExternalJoint(const ExternalAxis& axis, int /*index*/)
{
    CheckExternalAxisRecord(axis, "CANopen", true);
    const CanId id(axis.ID);
    const int number = axis.Number;
    if (!IsNodeId(id))
        RefuseExternalAxis("CANopen: CAN ID " + id.to_string() + " for External Joint " + std::to_string(number) +
                           " is out of range (1..127)");
    // The lists change only under the operation mutex: the walks of the
    // disable below run without the module mutex, which the cycle needs.
    const ModuleLock operation = LockOperations();
    std::shared_ptr<AxisModuleCanOpen> present;
    long position = -1;
    {
        const ModuleLock lock = LockModules();
        // The position stays valid after this lock is released, because the operation mutex held
        // above keeps the list from changing.
        position = ExternalPosition(externalAxes, number);
        present = position < 0 ? nullptr : externalAxes[static_cast<std::size_t>(position)];
        if (RefuseDuplicate(id, present.get()))
            throw std::invalid_argument("CANopen: CAN ID " + id.to_string() + " of External Joint " +
                                        std::to_string(number) + " is already used by another module");
    }
    DisableIfEnabled(CONFIGURATION_CHANGE);
    const ModuleLock lock = LockModules();

    auto module = std::make_shared<AxisModuleCanOpen>(id);
    module->m_ExternalNumber = number;
    module->m_ControlMode = ExternalControlMode(axis.MotionMode);
    module->m_MaxVelocity = axis.VelMax;
    module->m_GearScale = axis.GearScale;
    module->m_GearZero = 0.0;
    module->m_MeasuredPosition = 0.0;
    // On a running bus it is set up as at bus start before it is driven.
    const bool running = m_ConnectRequested.load() && m_CanInterface->IsConnected();
    // Marked before UpdateIdMap publishes the module, so no reader of the snapshot meets it in
    // another set-up state.
    if (running)
        module->setupState = CanOpenModule::SetupState::NotSetUp;
    const char* type = ExternalControlModeText(axis.MotionMode);
    if (*type == '\0')
        type = "position";

    if (present == nullptr) {
        Info("   External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, id.to_string(),
             module->m_GearScale.load(), type);
        externalAxes.insert(externalAxes.begin() +
                                static_cast<std::ptrdiff_t>(ExternalInsertPosition(externalAxes, number)),
                            std::move(module));
    } else if (present->m_CanId == id) {
        Info("   Updating External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, id.to_string(),
             module->m_GearScale.load(), type);
        // Only these three settings are taken over. The present module keeps its measured
        // position, gear zero and set-up state, and the new one is dropped.
        present->m_ControlMode = module->m_ControlMode.load();
        present->m_GearScale = module->m_GearScale.load();
        present->m_MaxVelocity = module->m_MaxVelocity.load();
    } else {
        // Logged before the move below, which leaves module null.
        Info("   Replacing External Joint %d: CAN ID %s - GearScale %.3lf - Type %s", number, id.to_string(),
             module->m_GearScale.load(), type);
        externalAxes[static_cast<std::size_t>(position)] = std::move(module);
    }
    UpdateIdMap();
    if (running)
        RequestSetUp();
}

// Unlike an external joint, a bad or duplicate ID does not throw here; the list simply stays as it
// is.
void HardwareProtocolCANopen::AddDIOModule(CanId id, int index)
{
    if (!IsNodeId(id)) {
        Error("CANopen: CAN ID %s for DIO module is out of range (1..127)", id.to_string());
        return;
    }
    const ModuleLock operation = LockOperations();
    bool appends = false;
    {
        const ModuleLock lock = LockModules();
        appends = Appends(index, dioModules.size());
        const CanOpenModule* replaced = appends ? nullptr : dioModules[static_cast<std::size_t>(index)].get();
        // Putting the same ID in the same place changes nothing, so the motors are not disabled
        // for it. The test of appends comes first because replaced is null when appending.
        if ((!appends && replaced->m_CanId == id) || RefuseDuplicate(id, replaced))
            return;
    }
    DisableIfEnabled(CONFIGURATION_CHANGE);
    const ModuleLock lock = LockModules();
    std::shared_ptr<DigitalIOModuleCanOpen> added;
    if (appends) {
        Info("Adding DIO module with CAN ID %s.", id.to_string());
        dioModules.push_back(std::make_shared<DigitalIOModuleCanOpen>(id));
        added = dioModules.back();
    } else {
        std::shared_ptr<DigitalIOModuleCanOpen>& slot = dioModules[static_cast<std::size_t>(index)];
        Info("Replacing DIO module %d, CAN ID old: %s new: %s", index + 1, slot->m_CanId.to_string(),
                id.to_string());
        slot = std::make_shared<DigitalIOModuleCanOpen>(id);
        added = slot;
    }
    // On a running bus it is set up as at bus start before it is served.
    const bool running = m_ConnectRequested.load() && m_CanInterface->IsConnected();
    if (running)
        added->setupState = CanOpenModule::SetupState::NotSetUp;
    // The channel numbers are settled before the snapshot with the new module is published.
    ReconfigureDIONumbers();
    UpdateIdMap();
    if (running)
        RequestSetUp();
}

void HardwareProtocolCANopen::RemoveExternalJoint(int index)
{
    const ModuleLock operation = LockOperations();
    long found = -1;
    {
        const ModuleLock lock = LockModules();
        found = ExternalRemovePosition(externalAxes, index);
    }
    if (found < 0)
        return;
    DisableIfEnabled(CONFIGURATION_CHANGE);
    const auto position = static_cast<std::size_t>(found);
    // This shared pointer keeps the drive alive past the erase below. The list is read without the
    // module lock because the operation mutex already excludes changes.
    const std::shared_ptr<AxisModuleCanOpen> drive = externalAxes[position];
    Info("Removing external axis with ID %s", drive->m_CanId.to_string());
    // From here on it gets no set-point and nobody watches it: it must not
    // stay in operation enabled (a newer-firmware drive keeps it through the
    // disabling above).
    if (GetConnectionStatus() && !IsDead(*drive) &&
        ControlWordStatusOf(drive->driveState.load()) == operation_enabled)
        SetControlWord(drive, switched_on);
    const ModuleLock lock = LockModules();
    externalAxes.erase(externalAxes.begin() + static_cast<std::ptrdiff_t>(position));
    UpdateIdMap();
}

void HardwareProtocolCANopen::RemoveDIOModule(int index)
{
    const ModuleLock operation = LockOperations();
    // Checked before the disabling, so a remove on an empty list leaves the motors running.
    if (GetDigitalIOModuleCount() == 0)
        return;
    DisableIfEnabled(CONFIGURATION_CHANGE);
    const ModuleLock lock = LockModules();
    // RemovePosition needs at least one entry.
    if (dioModules.empty())
        return;
    const std::size_t position = RemovePosition(index, dioModules.size());
    Info("Removing DIO module with ID %s", dioModules[position]->m_CanId.to_string());
    dioModules.erase(dioModules.begin() + static_cast<std::ptrdiff_t>(position));
    // Modules behind the removed one move down: if two nodes have 8 inputs each, removing the
    // first changes the second's first input from 8 to 0.
    ReconfigureDIONumbers();
    UpdateIdMap();
}

} // namespace Velkor::Hardware
