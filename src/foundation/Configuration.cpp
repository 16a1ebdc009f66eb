/*
 * Loads an XML file into a tree of shared nodes, converts parameter texts to typed values and
 * prints the tree. LoadFromXMLFile parses the document and hands it to InitFromXML, which copies
 * names and attribute texts into a node and calls itself for each child element, so the finished
 * tree no longer needs the document. Values stay text until GetParameter runs them through a
 * FromString specialisation: a malformed number shows up at its first typed read, not while
 * loading.
 */
#include "foundation/Configuration.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "foundation/ParseInteger.h"
#include "foundation/XmlFile.h"

namespace Velkor::Configuration {

// The message gets a copy of parameter, since the base is initialised before m_Parameter; moving
// it there would leave GetParameter with an emptied name.
Configuration::ParameterNotFoundException::ParameterNotFoundException(std::string parameter,
                                                                      const Configuration& config)
    : std::runtime_error(CreateErrorMessage(parameter, config))
    , m_Parameter(std::move(parameter))
{
}

// Static, because it runs while the base class is still being built and no exception object exists
// yet.
std::string Configuration::ParameterNotFoundException::CreateErrorMessage(std::string parameter,
                                                                          const Configuration& config)
{
    return "Configuration \"" + config.m_Name + "\" does not contain parameter \"" + parameter + "\"!";
}

// No member keeps the name here, so it can be moved into the message.
Configuration::ConfigurationNotFoundException::ConfigurationNotFoundException(std::string name,
                                                                              const Configuration& config)
    : std::runtime_error(CreateErrorMessage(std::move(name), config))
{
}

std::string Configuration::ConfigurationNotFoundException::CreateErrorMessage(std::string name,
                                                                              const Configuration& config)
{
    return "Configuration \"" + config.m_Name + "\" does not contain sub configuration \"" + name + "\"!";
}

Configuration::Configuration(std::string name, unsigned int depth)
    : m_Name(std::move(name))
    , m_Depth(depth)
{
}

std::shared_ptr<Configuration> Configuration::LoadFromXMLFile(const std::filesystem::path& file, Filesystem::Links links)
{
    // Resolved against the working directory, so the error text shows where a relative path really
    // led.
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    // The first argument turns on entity translation: an attribute written as a&amp;b is stored as
    // a&b.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError result = Filesystem::LoadXmlFile(document, absolute.string(), links);
    if (result != tinyxml2::XML_SUCCESS) {
        std::ostringstream message;
        message << "Could not read config file from path " << absolute << ". Error: "
                << XMLErrorToString(result);
        throw ConfigurationException(message.str());
    }
    // The document dies on return, which is fine as the tree holds copies only. It takes depth 0
    // itself, so the top-level elements get depth 1.
    return InitFromXML(&document, 0);
}

std::shared_ptr<Configuration> Configuration::InitFromXML(tinyxml2::XMLNode* node, unsigned int depth)
{
    if (node == nullptr)
        throw std::invalid_argument("Configuration: no XML node to read");

    // Null for a document node, which then gets an empty name and no parameters.
    const tinyxml2::XMLElement* element = node->ToElement();
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Configuration> config(
        new Configuration(element != nullptr ? element->Name() : std::string(), depth));

    if (element != nullptr) {
        for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next())
            config->m_Parameters[attribute->Name()] = attribute->Value();
    }
    // A multimap puts an equal key behind those already there, so siblings of one name keep their
    // document order, which GetSubConfig relies on. Siblings of different names end up sorted by
    // name. The recursion goes as deep as the elements are nested.
    for (tinyxml2::XMLElement* child = node->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        config->m_SubConfigs.emplace(child->Name(), InitFromXML(child, depth + 1));
    return config;
}

std::vector<std::shared_ptr<Configuration>> Configuration::GetSubConfig(const std::string& name) const
{
    std::vector<std::shared_ptr<Configuration>> result;
    // For children b, a, b a query for "b" yields the first and the third. The pointers share the
    // nodes with the tree, so they stay valid after the parent is gone.
    const auto [first, last] = m_SubConfigs.equal_range(name);
    for (auto it = first; it != last; ++it)
        result.push_back(it->second);
    return result;
}

namespace {

// A whole decimal number of T's range, else the std::sto* exceptions with
// their texts.
template <typename T>
T WholeNumber(const std::string& text, const char* function)
{
    T value{};
    // The function name passed in becomes the exception's what() text.
    switch (StringUtils::ReadInteger(text, value)) {
    case StringUtils::IntegerRead::Read: return value;
    case StringUtils::IntegerRead::OutOfRange: throw std::out_of_range(function);
    default: throw std::invalid_argument(function);
    }
}

} // namespace

template <>
int FromString<int>(const std::string& text)
{
    return WholeNumber<int>(text, "stoi");
}

template <>
long FromString<long>(const std::string& text)
{
    return WholeNumber<long>(text, "stol");
}

// Throws std::invalid_argument when no number starts the text and std::out_of_range when it does
// not fit. The decimal point follows the C locale: where that is a comma, "1.5" reads as 1.
template <>
float FromString<float>(const std::string& text)
{
    return std::stof(text);
}

template <>
double FromString<double>(const std::string& text)
{
    return std::stod(text);
}

template <>
std::string FromString<std::string>(const std::string& text)
{
    return text;
}

template <>
bool FromString<bool>(const std::string& text)
{
    // Lowered in a copy, so the exception can quote the text as it was given. Blanks are not
    // trimmed: " true" throws.
    std::string lower = text;
    // std::tolower is undefined for negative values other than EOF, hence the cast of a possibly
    // signed char.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "1")
        return true;
    if (lower == "false" || lower == "0")
        return false;
    throw std::invalid_argument("\"" + text + "\" is not convertable to boolean");
}

std::string XMLErrorToString(tinyxml2::XMLError error)
{
    switch (error) {
    case tinyxml2::XML_SUCCESS: return "no error";
    case tinyxml2::XML_NO_ATTRIBUTE: return "no attribute found";
    case tinyxml2::XML_WRONG_ATTRIBUTE_TYPE: return "wrong attribute type";
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND: return "file not found";
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED: return "file could not be opened";
    case tinyxml2::XML_ERROR_FILE_READ_ERROR: return "file read error";
#if !defined(TINYXML2_MAJOR_VERSION) || TINYXML2_MAJOR_VERSION < 6
    // Only the releases before 6 have these two codes.
    case tinyxml2::XML_ERROR_ELEMENT_MISMATCH: return "xml element mismatch";
    case tinyxml2::XML_ERROR_IDENTIFYING_TAG: return "error identifing tag";
#endif
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: return "xml parsing error";
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: return "error parsing attribute";
    case tinyxml2::XML_ERROR_PARSING_TEXT: return "error parsing text";
    case tinyxml2::XML_ERROR_PARSING_CDATA: return "error parsing cdata";
    case tinyxml2::XML_ERROR_PARSING_COMMENT: return "error parsing comment";
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: return "error parsing declaration";
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: return "error parsing";
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: return "error empty document";
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: return "error mismatched element";
    case tinyxml2::XML_ERROR_PARSING: return "error parsing xml";
    case tinyxml2::XML_CAN_NOT_CONVERT_TEXT: return "can't convert to text";
    case tinyxml2::XML_NO_TEXT_NODE: return "node is not text";
    default: break;
    }
    return "unknown xml error";
}

std::ostream& operator<<(std::ostream& stream, const Configuration& config)
{
    // The name's dash sits two columns left of the node's own parameters: at depth 2 the indent is
    // 8, so the name follows 6 blanks and "- ". Depth 0 gets no dash, and the test keeps the
    // unsigned indent - 2 from wrapping.
    const std::size_t indent = 4 * static_cast<std::size_t>(config.GetDepth());
    if (indent > 0)
        stream << std::string(indent - 2, ' ') << "- ";
    stream << config.GetName() << std::endl;

    for (const auto& [name, value] : config.GetParameters())
        stream << std::string(indent, ' ') << "- " << name << "=" << value << std::endl;

    if (!config.GetSubConfigs().empty()) {
        stream << std::string(indent, ' ') << "sub configs:" << std::endl;
        // Each child indents itself by its stored depth, so a subtree printed alone keeps the
        // indent it has within the whole tree.
        for (const auto& [name, sub] : config.GetSubConfigs())
            stream << *sub;
    }
    return stream;
}

} // namespace Velkor::Configuration
