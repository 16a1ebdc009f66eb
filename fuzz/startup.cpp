// "StartUp.xml" and the command line from untrusted bytes. The input is the
// file, optionally followed by two zero bytes and the arguments (separated by
// zero bytes); the file is read first, then the arguments, as at start-up.
//
// Promises checked: the CRI port and the autodetect flag never come from the
// file; "-h", "--help", "-v" and a write end start-up, nothing else does; the
// settings written (by "-w" or by a later save) read back unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "FuzzSupport.h"
#include "master/StartupConfig.h"

using Velkor::Configuration::StartupConfig;

namespace {

constexpr const char* TARGET = "startup";

std::string Describe(const StartupConfig& config)
{
    return "project \"" + config.m_projectFile + "\" velocity " + std::to_string(config.m_velocitySetting) +
           " simulation " + std::to_string(config.m_simulation) + " stop " + std::to_string(config.m_stopWhenUnused) +
           " debug " + std::to_string(config.m_debug) + " ignore referencing " +
           std::to_string(config.m_ignoreReferencing);
}

// The settings the file carries.
bool SameFileSettings(const StartupConfig& a, const StartupConfig& b)
{
    return a.m_projectFile == b.m_projectFile && a.m_velocitySetting == b.m_velocitySetting &&
           a.m_simulation == b.m_simulation && a.m_stopWhenUnused == b.m_stopWhenUnused && a.m_debug == b.m_debug &&
           a.m_ignoreReferencing == b.m_ignoreReferencing;
}

// The file at path read into fresh settings must give the settings of config.
void CheckReadsBack(StartupConfig config, const std::string& path, const char* how)
{
    StartupConfig read;
    if (!read.ReadFromFile(path))
        VelkorFuzz::Fail(TARGET, std::string(how) + ": the written file does not read");
    config.m_projectFile = VelkorFuzz::AsXmlParsed(config.m_projectFile);
    if (!SameFileSettings(read, config))
        VelkorFuzz::Fail(TARGET, std::string(how) + ": wrote " + Describe(config) + ", read " + Describe(read));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    // "-w" writes into the working directory.
    if (::chdir(VelkorFuzz::Scratch().Path().c_str()) != 0)
        VelkorFuzz::Fail(TARGET, "cannot enter the scratch folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    VelkorFuzz::Scratch().Clear();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find(std::string("\0\0", 2));
    const std::string file = input.substr(0, split);

    std::vector<std::string> arguments{"velkor"};
    if (split != std::string::npos) {
        std::size_t start = split + 2;
        for (;;) {
            const std::size_t end = input.find('\0', start);
            arguments.push_back(input.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }

    const std::string source = (VelkorFuzz::Scratch().Path() / "source.xml").string();
    VelkorFuzz::WriteFile(source, file);
    StartupConfig config;
    const bool fileRead = config.ReadFromFile(source);
    if (config.m_criPort != StartupConfig::DEFAULT_CRI_PORT || config.m_autodetectPort)
        VelkorFuzz::Fail(TARGET, "the file set the CRI port or the autodetect flag");
    if (fileRead) {
        const std::string copy = (VelkorFuzz::Scratch().Path() / "copy.xml").string();
        if (!config.WriteToFile(copy))
            VelkorFuzz::Fail(TARGET, "the settings read could not be written");
        CheckReadsBack(config, copy, "file");
    }

    std::vector<const char*> argv;
    bool ends = false;
    bool writes = false;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    // Options that take a value take the next argument, whatever it says.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "-p" || option == "--project" || option == "--velocity" || option == "--port")
            ++i;
        else
            ends = ends || option == "-h" || option == "--help" || option == "-v";
        writes = writes || option == "-w" || option == "--write";
    }
    argv.push_back(nullptr);
    const bool goesOn = config.ReadFromCommandlineArgs(static_cast<int>(arguments.size()), argv.data());
    if (goesOn == (ends || writes))
        VelkorFuzz::Fail(TARGET, std::string("the command line ") + (goesOn ? "did not end" : "ended") +
                                     " start-up");
    if (writes)
        CheckReadsBack(config, StartupConfig::FILE_NAME, "-w");

    const std::string saved = (VelkorFuzz::Scratch().Path() / "saved.xml").string();
    if (!config.WriteToFile(saved))
        VelkorFuzz::Fail(TARGET, "the settings could not be written");
    CheckReadsBack(config, saved, "save");
    return 0;
}
