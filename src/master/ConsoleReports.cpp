/*
 * Builds the console's text reports and writes them to the log. The first four functions print
 * fixed or start-up information; the others read the master's live values and the state copy they
 * are given. HardwareReportLines gathers its texts in one walk over all modules and returns
 * finished lines, which PrintHardwareStatus logs only if the walk succeeded. The shared pointers
 * it fetches keep each module alive while it is read, since modules can be removed meanwhile.
 */
#include "master/ConsoleReports.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "foundation/SystemSupport.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicError.h"
#include "master/ICameraManager.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"

namespace Velkor {

void PrintPlatformInfo()
{
    using Hardware::SystemSupport;
    Log::addInfo("Platform: Linux");
    Log::instance()->addInternal(Logging::INFO, "Host system type: %s",
                                 SystemSupport::SystemTypeToString(SystemSupport::GetSystemType()));
}

void PrintAvailableFeatures()
{
    // The list is a plain literal, so it has to be edited by hand when the set of features
    // changes.
    Log::addInfo("Available features: APPS CAMERA_USB CLOUD GZ_COMPRESSION JPEG_COMPRESSION MODBUS ");
}

// Each argument is put in quotes, so empty ones and ones with spaces stay recognisable; a null
// entry prints as "".
void PrintCommandLineArguments(int argc, const char* const* argv)
{
    std::string arguments;
    for (int i = 0; i < argc; ++i) {
        arguments += " \"";
        arguments += argv[i] != nullptr ? argv[i] : "";
        arguments += '"';
    }
    Log::instance()->addInternal(Logging::INFO, "Executed as: %s", arguments);
}

void PrintErrorCodes()
{
    // Each code is one bit, so sums can be read back: 0x0014 is MotorNotEnabled (0x0004) with
    // PositionLag (0x0010).
    static constexpr const char* lines[] = {
        "",
        "Error codes are a bitwise combination of:",
        "  Overtemp         0x0001",
        "  EStop            0x0002",
        "  MotorNotEnabled  0x0004",
        "  ComWatchdog      0x0008",
        "  PositionLag      0x0010",
        "  Encoder          0x0020",
        "  Overcurrent      0x0040",
        "  DriverError      0x0080",
        "  BusDead          0x0100",
        "  ModuleDead       0x0200",
        "",
    };
    for (const char* line : lines)
        Log::addInfo(line);
}

namespace {

using Hardware::AxisModule;
using Hardware::HardwareProtocol;

// A stream for report texts: fixed notation, one decimal.
class ReportText : public std::ostringstream {
public:
    ReportText() { *this << std::fixed << std::setprecision(1); }
};

// " 0x" and the code in four zero-filled hexadecimal digits.
void AppendCode(std::ostream& out, std::uint32_t code)
{
    // Number base and fill character stay set on a stream, so both are put back; otherwise later
    // numbers would print in hexadecimal. The value 20 gives " 0x0014".
    out << " 0x" << std::hex << std::setw(4) << std::setfill('0') << code << std::dec << std::setfill(' ');
}

const char* OperationModeText(int mode)
{
    switch (mode) {
    case 0:
        return " - OpMode: NoLimit";
    case 1:
        return " - OpMode: VelocityLimited";
    case 2:
        return " - OpMode: NoMotion";
    default:
        return "";
    }
}

// The lines of the hardware report, in log order. Throws std::out_of_range
// when a module goes while they are built.
std::vector<std::string> HardwareReportLines(const RobotMaster& master, const DataTypes::RobotState& state)
{
    HardwareProtocol& protocol = *master.m_protocol;
    const bool canOpen = protocol.IsCANopen();
    // Gives the four kinds of axes one shape, so that a single loop serves them all although the
    // protocol has a separate getter for each.
    struct Group {
        const char* label;
        unsigned count;
        std::function<std::shared_ptr<AxisModule>(unsigned)> axis;
    };
    // The counts are read once, here, and may be out of date when an axis is fetched; the null
    // test in the loop covers that case.
    const Group groups[] = {
        {" Robot:", protocol.GetRobotAxisCount(), [&](unsigned i) { return protocol.GetRobotAxis(i); }},
        {" Grp:", protocol.GetToolAxisCount(), [&](unsigned i) { return protocol.GetToolAxis(i); }},
        {" Ext:", protocol.GetExternalAxisCount(), [&](unsigned i) { return protocol.GetExternalAxis(i); }},
        {" Pltf:", protocol.GetPlatformAxisCount(), [&](unsigned i) { return protocol.GetPlatformAxis(i); }},
    };
    const unsigned dioCount = protocol.GetDigitalIOModuleCount();

    // Filled side by side in the same walk, so the n-th value after a label belongs to the same
    // axis in each text.
    ReportText error, board, motor, reference, ready;
    error << "Error Codes";
    board << "Temps Board";
    motor << "Temps Motor";
    reference << "Ref State: Overall " << (state.referenced ? 1 : 0) << " Detailed: ";
    ready << "Ready State: ";
    // Ordinary streams that stay in hexadecimal throughout, unlike the report texts, which return
    // to decimal after each code.
    std::ostringstream controlWords, statusWords;
    std::string profiles;
    controlWords << "CANopen controlword (hex):" << std::hex;
    statusWords << " statusword (hex):" << std::hex;
    // Set once an axis takes part in the ready check; without one the ready list is left out of
    // the report.
    bool readySeen = false;
    bool mismatch = false;

    for (const Group& group : groups) {
        if (group.count == 0)
            continue;
        // The label goes into all five texts at once, and a group without axes adds none.
        for (std::ostream* text : {&error, &board, &motor, &reference, &ready})
            *text << group.label;
        if (canOpen) {
            controlWords << group.label;
            statusWords << group.label;
            profiles += group.label;
        }
        for (unsigned i = 0; i < group.count; ++i) {
            const std::shared_ptr<AxisModule> axis = group.axis(i);
            if (!axis)
                throw std::out_of_range("axis module gone");
            AppendCode(error, axis->m_ErrorCode.load());
            board << " " << std::setw(6) << axis->m_BoardTemperature.load();
            motor << " " << std::setw(6) << axis->m_MotorTemperature.load();
            reference << " " << (axis->m_IsReferenced.load() ? 1 : 0);
            const int isReady = axis->m_IsReady.load() ? 1 : 0;
            // Brackets mark an axis whose readiness is not checked: " 1 (0)" is a ready checked
            // axis followed by an unchecked one that is not ready.
            if (axis->m_CheckReady.load()) {
                ready << " " << isReady;
                readySeen = true;
            } else {
                ready << " (" << isReady << ")";
            }
            if (!canOpen)
                continue;
            // An axis without a drive status adds nothing here, so these texts can hold fewer
            // entries than the group has axes.
            if (const std::optional<Hardware::CANopenDriveStatus> drive = protocol.GetCANopenDriveStatus(*axis)) {
                controlWords << drive->controlWord;
                statusWords << drive->statusWord;
                profiles += Hardware::CANopenDriveStatus::ProfileToString(drive->profile);
                // The mark shows which drive differs, and the flag changes the heading of the
                // whole line.
                if (drive->profile != drive->actualProfile) {
                    profiles += " (!)";
                    mismatch = true;
                }
            }
        }
    }
    if (dioCount > 0) {
        error << " DIO:";
        for (unsigned i = 0; i < dioCount; ++i) {
            const std::shared_ptr<Hardware::DigitalIOModule> module = protocol.GetDigitalIOModule(i);
            if (!module)
                throw std::out_of_range("digital I/O module gone");
            AppendCode(error, module->m_ErrorCode.load());
        }
    }
    // Both values are divided by 1000: 24000 prints as 24.0 and, with the precision raised to two,
    // 1500 as 1.50.
    error << " - Supply: " << state.supplyVoltage / 1000.0 << " - Current: " << std::setprecision(2)
          << state.supplyCurrent / 1000.0 << " - EStop bits: " << state.emergencyStop.to_string();
    if (master.m_opModesActive.load())
        error << OperationModeText(master.m_opMode.load());
    if (readySeen)
        reference << " " << ready.str();

    // Board and motor temperatures share one log line, as do the control and status words below.
    board << " " << motor.str() << " Temp CPU: " << state.cpuTemperature;
    std::vector<std::string> lines{error.str(), board.str(), reference.str()};
    if (canOpen) {
        lines.push_back(controlWords.str() + statusWords.str());
        lines.push_back((mismatch ? "CANopen profiles (MISMATCH!): " : "CANopen profiles: ") + profiles);
    }
    return lines;
}

// An interpreter's run state for the status line.
const char* ProgramStateText(Programs::IPO& ipo)
{
    // Tested first, because without a program the run state says nothing useful.
    if (!ipo.IsProgramLoaded())
        return "None";
    switch (ipo.GetRunState()) {
    case Programs::IPO::PAUSED:
        return "Pau";
    case Programs::IPO::STOPPED:
        return "Stp";
    case Programs::IPO::RUNNING:
        return "Run";
    }
    return "n/a";
}

} // namespace

void PrintRobotStateFrequencyStatus(const RobotMaster& master)
{
    double frequency = 0.0;
    double minMs = 0.0;
    double maxMs = 0.0;
    // Without a timer the line is still printed, with zeros for the frequency and both cycle
    // times.
    if (master.m_timer) {
        const Timer& timer = *master.m_timer;
        frequency = timer.m_CyclesPerSecond.load();
        // Nanoseconds to whole microseconds, printed in milliseconds.
        minMs = static_cast<double>(timer.m_CycleTimeMin.load() / 1000) * 0.001;
        // For example 20123456 becomes 20123, then 20.123, and prints as 20.12.
        maxMs = static_cast<double>(timer.m_CycleTimeMax.load() / 1000) * 0.001;
    }
    // The load is a fraction, so 0.25 prints as 25.0%.
    Log::instance()->addInternal(
        Logging::INFO,
        "RobotThread Frequency: %.2lf Hz,  min CycleTime: %.2lf ms,  max CycleTime: %.2lf ms,  Workload %.1lf%%",
        frequency, minMs, maxMs, static_cast<double>(master.m_cycleLoad.load()) * 100.0);
}

void PrintHardwareStatus(const RobotMaster& master, const DataTypes::RobotState& state)
{
    // Collected in full before the first line is logged, so a failure halfway leaves no partial
    // report.
    std::vector<std::string> lines;
    try {
        lines = HardwareReportLines(master, state);
    } catch (const std::exception& e) {
        // A client removed a module while the report walked the lists.
        Log::instance()->addInternal(Logging::ERROR, "Hardware report skipped, the modules changed: %s", e.what());
        return;
    }
    for (const std::string& line : lines)
        Log::addInfo(line);
}

void PrintStatusLine(RobotMaster& master, const DataTypes::RobotState& state, Camera::ICameraManager* cameras)
{
    HardwareProtocol& protocol = *master.m_protocol;
    ReportText line;
    // The widths keep the columns in place from one status line to the next; they are minimums, so
    // a longer number shifts the rest and is not cut.
    line << "Pos: " << std::setw(7) << state.pose(0, 3) << " " << std::setw(7) << state.pose(1, 3) << " "
         << std::setw(7) << state.pose(2, 3) << " " << std::setw(6) << state.angleA << " " << std::setw(6)
         << state.angleB << " " << std::setw(6) << state.angleC;

    line << "    Joints:";
    // The robot axes' slots of the joint vector, at most six.
    const unsigned robotAxes = std::min(protocol.GetRobotAxisCount(), HardwareProtocol::EXTERNAL_SLOT);
    for (unsigned i = 0; i < robotAxes; ++i)
        line << std::setw(8) << state.jointsSetPoint[i];

    // Limited as well, so that the index stays within the external slots: two axes read
    // EXTERNAL_SLOT and the one after it.
    const unsigned externalAxes = std::min(protocol.GetExternalAxisCount(), HardwareProtocol::MAX_EXTERNAL_AXES);
    if (externalAxes > 0) {
        line << "   ExtJ:";
        for (unsigned i = 0; i < externalAxes; ++i)
            line << std::setw(8) << state.jointsSetPoint[HardwareProtocol::EXTERNAL_SLOT + i];
        line << "   Vel:";
        for (unsigned i = 0; i < externalAxes; ++i)
            line << std::setw(7) << state.jointVelocitiesSetPoint[HardwareProtocol::EXTERNAL_SLOT + i];
    }
    // Joint slots 4 and 5 are appended to the platform's own set points.
    if (protocol.GetPlatformAxisCount() > 0) {
        line << "   Pltf: ";
        for (const float value : state.platformSetPoint)
            line << value << " ";
        line << state.jointsSetPoint[4] << " " << state.jointsSetPoint[5];
    }
    // Only the first tool value is shown, however many tool axes there are.
    if (protocol.GetToolAxisCount() > 0)
        line << "   Grp: " << state.toolSetPoint[0];

    line << "   Status: " << state.errorText << ", " << Kinematic::TranslateKinErrorLog(state.kinematicState);
    // Two interpreters are reported, first m_ipo and then m_logicIpo, so "Run, None" means that
    // only the first has a program.
    line << "   Prog: " << ProgramStateText(master.m_ipo) << ", " << ProgramStateText(master.m_logicIpo);
    if (cameras != nullptr)
        line << cameras->GetCLIStateString();
    Log::addInfo(line.str());
}

} // namespace Velkor
