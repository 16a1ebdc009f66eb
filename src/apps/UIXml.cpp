/*
 * Searches a parsed UI document by element name, tests whether a document can be printed and read
 * back, and turns attribute text into a flag; the elements found are pointers into the caller's
 * document and do not survive a reparse such as the one a refusal makes.
 */
#include "apps/UIXml.h"

#include <string>
#include <vector>

#include "foundation/StringUtils.h"

namespace Velkor::Apps {

std::deque<tinyxml2::XMLElement*> QueryXmlUIElements(const std::shared_ptr<tinyxml2::XMLDocument>& doc,
                                                     const std::string& name)
{
    std::deque<tinyxml2::XMLElement*> found;
    if (name.empty())
        return found;
    std::vector<tinyxml2::XMLNode*> stack{doc.get()};
    while (!stack.empty()) {
        tinyxml2::XMLNode* node = stack.back();
        stack.pop_back();
        if (tinyxml2::XMLElement* element = node->ToElement()) {
            const char* attribute = element->Attribute("name");
            if (attribute != nullptr && name == attribute)
                found.push_back(element);
        }
        // Pushed first to last and popped from the back: of children a and b, b is visited first,
        // with its whole subtree before a.
        for (tinyxml2::XMLElement* child = node->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            stack.push_back(child);
    }
    return found;
}

bool RefuseUnprintableDocument(tinyxml2::XMLDocument& doc)
{
    if (doc.Error())
        return false;
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    const std::string printed = printer.CStr();
    tinyxml2::XMLDocument check(doc.ProcessEntities(), doc.WhitespaceMode());
    if (check.Parse(printed.c_str(), printed.size()) == tinyxml2::XML_SUCCESS)
        return false;
    // The printed text is a separate copy, so it outlives the clearing of doc that Parse begins
    // with.
    doc.Parse(printed.c_str(), printed.size());
    return true;
}

bool ParseBool(const char* text, bool defaultValue)
{
    if (text == nullptr)
        return defaultValue;
    const std::string lower = StringUtils::ToLower(text);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    return defaultValue;
}

} // namespace Velkor::Apps
