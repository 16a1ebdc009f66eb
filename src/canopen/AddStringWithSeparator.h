#pragma once

#include <string>

namespace Velkor::Hardware {

// text when base is empty, else base + separator + text.
std::string addStringWithSeparator(const std::string& base, const std::string& text, const std::string& separator);

} // namespace Velkor::Hardware
