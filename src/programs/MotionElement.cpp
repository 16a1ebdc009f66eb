/*
 * Reads attributes shared by motion elements and fills in a default where one is missing.
 */
#include "programs/MotionElement.h"

#include <tinyxml2.h>

#include "foundation/StringUtils.h"
#include "programs/Command.h"

namespace Velkor::Programs {

std::string UserFrameAttribute(const tinyxml2::XMLElement& element)
{
    const char* frame = element.Attribute("UserFrame");
    // The pointer is tested before the first character, since Attribute returns null for a missing
    // attribute.
    return frame != nullptr && *frame != '\0' ? frame : "#base";
}

std::string SourceAttribute(const tinyxml2::XMLElement& element)
{
    const char* source = element.Attribute("Source");
    // An empty "Source" stays an empty string; the default covers only a missing one.
    return source != nullptr ? StringUtils::ToLower(source) : "numerical";
}

void ReadPoseValues(const tinyxml2::XMLElement& element, float (&values)[9])
{
    static const char* const names[9] = {"x", "y", "z", "a", "b", "c", "e1", "e2", "e3"};
    for (int i = 0; i < 9; ++i)
        values[i] = Command::ReadFloatOr(element, names[i], 0.0f);
}

} // namespace Velkor::Programs
