#pragma once

#include <cstdint>
#include <memory>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/DigitalIOModuleCanOpen.h"
#include "hardware/CANInterface.h"

namespace Velkor::Hardware {

class HardwareProtocolCANopenSDO;

// The process-data side of the CANopen master: receive PDOs to the drives and
// I/O nodes, and the decoding of their transmit PDOs.
class HardwareProtocolCANopenPDO {
public:
    HardwareProtocolCANopenPDO(std::shared_ptr<CANInterface> link, HardwareProtocolCANopenSDO* sdo, bool verbose);

    // Frames to the nodes, built on the stack: no allocation. Any thread.
    // Only the set-points tell whether the link took them.
    // General PDO to cobBase + node: the first four of `length` data bytes.
    void SendPDO(CanId node, int cobBase, const std::uint8_t* data, unsigned length);
    // Position set-point (increments) for IPO and CSP drives, velocity
    // set-point for profile-velocity drives; nothing for other profiles or
    // a value that is not finite; saturated to 32 bits. False when the
    // frame was due but the link did not take it.
    bool SendPosPDO(const AxisModuleCanOpen& drive, double value);
    bool SendVelPDO(const AxisModuleCanOpen& drive, double value);
    // The node's output image, one byte per group (at most 8 groups), as a
    // frame of the cycle: the whole image goes every tick, so it never waits
    // behind the frames the link holds nor for another sender at them (a
    // frame the full queue refuses is replaced by the next tick's).
    void SendDIOPDO(const std::shared_ptr<const DigitalIOModuleCanOpen>& node);
    // A value truncated toward zero and saturated to the signed 32-bit
    // range; false when it is not finite.
    static bool ToInt32(double value, std::int32_t& result);

    // The data bytes of a transmit PDO as the set-up maps it: 8 for a
    // drive's PDOs 1 to 3 (0 for a base it does not map), the input groups
    // (at most 8) for an I/O node's PDO 1.
    static unsigned MappedLength(int cobBase);
    static unsigned MappedLength(const DigitalIOModuleCanOpen& node);

    // Decoding of a drive's or an I/O node's transmit PDO (cobBase 0x180,
    // 0x280, 0x380 or 0x480); CAN receive thread. False, with nothing
    // stored, for a frame shorter than its mapping or whose position is no
    // number (the caller drops and counts it); true otherwise, also for a
    // frame the drive's profile leaves undecoded.
    bool ParsePDO(const std::shared_ptr<AxisModuleCanOpen>& drive, int cobBase, const CanMessage& frame);
    bool ParseDIOPDO(const std::shared_ptr<DigitalIOModuleCanOpen>& node, int cobBase, const CanMessage& frame);

    std::shared_ptr<CANInterface> canInterface;
private:
    // Receive PDO 1 with a 32-bit set-point; nothing (true) for a value
    // that is not finite; false when the link did not take the frame.
    bool SendSetPointFrame(CanId node, double value);

public:
    HardwareProtocolCANopenSDO* sdo; // the protocol's SDO client, which outlives this codec
    bool verbose;
};

} // namespace Velkor::Hardware
