/*
 * Converts between CAN process data frames and the fields of drives and I/O nodes. Set-points and
 * output bytes go out on 0x200 plus the node ID; received frames are told apart by their base ID,
 * checked for length and then decoded into the module. A drive's status word and the request for
 * its error history are handed to the SDO object. The send methods that return a bool also give
 * true when there was nothing to send, and the parse methods give true for frames they ignore.
 */
#include "canopen/HardwareProtocolCANopenPDO.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "canopen/HardwareProtocolCANopenSDO.h"

namespace Velkor::Hardware {

namespace {

constexpr int TRANSMIT_PDO_1 = 0x180;
constexpr int TRANSMIT_PDO_2 = 0x280;
constexpr int TRANSMIT_PDO_3 = 0x380;
constexpr int RECEIVE_PDO_1 = 0x200;
constexpr unsigned MAX_GROUPS = 8;

// Little-endian: bytes 10 27 00 00 give 10000, and FF FF FF FF gives -1. The caller must have
// checked that offset + 4 bytes are present.
std::int32_t Int32At(const CanMessage& frame, unsigned offset)
{
    std::uint32_t value = 0;
    for (unsigned n = 0; n < 4; ++n)
        value |= static_cast<std::uint32_t>(frame.GetByte(offset + n)) << (8 * n);
    return static_cast<std::int32_t>(value);
}

} // namespace

// The link is shared, but the SDO object is only borrowed and must outlive this one.
HardwareProtocolCANopenPDO::HardwareProtocolCANopenPDO(std::shared_ptr<CANInterface> link,
                                                       HardwareProtocolCANopenSDO* sdo, bool verbose)
    : canInterface(std::move(link)), sdo(sdo), verbose(verbose)
{
}

// NaN and infinity return false and leave the result untouched. Other values are limited to the
// 32-bit range and cut towards zero: 12.9 becomes 12, -12.9 becomes -12 and 3e9 becomes
// 2147483647.
bool HardwareProtocolCANopenPDO::ToInt32(double value, std::int32_t& result)
{
    if (!std::isfinite(value))
        return false;
    const double limited = std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    result = static_cast<std::int32_t>(limited);
    return true;
}

bool HardwareProtocolCANopenPDO::SendSetPointFrame(CanId node, double value)
{
    std::int32_t setPoint = 0;
    // A value that is not finite is skipped without counting as a failed write.
    if (!ToInt32(value, setPoint))
        return true;
    // Through unsigned, so the shifts also split negative values: 1000 for node 5 goes to 0x205 as
    // E8 03 00 00.
    const auto raw = static_cast<std::uint32_t>(setPoint);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
                                   static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
    return canInterface->WriteCycleMessage(CanId(RECEIVE_PDO_1 + node.GetId()), 4, bytes);
}

void HardwareProtocolCANopenPDO::SendPDO(CanId node, int cobBase, const std::uint8_t* data, unsigned length)
{
    std::array<std::uint8_t, 8> bytes{};
    if (data != nullptr)
        std::memcpy(bytes.data(), data, std::min<unsigned>(length, 8));
    canInterface->WriteMessage(CanId(cobBase + node.GetId()), 4, bytes.data());
}

// Only the IPO and CSP profiles take a position here; for others nothing is sent and the result is
// true.
bool HardwareProtocolCANopenPDO::SendPosPDO(const AxisModuleCanOpen& drive, double value)
{
    const AxisModuleCanOpen::CANopenProfile profile = drive.profile.load();
    if (profile != AxisModuleCanOpen::IPO && profile != AxisModuleCanOpen::CSP)
        return true;
    return SendSetPointFrame(drive.m_CanId, value);
}

bool HardwareProtocolCANopenPDO::SendVelPDO(const AxisModuleCanOpen& drive, double value)
{
    if (drive.profile.load() != AxisModuleCanOpen::Velocity)
        return true;
    return SendSetPointFrame(drive.m_CanId, value);
}

void HardwareProtocolCANopenPDO::SendDIOPDO(const std::shared_ptr<const DigitalIOModuleCanOpen>& node)
{
    const int count = node->outputByteCount.load();
    if (count <= 0)
        return;
    // Eight bytes fill both a classic CAN frame and the 64-bit output word.
    const unsigned groups = std::min(static_cast<unsigned>(count), MAX_GROUPS);
    const std::uint64_t outputs = node->outputs.load();
    std::uint8_t bytes[8] = {};
    // The lowest eight outputs go first: 0x0301 with two groups is sent as 01 03.
    for (unsigned i = 0; i < groups; ++i)
        bytes[i] = static_cast<std::uint8_t>(outputs >> (8 * i));
    canInterface->WriteCycleMessage(CanId(RECEIVE_PDO_1 + node->m_CanId.GetId()), static_cast<int>(groups), bytes);
}

unsigned HardwareProtocolCANopenPDO::MappedLength(int cobBase)
{
    switch (cobBase) {
    case TRANSMIT_PDO_1: // status word, position, error register, mode display
    case TRANSMIT_PDO_2: // supply voltage, board temperature
    case TRANSMIT_PDO_3: // two motor currents
        return 8;
    default:
        // An unknown base asks for no bytes, so it passes the length check in ParsePDO and is then
        // ignored.
        return 0;
    }
}

unsigned HardwareProtocolCANopenPDO::MappedLength(const DigitalIOModuleCanOpen& node)
{
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge
    // number.
    return std::min(static_cast<unsigned>(std::max(node.inputByteCount.load(), 0)), MAX_GROUPS);
}

// Returns false for a frame that is too short or a position the drive refuses.
bool HardwareProtocolCANopenPDO::ParsePDO(const std::shared_ptr<AxisModuleCanOpen>& drive, int cobBase,
                                          const CanMessage& frame)
{
    if (frame.GetLength() < MappedLength(cobBase))
        return false;
    // Drives set up for Position or CSV report by SDO only.
    switch (drive->profile.load()) {
    case AxisModuleCanOpen::None:
    case AxisModuleCanOpen::IPO:
    case AxisModuleCanOpen::CSP:
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::Homing:
    case AxisModuleCanOpen::HomingSetToZero:
        break;
    default:
        return true;
    }
    switch (cobBase) {
    case TRANSMIT_PDO_1: {
        // Without a gear scale the joint position stays as it was.
        if (drive->m_GearScale.load() != 0.0 && !drive->TakePosition(Int32At(frame, 2)))
            return false;
        const std::uint8_t errorRegister = frame.GetByte(6);
        // The exchange stores the new value and yields the old one for the comparison below.
        const std::uint8_t previousRegister = drive->errorRegister.exchange(errorRegister);
        // The mode first: the status word's homing bits count only in homing mode.
        drive->modeDisplay = static_cast<std::int8_t>(frame.GetByte(7));
        drive->actualProfile = HardwareProtocolCANopenSDO::ProfileOfMode(frame.GetByte(7));
        drive->modeShownAt = frame.GetTime().time_since_epoch().count();
        // Low byte first: 37 06 is status word 0x0637.
        sdo->ParseStatusWord(drive, frame.GetByte(0) | (frame.GetByte(1) << 8));
        drive->pdoStatusAt = frame.GetTime().time_since_epoch().count();
        // The error history once per new error register, not every SYNC.
        if (errorRegister != 0 && errorRegister != previousRegister)
            sdo->RequestSDO(drive->m_CanId, 0x1003, 0x01);
        break;
    }
    case TRANSMIT_PDO_2:
        // A raw 48000 becomes 48.0, and a raw temperature of 365 below becomes 36.5.
        drive->m_SupplyVoltage = static_cast<double>(static_cast<float>(Int32At(frame, 0)) * 0.001f);
        drive->m_BoardTemperature = static_cast<double>(static_cast<float>(Int32At(frame, 4)) * 0.1f);
        break;
    case TRANSMIT_PDO_3:
        drive->currentA = static_cast<float>(Int32At(frame, 0)) / 1000.0f;
        drive->currentB = static_cast<float>(Int32At(frame, 4)) / 1000.0f;
        // Called once both currents are in, so it does not combine a new value with an old one.
        drive->UpdateCurrent();
        break;
    default:
        break;
    }
    return true;
}

// Only the first transmit PDO carries inputs. A short frame changes nothing and does not mark the
// node alive.
bool HardwareProtocolCANopenPDO::ParseDIOPDO(const std::shared_ptr<DigitalIOModuleCanOpen>& node, int cobBase,
                                             const CanMessage& frame)
{
    if (cobBase != TRANSMIT_PDO_1)
        return true;
    const unsigned groups = MappedLength(*node);
    if (frame.GetLength() < groups)
        return false;
    std::uint64_t inputs = 0;
    // Mirrors SendDIOPDO: bytes 01 03 give 0x0301. The word is built locally and stored once, and
    // groups beyond the node's count read as 0.
    for (unsigned i = 0; i < groups; ++i)
        inputs |= static_cast<std::uint64_t>(frame.GetByte(i)) << (8 * i);
    node->inputs = inputs;
    node->MarkAlive();
    return true;
}

} // namespace Velkor::Hardware
