#pragma once

#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace Velkor::Programs {

// Attributes the motion commands' elements share, read the same way by each.
// Called by the loader's thread; allocate, never log.

// "UserFrame" as written; "#base" when missing or empty.
std::string UserFrameAttribute(const tinyxml2::XMLElement& element);

// "Source" in lower case; "numerical" when missing.
std::string SourceAttribute(const tinyxml2::XMLElement& element);

// The literal target's x, y, z (mm), a, b, c (degrees), e1, e2, e3 in this
// order, each 0 when missing. A value that is there but is no finite number
// throws XMLAttribParseException (Command::ReadFloatOr).
void ReadPoseValues(const tinyxml2::XMLElement& element, float (&values)[9]);

} // namespace Velkor::Programs
