// The controller program with a CRI client: "velkor -s --port <p>" in a copy
// of the demo installation publishes the configuration on the client's first
// pass and then one STATUS in every main-loop pass.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CRITrickleClient.h"
#include "master/ControllerProcess.h"
#include "support/CriFrames.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;

// The pass (from 0) of the n-th (from 0) frame with this first word, counted
// by the STATUS frames before it (each pass begins its own messages with
// STATUS); -1 when there is none.
int PassOf(const std::vector<CriFrame>& frames, const std::string& word, int n = 0)
{
    int statuses = 0;
    for (const CriFrame& frame : frames) {
        if (frame.Word() == word && n-- == 0)
            return statuses - 1;
        statuses += frame.Word() == "STATUS" ? 1 : 0;
    }
    return -1;
}

// "velkor -s --port <free port>" in a copy of the demo installation.
struct DemoController {
    // editProject: changes the text of the demo's project file first.
    explicit DemoController(const std::function<void(std::string&)>& editProject = {}) : editProject(editProject) {}

    std::function<void(std::string&)> editProject;
    TempDir tmp;
    const HeldPort heldPort; // the controller's CRI port, held for it
    int port = heldPort.Port();
    std::unique_ptr<ControllerProcess> velkor = Start();

    std::unique_ptr<ControllerProcess> Start() const
    {
        const std::filesystem::path run = tmp / "run";
        CopyDemo(run);
        if (editProject) {
            const std::filesystem::path project = run / "Data/Projects/Sorvane.prj";
            std::ifstream in(project);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            in.close();
            editProject(text);
            std::ofstream(project, std::ios::trunc) << text;
        }
        return std::make_unique<ControllerProcess>(std::vector<std::string> { "-s", "--port", std::to_string(port) },
                                                   run);
    }
};

TEST(CRIControllerProcessTest, AClientGetsTheConfigurationOnceThenAStatusEveryPass)
{
    const DemoController demo;
    const int port = demo.port;
    ControllerProcess& velkor = *demo.velkor;

    std::unique_ptr<LoopbackClient> client = ConnectCriClient(port);
    ASSERT_NE(nullptr, client) << velkor.Out() << velkor.Err();

    // Frames until the third VARIABLES (passes 0, 20 and 40).
    std::vector<CriFrame> frames;
    for (int variables = 0; variables < 3;) {
        const std::optional<std::string> line = client->ReadLine(10s);
        ASSERT_TRUE(line.has_value()) << frames.size() << " frames, then nothing\n" << velkor.Out() << velkor.Err();
        frames.push_back(ParseCriFrame(*line));
        ASSERT_NE(-1, frames.back().counter) << *line;
        variables += frames.back().Word() == "VARIABLES" ? 1 : 0;
    }

    // No frame lost: the connection's own counter from 0, one up each frame.
    for (std::size_t n = 0; n < frames.size(); ++n)
        ASSERT_EQ(static_cast<int>(n % 1000), frames[n].counter) << frames[n].payload;

    // The first pass. What the controller sends on its own may come in
    // between: a server message (the start-up's own, late on a busy
    // machine), a changed variable, a log line (the bus starts beside the
    // main loop); and a variable round leaves once it is formatted.
    std::vector<std::string> first;
    for (const CriFrame& frame : frames)
        if (!IsAsynchronousCriMessage(frame.payload) && first.size() < 6)
            first.push_back(frame.Word() == "MESSAGE" || frame.Word() == "CMD" ? frame.payload : frame.Word());
    EXPECT_EQ((std::vector<std::string> { "MESSAGE Velkor Version V980-14-002-5",
                                          R"(MESSAGE Configuration: "DemoArm" Type: "VelkorArm6" Gripper: "")",
                                          "MESSAGE VelocitySetting: \"0\"", "CMD Active true", "STATUS", "OPINFO" }),
              first);
    for (std::size_t n = 6; n < frames.size(); ++n) {
        EXPECT_NE(0u, frames[n].payload.rfind("MESSAGE Velkor Version", 0)) << "configuration sent again";
        EXPECT_NE("CMD", frames[n].Word()) << frames[n].payload;
    }

    // One STATUS per pass: each scheduled message falls in its pass; a
    // variable round never before its pass.
    EXPECT_LE(0, PassOf(frames, "VARIABLES", 0));
    EXPECT_LE(20, PassOf(frames, "VARIABLES", 1));
    EXPECT_LE(40, PassOf(frames, "VARIABLES", 2));
    EXPECT_EQ(4, PassOf(frames, "RUNSTATE"));
    EXPECT_EQ(25, PassOf(frames, "RUNSTATE", 2));
    EXPECT_EQ(8, PassOf(frames, "GRIPPERSTATE"));
    EXPECT_EQ(12, PassOf(frames, "CYCLESTAT"));
    EXPECT_EQ(33, PassOf(frames, "CYCLESTAT", 1));
    EXPECT_EQ(-1, PassOf(frames, "OPINFO", 1));

    client.reset();
    velkor.WriteLine("exit");
    EXPECT_EQ(0, velkor.WaitForExit()) << velkor.Out() << velkor.Err();
}

TEST(CRIControllerProcessTest, ExitIsNotHeldUpByFiveTricklingClients)
{
    const DemoController demo;
    const int port = demo.port;
    ControllerProcess& velkor = *demo.velkor;

    // Each client is served (its first frame came), then sends one byte
    // every 200 ms, inside a frame or before one: no receive time-out expires.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    std::vector<std::unique_ptr<CRITrickleClient>> trickles;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(ConnectCriClient(port));
        ASSERT_NE(nullptr, clients.back()) << velkor.Out() << velkor.Err();
        ASSERT_TRUE(clients.back()->ReadLine(10s).has_value()) << i << velkor.Out() << velkor.Err();
        trickles.push_back(
            std::make_unique<CRITrickleClient>(clients.back()->Socket(), i % 2 == 0 ? "CRISTART 1 CMD Reset " : "xy", 200ms));
    }
    std::this_thread::sleep_for(500ms); // every reader is in the middle of its bytes

    // The clients trickle on while the controller ends: an exit they held up
    // would never come.
    velkor.WriteLine("exit");
    const std::optional<int> exitCode = velkor.WaitForExit(60s);
    trickles.clear();
    ASSERT_TRUE(exitCode.has_value()) << velkor.Out() << velkor.Err();
    EXPECT_EQ(0, *exitCode) << velkor.Out() << velkor.Err();
    EXPECT_NE(std::string::npos, velkor.Out().find("Shutdown complete")) << velkor.Out();
    EXPECT_EQ(std::string::npos, velkor.Err().find("CRI server did not stop")) << velkor.Err();
}

TEST(CRIControllerProcessTest, ShutdownRequestsOfTheActiveClientEndTheControllerInOrder)
{
    struct Case {
        int code;
        std::string received;
        std::string last;
    };
    const std::vector<Case> cases {
        { 99, "CRI-Server: Received software shutdown request", "Shutdown complete" },
        { 100, "CRI-Server: Received system shutdown request", "System shutdown prevented due to simulation mode!" },
        { 101, "CRI-Server: Received system restart request", "System shutdown prevented due to simulation mode!" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const DemoController demo;
        ControllerProcess& velkor = *demo.velkor;
        std::unique_ptr<LoopbackClient> client = ConnectCriClient(demo.port);
        ASSERT_NE(nullptr, client) << velkor.Out() << velkor.Err();
        ASSERT_TRUE(client->ReadLine(10s).has_value()) << velkor.Out() << velkor.Err();
        ASSERT_TRUE(client->Send("CRISTART 1 SYSTEM Shutdown " + std::to_string(c.code) + " CRIEND"));
        const std::optional<int> exitCode = velkor.WaitForExit();
        ASSERT_TRUE(exitCode.has_value()) << velkor.Out() << velkor.Err();
        EXPECT_EQ(0, *exitCode) << velkor.Out() << velkor.Err();
        const std::string out = velkor.Out() + velkor.Err();
        const std::size_t received = out.find(c.received);
        EXPECT_NE(std::string::npos, received) << out;
        EXPECT_NE(std::string::npos, out.find(c.last, received)) << out;
    }
}

TEST(CRIControllerProcessTest, APLCShutdownIsAnnouncedToTheClientsBeforeItRuns)
{
    // The PLC interface on, its Shutdown input on digital input 20.
    const DemoController demo([](std::string& project) {
        const auto replace = [&](const std::string& from, const std::string& to) {
            const std::size_t at = project.find(from);
            ASSERT_NE(std::string::npos, at) << from;
            project.replace(at, from.size(), to);
        };
        replace(R"(<PLCInterface Active="false")", R"(<PLCInterface Active="true")");
        replace(R"(ShutdownNumber="-1")", R"(ShutdownNumber="20")");
    });
    ControllerProcess& velkor = *demo.velkor;
    std::unique_ptr<LoopbackClient> client = ConnectCriClient(demo.port);
    ASSERT_NE(nullptr, client) << velkor.Out() << velkor.Err();
    ASSERT_TRUE(client->ReadLine(10s).has_value()) << velkor.Out() << velkor.Err();
    // Reads frames until a STATUS shows input 20 at level with the bus
    // connected (true), or until the controller closes the connection or
    // sends nothing more (false); notes the announcement on the way.
    bool announced = false;
    const auto statusShows = [&](bool level) {
        const auto end = std::chrono::steady_clock::now() + 120s; // a busy machine connects late
        while (std::chrono::steady_clock::now() < end) {
            const std::optional<std::string> line = client->ReadLine(10s);
            if (!line)
                return false;
            const CriFrame frame = ParseCriFrame(*line);
            const std::string& payload = frame.payload;
            announced = announced || payload == "MESSAGE PLC: Shutdown";
            const std::size_t din = payload.find(" DIN ");
            if (frame.Word() != "STATUS" || din == std::string::npos ||
                payload.find("ERROR NotConnected") != std::string::npos)
                continue;
            const unsigned long long inputs = std::stoull(payload.substr(din + 5), nullptr, 16);
            if (((inputs >> 20) & 1u) == (level ? 1u : 0u))
                return true;
        }
        return false;
    };
    // The PLC takes the first level it sees as the previous one, and when it
    // first looks depends on the machine's pace: the input goes high and low
    // in turn until a rising edge the PLC saw ends the controller, which then
    // closes the connection.
    for (int counter = 1; counter <= 20; ++counter) {
        const bool level = counter % 2 == 1;
        if (!client->Send("CRISTART " + std::to_string(counter) + " CMD DIN 20 " + (level ? "true" : "false") +
                          " CRIEND"))
            break;
        if (!statusShows(level))
            break;
    }
    // Frames until the controller closes the connection as it ends.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const std::optional<std::string> line = client->ReadLine(10s);
        if (!line)
            break;
        announced = announced || ParseCriFrame(*line).payload == "MESSAGE PLC: Shutdown";
    }
    const std::optional<int> exitCode = velkor.WaitForExit();
    ASSERT_TRUE(exitCode.has_value()) << velkor.Out() << velkor.Err();
    EXPECT_EQ(0, *exitCode) << velkor.Out() << velkor.Err();
    const std::string out = velkor.Out() + velkor.Err();
    EXPECT_NE(std::string::npos, out.find("PLCInterface: Shutting down the system")) << out;
    EXPECT_TRUE(announced) << out;
}

} // namespace
} // namespace VelkorTest
