// Frames from the bus: the alien-frame guard and the dispatch by frame kind.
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
    // In serious failure and in CAN bridge mode the bus is not ours.
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::Normal)
        return false;
    const int rawId = frame.GetId().GetId();
    if (rawId < 0 || rawId > 0x7FF)
        return false;
    const auto id = static_cast<unsigned>(rawId);
    if (!AllowAlienMessages.load()) {
        if (const char* alien = AlienText(id)) {
            CanOpenLog::Info(alien, rawId);
            StateSingleton::SetSeriousFailReason("79 alien CAN msg");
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
    if (!module)
        return false;

    switch (kind) {
    case FrameKind::TransmitPdo:
        // The cycle's watchdog judges by this time, whatever the drive's profile.
        if (cobBase == 0x180)
            module->lastTransmitPdo1 = frame.GetTime().time_since_epoch().count();
        if (UsePDOs.load()) {
            if (auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(module))
                pdo.ParsePDO(drive, cobBase, frame);
            else if (auto io = std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(module))
                pdo.ParseDIOPDO(io, cobBase, frame);
        }
        break;
    case FrameKind::SdoAnswer:
        sdo.ParseSDOAnswer(module, frame);
        break;
    case FrameKind::Emergency:
        sdo.ParseEmergency(module, frame);
        sdo.RequestSDO(module->m_CanId, 0x1001, 0x00);
        break;
    case FrameKind::Heartbeat: {
        const auto state = static_cast<std::int16_t>(frame.GetByte(0) & 0x7F);
        if (module->nmtState.exchange(state) != state)
            CanOpenLog::Info("CANopen: Device %d changed state to %s", node, NmtStateText(state));
        break;
    }
    case FrameKind::None:
        break;
    }
    lastReceiveTime = frame.GetTime().time_since_epoch().count();
    receiveTimeoutCount = 0;
    return true;
}

} // namespace Velkor::Hardware
