/*
 * Fills the controller's settings from an XML file and from command-line options, and can write
 * them back or print them. Both sources write into the same members, so the one read later wins;
 * the command line belongs second, as its switches can only turn a flag on and cannot clear one
 * the file has set. A number that does not convert costs a log line and not the start-up.
 * WriteToFile produces the same StartUp element that ReadFromFile looks for.
 */
#include "master/StartupConfig.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StringUtils.h"
#include "foundation/Version.h"
#include "foundation/XmlFile.h"

namespace Velkor::Configuration {

namespace {

// "--velocity": a whole decimal int; any other text gives 0 (24 V), with a
// line saying so.
int VelocityOption(const char* text)
{
    const std::optional<int> value = StringUtils::ParseInteger<int>(text);
    // Only the form of the text is checked: "1" is taken as it is, although PrintConfiguration
    // knows a voltage only for 0 and 2.
    if (value)
        return *value;
    Log::instance()->addInternal(Logging::WARN, "Command line: --velocity \"%s\" is no whole number, using 0 (24V)",
                                 text);
    return 0;
}

// "--port": a whole decimal number from 1 to 65535 replaces port; any other
// text is refused with a line and leaves it.
void PortOption(const char* text, int& port)
{
    const std::optional<int> value = StringUtils::ParseInteger<int>(text);
    // Both bounds are allowed: "1" and "65535" are taken, "0" and "65536" leave the port as it
    // was.
    if (value && *value >= StartupConfig::MIN_PORT && *value <= StartupConfig::MAX_PORT) {
        port = *value;
        return;
    }
    Log::instance()->addInternal(Logging::ERROR,
                                 "Command line: --port \"%s\" is no port number from %d to %d, keeping CRI-port %d",
                                 text, StartupConfig::MIN_PORT, StartupConfig::MAX_PORT, port);
}

// "-p": backslashes become slashes; a name of five or more characters
// without ".prj" gets it.
std::string ProjectFileOption(const std::string& value)
{
    std::string name = value;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    static constexpr std::string_view suffix = ".prj";
    // The size test must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap, and compare would throw std::out_of_range.
    const bool hasSuffix = name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(),
                                                                        suffix.data(), suffix.size()) == 0;
    // For example, "Sub\Test" becomes "Sub/Test.prj", while "Test" with its four characters stays
    // as it is.
    if (name.size() >= 5 && !hasSuffix)
        name += suffix;
    return name;
}

// A missing attribute reads as false, so an element that is present sets both of its flags, even
// when it names only one.
bool ReadBoolean(const tinyxml2::XMLElement* element, const char* attribute)
{
    return CStringToBoolean(element->Attribute(attribute), false);
}

} // namespace

bool CStringToBoolean(const char* text, bool defaultValue)
{
    if (text == nullptr)
        return defaultValue;
    return StringUtils::ParseBool(text, false);
}

bool StartupConfig::ReadFromFile(const std::string& path)
{
    Filesystem::RemoveStaleTemporaries(path); // left by a write that was cut off
    tinyxml2::XMLDocument document;
    if (Filesystem::LoadXmlFile(document, path) != tinyxml2::XML_SUCCESS) {
        Log::instance()->addInternal(Logging::WARN, "Could not read startup configuration file '%s'", path);
        return false;
    }
    // The checks that make the method fail come before the first assignment, so a false result
    // leaves no half-read settings.
    const tinyxml2::XMLElement* root = document.FirstChildElement("StartUp");
    if (root == nullptr) {
        Log::addError("Could not read startup configuration: StartUp node does not exist");
        return false;
    }
    if (const tinyxml2::XMLElement* project = root->FirstChildElement("Project")) {
        const char* file = project->Attribute("File");
        // A Project element without File empties the name, replacing the default; only a missing
        // element keeps it.
        m_projectFile = file != nullptr ? file : "";
        const StringUtils::IntegerRead velocity =
            StringUtils::QueryIntegerAttribute(*project, "VelocitySetting", m_velocitySetting);
        // A missing attribute keeps the current velocity silently; text that does not convert
        // keeps it with a warning.
        if (velocity != StringUtils::IntegerRead::Read && velocity != StringUtils::IntegerRead::Missing)
            Log::instance()->addInternal(Logging::WARN,
                                         "Startup configuration: VelocitySetting \"%s\" is no whole number of the "
                                         "int range, keeping %d",
                                         project->Attribute("VelocitySetting"), m_velocitySetting);
    }
    if (const tinyxml2::XMLElement* simulation = root->FirstChildElement("Simulation")) {
        m_simulation = ReadBoolean(simulation, "Enabled");
        m_stopWhenUnused = ReadBoolean(simulation, "StopWhenUnused");
    }
    if (const tinyxml2::XMLElement* debug = root->FirstChildElement("Debug")) {
        m_debug = ReadBoolean(debug, "Enabled");
        m_ignoreReferencing = ReadBoolean(debug, "IgnoreReferencing");
    }
    return true;
}

// Walks the arguments once from left to right, so the last usable value of a repeated option
// counts. Printing the help or the version does not end the walk: later options still take effect,
// and with "-h -w" the file is still written.
bool StartupConfig::ReadFromCommandlineArgs(int argc, const char* const* argv)
{
    if (argc < 2)
        return true;
    bool informationPrinted = false;
    bool write = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Guards the ++i of the options that take a value; that step fetches the value and also
        // keeps the loop from reading it as an option. The next argument is taken whatever it
        // looks like, so "-p -s" names "-s" as the project file and does not turn on simulation.
        const bool hasValue = i + 1 < argc;
        if (option == "--stop-when-unused") {
            m_stopWhenUnused = true;
        } else if (option == "-p" || option == "--project") {
            if (hasValue)
                m_projectFile = ProjectFileOption(argv[++i]);
        } else if (option == "-d" || option == "--debug") {
            m_debug = true;
        } else if (option == "-ir" || option == "--ignore-referencing") {
            m_ignoreReferencing = true;
        } else if (option == "-h" || option == "--help") {
            if (!informationPrinted)
                PrintCommandlineHelp();
            informationPrinted = true;
        } else if (option == "-s" || option == "--simulate") {
            m_simulation = true;
        } else if (option == "--velocity") {
            if (hasValue)
                m_velocitySetting = VelocityOption(argv[++i]);
        } else if (option == "--port") {
            if (hasValue)
                PortOption(argv[++i], m_criPort);
        } else if (option == "--autodetectport") {
            m_autodetectPort = true;
        } else if (option == "-v") {
            PrintVersion();
            informationPrinted = true;
        } else if (option == "-w" || option == "--write") {
            // Only noted here and done after the loop, so that options standing after "-w" reach
            // the file too: "-w -s" writes the Simulation element with Enabled="true".
            write = true;
        }
    }
    if (write) {
        WriteToFile(FILE_NAME);
        return false;
    }
    return !informationPrinted;
}

// Builds the whole document in memory before it touches the disk. An existing file is replaced,
// not merged: elements other than Project, Simulation and Debug are not carried over.
bool StartupConfig::WriteToFile(const std::string& path) const
{
    Log::addInfo("Writing startup configuration");

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("StartUp");
    document.InsertEndChild(root);
    tinyxml2::XMLElement* project = root->InsertNewChildElement("Project");
    project->SetAttribute("File", m_projectFile.c_str());
    project->SetAttribute("VelocitySetting", m_velocitySetting);
    tinyxml2::XMLElement* simulation = root->InsertNewChildElement("Simulation");
    // tinyxml2 writes a bool as "true" or "false", which ReadBoolean accepts again.
    simulation->SetAttribute("Enabled", m_simulation);
    simulation->SetAttribute("StopWhenUnused", m_stopWhenUnused);
    tinyxml2::XMLElement* debug = root->InsertNewChildElement("Debug");
    debug->SetAttribute("Enabled", m_debug);
    debug->SetAttribute("IgnoreReferencing", m_ignoreReferencing);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);

    // A file that does not parse is kept for inspection rather than replaced.
    tinyxml2::XMLDocument existing;
    // Loaded only to learn whether it parses. A missing file leaves nothing to preserve and goes
    // straight to the write; after any other failure the old file has to be moved away first, and
    // if that does not succeed, nothing is written.
    const tinyxml2::XMLError loaded = Filesystem::LoadXmlFile(existing, path);
    if (loaded != tinyxml2::XML_SUCCESS && loaded != tinyxml2::XML_ERROR_FILE_NOT_FOUND &&
        !Filesystem::MoveAsideAsBad(path)) {
        Log::instance()->addInternal(Logging::ERROR, "Could not open startup file \"%s\" for writing", path);
        return false;
    }
    try {
        // CStrSize counts the terminating null character, which must not end up in the file, hence
        // the - 1.
        Filesystem::WriteFileAtomic(path, std::string_view(printer.CStr(), printer.CStrSize() - 1));
    } catch (const std::exception& e) {
        // Turns a failed write into the result false; ReadFromCommandlineArgs ignores that result
        // and has only this log line to show for it.
        Log::instance()->addInternal(Logging::ERROR, "Could not open startup file \"%s\" for writing: %s", path,
                                     e.what());
        return false;
    }
    Log::instance()->addInternal(Logging::INFO, "Startup configuration written to \"%s\"", path);
    return true;
}

// The default port is spelled out in the text, so it has to be changed together with
// DEFAULT_CRI_PORT.
void StartupConfig::PrintCommandlineHelp()
{
    std::cout << "Commandline parameters:\n"
              << "  --stop-when-unused\t\tStops the robot control when no CRI client is connected after a couple of "
                 "seconds\n"
              << "  -d --debug\t\t\tEnable debug mode, ignores hardware errors (dangerous, for debug only!)\n"
              << "  -h --help\t\t\tShow this help\n"
              << "  -ir --ignore-referencing\tIgnore referencing state (dangerous, for debug only!)\n"
              << "  -p --project <file>\t\tProject configuration file to load (relative to Data/Projects/)\n"
              << "  -s --simulate\t\t\tEnable simulation mode, no hardware communication\n"
              << "  --velocity <int>\t\tVelocity setting: 0 for 24V, 2 for 48V\n"
              << "  --port <int>\t\tListening port setting for CRI-Server (default: 3920)\n"
              << "  --autodetectport\tUse the next available port, start at the port given by --port\n"
              << "  -v\t\t\t\tVersion\n"
              << "  -w --write\t\t\tCreate a new StartUp.xml configuration from the given commandline parameters\n"
              << std::flush;
}

void StartupConfig::PrintVersion()
{
    std::cout << Version::GetVersionMajorMinorPatch() << '\n' << std::flush;
}

void StartupConfig::PrintConfiguration() const
{
    std::string text = "Startup configuration: project file \"" + m_projectFile + "\", velocity setting " +
                       std::to_string(m_velocitySetting);
    // Any velocity setting other than 0 and 2 is printed as the bare number, without a voltage.
    if (m_velocitySetting == 0)
        text += " (24V)";
    else if (m_velocitySetting == 2)
        text += " (48V)";
    text += ", CRI-port " + std::to_string(m_criPort);
    if (m_simulation)
        text += ", simulation mode";
    if (m_stopWhenUnused)
        text += ", stop when CRI unused";
    if (m_debug)
        text += ", debug mode";
    if (m_ignoreReferencing)
        text += ", ignore referencing";
    Log::addInfo(text);
}

} // namespace Velkor::Configuration
