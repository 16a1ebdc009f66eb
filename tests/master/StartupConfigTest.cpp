/*
 * Checks the startup settings on their way through the program: read from a StartUp.xml,
 * overridden by command line options, logged as one line and written back to a file. The file
 * tests put a StartUp.xml into a temporary folder, call ReadFromFile or WriteToFile on it and
 * compare the settings, the captured log lines and the written text. The command line tests need
 * no folder and go through Apply, which feeds options to a fresh configuration and captures what
 * is printed. Expected texts are compared literally, so a changed default, log message or help
 * line has to be changed here as well.
 */
#include "master/StartupConfig.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Version.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using Velkor::Configuration::CStringToBoolean;
using Velkor::Configuration::StartupConfig;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

namespace {

class StartupConfigTest : public VelkorTest::TempDirTest {
protected:
    // The file name has to match the one the tests pass to tmp.Write, otherwise the configuration
    // looks for a file that was never written.
    std::string FilePath() const { return (tmp / "StartUp.xml").string(); }

    // Reads a "StartUp.xml" with this content into a fresh configuration.
    StartupConfig ReadText(const std::string& content, bool expectRead = true)
    {
        tmp.Write("StartUp.xml", content);
        StartupConfig config;
        // This expectation does not end the test when it fails, so the configuration is returned
        // after a refused read too. UnreadableFilesChangeNothing relies on that to look at the
        // settings afterwards.
        EXPECT_EQ(config.ReadFromFile(FilePath()), expectRead);
        return config;
    }

    // The configuration line PrintConfiguration logs.
    static std::string ConfigurationLine(const StartupConfig& config)
    {
        // The capture has to exist before the call below, or the line would be logged without
        // being recorded.
        LogCapture capture;
        config.PrintConfiguration();
        const auto lines = capture.Texts(LogLevel::INFO);
        // Any count other than one gives a text such as "<0 lines>". The caller's comparison then
        // fails with a readable count instead of indexing an empty list.
        return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
    }
};

// Applies the options (after a program name) to a fresh configuration;
// result and standard output are returned through the arguments.
StartupConfig Apply(const std::vector<std::string>& options, bool* result = nullptr, std::string* out = nullptr)
{
    // The first entry stands for the program name, which is not an option. The pointers added
    // after it point into the caller's strings, so they are valid only while the options vector
    // lives, which covers the call below.
    std::vector<const char*> argv{"velkor"};
    // The loop variable must stay a reference: c_str() of a copy would dangle as soon as its
    // iteration ends.
    for (const std::string& option : options)
        argv.push_back(option.c_str());
    StartupConfig config;
    VelkorTest::CaptureStdout();
    const bool goesOn = config.ReadFromCommandlineArgs(static_cast<int>(argv.size()), argv.data());
    // Fetching the text also ends the capture, so it happens even when the caller passes no out.
    // GoogleTest allows one stdout capture at a time, and the next Apply starts another.
    const std::string printed = testing::internal::GetCapturedStdout();
    if (result != nullptr)
        *result = goesOn;
    if (out != nullptr)
        *out = printed;
    return config;
}

// Compared as a whole with the printed output, so the tabs, the order of the options and the final
// line end count too.
const std::string HELP_TEXT =
    "Commandline parameters:\n"
    "  --stop-when-unused\t\tStops the robot control when no CRI client is connected after a couple of seconds\n"
    "  -d --debug\t\t\tEnable debug mode, ignores hardware errors (dangerous, for debug only!)\n"
    "  -h --help\t\t\tShow this help\n"
    "  -ir --ignore-referencing\tIgnore referencing state (dangerous, for debug only!)\n"
    "  -p --project <file>\t\tProject configuration file to load (relative to Data/Projects/)\n"
    "  -s --simulate\t\t\tEnable simulation mode, no hardware communication\n"
    "  --velocity <int>\t\tVelocity setting: 0 for 24V, 2 for 48V\n"
    "  --port <int>\t\tListening port setting for CRI-Server (default: 3920)\n"
    "  --autodetectport\tUse the next available port, start at the port given by --port\n"
    "  -v\t\t\t\tVersion\n"
    "  -w --write\t\t\tCreate a new StartUp.xml configuration from the given commandline parameters\n";

} // namespace

TEST(StartupConfigBoolean, TrueOrOneInAnyCaseElseFalseAndTheDefaultOnlyWithoutText)
{
    // Each row with a text has a default opposite to its expected result, so the result cannot
    // come from the default. The rows " true" and "10" show that the whole text must match: blanks
    // are not trimmed and a leading "1" is not enough.
    const struct {
        const char* text;
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"true", false, true}, {"TRUE", false, true}, {"TrUe", false, true}, {"1", false, true},
        {"yes", true, false},  {"false", true, false}, {"0", true, false},   {"", true, false},
        {" true", true, false}, {"10", true, false},   {nullptr, true, true}, {nullptr, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CStringToBoolean(c.text, c.defaultValue), c.expected)
            << (c.text != nullptr ? c.text : "nullptr") << " default " << c.defaultValue;
}

TEST_F(StartupConfigTest, WithoutFileTheDefaultsStayAndTheLineHasNoFlagWords)
{
    // Only a temporary left by a cut-off write is there; it goes.
    tmp.Write("StartUp.xml.tmp.k3L9mQ", "<Startup");
    LogCapture capture;
    StartupConfig config;
    // The read fails because StartUp.xml itself is missing. The temporary is not read in its
    // place, yet the same call removes it.
    EXPECT_FALSE(config.ReadFromFile(FilePath()));
    EXPECT_FALSE(std::filesystem::exists(tmp / "StartUp.xml.tmp.k3L9mQ"));
    EXPECT_EQ(capture.Texts(LogLevel::WARN),
              std::vector<std::string>{"Could not read startup configuration file '" + FilePath() + "'"});
    EXPECT_EQ(config.m_projectFile, "Sorvane.prj");
    EXPECT_EQ(config.m_velocitySetting, 0);
    EXPECT_EQ(config.m_criPort, 3920);
    EXPECT_FALSE(config.m_autodetectPort || config.m_simulation || config.m_stopWhenUnused || config.m_debug ||
                 config.m_ignoreReferencing);
    EXPECT_EQ(ConfigurationLine(config),
              "Startup configuration: project file \"Sorvane.prj\", velocity setting 0 (24V), CRI-port 3920");
}

TEST_F(StartupConfigTest, ConfigurationLineNamesTheVoltageAndEveryFlagButAutodetect)
{
    StartupConfig config;
    config.m_projectFile = "cell.prj";
    config.m_velocitySetting = 2;
    config.m_criPort = 4000;
    // Autodetect is switched on along with the others, so its absence from the expected line below
    // shows that it is left out on purpose and not merely unset.
    config.m_autodetectPort = config.m_simulation = config.m_stopWhenUnused = config.m_debug =
        config.m_ignoreReferencing = true;
    EXPECT_EQ(ConfigurationLine(config), "Startup configuration: project file \"cell.prj\", velocity setting 2 "
                                         "(48V), CRI-port 4000, simulation mode, stop when CRI unused, debug mode, "
                                         "ignore referencing");
    // Only 0 and 2 have a voltage text, "(24V)" and "(48V)"; for 1 the line gives the bare number.
    config.m_velocitySetting = 1;
    config.m_simulation = config.m_stopWhenUnused = config.m_ignoreReferencing = false;
    EXPECT_EQ(ConfigurationLine(config),
              "Startup configuration: project file \"cell.prj\", velocity setting 1, CRI-port 4000, debug mode");
}

TEST_F(StartupConfigTest, FileFillsItsSettingsAndMissingElementsLeaveTheirs)
{
    const StartupConfig full = ReadText(R"(<StartUp>
        <Project File="robots\cell" VelocitySetting="2" Port="5000"/>
        <Simulation Enabled="TRUE" StopWhenUnused="1"/>
        <Debug Enabled="yes" IgnoreReferencing="True"/>
    </StartUp>)");
    EXPECT_EQ(full.m_projectFile, "robots\\cell"); // taken unchanged
    EXPECT_EQ(full.m_velocitySetting, 2);
    EXPECT_EQ(full.m_criPort, 3920); // the port is never read from the file
    EXPECT_TRUE(full.m_simulation);
    EXPECT_TRUE(full.m_stopWhenUnused);
    EXPECT_FALSE(full.m_debug);
    EXPECT_TRUE(full.m_ignoreReferencing);

    // A velocity that is no whole number of the int range is kept, with a line.
    for (const char* text : {"4294967298", "-99999999999", "3.7", "1e3", "0x10", ""}) {
        tmp.Write("StartUp.xml", std::string(R"(<StartUp><Project File="p.prj" VelocitySetting=")") + text +
                                     R"("/></StartUp>)");
        StartupConfig kept;
        // Starting at 2 instead of the default 0 tells a kept value from a reset one. For
        // "4294967298", which is 2^32 + 2, a cut to 32 bits would also give 2, so there the
        // expected WARN line makes the difference.
        kept.m_velocitySetting = 2;
        LogCapture capture;
        EXPECT_TRUE(kept.ReadFromFile(FilePath()));
        EXPECT_EQ(kept.m_velocitySetting, 2) << text;
        EXPECT_EQ(capture.Texts(LogLevel::WARN),
                  std::vector<std::string>{std::string("Startup configuration: VelocitySetting \"") + text +
                                           "\" is no whole number of the int range, keeping 2"});
    }
    // One blank before or after the number is accepted, unlike in CStringToBoolean, where " true"
    // counts as false. ReadText starts from the default 0, so the 2 must come from the file.
    for (const char* text : {" 2", "2 "}) {
        EXPECT_EQ(ReadText(std::string(R"(<StartUp><Project VelocitySetting=")") + text + R"("/></StartUp>)")
                      .m_velocitySetting,
                  2)
            << text;
    }

    // Project without File: empty name; a velocity that is no number is kept;
    // an element without its attributes gives false; a missing one keeps.
    tmp.Write("StartUp.xml", R"(<StartUp><Project VelocitySetting="x"/><Simulation/></StartUp>)");
    StartupConfig partial;
    partial.m_velocitySetting = 2;
    // All three start as true: a false afterwards can only come from the Simulation element that
    // is present without attributes, and the true of m_debug shows that the missing Debug element
    // left it alone.
    partial.m_simulation = partial.m_stopWhenUnused = partial.m_debug = true;
    EXPECT_TRUE(partial.ReadFromFile(FilePath()));
    EXPECT_EQ(partial.m_projectFile, "");
    EXPECT_EQ(partial.m_velocitySetting, 2);
    EXPECT_FALSE(partial.m_simulation);
    EXPECT_FALSE(partial.m_stopWhenUnused);
    EXPECT_TRUE(partial.m_debug);
}

TEST_F(StartupConfigTest, UnreadableFilesChangeNothing)
{
    LogCapture capture;
    // Well-formed XML, but element names are case-sensitive and "Startup" is not "StartUp". This
    // is logged as an ERROR of its own, apart from the WARN for a file that cannot be parsed.
    const StartupConfig noRoot = ReadText(R"(<Startup><Simulation Enabled="true"/></Startup>)", false);
    EXPECT_FALSE(noRoot.m_simulation);
    EXPECT_EQ(capture.Texts(LogLevel::ERROR),
              std::vector<std::string>{"Could not read startup configuration: StartUp node does not exist"});

    // The Simulation tag itself is complete, only the closing tags are missing. The setting still
    // stays false, so nothing is applied from the part before the break, and the WARN is the same
    // as for a missing file.
    const StartupConfig broken = ReadText("<StartUp><Simulation Enabled=\"true\">", false);
    EXPECT_FALSE(broken.m_simulation);
    EXPECT_EQ(capture.Texts(LogLevel::WARN),
              std::vector<std::string>{"Could not read startup configuration file '" + FilePath() + "'"});
}

TEST(StartupConfigCommandLine, OptionsOverrideAndValuesAreTakenAsWritten)
{
    // Starts as false so that the true expected below must have been set by the call.
    bool goesOn = false;
    StartupConfig config = Apply({"-s", "-d", "-ir", "--stop-when-unused", "--autodetectport", "--velocity", "2",
                                  "--port", "4100", "-p", "robots\\cell1"},
                                 &goesOn);
    EXPECT_TRUE(goesOn);
    EXPECT_TRUE(config.m_simulation && config.m_debug && config.m_ignoreReferencing && config.m_stopWhenUnused &&
                config.m_autodetectPort);
    EXPECT_EQ(config.m_velocitySetting, 2);
    EXPECT_EQ(config.m_criPort, 4100);
    // Two changes are made to the value: the backslash becomes a slash and ".prj" is appended. The
    // same kind of name read from the file stays as it is, see "robots\\cell" above.
    EXPECT_EQ(config.m_projectFile, "robots/cell1.prj");
    EXPECT_TRUE(Apply({"--simulate", "--debug", "--ignore-referencing", "--project", "abcde"}).m_simulation);

    const struct {
        std::vector<std::string> options;
        std::string project;
        int port;
    } cases[] = {
        {{"-p", "demo"}, "demo", 3920},            // under five characters: no ".prj"
        {{"-p", "cell1"}, "cell1.prj", 3920},      // five: ".prj" added
        {{"-p", "x.prj"}, "x.prj", 3920},          // kept
        {{"-p", "a\\b.prj"}, "a/b.prj", 3920},     // slashes
        {{"-p"}, "Sorvane.prj", 3920},             // value missing: no effect
        {{"--port"}, "Sorvane.prj", 3920},         // value missing: no effect
        {{"-P", "x", "--PORT", "9"}, "Sorvane.prj", 3920}, // letter case counts: ignored
        {{"unknown", "-x", "--port", "-p"}, "Sorvane.prj", 3920}, // "-p" is --port's value, refused
    };
    for (const auto& c : cases) {
        const StartupConfig result = Apply(c.options, &goesOn);
        // Unknown options and missing values are passed over; none of these cases keeps the
        // program from going on.
        EXPECT_TRUE(goesOn);
        EXPECT_EQ(result.m_projectFile, c.project) << testing::PrintToString(c.options);
        EXPECT_EQ(result.m_criPort, c.port) << testing::PrintToString(c.options);
    }
    EXPECT_EQ(Apply({"--velocity", "no"}).m_velocitySetting, 0);

    // Only the program name: nothing to do.
    StartupConfig untouched;
    const char* programOnly[] = {"velkor"};
    EXPECT_TRUE(untouched.ReadFromCommandlineArgs(1, programOnly));
}

// "--port" takes a whole number from 1 to 65535 and refuses anything else
// with a line, keeping the port before it; "--velocity" takes a whole int and
// reads anything else as 0.
TEST(StartupConfigCommandLine, PortAndVelocityAreWholeNumbers)
{
    // 0 can mark a refused port because it is no valid port itself. The two options differ in
    // range: "65536" is refused as a port but taken as a velocity.
    const struct {
        std::string text;
        int port;     // 0: refused
        int velocity; // what "--velocity" makes of the same text
    } cases[] = {
        {" 7", 7, 7},          {"7 ", 7, 7},        {"65535", 65535, 65535}, {"1", 1, 1},
        {"0", 0, 0},           {"65536", 0, 65536}, {"99999", 0, 99999},     {"-1", 0, -1},
        {"4294967298", 0, 0},  {"-99999999999", 0, 0}, {"3.7", 0, 0},        {"1e3", 0, 0},
        {"0x10", 0, 0},        {"", 0, 0},          {"abc", 0, 0},           {"12x", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        LogCapture capture;
        // Options apply in order, so the first "--port" sets 4100 before the tested text arrives.
        // A refusal must leave that 4100 and not fall back to the default 3920.
        EXPECT_EQ(Apply({"--port", "4100", "--port", c.text}).m_criPort, c.port != 0 ? c.port : 4100);
        // Read before the "--velocity" run below, so the list holds the lines of the port run
        // alone.
        const auto errors = capture.Texts(LogLevel::ERROR);
        if (c.port == 0) {
            EXPECT_EQ(errors, std::vector<std::string>{"Command line: --port \"" + c.text +
                                                       "\" is no port number from 1 to 65535, keeping CRI-port 4100"});
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // The velocity is 2 before the tested text, so an expected 0 shows that unusable text
        // overwrites it. In the file the same text would keep the earlier value.
        EXPECT_EQ(Apply({"--velocity", "2", "--velocity", c.text}).m_velocitySetting, c.velocity);
    }
}

TEST(StartupConfigCommandLine, HelpOnceVersionEachTimeAndThenStop)
{
    const std::string version = Velkor::Version::GetVersionMajorMinorPatch() + "\n";
    // Order matters: "-h" after "-v" adds no help, while "-v" after "-h" still prints the version.
    // The last case shows that parsing continues behind "-v", since the second one prints again.
    const struct {
        std::vector<std::string> options;
        std::string printed;
    } cases[] = {
        {{"-h"}, HELP_TEXT},
        {{"--help", "-h"}, HELP_TEXT},
        {{"-v", "-h"}, version},
        {{"-h", "-v"}, HELP_TEXT + version},
        {{"-v", "-s", "-v"}, version + version},
    };
    for (const auto& c : cases) {
        // Starts as true, so the false expected below must come from the call.
        bool goesOn = true;
        std::string out;
        Apply(c.options, &goesOn, &out);
        EXPECT_FALSE(goesOn) << testing::PrintToString(c.options);
        EXPECT_EQ(out, c.printed) << testing::PrintToString(c.options);
    }
}

TEST_F(StartupConfigTest, WrittenFileHoldsTheSettingsWithoutPortAndReadsBack)
{
    StartupConfig config;
    config.m_projectFile = "robots/cell1.prj";
    // One flag of each element is true and the other false, so swapped attributes or elements
    // would show in the written text.
    config.m_simulation = true;
    config.m_ignoreReferencing = true;
    // Port and autodetect have no place in the file. They are set away from their defaults here so
    // that the read-back at the end, with 3920 and false, proves they were not stored.
    config.m_criPort = 4100;
    config.m_autodetectPort = true;
    LogCapture capture;
    ASSERT_TRUE(config.WriteToFile(FilePath()));
    EXPECT_EQ(capture.Texts(LogLevel::INFO),
              (std::vector<std::string>{"Writing startup configuration",
                                        "Startup configuration written to \"" + FilePath() + "\""}));
    // The exact layout is part of the check: four blanks of indentation, the order of the
    // attributes and the line end after the last tag.
    EXPECT_EQ(VelkorTest::TempDir::Read(FilePath()),
              "<StartUp>\n"
              "    <Project File=\"robots/cell1.prj\" VelocitySetting=\"0\"/>\n"
              "    <Simulation Enabled=\"true\" StopWhenUnused=\"false\"/>\n"
              "    <Debug Enabled=\"false\" IgnoreReferencing=\"true\"/>\n"
              "</StartUp>\n");

    StartupConfig readBack;
    ASSERT_TRUE(readBack.ReadFromFile(FilePath()));
    EXPECT_EQ(readBack.m_projectFile, config.m_projectFile);
    EXPECT_TRUE(readBack.m_simulation && readBack.m_ignoreReferencing);
    EXPECT_FALSE(readBack.m_stopWhenUnused || readBack.m_debug || readBack.m_autodetectPort);
    EXPECT_EQ(readBack.m_criPort, 3920);
}

TEST_F(StartupConfigTest, BrokenFileIsKeptAsideAndAFailedWriteIsNoSuccess)
{
    tmp.Write("StartUp.xml", "<StartUp><Project");
    StartupConfig config;
    // Unparsable content does not stop a write: the old text moves to a file with ".bad" appended,
    // and the new file gets the current settings, here the defaults.
    ASSERT_TRUE(config.WriteToFile(FilePath()));
    EXPECT_EQ(VelkorTest::TempDir::Read(FilePath() + ".bad"), "<StartUp><Project");
    EXPECT_NE(VelkorTest::TempDir::Read(FilePath()).find("<Project File=\"Sorvane.prj\""), std::string::npos);

    // Created only after the successful write above, so that the INFO lines of that write cannot
    // be mixed up with those of the failing one.
    LogCapture capture;
    const std::string missingFolder = (tmp / "missing" / "StartUp.xml").string();
    EXPECT_FALSE(config.WriteToFile(missingFolder));
    // The entries are taken once and both the ERROR and the INFO check work on this same list.
    const auto entries = capture.Take();
    const auto errors = LogCapture::Texts(entries, LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests only the start of the text, so a result of 0 means "begins
    // with". Whatever the message adds after "for writing" is left open.
    EXPECT_EQ(errors[0].rfind("Could not open startup file \"" + missingFolder + "\" for writing", 0), 0u);
    EXPECT_EQ(LogCapture::Count(entries, LogLevel::INFO, "Startup configuration written to \"" + missingFolder + "\""),
              0);
    EXPECT_FALSE(std::filesystem::exists(missingFolder));
}
