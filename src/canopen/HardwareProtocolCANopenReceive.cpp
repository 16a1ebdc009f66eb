// Frames from the bus: the alien-frame guard and the dispatch by frame kind.
#include <algorithm>
#include <cstdio>
#include <string>

#include "canopen/CanOpenDrive.h"
#include "canopen/CanOpenLog.h"
#include "canopen/HardwareProtocolCANopen.h"
#include "foundation/StateSingleton.h"

namespace Velkor::Hardware {

namespace {

enum class FrameKind { None, Emergency, TransmitPdo, SdoAnswer, Heartbeat };

// The alien text of a frame only another master would send, or null.
const char* AlienText(unsigned id)
{
    if (id == 0x000)
        return "CANopen: Received alien NMT message (ID %d) - ABORT!";
    if (id == 0x080)
        return "CANopen: Received alien Sync message (ID %d) - ABORT!";
    if (id == 0x100)
        return "CANopen: Received alien TimeStamp message (ID %d) - ABORT!";
    // Receive PDOs 1 to 4 with their base identifiers, and SDO requests up to 0x700.
    if ((((id & ~0x100u) - 0x200u) & ~0x200u) <= 0x80u || id - 0x600u <= 0x100u)
        return "CANopen: Received alien PDO or SDO (ID %d) - ABORT!";
    return nullptr;
}

FrameKind Classify(unsigned id, int& node, int& cobBase)
{
    cobBase = static_cast<int>(id & ~0x7Fu);
    node = static_cast<int>(id & 0x7Fu);
    if (node == 0)
        return FrameKind::None;
    switch (cobBase) {
    case 0x080:
        return FrameKind::Emergency;
    case 0x180:
    case 0x280:
    case 0x380:
    case 0x480:
        return FrameKind::TransmitPdo;
    case 0x580:
        return FrameKind::SdoAnswer;
    case 0x700:
        return FrameKind::Heartbeat;
    default:
        return FrameKind::None;
    }
}

// The kinds of frames a dropped frame is counted by, with their names.
enum DropKind : int { EMERGENCY, TRANSMIT_PDO, IO_TRANSMIT_PDO, SDO_ANSWER, HEARTBEAT, PDO_POSITION, SDO_POSITION };
constexpr const char* DROP_KIND_NAMES[] = {"emergency", "transmit PDO", "I/O transmit PDO", "SDO answer",
                                           "heartbeat", "transmit PDO", "SDO answer"};
constexpr unsigned SDO_LENGTH = 8;
constexpr unsigned EMERGENCY_LENGTH = 3; // error code and register; the manufacturer bytes may be left out
constexpr unsigned HEARTBEAT_LENGTH = 1;
constexpr std::uint8_t BOOT_UP = 0x00;
constexpr std::int16_t NMT_OPERATIONAL = CanOpenModule::NMT_OPERATIONAL;
constexpr std::int16_t NMT_PRE_OPERATIONAL = CanOpenModule::NMT_PRE_OPERATIONAL;
// The emergency code of a node whose heartbeat consumer ran out.
constexpr int HEARTBEAT_LOST = 0x8130;
constexpr std::uint8_t SDO_ABORT = 0x80;
constexpr std::uint8_t SDO_COMMAND_MASK = 0xE0;
constexpr std::uint8_t SDO_UPLOAD_ANSWER = 0x40;

const char* NmtStateText(int state)
{
    switch (state) {
    case 5:
        return "OPERATIONAL";
    case 127:
        return "PRE-OPERATIONAL";
    case 4:
        return "STOPPED";
    default:
        return "UNKNOWN";
    }
}

} // namespace

bool HardwareProtocolCANopen::ReceiveCallback(const CanMessage& frame)
{
    // Counts of dropped frames go out as frames pass.
    m_DropLog.Flush(frame.GetTime());
    // In CAN bridge mode the bus is not ours. In a serious failure every
    // frame is still read until the link closes: the drives are stopped by
    // what they report, whoever powered them meanwhile.
    const operationMode mode = StateSingleton::m_Instance.m_OperationMode.load();
    if (mode != operationMode::Normal && mode != operationMode::SeriousFail)
        return false;
    const int rawId = frame.GetId().GetId();
    if (rawId < 0 || rawId > 0x7FF)
        return false;
    const auto id = static_cast<unsigned>(rawId);
    if (!AllowAlienMessages.load()) {
        if (const char* alien = AlienText(id)) {
            // Through the failure as well: the close watches what another node writes.
            NoteForeignFrame(id);
            if (mode != operationMode::Normal)
                return false;
            CanOpenLog::Info(alien, rawId);
            TakeAlienFrame(frame);
            StateSingleton::SetSeriousFailReason(ALIEN_FRAME_FAILURE);
            StateSingleton::m_Instance.m_OperationMode.store(operationMode::SeriousFail);
            return false;
        }
    }
    int node = 0;
    int cobBase = 0;
    const FrameKind kind = Classify(id, node, cobBase);
    if (kind == FrameKind::None)
        return false;
    // The entry stays alive while it is handled, whatever a change does meanwhile.
    const std::shared_ptr<CanOpenModule> module = GetModuleLists()->Find(node);
    if (!module) {
        // The master's own heartbeat never comes back to it (the link does
        // not receive its own frames): one on its node ID is another node's.
        if (kind == FrameKind::Heartbeat && node == MASTER_NODE_ID)
            TakeForeignMasterHeartbeat(frame.GetTime().time_since_epoch().count());
        return false;
    }

    // The watchdogs of the cycle judge by the process clock at reception.
    const std::int64_t received = StateSingleton::m_Instance.Now().time_since_epoch().count();
    // Any frame of a known node shows the bus alive, a malformed one too.
    lastReceiveTime = received;
    receiveTimeoutCount = 0;
    const unsigned length = frame.GetLength();
    switch (kind) {
    case FrameKind::TransmitPdo: {
        // Without PDOs none is mapped or decoded: each only shows its node alive.
        if (UsePDOs.load()) {
            auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(module);
            auto io = drive ? nullptr : std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(module);
            const unsigned mapped = drive ? HardwareProtocolCANopenPDO::MappedLength(cobBase)
                                          : (io && cobBase == 0x180 ? HardwareProtocolCANopenPDO::MappedLength(*io) : 0);
            if (length < mapped) {
                DropFrame(frame, io ? IO_TRANSMIT_PDO : TRANSMIT_PDO, mapped);
                break;
            }
            const AxisModuleCanOpen::DriveState before =
                drive ? drive->driveState.load() : AxisModuleCanOpen::DriveState::Unknown;
            const bool sound = drive ? pdo.ParsePDO(drive, cobBase, frame) : !io || pdo.ParseDIOPDO(io, cobBase, frame);
            if (!sound) {
                DropFrame(frame, PDO_POSITION, 0);
                break;
            }
            // A walk waiting for the drive's step is told of a new state at once.
            if (drive && drive->driveState.load() != before)
                TakeStatusAnswer();
        }
        // The cycle's watchdog judges by this time, whatever the drive's profile.
        if (cobBase == 0x180) {
            module->lastTransmitPdo1 = received;
            ++module->transmitPdo1Count;
            CountTransmitPdo1(*module, frame.GetTime().time_since_epoch().count());
        }
        break;
    }
    case FrameKind::SdoAnswer: {
        if (length < SDO_LENGTH) {
            DropFrame(frame, SDO_ANSWER, SDO_LENGTH);
            break;
        }
        // The answers the node owes its set-up.
        const std::uint8_t command = frame.GetByte(0);
        const int index = frame.GetByte(1) | (frame.GetByte(2) << 8);
        const int subIndex = frame.GetByte(3);
        // The node's SDO server takes its next request.
        sdo.TakeAnswer(node, index, subIndex);
        // The answers an operation on the node awaits (a homing set-up's writes).
        if (command == SDO_ABORT)
            module->operationCheck.Refuse(index, subIndex,
                                          frame.GetByte(4) | (frame.GetByte(5) << 8) | (frame.GetByte(6) << 16) |
                                              (static_cast<std::uint32_t>(frame.GetByte(7)) << 24));
        else
            module->operationCheck.Confirm(index, subIndex);
        bool reportedBySetUp = false;
        if (command == SDO_ABORT)
            // A refused optional object of the set-up (a transmit PDO 2 or 3
            // entry) is said by the set-up, with what it leaves off.
            reportedBySetUp = module->setupCheck.Refuse(index, subIndex,
                                                        frame.GetByte(4) | (frame.GetByte(5) << 8) |
                                                            (frame.GetByte(6) << 16) |
                                                            (static_cast<std::uint32_t>(frame.GetByte(7)) << 24)) &&
                              !HardwareProtocolCANopenSDO::IsMakerObject(index);
        else
            module->setupCheck.Confirm(index, subIndex);
        if (reportedBySetUp)
            break;
        if (!sdo.ParseSDOAnswer(module, frame))
            DropFrame(frame, SDO_POSITION, 0);
        else if (command != SDO_ABORT && index == 0x6041 && subIndex == 0)
            TakeStatusAnswer();
        else if (command != SDO_ABORT && (command & SDO_COMMAND_MASK) == SDO_UPLOAD_ANSWER && index == 0x6064 &&
                 subIndex == 0)
            module->lastPositionAnswer = received;
        break;
    }
    case FrameKind::Emergency:
        if (length < EMERGENCY_LENGTH) {
            DropFrame(frame, EMERGENCY, EMERGENCY_LENGTH);
            break;
        }
        sdo.ParseEmergency(module, frame);
        // An emergency with an error (not the one that says errors reset) is
        // a drive's error report.
        if (frame.GetByte(0) != 0 || frame.GetByte(1) != 0 || frame.GetByte(2) != 0)
            if (auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get()))
                drive->TakeErrorReport(static_cast<std::uint32_t>(frame.GetByte(0) | (frame.GetByte(1) << 8) |
                                                                  (frame.GetByte(2) << 16)));
        // A drive that lost the master's heartbeat has stopped by its
        // abort-connection option (the master sets one) and, as a node does
        // by default, dropped to pre-operational, where it takes no PDO:
        // lost, and set up again by the next reset, unless a transmit PDO 1
        // after this shows it still operational. Its own heartbeat would
        // tell only up to a second later.
        if ((frame.GetByte(0) | (frame.GetByte(1) << 8)) == HEARTBEAT_LOST &&
            dynamic_cast<const AxisModuleCanOpen*>(module.get()) != nullptr) {
            module->nmtReportedAt = received;
            module->nmtState = NMT_PRE_OPERATIONAL;
            if (module->setupState.load() == CanOpenModule::SetupState::Ready)
                MarkLost(*module, "it lost the master's heartbeat, emergency 0x8130");
        }
        sdo.RequestSDO(module->m_CanId, 0x1001, 0x00);
        break;
    case FrameKind::Heartbeat: {
        if (length < HEARTBEAT_LENGTH) {
            DropFrame(frame, HEARTBEAT, HEARTBEAT_LENGTH);
            break;
        }
        const auto state = static_cast<std::int16_t>(frame.GetByte(0) & 0x7F);
        module->nmtReportedAt = received;
        if (module->nmtState.exchange(state) != state)
            CanOpenLog::Info("CANopen: Device %d changed state to %s", node, NmtStateText(state));
        // A boot-up is no heartbeat: the node's supervision starts with its
        // first heartbeat after the set-up that follows.
        if (state == BOOT_UP) {
            // A drive restarts alone; two boot-ups at once are two nodes'.
            const std::int64_t booted = module->lastBootUp.exchange(received);
            if (booted != 0 && mode == operationMode::Normal &&
                received - booted <
                    std::chrono::duration_cast<CANInterface::Clock::duration>(DOUBLE_BOOT_WINDOW).count())
                TakeAnsweredTwice(*module, "two boot-ups at once");
            module->lastHeartbeat = 0;
            TakeBootUp(module);
            break;
        }
        module->lastHeartbeat = received;
        // A node driven on the bus that leaves operational takes no PDO any more.
        if (state != NMT_OPERATIONAL && module->setupState.load() == CanOpenModule::SetupState::Ready)
            MarkLost(*module, "it left operational");
        break;
    }
    case FrameKind::None:
        break;
    }
    return true;
}

void HardwareProtocolCANopen::TakeAlienFrame(const CanMessage& frame)
{
    char bytes[3 * 8 + 1] = "";
    std::size_t used = 0;
    for (unsigned i = 0; i < frame.GetLength() && i < 8; ++i)
        used += static_cast<std::size_t>(
            std::snprintf(bytes + used, sizeof bytes - used, i == 0 ? "%02X" : " %02X", frame.GetByte(i)));
    const unsigned id = static_cast<unsigned>(frame.GetId().GetId());
    if (id != 0x000 || frame.GetLength() < 2) {
        CanOpenLog::Error("CANopen: Another node sent frame 0x%03X [%s] on the bus: serious failure, the drives are "
                          "stopped before the bus closes, a reset starts it again",
                          id, bytes);
        return;
    }
    const std::uint8_t command = frame.GetByte(0);
    const int target = frame.GetByte(1);
    const std::string whom = target == 0 ? std::string("all devices") : "device " + CanId(target).to_string();
    CanOpenLog::Error("CANopen: Another node sent NMT %s for %s (frame 0x000 [%s]): serious failure, the drives are "
                      "stopped before the bus closes, a reset starts it again",
                      NMTFunctionToString(command), whom, bytes);
}

void HardwareProtocolCANopen::NoteForeignFrame(unsigned id)
{
    const bool sdoRequest = id > 0x600 && id < 0x680;
    const unsigned function = id & ~0x7Fu;
    const bool receivePdo = function == 0x200 || function == 0x300 || function == 0x400 || function == 0x500;
    if (!sdoRequest && !receivePdo)
        return;
    m_LastForeignFrame = std::chrono::steady_clock::now().time_since_epoch().count();
    const int node = static_cast<int>(id & 0x7Fu);
    if (node == 0)
        return;
    if (auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(GetModuleLists()->Find(node))) {
        drive->reportsAtForeignWrite = drive->statusReports.load();
        drive->foreignWrite = true;
    }
}

void HardwareProtocolCANopen::TakeAnsweredTwice(CanOpenModule& module, const char* what)
{
    if (module.answeredTwice.exchange(true))
        return;
    const int id = module.m_CanId.GetId();
    CanOpenLog::Error("CANopen: Node %s answered twice (%s): two nodes may share ID %d, it is not driven until a "
                      "bus start finds it single",
                      module.m_CanId.to_string(), what, id);
    MarkLost(module, "two nodes may share its ID");
}

void HardwareProtocolCANopen::CountTransmitPdo1(CanOpenModule& module, std::int64_t at)
{
    // Another SYNC producer (allowed, or the failure it raises) has every node answer twice.
    if (AllowAlienMessages.load() || StateSingleton::m_Instance.m_OperationMode.load() != operationMode::Normal)
        return;
    const std::uint64_t answers = m_Syncs.AnsweredBy(at);
    if (answers == 0)
        return;
    // The frames less the SYNCs: each SYNC since the last frame's owes one
    // answer, each frame pays the oldest owed. Answers owed for more than
    // OWED_ANSWER_SYNCS SYNCs are not waited for any more, so a node that
    // fell behind and drains what it owes, at whatever speed, never counts
    // a surplus; counted by SYNCs, not by when this thread read the frames.
    const std::uint64_t previous = module.pdo1Sync.load(std::memory_order_relaxed);
    // Frames stamped out of order count for the latest SYNC seen.
    const std::uint64_t sync = std::max(answers, previous);
    module.pdo1Sync.store(sync, std::memory_order_relaxed);
    // The first frame since the bus start owes nothing before its SYNC.
    const auto passed = static_cast<std::int64_t>(previous == 0 ? 1 : sync - previous);
    std::int64_t balance = std::max(module.pdo1Balance.load(std::memory_order_relaxed) - passed,
                                    -static_cast<std::int64_t>(OWED_ANSWER_SYNCS));
    // The run of frames the line names starts at the last SYNC the node
    // still owed an answer for.
    std::uint64_t from = module.pdo1RunFrom.load(std::memory_order_relaxed);
    std::int64_t frames = module.pdo1RunFrames.load(std::memory_order_relaxed);
    std::int64_t owed = module.pdo1RunOwed.load(std::memory_order_relaxed);
    if (balance < 0) {
        from = sync;
        frames = 0;
        owed = -balance - 1;
    }
    ++frames;
    ++balance;
    module.pdo1Balance.store(balance, std::memory_order_relaxed);
    module.pdo1RunFrom.store(from, std::memory_order_relaxed);
    module.pdo1RunFrames.store(frames, std::memory_order_relaxed);
    module.pdo1RunOwed.store(owed, std::memory_order_relaxed);
    if (balance <= SURPLUS_SYNCS)
        return;
    char what[120];
    const auto syncs = static_cast<long long>(sync - from + 1);
    if (owed == 0)
        std::snprintf(what, sizeof what, "%lld transmit PDO 1 frames for %lld SYNCs", static_cast<long long>(frames),
                      syncs);
    else
        std::snprintf(what, sizeof what, "%lld transmit PDO 1 frames for %lld SYNCs and %lld answers owed before",
                      static_cast<long long>(frames), syncs, static_cast<long long>(owed));
    TakeAnsweredTwice(module, what);
}

bool HardwareProtocolCANopen::AnyAnsweredTwice(const ModuleLists& lists)
{
    bool twice = false;
    lists.ForEachAxis(
        [&](const std::shared_ptr<AxisModuleCanOpen>& drive) { twice = twice || drive->answeredTwice.load(); });
    for (const std::shared_ptr<DigitalIOModuleCanOpen>& node : lists.dio)
        twice = twice || node->answeredTwice.load();
    return twice;
}

void HardwareProtocolCANopen::TakeBootUp(const std::shared_ptr<CanOpenModule>& module)
{
    using State = CanOpenModule::SetupState;
    // A node that was driven has lost its state and set-up under the robot.
    const State state = module->setupState.load();
    if (state == State::Ready || state == State::AwaitingPosition ||
        (state == State::None && m_LastSyncTicks.load() != 0))
        MarkLost(*module, "it restarted");
    // A boot-up says the node's communication restarted, not its power
    // stage: after an NMT reset communication a drive stays in the state it
    // reported, so it is still taken as that (and stopped as that) until it
    // reports otherwise. Until then it is known as restarted since.
    const auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(module);
    if (drive) {
        drive->restartedSinceReport = true;
        drive->Owner().TakeRestart();
    }
    // A homing run does not survive the drive's restart.
    if (drive && HomingRunUnderWay(*drive)) {
        FailHoming(*drive);
        CanOpenLog::Error("CANopen: Joint %s restarted during its homing run, referencing failed",
                          drive->m_CanId.to_string());
    }
    // Before the bus opened the start-up sets it up anyway.
    if (!m_ConnectRequested.load() || !m_CanInterface->IsConnected())
        return;
    module->setupState = State::NotSetUp;
    module->pdosInitialised = false;
    // Set up as at bus start, off this thread.
    RequestSetUp();
}

void HardwareProtocolCANopen::DropFrame(const CanMessage& frame, int kind, unsigned expected)
{
    ++m_DroppedFrames;
    if (!m_DropLog.Admit({frame.GetId().GetId(), kind}, frame.GetTime()))
        return;
    const char* name = DROP_KIND_NAMES[kind];
    if (expected == 0)
        CanOpenLog::Warn("CANopen: %s on ID %s dropped: its position is no number", name, frame.GetId().to_string());
    else
        CanOpenLog::Warn("CANopen: %s on ID %s dropped: length %u, expected %u", name, frame.GetId().to_string(),
                         frame.GetLength(), expected);
}

void HardwareProtocolCANopen::ReportDrops(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    const auto count = static_cast<unsigned long long>(repeats);
    if (kind == nullptr) {
        CanOpenLog::Warn("CANopen: %llu further frames that did not fit their kind dropped", count);
        return;
    }
    if (kind->code < 0 || kind->code > SDO_POSITION)
        return;
    CanOpenLog::Warn("CANopen: %s on ID %s dropped: repeated %llu times", DROP_KIND_NAMES[kind->code],
                     CanId(static_cast<int>(kind->source)).to_string(), count);
}

} // namespace Velkor::Hardware
