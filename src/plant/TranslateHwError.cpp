/*
 * Rewords the hardware protocol's error text for the cloud by running a fixed table of
 * replacements over it. Each row works on the result of the rows before it, so the order of the
 * table is part of its meaning.
 */
#include "plant/TranslateHwError.h"

#include <array>
#include <regex>

namespace Velkor::Cloud {

std::string Replace(const std::string& text, const std::string& pattern, const char* replacement)
{
    // Replaces every match, with case respected. A '$' in the replacement would be read as a
    // format sequence.
    return std::regex_replace(text, std::regex(pattern, std::regex::ECMAScript), replacement);
}

std::string TranslateHwError(const std::string& text)
{
    struct Row {
        const char* found;
        const char* replacement;
    };
    // Plain texts only: none holds a character the expression grammar treats specially.
    static const std::array<Row, 28> ROWS{{
        {"Status: ", ""},
        {"No_Error", "No error"},
        {"no error", "No error"},
        {"not connected", "Bus not connected"},
        {"Not_Connected", "Bus not connected"},
        {"NotConnected", "Bus not connected"},
        {"Ctrl Running", "Ctrl running"},
        {"Remote_disconnected", "Remote disconnected"},
        {"_", ""},
        {"MNE", "Motors not enabled"},
        {"motor not enabled", "Motors not enabled"},
        {"COM", "Comm. watchdog"},
        {"comm watch dog", "Comm. watchdog"},
        {"BOWD", "Brown out/Watchdog"},
        {"brown out or watch dog", "Brown out/Watchdog"},
        {"VLAG", "Velocity lag"},
        {"velLag", "Velocity lag"},
        {"LAG", "Position lag"},
        {"position lag", "Position lag"},
        {"ENC", "Encoder error"},
        {"encoder error", "Encoder error"},
        {"OC", "Overcurrent"},
        {"over current", "Overcurrent"},
        {"CAN", "CAN error"},
        {"BUS", "Bus dead"},
        {"bus dead", "Bus dead"},
        {"DEAD", "Module dead"},
        {"module dead", "Module dead"},
    }};
    std::string result = text;
    // "No_Error" must come before "_", which would leave "NoError", and "VLAG" before "LAG", which
    // would leave "VPosition lag". Pass raw text only: a second run turns "CAN error" into "CAN
    // error error".
    for (const Row& row : ROWS)
        result = Replace(result, row.found, row.replacement);
    return result;
}

} // namespace Velkor::Cloud
