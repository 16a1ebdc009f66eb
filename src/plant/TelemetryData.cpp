/*
 * Turns the robot's live state into the texts of one telemetry snapshot. CollectData reads the
 * protocol's errors and temperatures first, then the program list, then the system counters, and
 * writes each result into its field as it goes. Joined texts are built in locals and moved in when
 * complete, so an exception leaves no half-built field.
 */
#include "plant/TelemetryData.h"

#include <array>
#include <exception>
#include <utility>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/SystemVar.h"
#include "hardware/HardwareProtocol.h"
#include "master/RobotMaster.h"
#include "plant/TranslateHwError.h"

namespace Velkor::Cloud {

namespace {

// The name without folders: the text after the last '/', then after the last '\'.
std::string ProgramName(std::string name)
{
    // Checked before the cut, so only the whole name counts as a placeholder.
    if (name == "n/a" || name == "na")
        return "none";
    // Both separators are cut in turn: "a/b\c.xml" becomes "b\c.xml", then "c.xml". A name ending
    // in a separator becomes empty.
    for (const char separator : {'/', '\\'}) {
        const std::size_t at = name.rfind(separator);
        if (at != std::string::npos)
            name.erase(0, at + 1);
    }
    return name;
}

std::string Counter(SystemVar var)
{
    return std::to_string(StateSingleton::m_Instance.GetSystemVar(var));
}

} // namespace

void TelemetryData::CollectData(const std::shared_ptr<RobotMaster>& master)
{
    if (!master)
        return;
    try {
        Hardware::HardwareProtocol& protocol = *master->m_protocol;
        std::string text;
        std::string shortText;
        protocol.GetError(text, shortText);
        LastMessage = TranslateHwError(text);
        ErrorString = shortText;

        std::array<std::string, Hardware::HardwareProtocol::REPORT_SIZE> errors;
        protocol.GetErrors(errors);
        std::string codes;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (i > 0)
                codes += '-';
            // The || binds tighter than the ?:, so either form of "nothing" gives "n/a". Reports
            // "", "ENC" and "na" join to "n/a-ENC-n/a", which keeps each module at its position.
            codes += errors[i].empty() || errors[i] == "na" ? "n/a" : errors[i];
        }
        ErrorCodes = std::move(codes);

        std::array<float, Hardware::HardwareProtocol::REPORT_SIZE> board{};
        std::array<float, Hardware::HardwareProtocol::REPORT_SIZE> motor{};
        protocol.GetTemperatures(board, motor);
        std::string temperatures;
        for (std::size_t i = 0; i < board.size(); ++i) {
            if (i > 0)
                temperatures += ' ';
            // Three significant digits: 41.26 becomes "41.3", so smaller changes do not make the
            // snapshot differ.
            temperatures += StringUtils::FormatBounded(32, "%.3g", static_cast<double>(board[i]));
        }
        TemperaturesPCB = std::move(temperatures);

        Programs::IPO::ProgramListSummary programs;
        if (master->m_ipo.TryGetProgramListSummary(programs, true)) {
            ProgramRunning = ProgramName(programs.mainProgramFile);
            // The index counts from 0 and the text from 1: index 4 gives "Cmd 5", a negative index
            // "Cmd 0".
            CurrentCommand = "Cmd " + std::to_string(programs.currentCommand >= 0 ? programs.currentCommand + 1 : 0) +
                             " of " + std::to_string(programs.activeCommandCount) + " in Prog " +
                             std::to_string(programs.activeProgram);
            std::string subPrograms;
            for (std::size_t i = 0; i < programs.subProgramFiles.size(); ++i)
                subPrograms += (i > 0 ? ";" : "") + programs.subProgramFiles[i];
            SubPrograms = std::move(subPrograms);
        }

        // Outside the program list's branch, so the counters are refreshed even when that list
        // could not be read.
        UpTimeComplete = Counter(SystemVar::UpTimeComplete);
        UpTimeLast = Counter(SystemVar::UpTimeLast);
        UpTimeEnabled = Counter(SystemVar::UpTimeEnabled);
        UpTimeMotion = Counter(SystemVar::UpTimeMotion);
        ProgramStarts = Counter(SystemVar::ProgramStarts);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Cloud: Exception while collecting data: %s", e.what());
    }
}

void TelemetryData::swap(TelemetryData& other) noexcept
{
    // The general std::swap moves whole objects and does not call this member, so there is no
    // recursion.
    std::swap(*this, other);
}

} // namespace Velkor::Cloud
