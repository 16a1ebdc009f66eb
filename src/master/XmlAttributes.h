#pragma once

#include <string>

#include <tinyxml2.h>

// Typed attribute reading and number writing shared by the readers and
// writers of the project and robot configuration files. Readers leave the
// caller's value unchanged and answer false when an attribute is missing or
// does not convert; NaN and infinite numbers do not convert.
namespace Velkor::XmlAttributes {

// A typed boolean: "true" or "false" in any letter case, or an integer where
// any non-zero value is true.
bool QueryBool(const tinyxml2::XMLElement* element, const char* name, bool& value);
// A whole decimal int (StringUtils::ReadInteger): "3.7", "1e3", "0x10" and
// values outside the int range do not convert.
bool QueryInt(const tinyxml2::XMLElement* element, const char* name, int& value);
// A finite float or double as tinyxml2 reads it.
bool QueryFinite(const tinyxml2::XMLElement* element, const char* name, float& value);
bool QueryFinite(const tinyxml2::XMLElement* element, const char* name, double& value);
// Whether the attribute, as text lower-cased, is "true" (so "1" is false);
// false when it is missing.
bool FlagText(const tinyxml2::XMLElement* element, const char* name);
// The attribute's text, or the empty text when it is missing.
std::string Text(const tinyxml2::XMLElement* element, const char* name);

// A number as its shortest text that reads back exactly (StringUtils::NumberToText).
void SetNumber(tinyxml2::XMLElement* element, const char* name, double value);
void SetNumber(tinyxml2::XMLElement* element, const char* name, float value);

} // namespace Velkor::XmlAttributes
