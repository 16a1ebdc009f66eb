// Emergency frames and the error texts of the SDO client.
#include <cstdio>

#include "canopen/AddStringWithSeparator.h"
#include "canopen/HardwareProtocolCANopenSDO.h"
#include "foundation/Log.h"

namespace Velkor::Hardware {

namespace {

// Turns the error reports of CANopen nodes into log lines and keeps each drive's standing
// emergency up to date. Two paths lead in: emergency frames, which are decoded byte by byte, and
// entries of the pre-defined error field, which arrive already split. Both draw on the same lookup
// tables for their texts, and both hold back repeats, the first through a rate limiter and the
// second by comparing with the class text logged last. An emergency changes the drive's state
// before the rate limit is asked, so a frame that is not logged still counts.
constexpr std::int16_t NMT_OPERATIONAL = CanOpenModule::NMT_OPERATIONAL;

// A drive the master has started: operational by its heartbeat, or set up
// when it sends none.
bool InOperation(const AxisModuleCanOpen& drive)
{
    const std::int16_t nmt = drive.nmtState.load();
    // Ready counts only without a heartbeat state (negative): a drive that reports pre-operational
    // (127) is not in operation even when its set-up is Ready.
    return nmt == NMT_OPERATIONAL || (nmt < 0 && drive.setupState.load() == CanOpenModule::SetupState::Ready);
}

std::string UnknownHex(unsigned value)
{
    // The longest result, "unknown 0x" with eight hex digits and the terminator, takes 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "unknown 0x%x", value);
    return text;
}

struct CodeText {
    std::uint16_t code;
    const char* text;
};

// Matched by the whole code, not by its class: 0x8130 finds its text, 0x8131 becomes "unknown
// 0x8131".
constexpr CodeText ERROR_CODE_TEXTS[] = {
    {0x0000, "n/a"},
    {0x1000, "general error"},
    {0x2300, "current too high at output of control"},
    {0x3100, "over-/undercurrent at input of control"},
    {0x4200, "temperature error"},
    {0x6010, "software reset (watchdog)"},
    {0x6100, "generic internal software error"},
    {0x6320, "nominal current needs to be set (0x203B:01)"},
    {0x7121, "motor blocked"},
    {0x7305, "incremental or hall sensor faulty"},
    {0x7600, "nonvolatile memory full or corrupt, restart needed"},
    {0x8000, "error at field bus monitoring"},
    {0x8130, "life guard or heart beat error"},
    {0x8200, "slave needed too long to send PDO message"},
    {0x8210, "PDO was not processed due to length error"},
    {0x8220, "PDO length exceeded"},
    {0x8611, "error in position monitoring: position lag too large"},
    {0x8612, "error in position monitoring: end switch and tolerance zone exceeded"},
};

// The position is the bit number. Bit 7 has no name here, so the loop in ParseErrorRegister must
// end before it.
constexpr const char* REGISTER_BITS[] = {"GEN", "CUR", "VOL", "TEMP", "COM", "PROF", "MAN"};

// Indexed directly by the error number, so the order is fixed: 15 is "Motor blocked", and an entry
// inserted in between would shift the texts after it.
constexpr const char* MANUFACTURER_ERRORS[] = {
    "Watchdog-Reset",
    "Input voltage too high",
    "Output current too high",
    "Input voltage too low",
    "Error at field bus",
    "Motor turns in wrong direction",
    "Node guarding request from NMT master delayed",
    "Encoder error: electrical fault or defective hardware",
    "Encoder error: could not find index during auto-setup",
    "Error in AB spur",
    "Exceeded positive end switch and tolerance zone",
    "Exceeded negative end switch and tolerance zone",
    "Temperature limit exceeded",
    "Fault due to following error",
    "Nonvolatile memory full, restart required",
    "Motor blocked",
    "Nonvolatile memory damaged, restart required",
    "Slave needs too long to send PDO message",
    "Hall sensor faulty",
    "Could not parse PDO due to invalid length",
    "PDO length exceeded",
    "Nonvolatile memory full, restart required",
    "Nominal current needs to be set (0x203B:01)",
    "Encoder resolution, pole pair count and other values are incorrect",
    "Motor current too high, change PI parameter",
    "Generic internal software error",
    "Current at digital output too high",
    "Unexpected Sync length",
};

} // namespace

std::string HardwareProtocolCANopenSDO::ParseErrorCode(std::uint16_t code)
{
    for (const CodeText& entry : ERROR_CODE_TEXTS)
        if (entry.code == code)
            return entry.text;
    return UnknownHex(code);
}

std::string HardwareProtocolCANopenSDO::ParseErrorRegister(std::uint8_t reg)
{
    std::string text;
    for (unsigned bit = 0; bit < 7; ++bit)
        if ((reg & (1u << bit)) != 0)
            text = addStringWithSeparator(text, REGISTER_BITS[bit], "_");
    // Only a register of 0x80 gets here, as bit 7 alone has no name; 0x81 yields just GEN. Zero
    // stays empty, which the callers show as "none".
    if (text.empty() && reg != 0)
        return "UNKNOWN";
    return text;
}

void HardwareProtocolCANopenSDO::ParseEmergency(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame)
{
    // Low byte first: 0x30 then 0x81 give 0x8130.
    const auto code = static_cast<std::uint16_t>(frame.GetByte(0) | (frame.GetByte(1) << 8));
    const std::uint8_t reg = frame.GetByte(2);
    // These five bytes are joined the other way round, first byte highest: 01 02 03 04 05 become
    // 0x0102030405.
    std::uint64_t manufacturer = 0;
    for (unsigned n = 3; n < 8; ++n)
        manufacturer = (manufacturer << 8) | frame.GetByte(n);
    // Ahead of the returns below, so all-clear and repeated frames reach the limiter with their
    // time too.
    m_EmergencyLog.Flush(frame.GetTime());
    // Null for a node that is not a drive; such a node has no standing emergency and is logged
    // with raw numbers.
    auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get());
    // Error code 0000: the drive's errors are over.
    if (drive != nullptr && code == 0)
        drive->standingEmergency = 0;
    // Code 0 with register bits still set goes on and is logged, at INFO.
    if (code == 0 && reg == 0)
        return;
    // A drive in operation reporting an error: it stands in the error report.
    const bool inOperation = drive != nullptr && InOperation(*drive);
    // Code in the low 16 bits, register above: code 0x8611 with register 0x20 is stored as
    // 0x00208611. Code 0 is kept out because a stored 0 means no emergency.
    if (inOperation && code != 0)
        drive->standingEmergency = code | (static_cast<std::uint32_t>(reg) << 16);
    // A node repeating one emergency logs it once and then its count.
    if (!m_EmergencyLog.Admit({module->m_CanId.GetId(), code}, frame.GetTime()))
        return;
    const std::string node = module->m_CanId.to_string();
    if (drive != nullptr) {
        std::string regText = ParseErrorRegister(reg);
        if (regText.empty())
            regText = "none";
        Log::instance()->addInternal(
            inOperation && code != 0 ? Logging::WARN : Logging::INFO,
            "Received EMERGENCY message from joint %s: err reg '%s', err code '%s', manufacturer err '0x%02llX'", node,
            regText, ParseErrorCode(code), static_cast<unsigned long long>(manufacturer));
    } else {
        Log::instance()->addInternal(Logging::INFO,
                                     "Received EMERGENCY message from device %s (not a motor): err reg '0x%X', err "
                                     "code '0x%X', manufacturer err '0x%02llx'",
                                     node, static_cast<unsigned>(reg), static_cast<unsigned>(code),
                                     static_cast<unsigned long long>(manufacturer));
    }
}

void HardwareProtocolCANopenSDO::ParsePredefinedErrorField(const std::shared_ptr<CanOpenModule>& module,
                                                           std::uint8_t number, std::uint8_t errorNumber,
                                                           std::uint8_t errorClass, std::uint16_t code)
{
    // The bound check sends numbers past the table to the hex text: 28 becomes "unknown 0x1c".
    const std::string numberText = errorNumber < std::size(MANUFACTURER_ERRORS) ? MANUFACTURER_ERRORS[errorNumber]
                                                                                : UnknownHex(errorNumber);
    std::string classText = ParseErrorRegister(errorClass);
    if (classText.empty())
        classText = "none";
    // Only the class decides: an entry with another number or code but the same class is not
    // logged.
    if (classText == lastErrorClass)
        return;
    // Classes A, A, B, A log the first, third and fourth entry.
    lastErrorClass = classText;
    Log::instance()->addInternal(Logging::INFO, "CANopen: Error #%d at joint %s: class='%s' number='%s' code='%s'",
                                 static_cast<int>(number), module->m_CanId.to_string(), classText, numberText,
                                 ParseErrorCode(code));
}

} // namespace Velkor::Hardware
