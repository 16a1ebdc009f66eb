#pragma once

#include <string>
#include <string_view>

namespace Velkor::Programs {

// Lower-cased copy of text: ASCII letters A to Z become a to z, every other
// byte stays (bytes are taken as unsigned char). Variable and matrix names are
// stored in this form. Allocates.
std::string ToLowerCase(std::string_view text);

// True when name, lower-cased, equals lowerName byte for byte (lowerName is
// already lower-case). Allocates nothing: the control cycle looks names up
// with it.
bool EqualsLowerCase(std::string_view lowerName, std::string_view name);

} // namespace Velkor::Programs
