// The robot master's sections of the robot configuration file: reading with
// its faults, writing back, and a writer killed at random moments.
#include <chrono>
#include <csignal>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TestSeed.h"
#include "support/WaitUntil.h"
#include "MasterTestSupport.h"

namespace {

using namespace VelkorTest;
using Velkor::RobotMaster;
using Velkor::StateSingleton;
using Velkor::operationMode;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
using Sections = std::map<std::string, std::string>;

// Tests go through one of the Read overloads, which put the text on disk and hand that file to the
// master under test. The file's location stays in path, so a test can look for it in log lines,
// and the writing tests derived from this class can open the same file again.
class RobotConfigFileTest : public MasterTest {
protected:
    // Reads a file of the given text with a fresh master's ReadConfigFile.
    int Read(RobotMaster& master, const std::string& text)
    {
        // path is set before the read because the fault lines and m_robotConfigFile are later
        // compared with exactly this string.
        path = RobotFilePath(WriteRobotFile("Robot", text)).string();
        return master.ReadConfigFile(path);
    }
    // Sections come as element name and attribute text, for example "Brake" with Active="true".
    // RobotIniText turns them into the file text; omit names the elements to be left out.
    int Read(RobotMaster& master, const std::map<std::string, std::string>& attributes,
             const std::set<std::string>& omit = {})
    {
        return Read(master, RobotIniText(attributes, omit));
    }
    // The six-axis robot with the given sections added.
    static std::map<std::string, std::string> With(const std::map<std::string, std::string>& sections)
    {
        // A given section replaces the robot's own one of the same name as a whole, since the
        // assignment overwrites the text. A test that passes BusConfiguration must therefore give
        // Protocol and CycleTimeMS itself, or the read stops with fault 6 or 7.
        auto attributes = RobotAttributes("ArticulatedArm6Axis");
        for (const auto& [name, text] : sections)
            attributes[name] = text;
        return attributes;
    }

    // Absolute location of the file last written, or of the missing one in the fault test.
    std::string path;
};

// The results 2 to 9 follow the order in which the read meets its conditions, and the reason's
// number is the result plus 29: a missing file gives 2 and "31", a missing Type gives 9 and "38".
// A case must be complete up to the point it tests, or an earlier fault would answer first.
TEST_F(RobotConfigFileTest, FaultsLogStoreTheirReasonAndReturnTheirNumber)
{
    // One faulty file with what the read must return, log at FATAL and store as the reason for the
    // failure.
    struct Case {
        std::string label;
        std::string text; // empty: no file at all
        int result;
        std::string line;
        std::string reason;
    };
    // The table is built before any file is written, so the real path is not known yet; the loop
    // puts it in.
    const std::string fileLine = "<path>"; // stands for the file's path in the lines
    // An absent CycleTimeMS and a CycleTimeMS of 0 share fault 7 and its line. The "no Type" case
    // gives nothing but a BusConfiguration and still expects 9, not 8, so RobotIniText must add a
    // Kinematic element without a Type by itself; "no Kinematic" has to name that element in omit
    // to get rid of it.
    const std::vector<Case> cases = {
        {"missing file", "", 2, "RobotMaster: could not find robot ini file: <path>", "31 Robot Ini file not found"},
        {"not XML", "<Robot><BusConfiguration>", 3, "RobotMaster: could not read robot ini file XML code correctly: <path>",
         "32 Robot Ini file not valid"},
        {"no Robot", "<?xml version=\"1.0\"?>\n<Roboter/>\n", 4, "RobotMaster: line Robot not found in robot ini file!",
         "33 Robot Ini file not complete"},
        {"no BusConfiguration", RobotIniText(Sections{{"Kinematic", "Type=\"Delta\""}}, {"BusConfiguration"}), 5,
         "RobotMaster: line BusConfiguration not found in robot ini file!", "34 Robot Ini file not complete"},
        {"no Protocol", RobotIniText(Sections{{"BusConfiguration", "CycleTimeMS=\"10\""}}), 6,
         "RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!",
         "35 Robot Ini file not complete"},
        {"no CycleTimeMS", RobotIniText(Sections{{"BusConfiguration", "Protocol=\"CANopen\""}}), 7,
         "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
         "36 Robot Ini file not complete"},
        {"CycleTimeMS 0", RobotIniText(Sections{{"BusConfiguration", "Protocol=\"CANopen\" CycleTimeMS=\"0\""}}), 7,
         "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
         "36 Robot Ini file not complete"},
        {"no Kinematic", RobotIniText(RobotAttributes("Delta"), {"Kinematic"}), 8,
         "RobotMaster: line Kinematic not found in robot ini file!", "37 Robot Ini file not complete"},
        {"no Type", RobotIniText(Sections{{"BusConfiguration", "Protocol=\"CANopen\" CycleTimeMS=\"4\""}}), 9,
         "RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
         "38 Robot Ini file not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The failure reason and the operation mode live in the singleton, not in the master.
        // Without the reset a case could pass on the fault left by the one before it.
        StateSingleton::m_Instance.ResetForTest();
        // Set after the reset so that the reset cannot undo it.
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        // Removes whatever robot file stood there before, which the "missing file" case depends
        // on. remove_all is no error when the directory does not exist.
        std::filesystem::remove_all(tmp / "Data");
        RobotMaster master(0, true);
        LogCapture log;
        int result = 0;
        if (c.text.empty()) {
            // Built by hand, because writing through Read would create the very file that has to
            // be missing.
            path = (tmp / "Data/Robots/Robot/Robot.xml").string();
            result = master.ReadConfigFile(path);
        } else {
            result = Read(master, c.text);
        }
        EXPECT_EQ(result, c.result);
        // The case is const, so the path goes into a copy. Lines without the placeholder stay as
        // they are, since find then returns npos.
        std::string line = c.line;
        if (const auto at = line.find(fileLine); at != std::string::npos)
            line.replace(at, fileLine.size(), path);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), FATAL, line)) << line;
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reason);
        EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::SeriousFail);
        // The path is remembered even when the read fails, including for a file that does not
        // exist.
        EXPECT_EQ(master.m_robotConfigFile, path);
    }
}

// The read stores a setting as soon as it has it and does not roll back on a later fault. Each
// block uses a new master, so a value cannot come from the block before.
TEST_F(RobotConfigFileTest, SettingsReadBeforeAFaultKeepTheirValues)
{
    {
        RobotMaster master(0, true);
        // The protocol is taken before the cycle time is judged, so it is kept although the 0 ends
        // the read with 7.
        EXPECT_EQ(Read(master, {{"BusConfiguration", "Protocol=\"CANopen_CSP\" CycleTimeMS=\"0\""}}), 7);
        EXPECT_EQ(master.m_protocolType, "CANopen_CSP");
    }
    {
        RobotMaster master(0, true);
        // Even without a Protocol attribute the read changes the member: it puts in its own
        // fallback before it reports fault 6.
        EXPECT_EQ(Read(master, {{"BusConfiguration", "CycleTimeMS=\"10\""}}), 6);
        EXPECT_EQ(master.m_protocolType, "KelmCANV2"); // the member's own default is "KelmCAN"
    }
    {
        RobotMaster master(0, true);
        EXPECT_EQ(Read(master, RobotAttributes("Delta", "KelmCANV3", 8), {"Kinematic"}), 8);
        EXPECT_EQ(master.m_protocolType, "KelmCANV3");
        EXPECT_EQ(master.m_cycleTimeMS, 8);
        // The timer counts in nanoseconds, so 8 ms become 8'000'000. The period is already set
        // when the missing Kinematic stops the read.
        EXPECT_EQ(master.m_timer->m_Period.load(), 8'000'000);
    }
}

// The values differ from the defaults checked in the other tests, such as a look-ahead of 5
// against 3 and a slicing of 20 against 50, so a setting that was not taken over shows up.
TEST_F(RobotConfigFileTest, ACompleteFileSetsTheMastersSettings)
{
    RobotMaster master(0, true);
    LogCapture log;
    // The true and false texts are written in mixed case on purpose, since the read has to accept
    // them all. It must return 0 before the settings below mean anything.
    ASSERT_EQ(Read(master, With({{"BusConfiguration", "Protocol=\"KelmCANV2\" CycleTimeMS=\"4\" TimingMode=\"1\""},
                                 {"Brake", "Active=\"true\" DOutChannel=\"3\" DelayMS=\"250\""},
                                 {"EStopMonitoring", "DInChannel=\"63\""},
                                 {"Velkor", "DebugMode=\"TRUE\" DisplayPort=\"/dev/serial0\" JogBias=\"7\" "
                                            "FunctionButtonRefAll=\"settozero\" IgnoreConsistencyCheck=\"true\""},
                                 {"PathGeneration", "Optimize=\"false\" SlicingMS=\"20\" LookAhead=\"5\" "
                                                    "GeneratorType=\"02Linear\" SmoothDistCart=\"12.5\" "
                                                    "SmoothDistJoint=\"3\""},
                                 {"Velocities", "JogCart=\"150\" JogOri=\"40\" JogJoint=\"0.5\""},
                                 {"AccelerationJog", "Active=\"true\" AccelJogJointDegPerSec2=\"45\" "
                                                     "FastDecelJogJointDegPerSec2=\"180\" AccelJogCartMMPerSec2=\"400\" "
                                                     "FastDecelJogCartMMPerSec2=\"1200\" AccelJogCartDegPerSec2=\"30\" "
                                                     "FastDecelJogCartDegPerSec2=\"120\" AJJA2=\"10\" DJJE0=\"99\""},
                                 {"ZeroTorque", "A1=\"false\""}})),
              0);
    const auto entries = log.Take();
    EXPECT_EQ(master.m_cycleTimeMS, 4);
    EXPECT_EQ(master.m_timer->m_Period.load(), 4'000'000);
    // The explicit TimingMode wins over the mode 2 that "KelmCANV2" would give without the
    // attribute.
    EXPECT_EQ(master.m_timingMode, 1);
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: Timing mode: Mode 1"));
    EXPECT_EQ(master.m_kinematicType, "ArticulatedArm6Axis");
    // The members and the file count channels from 0, the log lines from 1: DOutChannel 3 is
    // logged as DOut 4 and DInChannel 63 as DIn 64.
    EXPECT_EQ(master.m_brakeDOut.load(), 3);
    EXPECT_EQ(master.m_brakeDelayMS.load(), 250);
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: Brake activated on DOut 4 with delay 250 ms"));
    // 63 is the highest input accepted; the edge cases below show that 64 leaves the monitoring
    // off.
    EXPECT_EQ(master.m_eStopDIn.load(), 63);
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: EStop monitoring enabled, using DIn 64"));
    EXPECT_TRUE(master.m_debugMode.load());
    EXPECT_EQ(master.m_displayPort, "/dev/serial0");
    EXPECT_EQ(master.m_jogBias, 7);
    EXPECT_EQ(master.m_functionButtonRefAll, "settozero");
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: FunctionButtonRefAll set to: settozero"));
    EXPECT_TRUE(master.m_ignoreConsistencyCheck);
    // The flag must also reach the interpolator's own copy, not just the master's member.
    EXPECT_TRUE(master.m_ipo.flagIgnoreConsistencyCheck.load());
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "RobotMaster: flagIgnoreConsistencyCheck set to true"));
    // The path settings Optimize and SlicingMS land in the singleton, while the rest of
    // PathGeneration goes into the master.
    EXPECT_FALSE(StateSingleton::m_Instance.m_PathOptimize.load());
    EXPECT_EQ(StateSingleton::m_Instance.m_PathSlicingMS.load(), 20);
    EXPECT_EQ(master.m_lookAhead, 5);
    // "02Linear" selects type 1. The comparison is case-sensitive, and another spelling falls back
    // to 0.
    EXPECT_EQ(master.m_pathGeneratorType, 1);
    EXPECT_FLOAT_EQ(master.m_smoothDistCart, 12.5f);
    EXPECT_FLOAT_EQ(master.m_smoothDistJoint, 3.0f);
    // The file has one Cartesian and one orientation velocity; each is spread over its three axes.
    EXPECT_EQ(master.m_jogVelocityCart, (std::array<float, 3>{150, 150, 150}));
    EXPECT_EQ(master.m_jogVelocityOri, (std::array<float, 3>{40, 40, 40}));
    EXPECT_FLOAT_EQ(master.m_jogVelocityJoint, 0.5f);
    EXPECT_TRUE(LogCapture::Contains(entries, INFO,
                                     "RobotMaster: JogVelocities: JogCart=150.00, JogOri=40.00, JogJoint=0.50"));
    EXPECT_TRUE(master.m_jogAccelActive);
    // AccelJogJointDegPerSec2 first fills all nine joints with 45, then AJJA2 overrides one of
    // them. The digit counts from 0, so A2 is index 2, the third joint.
    EXPECT_EQ(master.m_jogAccelPerJoint, (std::array<float, 9>{45, 45, 10, 45, 45, 45, 45, 45, 45}));
    // The same for the fast deceleration: 180 everywhere, then DJJE0 sets 99. The E joints follow
    // the six A joints, so E0 is index 6.
    EXPECT_EQ(master.m_jogFastDecelPerJoint, (std::array<float, 9>{180, 180, 180, 180, 180, 180, 99, 180, 180}));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO,
                                     "RobotMaster: JogAccelerations/FastDecay: Active=1 Joint=45.00/180.00 [deg/s2], "
                                     "Cart=400.00/1200.00 [mm/s2], CartOri=30.00/120.00 [deg/s2]"));
    // With all sections present and their values valid there is nothing to complain about, so any
    // ERROR or WARN line would be a false one. The warnings are printed on failure to show which
    // it was.
    EXPECT_TRUE(LogCapture::Texts(entries, ERROR).empty());
    EXPECT_TRUE(LogCapture::Texts(entries, WARN).empty()) << ::testing::PrintToString(LogCapture::Texts(entries, WARN));
}

// Two kinds of gap are tested: elements that are absent altogether, and elements that are there
// but have no attributes. Both must read with 0, because these sections are optional, unlike
// BusConfiguration and Kinematic.
TEST_F(RobotConfigFileTest, MissingSectionsKeepTheDefaultsWithTheirLines)
{
    RobotMaster master(0, true);
    LogCapture log;
    ASSERT_EQ(Read(master, With({})), 0);
    const auto entries = log.Take();
    // EStopMonitoring is absent too but has no entry in this list; its effect is checked below
    // through the input number.
    for (const char* line : {"RobotMaster: line \"Brake\" not found in robot ini file!",
                             "RobotMaster: line \"Velkor\" not found in robot ini file!",
                             "RobotMaster: line \"PathGeneration\" not found in robot ini file!",
                             "RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.",
                             "RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.",
                             "RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode."})
        EXPECT_TRUE(LogCapture::Contains(entries, WARN, line)) << line;
    // Channel 0 is a real output, so "no brake" needs a value outside the range, -1. The
    // emergency-stop input uses the same mark.
    EXPECT_EQ(master.m_brakeDOut.load(), -1);
    EXPECT_EQ(master.m_eStopDIn.load(), -1);
    // These two come from the singleton, so they show the state of the whole program and not of
    // this master alone.
    EXPECT_TRUE(StateSingleton::m_Instance.m_PathOptimize.load());
    EXPECT_EQ(StateSingleton::m_Instance.m_PathSlicingMS.load(), 50);
    EXPECT_EQ(master.m_jogVelocityCart, (std::array<float, 3>{200, 200, 200}));
    EXPECT_EQ(master.m_jogVelocityOri, (std::array<float, 3>{45, 45, 45}));
    EXPECT_EQ(master.m_timingMode, 2); // decided from "KelmCANV2"
    EXPECT_FALSE(master.m_preciseTiming);

    // An element without its attributes: every one has its WARN line (and
    // FunctionButtonRefAll its two blanks before "not").
    RobotMaster bare(0, true);
    // A second master is used, so the defaults checked at the end cannot have been set by the
    // first read.
    ASSERT_EQ(Read(bare, With({{"Velkor", ""}, {"PathGeneration", ""}, {"Velocities", ""}, {"AccelerationJog", ""}})),
              0);
    const auto warnings = log.Texts(WARN);
    // Samples from all four elements, not the full set of lines. The wordings differ in
    // punctuation and in the preset they name, so they are compared as whole texts.
    for (const std::string& line :
         {std::string("RobotMaster: attribute \"DebugMode\" not found in line \"Velkor\" of robot ini file!"),
          std::string("RobotMaster: attribute \"DisplayPort\" not found in line \"Velkor\" of robot ini file!"),
          std::string("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, alignmotors)  not found "
                      "in line \"Velkor\" of robot ini file. Preset: refall."),
          std::string("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not found in line \"Velkor\" "
                      "of robot ini file! Preset: false"),
          std::string("RobotMaster: attribute \"Optimize\" not found in line \"PathGeneration\" of robot ini file!"),
          std::string("RobotMaster: attribute \"SmoothDistJoint\" not found in line \"PathGeneration\" of robot ini "
                      "file!"),
          std::string("RobotMaster: attribute \"JogCart\" not found in line \"Velocities\" of robot ini file!"),
          std::string("RobotMaster: attribute \"FastDecelJogCartDegPerSec2\" not found in line \"AccelerationJog\" "
                      "of robot ini file!"),
          std::string("RobotMaster: attribute \"Active\" not found in line \"AccelerationJog\" of robot ini file!")})
        EXPECT_TRUE(Contains(warnings, line)) << line;
    EXPECT_EQ(bare.m_lookAhead, 3);
    EXPECT_EQ(bare.m_displayPort, "/dev/ttyO1");
    EXPECT_EQ(bare.m_functionButtonRefAll, "refall");
    // The bias is optional: empty means the file gave none, which is different from a bias of 0, a
    // valid setting.
    EXPECT_FALSE(bare.m_jogBias.has_value());
}

// The cycle time is a whole number of milliseconds from 1 to 1000: any other
// text is the missing-attribute fault, never a cut or wrapped period.
TEST_F(RobotConfigFileTest, CycleTimeIsAWholeNumberFromOneToOneThousand)
{
    // Blanks around the number are accepted. The refused texts are those a careless conversion
    // would let through: 4294967298 is 2^32 + 2 and would wrap to 2 in 32 bits, while "3.7" and
    // "1e3" would be cut to 3 and 1 at the first character that is no digit.
    const struct {
        std::string text;
        int cycleTime; // 0: fault 7
    } cases[] = {
        {" 7", 7},      {"7 ", 7},       {"1000", 1000},   {"1", 1},    {"1001", 0}, {"20000", 0},
        {"4294967298", 0}, {"-99999999999", 0}, {"99999999999", 0}, {"3.7", 0}, {"1e3", 0}, {"0x10", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("CycleTimeMS=\"" + c.text + "\"");
        // The reason is checked for each text, so one left by the previous round must not remain.
        StateSingleton::m_Instance.ResetForTest();
        RobotMaster master(0, true);
        LogCapture log;
        const int result =
            Read(master, With({{"BusConfiguration", "Protocol=\"CANopen\" CycleTimeMS=\"" + c.text + "\""}}));
        const auto entries = log.Take();
        if (c.cycleTime == 0) {
            EXPECT_EQ(result, 7);
            EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), "36 Robot Ini file not complete");
            // A refused text changes neither the member nor the timer; both keep the starting
            // cycle of 200 ms, which is 200'000'000 ns.
            EXPECT_EQ(master.m_cycleTimeMS, 200);
            EXPECT_EQ(master.m_timer->m_Period.load(), 200'000'000);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(master.m_cycleTimeMS, c.cycleTime);
            // The member and the timer have to agree: 7 ms is a period of 7'000'000, and the
            // longest cycle, 1000 ms, is 1'000'000'000.
            EXPECT_EQ(master.m_timer->m_Period.load(), std::int64_t{c.cycleTime} * 1'000'000);
        }
    }
    // 1001 is the first value above the range. Besides fault 7 it gets an ERROR line with the
    // number and the limit, so the user is not just told that an attribute is missing.
    RobotMaster master(0, true);
    LogCapture log;
    EXPECT_EQ(Read(master, With({{"BusConfiguration", "Protocol=\"CANopen\" CycleTimeMS=\"1001\""}})), 7);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "RobotMaster: CycleTimeMS 1001 lies above the longest cycle of 1000 ms"));
}

// The brake output is a whole number from 0 to 63; anything else leaves the
// brake off with an ERROR naming the attribute. The delay keeps its default
// when it is no whole number.
TEST_F(RobotConfigFileTest, BrakeChannelAndDelayAreWholeNumbersInRange)
{
    // A text that is no whole number, or does not fit an int, is reported with the same line as an
    // absent attribute.
    const std::string missing =
        "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" not found in line \"Brake\" of robot ini file!";
    // Two kinds of refusal are kept apart: 64 and 999999 are proper ints outside the range and are
    // named in the line, while 4294967298 does not fit an int and counts as missing. Wrapped to 32
    // bits it would be 2 and would switch a wrong output.
    const struct {
        std::string channel;
        int brakeDOut;
        std::string line; // at ERROR; empty: none
    } cases[] = {
        {" 63 ", 63, ""},
        {"0", 0, ""},
        {"64", -1,
         "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" 64 in line \"Brake\" of robot ini file lies "
         "outside 0 to 63"},
        {"999999", -1,
         "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" 999999 in line \"Brake\" of robot ini file "
         "lies outside 0 to 63"},
        {"4294967298", -1, missing},
        {"3.7", -1, missing},
        {"0x10", -1, missing},
        {"", -1, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("DOutChannel=\"" + c.channel + "\"");
        RobotMaster master(0, true);
        LogCapture log;
        // The delay text is the same in all cases and does not fit an int, so its default of 500
        // ms is tested together with each channel. A bad delay must not keep the brake from being
        // activated.
        ASSERT_EQ(Read(master, With({{"Brake", "Active=\"true\" DelayMS=\"-99999999999\" DOutChannel=\"" +
                                                   c.channel + "\""}})),
                  0);
        const auto entries = log.Take();
        EXPECT_EQ(master.m_brakeDOut.load(), c.brakeDOut);
        EXPECT_EQ(master.m_brakeDelayMS.load(), 500);
        if (!c.line.empty()) {
            EXPECT_TRUE(LogCapture::Contains(entries, ERROR, c.line));
        }
        // The activation line has to appear exactly when the channel was accepted. It counts from
        // 1, so channel 63 is looked for as "DOut 64".
        EXPECT_EQ(LogCapture::Contains(entries, INFO, "RobotMaster: Brake activated on DOut " +
                                                          std::to_string(c.brakeDOut + 1) + " with delay 500 ms"),
                  c.brakeDOut >= 0);
    }
}

// Small variations of single sections, all of which must still read with 0: a bad value in an
// optional section leads to a default or a log line, not to a fault.
TEST_F(RobotConfigFileTest, SectionEdgeCases)
{
    // The check is a function because the cases look at quite different members and lines; it gets
    // the master after the read and the entries logged meanwhile.
    struct Case {
        std::string label;
        std::map<std::string, std::string> sections;
        std::function<void(RobotMaster&, const std::vector<LogCapture::Entry>&)> check;
    };
    // Makes the check for a bias that is refused: it stays empty and the WARN line names the
    // value. The inner lambda copies value, since it is called long after this parameter is gone.
    // The smallest int is among the cases because it has no positive counterpart in an int, so a
    // range test by absolute value would overflow.
    const auto refusedJogBias = [](const std::string& value) {
        return [value](RobotMaster& m, const std::vector<LogCapture::Entry>& log) {
            EXPECT_FALSE(m.m_jogBias.has_value());
            EXPECT_TRUE(LogCapture::Contains(
                log, WARN, "RobotMaster: JogBias " + value + " is outside 0 to 128, the display keeps its dead zone"));
        };
    };
    const std::vector<Case> cases = {
        {"brake without DOutChannel", {{"Brake", "Active=\"True\" DelayMS=\"250\""}},
         [](RobotMaster& m, const auto& log) {
             // Active alone is not enough: without a channel there is no output to switch, so the
             // brake stays off and the valid delay does not matter.
             EXPECT_EQ(m.m_brakeDOut.load(), -1);
             EXPECT_TRUE(LogCapture::Contains(log, ERROR,
                                              "RobotMaster: Brake NOT activated! Attribute \"DOutChannel\" not found "
                                              "in line \"Brake\" of robot ini file!"));
         }},
        {"brake without Active", {{"Brake", "DOutChannel=\"3\""}},
         [](RobotMaster& m, const auto& log) {
             // The other way round, a channel without Active does not switch the brake on either.
             // The missing attribute is an ERROR, and an INFO line then states the result.
             EXPECT_EQ(m.m_brakeDOut.load(), -1);
             EXPECT_TRUE(LogCapture::Contains(
                 log, ERROR, "RobotMaster: attribute \"Active\" not found in line \"Brake\" of robot ini file!"));
             EXPECT_TRUE(LogCapture::Contains(log, INFO, "RobotMaster: Brake NOT activated."));
         }},
        {"emergency-stop input 64", {{"EStopMonitoring", "DInChannel=\"64\""}},
         [](RobotMaster& m, const auto&) { EXPECT_EQ(m.m_eStopDIn.load(), -1); }},
        {"Tamrix", {{"Tamrix", "DebugMode=\"1\""}}, [](RobotMaster& m, const auto&) { EXPECT_TRUE(m.m_debugMode); }},
        {"Velkor before Tamrix", {{"Velkor", "DebugMode=\"false\""}, {"Tamrix", "DebugMode=\"true\""}},
         [](RobotMaster& m, const auto&) { EXPECT_FALSE(m.m_debugMode); }},
        {"precise timing TRUE", {{"BusConfiguration", "Protocol=\"KelmCANV2\" CycleTimeMS=\"4\" PreciseTiming=\"TRUE\""}},
         [](RobotMaster& m, const auto& log) {
             // "TRUE" and "1" turn precise timing on, while "yes", two cases below, does not count
             // as true and leaves it off without a fault.
             EXPECT_TRUE(m.m_preciseTiming);
             EXPECT_TRUE(LogCapture::Contains(
                 log, INFO, "RobotMaster: Using precise timing. Warning, this can cause heavy CPU load."));
         }},
        {"precise timing 1", {{"BusConfiguration", "Protocol=\"KelmCANV2\" CycleTimeMS=\"4\" PreciseTiming=\"1\""}},
         [](RobotMaster& m, const auto&) { EXPECT_TRUE(m.m_preciseTiming); }},
        {"precise timing yes", {{"BusConfiguration", "Protocol=\"KelmCANV2\" CycleTimeMS=\"4\" PreciseTiming=\"yes\""}},
         [](RobotMaster& m, const auto&) { EXPECT_FALSE(m.m_preciseTiming); }},
        {"timing mode 3 counts as 0", {{"BusConfiguration", "Protocol=\"CANopen_CSP\" CycleTimeMS=\"4\" TimingMode=\"3\""}},
         [](RobotMaster& m, const auto&) { EXPECT_EQ(m.m_timingMode, 1); }},
        {"generator type in another case", {{"PathGeneration", "GeneratorType=\"02linear\""}},
         [](RobotMaster& m, const auto&) { EXPECT_EQ(m.m_pathGeneratorType, 0); }},
        {"zero torque", {{"ZeroTorque", "A1=\"TrUe\" A2=\"1\" A3=\"true\" A12=\"TRUE\""}},
         [](RobotMaster& m, const auto& log) {
             // Sixteen flags, of which A1, A3 and A12 are set, at the indexes 0, 2 and 11. A2="1"
             // stays off: unlike DebugMode and PreciseTiming, this section takes the word "true"
             // in any case but not the digit.
             std::vector<bool> expected(16, false);
             expected[0] = expected[2] = expected[11] = true;
             EXPECT_EQ(m.m_zeroTorqueAllowed, expected);
             // The line lists the first nine joints, so A12 is allowed without showing up in it.
             EXPECT_TRUE(LogCapture::Contains(log, INFO,
                                              "RobotMaster: Zero Torque mode enabled for joints: 1 0 1 0 0 0 0 0 0"));
         }},
        {"zero torque for no joint", {{"ZeroTorque", "A1=\"1\""}},
         [](RobotMaster& m, const auto& log) {
             // The element exists, but its "1" enables nothing. This has its own INFO line,
             // different from the WARN line for an absent element.
             EXPECT_EQ(m.m_zeroTorqueAllowed, std::vector<bool>(16, false));
             EXPECT_TRUE(LogCapture::Contains(log, INFO, "RobotMaster: Zero Torque not enabled for any joint"));
         }},
        {"non-finite float settings count as missing",
         {{"Velocities", "JogCart=\"nan\" JogOri=\"inf\" JogJoint=\"0.5\""},
          {"AccelerationJog", "AccelJogJointDegPerSec2=\"-inf\" Active=\"false\""}},
         [](RobotMaster& m, const auto& log) {
             // "nan" and "inf" are valid text for a float conversion, so they have to be sorted
             // out afterwards. They are treated like an absent attribute: the default stays and
             // the usual "not found" line appears.
             EXPECT_EQ(m.m_jogVelocityCart, (std::array<float, 3>{200, 200, 200}));
             EXPECT_EQ(m.m_jogVelocityOri, (std::array<float, 3>{45, 45, 45}));
             // An infinite acceleration is refused in the same way, even though the section is
             // switched off by Active="false"; its values are read all the same.
             EXPECT_FLOAT_EQ(m.m_jogAccelJoint, 90.0f);
             EXPECT_TRUE(LogCapture::Contains(
                 log, WARN, "RobotMaster: attribute \"JogCart\" not found in line \"Velocities\" of robot ini file!"));
             EXPECT_TRUE(LogCapture::Contains(log, WARN,
                                              "RobotMaster: attribute \"AccelJogJointDegPerSec2\" not found in line "
                                              "\"AccelerationJog\" of robot ini file!"));
         }},
        {"look-ahead and blending out of range",
         {{"PathGeneration", "LookAhead=\"1001\" SmoothDistCart=\"-5\" SmoothDistJoint=\"nan\""}},
         [](RobotMaster& m, const auto& log) {
             // Three ways to be refused: 1001 lies above the limit of 1000, -5 is negative and
             // "nan" is not finite. The defaults 3, 100 and 10 remain, and the first two lines
             // name both the refused value and the one kept.
             EXPECT_EQ(m.m_lookAhead, 3);
             EXPECT_FLOAT_EQ(m.m_smoothDistCart, 100.0f);
             EXPECT_FLOAT_EQ(m.m_smoothDistJoint, 10.0f);
             EXPECT_TRUE(LogCapture::Contains(
                 log, WARN, "RobotMaster: LookAhead 1001 in line \"PathGeneration\" is outside 0 to 1000, keeping 3"));
             EXPECT_TRUE(LogCapture::Contains(
                 log, WARN, "RobotMaster: SmoothDistCart -5.00 in line \"PathGeneration\" is negative, keeping 100.00"));
         }},
        {"negative look-ahead", {{"PathGeneration", "LookAhead=\"-1\""}},
         [](RobotMaster& m, const auto&) { EXPECT_EQ(m.m_lookAhead, 3); }},
        {"jog bias that is no number", {{"Velkor", "JogBias=\"left\""}},
         [](RobotMaster& m, const auto& log) {
             // Text that is no number has a line of its own, separate from the one for a number
             // outside 0 to 128.
             EXPECT_FALSE(m.m_jogBias.has_value());
             EXPECT_TRUE(LogCapture::Contains(log, WARN, "RobotMaster: Could not parse JogBias value"));
         }},
        // The stick's deflection is -128..127: a negative bias would move the
        // robot with the stick at rest.
        {"negative jog bias", {{"Velkor", "JogBias=\"-5\""}}, refusedJogBias("-5")},
        {"smallest int as jog bias", {{"Velkor", "JogBias=\"-2147483648\""}}, refusedJogBias("-2147483648")},
        {"jog bias beyond the stick", {{"Velkor", "JogBias=\"129\""}}, refusedJogBias("129")},
        {"jog bias 128", {{"Velkor", "JogBias=\"128\""}},
         [](RobotMaster& m, const auto&) { EXPECT_EQ(m.m_jogBias, 128); }},
        {"jog bias 0", {{"Velkor", "JogBias=\"0\""}}, [](RobotMaster& m, const auto&) { EXPECT_EQ(m.m_jogBias, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the master is new for each case. The singleton is not reset in this loop, so the
        // checks look at the master's members and the log and not at the shared state.
        RobotMaster master(0, true);
        LogCapture log;
        ASSERT_EQ(Read(master, With(c.sections)), 0);
        c.check(master, log.Take());
    }
}

// The kinematic type decides which lengths are used and which are ignored.
TEST_F(RobotConfigFileTest, VariableJointsByKinematicType)
{
    // All types get the same text with four different values, so the result tells which attribute
    // was taken: the third length is 300 from LengthZ2 for Cartesian2AxisLine, but 400 from
    // LengthZ3 for the three-axis types. The plane type has no third length, and the articulated
    // arm ignores the element.
    const std::string lengths = "LengthX0=\"100\" LengthY0=\"200\" LengthZ2=\"300\" LengthZ3=\"400\"";
    const std::vector<std::pair<std::string, std::array<double, 3>>> cases = {
        {"Cartesian2AxisLine", {100, 0, 300}},
        {"Cartesian2AxisPlane", {100, 200, 0}},
        {"Cartesian3Axis", {100, 200, 400}},
        {"Cartesian", {100, 200, 400}},
        {"ArticulatedArm6Axis", {0, 0, 0}},
    };
    for (const auto& [type, expected] : cases) {
        SCOPED_TRACE(type);
        RobotMaster master(0, true);
        auto attributes = RobotAttributes(type);
        attributes["VariableJoints"] = lengths;
        ASSERT_EQ(Read(master, attributes), 0);
        EXPECT_EQ(master.m_variableJoints, expected);
    }
}

// ---------------------------------------------------------------------------
// Writing back

class RobotConfigWriteTest : public RobotConfigFileTest {
protected:
    // The six-axis robot read and initialised from a file with the given sections.
    void Load(RobotMaster& master, const std::map<std::string, std::string>& sections, const std::string& type = "")
    {
        // Without a type the sections are laid over the six-axis robot by With; with one, over
        // that type's attributes in the same way, so a given section again replaces the robot's
        // own.
        auto attributes = type.empty() ? With(sections) : RobotAttributes(type);
        if (!type.empty())
            for (const auto& [name, text] : sections)
                attributes[name] = text;
        // WriteRobotFile returns the relative name that Init expects; path holds the full one for
        // the tests.
        const std::string relative = WriteRobotFile("Robot", attributes);
        path = RobotFilePath(relative).string();
        master.Init("Robot", "Robot", relative);
        // A failed ASSERT leaves this helper but not the calling test. The reason is printed
        // because a failed Init would make all later expectations misleading.
        ASSERT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal)
            << StateSingleton::m_Instance.GetSeriousFailReason();
    }
    // Reads the file from disk into the given document, so it shows what was really written. The
    // element belongs to the document: it is gone when the document is destroyed or loaded again,
    // and must then be fetched anew. Null means that the element or the Robot root is missing.
    tinyxml2::XMLElement* Element(tinyxml2::XMLDocument& document, const char* name)
    {
        EXPECT_EQ(document.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
        tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
        return robot ? robot->FirstChildElement(name) : nullptr;
    }
};

// Changes settings in memory, writes them and inspects the XML, then writes once more with the
// brake off and lets a new master read the result.
TEST_F(RobotConfigWriteTest, RewritesBrakeEmergencyStopAndLimits)
{
    RobotMaster master(0, true);
    Load(master, {{"Brake", "Active=\"false\""}});
    // A plain zero-based channel, written to the file as 5 without the offset used in the log
    // lines.
    master.m_brakeDOut = 5;
    master.m_brakeDelayMS = -20; // written as the int it is
    master.m_eStopDIn = 12;
    {
        // The kinematic is shared, so its limits are changed under its mutex. The block ends
        // before the write, which leaves the mutex free for it.
        const std::lock_guard lock(master.m_kinematicMutex);
        Velkor::Kinematic::LimitArray limits{};
        // The current limits are fetched first, so that setting the array back changes the first
        // axis and leaves the others as they were.
        master.m_kinematic->GetMinMaxValues(limits);
        // Both numbers are exact in binary, so the text in the file can be compared literally
        // without rounding.
        limits[0] = {-123.5f, 124.25f};
        master.m_kinematic->SetMinMaxValues(limits);
    }
    LogCapture log;
    master.QueueUpdateRobotFile();
    // The line and the file are checked right after the call without waiting, so the update has to
    // be finished when QueueUpdateRobotFile returns.
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "RobotMaster: robot configuration file " + path + " updated"));

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* brake = Element(document, "Brake");
    ASSERT_NE(brake, nullptr);
    EXPECT_STREQ(brake->Attribute("Active"), "True");
    EXPECT_STREQ(brake->Attribute("DOutChannel"), "5");
    EXPECT_STREQ(brake->Attribute("DelayMS"), "-20");
    // The missing emergency-stop element is inserted right after Brake.
    ASSERT_NE(brake->NextSiblingElement(), nullptr);
    EXPECT_STREQ(brake->NextSiblingElement()->Name(), "EStopMonitoring");
    EXPECT_STREQ(brake->NextSiblingElement()->Attribute("DInChannel"), "12");
    tinyxml2::XMLElement* minMax = document.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax");
    ASSERT_NE(minMax, nullptr);
    EXPECT_STREQ(minMax->Attribute("A1Min"), "-123.5");
    EXPECT_STREQ(minMax->Attribute("A1Max"), "124.25");
    // The number of limits follows the robot's axes: six of them are written and no seventh.
    EXPECT_NE(minMax->Attribute("A6Max"), nullptr);
    EXPECT_EQ(minMax->Attribute("A7Max"), nullptr);
    // The writer adds a missing EStopMonitoring element, but not a VariableJoints element.
    EXPECT_EQ(document.FirstChildElement("Robot")->FirstChildElement("VariableJoints"), nullptr);

    // The brake off: "False" and -1; the rewritten file reads back the same.
    master.m_brakeDOut = -1;
    master.UpdateConfigurationFile();
    // Element loads the document again, which makes the old brake pointer invalid, so it has to be
    // fetched anew.
    brake = Element(document, "Brake");
    EXPECT_STREQ(brake->Attribute("Active"), "False");
    EXPECT_STREQ(brake->Attribute("DOutChannel"), "-1");
    RobotMaster reader(0, true);
    // The -1 written for the brake is acceptable to the reader, and the emergency-stop input has
    // survived both writes.
    EXPECT_EQ(reader.ReadConfigFile(path), 0);
    EXPECT_EQ(reader.m_eStopDIn.load(), 12);
}

TEST_F(RobotConfigWriteTest, VariableJointsAreWrittenOnlyWhereTheElementExists)
{
    RobotMaster master(0, true);
    // The file has only LengthX0, while the plane type also uses LengthY0; so this shows both an
    // attribute being replaced and one being added.
    Load(master, {{"VariableJoints", "LengthX0=\"1\""}}, "Cartesian2AxisPlane");
    master.SetVariableJoints(11.5, 22.25, 33.0);
    master.UpdateConfigurationFile();
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* variable = Element(document, "VariableJoints");
    ASSERT_NE(variable, nullptr);
    EXPECT_STREQ(variable->Attribute("LengthX0"), "11.5");
    EXPECT_STREQ(variable->Attribute("LengthY0"), "22.25");
    // The third length, 33, is not used by the plane type and so does not appear in the file.
    EXPECT_EQ(variable->Attribute("LengthZ3"), nullptr);
}

// The master is loaded from a good file first, and then the file is changed behind its back. An
// update reads the file on disk again, so it meets the damage at that moment and must give up
// without writing.
TEST_F(RobotConfigWriteTest, AFileThatCannotBeUsedIsLeftUntouched)
{
    RobotMaster master(0, true);
    Load(master, {});
    LogCapture log;

    // Two elements that are not closed, so the parser refuses the text.
    tmp.Write("Data/Robots/Robot/Robot.xml", "<Robot><Brake>");
    master.UpdateConfigurationFile();
    // The content is compared as a whole: even a damaged file is the user's and must not be
    // overwritten or tidied up.
    EXPECT_EQ(TempDir::Read(path), "<Robot><Brake>");
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR,
        "RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " + path));

    // Well-formed XML, but with another root name, so there is no element to put the settings
    // into.
    tmp.Write("Data/Robots/Robot/Robot.xml", "<Roboter/>");
    master.UpdateConfigurationFile();
    EXPECT_EQ(TempDir::Read(path), "<Roboter/>");
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR,
        "RobotMaster: line Robot not found in robot configuration file, not updating configuration!"));

    // Text after the root element reads, but printed it would not read again.
    const std::string trailing = "<Robot><Brake Active=\"false\"/></Robot>\nfalse\"/>\n</Robot>\n";
    tmp.Write("Data/Robots/Robot/Robot.xml", trailing);
    master.UpdateConfigurationFile();
    // The parser accepts this file, so the refusal comes later: the new text is tested by reading
    // it back, and the old file is replaced only if that works.
    EXPECT_EQ(TempDir::Read(path), trailing);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "RobotMaster: robot configuration file " + path +
                                         " not updated: the updated file would not read back"));
}

// A write that fails half-way must give exactly one ERROR line, no success line and an unchanged
// file.
TEST_F(RobotConfigWriteTest, AFailedWriteIsReportedAndNothingIsReplaced)
{
    RobotMaster master(0, true);
    Load(master, {});
    const std::string before = TempDir::Read(path);
    // In a child process that may not write past one byte, so the temporary
    // file fails (and this process's log file is left alone). Its exit code
    // says what it saw.
    const pid_t pid = ::fork();
    // A failed fork gives -1; without this stop the code below would wait for a child that does
    // not exist.
    ASSERT_GE(pid, 0);
    // The child works on its own copy of the master. Expectations failing in it would not be
    // counted by the parent, so it reports by exit code, and it leaves through _exit to skip the
    // destructors and the test program's own clean-up.
    if (pid == 0) {
        // By default this signal ends a process that writes past the file size limit. Ignored, it
        // lets the write fail with an error, which is the case the master has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny{};
        // The present limits are read first so that the hard limit keeps its value and just the
        // soft one is lowered.
        getrlimit(RLIMIT_FSIZE, &tiny);
        tiny.rlim_cur = 1;
        if (setrlimit(RLIMIT_FSIZE, &tiny) != 0)
            ::_exit(10);
        LogCapture log;
        master.m_brakeDOut = 2;
        master.UpdateConfigurationFile();
        const auto entries = log.Take();
        const auto errors = LogCapture::Texts(entries, ERROR);
        // rfind with position 0 tests whether the line starts with this text. The rest of it, the
        // cause of the failure, is left open.
        if (errors.size() != 1 || errors[0].rfind("RobotMaster: robot configuration file " + path + " not updated: ", 0) != 0)
            ::_exit(11);
        if (LogCapture::Contains(entries, INFO, "RobotMaster: robot configuration file " + path + " updated"))
            ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    // The wait is bounded, so a stuck child fails the test and does not block the whole run.
    ASSERT_TRUE(VelkorTest::WaitForChild(pid, status)) << "the child hangs";
    // The exit code below has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: not the one ERROR line, 12: an \"updated\" line";
    // Compared in the parent: the child shares the file on disk, although not the memory.
    EXPECT_EQ(TempDir::Read(path), before);
}

// UpdateConfiguration, unlike UpdateConfigurationFile, must leave the robot file alone.
TEST_F(RobotConfigWriteTest, ThePeriodicHookWritesNothing)
{
    RobotMaster master(0, true);
    Load(master, {});
    LogCapture log;
    // One real write comes first, so the time and content taken next are those of a file the
    // master itself has written.
    master.QueueUpdateRobotFile();
    const auto written = std::filesystem::last_write_time(path);
    const std::string content = TempDir::Read(path);
    // Gives a second write a later time stamp. The content alone would not reveal it, since
    // unchanged settings would produce the same text.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    master.UpdateConfiguration();
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
    EXPECT_EQ(TempDir::Read(path), content);
    // The one line is from the queued update above; a second would betray a write by the hook.
    EXPECT_EQ(Count(log.Texts(INFO), "RobotMaster: robot configuration file " + path + " updated"), 1);
}

// The writer is a separate program because SIGKILL cannot be caught and so leaves it no chance to
// tidy up. Whatever the moment, a reader must find a whole file with the settings of one single
// write.
TEST_F(RobotConfigWriteTest, AWriterKilledAtAnyMomentLeavesACompleteFile)
{
    RobotMaster master(0, true);
    // Starts with one of the two pairs accepted below, so a file not yet replaced is also a valid
    // result.
    Load(master, {{"Brake", "Active=\"true\" DOutChannel=\"3\" DelayMS=\"250\""}});
    const std::uint32_t seed = TestSeed();
    // The seed appears in a failure's message, so the same delays can be drawn again.
    SCOPED_TRACE(SeedText(seed));
    std::mt19937 random(seed);
    // Both ends are included: from an immediate kill up to 40 ms later.
    std::uniform_int_distribution<int> delayMs(0, 40);
    // The file is not restored between rounds, so each writer starts from what the killed one
    // before it left behind.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Taken before the program starts; taken later, it could already be the time of the first
        // replacement, and that one would be missed.
        const auto started = std::filesystem::last_write_time(path);
        const pid_t pid = StartProgram("robot_config_writer", {path}, tmp.Path());
        // Also protects the kill below, where a pid of 0 or -1 would address a whole group of
        // processes.
        ASSERT_GT(pid, 0);
        // Once the writer has replaced the file at least once, kill it at a random moment.
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::last_write_time(path) != started; },
                              std::chrono::seconds(30)))
            << "the writer never replaced the file";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Collects the killed process and makes sure that it is gone before the file is read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A writer that had already ended by itself would not have been interrupted, and the round
        // would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        RobotMaster reader(0, true);
        // A cut-off file would give a fault number here, such as 3 for XML that cannot be read.
        ASSERT_EQ(reader.ReadConfigFile(path), 0);
        // Channel and delay must belong together: 3 with 250 or 5 with 750. A mix such as 3 with
        // 750 would mean that parts of two writes ended up in one file.
        const bool first = reader.m_brakeDOut == 3 && reader.m_brakeDelayMS == 250;
        const bool second = reader.m_brakeDOut == 5 && reader.m_brakeDelayMS == 750;
        EXPECT_TRUE(first || second) << reader.m_brakeDOut << " " << reader.m_brakeDelayMS;
    }
    // The next write succeeds.
    LogCapture log;
    // 9 occurs in neither pair, so the value read back at the end can only come from this write.
    // It also shows that nothing left over from twenty killed writers blocks a later update.
    master.m_brakeDOut = 9;
    master.UpdateConfigurationFile();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "RobotMaster: robot configuration file " + path + " updated"));
    RobotMaster reader(0, true);
    ASSERT_EQ(reader.ReadConfigFile(path), 0);
    EXPECT_EQ(reader.m_brakeDOut.load(), 9);
}

} // namespace
