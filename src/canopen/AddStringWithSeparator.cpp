/*
 * Joins two texts; an empty second text still adds the separator, leaving it at the end.
 */
#include "canopen/AddStringWithSeparator.h"

namespace Velkor::Hardware {

std::string addStringWithSeparator(const std::string& base, const std::string& text, const std::string& separator)
{
    if (base.empty())
        return text;
    return base + separator + text;
}

} // namespace Velkor::Hardware
