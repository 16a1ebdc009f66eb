/*
 * Lower-cases names and compares a name with a lower-case one byte by byte, without building a
 * copy.
 */
#include "programs/ToLowerCase.h"

#include <cctype>

#include "foundation/StringUtils.h"

namespace Velkor::Programs {

std::string ToLowerCase(std::string_view text) { return StringUtils::ToLower(std::string(text)); }

bool EqualsLowerCase(std::string_view lowerName, std::string_view name)
{
    if (lowerName.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // std::tolower needs a value in the unsigned char range, which a negative char is not.
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        if (lower != lowerName[i])
            return false;
    }
    return true;
}

} // namespace Velkor::Programs
