// An app's files and UI messages from untrusted bytes. The input is three
// parts separated by two zero bytes: the app's "vkapp.xml", its "ui.xml",
// then records of one kind byte, one length byte and that many bytes of a
// serialized message: a UI update (kind even) or a matrix (kind odd).
//
// Promises checked: the configuration loads or is refused with the documented
// exceptions, an app name with folder parts never loads, a function keeps no
// forbidden parameter name and every parameter has a known type; every
// element the document names can be built; each UI update is saved or
// refused without harm, a saved one is the element's last update, its client
// text is built, and the changed document prints as text that parses
// into the same elements and attributes (when the document as read did); a matrix converted in and out again holds the
// message's values narrowed to float and the identity elsewhere.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "apps/App.h"
#include "apps/GrpcUtils.h"
#include "apps/UIElement.h"
#include "apps/UIXml.h"
#include "foundation/Configuration.h"
#include "foundation/Matrix44.h"

using Velkor::Apps::App;
using Velkor::Configuration::Configuration;

namespace {

constexpr const char* TARGET = "app_files";

std::vector<std::string> SplitParts(const std::string& input)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 2) {
        const std::size_t end = input.find(std::string("\0\0", 2), start);
        if (end == std::string::npos)
            break;
        parts.push_back(input.substr(start, end - start));
        start = end + 2;
    }
    parts.push_back(input.substr(std::min(start, input.size())));
    parts.resize(3);
    return parts;
}

void LoadConfiguration(const std::string& text)
{
    const std::filesystem::path directory = VelkorFuzz::Scratch().Path() / "demo";
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / App::CONFIG_FILE_NAME;
    VelkorFuzz::WriteFile(file, text);
    std::shared_ptr<Configuration> root;
    try {
        root = Configuration::LoadFromXMLFile(file);
    } catch (const Configuration::ConfigurationException&) {
        return;
    }
    for (const auto& config : root->GetSubConfig("App")) {
        std::string name;
        try {
            name = config->GetParameter<std::string>("name");
        } catch (const Configuration::ParameterNotFoundException&) {
        }
        std::shared_ptr<App> app;
        try {
            app = App::FromConfig(config, directory.string());
        } catch (const Configuration::ParameterNotFoundException&) {
            continue;
        } catch (const std::invalid_argument&) { // a forbidden app or parameter name
            continue;
        }
        if (app == nullptr) {
            if (!name.empty())
                VelkorFuzz::Fail(TARGET, "app \"" + name + "\" loaded as nothing");
            continue;
        }
        if (app->GetName() != name || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            name.find("..") != std::string::npos)
            VelkorFuzz::Fail(TARGET, "app \"" + app->GetName() + "\" loaded");
        for (const auto& [functionName, function] : app->GetFunctions()) {
            if (function.name() != functionName)
                VelkorFuzz::Fail(TARGET, "function \"" + functionName + "\" stored under another name");
            for (const auto& parameter : function.parameters()) {
                if (std::find(App::INVALID_PARAM_NAMES.begin(), App::INVALID_PARAM_NAMES.end(), parameter.name()) !=
                    App::INVALID_PARAM_NAMES.end())
                    VelkorFuzz::Fail(TARGET, "a forbidden parameter name was kept: " + parameter.name());
                if (Velkor::Utils::type_to_string(parameter.value_case()) == "PARAM_TYPE_NOT_KNOWN")
                    VelkorFuzz::Fail(TARGET, "parameter \"" + parameter.name() + "\" without a type");
            }
        }
    }
}

// Every name the document gives an element.
void CollectNames(const tinyxml2::XMLElement* element, std::set<std::string>& names)
{
    for (; element != nullptr; element = element->NextSiblingElement()) {
        if (const char* name = element->Attribute("name"))
            names.insert(name);
        CollectNames(element->FirstChildElement(), names);
    }
}

// Two element trees with the same names and attributes, in the same order
// (attribute values as the parser reads them back).
bool SameElements(const tinyxml2::XMLElement* a, const tinyxml2::XMLElement* b)
{
    for (; a != nullptr && b != nullptr; a = a->NextSiblingElement(), b = b->NextSiblingElement()) {
        if (std::strcmp(a->Name(), b->Name()) != 0)
            return false;
        const tinyxml2::XMLAttribute* x = a->FirstAttribute();
        const tinyxml2::XMLAttribute* y = b->FirstAttribute();
        for (; x != nullptr && y != nullptr; x = x->Next(), y = y->Next())
            if (std::strcmp(x->Name(), y->Name()) != 0 ||
                VelkorFuzz::AsXmlParsed(x->Value()) != VelkorFuzz::AsXmlParsed(y->Value()))
                return false;
        if (x != nullptr || y != nullptr || !SameElements(a->FirstChildElement(), b->FirstChildElement()))
            return false;
    }
    return a == nullptr && b == nullptr;
}

// The printed document must parse again into the same elements.
void CheckPrintsBack(const App& app, const tinyxml2::XMLDocument& document)
{
    const std::string printed = app.GetXmlUIDefinition();
    if (printed.empty())
        VelkorFuzz::Fail(TARGET, "a parsed document printed as nothing");
    tinyxml2::XMLDocument again(true, tinyxml2::PRESERVE_WHITESPACE);
    if (again.Parse(printed.c_str(), printed.size()) != tinyxml2::XML_SUCCESS)
        VelkorFuzz::Fail(TARGET, "the printed UI document does not parse: " + printed);
    if (!SameElements(again.FirstChildElement(), document.FirstChildElement()))
        VelkorFuzz::Fail(TARGET, "the printed UI document reads back with other elements: " + printed);
}

void Matrix(const std::string& bytes)
{
    velkorapp::Matrix44 message;
    if (!message.ParseFromString(bytes))
        return;
    DataTypes::Matrix44 matrix;
    Velkor::Utils::convert_from_grpc_type(message, matrix);
    velkorapp::Matrix44 out;
    Velkor::Utils::convert_to_grpc_type(matrix, out);
    if (out.data_size() != 16)
        VelkorFuzz::Fail(TARGET, "a matrix converted to " + std::to_string(out.data_size()) + " values");
    for (int i = 0; i < 16; ++i) {
        const double expected = i < message.data_size() ? static_cast<double>(static_cast<float>(message.data(i)))
                                                        : (i % 5 == 0 ? 1.0 : 0.0);
        const double got = out.data(i);
        if (!(got == expected || (std::isnan(got) && std::isnan(expected))))
            VelkorFuzz::Fail(TARGET, "matrix value " + std::to_string(i) + " became " + std::to_string(got));
    }
}

void Interface(const std::string& text, const std::string& records)
{
    App::UiXmlState state;
    state.document = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    if (state.document->Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        state.document.reset(); // the registry keeps no document it cannot read
    state.path = (VelkorFuzz::Scratch().Path() / "demo" / "ui.xml").string();
    // The parser takes some malformed documents (text after the root element)
    // that it cannot read again once printed: those are not checked on printing.
    bool printable = false;
    if (state.document != nullptr) {
        tinyxml2::XMLPrinter printer;
        state.document->Print(&printer);
        tinyxml2::XMLDocument again(true, tinyxml2::PRESERVE_WHITESPACE);
        printable = again.Parse(printer.CStr()) == tinyxml2::XML_SUCCESS &&
                    SameElements(again.FirstChildElement(), state.document->FirstChildElement());
    }
    App app("demo", {}, {}, (VelkorFuzz::Scratch().Path() / "demo").string(), state);

    std::set<std::string> names;
    if (state.document != nullptr)
        CollectNames(state.document->RootElement(), names);
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        try {
            const Velkor::Apps::UIElement element = app.GetAppUIElementFromXML(name);
            (void)Velkor::Utils::grpc_to_cri_msg(element.GetCurrentState());
        } catch (const std::runtime_error& e) {
            VelkorFuzz::Fail(TARGET, "element \"" + name + "\" of the document not found: " + e.what());
        }
    }

    App::SentTimes sent;
    for (std::size_t at = 0; at + 2 <= records.size();) {
        const unsigned char kind = static_cast<unsigned char>(records[at]);
        const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(records[at + 1]),
                                                         records.size() - at - 2);
        const std::string payload = records.substr(at + 2, length);
        at += 2 + length;
        if (kind % 2 == 1) {
            Matrix(payload);
            continue;
        }
        velkorapp::AppUIElement update;
        if (!update.ParseFromString(payload))
            continue;
        const auto stored = app.SaveUIChange(update);
        if (stored.has_value()) {
            const std::lock_guard lock(app.GetUiMutex());
            const Velkor::Apps::UIElement& element = app.GetCurrentUIState(update.element_name());
            if (!element.HasLastUpdate() || element.GetStateTime() != *stored)
                VelkorFuzz::Fail(TARGET, "a saved update is not the element's last update");
            (void)Velkor::Utils::grpc_to_cri_msg(element.GetCurrentState());
        }
        if (printable)
            CheckPrintsBack(app, *state.document);
        velkorapp::Event event;
        app.AddUpdatedUIElements(event, sent);
        velkorapp::AppAction action;
        action.add_request_ui_state(update.element_name());
        app.AddRequestedUIElements(event, sent, action);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const std::vector<std::string> parts = SplitParts(std::string(reinterpret_cast<const char*>(data), size));
    LoadConfiguration(parts[0]);
    Interface(parts[1], parts[2]);
    return 0;
}
