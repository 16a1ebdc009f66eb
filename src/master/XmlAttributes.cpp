/*
 * Wraps tinyxml2's attribute access so that the caller's variable is written only after a
 * successful conversion; a caller can therefore preset a default and ignore the result.
 */
#include "master/XmlAttributes.h"

#include <cmath>

#include "foundation/ParseInteger.h"
#include "foundation/StringUtils.h"

namespace Velkor::XmlAttributes {

bool QueryBool(const tinyxml2::XMLElement* element, const char* name, bool& value)
{
    const char* text = element->Attribute(name);
    if (text == nullptr)
        return false;
    bool parsed = false;
    // ToBool knows only a few spellings such as "true" and "TRUE"; lower-casing first lets "tRuE"
    // convert as well.
    if (!tinyxml2::XMLUtil::ToBool(StringUtils::ToLower(text).c_str(), &parsed))
        return false;
    value = parsed;
    return true;
}

bool QueryInt(const tinyxml2::XMLElement* element, const char* name, int& value)
{
    return StringUtils::QueryIntegerAttribute(*element, name, value) == StringUtils::IntegerRead::Read;
}

bool QueryFinite(const tinyxml2::XMLElement* element, const char* name, float& value)
{
    float parsed = 0.0f;
    // tinyxml2 parses "nan" and "inf" successfully, so the finite test is needed beside the result
    // code.
    if (element->QueryFloatAttribute(name, &parsed) != tinyxml2::XML_SUCCESS || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool QueryFinite(const tinyxml2::XMLElement* element, const char* name, double& value)
{
    double parsed = 0.0;
    if (element->QueryDoubleAttribute(name, &parsed) != tinyxml2::XML_SUCCESS || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool FlagText(const tinyxml2::XMLElement* element, const char* name)
{
    const char* text = element->Attribute(name);
    return text != nullptr && StringUtils::ToLower(text) == "true";
}

std::string Text(const tinyxml2::XMLElement* element, const char* name)
{
    const char* text = element->Attribute(name);
    // A std::string must not be built from nullptr, hence the explicit empty one.
    return text != nullptr ? text : std::string();
}

void SetNumber(tinyxml2::XMLElement* element, const char* name, double value)
{
    element->SetAttribute(name, StringUtils::NumberToText(value).c_str());
}

// Kept apart from the double version because a widened 0.1f would need a text like
// 0.10000000149011612 to read back exactly.
void SetNumber(tinyxml2::XMLElement* element, const char* name, float value)
{
    element->SetAttribute(name, StringUtils::NumberToText(value).c_str());
}

} // namespace Velkor::XmlAttributes
