#pragma once

#include <string>

namespace Velkor::Version {

// Appended as "-<Suffix>" to both version texts when not empty.
extern const char* const Suffix;

// "V980-14-002-5"
std::string GetVersionMajorMinorPatch();
// "V980-14-002"
std::string GetVersionMajorMinor();

} // namespace Velkor::Version
