#pragma once

#include <string_view>

namespace Velkor::Programs {

// Names of the system variables that every program memory holds, in the order
// in which the store creates them (stored lower-case, like every name).
inline constexpr std::string_view SYSTEM_VARIABLE_POSITION_NAME = "#position";
inline constexpr std::string_view SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME = "#programrunning";
inline constexpr std::string_view SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME = "#logicprogramrunning";
inline constexpr std::string_view SYSTEM_VARIABLE_PARTS_GOOD = "#parts-good";
inline constexpr std::string_view SYSTEM_VARIABLE_PARTS_BAD = "#parts-bad";
inline constexpr std::string_view SYSTEM_VARIABLE_USERFRAME_A = "#userframe-a";
inline constexpr std::string_view SYSTEM_VARIABLE_USERFRAME_B = "#userframe-b";
inline constexpr std::string_view SYSTEM_VARIABLE_USERFRAME_C = "#userframe-c";
inline constexpr std::string_view SYSTEM_VARIABLE_POSITION_USERFRAME = "#position-userframe";

} // namespace Velkor::Programs
