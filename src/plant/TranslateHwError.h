#pragma once

#include <string>

namespace Velkor::Cloud {

// text with every match of the regular expression pattern (ECMAScript)
// replaced by replacement (a regular-expression format text), left to right
// without overlap. std::regex_error for a pattern that does not compile.
std::string Replace(const std::string& text, const std::string& pattern, const char* replacement);

// The hardware protocols' terse error texts in the wording shown in the
// cloud: a fixed list of plain, case-sensitive replacements applied in order,
// each to the result of the ones before ("Status: MNE" -> "Motors not
// enabled", "Joint_1" -> "Joint1"). Any thread; allocates.
std::string TranslateHwError(const std::string& text);

} // namespace Velkor::Cloud
