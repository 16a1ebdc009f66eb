// Bus start-up, the link operations, the parameter file of the robot type and
// the PDO set-up of the digital I/O nodes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "canopen/CanOpenDrive.h"
#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/Filesystem.h"
#include "foundation/OperationMode.h"
#include "foundation/ParseInteger.h"
#include "foundation/StateSingleton.h"
#include "foundation/XmlFile.h"
#include "programs/CycleThread.h"

namespace Velkor::Hardware {

namespace {

using namespace std::chrono_literals;
using CanOpenLog::Error;
using CanOpenLog::Info;

constexpr auto CONNECT_PAUSE = 100ms;
constexpr auto HEARTBEAT_PAUSE = 5ms;
constexpr auto IDENTITY_PAUSE = 3ms;
constexpr auto PARAMETER_PAUSE = 3ms;
constexpr auto UPLOAD_PAUSE = 5ms;
constexpr auto NETWORK_START_PAUSE = 2000ms;
// The network start's pause looks this often whether the link is closing.
constexpr auto CLOSING_LOOK = 10ms;
constexpr auto WORD_REQUEST_PAUSE = 10ms;
constexpr auto MAPPING_PAUSE = 2ms;
constexpr auto NMT_STATE_PAUSE = 100ms;
constexpr std::int16_t NMT_STOPPED = CanOpenModule::NMT_STOPPED;
constexpr std::int16_t NMT_PRE_OPERATIONAL = CanOpenModule::NMT_PRE_OPERATIONAL;
// How often the close stops the drives that report operation enabled again.
constexpr int CLOSING_STOP_ROUNDS = 3;
// Before each of them every drive's next report is awaited, for at most
// this many cycles (at least FRESH_REPORT_LEAST), looked at this often.
constexpr int FRESH_REPORT_CYCLES = 5;
constexpr auto FRESH_REPORT_LEAST = 50ms;
constexpr auto FRESH_REPORT_LOOK = 2ms;
// In a serious failure the close waits until no other node's SDO request or
// receive PDO has come for this many cycles (at least FOREIGN_QUIET_LEAST),
// for at most FOREIGN_WATCH_BOUND.
constexpr int FOREIGN_QUIET_CYCLES = 5;
constexpr auto FOREIGN_QUIET_LEAST = 50ms;
constexpr auto FOREIGN_WATCH_BOUND = 500ms;
// A count answered is decoded within this (receive thread), polled in these steps.
constexpr auto COUNT_DECODE_TIME = 100ms;
constexpr auto COUNT_DECODE_STEP = 200us;
constexpr std::uint32_t PDO_DISABLED = 0x80000000u;
// One frame carries at most eight 8-bit groups.
constexpr int MAX_IO_GROUPS = 8;
constexpr int MAX_OBJECT_INDEX = 0xFFFF;
constexpr int MAX_SUB_INDEX = 0xFF;
// The highest node whose SDO requests (0x600 + node) have a standard identifier.
constexpr int MAX_PARAMETER_NODE = 0x7FF - 0x600;

// Reads one number attribute of a parameter: `absent` when it is missing;
// false, with a line naming the attribute, when it is there but no number of
// its kind within [minimum, maximum].
template <typename T>
bool NumberAttribute(const tinyxml2::XMLElement& element, const char* name, bool hexadecimal, T minimum,
                     T maximum, T absent, T& value)
{
    const StringUtils::IntegerRead read = hexadecimal ? StringUtils::QueryHexAttribute(element, name, value)
                                                      : StringUtils::QueryIntegerAttribute(element, name, value);
    if (read == StringUtils::IntegerRead::Missing) {
        value = absent;
        return true;
    }
    if (read == StringUtils::IntegerRead::Read && value >= minimum && value <= maximum)
        return true;
    const char* parameterName = element.Attribute("Name");
    Error("CANopen parameter file: INVALID Parameter '%s': %s=\"%s\" is no %s number%s",
          parameterName != nullptr ? parameterName : "n/a", name, element.Attribute(name),
          hexadecimal ? "hexadecimal" : "decimal", read == StringUtils::IntegerRead::Read ? " in range" : "");
    return false;
}

} // namespace

// ---- link ----

void HardwareProtocolCANopen::Connect()
{
    m_ConnectRequested = true;
    // A disconnect handed to the worker ends before the link is opened again;
    // the worker takes the module mutex, so this waits without holding it.
    if (m_DisconnectPending.load())
        m_Worker->WaitIdle();
    RunConnect();
}

void HardwareProtocolCANopen::StartConnect(std::chrono::milliseconds delay)
{
    if (m_ConnectPosted.exchange(true))
        return;
    m_ConnectRequested = true;
    // A closing handed to the worker before runs first: the worker takes one request after the other.
    m_Worker->Post(
        [this, delay] {
            struct Done {
                std::atomic<bool>& posted;
                ~Done() { posted = false; }
            } done{m_ConnectPosted};
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            RunConnect();
        },
        false);
}

bool HardwareProtocolCANopen::Connecting() const
{
    return m_ConnectPosted.load();
}

bool HardwareProtocolCANopen::EndsWithReset(const std::string& seriousFailReason) const
{
    return seriousFailReason == ALIEN_FRAME_FAILURE;
}

void HardwareProtocolCANopen::RunConnect()
{
    Info("CANopen: connecting");
    // The cycle goes on meanwhile: the nodes are not driven until their set-up is confirmed.
    const ModuleLock operation = LockOperations();
    // Whatever the nodes owed the link before is gone with it.
    sdo.ResetQueues();
    receiveTimeoutCount = 0;
    lastReceiveTime = StateSingleton::m_Instance.Now().time_since_epoch().count();

    // A link opened again: a node may have restarted unseen while it was
    // closed (its boot-up went to no one), so its PDOs are mapped again.
    const bool reopened = m_LinkOpenedBefore.load() && !m_CanInterface->IsConnected();
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    // Whether two nodes share an ID is found out anew.
    lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->foreignWrite = false; });
    const auto single = [](CanOpenModule& module) {
        module.answeredTwice = false;
        module.pdo1Sync = 0;
        module.pdo1Balance = 0;
        module.pdo1RunFrom = 0;
        module.pdo1RunFrames = 0;
        module.pdo1RunOwed = 0;
        module.lastBootUp = 0;
    };
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { single(*drive); });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        single(*node);
    lists->ForEachAxis([this, reopened](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        drive->SetErrorText("na");
        drive->errorRegister = 0;
        drive->errorCount = 0;
        drive->m_IsReferenced = false;
        drive->profile = AxisModuleCanOpen::None;
        drive->statusWord = 0;
        drive->controlWord = 0;
        drive->homingState = 0;
        drive->homingStatusBits = 0;
        drive->lastTransmitPdo1 = 0;
        drive->lastHeartbeat = 0;
        drive->lost = false;
        if (reopened)
            drive->pdosInitialised = false;
        BeginSetUp(*drive);
    });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio) {
        node->SetErrorText("na");
        node->errorRegister = 0;
        node->errorCount = 0;
        node->lastTransmitPdo1 = 0;
        node->lastHeartbeat = 0;
        node->lost = false;
        if (reopened)
            node->pdosInitialised = false;
        BeginSetUp(*node);
    }
    // The watchdogs start anew with the first SYNC.
    m_LastSyncTicks = 0;
    m_SyncRunSince = 0;

    if (!m_CanInterface->IsConnected())
        m_CanInterface->Connect();
    if (!m_CanInterface->IsConnected()) {
        Error("CANopen: No connection!");
        return;
    }
    Info("CANopen: Connection succeeded");
    // Another master on the bus (a SYNC, a heartbeat of the master's node
    // ID) is heard before anything is sent: the bus is not started into it.
    if (!AllowAlienMessages.load()) {
        const auto end = std::chrono::steady_clock::now() +
                         std::max<std::chrono::milliseconds>(FOREIGN_LISTEN_CYCLES * CycleTimeMS.load() * 1ms,
                                                             FOREIGN_LISTEN_LEAST);
        while (std::chrono::steady_clock::now() < end && !AnotherMasterHeard())
            std::this_thread::sleep_for(FOREIGN_LISTEN_LOOK);
        if (AnotherMasterHeard()) {
            Error("CANopen: Another master is on the bus (%s), the bus is not started",
                  StateSingleton::m_Instance.GetSeriousFailReason());
            return;
        }
    }
    // A node stopped by NMT (its stop before the link closed, say) answers
    // no SDO: pre-operational first.
    // Taken as pre-operational from here, as the command makes it (its
    // heartbeat, if any, says so too): a walk waits for its answers again.
    const auto wake = [this](CanOpenModule& module) {
        if (module.nmtState.load() == NMT_STOPPED && SendNMT(module.m_CanId, ENTER_PREOPERATIONAL))
            module.nmtState = NMT_PRE_OPERATIONAL;
    };
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { wake(*drive); });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        wake(*node);
    m_LinkOpenedBefore = true;
    StartMasterHeartbeat();
    Pause(CONNECT_PAUSE);

    // The cycle found the bus silent and closes the link: the start-up ends
    // there, so that the link closes now and not after every silent node's
    // set-up. The next connect sets every node up, those that booted meanwhile too.
    const auto closing = [this] {
        if (AnotherMasterHeard()) {
            Error("CANopen: Another master is on the bus (%s), the bus start ends here",
                  StateSingleton::m_Instance.GetSeriousFailReason());
            return true;
        }
        if (LinkUsable() && !CloseUnderWay())
            return false;
        Info("CANopen: The link is closing, the bus start ends here");
        return true;
    };
    bool closed = false;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (closed || (closed = closing()))
            return;
        WriteSetUp(*drive, 0x1017, 0x00, HEARTBEAT_TIME_MS);
        WriteCyclePeriod(*drive);
        WriteMasterSupervision(*drive);
    });
    if (closed)
        return;
    Pause(HEARTBEAT_PAUSE);

    // Name and version one character per request; a module is no longer
    // asked once a 0 byte arrived for the previous position.
    std::vector<std::shared_ptr<CanOpenModule>> modules;
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { modules.push_back(drive); });
    modules.insert(modules.end(), lists->dio.begin(), lists->dio.end());
    for (std::size_t c = 0; c + 1 < CanOpenModule::TEXT_BYTES; ++c) {
        if (closing())
            return;
        for (const std::shared_ptr<CanOpenModule>& module : modules)
            RequestIdentityCharacter(*module, c);
    }
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        sdo.RequestSDO(drive->m_CanId, 0x3202, 0x00);
        Pause(IDENTITY_PAUSE);
    });
    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        Info("CANopen: Device ID: %s Name: '%s' Firmware '%s'", drive->m_CanId.to_string(),
             CanOpenModule::Text(drive->deviceName), CanOpenModule::Text(drive->softwareVersion));
    });

    if (closing())
        return;
    InitCANopenParameterFile(m_RobotType);

    Pause(CONNECT_PAUSE);
    if (closing())
        return;
    SendNMT(CanId(0), ENTER_OPERATIONAL);
    // The nodes' start takes long: a closing link does not wait for it.
    for (auto waited = 0ms; waited < NETWORK_START_PAUSE && LinkUsable(); waited += CLOSING_LOOK)
        Pause(CLOSING_LOOK);

    RequestControlWord();
    Pause(WORD_REQUEST_PAUSE);
    RequestStatusWord();
    Pause(WORD_REQUEST_PAUSE);

    if (closing())
        return;
    InitProfileMotors(false);
    if (closing())
        return;
    InitProfileIO();
    ArmSetUpChecks();
}

// ---- set-up of nodes on a running bus ----

void HardwareProtocolCANopen::RequestIdentityCharacter(CanOpenModule& module, std::size_t c)
{
    const int subIndex = static_cast<int>(c) + 1;
    if (c == 0 || module.deviceName[c - 1].load() != 0) {
        sdo.RequestSDO(module.m_CanId, 0x1008, subIndex);
        Pause(IDENTITY_PAUSE);
    }
    if (c == 0 || module.softwareVersion[c - 1].load() != 0) {
        sdo.RequestSDO(module.m_CanId, 0x100A, subIndex);
        Pause(IDENTITY_PAUSE);
    }
}

void HardwareProtocolCANopen::ReadIdentity(CanOpenModule& module)
{
    const CanId id = module.m_CanId;
    for (std::size_t c = 0; c + 1 < CanOpenModule::TEXT_BYTES; ++c)
        RequestIdentityCharacter(module, c);
    if (dynamic_cast<AxisModuleCanOpen*>(&module) != nullptr) {
        sdo.RequestSDO(id, 0x3202, 0x00);
        Pause(IDENTITY_PAUSE);
        Info("CANopen: Device ID: %s Name: '%s' Firmware '%s'", id.to_string(), CanOpenModule::Text(module.deviceName),
             CanOpenModule::Text(module.softwareVersion));
    }
}

void HardwareProtocolCANopen::RequestSetUp()
{
    m_Worker->Post([this] { SetUpNodes(); }, false);
}

void HardwareProtocolCANopen::SetUpNodes()
{
    const ModuleLock operation = LockOperations();
    // A bus about to close sets nothing up: its stop goes first, and the
    // connect after it sets every node up anyway.
    if (!m_CanInterface->IsConnected() || m_DisconnectPending.load() || CloseAsked())
        return;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    auto setUp = [&](const std::shared_ptr<CanOpenModule>& module) {
        if (module->m_CanId.GetId() >= MIN_NODE_ID &&
            module->setupState.load() == CanOpenModule::SetupState::NotSetUp && !CloseAsked())
            SetUpNode(module);
    };
    lists->ForEachAxis(setUp);
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        setUp(node);
    ArmSetUpChecks();
}

void HardwareProtocolCANopen::SetUpNode(const std::shared_ptr<CanOpenModule>& module)
{
    const CanId id = module->m_CanId;
    // A closed or closing link sets nothing up: the node stays as the close
    // left it, which the next connect takes it for.
    if (!LinkUsable() || CloseUnderWay())
        return;
    // Set up from here: a heartbeat out of operational that the node sends
    // meanwhile (as it leaves its stop below) no longer loses it.
    BeginSetUp(*module);
    // A node stopped (by itself, as on an error of its own) answers no SDO:
    // pre-operational first, taken as such once the command went out.
    if (module->nmtState.load() == NMT_STOPPED && SendNMT(id, ENTER_PREOPERATIONAL))
        module->nmtState = NMT_PRE_OPERATIONAL;
    // Requests still waiting were meant for the node as it was.
    sdo.ForgetQueued(id.GetId());
    // Whatever the node held of an earlier set-up is gone.
    module->pdosInitialised = false;
    if (auto node = std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(module)) {
        Info("CANopen: Setting up IO module %s", id.to_string());
        // Outside the bus start an I/O node is supervised by its heartbeat as well.
        WriteSetUp(*node, 0x1017, 0x00, HEARTBEAT_TIME_MS);
        Pause(HEARTBEAT_PAUSE);
        ReadIdentity(*node);
        InitDigitalIO(node);
        if (!UsePDOs.load())
            SendNMT(id, ENTER_OPERATIONAL);
        return;
    }
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(module);
    if (!drive)
        return;
    Info("CANopen: Setting up joint %s", id.to_string());
    // Its state is read fresh: the cached one is of before the boot.
    drive->statusWord = 0;
    drive->driveState = AxisModuleCanOpen::Unknown;
    drive->SetErrorText("na");
    drive->controlWord = 0;
    drive->profile = AxisModuleCanOpen::None;
    WriteSetUp(*drive, 0x1017, 0x00, HEARTBEAT_TIME_MS);
    WriteCyclePeriod(*drive);
    WriteMasterSupervision(*drive);
    Pause(HEARTBEAT_PAUSE);
    ReadIdentity(*drive);
    InitCANopenParameterFile(m_RobotType, id.GetId());
    if (!UsePDOs.load())
        SendNMT(id, ENTER_OPERATIONAL);
    sdo.RequestSDO(id, 0x6040, 0x00);
    RequestStatusWord(drive);
    Pause(WORD_REQUEST_PAUSE);
    InitProfile(drive, false);
    sdo.RequestSDO(id, 0x6061, 0x00);
    Pause(UPLOAD_PAUSE);
}

void HardwareProtocolCANopen::Disconnect()
{
    if (!m_CanInterface->IsConnected())
        return;
    // Closing the link waits for its receive thread: the cycle hands it on.
    if (Programs::CycleThread::IsCurrent()) {
        if (m_DisconnectPending.exchange(true))
            return;
        // Before any walk still queued: a walk waits for answers that a
        // closing link no longer brings (see LinkUsable).
        m_Worker->PostFirst([this] {
            Close();
            m_DisconnectPending = false;
        });
        return;
    }
    Close();
}

void HardwareProtocolCANopen::StopAndClose(const char* why)
{
    // An operation's walks up end meanwhile (see CloseAsked).
    struct UnderWay {
        std::atomic<int>& count;
        explicit UnderWay(std::atomic<int>& c) : count(c) { ++count; }
        ~UnderWay() { --count; }
    } underWay{m_StopsUnderWay};
    NoteCloseReason(why);
    // No enable still queued runs after this (the link is closed then as well).
    m_Worker->CancelPendingEnables();
    Close(why);
}

bool HardwareProtocolCANopen::PostStopAndClose(const char* why)
{
    if (m_StopAndClosePosted.exchange(true))
        return true;
    NoteCloseReason(why);
    // Before any walk still queued; a walk under way ends first.
    m_Worker->PostFirst([this, why] {
        struct Done {
            std::atomic<bool>& posted;
            ~Done() { posted = false; }
        } done{m_StopAndClosePosted};
        StopAndClose(why);
    });
    return true;
}

void HardwareProtocolCANopen::Close(const char* why)
{
    // An operation under way ends at once, its set-ups unsent (see
    // CloseUnderWay): this waits for its lock below.
    struct UnderWay {
        std::atomic<int>& count;
        explicit UnderWay(std::atomic<int>& c) : count(c) { ++count; }
        ~UnderWay() { --count; }
    } underWay{m_ClosesUnderWay};
    // One closing at a time (the main loop's and a reset's, say).
    const std::lock_guard closing(m_CloseMutex);
    if (!m_CanInterface->IsConnected())
        return;
    // No operation runs between the stop and the link's end: the nodes stay
    // as the stop leaves them (stopped by NMT in a serious failure), which
    // the next connect takes them for.
    const ModuleLock operation = LockOperations();
    NoteCloseReason(why);
    m_LinkCloses.fetch_add(1);
    // A serious failure leaves no node the master no longer watches operational.
    StopBeforeClosing(StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail);
    SayClosing(why);
    m_CanInterface->Disconnect();
}

void HardwareProtocolCANopen::NoteCloseReason(const char* why)
{
    const std::lock_guard failure(m_FailureMutex);
    m_LastCloseReason = why != nullptr ? why : "disconnect";
}

bool HardwareProtocolCANopen::EndedByClose(std::uint64_t closes)
{
    if (m_LinkCloses.load() == closes && !CloseAsked())
        return false;
    std::string reason;
    {
        const std::lock_guard failure(m_FailureMutex);
        // A serious failure closes the link, whether or not its close has begun.
        reason = m_LinkCloses.load() == closes && !CloseUnderWay() ? "a serious failure" : m_LastCloseReason;
        m_OperationFailure = "the link closed (" + reason + ")";
    }
    Info("CANopen: The link closed (%s), the operation ends there", reason);
    return true;
}

void HardwareProtocolCANopen::StopBeforeClosing(bool everyNode)
{
    const ModuleLock operation = LockOperations();
    // Nothing is powered once the link is gone: the next Enable or reset rules.
    m_PowerPolicy = PowerPolicy::HoldAll;
    m_MotorsOn = false;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    const std::int64_t watchSince = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto watchEnd = std::chrono::steady_clock::now() + FOREIGN_WATCH_BOUND;
    // The frames of the nodes are read meanwhile: a drive that reports
    // operation enabled again before the close, whoever powered it, is
    // stopped again (a few rounds: each ends within its escalation). Those
    // that report it now are stopped at once; before the close every drive
    // is judged by a report it sent since (a drive another tool powered just
    // now says so by its next transmit PDO).
    bool fresh = false;
    for (int round = 0; round < CLOSING_STOP_ROUNDS;) {
        std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
        lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            // A drive that reports itself below operation enabled has left it;
            // one its stop left enabled has had every step there is.
            if (drive->m_CanId.GetId() > 0 && drive->driveState.load() == AxisModuleCanOpen::OperationEnabled &&
                !drive->Owner().StoppedByNmt())
                drives.push_back(drive);
        });
        if (drives.empty()) {
            if (fresh)
                break;
            AwaitFreshReports(*lists);
            fresh = true;
            continue;
        }
        StopDrives(drives, "the bus closes, leaving operation enabled");
        fresh = false;
        ++round;
        // Another node still writing to the drives: watched until it falls
        // quiet (bounded), then judged again by what they report since.
        if (round == CLOSING_STOP_ROUNDS && everyNode && WatchForeignFrames(watchSince, watchEnd))
            round = CLOSING_STOP_ROUNDS - 1;
    }
    if (everyNode && WatchForeignFrames(watchSince, watchEnd)) {
        AwaitFreshReports(*lists);
        std::vector<std::shared_ptr<AxisModuleCanOpen>> drives;
        lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
            if (drive->m_CanId.GetId() > 0 && drive->driveState.load() == AxisModuleCanOpen::OperationEnabled &&
                !drive->Owner().StoppedByNmt())
                drives.push_back(drive);
        });
        if (!drives.empty())
            StopDrives(drives, "the bus closes, leaving operation enabled");
    }
    if (!everyNode)
        return;
    // A drive powered by another tool after its last report acts by its
    // abort-connection option; none takes an SDO or a PDO any more. The
    // next connect takes every node out of its stop first.
    SendNMT(CanId(0), ENTER_STOP);
    lists->ForEachAxis([](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->nmtState = NMT_STOPPED; });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists->dio)
        node->nmtState = NMT_STOPPED;
}

bool HardwareProtocolCANopen::WatchForeignFrames(std::int64_t since, std::chrono::steady_clock::time_point bound)
{
    if (m_LastForeignFrame.load() < since)
        return false;
    const auto quiet = std::max<std::chrono::steady_clock::duration>(
        FOREIGN_QUIET_CYCLES * CycleTimeMS.load() * 1ms, FOREIGN_QUIET_LEAST);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(m_LastForeignFrame.load())};
        if (now - last >= quiet || now >= bound || !LinkUsable())
            return true;
        std::this_thread::sleep_for(FRESH_REPORT_LOOK);
    }
}

void HardwareProtocolCANopen::AwaitFreshReports(const ModuleLists& lists)
{
    std::vector<std::pair<std::shared_ptr<AxisModuleCanOpen>, std::uint32_t>> drives;
    lists.ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() > 0)
            drives.emplace_back(drive, drive->statusReports.load());
    });
    const auto until = std::chrono::steady_clock::now() +
                       std::max<std::chrono::milliseconds>(FRESH_REPORT_CYCLES * CycleTimeMS.load() * 1ms,
                                                           FRESH_REPORT_LEAST);
    // With PDOs a report is fresh once it answers a SYNC sent after this
    // began: whatever reached a drive before (another tool's control word,
    // say) shows in it, which an answer to an older request may not show.
    const bool pdos = UsePDOs.load();
    const std::uint64_t syncAtStart = m_Syncs.Newest();
    for (;;) {
        const std::uint64_t seen = StatusAnswersSeen();
        // A lost drive, one that left its set-up unanswered or one that is
        // NMT-stopped sends none.
        const bool fresh = std::all_of(drives.begin(), drives.end(), [&](const auto& entry) {
            const AxisModuleCanOpen& drive = *entry.first;
            if (drive.lost.load() || drive.setupCheck.Silent() || drive.nmtState.load() == NMT_STOPPED)
                return true;
            if (pdos)
                return m_Syncs.AnsweredBy(drive.pdoStatusAt.load()) > syncAtStart;
            return drive.statusReports.load() != entry.second;
        });
        if (fresh || !LinkUsable() || std::chrono::steady_clock::now() >= until)
            return;
        AwaitStatusAnswer(seen, std::min(until, std::chrono::steady_clock::now() + FRESH_REPORT_LOOK));
    }
}

void HardwareProtocolCANopen::SayClosing(const char* why)
{
    std::string off;
    std::string enabled;
    std::string unheard;
    std::string unknown;
    GetModuleLists()->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (drive->m_CanId.GetId() <= 0)
            return;
        // Off by its last report, but another node wrote to it after that.
        const bool writtenSince =
            drive->foreignWrite.load() && drive->statusReports.load() == drive->reportsAtForeignWrite.load();
        std::string& list = drive->driveState.load() == AxisModuleCanOpen::Unknown ? unheard
                            : !IsOff(*drive)                                       ? enabled
                            : writtenSince                                         ? unknown
                                                                                   : off;
        list += " " + drive->m_CanId.to_string();
    });
    const char* end = why != nullptr ? why : "disconnect";
    const std::string unheardText =
        (unheard.empty() ? std::string() : "; never heard:" + unheard) +
        (unknown.empty() ? std::string() : "; state unknown: another node wrote to it after its last report:" + unknown);
    if (enabled.empty() && unknown.empty())
        Info("CANopen: The link closes (%s); joints last seen off:%s%s", end, off.empty() ? " none" : off,
             unheardText);
    else if (enabled.empty())
        Error("CANopen: The link closes (%s); joints last seen off:%s%s", end, off.empty() ? " none" : off,
              unheardText);
    else
        Error("CANopen: The link closes (%s) with joints still reporting operation_enabled:%s; last seen off:%s%s",
              end, enabled, off.empty() ? " none" : off, unheardText);
}

bool HardwareProtocolCANopen::GetConnectionStatus() const
{
    return m_CanInterface->IsConnected();
}

bool HardwareProtocolCANopen::LinkUsable() const
{
    return m_CanInterface->IsConnected() && !m_DisconnectPending.load();
}

bool HardwareProtocolCANopen::AnotherMasterHeard() const
{
    return StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail &&
           EndsWithReset(StateSingleton::m_Instance.GetSeriousFailReason());
}

bool HardwareProtocolCANopen::CloseUnderWay() const
{
    return m_StopAndClosePosted.load() || m_StopsUnderWay.load() > 0 || m_ClosesUnderWay.load() > 0;
}

bool HardwareProtocolCANopen::CloseAsked() const
{
    return CloseUnderWay() || StateSingleton::m_Instance.m_OperationMode.load() == operationMode::SeriousFail;
}

// ---- parameter file ----

void HardwareProtocolCANopen::InitCANopenParameterFile(const std::string& robotType, int onlyNode)
{
    if (robotType.empty()) {
        Error("CANopen ERROR: Trying to load parameter file but robot type is empty!");
        return;
    }
    const std::string path =
        StateSingleton::m_Instance.m_RootPath.string() + "/Data/Robots/" + robotType + "/CANopenParameter.xml";
    Log::addInfo("");
    Log::addInfo("CANopen parameter file: " + path);

    tinyxml2::XMLDocument document;
    // A type that leaves the robots' folder has no parameter file of its own.
    const tinyxml2::XMLError loaded = Filesystem::LeavesFolder(robotType)
                                          ? tinyxml2::XML_ERROR_FILE_NOT_FOUND
                                          : Filesystem::LoadXmlFile(document, path);
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED) {
        Log::addError("File " + path + " not available! Aborting read()");
        return;
    }
    if (loaded != tinyxml2::XML_SUCCESS) {
        Log::addError("ProtocolCANopen: could not read parameter file correctly: " + path);
        StateSingleton::SetSeriousFailReason("80 Could not read CANopen parameters");
        StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
        return;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("CANopenParameter");
    if (root == nullptr) {
        Log::addError("ProtocolCANopen: line CANopenParameter not found in parameter file!");
        return;
    }

    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (const tinyxml2::XMLElement* parameter = root->FirstChildElement("Parameter"); parameter != nullptr;
         parameter = parameter->NextSiblingElement("Parameter")) {
        const char* nameText = parameter->Attribute("Name");
        const std::string name = nameText != nullptr ? nameText : "n/a";
        int nodeId = -1;
        int index = -1;
        int subIndex = -1;
        int size = -1;
        std::int64_t wide = -1;
        // Junk is refused as a whole, never cut to its leading digits or wrapped.
        if (!NumberAttribute(*parameter, "NodeID", false, INT_MIN, INT_MAX, -1, nodeId) ||
            !NumberAttribute(*parameter, "AdressHex", true, 0, MAX_OBJECT_INDEX, -1, index) ||
            !NumberAttribute(*parameter, "SubAdressHex", true, 0, MAX_SUB_INDEX, -1, subIndex) ||
            !NumberAttribute(*parameter, "SizeInByte", false, INT_MIN, INT_MAX, -1, size) ||
            !NumberAttribute<std::int64_t>(*parameter, "ValueDec", false, INT32_MIN, UINT32_MAX, -1, wide))
            continue;
        if (onlyNode > 0 && nodeId != onlyNode)
            continue;
        // A value of an unsigned object may go beyond INT32_MAX: its 32 bits are written.
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
        // The request's identifier must stay a standard one.
        const bool valid = nodeId >= 1 && nodeId <= MAX_PARAMETER_NODE && index >= 1 && subIndex >= 0 &&
                           (size == 1 || size == 2 || size == 4);
        if (!valid) {
            Info("INVALID Parameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d", nodeId, index,
                 subIndex, size, name, value);
            continue;
        }
        Info("Parameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d", nodeId, index, subIndex, size,
             name, value);
        sdo.SendSDO(CanId(nodeId), index, subIndex, size, static_cast<std::uint32_t>(value));
        if (auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(lists->Find(nodeId))) {
            if (index == 0x3243 && subIndex == 1)
                drive->homingCaptureMode = static_cast<std::uint32_t>(value);
            else if (index == 0x3701)
                drive->limitSwitchErrorOptionCode = static_cast<std::int16_t>(value);
            else if (index == 0x607C)
                drive->homeOffset = value;
            else if (index == 0x607D && subIndex == 1)
                drive->minPositionLimit = value;
            else if (index == 0x607D && subIndex == 2)
                drive->maxPositionLimit = value;
            else if (index == 0x6098)
                drive->homingMethod = static_cast<std::int8_t>(value);
        }
        Pause(PARAMETER_PAUSE);
    }

    lists->ForEachAxis([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const CanId node = drive->m_CanId;
        if (onlyNode > 0 && node.GetId() != onlyNode)
            return;
        for (const auto& [objectIndex, objectSub] : {std::pair{0x6098, 0}, {0x607C, 0}, {0x607D, 1}, {0x607D, 2}}) {
            sdo.RequestSDO(node, objectIndex, objectSub);
            Pause(UPLOAD_PAUSE);
        }
        if (!IsOlderFirmware(*drive)) {
            sdo.RequestSDO(node, 0x3701, 0x00);
            Pause(UPLOAD_PAUSE);
            sdo.RequestSDO(node, 0x3243, 0x01);
            Pause(UPLOAD_PAUSE);
        }
    });
    Log::addInfo("");
}

// ---- digital I/O nodes ----

void HardwareProtocolCANopen::MapIoPdo(CanOpenModule& node, int communication, std::uint32_t cobId,
                                       std::uint32_t type, std::uint32_t firstEntry, int groups)
{
    const int mapping = communication + 0x200;
    WriteSetUp(node, communication, 0x01, PDO_DISABLED + cobId);
    WriteSetUp(node, communication, 0x02, type);
    WriteSetUp(node, mapping, 0x00, 0, MAPPING_PAUSE);
    // Every entry explicitly 4 bytes: the object table knows only the first four.
    for (int j = 1; j <= groups; ++j)
        WriteSetUp(node, mapping, j, 4, firstEntry + static_cast<std::uint32_t>(j) * 0x100u);
    Pause(MAPPING_PAUSE);
    WriteSetUp(node, mapping, 0x00, static_cast<std::uint32_t>(groups));
    WriteSetUp(node, communication, 0x01, cobId);
}

void HardwareProtocolCANopen::InitProfileIO()
{
    const ModuleLock operation = LockOperations();
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : GetModuleLists()->dio)
        if (node->m_CanId.GetId() >= MIN_NODE_ID)
            InitDigitalIO(node);
}

void HardwareProtocolCANopen::InitProfile(const std::shared_ptr<DigitalIOModuleCanOpen>& node)
{
    if (node->m_CanId.GetId() >= MIN_NODE_ID)
        InitDigitalIO(node);
}

void HardwareProtocolCANopen::InitDigitalIO(const std::shared_ptr<DigitalIOModuleCanOpen>& node)
{
    const CanId id = node->m_CanId;
    // The counts are part of its set-up: a node that never tells them is not
    // served. Each is awaited as every set-up request is.
    bool awaited = true;
    for (const int index : {0x6000, 0x6200}) {
        std::uint32_t abortCode = 0;
        if (!SendAwaited(*node, index, 0x00, true, [&] { sdo.RequestSDO(id, index, 0x00); }, abortCode)) {
            awaited = false;
            Pause(UPLOAD_PAUSE);
        }
    }
    if (!UsePDOs.load() || node->pdosInitialised.load())
        return;
    // An answer counted is decoded right after (receive thread).
    const auto end = std::chrono::steady_clock::now() + COUNT_DECODE_TIME;
    while (awaited && !node->setupCheck.Failed() &&
           (!node->inputCountReceived.load() || !node->outputCountReceived.load()) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(COUNT_DECODE_STEP);
    // Mapping without the counts would leave the node unserved for good.
    if (!node->inputCountReceived.load() || !node->outputCountReceived.load()) {
        Error("CANopen: IO module %s did not report its input and output groups, PDOs not mapped", id.to_string());
        return;
    }
    int outputGroups = node->outputByteCount.load();
    int inputGroups = node->inputByteCount.load();
    if (outputGroups > MAX_IO_GROUPS || inputGroups > MAX_IO_GROUPS) {
        Info("CANopen: IO module %s reports %d input and %d output groups, only the first %d of each are used",
             id.to_string(), inputGroups, outputGroups, MAX_IO_GROUPS);
        outputGroups = std::min(outputGroups, MAX_IO_GROUPS);
        inputGroups = std::min(inputGroups, MAX_IO_GROUPS);
    }
    outputGroups = std::max(outputGroups, 0);
    inputGroups = std::max(inputGroups, 0);

    Info("CANopen: Initializing PDOs for IO module %s", id.to_string());
    node->pdosInitialised = true;
    SendNMT(id, ENTER_PREOPERATIONAL);
    Pause(NMT_STATE_PAUSE);

    const auto nodeId = static_cast<std::uint32_t>(id.GetId());
    // Receive PDO 1: the outputs, taken over at the next SYNC; transmit PDO 1: the inputs, on every SYNC.
    MapIoPdo(*node, 0x1400, 0x200 + nodeId, 0, 0x62000008u, outputGroups);
    MapIoPdo(*node, 0x1800, 0x180 + nodeId, 1, 0x60000008u, inputGroups);

    Pause(NMT_STATE_PAUSE);
    SendNMT(id, ENTER_OPERATIONAL);
    Pause(NMT_STATE_PAUSE);
}

} // namespace Velkor::Hardware
