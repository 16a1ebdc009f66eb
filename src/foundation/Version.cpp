/*
 * Formats two version texts from one set of compile-time numbers; they differ only in whether the
 * build number is added, and both pass through the same suffix helper.
 */
#include "foundation/Version.h"

#include <cstdio>

namespace Velkor::Version {

const char* const Suffix = "";

namespace {

constexpr int Major = 980;
constexpr int Minor = 14;
constexpr int Patch = 2;
constexpr int Build = 5;

std::string WithSuffix(std::string text)
{
    if (Suffix[0] != '\0') {
        text += '-';
        text += Suffix;
    }
    return text;
}

} // namespace

std::string GetVersionMajorMinorPatch()
{
    char buffer[64];
    // The patch number is zero-padded to three digits, so 2 becomes 002.
    std::snprintf(buffer, sizeof buffer, "V%d-%d-%03d-%d", Major, Minor, Patch, Build);
    return WithSuffix(buffer);
}

std::string GetVersionMajorMinor()
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "V%d-%d-%03d", Major, Minor, Patch);
    return WithSuffix(buffer);
}

} // namespace Velkor::Version
