// The main loop's periodic reports: the status line, the cycle statistics
// and the hardware report, on the operations' six-axis robot.

#include "master/ConsoleReports.h"

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/CANopenDriveStatus.h"
#include "master/CameraManagerStandIn.h"
#include "OperationsTestSupport.h"

using Velkor::Hardware::AxisModule;
using Velkor::Hardware::CANopenDriveStatus;
using Velkor::Logging::LogLevel;

namespace VelkorTest {
namespace {

// A protocol that claims more robot axes than it has, as one whose list
// shrank while a reader walked it.
class ShrinkingProtocol : public RecordingProtocol {
public:
    // The robot has six axes, so an index from 6 to 15 has no module behind it. The status line
    // has to cap the count, while the hardware report runs into the gap and gives up.
    unsigned GetRobotAxisCount() const override { return 16; }
};

// The CANopen protocol as the hardware report sees it: drives only where a
// status is set, the tool axis stays a non-CANopen module.
class CanOpenProtocol : public RecordingProtocol {
public:
    bool IsCANopen() const override { return true; }
    // Looks the axis up by its address; an axis without an entry yields nullopt, which is how the
    // tool axis and undriven robot axes are told apart from CANopen drives.
    std::optional<CANopenDriveStatus> GetCANopenDriveStatus(const AxisModule& axis) const override
    {
        const auto found = drives.find(&axis);
        if (found == drives.end())
            return std::nullopt;
        return found->second;
    }
    // Keyed by the axes' raw addresses, which are not owned here: an entry matches only while that
    // same module object lives in this protocol.
    std::map<const AxisModule*, CANopenDriveStatus> drives;
};

// A camera manager with one camera's text.
class OneCamera : public Velkor::Camera::CameraManagerStandIn {
public:
    std::string GetCLIStateString() override { return "   Cam: cam1 ok"; }
};

// Runs each report directly on the master and compares the text it logs. State() takes a snapshot
// through the master, as the main loop's reader would, and Lines() collects what a single report
// writes.
class ConsoleReportsTest : public OperationsTest {
protected:
    // Replaces the master's protocol (no timer runs) by an initialised one.
    template <typename Protocol>
    Protocol& UseProtocol()
    {
        auto protocol = std::make_unique<Protocol>();
        // Init comes before the hand-over because the tests fetch axes from the new protocol right
        // afterwards.
        protocol->Init("Robot", "Robot", master->m_robotConfigFile);
        // Taken before the move, which leaves the pointer empty; the object itself stays where it
        // is, so the reference remains valid for as long as the master keeps this protocol.
        Protocol& made = *protocol;
        master->m_protocol = std::move(protocol);
        return made;
    }

    DataTypes::RobotState State()
    {
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        return state;
    }

    // The INFO lines one report logs.
    template <typename Report>
    std::vector<std::string> Lines(Report report)
    {
        // The capture has to exist before the report runs, and only INFO entries are returned; a
        // test that expects errors needs its own capture.
        LogCapture capture;
        report();
        return LogCapture::Texts(capture.Take(), LogLevel::INFO);
    }

    std::string StatusLine(Velkor::Camera::ICameraManager* cameras = nullptr)
    {
        // Taken outside the capture, so that only the report's own output counts towards the one
        // line expected.
        const DataTypes::RobotState state = State();
        const std::vector<std::string> lines = Lines([&] { Velkor::PrintStatusLine(*master, state, cameras); });
        EXPECT_EQ(lines.size(), 1u);
        // EXPECT_EQ does not end the function, so an empty list still gets here and front() must
        // not be called on it.
        return lines.empty() ? "" : lines.front();
    }
};

TEST_F(ConsoleReportsTest, StatusLineShowsPoseJointsAxisGroupsAndProgramStates)
{
    MakeRobot();
    std::string line = StatusLine();
    // Six joints of eight characters each, then the states; no axis groups.
    const std::regex plain(R"(Pos: ( {0,6}-?\d+\.\d ){3}( {0,5}-?\d+\.\d ){2} {0,5}-?\d+\.\d    Joints:(.{8}){6})"
                           R"(   Status: [^,]*, .*   Prog: None, None)");
    // regex_match covers the whole line: it also proves that nothing follows the program states
    // when no camera manager is given.
    EXPECT_TRUE(std::regex_match(line, plain)) << line;
    EXPECT_NE(line.find("    Joints:     0.0   -30.0   120.0     0.0    30.0     0.0   Status: "), std::string::npos)
        << line;

    WriteProgram("long.xml", LONG_WAIT);
    master->m_ipo.LoadProgramSynchronous("long.xml", true);
    master->m_ipo.Start();
    EXPECT_TRUE(StatusLine().ends_with("   Prog: Run, None"));
    // Stopping leaves the program loaded, which is why the later line shows "Stp" and not "None".
    master->m_ipo.Stop(Velkor::Programs::IPO::USER, "");

    // An external axis and a tool axis add their groups; the cameras their text.
    master->m_protocol->AddExternalJoint(Velkor::Hardware::ExternalAxis(), -1);
    master->m_protocol->AddTool(Velkor::Hardware::CanId(0x70), 1.0f, 0.0f, -1);
    OneCamera cameras;
    line = StatusLine(&cameras);
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(   ExtJ:.{8}   Vel:.{7}   Grp: -?\d+\.\d   Status: )"))) << line;
    // The camera text is appended as it is; the three spaces before "Cam:" come from the camera
    // manager's own string.
    EXPECT_TRUE(line.ends_with("   Prog: Stp, None   Cam: cam1 ok")) << line;

    // A protocol with more axes than the joint vector's robot slots shows six.
    UseProtocol<ShrinkingProtocol>();
    // The new protocol starts without the external axis and tool added above, so "Status:" follows
    // the joints directly again.
    line = StatusLine();
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(    Joints:(.{8}){6}   Status: )"))) << line;
}

TEST_F(ConsoleReportsTest, FrequencyLineShowsWholeMicrosecondsAsMillisecondsAndTheLoad)
{
    MakeRobot();
    master->m_timer->m_CyclesPerSecond = 250.0f;
    master->m_timer->m_CycleTimeMin = 3'456'789; // ns: 3456 µs
    master->m_timer->m_CycleTimeMax = 4'567'999; // 4567 µs
    master->m_cycleLoad = 0.25f;
    // 3456 µs are 3.456 ms, rounded to 3.46, and 4567 µs become 4.57; the load is a fraction, so
    // 0.25 prints as 25.0%.
    EXPECT_EQ(Lines([&] { Velkor::PrintRobotStateFrequencyStatus(*master); }),
              std::vector<std::string>{"RobotThread Frequency: 250.00 Hz,  min CycleTime: 3.46 ms,  max CycleTime: "
                                       "4.57 ms,  Workload 25.0%"});
}

TEST_F(ConsoleReportsTest, HardwareReportListsEveryGroupWithSupplyCurrentAndFlags)
{
    MakeRobot();
    master->m_protocol->AddTool(Velkor::Hardware::CanId(0x70), 1.0f, 0.0f, -1);
    // Gives every value the report prints per axis a known start: temperatures 30.0 to 35.0, the
    // first two axes referenced, and no ready state marked as valid.
    for (unsigned i = 0; i < 6; ++i) {
        master->m_protocol->GetRobotAxis(i)->m_ErrorCode = Velkor::Hardware::JointErrorCode{};
        master->m_protocol->GetRobotAxis(i)->m_BoardTemperature = 30.0 + i;
        master->m_protocol->GetRobotAxis(i)->m_IsReferenced = i < 2;
        master->m_protocol->GetRobotAxis(i)->m_CheckReady = false;
    }
    master->m_protocol->GetToolAxis(0)->m_ErrorCode = Velkor::Hardware::JointErrorCode{};
    master->m_protocol->GetToolAxis(0)->m_CheckReady = false;
    master->m_protocol->GetToolAxis(0)->m_IsReferenced = false;
    DataTypes::RobotState state = State();
    // Voltage and current are printed divided by 1000 with one and two decimals: 24000 gives 24.0
    // and 1234 gives 1.23.
    state.supplyVoltage = 24000;
    state.supplyCurrent = 1234;
    state.emergencyStop = 0;
    state.cpuTemperature = 47.3f;
    // The overall flag comes from this snapshot and the detailed ones from the axes, hence
    // "Overall 0" beside two axes showing 1.
    state.referenced = false;

    std::vector<std::string> lines = Lines([&] { Velkor::PrintHardwareStatus(*master, state); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Error Codes Robot: 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 Grp: 0x0000 - Supply: 24.0 - "
                        "Current: 1.23 - EStop bits: 000");
    EXPECT_TRUE(lines[1].starts_with("Temps Board Robot:   30.0   31.0   32.0   33.0   34.0   35.0 Grp: ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" Temp CPU: 47.3")) << lines[1];
    EXPECT_NE(lines[1].find(" Temps Motor Robot: "), std::string::npos) << lines[1];
    // No valid ready state: the line ends after the referenced flags.
    EXPECT_EQ(lines[2], "Ref State: Overall 0 Detailed:  Robot: 1 1 0 0 0 0 Grp: 0");

    // Errors, a DIO module, the emergency-stop bits, the operation mode and one valid ready state.
    master->m_protocol->GetRobotAxis(2)->m_ErrorCode = Velkor::Hardware::PositionLag | Velkor::Hardware::ModuleDead;
    master->m_protocol->AddDIOModule(Velkor::Hardware::CanId(0x80), -1);
    master->m_protocol->GetDigitalIOModule(0)->m_ErrorCode = Velkor::Hardware::BusDead;
    // One valid ready state is enough to bring in the whole section; axes whose state is not valid
    // stand in parentheses, as "(0)".
    master->m_protocol->GetRobotAxis(0)->m_CheckReady = true;
    master->m_protocol->GetRobotAxis(0)->m_IsReady = true;
    master->m_opModesActive = true;
    master->m_opMode = 0;
    state.emergencyStop = 0b100;
    // The snapshot is the earlier one with only the stop bits changed, so the new error codes,
    // ready flags and operation mode must be read from the master at the time of the report.
    lines = Lines([&] { Velkor::PrintHardwareStatus(*master, state); });
    ASSERT_EQ(lines.size(), 3u);
    // The two flags of the third axis share one word, 0x0210. The DIO group appears only now that
    // a module exists, and the mode only while operation modes are active.
    EXPECT_EQ(lines[0], "Error Codes Robot: 0x0000 0x0000 0x0210 0x0000 0x0000 0x0000 Grp: 0x0000 DIO: 0x0100 - Supply: "
                        "24.0 - Current: 1.23 - EStop bits: 100 - OpMode: NoLimit");
    EXPECT_EQ(lines[2], "Ref State: Overall 0 Detailed:  Robot: 1 1 0 0 0 0 Grp: 0 Ready State:  Robot: 1 (0) (0) "
                        "(0) (0) (0) Grp: (0)");
}

TEST_F(ConsoleReportsTest, CanOpenDrivesAddTheirWordsAndProfilesAndMarkAMismatch)
{
    MakeRobot();
    CanOpenProtocol& protocol = UseProtocol<CanOpenProtocol>();
    protocol.AddTool(Velkor::Hardware::CanId(0x70), 1.0f, 0.0f, -1);
    // Only two of the six axes get a drive; the other four and the tool add nothing to the CANopen
    // lines.
    for (unsigned i = 0; i < 2; ++i)
        protocol.drives[protocol.GetRobotAxis(i).get()] = CANopenDriveStatus{0x0f, 0x237, 3, 3};
    const DataTypes::RobotState state = State();

    std::vector<std::string> lines = Lines([&] { Velkor::PrintHardwareStatus(*master, state); });
    ASSERT_EQ(lines.size(), 5u);
    // The words are printed in hex without padding or separator, so twice 0x0f reads "ff" and
    // twice 0x237 reads "237237".
    EXPECT_EQ(lines[3], "CANopen controlword (hex): Robot:ff Grp: statusword (hex): Robot:237237 Grp:");
    EXPECT_EQ(lines[4], "CANopen profiles:  Robot:CSPCSP Grp:");

    // Now the second drive's actual profile differs from its other one. Its printed name stays
    // CSP; the mark behind it and the changed heading show the difference.
    protocol.drives[protocol.GetRobotAxis(1).get()].actualProfile = 1;
    lines = Lines([&] { Velkor::PrintHardwareStatus(*master, state); });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "CANopen profiles (MISMATCH!):  Robot:CSPCSP (!) Grp:");
}

TEST_F(ConsoleReportsTest, AModuleGoneDuringTheHardwareReportSkipsItWithAnError)
{
    MakeRobot();
    UseProtocol<ShrinkingProtocol>();
    const DataTypes::RobotState state = State();
    LogCapture capture;
    // Called directly rather than through Lines(), because the error entries matter here. An
    // exception for the absent axis must not leave the report, or the test fails.
    Velkor::PrintHardwareStatus(*master, state);
    const auto entries = capture.Take();
    // The report is all or nothing: no line may come out for the six axes that could still be
    // read.
    EXPECT_EQ(LogCapture::Texts(entries, LogLevel::INFO), std::vector<std::string>{});
    const std::vector<std::string> errors = LogCapture::Texts(entries, LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Hardware report skipped, the modules changed: ")) << errors[0];
}

} // namespace
} // namespace VelkorTest
