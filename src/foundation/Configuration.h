#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"


namespace Velkor::Configuration {

// A generic, immutable tree of named parameters built from an XML element: the
// element's name is the node's name, its attributes are text parameters and its
// child elements are sub-configurations, recursively. Text content, comments and
// processing instructions are ignored. Names match exactly (case-sensitive).
class Configuration {
public:
    class ParameterNotFoundException : public std::runtime_error {
    public:
        ParameterNotFoundException(std::string parameter, const Configuration& config);
        static std::string CreateErrorMessage(std::string parameter, const Configuration& config);
        const std::string& GetParameter() const { return m_Parameter; }

    private:
        std::string m_Parameter;
    };

    // Describes a missing sub-configuration for callers that treat one as an error;
    // the tree itself never throws it (GetSubConfig returns an empty list).
    class ConfigurationNotFoundException : public std::runtime_error {
    public:
        ConfigurationNotFoundException(std::string name, const Configuration& config);
        static std::string CreateErrorMessage(std::string name, const Configuration& config);
    };

    class ConfigurationException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using Parameters = std::map<std::string, std::string>;
    using SubConfigs = std::multimap<std::string, std::shared_ptr<Configuration>>;

    // Reads an XML file; the result is an unnamed node of depth 0 whose
    // sub-configurations are the document's top-level elements. With
    // Links::Refuse a symbolic link in the file's place is not followed.
    static std::shared_ptr<Configuration> LoadFromXMLFile(const std::filesystem::path& file,
                                                          Filesystem::Links links = Filesystem::Links::Follow);
    // Builds the tree of one node (an element, or a document for an unnamed node).
    static std::shared_ptr<Configuration> InitFromXML(tinyxml2::XMLNode* node, unsigned int depth);

    // Every sub-configuration of that name in document order; empty when there is none.
    std::vector<std::shared_ptr<Configuration>> GetSubConfig(const std::string& name) const;

    template <typename T>
    T GetParameter(const std::string& name) const;

    const std::string& GetName() const { return m_Name; }
    unsigned int GetDepth() const { return m_Depth; }
    const Parameters& GetParameters() const { return m_Parameters; }
    const SubConfigs& GetSubConfigs() const { return m_SubConfigs; }

private:
    Configuration(std::string name, unsigned int depth);

    std::string m_Name;
    unsigned int m_Depth;
    Parameters m_Parameters;
    SubConfigs m_SubConfigs;
};

// Typed value of a parameter text. int/long take a whole decimal number
// (StringUtils::ReadInteger: blanks around it, no fraction, exponent or
// trailing text) and throw std::invalid_argument ("stoi", "stol") for any
// other text, std::out_of_range with the same words for a value outside the
// type; float/double follow std::stof and std::stod (leading blanks skipped,
// trailing characters ignored);
// bool accepts "true"/"1" and "false"/"0" in any case and throws
// std::invalid_argument for anything else.
template <typename T>
T FromString(const std::string& text);

template <> int FromString<int>(const std::string& text);
template <> long FromString<long>(const std::string& text);
template <> float FromString<float>(const std::string& text);
template <> double FromString<double>(const std::string& text);
template <> std::string FromString<std::string>(const std::string& text);
template <> bool FromString<bool>(const std::string& text);

// Readable text of a tinyxml2 result code; "unknown xml error" for unknown codes.
std::string XMLErrorToString(tinyxml2::XMLError error);

// Prints the tree, one line per node, parameter and sub-configuration heading,
// indented by depth.
std::ostream& operator<<(std::ostream& stream, const Configuration& config);

template <typename T>
T Configuration::GetParameter(const std::string& name) const
{
    const auto it = m_Parameters.find(name);
    if (it == m_Parameters.end())
        throw ParameterNotFoundException(name, *this);
    return FromString<T>(it->second);
}

} // namespace Velkor::Configuration
