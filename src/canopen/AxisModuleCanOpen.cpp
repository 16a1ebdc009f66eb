/*
 * Translates between the raw values of a CANopen drive and those of the axis: status words to
 * states, two currents to one magnitude, increments to positions and back. TakePosition and
 * ToIncrements apply the same gear scale and zero in opposite directions, so both must see the
 * same pair for a position to survive the round trip. CommandedIncrements falls back on
 * ToIncrements when no held count fits the target.
 */
#include "canopen/AxisModuleCanOpen.h"

#include <cmath>
#include <cstdio>

#include "canopen/CanOpenDrive.h"
#include "canopen/HardwareProtocolCANopenPDO.h"
#include "hardware/CANopenDriveStatus.h"

namespace Velkor::Hardware {

AxisModuleCanOpen::AxisModuleCanOpen(CanId nodeId) : CanOpenModule(nodeId), m_Owner(std::make_unique<CanOpenDrive>(*this))
{
}

// Destroying the unique_ptr needs the complete CanOpenDrive type, whose header is included here.
AxisModuleCanOpen::~AxisModuleCanOpen() = default;

std::string AxisModuleCanOpen::CANopenProfileToString(int profile)
{
    return CANopenDriveStatus::ProfileToString(profile);
}

// The masks drop the bits that do not matter for a state; 0x6F also looks at bit 5, 0x4F does not.
// For example 0x0237 & 0x6F is 0x27, OperationEnabled, while 0x0217 gives 0x07, QuickStopActive.
// No word fits two patterns, so the order of the tests is free; one that fits none, such as
// 0x0001, yields StartUp.
AxisModuleCanOpen::DriveState AxisModuleCanOpen::DecodeStatusWord(std::uint16_t w)
{
    if ((w & 0x4F) == 0x00)
        return NotReadyToSwitchOn;
    if ((w & 0x4F) == 0x40)
        return SwitchOnDisabled;
    if ((w & 0x6F) == 0x21)
        return ReadyToSwitchOn;
    if ((w & 0x6F) == 0x23)
        return SwitchedOn;
    if ((w & 0x6F) == 0x27)
        return OperationEnabled;
    if ((w & 0x6F) == 0x07)
        return QuickStopActive;
    if ((w & 0x4F) == 0x0F)
        return FaultReactionActive;
    if ((w & 0x4F) == 0x08)
        return Fault;
    return StartUp;
}

std::string AxisModuleCanOpen::ErrorReportText(std::uint32_t report)
{
    char text[80];
    // The flag selects the layout: when set, the low 16 bits are a status word; when clear, they
    // are the emergency code and the next 8 bits the error register, so 0x00042310 reads as
    // emergency 0x2310, register 0x04.
    if ((report & FAULT_REPORT) != 0) {
        const auto word = static_cast<std::uint16_t>(report);
        std::snprintf(text, sizeof text, "reported %s (status word 0x%04X)", DriveStateName(DecodeStatusWord(word)),
                      static_cast<unsigned>(word));
    } else {
        std::snprintf(text, sizeof text, "reported emergency 0x%04X (error register 0x%02X)",
                      static_cast<unsigned>(report & 0xFFFFu), static_cast<unsigned>((report >> 16) & 0xFFu));
    }
    return text;
}

const char* AxisModuleCanOpen::DriveStateName(DriveState state)
{
    switch (state) {
    case NotReadyToSwitchOn:
        return "not_ready_to_switch_on";
    case SwitchOnDisabled:
        return "switch_on_disabled";
    case ReadyToSwitchOn:
        return "ready_to_switch_on";
    case SwitchedOn:
        return "switched_on";
    case OperationEnabled:
        return "operation_enabled";
    case QuickStopActive:
        return "quick_stop_active";
    case FaultReactionActive:
        return "fault_reaction_active";
    case Fault:
        return "fault";
    case StartUp:
        return "start_up";
    case Unknown:
        break;
    }
    return "na";
}

void AxisModuleCanOpen::UpdateCurrent()
{
    const float a = currentA.load();
    const float b = currentB.load();
    // The factor is 1000 squared, so the root comes out a thousand times larger: currents 3 and 4
    // give 5000, or about 3535.5 after the closed-loop division.
    const double squares = static_cast<double>(1000000.0f * a * a + 1000000.0f * b * b);
    const double magnitude = std::sqrt(squares);
    // Closed loop reports the peak values of the phase currents.
    m_Current = (motorDriveSubmode.load() & 0x1u) != 0 ? magnitude / 1.414213562373095 : magnitude;
}

bool AxisModuleCanOpen::TakePosition(std::int32_t increments)
{
    const double position = (static_cast<double>(increments) - m_GearZero.load()) / m_GearScale.load();
    // A gear scale of 0 makes the quotient infinite or NaN; nothing is stored then and the last
    // good values remain. With scale 100 and zero 500, 1500 increments give position 10.
    if (!std::isfinite(position))
        return false;
    measuredIncrements = increments;
    m_MeasuredPosition = position;
    return true;
}

bool AxisModuleCanOpen::ToIncrements(double position, std::int32_t& increments) const
{
    return HardwareProtocolCANopenPDO::ToInt32(position * m_GearScale.load() + m_GearZero.load(), increments);
}

bool AxisModuleCanOpen::CommandedIncrements(std::int32_t& increments) const
{
    const double target = m_CommandedPosition.load();
    const std::int64_t held = heldIncrements.load();
    if (held != NO_INCREMENTS) {
        const double at = (static_cast<double>(held) - m_GearZero.load()) / m_GearScale.load();
        // Converting the position back could round to a neighbouring increment, so the held count
        // is returned unchanged while it stands for the same target. Comparing as float lets
        // differences below float precision pass as equal.
        if (std::isfinite(at) && static_cast<float>(at) == static_cast<float>(target)) {
            increments = static_cast<std::int32_t>(held);
            return true;
        }
    }
    return ToIncrements(target, increments);
}

bool AxisModuleCanOpen::is_enabled() const
{
    // These conditions outrank the status word, which may still read as enabled from the last
    // message.
    if ((m_ErrorCode.load() & (BusDead | ModuleDead)) != JointErrorCode{} || lost.load())
        return false;
    return (statusWord.load() & STATE_MASK) == OPERATION_ENABLED;
}

} // namespace Velkor::Hardware
