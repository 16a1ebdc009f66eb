#pragma once

#include <string>

namespace Velkor::Configuration {

// The boolean rule of "StartUp.xml": a missing text (nullptr) gives
// defaultValue; otherwise "true" or "1" in any letter case give true, every
// other text false.
bool CStringToBoolean(const char* text, bool defaultValue);

// With which project, hardware setting and CRI port the controller runs:
// filled at start from "StartUp.xml" in the working directory, then from the
// command line, whose options override the file. main owns the one object
// for the whole run; it is filled once on the main thread and not changed
// afterwards.
class StartupConfig {
public:
    // Read from and written to the working directory.
    static constexpr const char* FILE_NAME = "StartUp.xml";
    static constexpr const char* DEFAULT_PROJECT_FILE = "Sorvane.prj";
    static constexpr int DEFAULT_CRI_PORT = 3920;
    // "--port" takes a TCP port: another number or text is refused and the
    // port before it kept; "--velocity" takes any whole int (anything else
    // gives 0).
    static constexpr int MIN_PORT = 1;
    static constexpr int MAX_PORT = 65535;

    StartupConfig() = default;
    virtual ~StartupConfig() = default;

    // Reads the file over the current values; a missing element leaves its
    // fields. False (after a WARN or ERROR line) when the file cannot be read
    // or parsed or has no StartUp root; the values are then unchanged. The CRI
    // port and the autodetect flag are never read from the file.
    bool ReadFromFile(const std::string& path);

    // Applies the options (argv[1] on; argv[0] is the program). Unknown
    // options are ignored, letter case counts, an option that expects a value
    // as the last argument changes nothing. True: start-up goes on. False: the
    // help or the version was printed, or "-w" wrote "StartUp.xml" (whatever
    // the write gave); main then ends with 0.
    bool ReadFromCommandlineArgs(int argc, const char* const* argv);

    // Writes the settings (no CRI port, no autodetect flag) as an indented
    // document without XML declaration, through Filesystem::WriteFileAtomic.
    // An existing file that does not parse is moved aside first. True after
    // "Startup configuration written to ..." was logged; false after an ERROR.
    bool WriteToFile(const std::string& path) const;

    // Standard output.
    static void PrintCommandlineHelp();
    static void PrintVersion();
    // One INFO line with the settings (the autodetect flag is not shown).
    void PrintConfiguration() const;

    // ---- the settings ----
    std::string m_projectFile = DEFAULT_PROJECT_FILE; // below "Data/Projects/"
    int m_velocitySetting = 0;                         // 0 for 24 V, 2 for 48 V
    int m_criPort = DEFAULT_CRI_PORT;
    bool m_autodetectPort = false;
    bool m_simulation = false;
    bool m_stopWhenUnused = false;
    bool m_debug = false;
    bool m_ignoreReferencing = false;
};

} // namespace Velkor::Configuration
