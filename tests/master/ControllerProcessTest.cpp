// The controller program as a whole: command line, start-up, main loop and
// the end of the process, run as a child process in a scratch folder or in a
// copy of the demo installation.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <utility>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <net/if.h>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ControllerProcess.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/CanOpenRobotConfig.h"
#include "support/Cia402State.h"
#include "support/FakeCanSocketBackend.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using VelkorTest::ConnectTo;
using VelkorTest::ControllerProcess;
using VelkorTest::TempDir;

namespace {

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Lines of a log file that carry this level ("<time>\t<LEVEL>:\t<text>").
std::vector<std::string> LinesOfLevel(const std::string& log, const std::string& level)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("\t" + level + ":\t") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The WARN lines of a log file but the controller's late cycles, which a
// loaded machine makes and a start-up never should be judged by.
std::vector<std::string> WarningsBesidesLateCycles(const std::string& log)
{
    std::vector<std::string> lines = LinesOfLevel(log, "WARN");
    std::erase_if(lines, [](const std::string& line) {
        return line.find("\tWARN:\tRobotMaster: control cycle late ") != std::string::npos;
    });
    return lines;
}

// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port)
{
    const int client = ConnectTo(port);
    if (client < 0)
        return false;
    ::close(client);
    return true;
}

class ControllerProcessTest : public VelkorTest::TempDirTest {
protected:
    // A fresh copy of the demo installation.
    std::filesystem::path DemoCopy()
    {
        const std::filesystem::path run = tmp / "run";
        VelkorTest::CopyDemo(run);
        return run;
    }
    std::string Port() const { return std::to_string(port); }

    const VelkorTest::HeldPort heldPort; // the controller's CRI port, held for it
    const int port = heldPort.Port();
};

const char* const HELP_FIRST = "Commandline parameters:\n";
const char* const HELP_LAST =
    "  -w --write\t\t\tCreate a new StartUp.xml configuration from the given commandline parameters\n";

} // namespace

TEST_F(ControllerProcessTest, HelpVersionAndWriteEndAtOnceWithZero)
{
    // None of them starts the controller: the log files stay as they are.
    for (int i = 1; i <= 5; ++i)
        tmp.Write("log0" + std::to_string(i) + ".txt", "marker " + std::to_string(i) + "\n");
    {
        ControllerProcess velkor({"-h", "-h"}, tmp.Path());
        ASSERT_EQ(velkor.WaitForExit(), 0);
        const std::string out = velkor.Out();
        EXPECT_EQ(Count(out, HELP_FIRST), 1);
        EXPECT_EQ(Count(out, HELP_LAST), 1);
        EXPECT_NE(out.find("  --port <int>\t\tListening port setting for CRI-Server (default: 3920)\n"),
                  std::string::npos);
        EXPECT_EQ(out.find("Configured for 24V"), std::string::npos); // no master was built
    }
    {
        ControllerProcess velkor({"-v", "-h"}, tmp.Path());
        ASSERT_EQ(velkor.WaitForExit(), 0);
        EXPECT_EQ(Count(velkor.Out(), HELP_FIRST), 0);
    }
    {
        ControllerProcess velkor({"-h", "-v"}, tmp.Path());
        ASSERT_EQ(velkor.WaitForExit(), 0);
        EXPECT_EQ(Count(velkor.Out(), HELP_LAST), 1);
    }
    {
        ControllerProcess velkor({"-s", "-p", "robots\\cell1", "-w"}, tmp.Path());
        ASSERT_EQ(velkor.WaitForExit(), 0);
        EXPECT_NE(velkor.Out().find("Startup configuration written to \"StartUp.xml\""), std::string::npos);
        EXPECT_EQ(TempDir::Read(tmp / "StartUp.xml"), "<StartUp>\n"
                                                      "    <Project File=\"robots/cell1.prj\" VelocitySetting=\"0\"/>\n"
                                                      "    <Simulation Enabled=\"true\" StopWhenUnused=\"false\"/>\n"
                                                      "    <Debug Enabled=\"false\" IgnoreReferencing=\"false\"/>\n"
                                                      "</StartUp>\n");
    }
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(TempDir::Read(tmp / ("log0" + std::to_string(i) + ".txt")), "marker " + std::to_string(i) + "\n");
}

TEST_F(ControllerProcessTest, MissingProjectShowsTheFailureWhileTheCriPortAnswersAndSigtermEndsWithoutSaving)
{
    tmp.Write("log01.txt", "marker 1\n");
    ControllerProcess velkor({"-s", "-p", "nothere", "--port", Port()}, tmp.Path());
    ASSERT_TRUE(velkor.WaitForOutput("CRIServerManager: port " + Port()));
    const int client = ConnectTo(port);
    ASSERT_GE(client, 0);
    // STATUS keeps the passes' period through the failure: ten of them come
    // long before the failure's line has come three times.
    std::string received;
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        pollfd ready{client, POLLIN, 0};
        char buffer[4096];
        if (::poll(&ready, 1, 100) > 0) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got > 0)
                received.append(buffer, static_cast<std::size_t>(got));
        }
        return Count(received, " STATUS MODE ") >= 10;
    }));
    EXPECT_LE(Count(velkor.Err(), "FATAL:\t4 project file not found\n"), 2);
    // About every 2 s the failure again.
    ASSERT_TRUE(velkor.WaitForOutput("FATAL:\t4 project file not found\n"));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return Count(velkor.Err(), "FATAL:\t4 project file not found\n") >= 2; }));
    EXPECT_TRUE(Accepts(port));
    velkor.Signal(SIGTERM);
    ASSERT_EQ(velkor.WaitForExit(), 0);
    if (client >= 0)
        ::close(client);

    const std::string out = velkor.Out();
    EXPECT_NE(out.find("WARN:\tCould not read startup configuration file 'StartUp.xml'"), std::string::npos);
    EXPECT_NE(out.find("Startup configuration: project file \"nothere.prj\", velocity setting 0 (24V), CRI-port " +
                       Port() + ", simulation mode"),
              std::string::npos);
    const std::string projectPath = (tmp / "Data/Projects/nothere.prj").string();
    EXPECT_NE(velkor.Err().find("FATAL:\tProject: Could not find project file " + projectPath), std::string::npos);
    EXPECT_LT(out.find("SIGTERM received."), out.find("Velkor: Exiting..."));
    EXPECT_EQ(out.find("Connecting CAN bus"), std::string::npos); // no pass gets that far
    EXPECT_EQ(out.find("********************* APPS"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp / "variableStorage.xml"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "Data" / "Projects"));
    EXPECT_FALSE(Accepts(port));
    // The start rotated the log files once; the new file holds the run from
    // its first line on, the banner logged before the command line was read.
    EXPECT_EQ(TempDir::Read(tmp / "log02.txt"), "marker 1\n");
    const std::string log = TempDir::Read(tmp / "log01.txt");
    EXPECT_EQ(log.rfind("Velkor log file\n", 0), 0u);
    EXPECT_LT(log.find("INFO:\t****************** Velkor robot control ******************\n"),
              log.find("Startup configuration: project file"));
    EXPECT_NE(log.find("Velkor: Exiting..."), std::string::npos);
}

TEST_F(ControllerProcessTest, DemoStartsInOrderAndExitOnTheConsoleShutsDownWithSaves)
{
    const std::filesystem::path run = DemoCopy();
    // Both files an hour old: a write shows in the time.
    const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
    const std::filesystem::path storage = run / "variableStorage.xml";
    const auto anHourAgo = std::filesystem::file_time_type::clock::now() - 1h;
    std::filesystem::last_write_time(project, anHourAgo);
    std::filesystem::last_write_time(storage, anHourAgo);

    ControllerProcess velkor({"-s", "-d", "--port", Port()}, run);
    ASSERT_TRUE(velkor.WaitForOutput("***************** Connecting CAN bus... ******************"));
    const int client = ConnectTo(port);
    ASSERT_GE(client, 0);
    velkor.WriteLine("exit\r"); // as a terminal of another system sends it
    ASSERT_EQ(velkor.WaitForExit(), 0);
    ::close(client);

    const std::string out = velkor.Out();
    EXPECT_NE(out.find("Executed as:  \"" + VelkorTest::ControllerProgram() + "\" \"-s\" \"-d\" \"--port\" \"" +
                       Port() + "\"\n"),
              std::string::npos);
    EXPECT_NE(out.find("Available features: APPS CAMERA_USB CLOUD GZ_COMPRESSION JPEG_COMPRESSION MODBUS \n"),
              std::string::npos);
    EXPECT_NE(out.find("  PositionLag      0x0010\n"), std::string::npos);
    // The start-up in order, the bus connected on the first pass, once; then
    // the shutdown in order. The console's echo and the CRI listener's port
    // line come from other threads, so only the echo's place before the
    // shutdown is fixed, and the port line has to be there.
    EXPECT_NE(out.find("CRIServerManager: port " + Port() + ", max 5 clients\n"), std::string::npos);
    const std::vector<std::vector<std::string>> orders = {{"********************* APPS",
                                                           "********************* PERSISTENT VARIABLES",
                                                           "Keyboard Commands:",
                                                           "RobotMaster: Enabling Motors",
                                                           "Connecting CAN bus"},
                                                          {"You entered: \"exit\"",
                                                           "Software shutdown...",
                                                           "Shutdown complete"}};
    for (const std::vector<std::string>& order : orders) {
        std::size_t at = 0;
        for (const std::string& step : order) {
            const std::size_t found = out.find(step, at);
            ASSERT_NE(found, std::string::npos) << step << "\n--- output:\n" << out;
            at = found;
        }
    }
    EXPECT_EQ(Count(out, "Connecting CAN bus"), 1);
    // Both programs loaded, the logic program started.
    EXPECT_NE(out.find("IPO: Program: demo_motion.xml (0 of 1) with 7 points"), std::string::npos);
    EXPECT_NE(out.find("LogicIPO: Program: demo_logic.xml (0 of 1) with 4 points"), std::string::npos);
    EXPECT_NE(out.find("LogicIPO: Starting program with 4 points"), std::string::npos);
    EXPECT_EQ(out.find("\tIPO: Starting program"), std::string::npos); // the motion program waits for a start

    // Nothing failed and the demo's project and start-up file name everything
    // a real cell has, so nothing is missing either (only a user without
    // real-time rights gets the timer's error); the variables were stored at
    // the shutdown, the project (nothing queued) was left alone, and the port
    // is closed.
    const std::string log = TempDir::Read(run / "log01.txt");
    std::vector<std::string> errors = LinesOfLevel(log, "ERROR");
    if (::geteuid() != 0)
        std::erase_if(errors, [](const std::string& line) {
            return line.ends_with("\tCould not set real time priority");
        });
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(WarningsBesidesLateCycles(log), std::vector<std::string>{});
    EXPECT_EQ(LinesOfLevel(log, "FATAL"), std::vector<std::string>{});
    EXPECT_GT(std::filesystem::last_write_time(storage), anHourAgo);
    EXPECT_EQ(std::filesystem::last_write_time(project), anHourAgo);
    EXPECT_FALSE(Accepts(port));
}

TEST_F(ControllerProcessTest, SigintWithAClientConnectedRunsTheShutdownOnce)
{
    const std::filesystem::path run = DemoCopy();
    ControllerProcess velkor({"-s", "--port", Port()}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus"));
    const int client = ConnectTo(port);
    ASSERT_GE(client, 0);
    velkor.Signal(SIGINT);
    // The handler only raises flags; once the main loop has taken the signal,
    // a console exit and a second SIGINT come while the shutdown runs and are
    // ignored. The process may have ended by then: that write fails quietly.
    ASSERT_TRUE(velkor.WaitForOutput("SIGINT received.")) << velkor.Out();
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    try {
        velkor.WriteLine("exit");
    } catch (const std::runtime_error&) {
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    velkor.Signal(SIGINT);
    ASSERT_EQ(velkor.WaitForExit(), 0);
    ::close(client);
    const std::string out = velkor.Out();
    EXPECT_LT(out.find("SIGINT received."), out.find("Software shutdown..."));
    EXPECT_EQ(Count(out, "Software shutdown..."), 1);
    EXPECT_EQ(Count(out, "Shutdown complete"), 1);
    EXPECT_EQ(out.find("Velkor: Exiting..."), std::string::npos);
}

TEST_F(ControllerProcessTest, ThePlcShutdownInputRunsTheSystemShutdownWhichSimulationKeepsFromPoweringOff)
{
    const std::filesystem::path run = DemoCopy();
    const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
    std::string text = TempDir::Read(project);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<PLCInterface Active=\"false\"",
                                                                       "<PLCInterface Active=\"true\""},
                                   {"ShutdownNumber=\"-1\"", "ShutdownNumber=\"5\""}}) {
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), to);
    }
    tmp.Write("run/Data/Projects/Sorvane.prj", text);
    const std::filesystem::path storage = run / "variableStorage.xml";
    const auto anHourAgo = std::filesystem::file_time_type::clock::now() - 1h;
    std::filesystem::last_write_time(storage, anHourAgo);

    ControllerProcess velkor({"-s", "--port", Port()}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus"));
    VelkorTest::LoopbackClient client(port);
    // A queued project change (the demo repeats its program), then the PLC's shutdown input.
    ASSERT_TRUE(client.Send("CRISTART 1 CMD ProgramReplayMode 0 CRIEND"));
    // The main loop carried it out once the clients see the single mode.
    ASSERT_TRUE(VelkorTest::WaitUntil(
        [&] {
            const auto line = client.ReadLine(100ms);
            return line && line->find(" RUNSTATE MAIN ") != std::string::npos && line->ends_with(" 0 CRIEND\n");
        },
        20s));
    ASSERT_TRUE(client.Send("CRISTART 2 CMD DIN 5 true CRIEND"));
    ASSERT_TRUE(velkor.WaitForOutput("Shutting down the system..."));
    velkor.WriteLine("exit"); // during the shutdown: ignored
    ASSERT_EQ(velkor.WaitForExit(), 0);

    const std::string out = velkor.Out();
    std::size_t at = 0;
    for (const std::string step : {"PLCInterface: Shutting down the system", "Shutting down the system...",
                                   "RobotMaster: Resetting Joints",
                                   "System shutdown prevented due to simulation mode!"}) {
        const std::size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n--- output:\n" << out;
        at = found;
    }
    EXPECT_EQ(out.find("Shutdown complete"), std::string::npos);
    EXPECT_EQ(out.find("Software shutdown..."), std::string::npos);
    EXPECT_NE(TempDir::Read(project).find("Repeat=\"False\""), std::string::npos);
    EXPECT_GT(std::filesystem::last_write_time(storage), anHourAgo);
    const std::string log = TempDir::Read(run / "log01.txt");
    EXPECT_EQ(WarningsBesidesLateCycles(log).size(), 1u) << log;
    EXPECT_EQ(LinesOfLevel(log, "FATAL"), std::vector<std::string>{});
}

TEST_F(ControllerProcessTest, ConsoleCommandsReachTheMainLoopAndTheStatusLineFollowsThePasses)
{
    const std::filesystem::path run = DemoCopy();
    ControllerProcess velkor({"-s", "--port", Port()}, run);
    ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus"));
    velkor.WriteLine("dump");
    ASSERT_TRUE(velkor.WaitForOutput("Setting CAN Dump size to 50 messages"));
    velkor.WriteLine("dump");
    velkor.WriteLine("o"); // override 50, a project save
    velkor.WriteLine("poslog start");
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return std::filesystem::exists(run / "positionLog.csv"); }));
    velkor.WriteLine("poslog stop");
    // The first status line comes on pass 80.
    ASSERT_TRUE(velkor.WaitForOutput("   Prog: Stp, Run"));
    velkor.WriteLine("exit");
    ASSERT_EQ(velkor.WaitForExit(), 0);

    const std::string out = velkor.Out();
    EXPECT_LT(out.find("CAN dump requested: initializing. Please call again!"),
              out.find("Setting CAN Dump size to 50 messages"));
    EXPECT_NE(out.find("CAN dump requested:\n"), std::string::npos);
    const std::string status = out.substr(out.find("Pos: "));
    EXPECT_TRUE(std::regex_search(status.substr(0, status.find('\n')),
                                  std::regex(R"(^Pos: .*    Joints:(.{8}){6}   Status: .*   Prog: Stp, Run$)")))
        << status.substr(0, status.find('\n'));
    EXPECT_NE(TempDir::Read(run / "Data" / "Projects" / "Sorvane.prj").find("Override=\"50\""), std::string::npos);
    EXPECT_EQ(TempDir::Read(run / "positionLog.csv").rfind("time (s)", 0), 0u);
    EXPECT_LT(out.find("Software shutdown..."), out.find("Shutdown complete"));
}

TEST_F(ControllerProcessTest, WithoutSimulationTheBusIsTriedFiveTimesWhileCriClientsAreServed)
{
    if (::if_nametoindex("can0") != 0)
        GTEST_SKIP() << "this machine has a CAN interface can0";
    const std::filesystem::path run = DemoCopy();
    ControllerProcess velkor({"--port", Port()}, run);
    ASSERT_TRUE(velkor.WaitForOutput("CRIServerManager: port " + Port()));
    VelkorTest::LoopbackClient client(port);
    // Reads the client's frames (so that none backs up) until n more STATUS frames came.
    const auto statusFrames = [&client](int n) {
        return VelkorTest::WaitUntil(
            [&] {
                while (const auto line = client.ReadLine(10ms))
                    if (line->find(" STATUS MODE ") != std::string::npos)
                        --n;
                return n <= 0;
            },
            20s);
    };
    const std::string noConnection = "KelmCANv2: No connection!";
    ASSERT_TRUE(statusFrames(1));
    ASSERT_TRUE(VelkorTest::WaitUntil(
        [&] { return statusFrames(1) && Count(velkor.Out(), noConnection) >= 5; }, 60s))
        << velkor.Out();
    // Still served after the last attempt, which stays the last.
    ASSERT_TRUE(statusFrames(3));
    velkor.Signal(SIGTERM);
    ASSERT_EQ(velkor.WaitForExit(), 0);

    const std::string out = velkor.Out();
    EXPECT_NE(out.find("Protocol KelmCANV2: 6 joints:"), std::string::npos);
    EXPECT_NE(out.find("KelmCANv2: Referencing mandatory: true"), std::string::npos);
    EXPECT_EQ(Count(out, "***************** Connecting CAN bus... ******************"), 5);
    EXPECT_EQ(Count(out, noConnection), 5);
    EXPECT_LT(out.find("SIGTERM received."), out.find("Velkor: Exiting..."));
    // The robot file reads cleanly: the only failures are those of the missing CAN link.
    const std::string log = TempDir::Read(run / "log01.txt");
    const std::vector<std::string> errors = LinesOfLevel(log, "ERROR");
    EXPECT_EQ(errors.size(), 5u);
    for (const std::string& line : errors)
        EXPECT_NE(line.find("Could not connect to CAN module via SocketCAN! (1): "), std::string::npos) << line;
    EXPECT_EQ(LinesOfLevel(log, "FATAL"), std::vector<std::string>{});
    for (const std::string& line : LinesOfLevel(log, "WARN"))
        EXPECT_EQ(line.find("KelmCANv2"), std::string::npos) << line;
}

TEST_F(ControllerProcessTest, ExceptionDuringStartUpEndsWith255)
{
    // Without a working directory the root folder cannot be taken.
    const std::filesystem::path gone = tmp / "gone";
    std::filesystem::create_directory(gone);
    ControllerProcess velkor({"-s", "--port", Port()}, gone, true);
    ASSERT_EQ(velkor.WaitForExit(), 255);
    EXPECT_NE(velkor.Err().find("FATAL:\tException during initialization: "), std::string::npos) << velkor.Err();
}

// SIGTERM (how a service manager stops the controller) ends the main loop
// without the shutdown's steps, but not with the drives powered: they are
// stopped before the process ends (here the simulation's motors go off).
TEST_F(ControllerProcessTest, SigtermStopsTheDrivesBeforeTheProcessEnds)
{
    ControllerProcess velkor({"-s", "--port", Port()}, DemoCopy());
    ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus")) << velkor.Out();
    velkor.Signal(SIGTERM);
    ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out() << velkor.Err();
    const std::string out = velkor.Out();
    const std::size_t exiting = out.find("Velkor: Exiting...");
    const std::size_t stopping = out.find("RobotMaster: Stopping the drives before the end");
    const std::size_t disabled = out.find("Simulation: disabling motors", stopping);
    ASSERT_NE(exiting, std::string::npos) << out;
    ASSERT_NE(stopping, std::string::npos) << out;
    EXPECT_LT(exiting, stopping);
    EXPECT_NE(disabled, std::string::npos) << out;
    EXPECT_EQ(out.find("Software shutdown..."), std::string::npos) << out;
}

TEST_F(ControllerProcessTest, SigtermAndSigintWriteTheConfigurationChangesStillQueued)
{
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
        const std::filesystem::path run = DemoCopy();
        ControllerProcess velkor({"-s", "--port", Port()}, run);
        ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus")) << velkor.Out(); // the main loop runs
        const std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(port);
        ASSERT_NE(client, nullptr) << velkor.Out();
        ASSERT_TRUE(client->Send("CRISTART 1 CONFIG SetVBox true -123 456 -200 300 -10 900 CRIEND\n"));
        ASSERT_TRUE(client->Send("CRISTART 2 CONFIG SetCamera IFMO2D cam1 True 127.0.0.1 1 1 1 0 0 0 1 0 0 0 0 1 "
                                 "100 False CRIEND\n"));
        ASSERT_TRUE(velkor.WaitForOutput("CRI-Server: Changing virtual box configuration: active=true"))
            << velkor.Out();
        ASSERT_TRUE(velkor.WaitForOutput("Adding camera cam1")) << velkor.Out();
        // Both saves are queued, due seconds later; the signal comes first.
        velkor.Signal(signalNumber);
        ASSERT_EQ(velkor.WaitForExit(), 0) << velkor.Out() << velkor.Err();
        // Either way the drives were stopped before the end.
        EXPECT_NE(velkor.Out().find("RobotMaster: Stopping the drives before the end"), std::string::npos)
            << velkor.Out();

        const std::string project = TempDir::Read(run / "Data" / "Projects" / "Sorvane.prj");
        EXPECT_NE(project.find("<VirtualBox active=\"True\" xMin=\"-123\" xMax=\"456\""), std::string::npos)
            << project;
        EXPECT_NE(project.find("Name=\"cam1\""), std::string::npos) << project;
        std::filesystem::remove_all(run);
    }
}

TEST_F(ControllerProcessTest, AnExitOrSigtermWhoseSaveFailsSaysWhatIsLostAndEndsWithItsCode)
{
    // "exit" ends with 1 when the save fails; SIGTERM keeps its 0.
    const struct {
        const char* name;
        std::function<void(ControllerProcess&)> end;
        int exitCode;
    } cases[] = {
        {"exit", [](ControllerProcess& velkor) { velkor.WriteLine("exit"); }, 1},
        {"SIGTERM", [](ControllerProcess& velkor) { velkor.Signal(SIGTERM); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path run = DemoCopy();
        const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
        const std::string old = TempDir::Read(project);
        // A folder that cannot be removed stands where the save's temporary file goes.
        std::filesystem::create_directories(project.string() + "_tmp/inside");
        ControllerProcess velkor({"-s", "--port", Port()}, run);
        ASSERT_TRUE(velkor.WaitForOutput("Connecting CAN bus")) << velkor.Out();
        const std::unique_ptr<VelkorTest::LoopbackClient> client = VelkorTest::ConnectCriClient(port);
        ASSERT_NE(client, nullptr) << velkor.Out();
        ASSERT_TRUE(client->Send("CRISTART 1 CONFIG SetVBox true -123 456 -200 300 -10 900 CRIEND\n"));
        ASSERT_TRUE(velkor.WaitForOutput("CRI-Server: Changing virtual box configuration: active=true"))
            << velkor.Out();
        c.end(velkor);
        EXPECT_EQ(velkor.WaitForExit(), c.exitCode) << velkor.Out() << velkor.Err();

        const std::vector<std::string> errors = LinesOfLevel(TempDir::Read(run / "log01.txt"), "ERROR");
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [](const std::string& line) {
                                    return line.find("\tShutdown: the project file \"") != std::string::npos &&
                                           line.find("Sorvane.prj\" was not saved, its unsaved changes are lost: ") !=
                                               std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(errors);
        EXPECT_EQ(TempDir::Read(project), old);
        std::filesystem::remove_all(run);
    }
}

namespace {

// The demo installation with its arm on six standard CiA 402 drives (nodes
// 1 to 6) by PDO and without the demo's I/O module.
std::filesystem::path CanOpenDemoCopy(const std::filesystem::path& run)
{
    VelkorTest::CopyDemo(run);
    const std::filesystem::path robot = run / "Data" / "Robots" / "VelkorArm6" / "VelkorArm6.xml";
    std::string text = TempDir::Read(robot);
    const std::size_t from = text.find("    <BusConfiguration");
    const std::size_t to = text.find("</Robot>");
    std::string sections = VelkorTest::CanOpenRobotSections(
        6, "CycleTimeMS=\"10\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\"", "CANopen_IPO");
    sections.replace(sections.find("Mandatory=\"true\""), 16, "Mandatory=\"false\"");
    text.replace(from, to - from, sections);
    std::ofstream(robot, std::ios::trunc) << text;
    std::ofstream(robot.parent_path() / "CANopenParameter.xml", std::ios::trunc) << "<CANopenParameter/>";
    const std::filesystem::path project = run / "Data" / "Projects" / "Sorvane.prj";
    std::string projectText = TempDir::Read(project);
    const std::size_t module = projectText.find("    <DIOModule");
    projectText.erase(module, projectText.find('\n', module) + 1 - module);
    std::ofstream(project, std::ios::trunc) << projectText;
    return run;
}

} // namespace

// A crash after Enable: the controller's last act is to stop the drives by
// the frames their owners keep ready (the drives have no heartbeat consumer:
// only the master can stop them), then the process ends by the signal.
TEST_F(ControllerProcessTest, ACrashAfterEnableStopsEveryDriveAndEndsByItsSignal)
{
    using VelkorTest::CanOpenNodeEmulator;
    for (const int signalNumber : {SIGSEGV, SIGABRT}) {
        const std::string name = signalNumber == SIGSEGV ? "SIGSEGV" : "SIGABRT";
        SCOPED_TRACE(name);
        auto bus = std::make_shared<VelkorTest::FakeCanSocketBackend>();
        CanOpenNodeEmulator emulator(bus);
        emulator.SetDefaultDriveKind(CanOpenNodeEmulator::DriveKind::Standard);
        for (int node = 1; node <= 6; ++node) {
            emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
            emulator.SetAbort(node, 0x1016, 1, CanOpenNodeEmulator::ABORT_NO_OBJECT);
        }
        const int link = bus->Open();
        ASSERT_GE(link, 0);
        const std::filesystem::path run = CanOpenDemoCopy(tmp / "run");
        ControllerProcess velkor({"--port", Port()}, run, false, {.busFd = link});
        ::close(link);
        ASSERT_TRUE(velkor.WaitForOutput("CANopen: Connection succeeded")) << velkor.Out();
        velkor.WriteLine("1"); // reset
        velkor.WriteLine("2"); // enable
        const auto enabled = [&](int node) {
            return VelkorTest::Cia402::OperationEnabled(emulator.StatusWord(node));
        };
        ASSERT_TRUE(VelkorTest::WaitUntil(
            [&] {
                for (int node = 1; node <= 6; ++node)
                    if (!enabled(node))
                        return false;
                return true;
            },
            60s))
            << velkor.Out();

        velkor.Signal(signalNumber);
        ASSERT_TRUE(velkor.WaitForExit().has_value()) << velkor.Out();
        EXPECT_EQ(velkor.TermSignal(), signalNumber) << velkor.Out() << velkor.Err();
        // Each drive left operation enabled, or its node was NMT-stopped by the controller.
        for (int node = 1; node <= 6; ++node) {
            const std::vector<std::uint8_t> nmt = emulator.NmtCommands(node);
            EXPECT_TRUE(!enabled(node) || std::count(nmt.begin(), nmt.end(), 0x02) > 0) << node;
            EXPECT_EQ(emulator.NmtState(node), CanOpenNodeEmulator::STOPPED) << node;
        }
        emulator.Stop();
        for (const auto& violation : emulator.Violations())
            ADD_FAILURE() << violation.second;
        // One line, every frame ready written (a drive's set-point is there once it took one).
        const std::string log = TempDir::Read(run / "log01.txt");
        const std::regex line("\tFATAL:\tCrash \\(" + name + "\\): the drives' stop frames went out, (1[3-9]) of \\1\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 1)
            << log;
        std::filesystem::remove_all(run);
    }
}

// Twenty crashes, four controllers at a time, each crashed once it has
// started: the handler's line is in the log file every time, whatever the
// logger wrote meanwhile.
TEST_F(ControllerProcessTest, EveryCrashLeavesItsLineInTheLogFile)
{
    constexpr int AT_ONCE = 4;
    std::vector<std::filesystem::path> runs;
    std::vector<std::unique_ptr<VelkorTest::HeldPort>> ports;
    for (int i = 0; i < AT_ONCE; ++i) {
        runs.push_back(tmp / ("run" + std::to_string(i)));
        VelkorTest::CopyDemo(runs.back());
        ports.push_back(std::make_unique<VelkorTest::HeldPort>());
    }
    int lines = 0;
    for (int round = 0; round < 20 / AT_ONCE; ++round) {
        std::vector<std::unique_ptr<ControllerProcess>> controllers;
        for (int i = 0; i < AT_ONCE; ++i)
            controllers.push_back(std::make_unique<ControllerProcess>(
                std::vector<std::string>{"-s", "--port", std::to_string(ports[i]->Port())}, runs[i]));
        for (int i = 0; i < AT_ONCE; ++i) {
            SCOPED_TRACE(round * AT_ONCE + i);
            ControllerProcess& velkor = *controllers[i];
            const int signalNumber = i % 2 == 0 ? SIGSEGV : SIGABRT;
            ASSERT_TRUE(velkor.WaitForOutput("Keyboard Commands:")) << velkor.Out();
            velkor.Signal(signalNumber);
            ASSERT_TRUE(velkor.WaitForExit().has_value()) << velkor.Out();
            EXPECT_EQ(velkor.TermSignal(), signalNumber) << velkor.Err();
            const std::string log = TempDir::Read(runs[i] / "log01.txt");
            const int found = Count(log, std::string("\tFATAL:\tCrash (") +
                                             (signalNumber == SIGSEGV ? "SIGSEGV" : "SIGABRT") + "): ");
            EXPECT_EQ(found, 1) << log;
            lines += found;
        }
    }
    EXPECT_EQ(lines, 20);
}
