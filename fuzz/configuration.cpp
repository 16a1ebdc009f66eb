// The generic configuration tree loaded from an untrusted file: the tree must
// mirror the XML document (names, attributes, child elements in document order,
// depths), typed reads fail only with the documented exceptions, and printing
// never fails.

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "foundation/Configuration.h"

using Velkor::Configuration::Configuration;

namespace {

constexpr const char* TARGET = "configuration";

// Reads the parameter as T and drops the value, since the text may not be a T at all. Only the two
// exception types caught here count as a refusal; another type passes through Compare and the fuzz
// entry point uncaught and ends the run.
template <typename T>
void TryRead(const Configuration& config, const std::string& name)
{
    try {
        (void)config.GetParameter<T>(name);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// Compares the node with the element (or document) it was built from.
void Compare(const Configuration& config, const tinyxml2::XMLNode& node, unsigned int depth, const std::string& where)
{
    // Checks this node first and then recurses into its child elements, so a mismatch is reported
    // at the outermost node that shows it, with its path in where.
    if (config.GetDepth() != depth)
        VelkorFuzz::Fail(TARGET, where + ": depth " + std::to_string(config.GetDepth()) + ", expected " +
                                     std::to_string(depth));
    const tinyxml2::XMLElement* element = node.ToElement();
    // ToElement gives null for the document node, so the root of the tree must have an empty name
    // and, below, no parameters.
    if (config.GetName() != (element != nullptr ? element->Name() : ""))
        VelkorFuzz::Fail(TARGET, where + ": name \"" + config.GetName() + "\"");

    Configuration::Parameters expected;
    if (element != nullptr) {
        for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
            expected[a->Name()] = a->Value();
    }
    if (config.GetParameters() != expected)
        VelkorFuzz::Fail(TARGET, where + ": parameters differ from the element's attributes");

    for (const auto& [name, value] : config.GetParameters()) {
        if (config.GetParameter<std::string>(name) != value)
            VelkorFuzz::Fail(TARGET, where + ": GetParameter<std::string>(\"" + name + "\") differs");
        // Each attribute is read as all five types whatever its text, so a value such as "abc"
        // also goes through the number and bool conversions.
        TryRead<int>(config, name);
        TryRead<long>(config, name);
        TryRead<float>(config, name);
        TryRead<double>(config, name);
        TryRead<bool>(config, name);
    }
    // An XML name cannot start with the control character 0x01, so no parsed attribute can have
    // this name.
    const std::string missing = "\x01missing";
    try {
        (void)config.GetParameter<int>(missing);
        VelkorFuzz::Fail(TARGET, where + ": a missing parameter was found");
    } catch (const Configuration::ParameterNotFoundException& ex) {
        if (ex.GetParameter() != missing)
            VelkorFuzz::Fail(TARGET, where + ": the exception names another parameter");
    }

    std::size_t children = 0;
    std::map<std::string, std::size_t> seen; // children of each name so far
    for (const tinyxml2::XMLElement* child = node.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        ++children;
        const std::string name = child->Name();
        // Position among siblings of the same name, not among all children: for a, b, a the
        // indexes are 0, 0, 1, and GetSubConfig("a") must hold the first and third child in that
        // order.
        const std::size_t index = seen[name]++;
        const auto sub = config.GetSubConfig(name);
        if (index >= sub.size() || sub[index] == nullptr)
            VelkorFuzz::Fail(TARGET, where + ": sub-configuration " + name + "[" + std::to_string(index) +
                                         "] is missing");
        Compare(*sub[index], *child, depth + 1, where + "/" + name + "[" + std::to_string(index) + "]");
    }
    // The loop only proves that each element has its node. The total also catches surplus nodes:
    // for a, b, a it must be 3, so an extra c in the tree fails here.
    if (config.GetSubConfigs().size() != children)
        VelkorFuzz::Fail(TARGET, where + ": " + std::to_string(config.GetSubConfigs().size()) +
                                     " sub-configurations for " + std::to_string(children) + " child elements");
    if (!config.GetSubConfig("\x01missing").empty())
        VelkorFuzz::Fail(TARGET, where + ": a missing sub-configuration was found");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Declared first so that it is destroyed last, after the tree and the reference document, and
    // also on the early return for a refused file.
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const std::filesystem::path file = VelkorFuzz::Scratch().Path() / "config.xml";
    VelkorFuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

    std::shared_ptr<Configuration> config;
    try {
        config = Configuration::LoadFromXMLFile(file);
    } catch (const Configuration::ConfigurationException&) {
        // A refusal with the configuration's own exception is a valid outcome and ends this input
        // before the reference parse.
        return 0;
    }
    if (config == nullptr)
        VelkorFuzz::Fail(TARGET, "LoadFromXMLFile returned no tree");

    // The same text read the same way, as the reference.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS)
        VelkorFuzz::Fail(TARGET, "the tree was built from a file tinyxml2 rejects");
    // The document itself is depth 0, so in <a><b/></a> element a is expected at depth 1 and b at
    // depth 2.
    Compare(*config, document, 0, "<root>");

    // The text is not compared; the check is that streaming the whole tree completes without an
    // exception or a crash.
    std::ostringstream printed;
    printed << *config;
    return 0;
}
